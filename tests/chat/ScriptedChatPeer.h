#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <functional>

// A chat service on loopback whose answers a test writes: each request is sorted into a kind
// ("handshake", "subscribe", "history", "publish", "leave") and answered from that kind's queue of
// replies, in order. A kind whose queue is empty holds the request unanswered (a long poll with
// nothing new) until the test answers it with answerHeld().
class ScriptedChatPeer : public QObject
{
public:
    struct Request
    {
        QString kind;
        QString path; // decoded
        QUrlQuery query;
        QString tt() const { return query.queryItemValue(QStringLiteral("tt")); }
    };

    ScriptedChatPeer()
    {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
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
    static QByteArray ok(const QByteArray &body) { return http("200 OK", body); }
    // A subscribe reply: the position and the envelopes as given.
    static QByteArray subscribeReply(const QByteArray &timetoken, const QList<QByteArray> &envelopes = {})
    {
        QByteArray list;
        for (const QByteArray &envelope : envelopes)
            list += (list.isEmpty() ? "" : ",") + envelope;
        return ok(R"({"t":{"t":")" + timetoken + R"(","r":1},"m":[)" + list + "]}");
    }
    // One envelope carrying this message (JSON), published at this timetoken.
    static QByteArray envelope(const QByteArray &message, const QByteArray &timetoken)
    {
        return R"({"a":"1","f":0,"i":"peer","p":{"t":")" + timetoken + R"(","r":1},"k":"sub","c":"ch","d":)"
            + message + "}";
    }
    // A history reply with timetokens: pairs of message (JSON) and timetoken, oldest first.
    static QByteArray historyReply(const QList<QPair<QByteArray, QByteArray>> &items)
    {
        // Joined once: appending through the string builder reserves the exact size each time.
        QByteArrayList parts;
        parts.reserve(items.size());
        for (const auto &item : items)
            parts << QByteArray(R"({"message":)") + item.first + R"(,"timetoken":)" + item.second + "}";
        return ok("[[" + parts.join(',') + "],0,0]");
    }

    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }

    void script(const QString &kind, const QByteArray &reply) { m_replies[kind].append(reply); }
    // Answers the oldest held request of this kind; false when none is held.
    bool answerHeld(const QString &kind, const QByteArray &reply)
    {
        QList<QPointer<QTcpSocket>> &held = m_held[kind];
        while (!held.isEmpty()) {
            QPointer<QTcpSocket> socket = held.takeFirst();
            if (socket && socket->state() == QAbstractSocket::ConnectedState) {
                socket->write(reply);
                return true;
            }
        }
        return false;
    }
    int heldCount(const QString &kind) const { return m_held.value(kind).size(); }

    QList<Request> requests() const { return m_requests; }
    QList<Request> requests(const QString &kind) const
    {
        QList<Request> result;
        for (const Request &request : m_requests) {
            if (request.kind == kind)
                result.append(request);
        }
        return result;
    }
    QStringList kinds() const
    {
        QStringList result;
        for (const Request &request : m_requests)
            result.append(request.kind);
        return result;
    }

private:
    void read(QTcpSocket *socket)
    {
        QByteArray &pending = m_pending[socket];
        pending += socket->readAll();
        int end = pending.indexOf("\r\n\r\n");
        while (end >= 0) {
            const QByteArray target = pending.left(end).split(' ').value(1);
            pending.remove(0, end + 4);
            handle(socket, QUrl::fromEncoded(target));
            end = pending.indexOf("\r\n\r\n");
        }
    }

    void handle(QTcpSocket *socket, const QUrl &url)
    {
        Request request;
        request.path = url.path(QUrl::FullyDecoded);
        request.query = QUrlQuery(url);
        if (request.path.startsWith(QLatin1String("/v2/subscribe/")))
            request.kind = request.tt().isEmpty() || request.tt() == QLatin1String("0")
                ? QStringLiteral("handshake")
                : QStringLiteral("subscribe");
        else if (request.path.startsWith(QLatin1String("/v2/history/")))
            request.kind = QStringLiteral("history");
        else if (request.path.startsWith(QLatin1String("/publish/")))
            request.kind = QStringLiteral("publish");
        else if (request.path.endsWith(QLatin1String("/leave")))
            request.kind = QStringLiteral("leave");
        else
            request.kind = QStringLiteral("other");
        m_requests.append(request);
        if (request.kind == QLatin1String("leave")) {
            socket->write(ok(R"({"status":200,"message":"OK","action":"leave","service":"Presence"})"));
            return;
        }
        QList<QByteArray> &queue = m_replies[request.kind];
        if (queue.isEmpty())
            m_held[request.kind].append(socket);
        else
            socket->write(queue.takeFirst());
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QHash<QString, QList<QByteArray>> m_replies;
    QHash<QString, QList<QPointer<QTcpSocket>>> m_held;
    QList<Request> m_requests;
};
