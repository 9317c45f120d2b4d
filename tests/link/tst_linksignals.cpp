/*
 * Runs real links against the handler in a sandbox process and steers that handler through control
 * requests such as /link/signal and /link/next-connect. Each test connects one or more clients,
 * provokes a signal, then compares up to three records: the emissions noted per client, the
 * captured log and the list of signals the handler says it received. The sandbox process is shared
 * by all tests, so cleanup has to bring it back to a known state before the next test or data row.
 * Answers the handler is to give to a login must be armed before the client connects.
 */
#include "LinkPeer.h"
#include "TestConfig.h"
#include "core/ConfigStore.h"
#include "link/clientcomm.h"
#include "support/LogCapture.h"
#include "support/SandboxProcess.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>
#include <chrono>
#include <memory>

// The signal exchange between the link and the sandbox's client handler, both real, over loopback:
// what each incoming signal makes the link do, what it answers, and how the handler behaves towards
// several clients.
class TestLinkSignals : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void incomingSignals_data();
    void incomingSignals();
    void receiverEndsLinkMidSignal_data();
    void receiverEndsLinkMidSignal();
    void alertFieldsAndAcks();
    void alreadyLoggedInIdTravels();
    void forceLogoutDone_data();
    void forceLogoutDone();
    void secondSessionOfSameAccount();
    void alertsReachTheirLocation();
    void pingsAndPulses();
    void handlerDropsAndRefuses();
    void handlerGoesAwayAndReturns();
    void burstArrivesInOrder();

private:
    // Handed out through a unique_ptr because the recorders keep a raw pointer to `emitted`; the
    // object must stay at one address after connectClient returns it.
    struct Client
    {
        // A test may reset this to end the link; `emitted` stays readable afterwards.
        std::unique_ptr<clientcomm> link;
        QStringList emitted; // the link's signals, in order
        // Stays -1 when the connection, the key exchange or the answer fails to come, so comparing
        // it with 0 also catches a login that was never answered.
        int login = -1; // res_login of the "connect"
    };
    // Opens a link to the sandbox, exchanges keys and sends "connect" from the location.
    std::unique_ptr<Client> connectClient(const QString &location = QStringLiteral("L1"));
    bool waitForSignalLines(int count, int ms = 5000);
    QJsonArray received(const QString &type);
    SandboxProcess::Reply post(const QString &path, const QJsonObject &body = {});

    // Started once in initTestCase and kept for the whole run.
    SandboxProcess m_sandbox;
    // Replaced in init, so line counts cover one test function or data row, including the logins
    // made in it.
    std::unique_ptr<LogCapture> m_log;
    QByteArray m_linkKey;
    QByteArray m_linkIv;
    // Set to "C-own" before every test. A test that wants another id must change it before calling
    // connectClient.
    QString m_clientId; // the id the next connectClient sends with
    // Not reset between tests, so no two clients of the whole run share a run id, even when they
    // share a client id.
    int m_instances = 0;
};

// Qt Test runs none of the test functions when this one fails, so the tests can rely on a started
// sandbox with a link port. The record types are registered first because QSignalSpy can store an
// alert_info argument only if its type is known.
void TestLinkSignals::initTestCase()
{
    registerAlertRecordTypes();
    const QSettings installation(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat);
    m_linkKey = installation.value(ConfigKey::LinkKey).toString().toUtf8();
    m_linkIv = installation.value(ConfigKey::LinkIv).toString().toUtf8();
    QVERIFY(m_sandbox.start());
    QVERIFY(m_sandbox.port(QStringLiteral("link")) > 0);
}

// Runs before every test function and every data row.
void TestLinkSignals::init()
{
    m_clientId = QStringLiteral("C-own");
    m_log = std::make_unique<LogCapture>();
}

// Runs after failed tests too, so the next one doesn't inherit clients, recorded signals or
// switched-off ping answers. The log capture ends first, which keeps the teardown out of it.
void TestLinkSignals::cleanup()
{
    m_log.reset();
    post(QStringLiteral("/link/drop"));
    // A client still listed when the next test starts could be counted in its "sent" numbers, or
    // hold "C-own" and turn its login result from 0 into 2.
    QTRY_VERIFY(m_sandbox.control("GET", QStringLiteral("/link/clients"))
                    .json()
                    .value(QLatin1String("clients"))
                    .toArray()
                    .isEmpty());
    // Emptied after the clients are gone, so that a last signal from one of them can't land in the
    // fresh list.
    m_sandbox.control("DELETE", QStringLiteral("/link/received"));
    // Undoes the answer=0 of pingsAndPulses.
    post(QStringLiteral("/link/pings?answer=1"));
}

