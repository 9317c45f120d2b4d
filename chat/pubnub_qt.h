#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>

class QNetworkAccessManager;
class QNetworkReply;

// Outcome of a chat service transaction. The values are fixed: the popup and the log know them by
// number.
enum pubnub_res {
    PNR_OK = 0,
    PNR_ADDR_RESOLUTION_FAILED = 1,
    PNR_CONNECT_FAILED = 2,
    PNR_CONNECTION_TIMEOUT = 3,
    PNR_TIMEOUT = 4,
    PNR_ABORTED = 5,
    PNR_IO_ERROR = 6,
    PNR_HTTP_ERROR = 7,
    PNR_FORMAT_ERROR = 8,
    PNR_CANCELLED = 9,
    PNR_STARTED = 10,
    PNR_IN_PROGRESS = 11,
    PNR_RX_BUFF_NOT_EMPTY = 12,
    PNR_TX_BUFF_TOO_SMALL = 13,
    PNR_INVALID_CHANNEL = 14,
    PNR_PUBLISH_FAILED = 15,
    PNR_CHANNEL_REGISTRY_ERROR = 16,
};
Q_DECLARE_METATYPE(pubnub_res)

// The readable text of a result ("OK", "Timeout", ...; "Unknown Error" past the table).
QString pubnub_res_2_string(pubnub_res res);

// One received message: the JSON text that was published, and the timetoken the service gave it
// (empty when the reply named none, as a history without tokens does).
struct pubnub_message
{
    QString text;
    QString timetoken;
};

// A client of the hosted publish/subscribe service over its REST protocol. One transaction at a
// time: a call returns PNR_STARTED and the end comes through outcome(), or it returns at once with
// an error (PNR_IN_PROGRESS while another transaction runs). outcome() is never emitted from inside
// the call that started the transaction.
//
// Subscribing keeps a position in the channel: the first subscribe (and the first after a leave or
// on another channel) is a handshake that only fixes the position; each later one waits for what
// was published after it. A failed subscribe keeps the position, so a retry loses nothing.
//
// A subscribe reply the JSON reader refuses as a whole is read envelope by envelope: what cannot be
// read is skipped and logged, and the position moves on when the reply's own timetoken can be read.
// Only a reply without a readable timetoken is a format error.
//
// The keys and the authorisation key travel in the requests but are never written to the log.
class pubnub_qt : public QObject
{
    Q_OBJECT
public:
    pubnub_qt(const QString &pubkey, const QString &subkey, QObject *parent = nullptr);
    ~pubnub_qt() override;

    // The service's base address: scheme, host and optional port ("https://ps.example.net").
    // Without one every call fails at once with PNR_ADDR_RESOLUTION_FAILED.
    void set_origin(const QString &origin);
    QString origin() const { return m_origin; }

    void set_auth(const QString &auth) { m_auth = auth; }
    QString auth() const { return m_auth; }
    void set_uuid(const QString &uuid) { m_uuid = uuid; }
    QString uuid() const { return m_uuid; }

    pubnub_res subscribe(const QString &channel, const QString &channel_group = QString());
    // With include_token, each message comes with its timetoken.
    pubnub_res history(const QString &channel, const QString &channel_group = QString(), unsigned count = 100,
        bool include_token = false);
    pubnub_res publish(const QString &channel, const QString &message);
    pubnub_res leave(const QString &channel, const QString &channel_group = QString());

    // The messages of the last completed subscribe or history, each as the JSON text that was
    // published, oldest first. Taking them empties the list.
    QStringList get_all();
    // The same, with each message's timetoken.
    QVector<pubnub_message> get_all_with_tokens();
    // Messages of the last completed subscribe that could not be read and were skipped.
    int skipped() const { return m_skipped; }

    // Ends the running transaction; its outcome is PNR_CANCELLED. Nothing when none runs.
    void cancel();

    bool in_progress() const { return !m_reply.isNull(); }
    // The HTTP status of the last finished transaction; 0 when no answer came.
    int last_http_code() const { return m_lastHttpCode; }
    // The timetoken the next subscribe continues from; "0" before a handshake.
    QString timetoken() const { return m_timetoken; }
    // The next subscribe is a handshake again, as after a leave, without asking the service.
    void forget_position();

    // How long a subscribe may take: longer than the service holds a long poll. Others take 15 s.
    static constexpr int SubscribeTimeoutMs = 310 * 1000;
    static constexpr int OtherTimeoutMs = 15 * 1000;
    void set_transaction_timeouts(int subscribeMs, int otherMs);

    // Seam for fuzzing: transactions go through this manager (which the caller keeps) instead of the
    // client's own, so that one answering by itself can hand the replies' readers any bytes. Only
    // between transactions.
    void set_network(QNetworkAccessManager *network);

signals:
    void outcome(pubnub_res result);

private:
    enum class Operation { None, Subscribe, History, Publish, Leave };

    pubnub_res start(Operation op, const QString &path, const QList<QPair<QString, QString>> &query);
    void finished();
    pubnub_res parseSubscribe(const QByteArray &body);
    pubnub_res parseSubscribePieces(const QByteArray &body);
    bool takeEnvelope(const QJsonObject &envelope, QVector<pubnub_message> *messages);
    pubnub_res acceptPosition(const QJsonValue &token, QVector<pubnub_message> messages);
    pubnub_res parseHistory(const QByteArray &body);
    pubnub_res parsePublish(int status, const QByteArray &body);
    static QString encodeSegment(const QString &segment);

    QString m_pubkey;
    QString m_subkey;
    QString m_origin;
    QString m_auth;
    QString m_uuid;
    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    Operation m_operation = Operation::None;
    bool m_cancelled = false;
    int m_lastHttpCode = 0;
    int m_subscribeTimeoutMs = SubscribeTimeoutMs;
    int m_otherTimeoutMs = OtherTimeoutMs;

    QString m_subscribedTo; // the channel and group the timetoken belongs to
    QString m_pendingSubscription;
    QString m_timetoken = QStringLiteral("0");
    int m_historyCount = 100; // asked of the running history
    bool m_historyTokens = false; // the running history asked for timetokens
    QString m_region;
    QVector<pubnub_message> m_messages;
    int m_skipped = 0;
};
