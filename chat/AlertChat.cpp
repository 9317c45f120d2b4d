#include "chat/AlertChat.h"

#include "core/ConfigStore.h"
#include "records/AlertRecords.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

namespace {

const QString systemClientName = QStringLiteral("Sentrel System");
const QString channelClosedText = QStringLiteral("Channel Closed");

constexpr int firstAttempts = 5;
constexpr int attemptPauseMs = 2000;
// After a failed subscription the next waits 2 s, then twice as long each time, at most 30 s.
constexpr int resubscribeFirstMs = 2000;
constexpr int resubscribeMaxMs = 30000;

// Timetokens are 17-digit decimal texts; longer is later.
bool isAfter(const QString &timetoken, const QString &position)
{
    if (timetoken.size() != position.size())
        return timetoken.size() > position.size();
    return timetoken > position;
}

// Ends a chat client's part: a held subscription is cancelled at once, the channel left, and the
// client deleted once the leave is over. A publish under way is let finish first. The client no
// longer belongs to the chat, so the leave still goes out when the chat is gone.
void leaveAndRelease(pubnub_qt *client, const QString &channel, bool cancelFirst)
{
    if (!client)
        return;
    QObject::disconnect(client, &pubnub_qt::outcome, nullptr, nullptr);
    client->setParent(nullptr);
    if (cancelFirst)
        client->cancel();
    const auto leave = [client, channel] {
        QObject::disconnect(client, &pubnub_qt::outcome, nullptr, nullptr);
        QObject::connect(client, &pubnub_qt::outcome, client, &QObject::deleteLater);
        if (client->leave(channel) != PNR_STARTED)
            client->deleteLater();
    };
    if (client->in_progress())
        QObject::connect(client, &pubnub_qt::outcome, client, leave);
    else
        leave();
}

} // namespace

AlertChat::AlertChat(const QString &channel, const AlertChatSettings &settings, QObject *parent)
    : QObject(parent)
    , m_channel(channel)
    , m_settings(settings)
    , m_retryTimer(new QTimer(this))
    , m_resubscribeTimer(new QTimer(this))
    , m_resubscribeFirstMs(resubscribeFirstMs)
{
    qRegisterMetaType<AlertChat::Entry>();
    if (configSettings) {
        if (m_settings.origin.isEmpty())
            m_settings.origin = configSettings->value(ConfigKey::ChatOrigin).toString();
        if (m_settings.publishKey.isEmpty())
            m_settings.publishKey = configSettings->value(ConfigKey::ChatPub).toString();
        if (m_settings.subscribeKey.isEmpty())
            m_settings.subscribeKey = configSettings->value(ConfigKey::ChatSub).toString();
    }
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(attemptPauseMs);
    connect(m_retryTimer, &QTimer::timeout, this, &AlertChat::initPubnub);
    m_resubscribeTimer->setSingleShot(true);
    connect(m_resubscribeTimer, &QTimer::timeout, this, &AlertChat::subscribeAgain);
}

AlertChat::~AlertChat()
{
    // A chat torn down without being ended still leaves its channel.
    endPubnub();
}

void AlertChat::setPauses(int attemptPauseMs, int firstRetryMs)
{
    m_retryTimer->setInterval(attemptPauseMs);
    m_resubscribeFirstMs = firstRetryMs;
}

void AlertChat::expectOwn(const QString &json)
{
    const pn_message parsed = messagetoStruct(json);
    m_pendingOwn.append({ parsed.clientName, parsed.message });
}

QString AlertChat::makeJsonMessage(const QString &message, const QString &time) const
{
    const QJsonObject json { { QStringLiteral("clientname"), m_settings.clientName },
        { QStringLiteral("messagetxt"), message }, { QStringLiteral("timestamp"), time } };
    return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
}

pn_message AlertChat::messagetoStruct(const QString &message)
{
    const QJsonObject json = QJsonDocument::fromJson(message.toUtf8()).object();
    pn_message parsed;
    parsed.message = json.value(QLatin1String("messagetxt")).toString();
    parsed.timestamp = QDateTime::fromString(json.value(QLatin1String("timestamp")).toString(), Qt::ISODate);
    parsed.localTime = localTimeText(json.value(QLatin1String("timestamp")).toString());
    parsed.clientName = json.value(QLatin1String("clientname")).toString();
    return parsed;
}