// Connects the recorders, opens the link, waits for the key result, sends "connect" and waits for
// its answer. It asserts nothing itself: on failure the client comes back with login -1 and the
// caller's check reports it.
std::unique_ptr<TestLinkSignals::Client> TestLinkSignals::connectClient(const QString &location)
{
    auto client = std::make_unique<Client>();
    client->link = newLink(
        QStringLiteral("127.0.0.1:%1").arg(m_sandbox.port(QStringLiteral("link"))), m_linkKey, m_linkIv);
    clientcomm *link = client->link.get();
    // Each client a run of its own.
    link->setIdentity(m_clientId, QStringLiteral("{run-%1}").arg(++m_instances));
    // Points at the list inside the heap object, so it stays valid when the unique_ptr moves to
    // the caller. The link is the context of these connections, so they end with it.
    QStringList *emitted = &client->emitted;
    // Emissions are noted as name and arguments joined by colons. An alert with initid I-1 and no
    // small popup becomes "incomingAlert:I-1:0".
    connect(link, &clientcomm::incomingAlert, link, [emitted](const alert_info &info, bool mini) {
        *emitted << QStringLiteral("incomingAlert:%1:%2").arg(info.initid).arg(mini);
    });
    connect(link, &clientcomm::LoginSuccess, link, [emitted] { *emitted << QStringLiteral("LoginSuccess"); });
    connect(link, &clientcomm::clearError, link, [emitted] { *emitted << QStringLiteral("clearError"); });
    connect(link, &clientcomm::res_login, link,
        [emitted](int r) { *emitted << QStringLiteral("res_login:%1").arg(r); });
    connect(
        link, &clientcomm::UserPassError, link, [emitted] { *emitted << QStringLiteral("UserPassError"); });
    connect(link, &clientcomm::ForceLogout, link, [emitted] { *emitted << QStringLiteral("ForceLogout"); });
    // An empty reason leaves the colon in place: success is noted as "ForceLogoutDone:", and tests
    // compare with exactly that.
    connect(link, &clientcomm::ForceLogoutDone, link,
        [emitted](const QString &r) { *emitted << QStringLiteral("ForceLogoutDone:") + r; });
    connect(link, &clientcomm::ConnOpen, link, [emitted] { *emitted << QStringLiteral("ConnOpen"); });
    connect(link, &clientcomm::ConnGeneralFail, link,
        [emitted](const QString &r) { *emitted << QStringLiteral("ConnGeneralFail:") + r; });
    connect(link, &clientcomm::clientIdConfirmed, link,
        [emitted](const QString &id) { *emitted << QStringLiteral("clientIdConfirmed:") + id; });
    connect(link, &clientcomm::clientIdChanged, link,
        [emitted](const QString &id) { *emitted << QStringLiteral("clientIdChanged:") + id; });

    // Both spies exist before the connection is attempted, so an early result is not missed.
    QSignalSpy keys(link, &clientcomm::keyResult);
    QSignalSpy results(link, &clientcomm::res_login);
    // Stops at the first step that fails: a refused connection doesn't cost the 5 s wait, and a
    // key result other than 0 means no "connect" is sent.
    if (!link->AttemptConnect() || !keys.wait(5000) || keys.at(0).at(0).toInt() != 0)
        return client;
    link->sendJson(QStringLiteral("connect"),
        QJsonObject { { QStringLiteral("locationID"), location },
            { QStringLiteral("version"), QStringLiteral("5.0.0.1") } });
    if (results.wait(5000))
        client->login = results.at(0).at(0).toInt();
    // Drops what the login itself emitted, so a test's expected list starts with the signal it
    // provokes.
    client->emitted.clear();
    return client;
}

// Waits until the link has logged at least `count` incoming signals since the log was last
// cleared. The log line is used because ignored types emit nothing to wait for. The check runs
// between rounds of the event loop, so what was emitted in the same handler call as the line is
// already recorded.
bool TestLinkSignals::waitForSignalLines(int count, int ms)
{
    return QTest::qWaitFor([&] { return m_log->count(QStringLiteral("SIGNAL TYPE (JSON):")) >= count; }, ms);
}

// Gives the entries in the order the handler lists them, each with the sender's "clientID" and the
// "payload". A reply without "entries" yields an empty array and looks like "nothing received
// yet", so callers poll until the expected size is reached.
QJsonArray TestLinkSignals::received(const QString &type)
{
    return m_sandbox.control("GET", QStringLiteral("/link/received?type=") + type)
        .json()
        .value(QLatin1String("entries"))
        .toArray();
}

