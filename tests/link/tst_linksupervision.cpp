#include "LinkPeer.h"

#include "link/clientcomm.h"
#include "support/LogCapture.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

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
    QCOMPARE(misses, (QStringList{QStringLiteral("1@65"), QStringLiteral("2@85"), QStringLiteral("3@105"),
                                   QStringLiteral("4@112.5"), QStringLiteral("5@132.5")}));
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
    QCOMPARE(counts, (QStringList{QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("2")}));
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

QTEST_GUILESS_MAIN(TestLinkSupervision)
#include "tst_linksupervision.moc"
