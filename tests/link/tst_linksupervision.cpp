#include "LinkPeer.h"
#include "link/clientcomm.h"
#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QtTest>
#include <memory>

// The ways an open link goes down or is dropped.
enum class LinkDown { PeerCloses, Disconnect, NetworkLoss, TimeOut, Reconnect };
Q_DECLARE_METATYPE(LinkDown)

// Supervision of an open link, one check every 2.5 s on a fake clock, against a handler played by the
// test over loopback: when pings go out, what a missing pulse costs, and how network loss counts.
class TestLinkSupervision : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void pingsFollowPulses();
    void silentHandlerTimesOutOnce();
    void completedFrameResetsMisses();
    void networkLossAndReturn();
    void socketErrorThenNetworkLoss();
    void reconnectForgetsUnansweredPing();
    void linkDownForgetsWhatArrived_data();
    void linkDownForgetsWhatArrived();

private:
    bool openKeyed();
    // Sets the fake clock to `seconds` after the connection opened and runs one check.
    void checkAt(double seconds);
    int pingsReceived();
    bool answerPing();

    std::unique_ptr<LinkPeer> m_peer;
    std::unique_ptr<clientcomm> m_link;
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<QSignalSpy> m_failures;
    QDateTime m_start;
    QDateTime m_now;
    bool m_network = true;
};

void TestLinkSupervision::initTestCase()
{
    registerAlertRecordTypes();
}

void TestLinkSupervision::init()
{
    m_log = std::make_unique<LogCapture>();
    m_peer = std::make_unique<LinkPeer>();
    m_start = QDateTime(QDate(2030, 1, 7), QTime(8, 0), Qt::UTC);
    m_now = m_start;
    m_network = true;
}

void TestLinkSupervision::cleanup()
{
    m_failures.reset();
    m_link.reset();
    m_peer.reset();
    m_log.reset();
}

bool TestLinkSupervision::openKeyed()
{
    if (!m_link) {
        m_link = newLink(m_peer->address());
        m_link->setClock([this] { return m_now; });
        m_link->setNetworkCheck([this] { return m_network; });
        m_failures = std::make_unique<QSignalSpy>(m_link.get(), &clientcomm::ConnGeneralFail);
    }
    return m_peer->connectKeyed(*m_link, *m_log);
}

void TestLinkSupervision::checkAt(double seconds)
{
    m_now = m_start.addMSecs(qint64(seconds * 1000));
    m_link->runConnTest();
}

int TestLinkSupervision::pingsReceived()
{
    QTest::qWait(50);
    int pings = 0;
    for (const QByteArray &message : m_peer->received())
        pings += message == clientcomm::pingText ? 1 : 0;
    return pings;
}

bool TestLinkSupervision::answerPing()
{
    const QByteArray pulse = sealed(clientcomm::pingText);
    QSignalSpy cleared(m_link.get(), &clientcomm::clearError);
    return m_peer->writeAlone(header(pulse) + pulse, *m_log) && cleared.wait(2000);
}

void TestLinkSupervision::pingsFollowPulses()
{
    QVERIFY(openKeyed());
    QSignalSpy pulses(m_link.get(), &clientcomm::Pulse);

    // Nothing before 60 s.
    for (double t = 0; t < 60; t += 2.5)
        checkAt(t);
    QCOMPARE(pulses.size(), 24);
    QCOMPARE(pingsReceived(), 0);
    QCOMPARE(m_log->count(QStringLiteral("Conn test")), 24);

    checkAt(60);
    QCOMPARE(pingsReceived(), 1);
    QCOMPARE(m_log->count(QStringLiteral("Sent ping - alerts 0")), 1);
    QVERIFY(answerPing());

    // Then 15 s after each pulse, for as long as the handler answers.
    for (int round = 0; round < 4; ++round) {
        const double pulseAt = 60 + 15 * round;
        for (double t = pulseAt + 2.5; t < pulseAt + 15; t += 2.5)
            checkAt(t);
        QCOMPARE(pingsReceived(), 0);
        checkAt(pulseAt + 15);
        QCOMPARE(pingsReceived(), 1);
        QVERIFY(answerPing());
    }
    QVERIFY(!m_log->contains(QStringLiteral("Missed beat")));
    QCOMPARE(m_failures->size(), 0);
    QVERIFY(m_link->isConnectedToServer());
}

