/*
 * Plays the client handler's side of a connection through LinkPeer and watches what clientcomm
 * makes of the bytes. init() and cleanup() give each row a new log and a new peer; the test then
 * creates its own link, either directly for the key tests or through openKeyed() where frames are
 * to follow. Bytes go out with writeAlone(), which keeps each write a separate read on the
 * client's side. Results come back three ways: log lines, which handedOn() turns into an ordered
 * event list, signals recorded by QSignalSpy, and the messages the peer receives.
 */
#include "LinkPeer.h"
#include "link/clientcomm.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

// How the link turns what a client handler writes into handed-on frames, over a real loopback
// connection whose every write the test controls: the key exchange, frames cut or joined in every way
// TCP may deliver them, and the time-out of a frame that never completes.
class TestLinkFraming : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keyExchange_data();
    void keyExchange();
    void nothingSentBeforeKey();
    void missingLinkKeys_data();
    void missingLinkKeys();
    void reconnectStartsFreshKeyExchange();

    void cutsAndJoins_data();
    void cutsAndJoins();
    void handedOnAfterPause();
    void unfinishedFrameTimesOut();
    void sendJsonEnvelope();
    void noSecretsInLog();

private:
    // Connects a new link to the peer and completes the key exchange.
    bool openKeyed();
    // True once at least this many events are logged, so surplus events do not fail it; callers
    // compare the exact list afterwards. A count of 0 succeeds at once.
    bool waitForEvents(int count, int ms = 5000);

    // Left to the destructor, these would go in reverse order, the log first, while the link could
    // still write to it. cleanup() therefore resets them explicitly.
    std::unique_ptr<LinkPeer> m_peer;
    std::unique_ptr<clientcomm> m_link;
    std::unique_ptr<LogCapture> m_log;
};

namespace {
// An alert whose ciphertext is exactly `size` bytes.
QByteArray alertOfSize(const QString &initid, int size)
{
    // Each turn lengthens the message by one byte, so the cipher text grows in steps of 16 and
    // meets each multiple of 16 from its smallest size on. For 1024 the loop stops at 1008 bytes
    // of envelope, the shortest that pads to 1024. A size that is too small or no multiple of 16
    // would loop without end.
    for (int n = 0;; ++n) {
        const QByteArray plain = signalEnvelope(QStringLiteral("alert"),
            QJsonObject { { QStringLiteral("initid"), initid }, { QStringLiteral("alertgroupname"), initid },
                { QStringLiteral("message"), QString(n, QLatin1Char('m')) } });
        if (sealed(plain).size() == size)
            return sealed(plain);
    }
}

// An alert whose ciphertext starts with the digit `digit`, so that the digits of its header run on
// into its body. The first block is all that decides it, so the envelope's leading "clientID" varies.
QByteArray alertStartingWith(char digit, QString *initid)
{
    // 62 characters that JSON leaves unescaped, so each takes exactly one byte in the envelope.
    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    for (int n = 0;; ++n) {
        // Only three characters of the id fall in the first block.
        *initid = QString(alphabet.at(n % 62)) + alphabet.at(n / 62 % 62) + alphabet.at(n / 3844 % 62);
        const QByteArray frame = sealed(signalEnvelope(QStringLiteral("alert"),
            QJsonObject {
                { QStringLiteral("initid"), *initid }, { QStringLiteral("alertgroupname"), *initid } },
            *initid));
        if (frame.at(0) == digit)
            return frame;
    }
}
} // namespace

void TestLinkFraming::initTestCase()
{
    // QSignalSpy keeps signal arguments as QVariants and needs their types to be known;
    // cutsAndJoins() reads alert_info back from one.
    registerAlertRecordTypes();
}

// Runs before each row. The log comes first so that it also catches what happens while the peer
// starts. The link is left out because the tests create it with different keys.
void TestLinkFraming::init()
{
    m_log = std::make_unique<LogCapture>();
    m_peer = std::make_unique<LinkPeer>();
}