pubnub_qt *AlertChat::makeClient()
{
    auto *client = new pubnub_qt(m_settings.publishKey, m_settings.subscribeKey, this);
    client->set_origin(m_settings.origin);
    client->set_auth(m_settings.systemId.toLower());
    client->set_uuid(m_settings.clientId);
    return client;
}

// ---- Receiving ----

void AlertChat::initPubnub()
{
    if (m_ended)
        return;
    qDebug() << "CHANNEL -> " << m_channel;
    // The lower-cased system id is the chat's authorisation key: only whether it is there is logged.
    qDebug() << "SYSTEM ID ->" << (m_settings.systemId.isEmpty() ? "missing" : "set");

    // A publisher that is sending is let finish that message; its outcome releases it.
    if (m_publisher && m_publisher != m_sendingOn)
        delete m_publisher.data();
    m_publisher = makeClient();
    pubnub_qt *publisher = m_publisher;
    connect(publisher, &pubnub_qt::outcome, this,
        [this, publisher](pubnub_res result) { pnPubResponse(publisher, result); });

    delete m_subscriber.data();
    m_subscriber = makeClient();
    connect(m_subscriber, &pubnub_qt::outcome, this, &AlertChat::subscriberOutcome);

    m_phase = Phase::Handshake;
    const pubnub_res started = m_subscriber->subscribe(m_channel);
    m_started = true;
    qDebug() << "AUTH ID ->" << (m_subscriber->auth().isEmpty() ? "missing" : "set");
    if (started != PNR_STARTED)
        failLater(started); // refused before any request (no service address, say): a failed attempt
    publishNext();
}

// A call the client refused at once is handled as its outcome, after the caller has returned.
void AlertChat::failLater(pubnub_res result)
{
    QPointer<pubnub_qt> subscriber = m_subscriber;
    QTimer::singleShot(0, this, [this, subscriber, result] {
        if (!m_ended && subscriber && subscriber == m_subscriber)
            subscriberOutcome(result);
    });
}

void AlertChat::subscriberOutcome(pubnub_res result)
{
    if (m_phase == Phase::Handshake)
        pnSubResponse(result);
    else
        pnMessage(result);
}

// The end of a handshake.
void AlertChat::pnSubResponse(pubnub_res result)
{
    if (result == PNR_OK) {
        qDebug() << "Doing PN history request";
        m_handshakePosition = m_subscriber->timetoken();
        m_phase = Phase::History;
        const pubnub_res started = m_subscriber->history(m_channel, QString(), 100, true);
        if (started != PNR_STARTED)
            failLater(started);
        return;
    }
    qDebug() << "Subscribe failed! 1" << pubnub_res_2_string(result);
    if (m_live) {
        // A second handshake of a live chat: tried again like any subscription.
        retryLater("Handshake failed!", result);
        return;
    }
    if (m_retryCount < firstAttempts - 1) {
        ++m_retryCount;
        qDebug() << "Pubnub init failed, attempt " << m_retryCount;
        m_retryTimer->start();
        return;
    }
    qDebug() << "Failed to connect to chat!!";
    emit unreachable(pubnub_res_2_string(result));
}

