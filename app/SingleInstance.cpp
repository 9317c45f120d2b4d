#include "app/SingleInstance.h"

#include <QDebug>
#include <QLocalSocket>

SingleInstance::SingleInstance(QObject *parent)
    : QObject(parent)
{
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::newConnection);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::hasPrevious(const QString &key, const QStringList &arguments)
{
    qDebug() << "Checking for previous instance...";
    QLocalSocket socket;
    socket.connectToServer(key, QIODevice::ReadWrite);
    if (!socket.waitForConnected(30000)) {
        qDebug().noquote() << socket.errorString();
        return false;
    }

    qDebug() << "Sending args to previous instance...";
    QByteArray message;
    for (const QString &argument : arguments)
        message += argument.toUtf8() + '\n';
    socket.write(message);
    socket.waitForBytesWritten(30000);
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::listen(const QString &key)
{
    // A process that ended without cleaning up leaves its socket entry behind.
    QLocalServer::removeServer(key);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    m_server.listen(key);
    qDebug().noquote() << "Listening for:" << key;
    qDebug().noquote() << m_server.errorString();
}

void SingleInstance::newConnection()
{
    emit newInstance();
    qDebug() << "New connection loading...";
    m_incoming = m_server.nextPendingConnection();
    if (m_incoming)
        connect(m_incoming, &QLocalSocket::readyRead, this, &SingleInstance::readyRead);
}

void SingleInstance::readyRead()
{
    qDebug() << "READ!!";
    if (!m_incoming)
        return;
    qDebug().noquote() << "Arg =" << m_incoming->readAll();
    // One message per connection: what arrives after this first read is not read.
    disconnect(m_incoming, nullptr, this, nullptr);
    m_incoming->deleteLater();
}