void TestLinkFraming::cleanup()
{
    // The link goes first, while the peer it is connected to and the log are still there.
    m_link.reset();
    m_peer.reset();
    m_log.reset();
}

bool TestLinkFraming::openKeyed()
{
    // Replaces any earlier link. Spies on the link can only be attached after this call, so they
    // do not see the signals of the key exchange.
    m_link = newLink(m_peer->address());
    return m_peer->connectKeyed(*m_link, *m_log);
}

bool TestLinkFraming::waitForEvents(int count, int ms)
{
    return QTest::qWaitFor([&] { return handedOn(m_log->lines()).size() >= count; }, ms);
}

void TestLinkFraming::keyExchange_data()
{
    QTest::addColumn<QList<QByteArray>>("reads"); // each reaches the client in a read of its own
    QTest::addColumn<int>("keyBytes"); // the length of the key message among them
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("handedOn");

    const BigAES aes;
    const QByteArray key = aes.Encrypt(testSessionKey, testLinkKey, testLinkIv);
    const QByteArray frame = sealed(alertEnvelope(QStringLiteral("K1")));
    const QStringList k1 { QStringLiteral("alert:K1") };
    QTest::newRow("32-byte key in 48 bytes") << QList<QByteArray> { key } << 48 << 0 << QStringList();
    QTest::newRow("key in two reads")
        << QList<QByteArray> { key.left(20), key.mid(20) } << 48 << 0 << QStringList();
    // After the second read 32 bytes have arrived, the full length of the key messages for shorter
    // keys below. The link must still hold back its verdict, as this message has 48.
    QTest::newRow("key in three reads, one byte first")
        << QList<QByteArray> { key.left(1), key.mid(1, 31), key.mid(32) } << 48 << 0 << QStringList();
    // The second read holds the last 8 bytes of the key and then a complete frame, which must not
    // be lost or taken for part of the key.
    QTest::newRow("key split, its rest with the first frame")
        << QList<QByteArray> { key.left(40), key.mid(40) + header(frame) + frame } << 48 << 0 << k1;
    QTest::newRow("key and first frame in one read")
        << QList<QByteArray> { key + header(frame) + frame } << 48 << 0 << k1;
    QTest::newRow("16-byte key") << QList<QByteArray> { aes.Encrypt(testSessionKey.left(16), testLinkKey,
        testLinkIv) } << 32 << 2 << QStringList();
    // The length is right, so only the deciphered content can show that this is not a session key.
    QTest::newRow("key under another link key")
        << QList<QByteArray> { aes.Encrypt(testSessionKey, QByteArray(32, 'F'), testLinkIv) } << 48 << 2
        << QStringList();
    QTest::newRow("48 bytes that are no key, in two reads")
        << QList<QByteArray> { QByteArray(20, 'k'), QByteArray(28, 'k') } << 48 << 2 << QStringList();

    // A refused key reads nothing either, whatever the handler sends under it.
    for (const int size : { 16, 24 }) {
        const QByteArray shortKey = testSessionKey.left(size);
        const QByteArray refused = aes.Encrypt(shortKey, testLinkKey, testLinkIv);
        const QByteArray underIt = sealed(alertEnvelope(QStringLiteral("R%1").arg(size)), shortKey);
        const QByteArray pulse = sealed(clientcomm::pingText, shortKey);
        QTest::addRow("%d-byte key, frames under it in the same read", size)
            << QList<QByteArray> { refused + header(underIt) + underIt + header(pulse) + pulse } << 32 << 2
            << QStringList();
        QTest::addRow("%d-byte key, frames under it in later reads", size) << QList<QByteArray> { refused,
            header(underIt), underIt, header(pulse) + pulse } << 32 << 2 << QStringList();
    }
}