// Without a body argument an empty JSON object, {}, is sent.
SandboxProcess::Reply TestLinkSignals::post(const QString &path, const QJsonObject &body)
{
    return m_sandbox.control("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// `expected` is compared as a whole, so a row fixes the order of the emissions and also that
// nothing else is emitted. `clientIdAfter` is the id the link holds once the signal is handled.
void TestLinkSignals::incomingSignals_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("envelopeClientId");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("clientIdAfter");

    const QString own = QStringLiteral("C-own");
    const QString loginSuccess = QStringLiteral("LoginSuccess");
    const QString clearError = QStringLiteral("clearError");
    const QString accepted = QStringLiteral("res_login:0");
    QTest::newRow("alert") << QStringLiteral("alert") << own
                           << QStringList { QStringLiteral("incomingAlert:I-1:0") } << own;
    // The id to remember is the one the link sends with; the envelope's only decides whether there is one.
    QTest::newRow("connect") << QStringLiteral("connect") << QStringLiteral("C-env")
                             << QStringList { loginSuccess, clearError,
                                    QStringLiteral("clientIdConfirmed:C-own"), accepted }
                             << own;
    // With an empty id in the envelope the login is still accepted, but no clientIdConfirmed may
    // appear.
    QTest::newRow("connect, empty id") << QStringLiteral("connect") << QString()
                                       << QStringList { loginSuccess, clearError, accepted } << own;
    // The one row where the link takes over the envelope's id: it goes from C-own to C-other, and
    // the result 2 is emitted before the change is announced.
    QTest::newRow("alreadyLoggedIn") << QStringLiteral("alreadyLoggedIn") << QStringLiteral("C-other")
                                     << QStringList { QStringLiteral("res_login:2"),
                                            QStringLiteral("clientIdChanged:C-other") }
                                     << QStringLiteral("C-other");
    QTest::newRow("connectError") << QStringLiteral("connectError") << own
                                  << QStringList { QStringLiteral("UserPassError"),
                                         QStringLiteral("res_login:1") }
                                  << own;
    QTest::newRow("forceLogout") << QStringLiteral("forceLogout") << own
                                 << QStringList { QStringLiteral("ForceLogout") } << own;
    // "Alert" and "CONNECT" show that types are matched by exact case. These rows still need their
    // log line, since incomingSignals waits for it before checking that nothing was emitted.
    for (const char *ignored : { "configure", "error", "receipt", "pulse", "Alert", "CONNECT", "" })
        QTest::addRow("ignored '%s'", ignored) << QString::fromLatin1(ignored) << own << QStringList() << own;
}

void TestLinkSignals::incomingSignals()
{
    QFETCH(QString, type);
    QFETCH(QString, envelopeClientId);
    QFETCH(QStringList, expected);
    QFETCH(QString, clientIdAfter);

    const auto client = connectClient();
    QCOMPARE(client->login, 0);
    // The answer to the login's "connect" was logged as a signal as well. Left in, it would
    // satisfy waitForSignalLines(1) at once, and the "connect" row would count two acceptances
    // instead of one.
    m_log->clear();

    // Sent with every type, though only the "alert" row expects to see I-1 again.
    const QJsonObject payload { { QStringLiteral("initid"), QStringLiteral("I-1") } };
    QCOMPARE(post(QStringLiteral("/link/signal"),
                 QJsonObject { { QStringLiteral("type"), type }, { QStringLiteral("payload"), payload },
                     { QStringLiteral("clientID"), envelopeClientId } })
                 .json()
                 .value(QLatin1String("sent"))
                 .toInt(),
        1);
    QVERIFY(waitForSignalLines(1));
    QCOMPARE(client->emitted, expected);
    QCOMPARE(client->link->clientId(), clientIdAfter);
    QCOMPARE(m_log->count(QStringLiteral("Connection accepted by the server")),
        type == QLatin1String("connect") ? 1 : 0);
    QCOMPARE(m_log->count(QStringLiteral("Already logged in!!!")),
        type == QLatin1String("alreadyLoggedIn") ? 1 : 0);
}

// Each expected list ends with the emission named in `at`. An undisturbed "connect" emits
// LoginSuccess, clearError, clientIdConfirmed and res_login:0; dropped at LoginSuccess, the list
// must stop after one entry.
void TestLinkSignals::receiverEndsLinkMidSignal_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("at"); // the emission whose receiver ends the link
    QTest::addColumn<bool>("deletes"); // deletes the link, or drops its connection with Disconnect
    QTest::addColumn<QStringList>("expected");

    const QString confirmed = QStringLiteral("clientIdConfirmed:C-own");
    QTest::newRow("connect, dropped at LoginSuccess")
        << QStringLiteral("connect") << QStringLiteral("LoginSuccess") << false
        << QStringList { QStringLiteral("LoginSuccess") };
    QTest::newRow("connect, dropped at clearError")
        << QStringLiteral("connect") << QStringLiteral("clearError") << false
        << QStringList { QStringLiteral("LoginSuccess"), QStringLiteral("clearError") };
    QTest::newRow("connect, deleted at clientIdConfirmed")
        << QStringLiteral("connect") << confirmed << true
        << QStringList { QStringLiteral("LoginSuccess"), QStringLiteral("clearError"), confirmed };
    QTest::newRow("connectError, dropped at UserPassError")
        << QStringLiteral("connectError") << QStringLiteral("UserPassError") << false
        << QStringList { QStringLiteral("UserPassError") };
    QTest::newRow("alreadyLoggedIn, deleted at res_login")
        << QStringLiteral("alreadyLoggedIn") << QStringLiteral("res_login:2") << true
        << QStringList { QStringLiteral("res_login:2") };
    QTest::newRow("alert, deleted at incomingAlert")
        << QStringLiteral("alert") << QStringLiteral("incomingAlert:I-1:0") << true
        << QStringList { QStringLiteral("incomingAlert:I-1:0") };
}

