// The alert popup's chat, driven through its widgets, against the sandbox's chat service.
#include "ChatFixture.h"
#include "FixedPeer.h"
#include "alerts/alert_popup.h"
#include "support/PopupChatView.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QUuid>
#include <QtTest>
#include <ctime>

using namespace ChatFixture;

using namespace PopupChatView;

namespace {

// Matched as a substring of the popup's plain text, so it has to equal the popup's own wording
// exactly.
const QString closedText = QStringLiteral("This chat is closed.");
// Several tests take the absence of this text as proof that loading is over. That only means
// something because historyThenLive and unreachableService first see it present; a changed wording
// fails there.
const QString loadingText = QStringLiteral("Alert chat is loading, please wait");

// A fresh channel for each call keeps the tests apart: they share one sandbox service, which holds
// the messages published on a channel as its history.
QString newChannel()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// toPlainText() turns the line separators inside a bubble into line feeds, which is why expected
// texts that span a line are written with \n.
QString shownText(alert_popup *popup)
{
    return transcriptOf(popup)->toPlainText();
}

// Building the JSON through QJsonObject escapes quotes and markup in the name and text. The
// default time, 14:05 UTC, shows as 03:05 PM in the zone that initTestCase sets.
QString chatJson(
    const QString &name, const QString &text, const QString &time = QStringLiteral("2026-12-15T14:05:00Z"))
{
    return QString::fromUtf8(QJsonDocument(
        QJsonObject { { QStringLiteral("clientname"), name }, { QStringLiteral("messagetxt"), text },
            { QStringLiteral("timestamp"),
                time } }).toJson(QJsonDocument::Compact));
}

} // namespace

// Each test opens real popups with its own client ids and judges them from two sides: the widgets,
// for what a person sees, and the sandbox's request log, for what the client asked of the service.
// The log runs on across tests, so ids stay distinct from test to test, or a count is taken from a
// starting total.
class TestPopupChat : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void historyThenLive();
    void ownAndOthersBubbles();
    void textsShownAsTyped_data();
    void textsShownAsTyped();
    void channelClosedClosesEveryPopupOnIt();
    void closingTheAlertClosesItsChat();
    void emptyLineSendsNothing();
    void unreachableService_data();
    void unreachableService();
    void goneWhileWaitingBetweenAttempts_data();
    void goneWhileWaitingBetweenAttempts();
    void dismissalLeavesAtOnce();
    void outage();
    void notSentStaysUntilSentAgain();

private:
    // Opens a popup as the client with this name and id; without an origin it talks to the
    // sandbox. The alert is always raised by "Front Office" with the same message, so a popup
    // opened under that name stands for the sender. The popup has no parent: the list it is put in
    // is what cleanup deletes it from.
    alert_popup *open(const QString &channel, const QString &name, const QString &id,
        const QString &origin = QString(), bool old = false)
    {
        alert_info alert;
        alert.alertid = QStringLiteral("A-") + channel;
        alert.initid = channel;
        alert.clientname = QStringLiteral("Front Office");
        alert.message = QStringLiteral("Lockdown: stay in your rooms");
        alert.sitename = QStringLiteral("North Campus");
        alert.locationname = QStringLiteral("Front Office");
        alert.alertgroupname = QStringLiteral("Lockdown");
        alert.chat = true;
        alert.time = QStringLiteral("2026-12-15T14:00:00Z");
        const AlertChatSettings chat { name, id, QStringLiteral("SYS-DEMO-0001"),
            origin.isEmpty() ? m_sandbox.chatOrigin() : origin, publishKey(), subscribeKey() };
        auto *popup = new alert_popup(nullptr, alert, QPixmap(), old, true, chat);
        m_popups << popup;
        popup->show();
        return popup;
    }

    // The service holds a long poll of this client: the history is shown and the chat is live.
    bool waitLive(const QString &id, int since = 0)
    {
        // Asks the request log every 50 ms for up to 15 s. A subscribe with an empty tt doesn't
        // count, so the first subscription alone isn't taken for a live chat. QTest::qWait runs
        // the event loop, without which the popup's own requests would not move on. A result of
        // false has to be verified by the caller.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            for (const QJsonValue &entry : requestsSince(m_sandbox, since)) {
                if (entry[QLatin1String("uuid")].toString() == id
                    && entry[QLatin1String("kind")].toString() == QLatin1String("subscribe")
                    && !entry[QLatin1String("tt")].toString().isEmpty())
                    return true;
            }
            QTest::qWait(50);
        }
        return false;
    }

    // An empty kind takes requests of every kind. The log's order is kept, so at(0) is the
    // earliest match after since, a total that requestTotal gave earlier.
    QJsonArray requestsOf(const QString &id, int since = 0, const QString &kind = QString())
    {
        QJsonArray result;
        for (const QJsonValue &entry : requestsSince(m_sandbox, since)) {
            if (entry[QLatin1String("uuid")].toString() == id
                && (kind.isEmpty() || entry[QLatin1String("kind")].toString() == kind))
                result.append(entry);
        }
        return result;
    }

    // Publishes under the uuid "other", which no popup here uses, so a message sent this way can't
    // be taken for a popup's own by its id. A failed QCOMPARE in here marks the test as failed but
    // returns only from this helper; the calling test runs on.
    void publishAs(const QString &channel, const QString &json)
    {
        QCOMPARE(
            m_sandbox
                .control("POST", QStringLiteral("/chat/publish?uuid=other&channel=") + channel, json.toUtf8())
                .status,
            200);
    }

    // One service for the whole run. A test that changes its settings, such as the hold time, must
    // put them back for the tests that follow.
    SandboxProcess m_sandbox;
    // QPointer turns null when a popup is deleted elsewhere, as goneWhileWaitingBetweenAttempts
    // does, so cleanup can't delete it twice.
    QList<QPointer<alert_popup>> m_popups;
};

