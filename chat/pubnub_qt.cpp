/*
 * Turns subscribe, history, publish and leave calls into HTTP GET requests, and their replies into
 * a result code and messages. Each of these calls builds a path and query for start(), which lets
 * one reply run at a time, held in m_reply. finished() sorts the end of that reply into a
 * pubnub_res, has the body read by the parser for the operation, and emits outcome(). Parsed
 * messages wait in m_messages until taken or replaced by the next successful subscribe or history.
 * The channel, timetoken and region of the last subscribe carry over and decide where the next one
 * continues.
 */
#include "chat/pubnub_qt.h"

#include "chat/JsonSplit.h"
#include "cloud/NetworkAccess.h"
#include "core/ConfigStore.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <utility>

namespace {

// A JSON value as compact text; scalars too, which QJsonDocument cannot hold alone.
QString jsonText(const QJsonValue &value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // A scalar goes into a one-element array and the brackets are cut off again: "hi" is written
    // as ["hi"], six bytes, of which mid(1, 4) leaves "hi" with its quotes.
    const QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

bool isTimetoken(const QString &text)
{
    // An empty text has no character that could fail the loop, so it is refused here.
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool isTimetoken(const QJsonValue &value)
{
    // A token sent as a JSON number is refused even when it is all digits, since a double cannot
    // hold 17 digits exactly.
    return value.isString() && isTimetoken(value.toString());
}

const char *operationName(int op)
{
    // Indexed by the Operation value without a range check, so the names must keep the order of
    // that enum: Leave is 4 and gives "leave".
    static const char *const names[] = { "none", "subscribe", "history", "publish", "leave" };
    return names[op];
}

} // namespace

QString pubnub_res_2_string(pubnub_res res)
{
    switch (res) {
    case PNR_OK:
        return QStringLiteral("OK");
    case PNR_ADDR_RESOLUTION_FAILED:
        return QStringLiteral("Pubnub host name resolution failed");
    case PNR_CONNECT_FAILED:
        return QStringLiteral("Connecting to Pubnub server failed");
    case PNR_CONNECTION_TIMEOUT:
        return QStringLiteral("A time-out happened in the network");
    case PNR_TIMEOUT:
        return QStringLiteral("Timeout");
    case PNR_ABORTED:
        return QStringLiteral("Aborted");
    case PNR_IO_ERROR:
        return QStringLiteral("I/O (communication) error");
    case PNR_HTTP_ERROR:
        return QStringLiteral("HTTP error received from server");
    case PNR_FORMAT_ERROR:
        return QStringLiteral("Response format error");
    case PNR_CANCELLED:
        return QStringLiteral("Pubnub API transaction cancelled");
    case PNR_STARTED:
        return QStringLiteral("Pubnub API transaction started");
    case PNR_IN_PROGRESS:
        return QStringLiteral("Pubnub API transaction already in progress");
    case PNR_RX_BUFF_NOT_EMPTY:
        return QStringLiteral("Rx buffer not empty");
    case PNR_TX_BUFF_TOO_SMALL:
        return QStringLiteral("Tx buffer too small for sending/publishing the message");
    case PNR_INVALID_CHANNEL:
        return QStringLiteral("Invalid channel");
    case PNR_PUBLISH_FAILED:
        return QStringLiteral("Publish failed");
    case PNR_CHANNEL_REGISTRY_ERROR:
        return QStringLiteral("A transaction related to channel registry failed");
    }
    return QStringLiteral("Unknown Error");
}

pubnub_qt::pubnub_qt(const QString &pubkey, const QString &subkey, QObject *parent)
    : QObject(parent)
    , m_pubkey(pubkey)
    , m_subkey(subkey)
    , m_network(new QNetworkAccessManager(this))
{
    // A manager of its own: a held subscription occupies a connection, and the connections to one
    // host that a manager opens are few.
    NetworkAccess::useSystemProxy(*m_network);
    qRegisterMetaType<pubnub_res>("pubnub_res");
}

pubnub_qt::~pubnub_qt()
{
    if (m_reply) {
        // Disconnected first: abort() emits finished() synchronously, and outcome() must not go
        // out from an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

void pubnub_qt::set_origin(const QString &origin)
{
    m_origin = origin.trimmed();
    // Paths given to start() begin with a slash, so every trailing one goes here and the joined
    // URL has a single slash after the host.
    while (m_origin.endsWith(QLatin1Char('/')))
        m_origin.chop(1);
}

void pubnub_qt::set_transaction_timeouts(int subscribeMs, int otherMs)
{
    m_subscribeTimeoutMs = subscribeMs;
    m_otherTimeoutMs = otherMs;
}

void pubnub_qt::set_network(QNetworkAccessManager *network)
{
    // A null manager or a running transaction leaves the present manager in place. Ownership does
    // not change: nothing here deletes the one passed in.
    if (network && !in_progress())
        m_network = network;
}

QString pubnub_qt::encodeSegment(const QString &segment)
{
    // Everything but the unreserved characters: a "/" in a channel or message stays in its segment.
    return QString::fromLatin1(QUrl::toPercentEncoding(segment));
}

pubnub_res pubnub_qt::subscribe(const QString &channel, const QString &channel_group)
{
    if (channel.isEmpty() && channel_group.isEmpty())
        return PNR_INVALID_CHANNEL;
    // start() checks this too, but only after the position below would have been reset under a
    // running subscribe.
    if (in_progress())
        return PNR_IN_PROGRESS;
    // The line feed keeps the names apart: channel "ab" without a group differs from channel "a"
    // with group "b".
    const QString subscription = channel + QLatin1Char('\n') + channel_group;
    if (subscription != m_subscribedTo) {
        // Another channel: its position is not ours, start with a handshake.
        m_subscribedTo = subscription;
        m_timetoken = QStringLiteral("0");
        m_region.clear();
    }
    QList<QPair<QString, QString>> query;
    if (!channel_group.isEmpty())
        query.append({ QStringLiteral("channel-group"), channel_group });
    if (m_timetoken != QLatin1String("0")) {
        query.append({ QStringLiteral("tt"), m_timetoken });
        if (!m_region.isEmpty())
            query.append({ QStringLiteral("tr"), m_region });
    }
    // With only a group to listen to, a lone comma fills the channel segment, so the segments
    // after it keep their places.
    const QString channels = channel.isEmpty() ? QStringLiteral(",") : encodeSegment(channel);
    return start(Operation::Subscribe,
        QStringLiteral("/v2/subscribe/") + encodeSegment(m_subkey) + QLatin1Char('/') + channels
            + QStringLiteral("/0"),
        query);
}

pubnub_res pubnub_qt::history(
    const QString &channel, const QString &channel_group, unsigned count, bool include_token)
{
    Q_UNUSED(channel_group) // history is kept per channel only
    if (channel.isEmpty())
        return PNR_INVALID_CHANNEL;
    // Must come before the two fields below are set: parseHistory() reads them when the running
    // reply ends, and a refused call must not change them.
    if (in_progress())
        return PNR_IN_PROGRESS;
    // A count of 0 asks for 1, and 500 asks for 100. parseHistory() cuts an overlong reply to the
    // same number.
    const unsigned limited = qBound(1U, count, 100U);
    m_historyCount = int(limited);
    m_historyTokens = include_token;
    QList<QPair<QString, QString>> query { { QStringLiteral("count"), QString::number(limited) } };
    if (include_token)
        query.append({ QStringLiteral("include_token"), QStringLiteral("true") });
    return start(Operation::History,
        QStringLiteral("/v2/history/sub-key/") + encodeSegment(m_subkey) + QStringLiteral("/channel/")
            + encodeSegment(channel),
        query);
}

pubnub_res pubnub_qt::publish(const QString &channel, const QString &message)
{
    if (channel.isEmpty())
        return PNR_INVALID_CHANNEL;
    // No check for a running transaction is needed before start(), because nothing is changed
    // here. The message is sent as given, without a test that it is JSON.
    return start(Operation::Publish,
        QStringLiteral("/publish/") + encodeSegment(m_pubkey) + QLatin1Char('/') + encodeSegment(m_subkey)
            + QStringLiteral("/0/") + encodeSegment(channel) + QStringLiteral("/0/") + encodeSegment(message),
        {});
}

pubnub_res pubnub_qt::leave(const QString &channel, const QString &channel_group)
{
    if (channel.isEmpty() && channel_group.isEmpty())
        return PNR_INVALID_CHANNEL;
    QList<QPair<QString, QString>> query;
    if (!channel_group.isEmpty())
        query.append({ QStringLiteral("channel-group"), channel_group });
    const QString channels = channel.isEmpty() ? QStringLiteral(",") : encodeSegment(channel);
    // The subscribe position is not touched here. finished() drops it once the service answers
    // with 200, whichever channel was named.
    return start(Operation::Leave,
        QStringLiteral("/v2/presence/sub-key/") + encodeSegment(m_subkey) + QStringLiteral("/channel/")
            + channels + QStringLiteral("/leave"),
        query);
}

QStringList pubnub_qt::get_all()
{
    QStringList texts;
    // This empties the shared list, so the timetokens are gone afterwards. A caller who needs them
    // calls get_all_with_tokens() instead, not as well.
    const QVector<pubnub_message> messages = get_all_with_tokens();
    texts.reserve(messages.size());
    for (const pubnub_message &message : messages)
        texts.append(message.text);
    return texts;
}

QVector<pubnub_message> pubnub_qt::get_all_with_tokens()
{
    return std::exchange(m_messages, {});
}

void pubnub_qt::forget_position()
{
    // An empty text matches no subscription, since the one built in subscribe() holds at least the
    // line feed. The next subscribe is therefore a handshake.
    m_subscribedTo.clear();
    m_timetoken = QStringLiteral("0");
    m_region.clear();
}

pubnub_res pubnub_qt::start(Operation op, const QString &path, const QList<QPair<QString, QString>> &query)
{
    if (in_progress())
        return PNR_IN_PROGRESS;
    const QUrl base(m_origin);
    // A bare host name without a scheme is a valid QUrl, but it parses as a path and has no host,
    // so it is refused before any request is made.
    if (m_origin.isEmpty() || !base.isValid() || base.host().isEmpty()) {
        qDebug() << "PN no origin for" << operationName(int(op));
        return PNR_ADDR_RESOLUTION_FAILED;
    }

    // Values are encoded one by one before they are joined, so an "&" or "=" inside one cannot
    // begin another parameter.
    QString encoded = m_origin + path + QStringLiteral("?uuid=") + encodeSegment(m_uuid)
        + QStringLiteral("&pnsdk=") + encodeSegment(QStringLiteral("Sentrel-Qt/") + appVersion);
    if (!m_auth.isEmpty())
        encoded += QStringLiteral("&auth=") + encodeSegment(m_auth);
    for (const auto &parameter : query)
        encoded += QLatin1Char('&') + parameter.first + QLatin1Char('=') + encodeSegment(parameter.second);

    // The text is already percent-encoded. fromEncoded() keeps an escape such as %2F, where
    // encoding it again would give %252F.
    QNetworkRequest request(QUrl::fromEncoded(encoded.toLatin1(), QUrl::StrictMode));
    request.setTransferTimeout(op == Operation::Subscribe ? m_subscribeTimeoutMs : m_otherTimeoutMs);
    // A redirect is not followed: its 3xx status reaches finished() and ends the transaction as a
    // failure, so the keys in the URL are not sent on to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    NetworkAccess::applyTrust(request);

    // finished() picks the parser by this operation. Clearing the flag keeps an earlier cancel()
    // from marking the new reply as cancelled.
    m_operation = op;
    m_cancelled = false;
    m_reply = m_network->get(request);
    connect(m_reply, &QNetworkReply::finished, this, &pubnub_qt::finished);
    return PNR_STARTED;
}

void pubnub_qt::cancel()
{
    if (!m_reply)
        return;
    // The reply's finished() comes synchronously from abort(): when this returns, the transaction
    // is over and outcome(PNR_CANCELLED) has been emitted.
    m_cancelled = true;
    m_reply->abort();
}

void pubnub_qt::finished()
{
    QNetworkReply *reply = m_reply;
    // Only the signal of the current reply counts. sender() is null in a direct call, so
    // finished() does nothing unless a reply's signal invokes it.
    if (!reply || sender() != reply)
        return;
    // Emptied before outcome() is emitted, so that a slot can start the next transaction from
    // there. The reply is still needed below and is in the middle of its own signal, hence
    // deleteLater().
    m_reply = nullptr;
    reply->deleteLater();
    const Operation op = std::exchange(m_operation, Operation::None);
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    m_lastHttpCode = status.isValid() ? status.toInt() : 0;

    pubnub_res result = PNR_OK;
    // Asked first: an aborted reply carries OperationCanceledError, which would otherwise be read
    // below as a timeout.
    if (m_cancelled) {
        result = PNR_CANCELLED;
    } else if (m_lastHttpCode == 0) {
        switch (reply->error()) {
        case QNetworkReply::HostNotFoundError:
            result = PNR_ADDR_RESOLUTION_FAILED;
            break;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
            result = PNR_CONNECT_FAILED;
            break;
        // Not cancelled by us: the transfer time limit ran out.
        case QNetworkReply::OperationCanceledError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::ProxyTimeoutError:
            result = PNR_TIMEOUT;
            break;
        default:
            result = PNR_IO_ERROR;
            break;
        }
    } else if (op == Operation::Publish) {
        // Comes before the test for 200, because a refusal may bring its array along with an error
        // status, and parsePublish() tells that from a plain HTTP error.
        result = parsePublish(m_lastHttpCode, body);
    } else if (m_lastHttpCode != 200) {
        result = PNR_HTTP_ERROR;
    } else if (op == Operation::Subscribe) {
        result = parseSubscribe(body);
    } else if (op == Operation::History) {
        result = parseHistory(body);
    } else if (op == Operation::Leave) {
        forget_position(); // the next subscribe starts afresh
    }
    if (result != PNR_OK)
        qDebug() << "PN" << operationName(int(op)) << "failed" << result << m_lastHttpCode << reply->error();
    // Emitted last, when messages, position and status are in place for the slots to read.
    emit outcome(result);
}

pubnub_res pubnub_qt::parseSubscribe(const QByteArray &body)
{
    m_skipped = 0;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return parseSubscribePieces(body);
    const QJsonObject reply = document.object();
    const QJsonValue envelopes = reply.value(QLatin1String("m"));
    // An empty list is accepted and gives no messages. A missing or different "m" fails here, with
    // the position and any messages not yet taken left as they were.
    if (!envelopes.isArray())
        return PNR_FORMAT_ERROR;
    QVector<pubnub_message> messages;
    const QJsonArray list = envelopes.toArray();
    for (const QJsonValue &envelope : list) {
        // toObject() makes an empty object of anything else, which has no "d" and so counts as
        // skipped.
        if (!takeEnvelope(envelope.toObject(), &messages))
            ++m_skipped;
    }
    return acceptPosition(reply.value(QLatin1String("t")), messages);
}

// The reply as the JSON reader refused it: its members and envelopes one by one.
pubnub_res pubnub_qt::parseSubscribePieces(const QByteArray &body)
{
    QList<QPair<QByteArray, QByteArray>> members;
    // The result is left unchecked on purpose: members split off before the text broke stay in the
    // list, and the tests for "m" and the timetoken decide whether they suffice.
    JsonSplit::members(body, &members);
    QJsonValue token;
    QList<QByteArray> envelopes;
    bool listed = false;
    for (const auto &member : qAsConst(members)) {
        if (member.first == "t") {
            token = QJsonDocument::fromJson(member.second).object();
        } else if (member.first == "m") {
            listed = true;
            if (!JsonSplit::elements(member.second, &envelopes))
                ++m_skipped; // its end is unreadable: what follows the last whole envelope is lost
        }
    }
    if (!listed)
        return PNR_FORMAT_ERROR;
    QVector<pubnub_message> messages;
    for (const QByteArray &envelope : qAsConst(envelopes)) {
        const QJsonDocument piece = QJsonDocument::fromJson(envelope);
        if (!piece.isObject() || !takeEnvelope(piece.object(), &messages))
            ++m_skipped;
    }
    return acceptPosition(token, messages);
}

// An envelope's message and its timetoken; false when it carries no message.
bool pubnub_qt::takeEnvelope(const QJsonObject &envelope, QVector<pubnub_message> *messages)
{
    if (!envelope.contains(QLatin1String("d")))
        return false;
    // A missing "p" or "t" ends as an undefined value here, and the message is kept with an empty
    // timetoken.
    const QJsonValue published = envelope.value(QLatin1String("p")).toObject().value(QLatin1String("t"));
    messages->append({ jsonText(envelope.value(QLatin1String("d"))),
        isTimetoken(published) ? published.toString() : QString() });
    return true;
}

// The position moves on only with a timetoken from this reply; without one the reply is a format
// error and its messages are not taken, so the retry from the old position brings them again.
pubnub_res pubnub_qt::acceptPosition(const QJsonValue &token, QVector<pubnub_message> messages)
{
    const QJsonObject fields = token.toObject();
    if (!isTimetoken(fields.value(QLatin1String("t"))))
        return PNR_FORMAT_ERROR;
    if (m_skipped > 0)
        qDebug() << "PN subscribe skipped unreadable messages" << m_skipped;
    m_timetoken = fields.value(QLatin1String("t")).toString();
    const QJsonValue region = fields.value(QLatin1String("r"));
    // Number and string both work: 12 and "12" give "12". A missing region gives an empty text,
    // and subscribe() then sends no "tr".
    m_region = region.isDouble() ? QString::number(region.toInt()) : region.toString();
    m_messages = std::move(messages);
    return PNR_OK;
}

pubnub_res pubnub_qt::parseHistory(const QByteArray &body)
{
    // [[message, ...], start, end], oldest first; with tokens each message is
    // {"message": ..., "timetoken": ...}. The list is split before it is read: only the messages
    // kept are parsed, one unreadable message costs only itself, and a timetoken is taken as
    // sent (17 digits do not survive a double).
    m_skipped = 0;
    QList<QByteArray> reply;
    QList<QByteArray> items;
    // Split twice: the reply into its outer elements, then the first of these into messages. The
    // start and end after it are not used.
    if (!JsonSplit::elements(body, &reply) || reply.isEmpty() || !JsonSplit::elements(reply.first(), &items))
        return PNR_FORMAT_ERROR;
    QVector<pubnub_message> messages;
    // No more than were asked for, whatever the service sends: the newest of them.
    for (int i = qMax(0, items.size() - m_historyCount); i < items.size(); ++i) {
        // The brackets let a scalar be read too: 5 is parsed as [5]. An unreadable item yields an
        // empty array, whose at(0) is undefined.
        const QJsonValue item = QJsonDocument::fromJson("[" + items.at(i) + "]").array().at(0);
        if (item.isUndefined()) {
            ++m_skipped;
            continue;
        }
        if (!m_historyTokens || !item.toObject().contains(QLatin1String("message"))) {
            messages.append({ jsonText(item), QString() });
            continue;
        }
        QString timetoken;
        QList<QPair<QByteArray, QByteArray>> members;
        // Taken from the raw bytes, not from item: read as a double, 16500000000000001 would
        // become 16500000000000000.
        JsonSplit::members(items.at(i), &members);
        for (const auto &member : qAsConst(members)) {
            if (member.first == "timetoken") {
                QByteArray raw = member.second;
                // The token may be quoted or bare; "123" loses its quotes and leaves 123. If
                // anything but digits remains, the message is kept without a timetoken.
                if (raw.startsWith('"') && raw.endsWith('"'))
                    raw = raw.mid(1, raw.size() - 2);
                if (isTimetoken(QString::fromLatin1(raw)))
                    timetoken = QString::fromLatin1(raw);
            }
        }
        messages.append({ jsonText(item.toObject().value(QLatin1String("message"))), timetoken });
    }
    if (m_skipped > 0)
        qDebug() << "PN history skipped unreadable messages" << m_skipped;
    m_messages = messages;
    return PNR_OK;
}

pubnub_res pubnub_qt::parsePublish(int status, const QByteArray &body)
{
    // [1, "Sent", "timetoken"] when taken; [0, "Invalid Key"] and the like when refused.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonArray reply = document.array();
    // A leading number means the service itself has judged: 1 with status 200 is success, while 0
    // with 200, or any number with 400, is PNR_PUBLISH_FAILED.
    if (document.isArray() && !reply.isEmpty() && reply.at(0).isDouble())
        return status == 200 && reply.at(0).toInt() == 1 ? PNR_OK : PNR_PUBLISH_FAILED;
    return status == 200 ? PNR_FORMAT_ERROR : PNR_HTTP_ERROR;
}