// A receiver may end the link, or wait in a nested loop while it goes down: the rest of that signal's
// emissions belong to a connection that no longer stands (and "connect" accepted after the failure
// would clear it).
void TestLinkSignals::receiverEndsLinkMidSignal()
{
    QFETCH(QString, type);
    QFETCH(QString, at);
    QFETCH(bool, deletes);
    QFETCH(QStringList, expected);

    const auto client = connectClient();
    QCOMPARE(client->login, 0);
    // A plain pointer to the Client, not to its link, because the link may be gone while the
    // lambda's caller still reads `emitted`.
    Client *c = client.get();
    // Connected to six signals but acts only when the newest recorded emission is `at`. It runs
    // inside the link's own emission, so with `deletes` the link is destroyed while it is still
    // handling the signal. Disconnect must not add a recorded emission either, as the lists end at
    // `at`.
    auto endLink = [c, at, deletes] {
        if (!c->emitted.isEmpty() && c->emitted.last() == at) {
            if (deletes)
                c->link.reset();
            else
                c->link->Disconnect();
        }
    };
    // Connected after connectClient's recorders, so they run after the emission is recorded.
    clientcomm *link = client->link.get();
    connect(link, &clientcomm::LoginSuccess, this, endLink);
    connect(link, &clientcomm::clearError, this, endLink);
    connect(link, &clientcomm::clientIdConfirmed, this, endLink);
    connect(link, &clientcomm::UserPassError, this, endLink);
    connect(link, &clientcomm::res_login, this, endLink);
    connect(link, &clientcomm::incomingAlert, this, endLink);

    // The envelope says C-env, yet the expected confirmation names C-own: the link reports the id
    // it sends with.
    post(QStringLiteral("/link/signal"),
        QJsonObject { { QStringLiteral("type"), type },
            { QStringLiteral("payload"),
                QJsonObject { { QStringLiteral("initid"), QStringLiteral("I-1") } } },
            { QStringLiteral("clientID"), QStringLiteral("C-env") } });
    // The first emission proves the signal arrived. The fixed wait after it gives wrongly
    // continued emissions time to show up, as their absence can't be waited for.
    QTRY_VERIFY(!c->emitted.isEmpty());
    QTest::qWait(300);
    QCOMPARE(c->emitted, expected);
    // Also proves that the receiver really ran in the rows that delete the link.
    QCOMPARE(c->link == nullptr, deletes);
}

