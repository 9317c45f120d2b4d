#pragma once

#include "chat/pubnub_qt.h"
#include "cloud/ClientData.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>

class QTimer;

// Who an alert's chat speaks as, given by its creator. The service fields left empty are read from
// the installation file ("s_chatorigin", "s_chatpub", "s_chatsub").
struct AlertChatSettings
{
    QString clientName; // on this client's messages
    QString clientId; // the user id towards the chat service
    QString systemId; // the customer's; in lower case it is the authorisation key
    QString origin;
    QString publishKey;
    QString subscribeKey;

    // The logged-in client's identity; the service fields from the installation.
    static AlertChatSettings forClient(const ClientData &client)
    {
        return { client.clientName, client.clientId, client.systemId, {}, {}, {} };
    }
};

// One chat message as read; the texts as they were typed.
struct pn_message
{
    QString message;
    QDateTime timestamp;
    QString localTime; // the timestamp in local time, "MM/dd/yy hh:mm AP"
    QString clientName;
};

// One alert's group chat, on the alert's own channel of the publish/subscribe service, without any
// window: whoever shows it listens to its signals.
//
// It holds two service clients: the subscriber fixes the position in the channel (the handshake),
// reads the history up to that position, then waits for what comes after it, one subscription
// after another; the publisher sends what is typed, one message at a time, in order.
//
// What it guarantees:
// - Every message is handed on once, whichever way it came (history or subscription, a retry, a
//   second handshake): messages are known by their timetokens.
// - A reply that cannot be read does not stop the chat: its readable messages are handed on, the
//   position moves on when the reply's timetoken can be read, and after three unreadable replies
//   in a row the chat handshakes again and reads the history again.
// - Nothing typed is lost: a message the service did not take is handed back through notSent()
//   with its text and the reason, and goes out again on resend(). A publisher replaced while it
//   sends finishes that message first, and the queue goes on on the new one.
// - The first subscription is tried five times, 2 s apart; later failed subscriptions are tried
//   again after 2 s, doubling up to 30 s, from the same position. The waits are timers of this
//   object: a chat deleted while waiting simply stops.
class AlertChat : public QObject
{
    Q_OBJECT
public:
    // A message to show. Own messages are this client's: sent from here or signed with its name.
    struct Entry
    {
        pn_message message;
        QString timetoken;
        bool own = false;
    };

    // A message handed back through notSent(), as it stands now.
    struct NotSent
    {
        int id = 0;
        QString text;
        QString reason;
    };
    // What the chat has handed on so far, for a view that opens later (see keepShown()).
    struct Shown
    {
        bool live = false;
        QVector<Entry> entries; // the newest, oldest first
        QVector<NotSent> notSent; // not sent again yet, in the order they came back
        bool closedByService = false;
        bool unreachable = false;
        QString unreachableReason;
    };

    AlertChat(const QString &channel, const AlertChatSettings &settings, QObject *parent = nullptr);
    ~AlertChat() override;

    // A message that will come back as this client's own although it was not typed here (the
    // alert's own message, when this client raised the alert).
    void expectOwn(const QString &json);

    // Starts the chat: the first subscription. Nothing when the chat has ended.
    void initPubnub();
    // Ends the chat for good: the clients leave the channel and are released once their current
    // work is done. Safe to call more than once.
    void endPubnub();

    // Queues a typed text for sending; its number, or 0 when nothing was queued (an empty text, an
    // ended chat).
    int send(const QString &text);
    // A message handed back through notSent() goes out again; false when the number is unknown.
    bool resend(int id);

    // The waits between first attempts and before the first retry of a failed subscription (2 s
    // each; the retries then double up to 30 s). Tests shorten them.
    void setPauses(int attemptPauseMs, int firstRetryMs);

    // From now on the chat remembers what it hands on (the newest maxEntries messages), so that a
    // view opened later shows the same. Call before initPubnub().
    void keepShown(int maxEntries);
    const Shown &shown() const { return m_shown; }

    bool isEnded() const { return m_ended; }
    bool isLive() const { return m_live; }
    QString channel() const { return m_channel; }

    // A chat message from this client: compact JSON of "clientname", "messagetxt", "timestamp".
    QString makeJsonMessage(const QString &message, const QString &time) const;
    // Reads a chat message; missing members give empty texts and an invalid time.
    static pn_message messagetoStruct(const QString &message);

    // Unreadable replies in a row after which the chat handshakes again.
    static constexpr int UnreadableBeforeHandshake = 3;

signals:
    // The history has been read (or could not be): from now on the chat is live.
    void live();
    // Messages to show, oldest first.
    void messagesArrived(const QVector<AlertChat::Entry> &entries);
    // A message the service did not take: its text, and why, for the person to see.
    void notSent(int id, const QString &text, const QString &reason);
    // A message handed back through notSent() goes out again (its "Not sent" can go).
    void resent(int id);
    // The system closed the channel for everybody; the chat has ended.
    void closedByService();
    // Five first subscriptions failed; the chat tries no more. The last failure's text.
    void unreachable(const QString &reason);

private:
    enum class Phase { Handshake, History, Live };
    struct Outgoing
    {
        int id = 0;
        QString text;
        QString json;
    };
    struct Expected
    {
        QString clientName;
        QString message;
    };

    pubnub_qt *makeClient();
    void subscriberOutcome(pubnub_res result);
    void pnSubResponse(pubnub_res result);
    void pnMessage(pubnub_res result);
    void pnPubResponse(pubnub_qt *publisher, pubnub_res result);
    void subscribeAgain();
    void retryLater(const char *label, pubnub_res result);
    void failLater(pubnub_res result);
    QVector<Entry> readMessages(const QVector<pubnub_message> &messages, bool *closed);
    void publishNext();
    void giveBack(const Outgoing &item, const QString &reason);

    QString m_channel;
    AlertChatSettings m_settings;
    QPointer<pubnub_qt> m_publisher;
    QPointer<pubnub_qt> m_subscriber;
    Phase m_phase = Phase::Handshake;
    QString m_handshakePosition; // the history is kept up to here; later ones come subscribed
    int m_retryCount = 0; // failed first subscriptions
    int m_subscribeFailures = 0; // failed subscriptions in a row while live
    int m_unreadableInARow = 0;
    bool m_started = false;
    bool m_live = false;
    bool m_ended = false;
    QTimer *m_retryTimer = nullptr; // the next first subscription
    QTimer *m_resubscribeTimer = nullptr; // the next subscription after a failed one
    int m_resubscribeFirstMs;
    QSet<QString> m_seenTimetokens;
    QList<Expected> m_pendingOwn; // expected back as this client's own

    QList<Outgoing> m_outbox;
    Outgoing m_inFlight;
    QPointer<pubnub_qt> m_sendingOn; // the publisher of the message in flight
    QHash<int, Outgoing> m_notSent;
    int m_lastId = 0;
    Shown m_shown;
};

Q_DECLARE_METATYPE(AlertChat::Entry)
