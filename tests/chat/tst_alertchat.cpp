// An alert's chat without any window: what it hands on to be shown, against chat services whose
// answers the tests write, and against the sandbox's.
#include "ChatFixture.h"
#include "ScriptedChatPeer.h"
#include "chat/AlertChat.h"
#include "chat/JsonSplit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QtTest>

using namespace ChatFixture;

namespace {

// Timetokens as the service writes them: 17 digits, more than a double holds exactly.
const QByteArray beforeStart = "17973983218130001";
const QByteArray startPosition = "17973983218130002";
const QByteArray afterStart = "17973983218130005";
const QByteArray laterPosition = "17973983218130008";

const QString ownName = QStringLiteral("Front Office");

QByteArray chatJson(const QString &name, const QString &text)
{
    return QJsonDocument(
        QJsonObject { { QStringLiteral("clientname"), name }, { QStringLiteral("messagetxt"), text },
            { QStringLiteral("timestamp"), QStringLiteral("2026-12-15T14:05:00Z") } })
        .toJson(QJsonDocument::Compact);
}

QByteArray published(const QByteArray &timetoken = "17973983226030001")
{
    return ScriptedChatPeer::ok(R"([1,"Sent",")" + timetoken + "\"]");
}

// A chat and what it handed on, as a person would read it: "name: text", "(own)" for this client's.
struct ChatUnderTest
{
    ChatUnderTest(const QString &origin, const QString &channel = QStringLiteral("ALERT-CHANNEL"))
        : chat(channel,
            AlertChatSettings { ownName, QStringLiteral("id-chat"), QStringLiteral("SYS-DEMO-0001"), origin,
                publishKey(), subscribeKey() })
    {
        chat.setPauses(50, 50);
        QObject::connect(
            &chat, &AlertChat::messagesArrived, [this](const QVector<AlertChat::Entry> &entries) {
                for (const AlertChat::Entry &entry : entries)
                    shown << entry.message.clientName + QStringLiteral(": ") + entry.message.message
                            + (entry.own ? QStringLiteral(" (own)") : QString());
            });
        QObject::connect(
            &chat, &AlertChat::notSent, [this](int id, const QString &text, const QString &reason) {
                notSent.append({ id, text, reason });
            });
        QObject::connect(&chat, &AlertChat::live, [this] { live = true; });
    }

    struct NotSent
    {
        int id;
        QString text;
        QString reason;
    };
    AlertChat chat;
    QStringList shown;
    QList<NotSent> notSent;
    bool live = false;
};

// The message texts of the publishes a peer received, in order.
QStringList publishedTexts(const ScriptedChatPeer &peer)
{
    QStringList texts;
    for (const ScriptedChatPeer::Request &request : peer.requests(QStringLiteral("publish"))) {
        const QString json = request.path.section(QLatin1Char('/'), -1);
        texts
            << QJsonDocument::fromJson(json.toUtf8()).object().value(QLatin1String("messagetxt")).toString();
    }
    return texts;
}

} // namespace

class TestAlertChat : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void splitsOneLevel_data();
    void splitsOneLevel();
    void unreadableMessagesAreSkipped_data();
    void unreadableMessagesAreSkipped();
    void unreadableRepliesLeadToANewHandshake();
    void publishedDuringTheStartShowsOnce();
    void historyKeepsTheNewestAskedFor();
    void failedPublishKeepsTheText_data();
    void failedPublishKeepsTheText();
    void overLongMessageAtTheService();
    void retryDuringAPublishKeepsTheQueue();

private:
    SandboxProcess m_sandbox;
};

void TestAlertChat::initTestCase()
{
    QVERIFY(m_sandbox.start({ QStringLiteral("--chat-hold"), QStringLiteral("3") }));
}