void TestPopupChat::initTestCase()
{
    // Times are shown in the local zone; this one is an hour ahead of UTC.
    qputenv("TZ", "UTC-01:00");
    // A POSIX zone counts hours west of UTC as positive, so "-01:00" is an hour ahead. tzset()
    // makes the C library read the new value, and it has to come before any popup formats a time.
    tzset();
    // Long polls are held for 3 s. channelClosedClosesEveryPopupOnIt waits longer than this, and
    // dismissalLeavesAtOnce sets the same value again when it is done.
    QVERIFY(m_sandbox.start({ QStringLiteral("--chat-hold"), QStringLiteral("3") }));
}

void TestPopupChat::cleanup()
{
    // Runs after every test and every data row, also after a failed one, so no popup keeps polling
    // into the next test. Deleting a null pointer is harmless.
    for (const QPointer<alert_popup> &popup : qAsConst(m_popups))
        delete popup.data();
    m_popups.clear();
}

// What was said before the popup opened comes from the history, oldest first; the alert's own
// message is this client's when it raised the alert; what is said later comes live. Times read in
// the local zone.
void TestPopupChat::historyThenLive()
{
    // Both messages are published before any popup exists, so they can reach the popups only as
    // history.
    const QString channel = newChannel();
    publishAs(
        channel, chatJson(QStringLiteral("Front Office"), QStringLiteral("Lockdown: stay in your rooms")));
    publishAs(channel, chatJson(QStringLiteral("Gym"), QStringLiteral("Doors shut here")));

    alert_popup *sender = open(channel, QStringLiteral("Front Office"), QStringLiteral("id-sender"));
    alert_popup *other = open(channel, QStringLiteral("Library Desk"), QStringLiteral("id-other"));
    // Checked straight after opening, before anything here waits for the service, while the
    // history can't have been shown yet.
    QVERIFY(shownText(sender).contains(loadingText));
    QVERIFY(waitLive(QStringLiteral("id-sender")));
    QVERIFY(waitLive(QStringLiteral("id-other")));

    for (alert_popup *popup : { sender, other }) {
        const QString text = shownText(popup);
        QVERIFY(!text.contains(loadingText));
        QVERIFY(text.indexOf(QStringLiteral("stay in your rooms"))
            < text.indexOf(QStringLiteral("Doors shut here")));
        // The message was stamped 14:05 UTC; one hour ahead that is 15:05, shown as 03:05 PM.
        QVERIFY2(text.contains(QStringLiteral("Gym at 12/15/26 03:05 PM:")), qPrintable(text));
        QCOMPARE(
            bubblesWith(popup, QStringLiteral("Doors shut here")), QStringList { QStringLiteral("them") });
    }
    // The alert's message is the sender's own, everybody else's bubble is on the left.
    QCOMPARE(
        bubblesWith(sender, QStringLiteral("stay in your rooms")), QStringList { QStringLiteral("you") });
    QCOMPARE(
        bubblesWith(other, QStringLiteral("stay in your rooms")), QStringList { QStringLiteral("them") });

    // One minute before midnight UTC, so the hour's shift must also carry the date: 12/15 23:59
    // becomes 12/16 12:59 AM.
    publishAs(channel,
        chatJson(QStringLiteral("Gym"), QStringLiteral("All clear in the gym"),
            QStringLiteral("2026-12-15T23:59:00Z")));
    QTRY_VERIFY(shownText(other).contains(QStringLiteral("All clear in the gym")));
    QVERIFY(shownText(other).contains(QStringLiteral("at 12/16/26 12:59 AM")));
}