void TestLinkFraming::keyExchange()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(int, keyBytes);
    QFETCH(int, result);
    QFETCH(QStringList, handedOn);

    m_link = newLink(m_peer->address());
    // The spies are attached before connecting, so that no verdict can be missed.
    QSignalSpy keys(m_link.get(), &clientcomm::keyResult);
    QSignalSpy cleared(m_link.get(), &clientcomm::clearError);
    QVERIFY(m_link->AttemptConnect());
    QVERIFY(m_peer->waitForClient());
    int written = 0;
    for (const QByteArray &read : reads) {
        // Nothing is decided on a part of the key.
        QCOMPARE(keys.size(), written >= keyBytes ? 1 : 0);
        QVERIFY(m_peer->writeAlone(read, *m_log));
        written += read.size();
    }
    QCOMPARE(keys.size(), 1);
    QCOMPARE(keys.at(0).at(0).toInt(), result);
    QCOMPARE(m_log->count(QStringLiteral("Bad AES key")), result == 2 ? 1 : 0);
    QVERIFY(waitForEvents(handedOn.size()));
    QTest::qWait(300); // nothing more may follow
    // The local variable fetched above hides the function of the same name, hence the leading
    // colons.
    QCOMPARE(::handedOn(m_log->lines()), handedOn);
    QCOMPARE(cleared.size(), 0);

    // Only an accepted key carries anything out.
    m_link->sendJson(
        QStringLiteral("connect"), QJsonObject { { QStringLiteral("locationID"), QStringLiteral("L1") } });
    QTest::qWait(200);
    const QList<QByteArray> sent = m_peer->received();
    if (result == 0) {
        QVERIFY(!sent.isEmpty());
        // Rows with an alert also make the client send an acknowledgement, so the connect signal
        // is looked for in the last message and not in the only one.
        QVERIFY(sent.last().contains("\"signalType\":\"connect\""));
    } else {
        QCOMPARE(m_peer->client()->bytesAvailable(), 0);
    }
}

void TestLinkFraming::nothingSentBeforeKey()
{
    m_link = newLink(m_peer->address());
    QVERIFY(m_link->AttemptConnect());
    QVERIFY(m_peer->waitForClient());
    m_link->sendJson(QStringLiteral("connect"), QJsonObject());
    // Moves the link's clock 61 seconds ahead, so that the ping is due without waiting for it.
    m_link->setClock([] { return QDateTime::currentDateTimeUtc().addSecs(61); });
    m_link->runConnTest(); // the first ping is due, but there is no key to encipher it
    QVERIFY(m_log->contains(QStringLiteral("Sent ping - alerts")));
    QTest::qWait(200);
    // The log line above appears although nothing could be enciphered, so the bytes at the peer
    // are what counts.
    QCOMPARE(m_peer->client()->bytesAvailable(), 0);
    // One failed encryption for the connect signal and one for the ping.
    QCOMPARE(m_log->count(QStringLiteral("BigAES::Encrypt(): INVALID KEYSIZE")), 2);
}

void TestLinkFraming::missingLinkKeys_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");

    QTest::newRow("no key") << QByteArray() << testLinkIv;
    QTest::newRow("no key, no IV") << QByteArray() << QByteArray();
    QTest::newRow("31-character key") << testLinkKey.left(31) << testLinkIv;
    // 16 bytes would be a valid AES key, but the link insists on 32, so this length has to be
    // refused as well.
    QTest::newRow("16-character key") << testLinkKey.left(16) << testLinkIv;
    QTest::newRow("no IV") << testLinkKey << QByteArray();
    QTest::newRow("15-character IV") << testLinkKey << testLinkIv.left(15);
}

void TestLinkFraming::missingLinkKeys()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);

    m_link = newLink(m_peer->address(), key, iv);
    QVERIFY(!m_link->AttemptConnect());
    // The second attempt must fail too, but without repeating the log line, which is counted
    // below. Attempts that come again and again thus do not fill the log.
    QVERIFY(!m_link->AttemptConnect());
    // Times out on purpose: the refusal has to come before any connection is opened.
    QVERIFY(!m_peer->waitForClient(300));
    QCOMPARE(m_log->count(QStringLiteral("Link key or IV missing or of the wrong length")), 1);
}

