#include "TestConfig.h"
#include "cloud/NetworkAccess.h"
#include "core/ConfigStore.h"
#include "link/clientcomm.h"
#include "session/ReconnectPacing.h"
#include "session/RefreshTicketStore.h"
#include "session/ScriptedPrompts.h"
#include "session/Session.h"
#include "session/SessionFixture.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

// The session without any window: the login loop, the setup steps, the link's events and the
// location choice against the sandbox as a process, the person played by ScriptedPrompts.
class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void rememberWithoutKeychain_data();
    void rememberWithoutKeychain();
    void loginType_data();
    void loginType();
    void loggedInElsewhere_data();
    void loggedInElsewhere();
    void loggedInElsewhereDuringReconnect();
    void handlerAnswers_data();
    void handlerAnswers();
    void receiveOnlyStart_data();
    void receiveOnlyStart();
    void receiveOnlyRetriesAfterTenSeconds();
    void failedPassesPauseBetweenAttempts();
    void failureEpisode_data();
    void failureEpisode();
    void reconnectPacing_data();
    void reconnectPacing();
    void reconnectWaitsAreSpread();
    void locationChosenDuringReconnectIsAnnounced();
    void reconnectDoesNotNestInsideAnAttempt();
    void locationChangeCanBeDisabled();
    void sendsAlertFromCurrentLocation();

private:
    Session &make(const QMap<QString, QVariant> &extra = {});
    Session &makeFlood(const QMap<QString, QVariant> &extra = {});
    QJsonArray received(const QString &type);
    // The location named by the last signal of this type the handler received.
    QString lastLocationId(const QString &type);
    QStringList cloudPaths();
    int linkClients();

    SandboxProcess m_sandbox;
    std::unique_ptr<ScriptedPrompts> m_prompts;
    std::unique_ptr<Session> m_session;
};