// A message typed here comes back once, on the right; the same words from another client are on
// the left; a popup of another alert sees neither.
void TestPopupChat::ownAndOthersBubbles()
{
    const QString channel = newChannel();
    const QString elsewhere = newChannel();
    alert_popup *front = open(channel, QStringLiteral("Front Office"), QStringLiteral("id-front"));
    alert_popup *library = open(channel, QStringLiteral("Library Desk"), QStringLiteral("id-library"));
    // Same name as the first popup but another channel, so only the channel can keep the two
    // apart.
    alert_popup *clinic = open(elsewhere, QStringLiteral("Front Office"), QStringLiteral("id-clinic"));
    // All three must be live before anything is typed; otherwise a message could arrive as history
    // and the live path would go untested.
    for (const char *id : { "id-front", "id-library", "id-clinic" })
        QVERIFY(waitLive(QLatin1String(id)));

    const QString words = QStringLiteral("Meet at door 3");
    QTest::keyClicks(replyLineOf(front), words);
    QTest::keyClick(replyLineOf(front), Qt::Key_Return);
    // The line is emptied by the key press itself, without waiting for the service's answer.
    QVERIFY(replyLineOf(front)->text().isEmpty());
    QTRY_COMPARE(bubblesWith(library, words), QStringList { QStringLiteral("them") });
    QTRY_COMPARE(bubblesWith(front, words), QStringList { QStringLiteral("you") });

    QTest::keyClicks(replyLineOf(library), words);
    QTest::mouseClick(sendButtonOf(library), Qt::LeftButton);
    // The same words now stand twice in each popup, in order of sending, with the sides mirrored
    // between the two. The extra parentheses keep the commas in the braces from splitting the
    // macro's arguments.
    QTRY_COMPARE(bubblesWith(front, words), (QStringList { QStringLiteral("you"), QStringLiteral("them") }));
    QTRY_COMPARE(
        bubblesWith(library, words), (QStringList { QStringLiteral("them"), QStringLiteral("you") }));

    QTest::keyClicks(replyLineOf(clinic), QStringLiteral("Clinic is calm"));
    QTest::keyClick(replyLineOf(clinic), Qt::Key_Enter);
    QTRY_COMPARE(
        bubblesWith(clinic, QStringLiteral("Clinic is calm")), QStringList { QStringLiteral("you") });
    // Gives a message that strayed to the wrong popup time to arrive; without the wait the two
    // checks below could pass too early.
    QTest::qWait(500);
    QVERIFY(!shownText(front).contains(QStringLiteral("Clinic is calm")));
    QVERIFY(!shownText(clinic).contains(words));
    // Two sends, two messages stored: neither Return nor the button published twice.
    QCOMPARE(messagesOn(m_sandbox, channel).size(), 2);
}

// Names and messages are shown as typed, whatever markup they hold.
void TestPopupChat::textsShownAsTyped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("bold tag in the message") << QStringLiteral("Gym") << QStringLiteral("<b>now</b> please");
    QTest::newRow("markup in the name")
        << QStringLiteral("<b>Boss</b> <i>Desk</i>") << QStringLiteral("hello");
    // Text that already holds entities must not be decoded: "&lt;" has to show as those four
    // characters, not as "<".
    QTest::newRow("entities and quotes")
        << QStringLiteral("Smith & \"Sons\"") << QStringLiteral("&lt;not a tag&gt; &amp; 'quoted'");
    QTest::newRow("an image tag") << QStringLiteral("<img src=\"x.png\">Desk")
                                  << QStringLiteral("<a href=\"x\">link</a>");
}