// The splitter finds the pieces of one level whatever is inside them; what it cannot close it
// reports, keeping the pieces before.
void TestAlertChat::splitsOneLevel_data()
{
    QTest::addColumn<QByteArray>("array");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("whole");

    QTest::newRow("brackets and commas inside strings")
        << QByteArray(R"([ "a],[b", {"x":"}{,"} , 3 ])")
        << QList<QByteArray> { R"("a],[b")", R"({"x":"}{,"})", "3" } << true;
    QTest::newRow("escaped quote and backslash")
        << QByteArray(R"(["a\"]",  "b\\", -1.5e3,null])")
        << QList<QByteArray> { R"("a\"]")", R"("b\\")", "-1.5e3", "null" } << true;
    const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']');
    QTest::newRow("nesting deeper than any reader allows")
        << "[" + deep + ",2]" << QList<QByteArray> { deep, "2" } << true;
    QTest::newRow("the last piece never closes")
        << QByteArray("[1,{\"a\":[2,3]") << QList<QByteArray> { "1" } << false;
    QTest::newRow("a string never closes") << QByteArray("[1,\"abc]") << QList<QByteArray> { "1" } << false;
    QTest::newRow("bytes after the end") << QByteArray("[1] x") << QList<QByteArray> { "1" } << false;
    QTest::newRow("empty") << QByteArray(" [ ] ") << QList<QByteArray> {} << true;
    QTest::newRow("not an array") << QByteArray("{\"a\":1}") << QList<QByteArray> {} << false;
}

void TestAlertChat::splitsOneLevel()
{
    QFETCH(QByteArray, array);
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, whole);
    QList<QByteArray> found;
    QCOMPARE(JsonSplit::elements(array, &found), whole);
    QCOMPARE(found, pieces);
}

// One message the JSON reader cannot take does not cost the others of its reply, and the chat moves
// on to the reply's position instead of asking for the same reply again.
void TestAlertChat::unreadableMessagesAreSkipped_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::newRow("message nested too deep")
        << ScriptedChatPeer::envelope(QByteArray(1100, '[') + QByteArray(1100, ']'), "17973983218130003");
    QTest::newRow("invalid UTF-8 in a string") << ScriptedChatPeer::envelope(
        "{\"clientname\":\"Gym\",\"messagetxt\":\"bad \xff\xfe bytes\"}", "17973983218130003");
    QTest::newRow("envelope without a message")
        << QByteArray(R"({"a":"1","p":{"t":"17973983218130003","r":1},"c":"ch"})");
}

void TestAlertChat::unreadableMessagesAreSkipped()
{
    QFETCH(QByteArray, bad);
    ScriptedChatPeer peer;
    peer.script(QStringLiteral("handshake"), ScriptedChatPeer::subscribeReply(startPosition));
    peer.script(QStringLiteral("history"), ScriptedChatPeer::historyReply({}));
    peer.script(QStringLiteral("subscribe"),
        ScriptedChatPeer::subscribeReply(laterPosition,
            { bad,
                ScriptedChatPeer::envelope(
                    chatJson(QStringLiteral("Gym"), QStringLiteral("after it")), afterStart) }));
    ChatUnderTest under(peer.origin());
    under.chat.initPubnub();

    QTRY_COMPARE(peer.requests(QStringLiteral("subscribe")).size(), 2);
    QCOMPARE(peer.requests(QStringLiteral("subscribe")).last().tt(), QString::fromLatin1(laterPosition));
    QCOMPARE(under.shown, QStringList { QStringLiteral("Gym: after it") });
    QTest::qWait(200);
    QCOMPARE(peer.requests(QStringLiteral("subscribe")).size(), 2); // held there, not asked again
}

// Replies that cannot be read at all leave the position where it was; after three in a row the chat
// fixes a new position and reads the history again, and what it had shown before is not shown again.
void TestAlertChat::unreadableRepliesLeadToANewHandshake()
{
    ScriptedChatPeer peer;
    const QByteArray early = chatJson(QStringLiteral("Gym"), QStringLiteral("before the trouble"));
    const QByteArray missed = chatJson(QStringLiteral("Library"), QStringLiteral("during the trouble"));
    peer.script(QStringLiteral("handshake"), ScriptedChatPeer::subscribeReply(startPosition));
    peer.script(QStringLiteral("history"), ScriptedChatPeer::historyReply({ { early, beforeStart } }));
    for (int i = 0; i < AlertChat::UnreadableBeforeHandshake; ++i)
        peer.script(QStringLiteral("subscribe"), ScriptedChatPeer::ok("<html>proxy error</html>"));
    peer.script(QStringLiteral("handshake"), ScriptedChatPeer::subscribeReply(laterPosition));
    peer.script(QStringLiteral("history"),
        ScriptedChatPeer::historyReply({ { early, beforeStart }, { missed, afterStart } }));
    ChatUnderTest under(peer.origin());
    under.chat.initPubnub();

    QTRY_COMPARE_WITH_TIMEOUT(peer.heldCount(QStringLiteral("subscribe")), 1, 10000);
    QCOMPARE(peer.kinds(),
        (QStringList { QStringLiteral("handshake"), QStringLiteral("history"), QStringLiteral("subscribe"),
            QStringLiteral("subscribe"), QStringLiteral("subscribe"), QStringLiteral("handshake"),
            QStringLiteral("history"), QStringLiteral("subscribe") }));
    for (int i = 2; i <= 4; ++i)
        QCOMPARE(peer.requests().at(i).tt(), QString::fromLatin1(startPosition));
    QCOMPARE(peer.requests().last().tt(), QString::fromLatin1(laterPosition));
    QCOMPARE(under.shown,
        (QStringList {
            QStringLiteral("Gym: before the trouble"), QStringLiteral("Library: during the trouble") }));
}

