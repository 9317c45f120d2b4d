#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

// A peer on loopback that reads each HTTP request and answers it with the same bytes, or, with no
// bytes given, never answers (the connection stays open and silent).
class FixedPeer : public QObject
{
public:
    explicit FixedPeer(const QByteArray &reply = QByteArray())
        : m_reply(reply)
    {
        m_clock.start();
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_pending[socket] += socket->readAll();
                    while (m_pending[socket].contains("\r\n\r\n")) {
                        const QByteArray head = m_pending[socket].left(m_pending[socket].indexOf("\r\n\r\n"));
                        m_targets.append(QString::fromLatin1(head.split(' ').value(1).split('?').first()));
                        m_pending[socket].remove(0, head.size() + 4);
                        ++m_requests;
                        m_arrivals.append(m_clock.elapsed());
                        if (!m_reply.isEmpty())
                            socket->write(m_reply);
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    // An HTTP/1.1 answer with this status line and body.
    static QByteArray http(const QByteArray &status, const QByteArray &body)
    {
        return "HTTP/1.1 " + status
            + "\r\nContent-Type: text/javascript; charset=\"UTF-8\"\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    int requests() const { return m_requests; }
    // When each request came, in milliseconds since the peer started.
    QList<qint64> arrivals() const { return m_arrivals; }
    // The path of each request, without its query.
    QStringList paths() const { return m_targets; }

private:
    QByteArray m_reply;
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_pending;
    int m_requests = 0;
    QElapsedTimer m_clock;
    QList<qint64> m_arrivals;
    QStringList m_targets;
};