// Sends four alerts: a full one (index 0), two bare ones with the small popup on (1 and 2) and a
// bare one with it off (3). Indexes into `alerts` below follow that order.
void TestLinkSignals::alertFieldsAndAcks()
{
    const auto client = connectClient();
    QSignalSpy alerts(client->link.get(), &clientcomm::incomingAlert);

    // The quotes and the backslash in the message must survive the JSON encoding on both sides.
    // "clientid" here is the sender of the alert, not the client receiving it.
    const QJsonObject full { { QStringLiteral("alertid"), QStringLiteral("A-1") },
        { QStringLiteral("initid"), QStringLiteral("I-1") }, { QStringLiteral("messagetype"), 3 },
        { QStringLiteral("clientid"), QStringLiteral("C-sender") },
        { QStringLiteral("clientname"), QStringLiteral("Front desk") },
        { QStringLiteral("message"), QStringLiteral("Intruder in \"B\" wing \\ exit north") },
        { QStringLiteral("confbridge"), QStringLiteral("+1 555 0100") },
        { QStringLiteral("locationid"), QStringLiteral("L1") },
        { QStringLiteral("locationname"), QStringLiteral("Main building") },
        { QStringLiteral("alertgroupid"), QStringLiteral("G-9") },
        { QStringLiteral("alertgroupname"), QStringLiteral("Lockdown") }, { QStringLiteral("chat"), true },
        { QStringLiteral("time"), QStringLiteral("2030-01-07T08:00:00") } };
    // The system clock, not a steady one, because the handler's time stamp comes from another
    // process on the same machine.
    const auto wallClockUs = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // 0 means nothing handed on yet; only the first alert's moment is kept.
    qint64 handedOnUs = 0;
    connect(client->link.get(), &clientcomm::incomingAlert, this, [&] {
        if (handedOnUs == 0)
            handedOnUs = wallClockUs();
    });
    const QJsonObject request { { QStringLiteral("locations"), QJsonArray { QStringLiteral("L1") } },
        { QStringLiteral("payload"), full } };
    const qint64 askedUs = wallClockUs();
    const QJsonObject answer = post(QStringLiteral("/link/alert"), request).json();
    QCOMPARE(answer.value(QLatin1String("sent")).toInt(), 1);
    QVERIFY(alerts.wait(5000));
    // The write's moment, on the wall clock a benchmark compares with: after the request, and at least
    // the link's hold of a frame (125 ms, counted in whole milliseconds) before the hand-on.
    const qint64 writtenUs = qint64(answer.value(QLatin1String("writtenUs")).toDouble());
    // 124000 µs is the 125 ms hold less the millisecond that whole-millisecond counting can lose:
    // a write at 1,000,000 may be handed on from 1,124,000. The time stamp travels as a JSON
    // number; microseconds since 1970 are around 2^51, so a double holds them exactly.
    QVERIFY2(writtenUs >= askedUs && writtenUs <= handedOnUs - 124000,
        qPrintable(QStringLiteral("asked %1, written %2, handed on %3")
                       .arg(askedUs)
                       .arg(writtenUs)
                       .arg(handedOnUs)));
    const alert_info a = alerts.at(0).at(0).value<alert_info>();
    QCOMPARE(a.alertid, QStringLiteral("A-1"));
    QCOMPARE(a.messagetype, 3);
    QCOMPARE(a.clientname, QStringLiteral("Front desk"));
    QCOMPARE(a.message, full.value(QLatin1String("message")).toString());
    QCOMPARE(a.confbridge, QStringLiteral("+1 555 0100"));
    QCOMPARE(a.alertgroupname, QStringLiteral("Lockdown"));
    QCOMPARE(a.chat, true);
    QCOMPARE(a.time, QStringLiteral("2030-01-07T08:00:00"));
    // The payload has no site name, and a field left out must come through empty.
    QVERIFY(a.sitename.isEmpty());
    QCOMPARE(alerts.at(0).at(1).toBool(), false);

    // Without "chat" and "messagetype", twice with the same initid, with the small popup wanted:
    // both are handed on and both acknowledged; telling duplicates apart is the receiver's business.
    bool smallPopup = true;
    // Captures the local by reference, so changing it below changes what the link reads at its
    // next alert.
    client->link->setSmallPopupCheck([&smallPopup] { return smallPopup; });
    const QJsonObject bare { { QStringLiteral("initid"), QStringLiteral("I-2") } };
    for (int i = 0; i < 2; ++i)
        post(QStringLiteral("/link/alert"), QJsonObject { { QStringLiteral("payload"), bare } });
    // Both alerts must have been handed on before the flag flips, or the second could be read with
    // the new value.
    QTRY_COMPARE(alerts.size(), 3);
    // Read at every alert, not once: the user may change it between two.
    smallPopup = false;
    post(QStringLiteral("/link/alert"), QJsonObject { { QStringLiteral("payload"), bare } });
    QTRY_COMPARE(alerts.size(), 4);
    QCOMPARE(alerts.at(3).at(1).toBool(), false);
    // Fields left out of the payload take their defaults: no chat, message type 0.
    for (int i = 1; i < 3; ++i) {
        const alert_info b = alerts.at(i).at(0).value<alert_info>();
        QCOMPARE(b.initid, QStringLiteral("I-2"));
        QCOMPARE(b.chat, false);
        QCOMPARE(b.messagetype, 0);
        QCOMPARE(alerts.at(i).at(1).toBool(), true);
    }

    QJsonArray acks;
    // The macro evaluates its expression again on every try, so each try fetches the list anew and
    // `acks` ends up with the last answer.
    QTRY_COMPARE((acks = received(QStringLiteral("alertack"))).size(), 4);
    QStringList ackIds;
    for (const QJsonValue &ack : qAsConst(acks)) {
        ackIds << ack.toObject()
                      .value(QLatin1String("payload"))
                      .toObject()
                      .value(QLatin1String("initid"))
                      .toString();
        // An acknowledgement carries the receiving client's id, not the C-sender from the alert.
        QCOMPARE(ack.toObject().value(QLatin1String("clientID")).toString(), QStringLiteral("C-own"));
    }
    // Acknowledgements come in the order of the alerts, one for each, including repeated ids. The
    // extra parentheses keep the macro from splitting the list at its commas.
    QCOMPARE(ackIds,
        (QStringList {
            QStringLiteral("I-1"), QStringLiteral("I-2"), QStringLiteral("I-2"), QStringLiteral("I-2") }));
}