namespace {

const QMap<QString, QVariant> fixedNorthFront { { ConfigKey::StaticLocation, true },
    { ConfigKey::StaticLocationGuid, northFront } };

QMap<QString, QVariant> with(QMap<QString, QVariant> base, const QMap<QString, QVariant> &more)
{
    for (auto it = more.cbegin(); it != more.cend(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

} // namespace

void TestSession::initTestCase()
{
    initConfigStores();
    registerAlertRecordTypes();
    QVERIFY(m_sandbox.start());
}

void TestSession::init()
{
    resetSession();
    m_sandbox.control("DELETE", QStringLiteral("/link/received"));
    m_sandbox.control("POST", QStringLiteral("/cloud/reset"));
}

void TestSession::cleanup()
{
    m_session.reset();
    m_prompts.reset();
    // Let the links' deferred deletion run, so the handler sees them go before the next test.
    QTest::qWait(50);
    QTRY_COMPARE(linkClients(), 0);
    resetSession();
}

Session &TestSession::make(const QMap<QString, QVariant> &extra)
{
    writeClientConfig(m_sandbox, extra);
    m_prompts = std::make_unique<ScriptedPrompts>();
    m_session = std::make_unique<Session>(*m_prompts);
    return *m_session;
}

Session &TestSession::makeFlood(const QMap<QString, QVariant> &extra)
{
    Session &session = make(extra);
    session.setFloodLogin(demoUser, demoPassword, demoCustomer);
    return session;
}

QJsonArray TestSession::received(const QString &type)
{
    return m_sandbox.control("GET", QStringLiteral("/link/received?type=") + type)
        .json()
        .value(QStringLiteral("entries"))
        .toArray();
}

QString TestSession::lastLocationId(const QString &type)
{
    const QJsonObject payload = received(type).last().toObject().value(QLatin1String("payload")).toObject();
    return payload.value(QLatin1String("locationID")).toString();
}

QStringList TestSession::cloudPaths()
{
    QStringList paths;
    const QJsonArray requests
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/requests")).body).array();
    for (const QJsonValue &request : requests)
        paths << request[QLatin1String("path")].toString();
    return paths;
}

int TestSession::linkClients()
{
    return m_sandbox.control("GET", QStringLiteral("/link/clients"))
        .json()
        .value(QStringLiteral("clients"))
        .toArray()
        .size();
}

// "Remember login" where no keychain can keep the ticket: the login goes on without waiting, the
// person is told once, nothing restarts, the location is not asked again, and the next start asks
// for the login. With a keychain, the ticket is remembered as before.
void TestSession::rememberWithoutKeychain_data()
{
    QTest::addColumn<bool>("keychain");
    QTest::newRow("no keychain on the session bus") << false;
    QTest::newRow("a keychain") << true;
}

void TestSession::rememberWithoutKeychain()
{
    QFETCH(bool, keychain);
    if (!keychain)
        RefreshTicketStore::setSecretServiceName(QStringLiteral("org.example.NoSecretsHere"));
    const auto restore = qScopeGuard(
        [] { RefreshTicketStore::setSecretServiceName(QStringLiteral("org.freedesktop.secrets")); });
    if (!keychain)
        QVERIFY(!RefreshTicketStore::keychainReachable());

    Session &session = make(with(fixedNorthFront, { { ConfigKey::CustomerId, demoCustomer } }));
    userSettings->setValue(ConfigKey::AutoLogon, false);
    m_prompts->logins.enqueue(ScriptedPrompts::login(demoUser, demoPassword, demoCustomer, true));
    QSignalSpy completed(&session, &Session::setupCompleted);
    QSignalSpy restarts(&session, &Session::restartRequested);
    QElapsedTimer clock;
    clock.start();
    session.start();
    QCOMPARE(completed.size(), 1);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QStringList asked { QStringLiteral("login"), QStringLiteral("closeLoginBox") };
    if (!keychain)
        asked << QStringLiteral("loginNotRemembered");
    QCOMPARE(m_prompts->asked, asked);
    QVERIFY(restarts.isEmpty());
    QCOMPARE(userSettings->value(ConfigKey::AutoLogon).toBool(), keychain);
    QCOMPARE(RefreshTicketStore::load().isEmpty(), !keychain);
}

void TestSession::loginType_data()
{
    QTest::addColumn<bool>("autoLogon"); // "u_autologon"
    QTest::addColumn<bool>("storedTicket"); // a refresh ticket the service issued, in the keyring
    QTest::addColumn<bool>("adLogin"); // "ad_login"
    QTest::addColumn<bool>("adFailExit"); // "ad_fail_exit"
    QTest::addColumn<bool>("ignoreAutoLogin"); // option "a"
    QTest::addColumn<bool>("domainAccount"); // USERNAME set, COMPUTERNAME differs from USERDOMAIN
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<bool>("completes");

    const QStringList loginBox { QStringLiteral("login"), QStringLiteral("closeLoginBox") };
    const QStringList notice { QStringLiteral("autoLoginFailed") };
    QTest::newRow("stored ticket logs in by itself")
        << true << true << false << false << false << true << 1
        << QStringList { QStringLiteral("closeLoginBox") } << true;
    QTest::newRow("remembered without a ticket asks")
        << true << false << false << false << false << true << 1 << loginBox << true;
    QTest::newRow("option a: neither stored nor directory")
        << true << true << true << false << true << true << 3 << loginBox << true;
    QTest::newRow("directory, domain account")
        << false << false << true << false << false << true << 2 << loginBox << true;
    QTest::newRow("directory, local account: notice first")
        << false << false << true << false << false << false << 2 << notice + loginBox << true;
    QTest::newRow("directory, local account, ad_fail_exit ends")
        << false << false << true << true << false << false << 2 << QStringList() << false;
}

void TestSession::loginType()
{
    QFETCH(bool, autoLogon);
    QFETCH(bool, storedTicket);
    QFETCH(bool, adLogin);
    QFETCH(bool, adFailExit);
    QFETCH(bool, ignoreAutoLogin);
    QFETCH(bool, domainAccount);
    QFETCH(int, type);
    QFETCH(QStringList, asked);
    QFETCH(bool, completes);

    qputenv("USERNAME", "jordan.lee");
    qputenv("COMPUTERNAME", "WS-12");
    qputenv("USERDOMAIN", domainAccount ? "CORP" : "WS-12");
    Session &session = make(with(fixedNorthFront,
        { { ConfigKey::AdLogin, adLogin }, { ConfigKey::AdFailExit, adFailExit },
            { ConfigKey::CustomerId, demoCustomer } }));
    session.state().ignoreAutoLogin = ignoreAutoLogin;
    userSettings->setValue(ConfigKey::AutoLogon, autoLogon);
    userSettings->setValue(ConfigKey::ClientName, demoUser);
    if (storedTicket) {
        CloudApi api(m_sandbox.apiBaseUrl());
        NetworkAccess::setCaFile(m_sandbox.caFile());
        QVERIFY(api.getRefreshTicket(demoUser, demoPassword, demoCustomer));
        QVERIFY(RefreshTicketStore::store(api.refreshTicket));
    }
    const QString storedMarker = userSettings->value(ConfigKey::RefreshTicket).toString();
    m_sandbox.control("POST", QStringLiteral("/cloud/reset"));
    m_prompts->logins.enqueue(ScriptedPrompts::login(demoUser, demoPassword, demoCustomer));

    LogCapture log;
    QSignalSpy completed(&session, &Session::setupCompleted);
    QSignalSpy exits(&session, &Session::exitRequested);
    session.start();

    QVERIFY2(log.contains(QStringLiteral("Login type chosen %1").arg(type)),
        qPrintable(log.lines().join(QLatin1Char('\n'))));
    QCOMPARE(m_prompts->asked, asked);
    QCOMPARE(completed.size(), completes ? 1 : 0);
    if (!completes) {
        QCOMPARE(exits.size(), 1);
        QCOMPARE(exits.first().first().toBool(), false);
        QVERIFY(cloudPaths().isEmpty());
        return;
    }
    QCOMPARE(session.state().loginUser, demoUser);
    if (asked.contains(QStringLiteral("login"))) {
        // Asked before any request: the first one carries the typed credentials.
        QCOMPARE(cloudPaths().value(0), QStringLiteral("/api/token/refresh"));
        QCOMPARE(cloudPaths().count(QStringLiteral("/api/token/refresh")), 1);
    } else {
        // The stored ticket served: no new refresh ticket, and nothing in either store changed.
        QVERIFY(!cloudPaths().contains(QStringLiteral("/api/token/refresh")));
        QCOMPARE(userSettings->value(ConfigKey::RefreshTicket).toString(), storedMarker);
        QVERIFY(userSettings->value(ConfigKey::AutoLogon).toBool());
    }
}

void TestSession::loggedInElsewhere_data()
{
    QTest::addColumn<QList<bool>>("answers"); // to the question whether to log the other session out
    QTest::addColumn<QString>("handlerFailure"); // the handler's answer to the first forced logout
    QTest::addColumn<bool>("adFailExit"); // directory login with "ad_fail_exit": no question
    QTest::addColumn<int>("connects"); // "connect" signals the handler received
    QTest::addColumn<int>("forceRequests");
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<bool>("completes");

    const QString busy = QStringLiteral("<b>Other</b> session busy");
    // The flood login makes the login box ready and closes it once logged in.
    const QString box = QStringLiteral("closeLoginBox");
    const QString question = QStringLiteral("forceLogout");
    const QString closed = QStringLiteral("forceLogoutFinished");
    QTest::newRow("yes: the other session goes") << QList<bool> { true } << QString() << false << 1 << 1
                                                 << QStringList { box, question, closed } << true;
    QTest::newRow("declined: the login starts over and announces again")
        << QList<bool> { false } << QString() << false << 2 << 0 << QStringList { box, question, closed, box }
        << true;
    QTest::newRow("handler refuses: its words shown, announced again")
        << QList<bool> { true } << busy << false << 2 << 1
        << QStringList { box, question, QStringLiteral("forceLogoutFailed:") + busy, closed } << true;
    QTest::newRow("handler refuses under ad_fail_exit: the program ends")
        << QList<bool> {} << busy << true << 1 << 1
        << QStringList { box, QStringLiteral("forceLogoutFailed:") + busy } << false;
}

void TestSession::loggedInElsewhere()
{
    QFETCH(QList<bool>, answers);
    QFETCH(QString, handlerFailure);
    QFETCH(bool, adFailExit);
    QFETCH(int, connects);
    QFETCH(int, forceRequests);
    QFETCH(QStringList, asked);
    QFETCH(bool, completes);

    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/link/next-connect"), R"({"type":"alreadyLoggedIn"})")
                 .status,
        200);
    if (!handlerFailure.isEmpty()) {
        const QJsonObject body { { QStringLiteral("result"), handlerFailure } };
        m_sandbox.control("POST", QStringLiteral("/link/next-force-logout"),
            QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    Session &session = makeFlood(
        with(fixedNorthFront, { { ConfigKey::AdLogin, adFailExit }, { ConfigKey::AdFailExit, adFailExit } }));
    session.state().ignoreAutoLogin = true; // the flood login, not the directory one
    for (bool answer : answers)
        m_prompts->forceLogoutAnswers.enqueue(answer);

    QSignalSpy completed(&session, &Session::setupCompleted);
    QSignalSpy exits(&session, &Session::exitRequested);
    session.start();

    QCOMPARE(m_prompts->asked, asked);
    QCOMPARE(received(QStringLiteral("connect")).size(), connects);
    QCOMPARE(received(QStringLiteral("forceLogoutRequest")).size(), forceRequests);
    QCOMPARE(completed.size(), completes ? 1 : 0);
    QCOMPARE(exits.size(), completes ? 0 : 1);
    if (completes) {
        // One link stays: a refused one is closed, not left to acknowledge alerts nobody shows.
        QTRY_COMPARE(linkClients(), 1);
        QVERIFY(!session.state().setupRunning);
    }
}

void TestSession::loggedInElsewhereDuringReconnect()
{
    Session &session = makeFlood(fixedNorthFront);
    // Attempts 3 s apart: long enough to see what stays between two of them.
    session.setSupervisionIntervals(2500, 3000);
    session.start();
    QVERIFY(!session.state().firstConnect);

    // The link fails; when it comes back the account is logged in elsewhere and the handler refuses
    // the logout: no question, a "forceLogout" signal, and the attempt counts as failed.
    m_sandbox.control("POST", QStringLiteral("/link/next-connect"), R"({"type":"alreadyLoggedIn"})");
    m_sandbox.control("POST", QStringLiteral("/link/next-force-logout"), R"({"result":"busy"})");
    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/link/drop"), "{}").status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(received(QStringLiteral("forceLogout")).size() == 1, 20000);
    QCOMPARE(received(QStringLiteral("forceLogoutRequest")).size(), 1);
    QVERIFY(!m_prompts->asked.contains(QStringLiteral("forceLogout")));
    QCOMPARE(session.state().reconnectAttempts, 1);
    // The refused link is closed: the handler's pulses on it cannot end the episode, and the client
    // does not look connected while nobody accepted it.
    QTRY_COMPARE(linkClients(), 0);
    QTest::qWait(1500);
    QVERIFY(session.state().errorActive);
    // The next attempt is made and, accepted, ends the episode.
    const int connects = received(QStringLiteral("connect")).size();
    QTRY_VERIFY_WITH_TIMEOUT(received(QStringLiteral("connect")).size() > connects, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!session.state().errorActive, 20000);
    QCOMPARE(linkClients(), 1);
}

void TestSession::handlerAnswers_data()
{
    QTest::addColumn<QString>("answer"); // the handler's first answer to "connect"
    QTest::addColumn<int>("connects");
    QTest::addColumn<bool>("episode"); // a failure episode began ("Not responding")
    QTest::newRow("refused (1): announced again at once") << QStringLiteral("connectError") << 2 << false;
    QTest::newRow("link lost (3): Not responding, then reconnected") << QStringLiteral("drop") << 2 << true;
}

void TestSession::handlerAnswers()
{
    QFETCH(QString, answer);
    QFETCH(int, connects);
    QFETCH(bool, episode);

    const QJsonObject body { { QStringLiteral("type"), answer } };
    m_sandbox.control(
        "POST", QStringLiteral("/link/next-connect"), QJsonDocument(body).toJson(QJsonDocument::Compact));
    Session &session = makeFlood(fixedNorthFront);
    session.setSupervisionIntervals(2500, 200);
    QSignalSpy completed(&session, &Session::setupCompleted);
    QSignalSpy down(&session, &Session::linkDown);
    session.start();
    QTRY_VERIFY_WITH_TIMEOUT(completed.size() == 1, 20000);
    QCOMPARE(received(QStringLiteral("connect")).size(), connects);
    QCOMPARE(down.size(), episode ? 1 : 0);
    if (episode)
        QCOMPARE(down.first().first().toString(), QStringLiteral("Not responding"));
}

void TestSession::receiveOnlyStart_data()
{
    QTest::addColumn<QString>("computerLocation"); // "stat_loc_guid"
    QTest::addColumn<QString>("userLocation"); // "u_remloc"
    QTest::addColumn<QString>("expected"); // location id, or empty: the fatal page
    const QString southClinic = QStringLiteral("SITE-SOUTH~South Clinic~LOC-SOUTH-CLINIC~Clinic Reception");
    QTest::newRow("the computer's location first")
        << northFront << southClinic << QStringLiteral("LOC-NORTH-FRONT");
    QTest::newRow("the user's when the computer has none")
        << QString() << southClinic << QStringLiteral("LOC-SOUTH-CLINIC");
    QTest::newRow("none: No SCLH Addr ends the program") << QString() << QString() << QString();
}

void TestSession::receiveOnlyStart()
{
    QFETCH(QString, computerLocation);
    QFETCH(QString, userLocation);
    QFETCH(QString, expected);

    Session &session
        = make({ { ConfigKey::ReceiveOnly, true }, { ConfigKey::StaticLocationGuid, computerLocation } });
    userSettings->setValue(ConfigKey::RememberedLocation, userLocation);
    QSignalSpy receiveOnly(&session, &Session::receiveOnlyStarted);
    QSignalSpy completed(&session, &Session::setupCompleted);
    QSignalSpy exits(&session, &Session::exitRequested);
    LogCapture log;
    session.start();

    QVERIFY(log.contains(QStringLiteral("Login type chosen 0")));
    QVERIFY(session.state().receiveOnlyMode);
    QCOMPARE(receiveOnly.size(), 1); // the tray drops the entries that need a person's login
    QVERIFY(!m_prompts->asked.contains(QStringLiteral("login")));
    QVERIFY(!m_prompts->asked.contains(QStringLiteral("location")));
    // The setup is over either way: the location button is not refused for good.
    QVERIFY(!session.state().setupRunning);
    if (expected.isEmpty()) {
        QCOMPARE(m_prompts->asked, QStringList { QStringLiteral("fatal:No SCLH Addr") });
        QCOMPARE(exits.size(), 1);
        QCOMPARE(exits.first().first().toBool(), true);
        QCOMPARE(completed.size(), 0);
        return;
    }
    QCOMPARE(completed.size(), 1);
    QCOMPARE(session.state().currentLocation.id, expected);
    QCOMPARE(lastLocationId(QStringLiteral("connect")), expected);
    // Every group is receive-only here.
    QVERIFY(!session.state().alertGroups.isEmpty());
    for (const alert_group &group : session.state().alertGroups)
        QVERIFY(group.receiveonly && !group.silent);
}

void TestSession::receiveOnlyRetriesAfterTenSeconds()
{
    // The service fails the first pass (the request and its one retry).
    m_sandbox.control("POST", QStringLiteral("/cloud/fail?path=/api/token/refresh&status=500&count=2"));
    Session &session
        = make({ { ConfigKey::ReceiveOnly, true }, { ConfigKey::StaticLocationGuid, northFront } });
    QSignalSpy completed(&session, &Session::setupCompleted);
    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    session.start();
    QCOMPARE(completed.size(), 1);
    QCOMPARE(log.count(QStringLiteral("Login Loop start!")), 2);
    QCOMPARE(log.count(QStringLiteral("API login failure!!")), 1);
    QVERIFY2(clock.elapsed() >= 10000, qPrintable(QString::number(clock.elapsed())));
}

void TestSession::failedPassesPauseBetweenAttempts()
{
    // The flood test with a wrong password retries without end: in a process of its own, watched for
    // 3.5 s. Without a pause between passes it made hundreds of requests.
    writeClientConfig(m_sandbox, { { ConfigKey::CustomerId, demoCustomer } });
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStringLiteral(SENTREL_CLIENT_PATH),
        { QStringLiteral("n"), QStringLiteral("f"), demoUser, QStringLiteral("wrong-password") });
    QVERIFY(client.waitForStarted());
    QTest::qWait(3500);
    client.kill();
    client.waitForFinished();
    const int attempts = cloudPaths().count(QStringLiteral("/api/token/refresh"));
    // Each pass asks twice (one retry); one pass per second at most, and at least one.
    QVERIFY2(attempts >= 2 && attempts <= 2 * 4, qPrintable(QString::number(attempts)));
    QVERIFY(!QString::fromUtf8(client.readAll()).contains(QStringLiteral("wrong-password")));
}

void TestSession::failureEpisode_data()
{
    QTest::addColumn<bool>("noConnFail");
    QTest::newRow("told after the third failed attempt") << false;
    QTest::newRow("never told under no_conn_fail") << true;
}

void TestSession::failureEpisode()
{
    QFETCH(bool, noConnFail);
    Session &session = makeFlood(with(fixedNorthFront, { { ConfigKey::NoConnFail, noConnFail } }));
    session.setSupervisionIntervals(2500, 300);
    session.start();
    QVERIFY(!session.state().firstConnect);
    const int locationsBefore = received(QStringLiteral("location")).size();

    // The handler goes away: the link fails, and one episode starts with attempts every interval.
    QSignalSpy down(&session, &Session::linkDown);
    QSignalSpy still(&session, &Session::linkStillDown);
    QSignalSpy failing(&session, &Session::reconnectFailing);
    QSignalSpy completed(&session, &Session::setupCompleted);
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/listen"), R"({"on":false})").status == 200);
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/drop"), "{}").status == 200);
    QTRY_VERIFY_WITH_TIMEOUT(session.state().reconnectAttempts >= 4, 20000);
    QCOMPARE(down.size(), 1);
    // The episode began with the dropped link; its attempts since fail for another reason, and
    // that is the one to show.
    QVERIFY(!still.isEmpty());
    QVERIFY(still.last().at(0).toString() != down.at(0).at(0).toString());
    QCOMPARE(still.last().at(0).toString(), QStringLiteral("Connection refused"));
    QVERIFY(session.state().errorActive);
    QCOMPARE(failing.size(), noConnFail ? 0 : 1);

    // The handler is back: the next attempt succeeds and the setup runs again on the same link,
    // without announcing the unchanged location again.
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/listen"), R"({"on":true})").status == 200);
    QTRY_VERIFY_WITH_TIMEOUT(completed.size() == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!session.state().errorActive, 10000);
    QCOMPARE(received(QStringLiteral("location")).size(), locationsBefore);
}

void TestSession::reconnectPacing_data()
{
    QTest::addColumn<double>("spread");
    QTest::addColumn<bool>("atOnceFirst");
    QTest::newRow("spread") << ReconnectPacing::defaultSpread << false;
    QTest::newRow("at once, then spread again") << ReconnectPacing::defaultSpread << true;
    QTest::newRow("no spread") << 0.0 << false;
}

void TestSession::reconnectPacing()
{
    QFETCH(double, spread);
    QFETCH(bool, atOnceFirst);
    ReconnectPacing pacing(10000, spread, 42);
    if (atOnceFirst) {
        pacing.tryAtOnce();
        QCOMPARE(pacing.nextWaitMs(), 0);
    }
    QSet<int> seen;
    int lowest = INT_MAX, highest = 0;
    for (int i = 0; i < 2000; ++i) {
        const int wait = pacing.nextWaitMs();
        seen.insert(wait);
        lowest = qMin(lowest, wait);
        highest = qMax(highest, wait);
    }
    const int reach = int(10000 * spread);
    QVERIFY2(lowest >= 10000 - reach && highest <= 10000 + reach,
        qPrintable(QStringLiteral("%1..%2").arg(lowest).arg(highest)));
    if (spread == 0.0) {
        QCOMPARE(seen.size(), 1);
        return;
    }
    // The whole range is used, not a few values of it.
    QVERIFY(lowest < 10000 - reach * 9 / 10 && highest > 10000 + reach * 9 / 10);
    QVERIFY(seen.size() > 500);
    // Clients seeded apart wait apart.
    ReconnectPacing other(10000, spread, 43);
    ReconnectPacing same(10000, spread, 42);
    QVERIFY(other.nextWaitMs() != same.nextWaitMs());
}

// The attempts of a failure episode come a base interval apart give or take a fifth, each wait drawn
// anew.
void TestSession::reconnectWaitsAreSpread()
{
    Session &session = makeFlood(fixedNorthFront);
    session.setSupervisionIntervals(2500, 1000);
    session.start();
    QVERIFY(!session.state().firstConnect);
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/listen"), R"({"on":false})").status == 200);
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/drop"), "{}").status == 200);
    QTRY_VERIFY(session.state().errorActive);

    QElapsedTimer clock;
    clock.start();
    QVector<qint64> attempts;
    int seen = session.state().reconnectAttempts;
    while (attempts.size() < 7 && clock.elapsed() < 20000) {
        QTest::qWait(5);
        if (session.state().reconnectAttempts != seen) {
            seen = session.state().reconnectAttempts;
            attempts << clock.elapsed();
        }
    }
    QCOMPARE(attempts.size(), 7);
    QSet<qint64> waits;
    for (int i = 1; i < attempts.size(); ++i) {
        const qint64 wait = attempts.at(i) - attempts.at(i - 1);
        // A refused attempt takes a moment, and the loop looks every 5 ms.
        QVERIFY2(wait >= 790 && wait <= 1260, qPrintable(QString::number(wait)));
        waits.insert(wait / 20);
    }
    QVERIFY2(waits.size() > 1, "every wait the same");
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/listen"), R"({"on":true})").status == 200);
    QTRY_VERIFY_WITH_TIMEOUT(!session.state().errorActive, 10000);
}

void TestSession::locationChosenDuringReconnectIsAnnounced()
{
    Session &session = makeFlood(fixedNorthFront);
    session.setSupervisionIntervals(2500, 200);
    session.start();

    // The person opens the location chooser; meanwhile the link fails and comes back.
    session.setLocation();
    QCOMPARE(m_prompts->asked.count(QStringLiteral("location")), 1);
    QVERIFY(!m_prompts->lastLocation.forced); // asked for, not forced: the person may cancel
    QSignalSpy completed(&session, &Session::setupCompleted);
    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/link/drop"), "{}").status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(received(QStringLiteral("connect")).size() == 2, 20000);
    QTRY_VERIFY(!session.state().errorActive);

    // The choice made after the reconnect goes to the handler: it serves the same site.
    m_prompts->pick(session.state().siteList.at(0),
        location {
            QStringLiteral("LOC-NORTH-LIBRARY"), QStringLiteral("Library"), QStringLiteral("SITE-NORTH") });
    QTRY_COMPARE(received(QStringLiteral("location")).size(), 1);
    QCOMPARE(lastLocationId(QStringLiteral("location")), QStringLiteral("LOC-NORTH-LIBRARY"));
}

void TestSession::reconnectDoesNotNestInsideAnAttempt()
{
    Session &session = makeFlood(fixedNorthFront);
    session.setSupervisionIntervals(2500, 200);
    session.start();

    // A reconnect attempt waits for the key and the handler's answer; a forced reconnect (a stalled
    // frame, say) arrives inside that wait. It must not start a second attempt that pulls the socket
    // from under the first.
    LogCapture log;
    session.state().errorActive = true;
    QTimer::singleShot(0, &session, [&session] { session.ForceReconnect(); });
    session.reconnectTimerOut();

    const QStringList lines = log.lines();
    const int init = lines.indexOf(QRegularExpression(QStringLiteral(".*Init Connection!.*")));
    const int result = lines.indexOf(QRegularExpression(QStringLiteral(".*Connection result.*")));
    QVERIFY(init >= 0 && result > init);
    QVERIFY(log.contains(QStringLiteral("Forcing a reconnect")));
    QCOMPARE(lines.mid(init + 1, result - init - 1).filter(QStringLiteral("Init Connection!")).size(), 0);
    QVERIFY2(lines.at(result).endsWith(QLatin1String(" 0")), qPrintable(lines.at(result)));
    QTRY_VERIFY_WITH_TIMEOUT(!session.state().errorActive, 10000);
    QTRY_COMPARE(linkClients(), 1);
}

void TestSession::locationChangeCanBeDisabled()
{
    Session &session = makeFlood(with(fixedNorthFront, { { ConfigKey::DisableLocation, true } }));
    session.start();
    QVERIFY(!Session::locationChangeAllowed());
    session.setLocation();
    QVERIFY(!m_prompts->asked.contains(QStringLiteral("location")));
    QVERIFY(!session.state().setupRunning);
}

void TestSession::sendsAlertFromCurrentLocation()
{
    Session &session = makeFlood(fixedNorthFront);
    session.start();
    const alert_group fire = session.state().alertGroups.at(2);
    QVERIFY(session.sendAlert(fire, QStringLiteral("Smoke in room 12")));
    const QJsonObject sent
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/alerts")).body)
              .array()
              .first()
              .toObject();
    QCOMPARE(sent[QLatin1String("alertgroupid")].toString(), fire.id);
    QCOMPARE(sent[QLatin1String("locationid")].toString(), QStringLiteral("LOC-NORTH-FRONT"));
    QCOMPARE(sent[QLatin1String("message")].toString(), QStringLiteral("Smoke in room 12"));
    QCOMPARE(sent[QLatin1String("clientid")].toString(), session.state().client.clientId);
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