void TestLinkSupervision::silentHandlerTimesOutOnce()
{
    QVERIFY(openKeyed());
    QSignalSpy failuresN(m_link.get(), &clientcomm::ConnGeneralFailN);
    QSignalSpy results(m_link.get(), &clientcomm::res_login);

    QStringList misses;
    for (double t = 0; t <= 140; t += 2.5) {
        checkAt(t);
        const QStringList lines = m_log->lines();
        if (lines.last().startsWith(QLatin1String("Missed beat... ")))
            misses << QStringLiteral("%1@%2").arg(lines.last().section(QLatin1Char(' '), -1)).arg(t);
    }
    // Pings at 60, 80 and 100; misses 5 s after each; the third ends the link, later ones only count.
    QCOMPARE(misses,
        (QStringList { QStringLiteral("1@65"), QStringLiteral("2@85"), QStringLiteral("3@105"),
            QStringLiteral("4@112.5"), QStringLiteral("5@132.5") }));
    QCOMPARE(pingsReceived(), 3);
    QCOMPARE(m_failures->size(), 1);
    QCOMPARE(m_failures->at(0).at(0).toString(), QStringLiteral("Connection Timeout"));
    QCOMPARE(failuresN.size(), 1);
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0).at(0).toInt(), 3);
    QCOMPARE(m_log->count(QStringLiteral("** CONNECTION TIMED OUT **")), 1);
    QVERIFY(!m_link->isConnectedToServer());
    // The session key went with the link: later pings are not written.
    QCOMPARE(m_log->count(QStringLiteral("BigAES::Encrypt(): INVALID KEYSIZE")), 2);
}

void TestLinkSupervision::completedFrameResetsMisses()
{
    QVERIFY(openKeyed());
    checkAt(60);
    checkAt(65);
    QCOMPARE(m_log->count(QStringLiteral("Missed beat... ")), 1);

    // Any completed frame shows the handler is alive.
    const QByteArray alert = sealed(alertEnvelope(QStringLiteral("late")));
    QSignalSpy alerts(m_link.get(), &clientcomm::incomingAlert);
    QVERIFY(m_peer->writeAlone(header(alert) + alert, *m_log));
    QVERIFY(alerts.wait(2000));

    checkAt(80);
    checkAt(85);
    checkAt(100);
    checkAt(105);
    QStringList counts;
    for (const QString &line : m_log->lines()) {
        if (line.startsWith(QLatin1String("Missed beat... ")))
            counts << line.section(QLatin1Char(' '), -1);
    }
    QCOMPARE(counts, (QStringList { QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("2") }));
    QCOMPARE(m_failures->size(), 0);
    // The alert was counted and reported with the next ping.
    QCOMPARE(m_log->count(QStringLiteral("Sent ping - alerts 1")), 1);
}

void TestLinkSupervision::networkLossAndReturn()
{
    QVERIFY(openKeyed());
    QSignalSpy pulses(m_link.get(), &clientcomm::Pulse);
    QSignalSpy results(m_link.get(), &clientcomm::res_login);

    m_network = false;
    checkAt(10);
    checkAt(12.5);
    checkAt(15);
    QCOMPARE(m_failures->size(), 1);
    QCOMPARE(m_failures->at(0).at(0).toString(), QStringLiteral("Network Lost"));
    QCOMPARE(results.size(), 1);
    QCOMPARE(m_log->count(QStringLiteral("** NETWORK LOST **")), 1);
    QCOMPARE(pulses.size(), 3);
    QVERIFY(!m_link->isConnectedToServer());
    QTRY_COMPARE(m_peer->client()->state(), QAbstractSocket::UnconnectedState);

    m_network = true;
    checkAt(17.5);
    QCOMPARE(m_log->count(QStringLiteral("Network restored! Attempting reconnect")), 1);
    for (double t = 20; t < 32.5; t += 2.5)
        checkAt(t);
    QVERIFY(!m_log->contains(QStringLiteral("Sent ping")));
    checkAt(32.5);
    QCOMPARE(m_log->count(QStringLiteral("Sent ping")), 1);
    QCOMPARE(m_failures->size(), 1);

    // A second loss is a new episode with its own single failure.
    m_network = false;
    checkAt(35);
    checkAt(37.5);
    QCOMPARE(m_failures->size(), 1); // the link is still down from the first loss
    QVERIFY(openKeyed());
    m_network = false;
    checkAt(40);
    checkAt(42.5);
    QCOMPARE(m_failures->size(), 2);
    QCOMPARE(m_log->count(QStringLiteral("** NETWORK LOST **")), 2);
}