// A reconnect reuses the link object; after a refused key the old connection must not pass for a new one.
void TestLinkFraming::reconnectStartsFreshKeyExchange()
{
    m_link = newLink(m_peer->address());
    QSignalSpy keys(m_link.get(), &clientcomm::keyResult);
    QVERIFY(m_link->AttemptConnect());
    QVERIFY(m_peer->waitForClient());
    // A QPointer turns null if the old socket is deleted. A plain pointer could equal the new
    // socket's address by chance and fail the comparison below.
    QPointer<QTcpSocket> first = m_peer->client();
    QVERIFY(m_peer->writeAlone(BigAES().Encrypt(testSessionKey.left(16), testLinkKey, testLinkIv), *m_log));
    // Takes the verdict out of the spy, so that the check after the reconnect reads the second
    // one.
    QCOMPARE(keys.takeFirst().at(0).toInt(), 2);

    QVERIFY(m_link->AttemptConnect());
    QVERIFY(m_peer->waitForClient());
    QVERIFY(m_peer->client() != first);
    QVERIFY(m_peer->writeAlone(BigAES().Encrypt(testSessionKey, testLinkKey, testLinkIv), *m_log));
    QCOMPARE(keys.takeFirst().at(0).toInt(), 0);
    m_link->sendJson(QStringLiteral("connect"), QJsonObject());
    QList<QByteArray> sent;
    // received() returns only what is new, so the messages are added up over the retries. It
    // deciphers with the full test key, which shows that the refused 16-byte key is no longer in
    // use.
    QTRY_VERIFY((sent += m_peer->received()).size() == 1);
}