void TestPopupChat::textsShownAsTyped()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    const QString channel = newChannel();
    alert_popup *mine = open(channel, name, QStringLiteral("id-typed"));
    alert_popup *theirs = open(channel, QStringLiteral("Library Desk"), QStringLiteral("id-reader"));
    QVERIFY(waitLive(QStringLiteral("id-typed")));
    QVERIFY(waitLive(QStringLiteral("id-reader")));

    replyLineOf(mine)->setText(text);
    QTest::mouseClick(sendButtonOf(mine), Qt::LeftButton);
    // The name is looked for together with the " at " that follows it in a bubble's heading, so
    // markup in a name has to show in full, closing tag included.
    const QString line = name + QStringLiteral(" at ");
    for (alert_popup *popup : { mine, theirs }) {
        QTRY_VERIFY2(shownText(popup).contains(text), qPrintable(shownText(popup)));
        QVERIFY2(shownText(popup).contains(line), qPrintable(shownText(popup)));
        // Exactly one bubble in each popup: the sender doesn't show its message a second time when
        // it comes back from the service.
        QCOMPARE(bubblesWith(popup, text).size(), 1);
    }
    QCOMPARE(bubblesWith(mine, text), QStringList { QStringLiteral("you") });
}

// The system's "Channel Closed" ends the chat of every popup on that channel, and only there.
void TestPopupChat::channelClosedClosesEveryPopupOnIt()
{
    const QString channel = newChannel();
    const QString elsewhere = newChannel();
    alert_popup *first = open(channel, QStringLiteral("Front Office"), QStringLiteral("id-close-1"));
    alert_popup *second = open(channel, QStringLiteral("Library Desk"), QStringLiteral("id-close-2"));
    alert_popup *other = open(elsewhere, QStringLiteral("Gym"), QStringLiteral("id-close-3"));
    for (const char *id : { "id-close-1", "id-close-2", "id-close-3" })
        QVERIFY(waitLive(QLatin1String(id)));

    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/chat/close?channel=") + channel).status, 200);
    for (alert_popup *popup : { first, second }) {
        QTRY_VERIFY(shownText(popup).contains(closedText));
        // The system's message is a signal and not something said: its raw text must not appear as
        // a bubble.
        QVERIFY(!shownText(popup).contains(QStringLiteral("Channel Closed")));
        QVERIFY(!replyLineOf(popup)->isEnabled());
        QVERIFY(!sendButtonOf(popup)->isEnabled());
        QVERIFY(popup->isChatEnded());
    }
    // No subscription after the close: a leave, then silence.
    const int since = requestTotal(m_sandbox);
    QTest::qWait(4000); // longer than the service's hold
    for (const char *id : { "id-close-1", "id-close-2" })
        QVERIFY(requestsOf(QLatin1String(id), since, QStringLiteral("subscribe")).isEmpty());
    // Searched from the start of the log, because the leave may have been sent before the total
    // above was taken.
    QVERIFY(!requestsOf(QStringLiteral("id-close-1"), 0, QStringLiteral("leave")).isEmpty());

    QVERIFY(!shownText(other).contains(closedText));
    QVERIFY(replyLineOf(other)->isEnabled());
    // The popup on the other channel shows that the wait was long enough: its 3 s poll ran out
    // within the 4 s and it subscribed again, while the closed ones stayed silent.
    QVERIFY(!requestsOf(QStringLiteral("id-close-3"), since, QStringLiteral("subscribe")).isEmpty());
}

// The service's side of an alert's life: a new alert with chat opens its channel with the alert's
// message from its sender, and closing the alert closes the chat.
void TestPopupChat::closingTheAlertClosesItsChat()
{
    const QByteArray request = R"({"locationid":"LOC-NORTH-FRONT","alertgroupid":"GRP-LOCKDOWN",
        "clientid":"CLI-DEMO-0001","clientname":"Demo Front Desk","message":"Intruder at the east door"})";
    const SandboxProcess::Reply created
        = m_sandbox.control("POST", QStringLiteral("/cloud/alerts?customer=DEMO&send=1"), request);
    QCOMPARE(created.status, 200);
    const QString initid = created.json()[QLatin1String("initid")].toString();
    QVERIFY(created.json()[QLatin1String("chat")].toBool());
    // Waits for the service to publish the alert's message, so that the popup opened next finds it
    // in the history.
    QTRY_COMPARE(messagesOn(m_sandbox, initid).size(), 1);

    alert_popup *popup = open(initid, QStringLiteral("Demo Library Desk"), QStringLiteral("id-alert-life"));
    QVERIFY(waitLive(QStringLiteral("id-alert-life")));
    // Raised by another client than the popup's, so the message belongs on the left.
    QCOMPARE(bubblesWith(popup, QStringLiteral("Intruder at the east door")),
        QStringList { QStringLiteral("them") });
    QVERIFY(shownText(popup).contains(QStringLiteral("Demo Front Desk at ")));

    QCOMPARE(m_sandbox.control("DELETE", QStringLiteral("/cloud/alerts/") + initid).status, 200);
    QTRY_VERIFY(shownText(popup).contains(closedText));
    QVERIFY(popup->isChatEnded());
    // Read after the popup has shown the close, so the closing message is already stored: one
    // message from the opening and one from the close.
    const QJsonArray said = messagesOn(m_sandbox, initid);
    QCOMPARE(said.size(), 2);
    QCOMPARE(said.at(1)[QLatin1String("message")][QLatin1String("clientname")].toString(),
        QStringLiteral("Sentrel System"));
    QCOMPARE(said.at(1)[QLatin1String("message")][QLatin1String("messagetxt")].toString(),
        QStringLiteral("Channel Closed"));
}

