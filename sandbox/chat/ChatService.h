#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QUrlQuery>
#include <QVector>

class QTcpServer;
class QTcpSocket;
class QTimer;
class SandboxControl;

// The sandbox's chat service: the publish/subscribe service's REST protocol over plain HTTP, for the
// alert chat of the client and for the official JavaScript client alike.
//
//   GET  /v2/subscribe/{sub}/{channels}/0    handshake (no tt, or tt=0) at once; with tt held until
//                                            something is published after it or the hold time ends
//   GET  /publish/{pub}/{sub}/0/{channel}/0/{message}, and POST without the last segment (the
//                                            message as the body, also gzip- or deflate-compressed)
//   GET  /v2/history/sub-key/{sub}/channel/{channel}   count, include_token, reverse, start, end
//   GET  /v2/presence/sub-key/{sub}/channel/{channels}/leave and .../heartbeat
//   GET  /time/0
// Every request needs "uuid" and, but for the time, an "auth" that is the lower-cased system id of
// a customer: else 403 from "Access Manager", as the hosted service answers.
//
// Lives on the sandbox's main thread; one thread serves every held poll. The control routes reach
// it through QMetaObject::invokeMethod with Qt::BlockingQueuedConnection:
//   GET  /chat/requests?since=N      {"total", "entries": [{"kind", "channel", "uuid", "tt", "tr",
//                                    "pnsdk", "query", "authorized", "status", "atMs"}]} from
//                                    number N on ("query" without the authorisation key);
//                                    "kind" is subscribe, publish, history, leave, heartbeat, time,
//                                    other; "status" 0 for a request dropped in an outage. The
//                                    authorisation key itself is never recorded.
//   GET  /chat/messages?channel=C    what was published there: [{"timetoken", "uuid", "message"}]
//   POST /chat/publish?channel=C[&uuid=U]   publishes the body (JSON) as if from U ("sandbox")
//   POST /chat/close?channel=C       publishes the system's "Channel Closed" message there
//   POST /chat/outage?seconds=S      for S seconds every request is read, counted and dropped
//                                    without an answer; held polls are dropped at once
//   POST /chat/hold?seconds=S        how long a long poll is held from now on
class ChatService : public QObject
{
    Q_OBJECT
public:
    ChatService(const QString &publishKey, const QString &subscribeKey, QObject *parent = nullptr);
    ~ChatService() override;

    // The authorisation keys accepted: the seed's customers' system ids, lower-cased.
    bool loadSeed(const QString &seedFile, QString *error);
    void setHoldSeconds(double seconds);

    // Listens on 127.0.0.1 (0: any free port). Returns the bound port, or -1.
    int listen(int port);
    void addRoutes(SandboxControl &control);

    // Publishes a message on a channel as if a client with this user id had; returns its timetoken.
    Q_INVOKABLE QString publishMessage(
        const QString &channel, const QJsonValue &message, const QString &uuid);
    // The alert of this channel was closed: everybody in its chat is told so.
    Q_INVOKABLE QString closeChannel(const QString &channel);
    // A new alert with chat opens its channel with the alert's message, from its sender, as the
    // hosted service does; the sender's own popup knows it as its own.
    void alertRaised(const QStringList &locationIds, const QJsonObject &payload);

signals:
    void published(const QString &channel, const QString &timetoken);

private:
    struct Message
    {
        qint64 timetoken = 0;
        QString uuid;
        QJsonValue data;
        bool stored = true;
    };
    struct Request
    {
        QByteArray method;
        QStringList segments; // decoded path segments
        QUrlQuery query;
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };
    struct Poll
    {
        QPointer<QTcpSocket> socket;
        QStringList channels;
        qint64 timetoken = 0;
        QTimer *timer = nullptr;
    };
    struct Reply
    {
        int status = 200;
        QByteArray body;
    };

    void accept();
    void readFrom(QTcpSocket *socket);
    bool takeRequest(QByteArray &buffer, Request *request, bool *malformed);
    void handle(QTcpSocket *socket, const Request &request);
    void respond(QTcpSocket *socket, const Reply &reply);
    bool subscribe(QTcpSocket *socket, const Request &request, Reply *reply, QJsonObject *entry);
    Reply publish(const Request &request, const QByteArray &text, QJsonObject *entry);
    Reply history(const Request &request, QJsonObject *entry);
    QByteArray subscribeReply(const QStringList &channels, qint64 after, bool *any) const;
    void wakePolls(const QString &channel);
    void endPoll(int index, bool answer);
    qint64 nextTimetoken();
    bool inOutage() const;
    void startOutage(double seconds);
    void record(const QJsonObject &entry);

    QJsonObject requests(int since) const;
    QJsonArray messages(const QString &channel) const;

    QString m_publishKey;
    QString m_subscribeKey;
    QSet<QString> m_authKeys;
    int m_holdMs = 280 * 1000;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QSet<QTcpSocket *> m_busy; // a held poll waits on it: later requests wait in its buffer
    QList<Poll> m_polls;
    QHash<QString, QVector<Message>> m_channels;
    qint64 m_lastTimetoken = 0;
    QElapsedTimer m_clock;
    qint64 m_outageEndsMs = 0;
    QJsonArray m_requests; // the latest of them
    int m_requestTotal = 0;
};