void TestLinkFraming::cutsAndJoins_data()
{
    QTest::addColumn<QList<QByteArray>>("reads"); // each reaches the client in a read of its own
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("waits"); // "Waiting for data " lines; -1: not checked

    const QByteArray a = sealed(alertEnvelope(QStringLiteral("A")));
    const QByteArray b = sealed(alertEnvelope(QStringLiteral("B")));
    const QByteArray pulse = sealed(clientcomm::pingText);
    const QByteArray big = alertOfSize(QStringLiteral("BIG"), 1024);
    // Two whole blocks, so the length is acceptable and deciphering goes ahead, but the result is
    // no JSON. The frame still counts as one event and must not disturb the frame after it.
    const QByteArray garbage(32, char(0xA5));
    const QString alertA = QStringLiteral("alert:A");
    const QString alertB = QStringLiteral("alert:B");
    const QString alertBig = QStringLiteral("alert:BIG");
    const QString pulseEvent = QStringLiteral("pulse");

    QTest::newRow("header alone, then body")
        << QList<QByteArray> { header(a), a } << QStringList { alertA } << 0;
    // Pieces of 400, 400 and 224 bytes. The first two leave the frame incomplete and log one wait
    // each; a header alone logs none.
    QTest::newRow("header alone, body in three reads")
        << QList<QByteArray> { header(big), big.left(400), big.mid(400, 400), big.mid(800) }
        << QStringList { alertBig } << 2;
    QTest::newRow("header and body together")
        << QList<QByteArray> { header(a) + a } << QStringList { alertA } << 0;
    QTest::newRow("header with part of its body")
        << QList<QByteArray> { header(big) + big.left(100), big.mid(100) } << QStringList { alertBig } << 1;
    QTest::newRow("two frames together")
        << QList<QByteArray> { header(a) + a + header(b) + b } << QStringList { alertA, alertB } << 0;
    QTest::newRow("frame and next header together")
        << QList<QByteArray> { header(a) + a + header(b), b } << QStringList { alertA, alertB } << 0;
    // The first read completes one frame and leaves 500 of the 1024 bytes of the next, which must
    // be kept until the other 524 arrive.
    QTest::newRow("frame and half the next")
        << QList<QByteArray> { header(a) + a + header(big) + big.left(500), big.mid(500) }
        << QStringList { alertA, alertBig } << 1;
    QTest::newRow("header split, rest with body")
        << QList<QByteArray> { header(big).left(1), header(big).mid(1) + big } << QStringList { alertBig }
        << -1;
    // A first digit alone announces a length no frame has; the digits after it are more of the header.
    QTest::newRow("header a digit a read, then body") << QList<QByteArray> { header(big).left(1),
        header(big).mid(1, 1), header(big).mid(2, 1), header(big).mid(3), big }
                                                      << QStringList { alertBig } << -1;
    QTest::newRow("header split in two reads, then body")
        << QList<QByteArray> { header(big).left(2), header(big).mid(2), big } << QStringList { alertBig }
        << -1;
    QTest::newRow("pulse, header alone")
        << QList<QByteArray> { header(pulse), pulse } << QStringList { pulseEvent } << 0;
    QTest::newRow("pulse, together") << QList<QByteArray> { header(pulse) + pulse }
                                     << QStringList { pulseEvent } << 0;
    QTest::newRow("pulses and alerts joined")
        << QList<QByteArray> { header(pulse) + pulse + header(a) + a + header(pulse) + pulse + header(b) + b }
        << QStringList { pulseEvent, alertA, pulseEvent, alertB } << 0;
    QTest::newRow("garbage frame alone")
        << QList<QByteArray> { header(garbage), garbage } << QStringList { QStringLiteral("signal:") } << 0;
    QTest::newRow("garbage frame, then a good one joined")
        << QList<QByteArray> { header(garbage) + garbage + header(a) + a }
        << QStringList { QStringLiteral("signal:"), alertA } << 0;

    // Header and body have no separator: a length of 160 before a body starting with 7 reads as
    // 1607. The link has to find where the number ends by other means than the first non-digit.
    for (const char digit : { '0', '7' }) {
        QString initid;
        const QByteArray d = alertStartingWith(digit, &initid);
        const QString event = QStringLiteral("alert:") + initid;
        QTest::addRow("body starts with '%c', together", digit)
            << QList<QByteArray> { header(d) + d + header(a) + a } << QStringList { event, alertA } << 0;
        QTest::addRow("body starts with '%c', header alone", digit)
            << QList<QByteArray> { header(d), d } << QStringList { event } << 0;
        // The read is all digits, as a header alone is: the body's digit must not be taken for the
        // header's last.
        QTest::addRow("body starts with '%c', the read ends after it", digit)
            << QList<QByteArray> { header(d) + d.left(1), d.mid(1) } << QStringList { event } << -1;
    }
    QString zeroId;
    // The opposite case to the digits: a body byte that cannot belong to a number, but that string
    // handling might take for an end.
    const QByteArray zero = alertStartingWith('\0', &zeroId);
    QTest::newRow("body starts with a zero byte, the read ends after it")
        << QList<QByteArray> { header(zero) + zero.left(1), zero.mid(1) }
        << QStringList { QStringLiteral("alert:") + zeroId } << -1;

    QByteArray burst;
    QStringList burstEvents;
    // The frames are numbered so that a lost, doubled or reordered one shows in the list.
    for (int i = 0; i < 60; ++i) {
        const QByteArray frame = sealed(alertEnvelope(QStringLiteral("N%1").arg(i)));
        burst += header(frame) + frame;
        burstEvents << QStringLiteral("alert:N%1").arg(i);
    }
    QTest::newRow("sixty frames in one read") << QList<QByteArray> { burst } << burstEvents << 0;
}