// Enter or SEND on an empty reply line publishes nothing; a typed line does.
void TestPopupChat::emptyLineSendsNothing()
{
    const QString channel = newChannel();
    alert_popup *popup = open(channel, QStringLiteral("Front Office"), QStringLiteral("id-empty"));
    QVERIFY(waitLive(QStringLiteral("id-empty")));

    QTest::keyClick(replyLineOf(popup), Qt::Key_Return);
    QTest::keyClick(replyLineOf(popup), Qt::Key_Enter);
    QTest::mouseClick(sendButtonOf(popup), Qt::LeftButton);
    // Time for an unwanted publish to reach the log before its absence is checked.
    QTest::qWait(500);
    QVERIFY(requestsOf(QStringLiteral("id-empty"), 0, QStringLiteral("publish")).isEmpty());

    QTest::keyClicks(replyLineOf(popup), QStringLiteral("x"));
    QTest::keyClick(replyLineOf(popup), Qt::Key_Return);
    // The counterpart to the check above: the same line and key do publish once there is text. The
    // count covers the whole test, so a late publish from the empty attempts would make it more
    // than 1.
    QTRY_COMPARE(requestsOf(QStringLiteral("id-empty"), 0, QStringLiteral("publish")).size(), 1);
}

// A service that fails every first subscription: the loading text through five attempts 2 s apart,
// then the last result's text (or, for an alert from the history, the closed chat).
void TestPopupChat::unreachableService_data()
{
    QTest::addColumn<bool>("old");
    QTest::newRow("new alert") << false;
    QTest::newRow("alert from the history") << true;
}