// A message published after the position was fixed, before the history was read, is both in the
// history and in the first subscription: it shows once, and one's own as one's own.
void TestAlertChat::publishedDuringTheStartShowsOnce()
{
    ScriptedChatPeer peer;
    const QByteArray before = chatJson(QStringLiteral("Gym"), QStringLiteral("we are in"));
    const QByteArray own = chatJson(ownName, QStringLiteral("doors locked here"));
    peer.script(QStringLiteral("handshake"), ScriptedChatPeer::subscribeReply(startPosition));
    peer.script(QStringLiteral("history"),
        ScriptedChatPeer::historyReply({ { before, beforeStart }, { own, afterStart } }));
    peer.script(QStringLiteral("subscribe"),
        ScriptedChatPeer::subscribeReply(laterPosition, { ScriptedChatPeer::envelope(own, afterStart) }));
    ChatUnderTest under(peer.origin());
    under.chat.initPubnub();

    QTRY_COMPARE(peer.heldCount(QStringLiteral("subscribe")), 1);
    QVERIFY(
        peer.requests(QStringLiteral("history")).first().query.hasQueryItem(QStringLiteral("include_token")));
    QVERIFY(under.live);
    QCOMPARE(under.shown,
        (QStringList {
            QStringLiteral("Gym: we are in"), QStringLiteral("Front Office: doors locked here (own)") }));
}

// A service that answers the history with far more than was asked for: the newest 100 are shown,
// oldest first, and the chat goes on.
void TestAlertChat::historyKeepsTheNewestAskedFor()
{
    QList<QPair<QByteArray, QByteArray>> items;
    for (int i = 0; i < 100000; ++i)
        items.append({ chatJson(QStringLiteral("Gym"), QString::number(i)),
            QByteArray::number(17973983218000000LL + i) });
    ScriptedChatPeer peer;
    peer.script(QStringLiteral("handshake"), ScriptedChatPeer::subscribeReply(startPosition));
    peer.script(QStringLiteral("history"), ScriptedChatPeer::historyReply(items));
    ChatUnderTest under(peer.origin());
    under.chat.initPubnub();

    QTRY_COMPARE_WITH_TIMEOUT(peer.heldCount(QStringLiteral("subscribe")), 1, 15000);
    QCOMPARE(under.shown.size(), 100);
    QCOMPARE(under.shown.first(), QStringLiteral("Gym: 99900"));
    QCOMPARE(under.shown.last(), QStringLiteral("Gym: 99999"));
}

// A message the service does not take comes back with its text and the reason, and goes out again
// when asked; messages typed after it are not held up.
void TestAlertChat::failedPublishKeepsTheText_data()
{
    QTest::addColumn<QByteArray>("refusal");
    QTest::addColumn<QString>("reason");
    QTest::newRow("refused by the access manager")
        << ScriptedChatPeer::http("403 Forbidden",
               R"({"status":403,"error":true,"message":"Forbidden","service":"Access Manager"})")
        << QStringLiteral("HTTP error received from server (HTTP 403)");
    QTest::newRow("message too large") << ScriptedChatPeer::http("413 Payload Too Large",
        R"([0,"Message Too Large"])") << QStringLiteral("Publish failed (HTTP 413)");
    QTest::newRow("address too long for a proxy") << ScriptedChatPeer::http(
        "414 URI Too Long", "") << QStringLiteral("HTTP error received from server (HTTP 414)");
    QTest::newRow("not answered as the service answers")
        << ScriptedChatPeer::ok("<html></html>") << QStringLiteral("Response format error");
}