void TestLinkFraming::cutsAndJoins()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QStringList, expected);
    QFETCH(int, waits);

    QVERIFY(openKeyed());
    QSignalSpy alerts(m_link.get(), &clientcomm::incomingAlert);
    QSignalSpy reconnects(m_link.get(), &clientcomm::ForceReconnect);
    for (const QByteArray &read : reads)
        QVERIFY(m_peer->writeAlone(read, *m_log));
    QVERIFY(waitForEvents(expected.size()));
    // Gives surplus events time to appear, since the wait above ends as soon as enough have come.
    QTest::qWait(300); // nothing more may follow
    QCOMPARE(handedOn(m_log->lines()), expected);
    if (waits >= 0)
        QCOMPARE(m_log->count(QStringLiteral("Waiting for data ")), waits);
    // One line per completed frame, whatever it holds: pulses and garbage count like alerts.
    QCOMPARE(m_log->count(QStringLiteral("Done waiting for data")), expected.size());
    QCOMPARE(reconnects.size(), 0);

    // Every alert is acknowledged, in the order it arrived.
    QStringList ackIds;
    const bool allAcked = QTest::qWaitFor(
        [&] {
            // Each message received counts as an acknowledgement. Anything else the client sent,
            // such as an answer to a pulse, would have no initid, add an empty string and make the
            // lists differ.
            for (const QByteArray &message : m_peer->received()) {
                const QJsonObject payload
                    = QJsonDocument::fromJson(message).object().value(QLatin1String("payload")).toObject();
                ackIds << payload.value(QLatin1String("initid")).toString();
            }
            // Messages may come in over several polls, so the ids build up across calls. Rows
            // without alerts pass on the first one.
            return ackIds.size() >= alerts.size();
        },
        5000);
    QVERIFY(allAcked);
    QStringList alertIds;
    for (const QList<QVariant> &args : alerts)
        alertIds << args.at(0).value<alert_info>().initid;
    QCOMPARE(ackIds, alertIds);
}

void TestLinkFraming::handedOnAfterPause()
{
    QVERIFY(openKeyed());
    QSignalSpy alerts(m_link.get(), &clientcomm::incomingAlert);
    const QByteArray a = sealed(alertEnvelope(QStringLiteral("A")));
    QElapsedTimer clock;
    // Started before the write, so the measured time includes the transfer and can only be longer
    // than the pause itself.
    clock.start();
    QVERIFY(m_peer->writeAlone(header(a) + a, *m_log));
    QVERIFY(m_log->contains(QStringLiteral("Done waiting for data")));
    // The frame is already complete here, as the log shows, but the alert is still held back. Code
    // that relies on the signal must not expect it during the read.
    QVERIFY(alerts.isEmpty());
    QVERIFY(alerts.wait(2000));
    QVERIFY2(clock.elapsed() >= 125, qPrintable(QString::number(clock.elapsed())));
}

// A frame that never completes: "BUFFER TIMEOUT!" every data timeout (10 s, here 1 s) until a frame
// completes again.
void TestLinkFraming::unfinishedFrameTimesOut()
{
    constexpr int timeoutMs = 1000;
    QVERIFY(openKeyed());
    m_link->setDataTimeout(timeoutMs);
    QSignalSpy reconnects(m_link.get(), &clientcomm::ForceReconnect);
    QVERIFY(m_peer->writeAlone(QByteArrayLiteral("1024"), *m_log));
    // Leaves the announced frame 24 bytes short.
    QVERIFY(m_peer->writeAlone(QByteArray(1000, 'x'), *m_log));
    QVERIFY(reconnects.wait(timeoutMs + 1000));
    QCOMPARE(m_log->count(QStringLiteral("BUFFER TIMEOUT!")), 1);
    // A second signal without any new data: the timer keeps running after it has fired once.
    QVERIFY(reconnects.wait(timeoutMs + 1000));
    QCOMPARE(m_log->count(QStringLiteral("BUFFER TIMEOUT!")), 2);

    const QByteArray a = sealed(alertEnvelope(QStringLiteral("A")));
    // This passes only if the 1000 old bytes are gone. Were they still held, the frame would take
    // the next 24 bytes as its end and swallow the start of this one.
    QVERIFY(m_peer->writeAlone(header(a), *m_log));
    QVERIFY(m_peer->writeAlone(a, *m_log));
    QVERIFY(waitForEvents(1));
    QCOMPARE(handedOn(m_log->lines()), QStringList { QStringLiteral("alert:A") });
    // Three timeouts' worth of quiet: the timer stopped with the completed frame.
    QVERIFY(!reconnects.wait(3 * timeoutMs));
    QCOMPARE(m_log->count(QStringLiteral("BUFFER TIMEOUT!")), 2);
}