void TestPopupChat::unreachableService()
{
    QFETCH(bool, old);
    FixedPeer failing(FixedPeer::http("500 Internal Server Error", "{\"error\":true}"));
    alert_popup *popup = open(
        newChannel(), QStringLiteral("Front Office"), QStringLiteral("id-down"), failing.origin(), old);

    // Counts subscriptions only. The peer also records other requests, such as leaves, which would
    // spoil a count of attempts.
    const auto subscriptions = [&failing] {
        return failing.paths().filter(QRegularExpression(QStringLiteral("^/v2/subscribe/"))).size();
    };
    // The fourth attempt comes about 6 s after the first, three gaps of 2 s. The checks that
    // follow run in the gap before the fifth, when the popup must still be loading and its reply
    // line usable.
    QTRY_COMPARE_WITH_TIMEOUT(subscriptions(), 4, 10000);
    QVERIFY(shownText(popup).contains(loadingText));
    QVERIFY(replyLineOf(popup)->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(subscriptions(), 5, 5000);
    QTRY_VERIFY(!shownText(popup).contains(loadingText));
    // The attempts, 2 s apart.
    QList<qint64> at;
    // paths() and arrivals() are read by the same index, so each subscription is paired with its
    // own arrival time in milliseconds.
    for (int i = 0; i < failing.paths().size(); ++i) {
        if (failing.paths().at(i).startsWith(QLatin1String("/v2/subscribe/")))
            at << failing.arrivals().at(i);
    }
    // Five attempts give four gaps. Each may fall 100 ms short of the 2 s, for timer slack, and
    // run up to 1 s over, for the request itself.
    for (int i = 1; i < at.size(); ++i)
        QVERIFY2(at.at(i) - at.at(i - 1) >= 1900 && at.at(i) - at.at(i - 1) < 3000,
            qPrintable(QString::number(at.at(i) - at.at(i - 1))));

    const QString text = shownText(popup);
    if (old) {
        QVERIFY(text.contains(closedText));
        QVERIFY(!text.contains(QStringLiteral("Unable to connect")));
    } else {
        QVERIFY2(text.contains(QStringLiteral("Unable to connect to alert chat.")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Error: HTTP error received from server")), qPrintable(text));
    }
    QVERIFY(!replyLineOf(popup)->isEnabled());
    QVERIFY(!sendButtonOf(popup)->isEnabled());
    // Longer than one gap, so a sixth attempt would have shown up by now.
    QTest::qWait(2500);
    QCOMPARE(subscriptions(), 5);
}

// A popup dismissed or deleted while it waits between first attempts makes no further attempt.
void TestPopupChat::goneWhileWaitingBetweenAttempts_data()
{
    QTest::addColumn<bool>("deleted");
    QTest::newRow("dismissed") << false;
    QTest::newRow("deleted") << true;
}

void TestPopupChat::goneWhileWaitingBetweenAttempts()
{
    QFETCH(bool, deleted);
    FixedPeer failing(FixedPeer::http("503 Service Unavailable", "{}"));
    // A QPointer, because one of the rows deletes the popup: the check at the end then finds null
    // and is skipped.
    QPointer<alert_popup> popup
        = open(newChannel(), QStringLiteral("Front Office"), QStringLiteral("id-gone"), failing.origin());
    QTRY_COMPARE(failing.requests(), 1);
    QTest::qWait(300); // the failure is in; the next attempt waits
    if (deleted)
        delete popup.data();
    else
        popup->dismiss();
    // Longer than the 2 s between attempts, so a retry that was still pending would have fired.
    QTest::qWait(3000);
    // One subscription, then both clients leave the channel; no second attempt.
    QStringList kinds;
    // The last part of each path tells the requests apart: a first subscription ends in "0", a
    // leave in "leave". Sorting makes the comparison independent of the order in which the two
    // leaves arrive.
    for (const QString &path : failing.paths())
        kinds << path.section(QLatin1Char('/'), -1);
    kinds.sort();
    QCOMPARE(kinds, (QStringList { QStringLiteral("0"), QStringLiteral("leave"), QStringLiteral("leave") }));
    if (popup)
        QVERIFY(popup->isChatEnded());
}

// On dismissal the held long poll is cancelled, so the leave reaches the service at once rather
// than after the hold time.
void TestPopupChat::dismissalLeavesAtOnce()
{
    // With polls held for 60 s, a leave that arrives within 2 s can't be due to a poll that simply
    // ran out.
    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/chat/hold?seconds=60")).status, 200);
    const QString channel = newChannel();
    const int since = requestTotal(m_sandbox);
    alert_popup *popup = open(channel, QStringLiteral("Front Office"), QStringLiteral("id-leaving"));
    // Kept in a variable and verified only after the hold time is put back: a QVERIFY that fails
    // here would return at once and leave the 60 s hold to the tests that follow.
    const bool live = waitLive(QStringLiteral("id-leaving"), since);
    QElapsedTimer timer;
    timer.start();
    if (live) {
        QSignalSpy closed(popup, &alert_popup::closed);
        QTest::mouseClick(popup->findChild<QPushButton *>(QStringLiteral("dismissButton")), Qt::LeftButton);
        QCOMPARE(closed.size(), 1);
        // Only the spy listens to closed here, so the test finishes the dismissal itself.
        popup->finishDismiss();
    }
    // Both clients leave: the publisher at once, the subscriber once its held poll is cancelled.
    while (requestsOf(QStringLiteral("id-leaving"), since, QStringLiteral("leave")).size() < 2
        && timer.elapsed() < 10000)
        QTest::qWait(50);
    const qint64 waited = timer.elapsed();
    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/chat/hold?seconds=3")).status, 200);
    QVERIFY(live);
    QVERIFY2(waited < 2000, qPrintable(QString::number(waited)));
    const QJsonArray leaves = requestsOf(QStringLiteral("id-leaving"), since, QStringLiteral("leave"));
    QCOMPARE(leaves.at(0)[QLatin1String("channel")].toString(), channel);
}

// The service stops answering for 20 s during a live chat: the popup asks fewer than 20 times
// meanwhile, and what was published during the outage is shown once the service is back.
void TestPopupChat::outage()
{
    const QString channel = newChannel();
    alert_popup *popup = open(channel, QStringLiteral("Front Office"), QStringLiteral("id-outage"));
    QVERIFY(waitLive(QStringLiteral("id-outage")));
    publishAs(channel, chatJson(QStringLiteral("Gym"), QStringLiteral("before the outage")));
    QTRY_VERIFY(shownText(popup).contains(QStringLiteral("before the outage")));

    const int since = requestTotal(m_sandbox);
    QElapsedTimer timer;
    // Started before the outage is asked for, so the 20 s waited below don't run past its end.
    timer.start();
    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/chat/outage?seconds=20")).status, 200);
    QTest::qWait(3000);
    // Goes through the sandbox's control address, which still accepts it with 200 while the chat
    // service is out for the popup.
    publishAs(channel, chatJson(QStringLiteral("Gym"), QStringLiteral("during the outage")));
    while (timer.elapsed() < 20000)
        QTest::qWait(100);
    // Counts requests of every kind from this client, so each sort of retry goes towards the limit
    // of 20.
    const int during = requestsOf(QStringLiteral("id-outage"), since).size();
    qDebug() << "Outage requests" << during;
    QVERIFY2(during < 20, qPrintable(QString::number(during)));
    QVERIFY(during >= 2); // it did try again
    QVERIFY(!shownText(popup).contains(QStringLiteral("during the outage")));

    // Allows 35 s because the popup learns that the service is back only at its next attempt.
    QTRY_VERIFY_WITH_TIMEOUT(shownText(popup).contains(QStringLiteral("during the outage")), 35000);
    // Once each: catching up after the outage must neither repeat the missed message nor show
    // earlier ones again.
    QCOMPARE(shownText(popup).count(QStringLiteral("during the outage")), 1);
    QCOMPARE(shownText(popup).count(QStringLiteral("before the outage")), 1);
    QVERIFY(replyLineOf(popup)->isEnabled());
}

// A message typed while the service cannot be reached stays on screen, marked "Not sent" with the
// reason; a click on it sends it again, and it then shows as one's own message, once.
void TestPopupChat::notSentStaysUntilSentAgain()
{
    const QString channel = newChannel();
    alert_popup *popup = open(channel, QStringLiteral("Front Office"), QStringLiteral("id-not-sent"));
    QVERIFY(waitLive(QStringLiteral("id-not-sent")));
    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/chat/outage?seconds=1.5")).status, 200);
    const QString words = QStringLiteral("Need the AED in room 4");
    QTest::keyClicks(replyLineOf(popup), words);
    QTest::keyClick(replyLineOf(popup), Qt::Key_Return);
    // The line is emptied even though the send is going to fail; from here on the transcript holds
    // the only copy of the words.
    QVERIFY(replyLineOf(popup)->text().isEmpty());
    QTRY_VERIFY(shownText(popup).contains(QStringLiteral("Not sent (I/O (communication) error):\n") + words));
    QCOMPARE(bubblesWith(popup, words), QStringList { QStringLiteral("you") });
    // The wait alone is longer than the 1.5 s outage, so the service answers again whenever within
    // it the failure was noticed.
    QTest::qWait(1600); // the outage is over

    QTextEdit *view = transcriptOf(popup);
    QTextCursor link = view->document()->find(QStringLiteral("Click here to send it again"));
    QVERIFY(!link.isNull());
    // Setting the position drops the selection and puts the cursor three characters into the link,
    // so the click lands inside it and not on its edge. cursorRect gives viewport coordinates,
    // hence the click on the viewport.
    link.setPosition(link.selectionStart() + 3);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->cursorRect(link).center());
    // The "Not sent" notice goes with the click, before the service has answered; the bubble
    // waited for next is the message as sent.
    QVERIFY(!shownText(popup).contains(QStringLiteral("Not sent")));
    QTRY_COMPARE_WITH_TIMEOUT(bubblesWith(popup, words), QStringList { QStringLiteral("you") }, 15000);
    // The failed attempt left nothing on the channel, so sending again doesn't double the message
    // for others.
    QCOMPARE(messagesOn(m_sandbox, channel).size(), 1);
    QVERIFY(replyLineOf(popup)->isEnabled());
}

QTEST_MAIN(TestPopupChat)
#include "tst_popupchat.moc"
