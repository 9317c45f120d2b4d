#include "app/SingleInstance.h"

#include "core/InstanceMessage.h"

#include <QDebug>
#include <QLocalSocket>
#include <QTimer>
#include <memory>

namespace {

// A sender writes within 30 s and then hangs up; one that stays longer is cut off, so a stuck
// connection cannot stay open for the rest of the run.
constexpr int incomingTimeLimit = 60000;
// A command line is small; more than this is not a second start.
constexpr int incomingSizeLimit = 1 << 20;

} // namespace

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
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        emit newInstance();
        qDebug() << "New connection loading...";

        // What this connection has sent so far; it belongs to the connection alone, so senders that
        // come close together or write in pieces do not mix.
        struct Incoming
        {
            QByteArray received;
            bool done = false;
        };
        auto incoming = std::make_shared<Incoming>();

        const auto finish = [socket, incoming] {
            if (incoming->done)
                return;
            incoming->done = true;
            incoming->received += socket->readAll();
            qDebug().noquote() << "Arg =" << InstanceMessage::withholdCredentials(incoming->received);
            socket->deleteLater();
        };
        connect(socket, &QLocalSocket::readyRead, this, [socket, incoming, finish] {
            qDebug() << "READ!!";
            incoming->received += socket->readAll();
            if (incoming->received.size() > incomingSizeLimit) {
                qDebug() << "Incoming message too long, connection closed";
                finish();
                socket->abort();
            }
        });
        connect(socket, &QLocalSocket::disconnected, this, finish);
        QTimer::singleShot(incomingTimeLimit, socket, [socket, finish] {
            qDebug() << "Incoming connection timed out";
            finish();
            socket->abort();
        });
    }
}