void TestLinkSupervision::socketErrorThenNetworkLoss()
{
    QVERIFY(openKeyed());
    QSignalSpy results(m_link.get(), &clientcomm::res_login);
    m_peer->client()->abort();
    QTRY_COMPARE(m_failures->size(), 1);
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0).at(0).toInt(), 3);
    QCOMPARE(m_log->count(QStringLiteral("** CONNECTION INTERRUPTED **")), 1);
    QCOMPARE(m_log->count(QStringLiteral("Error: ")), 1);
    QVERIFY(!m_link->isConnectedToServer());

    // The link is already down: losing the network adds no failure.
    m_network = false;
    checkAt(5);
    checkAt(7.5);
    QCOMPARE(m_failures->size(), 1);
    QVERIFY(!m_log->contains(QStringLiteral("** NETWORK LOST **")));
}

// A ping still unanswered when the link is reopened (a forced reconnect right after a ping) belongs to
// the old connection: the new one starts with its own 60 s and no miss.
void TestLinkSupervision::reconnectForgetsUnansweredPing()
{
    QVERIFY(openKeyed());
    checkAt(60);
    QCOMPARE(pingsReceived(), 1);
    m_link->Disconnect();
    m_start = m_start.addSecs(61);
    m_now = m_start;
    QVERIFY(openKeyed());
    m_log->clear();
    for (double t = 0; t < 60; t += 2.5)
        checkAt(t);
    QVERIFY(!m_log->contains(QStringLiteral("Missed beat")));
    QCOMPARE(pingsReceived(), 0);
    checkAt(60);
    QCOMPARE(pingsReceived(), 1);
}

void TestLinkSupervision::linkDownForgetsWhatArrived_data()
{
    QTest::addColumn<LinkDown>("how");
    QTest::addColumn<QStringList>("expected"); // what the link emits from the moment the frames arrived

    const QStringList failed { QStringLiteral("ConnGeneralFail"), QStringLiteral("res_login:3") };
    // A handler that answers and then closes in order: the answer must not clear the failure after it.
    QTest::newRow("handler closes after writing") << LinkDown::PeerCloses << failed;
    QTest::newRow("Disconnect") << LinkDown::Disconnect << QStringList();
    QTest::newRow("network lost") << LinkDown::NetworkLoss << failed;
    QTest::newRow("pulses missed") << LinkDown::TimeOut << failed;
    QTest::newRow("reconnect") << LinkDown::Reconnect << QStringList();
}