// The end of the history request and of every later subscription.
void AlertChat::pnMessage(pubnub_res result)
{
    qDebug() << "Response from PN";
    if (!m_subscriber)
        return;
    QVector<pubnub_message> messages = m_subscriber->get_all_with_tokens();
    const bool fromHistory = m_phase == Phase::History;
    if (fromHistory) {
        // What was published after the handshake comes through the subscription from there.
        QVector<pubnub_message> kept;
        for (const pubnub_message &message : qAsConst(messages)) {
            if (message.timetoken.isEmpty() || m_handshakePosition.isEmpty()
                || !isAfter(message.timetoken, m_handshakePosition))
                kept.append(message);
        }
        messages = kept;
        m_phase = Phase::Live;
    }

    bool closed = false;
    const QVector<Entry> entries = readMessages(messages, &closed);
    const bool firstTimeLive = fromHistory && !m_live;
    m_live = m_live || fromHistory;
    if (firstTimeLive)
        emit live();
    if (!entries.isEmpty())
        emit messagesArrived(entries);
    if (closed) {
        endPubnub();
        emit closedByService();
        return;
    }
    if (m_ended)
        return;

    if (result == PNR_OK) {
        m_subscribeFailures = 0;
        m_unreadableInARow = 0;
        subscribeAgain();
        return;
    }
    // The service did not answer as it should: ask again later, from the same position, so that an
    // outage costs a few requests and loses nothing published meanwhile. A service whose replies
    // cannot be read from this position is asked for a new one.
    if (result == PNR_FORMAT_ERROR && ++m_unreadableInARow >= UnreadableBeforeHandshake) {
        qDebug() << "Chat replies unreadable" << m_unreadableInARow << "times: handshake again";
        m_unreadableInARow = 0;
        m_subscriber->forget_position();
        m_phase = Phase::Handshake;
    }
    retryLater("Subscribe failed! 2", result);
}

void AlertChat::retryLater(const char *label, pubnub_res result)
{
    ++m_subscribeFailures;
    const int delay = qMin(m_resubscribeFirstMs << qMin(m_subscribeFailures - 1, 8), resubscribeMaxMs);
    qDebug() << label << pubnub_res_2_string(result) << "next in" << delay << "ms";
    m_resubscribeTimer->start(delay);
}

// The messages to show, each once; `closed` when the system closed the channel among them (what
// follows the closing is not shown).
QVector<AlertChat::Entry> AlertChat::readMessages(const QVector<pubnub_message> &messages, bool *closed)
{
    QVector<Entry> entries;
    *closed = false;
    for (const pubnub_message &received : messages) {
        const QString &text = received.text;
        if (text.isEmpty() || text == QLatin1String("null"))
            continue;
        if (!received.timetoken.isEmpty()) {
            if (m_seenTimetokens.contains(received.timetoken))
                continue;
            m_seenTimetokens.insert(received.timetoken);
        }
        qDebug().noquote() << QStringLiteral("--> ") + text + QStringLiteral(" <--");
        if (!text.startsWith(QLatin1Char('{'))) {
            // Not a chat message at all (a number, a list): nothing a person could read.
            qDebug() << "Chat message not readable, skipped" << received.timetoken;
            continue;
        }
        Entry entry;
        entry.message = messagetoStruct(text);
        entry.timetoken = received.timetoken;
        const pn_message &message = entry.message;
        if (message.clientName == systemClientName && message.message == channelClosedText) {
            *closed = true;
            break;
        }
        int pending = -1;
        for (int i = 0; i < m_pendingOwn.size() && pending < 0; ++i) {
            if (m_pendingOwn.at(i).clientName == message.clientName
                && m_pendingOwn.at(i).message == message.message)
                pending = i;
        }
        if (pending >= 0)
            m_pendingOwn.removeAt(pending);
        entry.own = pending >= 0 || message.clientName == m_settings.clientName;
        entries.append(entry);
    }
    return entries;
}

void AlertChat::subscribeAgain()
{
    if (m_ended || !m_subscriber)
        return;
    const pubnub_res started = m_subscriber->subscribe(m_channel);
    if (started != PNR_STARTED) {
        qDebug() << "Subscribe failed! 2" << pubnub_res_2_string(started);
        failLater(started);
    }
}

// ---- Sending ----