void TestAlertChat::failedPublishKeepsTheText()
{
    QFETCH(QByteArray, refusal);
    QFETCH(QString, reason);
    ScriptedChatPeer peer;
    peer.script(QStringLiteral("handshake"), ScriptedChatPeer::subscribeReply(startPosition));
    peer.script(QStringLiteral("history"), ScriptedChatPeer::historyReply({}));
    peer.script(QStringLiteral("publish"), refusal);
    peer.script(QStringLiteral("publish"), published());
    peer.script(QStringLiteral("publish"), published());
    ChatUnderTest under(peer.origin());
    under.chat.initPubnub();
    QTRY_VERIFY(under.live);

    const QString text = QStringLiteral("Need the AED in room 4 — Schlüssel?");
    const int id = under.chat.send(text);
    QVERIFY(id > 0);
    QTRY_COMPARE(under.notSent.size(), 1);
    QCOMPARE(under.notSent.at(0).id, id);
    QCOMPARE(under.notSent.at(0).text, text);
    QCOMPARE(under.notSent.at(0).reason, reason);

    QVERIFY(under.chat.send(QStringLiteral("typed after it")) > 0);
    QTRY_COMPARE(publishedTexts(peer), (QStringList { text, QStringLiteral("typed after it") }));
    QVERIFY(under.chat.resend(id));
    QVERIFY(!under.chat.resend(id)); // once is enough
    QTRY_COMPARE(publishedTexts(peer), (QStringList { text, QStringLiteral("typed after it"), text }));
    QTest::qWait(100);
    QCOMPARE(under.notSent.size(), 1);
}

// At the real service stand-in: a long non-Latin message is refused, its text comes back, and the
// next message goes out.
void TestAlertChat::overLongMessageAtTheService()
{
    const QString channel = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    ChatUnderTest under(m_sandbox.chatOrigin(), channel);
    under.chat.initPubnub();
    QTRY_VERIFY_WITH_TIMEOUT(under.live, 10000);

    const QString longText(20000, QChar(0x0436)); // 40 KB in UTF-8
    QVERIFY(under.chat.send(longText) > 0);
    QVERIFY(under.chat.send(QStringLiteral("short one")) > 0);
    QTRY_COMPARE_WITH_TIMEOUT(under.notSent.size(), 1, 10000);
    QCOMPARE(under.notSent.at(0).text, longText);
    QVERIFY2(
        under.notSent.at(0).reason.contains(QStringLiteral("413")), qPrintable(under.notSent.at(0).reason));
    QTRY_COMPARE_WITH_TIMEOUT(
        under.shown, QStringList { QStringLiteral("Front Office: short one (own)") }, 10000);
    QCOMPARE(messagesOn(m_sandbox, channel).size(), 1);
}

// The first subscription is tried again while a message is on its way: the publisher is replaced,
// the message on its way still arrives once, and the one typed after it follows, in order.
void TestAlertChat::retryDuringAPublishKeepsTheQueue()
{
    ScriptedChatPeer peer;
    peer.script(QStringLiteral("handshake"), ScriptedChatPeer::http("500 Internal Server Error", "{}"));
    peer.script(QStringLiteral("history"), ScriptedChatPeer::historyReply({}));
    ChatUnderTest under(peer.origin());
    under.chat.setPauses(300, 50);
    under.chat.initPubnub();
    QVERIFY(under.chat.send(QStringLiteral("first")) > 0);
    QVERIFY(under.chat.send(QStringLiteral("second")) > 0);
    QTRY_COMPARE(peer.heldCount(QStringLiteral("publish")), 1);

    // The failed handshake is tried again with new clients while "first" is held at the service.
    QTRY_COMPARE_WITH_TIMEOUT(peer.heldCount(QStringLiteral("handshake")), 1, 5000);
    peer.answerHeld(QStringLiteral("handshake"), ScriptedChatPeer::subscribeReply(startPosition));
    QTRY_VERIFY(under.live);
    QCOMPARE(publishedTexts(peer), QStringList { QStringLiteral("first") }); // one at a time

    QVERIFY(peer.answerHeld(QStringLiteral("publish"), published()));
    QTRY_COMPARE(publishedTexts(peer), (QStringList { QStringLiteral("first"), QStringLiteral("second") }));
    QVERIFY(peer.answerHeld(QStringLiteral("publish"), published()));
    QTest::qWait(200);
    QVERIFY(under.notSent.isEmpty());
    QCOMPARE(publishedTexts(peer).size(), 2);
}

QTEST_GUILESS_MAIN(TestAlertChat)
#include "tst_alertchat.moc"