// Frames waiting for their hand-off, and a frame cut off, belong to the connection that brought them:
// once it is down or dropped none of them may reach the session (a pulse or "connect" would clear the
// failure it is handling), the cut frame may not time out later, and bytes the old peer still sends are
// not read, least of all as the next session key. The next connection starts clean.
void TestLinkSupervision::linkDownForgetsWhatArrived()
{
    QFETCH(LinkDown, how);
    QFETCH(QStringList, expected);

    // The cut frame's time is shortened from 10 s, so that waiting out three of it stays short.
    constexpr int dataTimeoutMs = 1000;
    QVERIFY(openKeyed());
    clientcomm *link = m_link.get();
    link->setDataTimeout(dataTimeoutMs);
    QStringList emitted;
    connect(link, &clientcomm::incomingAlert, link,
        [&](const alert_info &a) { emitted << QStringLiteral("incomingAlert:") + a.initid; });
    connect(link, &clientcomm::LoginSuccess, link, [&] { emitted << QStringLiteral("LoginSuccess"); });
    connect(link, &clientcomm::clearError, link, [&] { emitted << QStringLiteral("clearError"); });
    connect(
        link, &clientcomm::res_login, link, [&](int r) { emitted << QStringLiteral("res_login:%1").arg(r); });
    connect(link, &clientcomm::ConnGeneralFail, link, [&] { emitted << QStringLiteral("ConnGeneralFail"); });
    QSignalSpy reconnects(link, &clientcomm::ForceReconnect);
    QSignalSpy keys(link, &clientcomm::keyResult);

    // Three whole frames and the start of a fourth, in one transmission.
    const QByteArray alert = sealed(alertEnvelope(QStringLiteral("old")));
    const QByteArray pulse = sealed(clientcomm::pingText);
    const QByteArray accepted
        = sealed(signalEnvelope(QStringLiteral("connect"), {}, QStringLiteral("C-old")));
    const QByteArray cut = sealed(alertEnvelope(QStringLiteral("cut"), QString(300, QLatin1Char('g'))));
    const QByteArray frames = header(alert) + alert + header(pulse) + pulse + header(accepted) + accepted
        + header(cut) + cut.left(100);
    const QPointer<QTcpSocket> old = m_peer->client();
    int completeAtDown = -1;

    if (how == LinkDown::PeerCloses) {
        connect(link, &clientcomm::ConnGeneralFail, link,
            [&] { completeAtDown = m_log->count(QStringLiteral("Done waiting for data")); });
        old->write(frames);
        old->flush();
        old->disconnectFromHost();
        QVERIFY(m_failures->wait(2000));
    } else {
        QVERIFY(m_peer->writeAlone(frames, *m_log));
        completeAtDown = m_log->count(QStringLiteral("Done waiting for data"));
    }

    switch (how) {
    case LinkDown::Disconnect:
        link->Disconnect();
        break;
    case LinkDown::NetworkLoss:
        m_network = false;
        checkAt(10);
        m_network = true;
        break;
    case LinkDown::TimeOut:
        for (const double t : { 60.0, 65.0, 80.0, 85.0, 100.0, 105.0 })
            checkAt(t);
        QCOMPARE(m_log->count(QStringLiteral("** CONNECTION TIMED OUT **")), 1);
        break;
    case LinkDown::Reconnect:
        QVERIFY(link->AttemptConnect());
        QVERIFY(m_peer->waitForClient());
        break;
    case LinkDown::PeerCloses:
        break;
    }
    // Only worth anything when the frames had come whole and were not handed on yet.
    QCOMPARE(completeAtDown, 3);
    QVERIFY2(handedOn(m_log->lines()).isEmpty(), qPrintable(handedOn(m_log->lines()).join(QLatin1Char(' '))));

    // What the old peer may still write: a good session key and a pulse.
    if (old && old->state() == QAbstractSocket::ConnectedState) {
        old->write(BigAES().Encrypt(testSessionKey, testLinkKey, testLinkIv) + header(pulse) + pulse);
        old->flush();
    }

    QTest::qWait(3 * dataTimeoutMs); // longer than a cut frame is given
    QCOMPARE(emitted, expected);
    QVERIFY(handedOn(m_log->lines()).isEmpty());
    QCOMPARE(m_log->count(QStringLiteral("BUFFER TIMEOUT!")), 0);
    QCOMPARE(reconnects.size(), 0);
    QCOMPARE(keys.size(), 0);

    // The next connection of the same link reads its own key and frames.
    emitted.clear();
    if (how == LinkDown::Reconnect)
        QVERIFY(m_peer->writeAlone(BigAES().Encrypt(testSessionKey, testLinkKey, testLinkIv), *m_log));
    else
        QVERIFY(openKeyed());
    QCOMPARE(keys.size(), 1);
    QCOMPARE(keys.at(0).at(0).toInt(), 0);
    const QByteArray fresh = sealed(alertEnvelope(QStringLiteral("fresh")));
    QVERIFY(m_peer->writeAlone(header(fresh) + fresh, *m_log));
    QTRY_COMPARE(emitted, QStringList { QStringLiteral("incomingAlert:fresh") });
    QCOMPARE(handedOn(m_log->lines()), QStringList { QStringLiteral("alert:fresh") });
}

QTEST_GUILESS_MAIN(TestLinkSupervision)
#include "tst_linksupervision.moc"