// The handler is told beforehand to answer the next "connect" as already logged in under C-taken.
// The later request must then carry that id, although the client connected as C-own.
void TestLinkSignals::alreadyLoggedInIdTravels()
{
    post(QStringLiteral("/link/next-connect"),
        QJsonObject { { QStringLiteral("type"), QStringLiteral("alreadyLoggedIn") },
            { QStringLiteral("clientID"), QStringLiteral("C-taken") } });
    const auto client = connectClient();
    QCOMPARE(client->login, 2);
    QCOMPARE(client->link->clientId(), QStringLiteral("C-taken"));

    client->link->sendJson(QStringLiteral("forceLogoutRequest"), QJsonObject());
    QJsonArray requests;
    QTRY_COMPARE((requests = received(QStringLiteral("forceLogoutRequest"))).size(), 1);
    QCOMPARE(
        requests.at(0).toObject().value(QLatin1String("clientID")).toString(), QStringLiteral("C-taken"));
}

// An empty `failure` leaves the handler's normal answer in place. `expected` is the one emission
// that may follow the pause.
void TestLinkSignals::forceLogoutDone_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("networkRestored");
    QTest::addColumn<QString>("expected");

    QTest::newRow("done") << QString() << false << QStringLiteral("ForceLogoutDone:");
    QTest::newRow("refused") << QStringLiteral("Session is busy") << false
                             << QStringLiteral("ForceLogoutDone:Session is busy");
    QTest::newRow("network came back meanwhile") << QString() << true << QStringLiteral("ConnOpen");
}