void TestLinkFraming::sendJsonEnvelope()
{
    QVERIFY(openKeyed());
    QSignalSpy busy(m_link.get(), &clientcomm::setLoadIcon);
    m_link->setIdentity(QStringLiteral("c"), QStringLiteral("i"));
    // 63 bytes of compact envelope, members in key order: one ciphertext of 64 bytes, no header.
    m_link->sendJson(QStringLiteral("x"), QJsonObject(), true);
    QTRY_COMPARE(m_peer->client()->bytesAvailable(), 64);
    // The third argument, true, keeps setLoadIcon from being emitted; the call below leaves it out
    // and gets two emissions, false and then true.
    QVERIFY(busy.isEmpty());
    m_link->sendJson(
        QStringLiteral("retry"), QJsonObject { { QStringLiteral("b"), 1 }, { QStringLiteral("a"), 2 } });
    QCOMPARE(busy.size(), 2);
    QCOMPARE(busy.at(0).at(0).toBool(), false);
    QCOMPARE(busy.at(1).at(0).toBool(), true);
    QList<QByteArray> sent;
    QTRY_VERIFY((sent += m_peer->received()).size() == 2);
    // QJsonObject sorts its members by name, so the payload given as b, a comes out as a, b and
    // the texts can be compared byte for byte.
    QCOMPARE(sent.at(0),
        QByteArray("{\"clientID\":\"c\",\"instanceID\":\"i\",\"payload\":{},\"signalType\":\"x\"}"));
    QCOMPARE(sent.at(1),
        QByteArray("{\"clientID\":\"c\",\"instanceID\":\"i\",\"payload\":{\"a\":2,\"b\":1},\"signalType\":"
                   "\"retry\"}"));
}

void TestLinkFraming::noSecretsInLog()
{
    QVERIFY(openKeyed());
    const QByteArray a = sealed(alertEnvelope(QStringLiteral("A")));
    const QByteArray pulse = sealed(clientcomm::pingText);
    // From here to Disconnect() the test takes the link through receiving, sending, a due ping and
    // closing, so that the log holds lines from each of these before it is searched.
    QVERIFY(m_peer->writeAlone(header(a) + a + header(pulse) + pulse, *m_log));
    QVERIFY(waitForEvents(2));
    m_link->sendJson(
        QStringLiteral("connect"), QJsonObject { { QStringLiteral("locationID"), QStringLiteral("L1") } });
    m_link->setClock([] { return QDateTime::currentDateTimeUtc().addSecs(61); });
    m_link->runConnTest();
    m_link->Disconnect();

    // The session key is looked for as raw text, hex and Base64, the forms in which a log line
    // could plausibly show it.
    const QStringList secrets { QString::fromLatin1(testSessionKey),
        QString::fromLatin1(testSessionKey.toHex()), QString::fromLatin1(testSessionKey.toBase64()),
        QString::fromLatin1(testLinkKey), QString::fromLatin1(testLinkIv) };
    const QStringList lines = m_log->lines();
    // Guards against an empty pass: with few or no lines captured, the loop below would succeed
    // without having checked much.
    QVERIFY(lines.size() > 20);
    for (const QString &line : lines) {
        for (const QString &secret : secrets)
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestLinkFraming)
#include "tst_linkframing.moc"