int AlertChat::send(const QString &text)
{
    if (text.isEmpty() || m_ended)
        return 0;
    Outgoing item;
    item.id = ++m_lastId;
    item.text = text;
    item.json = makeJsonMessage(text, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    m_outbox.append(item);
    publishNext();
    return item.id;
}

bool AlertChat::resend(int id)
{
    if (m_ended || !m_notSent.contains(id))
        return false;
    m_outbox.append(m_notSent.take(id));
    // Before it goes: a send that fails at once hands it back under the same number.
    emit resent(id);
    publishNext();
    return true;
}

void AlertChat::keepShown(int maxEntries)
{
    connect(this, &AlertChat::live, this, [this] { m_shown.live = true; });
    connect(this, &AlertChat::messagesArrived, this, [this, maxEntries](const QVector<Entry> &entries) {
        m_shown.live = true;
        m_shown.entries += entries;
        if (m_shown.entries.size() > maxEntries)
            m_shown.entries.remove(0, m_shown.entries.size() - maxEntries);
    });
    connect(this, &AlertChat::notSent, this, [this](int id, const QString &text, const QString &reason) {
        m_shown.notSent.append({ id, text, reason });
    });
    connect(this, &AlertChat::resent, this, [this](int id) {
        for (int i = 0; i < m_shown.notSent.size(); ++i) {
            if (m_shown.notSent.at(i).id == id) {
                m_shown.notSent.remove(i);
                break;
            }
        }
    });
    connect(this, &AlertChat::closedByService, this, [this] { m_shown.closedByService = true; });
    connect(this, &AlertChat::unreachable, this, [this](const QString &reason) {
        m_shown.unreachable = true;
        m_shown.unreachableReason = reason;
    });
}

// One publish at a time, in the order typed: a message typed while the last one is still on its way
// waits its turn.
void AlertChat::publishNext()
{
    if (m_ended || !m_publisher || m_sendingOn || m_outbox.isEmpty())
        return;
    const Outgoing item = m_outbox.takeFirst();
    m_pendingOwn.append({ m_settings.clientName, item.text });
    const pubnub_res started = m_publisher->publish(m_channel, item.json);
    if (started == PNR_STARTED) {
        m_inFlight = item;
        m_sendingOn = m_publisher;
        return;
    }
    qDebug() << "Publish failed!" << pubnub_res_2_string(started);
    QTimer::singleShot(0, this, [this, item, started] {
        giveBack(item, pubnub_res_2_string(started));
        publishNext();
    });
}

void AlertChat::pnPubResponse(pubnub_qt *publisher, pubnub_res result)
{
    qDebug() << "Published." << pubnub_res_2_string(result);
    if (publisher != m_sendingOn)
        return;
    const Outgoing item = m_inFlight;
    m_sendingOn = nullptr;
    m_inFlight = Outgoing();
    if (publisher != m_publisher)
        publisher->deleteLater(); // replaced while it sent
    if (result != PNR_OK) {
        QString reason = pubnub_res_2_string(result);
        if (publisher->last_http_code() != 0 && publisher->last_http_code() != 200)
            reason += QStringLiteral(" (HTTP %1)").arg(publisher->last_http_code());
        giveBack(item, reason);
    }
    publishNext();
}

// A message the service did not take: no longer expected back, kept for resend().
void AlertChat::giveBack(const Outgoing &item, const QString &reason)
{
    qDebug() << "Chat message not sent:" << reason;
    for (int i = m_pendingOwn.size() - 1; i >= 0; --i) {
        if (m_pendingOwn.at(i).clientName == m_settings.clientName
            && m_pendingOwn.at(i).message == item.text) {
            m_pendingOwn.removeAt(i);
            break;
        }
    }
    m_notSent.insert(item.id, item);
    emit notSent(item.id, item.text, reason);
}

// ---- The end ----

void AlertChat::endPubnub()
{
    qDebug() << "Chat dispose";
    if (m_ended)
        return;
    m_ended = true;
    m_retryTimer->stop();
    m_resubscribeTimer->stop();
    if (!m_started)
        return;
    // The subscriber's held long poll is cancelled first: a client does one thing at a time, so
    // the leave would otherwise wait for the service's hold time. A publisher replaced while it
    // sent goes the same way as the current one.
    if (m_sendingOn && m_sendingOn != m_publisher)
        leaveAndRelease(m_sendingOn, m_channel, false);
    leaveAndRelease(m_subscriber, m_channel, true);
    leaveAndRelease(m_publisher, m_channel, false);
    m_subscriber = nullptr;
    m_publisher = nullptr;
    m_sendingOn = nullptr;
}