// The link logs the handler's answer at once but holds back the emission for about two seconds. If
// the network goes and returns meanwhile, ConnOpen takes the place of ForceLogoutDone.
void TestLinkSignals::forceLogoutDone()
{
    QFETCH(QString, failure);
    QFETCH(bool, networkRestored);
    QFETCH(QString, expected);

    if (!failure.isEmpty())
        post(
            QStringLiteral("/link/next-force-logout"), QJsonObject { { QStringLiteral("result"), failure } });
    const auto client = connectClient();
    bool network = true;
    client->link->setNetworkCheck([&network] { return network; });

    // The login has already logged a signal line, so the wait is for one more than are there now.
    const int before = m_log->count(QStringLiteral("SIGNAL TYPE (JSON):"));
    client->link->sendJson(QStringLiteral("forceLogoutRequest"), QJsonObject());
    QVERIFY(waitForSignalLines(before + 1));
    // Started once the log line is seen, a little after the link began its pause; the lower bound
    // of 1950 ms below leaves room for that.
    QElapsedTimer waited;
    waited.start();
    QVERIFY(m_log->contains(QStringLiteral("SIGNAL TYPE (JSON): forceLogoutDone")));
    // Two checks are needed: the first sees the network missing, the second sees it back.
    if (networkRestored) {
        // Supervision keeps running during the pause.
        network = false;
        client->link->runConnTest();
        network = true;
        client->link->runConnTest();
    }
    // Holds for every row: the result must not be out yet while the pause runs.
    QVERIFY(client->emitted.filter(QStringLiteral("ForceLogoutDone")).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(client->emitted.contains(expected), 4000);
    QVERIFY2(waited.elapsed() >= 1950, qPrintable(QString::number(waited.elapsed())));
    // Counts both kinds together, so the link may emit one or the other but not both.
    QCOMPARE(
        client->emitted.filter(QRegularExpression(QStringLiteral("^(ForceLogoutDone|ConnOpen)"))).size(), 1);
    QCOMPARE(m_log->count(QStringLiteral("Network restoration state ")), 1);
}

// Two clients with the same id but different run ids. The second is told 2, asks for the forced
// logout, and the first is the one thrown out.
void TestLinkSignals::secondSessionOfSameAccount()
{
    m_clientId = QStringLiteral("C-shared");
    const auto first = connectClient();
    QCOMPARE(first->login, 0);
    const auto second = connectClient();
    QCOMPARE(second->login, 2);

    second->link->sendJson(QStringLiteral("forceLogoutRequest"), QJsonObject());
    QTRY_VERIFY(first->emitted.contains(QStringLiteral("ForceLogout")));
    QTRY_VERIFY_WITH_TIMEOUT(second->emitted.contains(QStringLiteral("ForceLogoutDone:")), 4000);

    const QJsonArray clients = m_sandbox.control("GET", QStringLiteral("/link/clients"))
                                   .json()
                                   .value(QLatin1String("clients"))
                                   .toArray();
    // The forced logout ends the first session, not its connection: both stay listed, with one
    // logged in.
    QCOMPARE(clients.size(), 2);
    int loggedIn = 0;
    for (const QJsonValue &c : clients)
        loggedIn += c.toObject().value(QLatin1String("loggedIn")).toBool() ? 1 : 0;
    QCOMPARE(loggedIn, 1);
}

void TestLinkSignals::alertsReachTheirLocation()
{
    // Two clients under C-own would make the second login come back as 2, as in
    // secondSessionOfSameAccount. With an empty id both are accepted.
    m_clientId.clear();
    const auto atL1 = connectClient(QStringLiteral("L1"));
    const auto atL2 = connectClient(QStringLiteral("L2"));
    QCOMPARE(atL1->login, 0);
    QCOMPARE(atL2->login, 0);
    QSignalSpy one(atL1->link.get(), &clientcomm::incomingAlert);
    QSignalSpy two(atL2->link.get(), &clientcomm::incomingAlert);

    // Returns how many clients the handler sent the alert to, which can be checked at once, before
    // any link has handed it on.
    auto alertTo = [&](const QJsonArray &locations) {
        return post(QStringLiteral("/link/alert"), QJsonObject { { QStringLiteral("locations"), locations } })
            .json()
            .value(QLatin1String("sent"))
            .toInt();
    };
    QCOMPARE(alertTo(QJsonArray { QStringLiteral("L1") }), 1);
    QVERIFY(one.wait(3000));
    QCOMPARE(alertTo(QJsonArray { QStringLiteral("L3") }), 0);

    // A "location" signal moves the second client to L1.
    atL2->link->sendJson(QStringLiteral("location"),
        QJsonObject { { QStringLiteral("locationID"), QStringLiteral("L1") } }, true);
    // The handler must have taken in the move before the next alert, or it would still pick
    // clients by the old location.
    QTRY_COMPARE(received(QStringLiteral("location")).size(), 1);
    QCOMPARE(alertTo(QJsonArray { QStringLiteral("L1") }), 2);
    // An empty list of locations addresses every logged-in client.
    QCOMPARE(alertTo(QJsonArray()), 2);
    // The first client gets the alert to L1, the one after the move and the one to all: 1 + 1 + 1
    // = 3. The second misses the first of these and gets 2.
    QTRY_COMPARE(one.size(), 3);
    QTRY_COMPARE(two.size(), 2);
}

// Moves a fake clock and calls the link's check by hand, so no real waiting is needed. At 61 s,
// past the 60 s of the first interval, a ping goes out and its pulse emits clearError.
void TestLinkSignals::pingsAndPulses()
{
    const auto client = connectClient();
    QDateTime now = QDateTime::currentDateTimeUtc();
    client->link->setClock([&now] { return now; });
    now = now.addSecs(61);
    client->link->runConnTest();
    QTRY_VERIFY(client->emitted.contains(QStringLiteral("clearError")));
    QCOMPARE(received(QStringLiteral("ping")).size(), 1);

    // From here the handler records pings without answering. The second ping goes out 15 s after
    // the last pulse, and 5 s later the check logs one missed beat.
    post(QStringLiteral("/link/pings?answer=0"));
    now = now.addSecs(15);
    client->link->runConnTest();
    QTRY_COMPARE(received(QStringLiteral("ping")).size(), 2);
    now = now.addSecs(5);
    client->link->runConnTest();
    QCOMPARE(m_log->count(QStringLiteral("Missed beat... ")), 1);
}

// After the drop the old client is gone from the handler, so the refused client is the one holding
// C-own when the forced logout is addressed to that id.
void TestLinkSignals::handlerDropsAndRefuses()
{
    const auto client = connectClient();
    QVERIFY(client->link->isConnectedToServer());
    QCOMPARE(post(QStringLiteral("/link/drop")).json().value(QLatin1String("dropped")).toInt(), 1);
    QTRY_COMPARE(client->emitted.filter(QStringLiteral("ConnGeneralFail:")).size(), 1);
    QVERIFY(!client->link->isConnectedToServer());

    // Armed before connecting, as it applies to the next "connect" the handler gets.
    post(QStringLiteral("/link/next-connect"),
        QJsonObject { { QStringLiteral("type"), QStringLiteral("connectError") } });
    const auto refused = connectClient();
    QCOMPARE(refused->login, 1);
    QCOMPARE(post(QStringLiteral("/link/next-connect"),
                 QJsonObject { { QStringLiteral("type"), QStringLiteral("bogus") } })
                 .status,
        400);

    // A refused client is not logged in: alerts pass it by; a forced logout still reaches it.
    QCOMPARE(post(QStringLiteral("/link/alert")).json().value(QLatin1String("sent")).toInt(), 0);
    QCOMPARE(
        post(QStringLiteral("/link/force-logout?client=C-own")).json().value(QLatin1String("sent")).toInt(),
        1);
    QTRY_VERIFY(refused->emitted.contains(QStringLiteral("ForceLogout")));
}

void TestLinkSignals::handlerGoesAwayAndReturns()
{
    // Listening is switched off before the drop, so there is no moment in which a new connection
    // could still get through.
    const auto client = connectClient();
    QCOMPARE(
        post(QStringLiteral("/link/listen"), QJsonObject { { QStringLiteral("on"), false } }).status, 200);
    post(QStringLiteral("/link/drop"));
    QTRY_COMPARE(client->emitted.filter(QStringLiteral("ConnGeneralFail:")).size(), 1);

    // Refused while the handler is away; the same link object gets through once it is back.
    QVERIFY(!client->link->AttemptConnect());
    // The second failure is the refused attempt. It is compared without waiting, so it must be
    // emitted before AttemptConnect returns.
    QCOMPARE(client->emitted.filter(QStringLiteral("ConnGeneralFail:")).size(), 2);
    QCOMPARE(
        post(QStringLiteral("/link/listen"), QJsonObject { { QStringLiteral("on"), true } }).status, 200);
    // Created after the failed attempt, so its first entry belongs to this one. Only the key
    // exchange is checked; no "connect" is sent again.
    QSignalSpy keys(client->link.get(), &clientcomm::keyResult);
    QVERIFY(client->link->AttemptConnect());
    QVERIFY(keys.wait(5000));
    QCOMPARE(keys.at(0).at(0).toInt(), 0);
    QVERIFY(client->link->isConnectedToServer());
}

// The handler appends a running number to the payload's initid, so 300 alerts must arrive as B-0
// to B-299. Both the alerts and their acknowledgements are compared position by position, which
// catches a lost, doubled or swapped one.
void TestLinkSignals::burstArrivesInOrder()
{
    const auto client = connectClient();
    QSignalSpy alerts(client->link.get(), &clientcomm::incomingAlert);
    const int count = 300;
    const QJsonObject reply = post(QStringLiteral("/link/burst"),
        QJsonObject { { QStringLiteral("count"), count },
            { QStringLiteral("payload"),
                QJsonObject { { QStringLiteral("initid"), QStringLiteral("B") } } } })
                                  .json();
    QCOMPARE(reply.value(QLatin1String("sent")).toInt(), count);
    // The long limit is for 300 frames to be received and handed on; it returns as soon as the
    // count is reached.
    QTRY_COMPARE_WITH_TIMEOUT(alerts.size(), count, 20000);
    for (int i = 0; i < count; ++i)
        QCOMPARE(alerts.at(i).at(0).value<alert_info>().initid, QStringLiteral("B-%1").arg(i));

    QJsonArray acks;
    QTRY_COMPARE_WITH_TIMEOUT((acks = received(QStringLiteral("alertack"))).size(), count, 10000);
    for (int i = 0; i < count; ++i) {
        QCOMPARE(acks.at(i)
                     .toObject()
                     .value(QLatin1String("payload"))
                     .toObject()
                     .value(QLatin1String("initid"))
                     .toString(),
            QStringLiteral("B-%1").arg(i));
    }
    // No frame may have been taken for a cut-off one, however the stream split or joined them.
    QCOMPARE(m_log->count(QStringLiteral("BUFFER TIMEOUT!")), 0);
}

// A main with an event loop but no GUI, enough for sockets and timers. The include after it brings
// in the meta-object code, needed because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestLinkSignals)
#include "tst_linksignals.moc"
