// The cloud client's transport against the sandbox's cloud service: tickets, renewal, retries,
// request forms, reply unwrapping, TLS trust, the time limit and what the log must never show.
#include "CloudFixture.h"
#include "TestConfig.h"
#include "cloud/NetworkAccess.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

namespace {

// One customer with an account whose name and password hold every character that could break the
// refresh-ticket body, and passwords in the client data that must never reach the log.
const QString seedFile = QStringLiteral(SENTREL_TEST_DATA_DIR "/cloud/transport-seed.json");

// The path as the service records it. The tests send to apiBaseUrl() plus "sites/GetSites" and
// then look for this value in the recorded requests, so the two must stay in step.
const QString sitesPath = QStringLiteral("/api/sites/GetSites");

} // namespace

// Qt Test calls initTestCase once and init before each test, and again before each row of a test
// with a _data slot. The tests share one running sandbox but get a new client each time. A typical
// test plants failures, delays or canned replies with m_sandbox.control(), makes client calls,
// then compares the requests the sandbox recorded and the lines LogCapture collected.
class TestCloudTransport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void ticketFlowCarriesTheBearer();
    void authorizationHeader_data();
    void authorizationHeader();
    void bodySelectsTheMethod_data();
    void bodySelectsTheMethod();
    void refreshTicketBodyKeepsItsStructure_data();
    void refreshTicketBodyKeepsItsStructure();
    void expiredAccessTicketIsRenewedOnce();
    void twice401RenewsAfterEachAttempt();
    void ticketRequestIsNeverRenewed();
    void rejectedRefreshTicketLogsInAgain();
    void failuresAreRetriedOnce_data();
    void failuresAreRetriedOnce();
    void queryValuesArePercentEncoded_data();
    void queryValuesArePercentEncoded();
    void unwrapping_data();
    void unwrapping();
    void secretsNeverReachTheLog();
    void serverMustBeSignedByTrustedCa_data();
    void serverMustBeSignedByTrustedCa();
    void caFileLiesBesideTheInstallationFile_data();
    void caFileLiesBesideTheInstallationFile();
    void caFileIsReadOnce();
    void systemRootsStayBesideTheCaFile_data();
    void systemRootsStayBesideTheCaFile();
    void silentServiceEndsAtTheTimeLimit();
    void nestedRequestDuringAccessTicketRequest_data();
    void nestedRequestDuringAccessTicketRequest();
    void finishedReplyOutlivesItsLimitInANestedWait_data();
    void finishedReplyOutlivesItsLimitInANestedWait();
    void systemProxyCarriesRequestsElsewhere();

private:
    // Whether a request to the sandbox's cloud service gets through with the trust in force.
    bool reachesTheService();

    // Scratch folder for the CA file cases. It lives for the whole run, so whatever one test
    // leaves in it is still there for the next.
    QTemporaryDir m_tempDir;
    // One service process for all tests. Its ticket settings, planted behaviour and request record
    // outlive a single test, which is why init puts them back.
    SandboxProcess m_sandbox;
    CloudApi m_api;
};

// A failed check here makes Qt Test skip all the tests, since none can run without the sandbox and
// its seeded accounts.
void TestCloudTransport::initTestCase()
{
    QVERIFY(m_tempDir.isValid());
    QVERIFY(CloudFixture::startSandbox(m_sandbox, { QStringLiteral("--seed"), seedFile }));
}

void TestCloudTransport::init()
{
    // The trust belongs to the process and not to m_api, so a test that names another CA file, or
    // none, would otherwise change the outcome of the tests after it.
    NetworkAccess::setCaFile(m_sandbox.caFile());
    m_sandbox.control("POST", QStringLiteral("/cloud/tickets?access=3600&refresh=3600"));
    CloudFixture::reset(m_sandbox);
    // Replacing the client drops its tickets, its remembered credentials and any shortened time
    // limit. Tests that expect a null ticket at their start depend on this.
    m_api = CloudApi(m_sandbox.apiBaseUrl());
}

// Walks the whole sequence once: credentials buy a refresh ticket, the refresh ticket buys an
// access ticket, and the access ticket opens the data calls. The recorded requests then show which
// ticket went with which call.
void TestCloudTransport::ticketFlowCarriesTheBearer()
{
    QVERIFY(m_api.refreshTicket.isNull());
    QVERIFY(m_api.accessTicket.isNull());
    QVERIFY(m_api.getRefreshTicket(
        QStringLiteral("ops"), QStringLiteral("pw-secret-1234"), QStringLiteral("ACME")));
    QVERIFY(!m_api.refreshTicket.isEmpty());
    // Getting a refresh ticket does not fetch an access ticket along with it; that stays a
    // separate call.
    QVERIFY(m_api.accessTicket.isNull());
    QVERIFY(m_api.getAccessTicket());
    QVERIFY(!m_api.accessTicket.isEmpty());
    QVERIFY(m_api.accessTicket != m_api.refreshTicket);
    QList<site> sites;
    QList<location> locations;
    QVERIFY(m_api.getSitesAndLocations(QStringLiteral("SYS-1"), &sites, &locations));
    QCOMPARE(sites.size(), 1);

    const QJsonArray requests = CloudFixture::requests(m_sandbox);
    QCOMPARE(CloudFixture::paths(requests),
        QStringList({ QStringLiteral("/api/token/refresh"), QStringLiteral("/api/token"), sitesPath,
            QStringLiteral("/api/locations/GetLocations") }));
    // A missing header gives an undefined value, while a header sent without content gives an
    // empty string. Tests for absence must therefore use isUndefined(), because toString() yields
    // an empty text for both.
    const auto header
        = [&](int i, const char *name) { return requests[i][QLatin1String("headers")][QLatin1String(name)]; };
    QVERIFY(header(0, "authorization").isUndefined());
    QCOMPARE(header(0, "content-type").toString(), QStringLiteral("application/json"));
    QCOMPARE(requests[0][QLatin1String("method")].toString(), QStringLiteral("POST"));
    // The body is a JSON string, with its outer double quotes, whose content is an object written
    // with single quotes. Both layers are part of what the service expects.
    QCOMPARE(requests[0][QLatin1String("body")].toString(),
        QStringLiteral("\"{'username':'ops','password':'pw-secret-1234','customerCode':'ACME'}\""));
    // The access ticket request is the one call that carries the refresh ticket as its bearer. The
    // loop below checks that the two data calls, requests 2 and 3, carry the access ticket
    // instead.
    QCOMPARE(header(1, "authorization").toString(), QString(QStringLiteral("Bearer ") + m_api.refreshTicket));
    QCOMPARE(header(1, "content-type").toString(), QStringLiteral("text/plain"));
    QCOMPARE(requests[1][QLatin1String("method")].toString(), QStringLiteral("GET"));
    for (int i = 2; i < 4; ++i) {
        QCOMPARE(
            header(i, "authorization").toString(), QString(QStringLiteral("Bearer ") + m_api.accessTicket));
        QCOMPARE(header(i, "content-type").toString(), QStringLiteral("application/json"));
        QCOMPARE(header(i, "cache-control").toString(), QStringLiteral("no-cache"));
    }
}

void TestCloudTransport::authorizationHeader_data()
{
    QTest::addColumn<QString>("ticket");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("value");
    // A null ticket and an empty one are different cases: null sends no header at all, while an
    // empty text still sends the scheme. Code that tested isEmpty() where isNull() is meant would
    // merge the first two rows.
    QTest::newRow("unset ticket: no header") << QString() << false << QString();
    // The server trims the trailing space of "Bearer ".
    QTest::newRow("empty ticket: bare scheme") << QStringLiteral("") << true << QStringLiteral("Bearer");
    QTest::newRow("ticket") << QStringLiteral("t-1") << true << QStringLiteral("Bearer t-1");
}

void TestCloudTransport::authorizationHeader()
{
    QFETCH(QString, ticket);
    QFETCH(bool, present);
    QFETCH(QString, value);
    m_api.accessTicket = ticket;
    // The canned reply is served without a ticket check, so the rows with no ticket or an invented
    // one get an answer too and only the header differs between them.
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + sitesPath, "[]");
    QCOMPARE(m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("sites/GetSites?systemid="),
                 std::nullopt, QStringLiteral("application/json"), false, 0),
        QByteArray("[]"));
    const QJsonValue header
        = CloudFixture::requests(m_sandbox)[0][QLatin1String("headers")][QLatin1String("authorization")];
    QCOMPARE(!header.isUndefined(), present);
    QCOMPARE(header.toString(), value);
}

// The presence of a body decides the method, not its content or the URL: an empty text that is
// present still makes a POST. The "é" in the last row also checks that a body outside ASCII
// arrives unchanged.
void TestCloudTransport::bodySelectsTheMethod_data()
{
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("method");
    QTest::newRow("no body: GET, even to the send-alert URL") << false << QString() << QStringLiteral("GET");
    QTest::newRow("empty body: POST") << true << QString() << QStringLiteral("POST");
    QTest::newRow("body: POST") << true << QStringLiteral("{\"a\":\"é\"}") << QStringLiteral("POST");
}

void TestCloudTransport::bodySelectsTheMethod()
{
    QFETCH(bool, hasBody);
    QFETCH(QString, body);
    QFETCH(QString, method);
    const QString path = QStringLiteral("/api/alertgroups/InitAlertGroup");
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + path, "ok");
    // std::nullopt means no body and an engaged but empty QString means an empty body. Passing the
    // plain QString for both would turn the GET row into a POST.
    const std::optional<QString> sent = hasBody ? std::optional<QString>(body) : std::nullopt;
    QCOMPARE(m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("alertgroups/InitAlertGroup"), sent,
                 QStringLiteral("application/json"), false, 0),
        QByteArray("ok"));
    const QJsonObject request = CloudFixture::requests(m_sandbox)[0].toObject();
    QCOMPARE(request[QLatin1String("method")].toString(), method);
    QCOMPARE(request[QLatin1String("body")].toString(), body);
}

void TestCloudTransport::refreshTicketBodyKeepsItsStructure_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("body");
    QTest::newRow("plain") << QStringLiteral("ops") << QStringLiteral("pw-secret-1234")
                           << QStringLiteral(
                                  "\"{'username':'ops','password':'pw-secret-1234','customerCode':'ACME'}\"");
    QTest::newRow("quotes and backslashes")
        << QStringLiteral("o'neil \"the\" \\ desk") << QStringLiteral("p'w\"\\x")
        << QStringLiteral(
               "\"{'username':'o\\\\'neil \\\"the\\\" \\\\\\\\ desk','password':'p\\\\'w\\\"\\\\\\\\x',"
               "'customerCode':'ACME'}\"");
}

// Checks the text in three ways: as the static function builds it, by a login that succeeds only
// if the service reads back the seeded name and password, and as it was recorded on arrival. A row
// added here needs a matching account in the seed file.
void TestCloudTransport::refreshTicketBodyKeepsItsStructure()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, body);
    QCOMPARE(CloudApi::refreshTicketBody(user, password, QStringLiteral("ACME")), body);
    // The service reads the same three values back: the login succeeds.
    QVERIFY(m_api.getRefreshTicket(user, password, QStringLiteral("ACME")));
    QCOMPARE(CloudFixture::requests(m_sandbox)[0][QLatin1String("body")].toString(), body);
}

// The first data call gets a 401, the client fetches a new access ticket with its refresh ticket,
// repeats the call and goes on to the locations with the new ticket. That makes four requests with
// a single renewal, and the caller sees only success.
void TestCloudTransport::expiredAccessTicketIsRenewedOnce()
{
    QVERIFY(CloudFixture::logIn(
        m_api, QStringLiteral("ops"), QStringLiteral("pw-secret-1234"), QStringLiteral("ACME")));
    const QString oldTicket = m_api.accessTicket;
    // Only the access ticket expires. The refresh ticket stays valid, so the renewal needs one
    // ticket request and no new login.
    m_sandbox.control("POST", QStringLiteral("/cloud/tickets/expire?kind=access"));
    // Clears the record of the login, so that index 0 below is the refused sites request. The
    // reset does not revive the expired ticket.
    CloudFixture::reset(m_sandbox);
    LogCapture log;
    QList<site> sites;
    QList<location> locations;
    QVERIFY(m_api.getSitesAndLocations(QStringLiteral("SYS-1"), &sites, &locations));
    QCOMPARE(sites.size(), 1);
    QVERIFY(m_api.accessTicket != oldTicket);

    const QJsonArray requests = CloudFixture::requests(m_sandbox);
    QCOMPARE(CloudFixture::paths(requests),
        QStringList({ sitesPath, QStringLiteral("/api/token"), sitesPath,
            QStringLiteral("/api/locations/GetLocations") }));
    QCOMPARE(requests[0][QLatin1String("status")].toInt(), 401);
    QCOMPARE(requests[2][QLatin1String("headers")][QLatin1String("authorization")].toString(),
        QString(QStringLiteral("Bearer ") + m_api.accessTicket));
    QCOMPARE(log.count(QStringLiteral("Attempt get tickets")), 1);
    QCOMPARE(log.count(QStringLiteral("WEB REQUEST FAILED - Count 1")), 1);
    QCOMPARE(log.count(QStringLiteral("Retries unsuccessful")), 0);
}

// A 401 on the retry triggers a renewal as well, although no third attempt follows: sites, token,
// sites, token, then an empty reply. The client is left with a new ticket for its next call.
void TestCloudTransport::twice401RenewsAfterEachAttempt()
{
    QVERIFY(CloudFixture::logIn(
        m_api, QStringLiteral("ops"), QStringLiteral("pw-secret-1234"), QStringLiteral("ACME")));
    CloudFixture::reset(m_sandbox);
    // The refusals are planted and do not depend on the ticket, so the renewed ticket is turned
    // down as well.
    m_sandbox.control("POST", QStringLiteral("/cloud/fail?status=401&count=2&path=") + sitesPath);
    LogCapture log;
    QCOMPARE(m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("sites/GetSites?systemid=SYS-1"),
                 std::nullopt, QStringLiteral("application/json"), false, 0),
        QByteArray());
    QCOMPARE(CloudFixture::paths(CloudFixture::requests(m_sandbox)),
        QStringList({ sitesPath, QStringLiteral("/api/token"), sitesPath, QStringLiteral("/api/token") }));
    QCOMPARE(log.count(QStringLiteral("Attempt get tickets")), 2);
    QCOMPARE(log.count(QStringLiteral("Get tickets!")), 2);
    QCOMPARE(log.count(QStringLiteral("WEB REQUEST FAILED - Count 1")), 1);
    // This shorter text would also match a line for a second count. One hit in total shows that
    // the second failure is reported only by the "Retries unsuccessful" line.
    QCOMPARE(log.count(QStringLiteral("WEB REQUEST FAILED - Count")), 1);
    QCOMPARE(log.count(QStringLiteral("WEB REQUEST FAILED - Retries unsuccessful")), 1);
    QCOMPARE(log.count(QStringLiteral("Error: ")), 2);
}

// A renewal itself goes through /api/token, so renewing because of a 401 from that path would lead
// back into the same request. A refused ticket request is therefore just repeated once and then
// given up.
void TestCloudTransport::ticketRequestIsNeverRenewed()
{
    QVERIFY(m_api.getRefreshTicket(
        QStringLiteral("ops"), QStringLiteral("pw-secret-1234"), QStringLiteral("ACME")));
    const QString refresh = m_api.refreshTicket;
    CloudFixture::reset(m_sandbox);
    m_sandbox.control("POST", QStringLiteral("/cloud/fail?status=401&count=2&path=/api/token"));
    LogCapture log;
    QVERIFY(!m_api.getAccessTicket());
    QVERIFY(m_api.accessTicket.isNull());
    QCOMPARE(m_api.refreshTicket, refresh);
    QCOMPARE(CloudFixture::paths(CloudFixture::requests(m_sandbox)),
        QStringList({ QStringLiteral("/api/token"), QStringLiteral("/api/token") }));
    QCOMPARE(log.count(QStringLiteral("Attempt get tickets")), 0);
    QCOMPARE(log.count(QStringLiteral("Failed to get access ticket")), 1);

    // Wrong credentials: a failed refresh-ticket request keeps the previous ticket.
    QVERIFY(!m_api.getRefreshTicket(QStringLiteral("ops"), QStringLiteral("wrong"), QStringLiteral("ACME")));
    QCOMPARE(m_api.refreshTicket, refresh);
    // The capture has been running since before the first failure, so this zero covers both the
    // access and the refresh ticket request.
    QCOMPARE(log.count(QStringLiteral("Attempt get tickets")), 0);
    QCOMPARE(log.count(QStringLiteral("Failed to get refresh ticket")), 1);
}

// getTickets first tries the refresh ticket it holds and falls back to the remembered credentials
// only when that fails. The three parts cover a ticket that still works, one that is rejected
// while the credentials are good, and both rejected.
void TestCloudTransport::rejectedRefreshTicketLogsInAgain()
{
    QVERIFY(CloudFixture::logIn(
        m_api, QStringLiteral("ops"), QStringLiteral("pw-secret-1234"), QStringLiteral("ACME")));
    // A working refresh ticket: one ticket call.
    CloudFixture::reset(m_sandbox);
    QVERIFY(m_api.getTickets());
    QCOMPARE(CloudFixture::paths(CloudFixture::requests(m_sandbox)),
        QStringList({ QStringLiteral("/api/token") }));

    // A rejected one: access (retried), refresh with the remembered credentials, access.
    const QString oldRefresh = m_api.refreshTicket;
    // Ends the refresh ticket too, so the access ticket request fails on both of its attempts
    // before the client logs in again. This explains the two token requests ahead of the refresh
    // request below.
    m_sandbox.control("POST", QStringLiteral("/cloud/tickets/expire?kind=all"));
    CloudFixture::reset(m_sandbox);
    QVERIFY(m_api.getTickets());
    QCOMPARE(CloudFixture::paths(CloudFixture::requests(m_sandbox)),
        QStringList({ QStringLiteral("/api/token"), QStringLiteral("/api/token"),
            QStringLiteral("/api/token/refresh"), QStringLiteral("/api/token") }));
    QVERIFY(m_api.refreshTicket != oldRefresh);
    QVERIFY(!m_api.accessTicket.isEmpty());

    // Remembered credentials rejected too.
    m_api.setCredentials({ QStringLiteral("ops"), QStringLiteral("changed"), QStringLiteral("ACME") });
    m_sandbox.control("POST", QStringLiteral("/cloud/tickets/expire?kind=all"));
    QVERIFY(!m_api.getTickets());
    // When even the login fails, the access ticket held until then is gone. The next request then
    // sends no header instead of a ticket known to be rejected.
    QVERIFY(m_api.accessTicket.isNull());
}

// An empty result stands for failure. In the last row two attempts use up two of the three planted
// failures; the third is never reached, which shows that the client stops after one retry.
void TestCloudTransport::failuresAreRetriedOnce_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("failures");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("500 once: the retry answers") << 500 << 1 << QByteArray("[]");
    QTest::newRow("500 twice: empty") << 500 << 2 << QByteArray();
    QTest::newRow("404 once: the retry answers") << 404 << 1 << QByteArray("[]");
    QTest::newRow("503 three times: two requests, empty") << 503 << 3 << QByteArray();
}

void TestCloudTransport::failuresAreRetriedOnce()
{
    QFETCH(int, status);
    QFETCH(int, failures);
    QFETCH(QByteArray, result);
    // The planted failures are served before the canned reply. With one failure the first attempt
    // gets the error status and the second gets "[]"; with two or more the canned reply is never
    // used.
    m_sandbox.control("POST",
        QStringLiteral("/cloud/fail?path=%1&status=%2&count=%3").arg(sitesPath).arg(status).arg(failures));
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + sitesPath, "[]");
    LogCapture log;
    QCOMPARE(m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("sites/GetSites?systemid="),
                 std::nullopt, QStringLiteral("application/json"), false, 0),
        result);
    // Two requests in every row: either the first fails and the second answers, or both fail. No
    // ticket request is among them, as only a 401 leads to a renewal.
    QCOMPARE(CloudFixture::requests(m_sandbox).size(), 2);
    QCOMPARE(log.count(QStringLiteral("Attempt get tickets")), 0);
}

// Characters that separate parts of a URL must be encoded inside a value, or the value would end
// early: a raw "a&b" would arrive as "a" plus a second parameter. Text outside ASCII is encoded
// byte by byte from UTF-8, so "ü" becomes %C3%BC.
void TestCloudTransport::queryValuesArePercentEncoded_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("ampersand") << QStringLiteral("a&b") << QStringLiteral("a%26b");
    QTest::newRow("space") << QStringLiteral("front desk") << QStringLiteral("front%20desk");
    QTest::newRow("quotes") << QStringLiteral("o'neil \"x\"") << QStringLiteral("o%27neil%20%22x%22");
    QTest::newRow("non-ASCII") << QStringLiteral("Zürich-Süd") << QStringLiteral("Z%C3%BCrich-S%C3%BCd");
    QTest::newRow("separators") << QStringLiteral("x=1#y?z/+") << QStringLiteral("x%3D1%23y%3Fz%2F%2B");
}

void TestCloudTransport::queryValuesArePercentEncoded()
{
    QFETCH(QString, value);
    QFETCH(QString, encoded);
    // The credentials hold the user name, password and customer code in that order. getClientData
    // takes its two query values from the name and the code, so both are set to the value under
    // test.
    m_api.setCredentials({ value, QString(), value });
    // Answers any path, with enough replies for the five requests that follow. The results of the
    // calls are ignored, since only the URLs they send matter here.
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=*&count=10"), "[]");
    ClientData data;
    m_api.getClientData(&data);
    m_api.getAlertGroups(value, value, value, false);
    QList<site> sites;
    QList<location> locations;
    m_api.getSitesAndLocations(value, &sites, &locations);
    m_api.getActiveAlerts(value, value);

    const QJsonArray requests = CloudFixture::requests(m_sandbox);
    // The target is the URL as it was sent, still encoded, and shows the client's encoding. The
    // decoded query checked at the end shows that the service gets the original value back in one
    // piece.
    QStringList targets;
    for (const QJsonValue &request : requests)
        targets << request[QLatin1String("target")].toString();
    const QString e = encoded;
    QCOMPARE(targets,
        QStringList({ QStringLiteral("/api/client/GetClientID?username=") + e + QStringLiteral("&code=") + e,
            QStringLiteral("/api/alertgroups/GetAlertgroups?clientid=") + e + QStringLiteral("&locationid=")
                + e + QStringLiteral("&systemid=") + e,
            QStringLiteral("/api/sites/GetSites?systemid=") + e,
            QStringLiteral("/api/locations/GetLocations?systemid=") + e,
            QStringLiteral("/api/alertgroups/ActiveAlerts?clientid=") + e + QStringLiteral("&systemid=")
                + e }));
    // Each reaches the service as one value.
    QCOMPARE(requests[0][QLatin1String("query")][QLatin1String("username")].toString(), value);
    QCOMPARE(requests[1][QLatin1String("query")][QLatin1String("locationid")].toString(), value);
}

// A body that is one JSON string is decoded as such. Anything else loses its first and last byte
// and has its slashes rewritten, and the rows at the end pin that behaviour down.
void TestCloudTransport::unwrapping_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("plain content") << QByteArray("\"abc\"") << QByteArray("abc");
    QTest::newRow("slash") << QByteArray("\"a/b\"") << QByteArray("a/b");
    QTest::newRow("escaped slash") << QByteArray("\"a\\/b\"") << QByteArray("a/b");
    QTest::newRow("quote") << QByteArray("\"say \\\"hi\\\"\"") << QByteArray("say \"hi\"");
    QTest::newRow("backslash") << QByteArray("\"c:\\\\temp\"") << QByteArray("c:\\temp");
    // Only one layer of escaping may go. The quotes around run arrive as \\\" and leave as \" so
    // the result is still a valid JSON document. Removing every backslash would end the message
    // text early.
    QTest::newRow("document with a quoted message")
        << QByteArray("\"[{\\\"message\\\":\\\"He said \\\\\\\"run\\\\\\\"\\\"}]\"")
        << QByteArray("[{\"message\":\"He said \\\"run\\\"\"}]");
    QTest::newRow("non-ASCII escape") << QByteArray("\"caf\\u00e9\"") << QByteArray("caf\xc3\xa9");
    QTest::newRow("empty string") << QByteArray("\"\"") << QByteArray();
    QTest::newRow("empty body") << QByteArray() << QByteArray();
    // One byte cannot lose both a first and a last byte, so the result is empty. The same holds
    // for the lone quote in the next row.
    QTest::newRow("one byte") << QByteArray("x") << QByteArray();
    QTest::newRow("lone quote") << QByteArray("\"") << QByteArray();
    // Not a JSON string: the old unwrapping.
    QTest::newRow("bare array") << QByteArray("[1,2]") << QByteArray("1,2");
    // Traced: "(a\b/c)" loses its outer bytes and becomes "a\b/c", the backslash is removed,
    // giving "ab/c", and the slash is then escaped, giving "ab\/c". A JSON string takes the
    // opposite way with slashes, as the "escaped slash" row shows.
    QTest::newRow("bare text with slash and backslash") << QByteArray("(a\\b/c)") << QByteArray("ab\\/c");
    QTest::newRow("two strings") << QByteArray("\"a\",\"b\"") << QByteArray("a\",\"b");
}

// Checks the static function first and then the same bytes through a request. With raw=1 the
// sandbox sends them untouched; without it the text is wrapped as a JSON string, which is why a
// canned "[]" in other tests comes back with its brackets.
void TestCloudTransport::unwrapping()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, result);
    QCOMPARE(CloudApi::unwrapReply(body), result);
    // The same through a real reply.
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?raw=1&path=") + sitesPath, body);
    QCOMPARE(m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("sites/GetSites?systemid="),
                 std::nullopt, QStringLiteral("application/json"), false, 0),
        result);
}

// The capture starts before the login, so it covers the first ticket requests, the client data, a
// renewal, a fresh login and a refused login.
void TestCloudTransport::secretsNeverReachTheLog()
{
    LogCapture log;
    QVERIFY(CloudFixture::logIn(
        m_api, QStringLiteral("ops"), QStringLiteral("pw-secret-1234"), QStringLiteral("ACME")));
    ClientData data;
    QVERIFY(m_api.getClientData(&data));
    // Shows that the passwords really arrived in this run. Without this, their absence from the
    // log would prove nothing.
    QCOMPARE(data.clientOptionsPassword, QStringLiteral("opt-secret-4711"));
    QCOMPARE(data.exitPassword, QStringLiteral("exit-secret-0815"));
    // The renewal below replaces both tickets, so the first pair is kept and the search covers old
    // and new values alike.
    const QString firstAccess = m_api.accessTicket;
    const QString firstRefresh = m_api.refreshTicket;
    // Renewal through a 401 and through a fresh login, and a failed login.
    m_sandbox.control("POST", QStringLiteral("/cloud/tickets/expire?kind=all"));
    // With all tickets expired this single call gets a 401, fails to renew, logs in again with the
    // remembered credentials and repeats the request, so each of these steps has had its chance to
    // log.
    QVERIFY(m_api.getClientData(&data));
    QVERIFY(!m_api.getRefreshTicket(
        QStringLiteral("ops"), QStringLiteral("pw-secret-wrong"), QStringLiteral("ACME")));

    // These two texts must be present; otherwise a capture that caught nothing would pass the
    // search for secrets.
    QVERIFY(log.contains(QStringLiteral("client data")));
    QVERIFY(log.contains(QStringLiteral("Making API request:")));
    // "pw-secret" is the common start of the right and the wrong password, so one entry finds
    // either. The last three entries are names and not values: the header scheme and the password
    // fields must not appear either.
    const QStringList secrets { QStringLiteral("pw-secret"), firstAccess, firstRefresh, m_api.accessTicket,
        m_api.refreshTicket, QStringLiteral("opt-secret-4711"), QStringLiteral("exit-secret-0815"),
        QStringLiteral("Bearer"), QStringLiteral("ClientOptPwd"), QStringLiteral("exitPassword") };
    for (const QString &secret : secrets)
        QVERIFY2(!log.contains(secret), qPrintable(secret));
}

// The two rows that succeed show that the service's certificate is accepted both for the address
// and for the host name. The other three leave the sandbox's CA out of the trust in different
// ways, and a missing file must end in refusal rather than in no check at all.
void TestCloudTransport::serverMustBeSignedByTrustedCa_data()
{
    QTest::addColumn<QString>("caFile"); // "ours", "other", "none", "missing"
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("our CA, by address") << QStringLiteral("ours") << QStringLiteral("127.0.0.1") << true;
    QTest::newRow("our CA, by name") << QStringLiteral("ours") << QStringLiteral("localhost") << true;
    QTest::newRow("no extra CA") << QStringLiteral("none") << QStringLiteral("127.0.0.1") << false;
    QTest::newRow("another sandbox's CA") << QStringLiteral("other") << QStringLiteral("127.0.0.1") << false;
    QTest::newRow("CA file missing") << QStringLiteral("missing") << QStringLiteral("127.0.0.1") << false;
}

void TestCloudTransport::serverMustBeSignedByTrustedCa()
{
    QFETCH(QString, caFile);
    QFETCH(QString, host);
    QFETCH(bool, succeeds);
    // Started only for the "other" row, but declared here so that it is still running when the
    // request goes out. The "ours" row has no branch because init has already named this sandbox's
    // CA.
    SandboxProcess other;
    if (caFile == QLatin1String("other")) {
        QVERIFY(other.start());
        NetworkAccess::setCaFile(other.caFile());
    } else if (caFile == QLatin1String("none")) {
        NetworkAccess::setCaFile(QString());
    } else if (caFile == QLatin1String("missing")) {
        NetworkAccess::setCaFile(m_tempDir.filePath(QStringLiteral("absent.pem")));
    }
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?count=2&path=") + sitesPath, "ok");
    const QString url = QStringLiteral("https://%1:%2/api/sites/GetSites?systemid=")
                            .arg(host)
                            .arg(m_sandbox.port(QStringLiteral("api")));
    LogCapture log;
    const QByteArray reply
        = m_api.apiRequest(url, std::nullopt, QStringLiteral("application/json"), false, 0);
    QCOMPARE(reply, succeeds ? QByteArray("ok") : QByteArray());
    // A refused connection is retried like any other failure, so it logs one error for each of the
    // two attempts.
    if (!succeeds)
        QCOMPARE(log.count(QStringLiteral("Error: ")), 2);
}

bool TestCloudTransport::reachesTheService()
{
    // The canned reply needs no ticket, so the result depends on the connection alone. A refused
    // connection gives an empty reply, which differs from "ok".
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?count=2&path=") + sitesPath, "ok");
    const bool reached = m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("sites/GetSites?systemid="),
                             std::nullopt, QStringLiteral("application/json"), false, 0)
        == "ok";
    CloudFixture::reset(m_sandbox);
    return reached;
}

// A relative name is resolved against the folder of the installation file and never against the
// working directory. The copy is the only CA file in the test's folder, so a row succeeds only if
// the name leads to it.
void TestCloudTransport::caFileLiesBesideTheInstallationFile_data()
{
    QTest::addColumn<QString>("value"); // as the installation names it; "@" stands for the test's folder
    QTest::addColumn<QString>("copy"); // where the CA lies, in the test's folder; empty: nowhere
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("beside the installation file")
        << QStringLiteral("ca.pem") << QStringLiteral("install/ca.pem") << true;
    QTest::newRow("in a subfolder") << QStringLiteral("certs/ca.pem")
                                    << QStringLiteral("install/certs/ca.pem") << true;
    QTest::newRow("in a neighbouring folder")
        << QStringLiteral("../shared/ca.pem") << QStringLiteral("shared/ca.pem") << true;
    QTest::newRow("absolute") << QStringLiteral("@/shared/ca.pem") << QStringLiteral("shared/ca.pem") << true;
    // The working directory holds a copy, but the installation's folder does not.
    QTest::newRow("only in the working directory")
        << QStringLiteral("ca.pem") << QStringLiteral("elsewhere/work/ca.pem") << false;
    QTest::newRow("none named: the system's CAs only")
        << QString() << QStringLiteral("install/ca.pem") << false;
}

void TestCloudTransport::caFileLiesBesideTheInstallationFile()
{
    QFETCH(QString, value);
    QFETCH(QString, copy);
    QFETCH(bool, succeeds);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir dir(root.path());
    QVERIFY(dir.mkpath(QStringLiteral("install")) && dir.mkpath(QStringLiteral("elsewhere/work")));
    // QFile::copy does not create folders, so the one that takes the copy must exist first. The
    // installation file itself is never written, because only its path is used.
    QVERIFY(dir.mkpath(QFileInfo(dir.filePath(copy)).path()));
    QVERIFY(QFile::copy(m_sandbox.caFile(), dir.filePath(copy)));
    const QString installationFile = dir.filePath(QStringLiteral("install/sconfig.ini"));
    value.replace(QLatin1Char('@'), root.path());

    // The working directory belongs to the process. It is put back before the first check after
    // the request, because a failed check returns at once and would leave later tests in a folder
    // about to be deleted.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.filePath(QStringLiteral("elsewhere/work"))));
    const QString resolved = NetworkAccess::resolveCaFile(value, installationFile);
    NetworkAccess::setCaFile(resolved);
    const bool reached = reachesTheService();
    QDir::setCurrent(previous);
    QCOMPARE(reached, succeeds);
    // Canonical paths are compared because "../shared/ca.pem" may resolve to a path that still
    // contains "install/..", which is the same file under another spelling.
    if (succeeds)
        QCOMPARE(QFileInfo(resolved).canonicalFilePath(), QFileInfo(dir.filePath(copy)).canonicalFilePath());
    // An empty name must stay empty. Joined to the installation folder it would become a path and
    // no longer mean that no CA file is named.
    if (value.isEmpty())
        QVERIFY(resolved.isEmpty());
}

void TestCloudTransport::caFileIsReadOnce()
{
    const QString path = m_tempDir.filePath(QStringLiteral("once.pem"));
    // QFile::copy refuses to overwrite, so a file left by an earlier pass would make the copy
    // fail.
    QFile::remove(path);
    QVERIFY(QFile::copy(m_sandbox.caFile(), path));
    NetworkAccess::setCaFile(path);
    QVERIFY(reachesTheService());

    // Replaced after it was read: the trust stays as it was until the file is named again.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("not a certificate\n");
    file.close();
    QVERIFY(reachesTheService());
    // The path is the same as before, yet naming it must read the file again. Skipping the work
    // for an unchanged path would keep the old trust and break the last check.
    NetworkAccess::setCaFile(path);
    QVERIFY(!reachesTheService());
}

void TestCloudTransport::systemRootsStayBesideTheCaFile_data()
{
    QTest::addColumn<bool>("bundle"); // whether the store also keeps all its roots in one file
    QTest::newRow("a file per root and a bundle") << true;
    QTest::newRow("a file per root only") << false;
}

// A CA file adds to the system's roots and does not replace them, although the system's store is
// no longer read at start. The check runs in a child process that sees a system store of its own:
// a folder holding only another sandbox's CA, bound over /etc/ssl/certs in a private mount
// namespace.
void TestCloudTransport::systemRootsStayBesideTheCaFile()
{
    // This function plays two roles. The parent prepares a certificate store, then starts this
    // same executable for one row with the store mounted; the child finds the environment variable
    // set, makes the actual checks and returns early.
    QFETCH(bool, bundle);
    const QByteArray childUrl = qgetenv("SENTREL_TEST_SYSTEM_SIGNED_URL");
    const auto reply = [this](const QString &url) {
        return m_api.apiRequest(url, std::nullopt, QStringLiteral("application/json"), false, 0);
    };
    // In the child, m_sandbox is a sandbox of its own, started by the child's initTestCase, while
    // the URL leads to the parent's second sandbox, whose CA is the only root in the mounted
    // store. With the CA file named both services must answer; without it only the one signed by
    // the store's root.
    if (!childUrl.isEmpty()) {
        const QString url = QString::fromUtf8(childUrl);
        NetworkAccess::setCaFile(m_sandbox.caFile());
        QCOMPARE(reply(url), QByteArray("system-signed"));
        QVERIFY(reachesTheService());
        NetworkAccess::setCaFile(QString());
        QCOMPARE(reply(url), QByteArray("system-signed"));
        QVERIFY(!reachesTheService());
        return;
    }

    // Some containers allow no namespaces of one's own (unshare itself is refused there).
    QProcess probe;
    // The options ask for a user namespace in which the caller counts as root, and a mount
    // namespace. Together they let the child mount over a system folder without real privileges
    // and without other processes seeing it.
    probe.start(QStringLiteral("unshare"), { QStringLiteral("-rm"), QStringLiteral("true") });
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        QSKIP("no private mount namespace on this machine");

    SandboxProcess systemSigned;
    QVERIFY(systemSigned.start());
    // Ten replies leave room for the child's two requests and their possible retries.
    systemSigned.control("POST", QStringLiteral("/cloud/reply?count=10&path=") + sitesPath, "system-signed");
    // OpenSSL finds a root in a folder by a file name made of the hash of its subject and a
    // number, starting at ".0" for the first certificate with that hash. Without the link below
    // the root would lie in the folder but not be found that way.
    QProcess hash;
    hash.start(QStringLiteral("openssl"),
        { QStringLiteral("x509"), QStringLiteral("-subject_hash"), QStringLiteral("-noout"),
            QStringLiteral("-in"), systemSigned.caFile() });
    QVERIFY(hash.waitForFinished(10000) && hash.exitCode() == 0);
    QTemporaryDir storeDir;
    QVERIFY(storeDir.isValid());
    const QDir store(storeDir.path());
    // Laid out as the system keeps it: each root under its own name and under its subject's hash,
    // and on most systems all of them in one bundle too.
    const QString hashed = QString::fromLatin1(hash.readAllStandardOutput().trimmed()) + QStringLiteral(".0");
    QVERIFY(QFile::copy(systemSigned.caFile(), store.filePath(QStringLiteral("sandbox-root.pem"))));
    // The link target is relative, so it also resolves inside the folder once that is mounted at
    // another path.
    QVERIFY(QFile::link(QStringLiteral("sandbox-root.pem"), store.filePath(hashed)));
    if (bundle)
        QVERIFY(QFile::copy(systemSigned.caFile(), store.filePath(QStringLiteral("ca-certificates.crt"))));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SENTREL_TEST_SYSTEM_SIGNED_URL"),
        QStringLiteral("https://127.0.0.1:%1/api/sites/GetSites?systemid=")
            .arg(systemSigned.port(QStringLiteral("api"))));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Tells a refused mount from a failed test. The child runs a single row and Qt Test exits with
    // the number of failures, so the test itself cannot end with 77.
    const int noNamespace = 77;
    // Qt Test accepts "function:row" as an argument, which limits the child to the row the parent
    // is running.
    const QString row
        = QStringLiteral("systemRootsStayBesideTheCaFile:") + QString::fromUtf8(QTest::currentDataTag());
    // The texts after the script become $0 to $3, so the store is $1, the executable $2 and the
    // row $3. Passing them as quoted arguments keeps the spaces in the row's name intact. The exec
    // replaces the shell, so the exit code seen here is the test's own.
    child.start(QStringLiteral("unshare"),
        { QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("mount --bind \"$1\" /etc/ssl/certs || exit %1; exec \"$2\" \"$3\"")
                .arg(noNamespace),
            QStringLiteral("sh"), store.path(), QCoreApplication::applicationFilePath(), row });
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    if (child.error() == QProcess::FailedToStart || child.exitCode() == noNamespace)
        QSKIP("no private mount namespace on this machine");
    QVERIFY2(
        child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.right(3000).constData());
    // An exit code of 0 is not enough, because a skipped test ends with it too. The PASS line for
    // exactly this row proves that the child's checks ran.
    const QByteArray passed = QByteArray("PASS   : TestCloudTransport::systemRootsStayBesideTheCaFile(")
        + QTest::currentDataTag() + ')';
    QVERIFY2(output.contains(passed), output.right(3000).constData());
}

// The limit holds for each attempt and not for the call as a whole: with 1000 ms and one retry the
// call takes at least 2000 ms. The upper bound shows that it did not wait for the service, which
// holds both answers back for 60 seconds.
void TestCloudTransport::silentServiceEndsAtTheTimeLimit()
{
    QCOMPARE(CloudApi().timeLimit(), 30000);
    m_api.setTimeLimit(1000);
    m_sandbox.control("POST", QStringLiteral("/cloud/delay?ms=60000&count=2&path=") + sitesPath);
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("sites/GetSites?systemid="),
                 std::nullopt, QStringLiteral("application/json"), false, 0),
        QByteArray());
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(timer.elapsed() >= 2000);
    QCOMPARE(log.count(QStringLiteral("no answer within 1000 ms")), 2);
    QCOMPARE(log.count(QStringLiteral("WEB REQUEST FAILED - Retries unsuccessful")), 1);
}

void TestCloudTransport::nestedRequestDuringAccessTicketRequest_data()
{
    QTest::addColumn<bool>("hadAccessTicket");
    QTest::newRow("first access ticket: no header") << false;
    QTest::newRow("renewal: the access ticket in use") << true;
}

// Waiting for a reply lets timers and other slots run, so a second request can start while the
// first is still open. The refresh ticket must be tied to the ticket request itself; placed in
// accessTicket for the duration, it would go out with the nested request too.
void TestCloudTransport::nestedRequestDuringAccessTicketRequest()
{
    QFETCH(bool, hadAccessTicket);
    QVERIFY(m_api.getRefreshTicket(
        QStringLiteral("ops"), QStringLiteral("pw-secret-1234"), QStringLiteral("ACME")));
    if (hadAccessTicket)
        QVERIFY(m_api.getAccessTicket());
    const QString before = m_api.accessTicket;
    const QString refresh = m_api.refreshTicket;
    CloudFixture::reset(m_sandbox);
    m_sandbox.control("POST", QStringLiteral("/cloud/delay?ms=1500&path=/api/token"));
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + sitesPath, "[]");

    // Another slot asks the service while the ticket request waits.
    bool ran = false;
    QString ticketSeen;
    QByteArray nestedReply;
    // Fires 300 ms into the ticket request, which is held back for 1500 ms, so the nested request
    // starts and ends while getAccessTicket is still waiting.
    QTimer::singleShot(300, this, [&] {
        ticketSeen = m_api.accessTicket;
        nestedReply = m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("sites/GetSites?systemid="),
            std::nullopt, QStringLiteral("application/json"), false, 0);
        ran = true;
    });
    QVERIFY(m_api.getAccessTicket());
    QVERIFY(ran);
    QCOMPARE(nestedReply, QByteArray("[]"));

    // The nested request goes out with the access ticket of the moment, only the ticket request
    // with the refresh ticket.
    const QJsonArray requests = CloudFixture::requests(m_sandbox);
    // The sites request is listed first although the ticket request was sent earlier, because the
    // delayed one enters the record later. The indexes below depend on this order.
    QCOMPARE(CloudFixture::paths(requests), QStringList({ sitesPath, QStringLiteral("/api/token") }));
    const QJsonValue nestedBearer = requests[0][QLatin1String("headers")][QLatin1String("authorization")];
    if (hadAccessTicket)
        QVERIFY(nestedBearer.toString() == QString(QStringLiteral("Bearer ") + before));
    else
        QVERIFY(nestedBearer.isUndefined());
    QVERIFY(requests[1][QLatin1String("headers")][QLatin1String("authorization")].toString()
        == QString(QStringLiteral("Bearer ") + refresh));
    // Nor does the client hold the refresh ticket as its access ticket meanwhile.
    QCOMPARE(ticketSeen.isNull(), before.isNull());
    QVERIFY(ticketSeen == before);
}

void TestCloudTransport::finishedReplyOutlivesItsLimitInANestedWait_data()
{
    QTest::addColumn<bool>("staleTicket");
    QTest::newRow("answered within the limit") << false;
    QTest::newRow("refused within the limit, renewed and retried") << true;
}

// Timeline: the sites request starts at 0 and is answered at about 300 ms. The nested locations
// request starts at 100 and times out twice, ending at about 2100. The outer wait can return only
// after the nested one, long past its own limit of 1000, and must still take the reply that came
// in time.
void TestCloudTransport::finishedReplyOutlivesItsLimitInANestedWait()
{
    QFETCH(bool, staleTicket);
    QVERIFY(CloudFixture::logIn(
        m_api, QStringLiteral("ops"), QStringLiteral("pw-secret-1234"), QStringLiteral("ACME")));
    // A ticket the service does not know brings a 401, while the valid refresh ticket lets the
    // renewal succeed.
    if (staleTicket)
        m_api.accessTicket = QStringLiteral("stale");
    m_api.setTimeLimit(1000);
    CloudFixture::reset(m_sandbox);
    // The sites answer (or refuse) well within the limit; the locations, asked from a slot that
    // runs while the sites request waits, never answer in time and hold that wait past the sites'
    // limit.
    m_sandbox.control("POST", QStringLiteral("/cloud/delay?ms=300&path=") + sitesPath);
    m_sandbox.control(
        "POST", QStringLiteral("/cloud/delay?ms=2500&count=2&path=/api/locations/GetLocations"));
    // The starting text differs from the empty result expected of a timeout, so a timer that never
    // fired cannot pass as a failed request.
    QByteArray nestedReply = "not run";
    QTimer::singleShot(100, this, [&] {
        nestedReply = m_api.apiRequest(
            m_sandbox.apiBaseUrl() + QStringLiteral("locations/GetLocations?systemid=SYS-1"), std::nullopt,
            QStringLiteral("application/json"), false, 0);
    });
    LogCapture log;
    QElapsedTimer timer;
    timer.start();
    const QByteArray reply
        = m_api.apiRequest(m_sandbox.apiBaseUrl() + QStringLiteral("sites/GetSites?systemid=SYS-1"),
            std::nullopt, QStringLiteral("application/json"), false, 0);
    QVERIFY2(timer.elapsed() >= 2000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(nestedReply, QByteArray());

    QVERIFY2(reply.contains("\"S-1\""), reply.constData());
    const QJsonArray requests = CloudFixture::requests(m_sandbox);
    // The locations attempts are in the record too, so only the sites' answers are collected: 401
    // and then 200 when the ticket was stale, otherwise a single 200.
    QStringList sites;
    for (const QJsonValue &request : requests) {
        if (request[QLatin1String("path")].toString() == sitesPath)
            sites << QString::number(request[QLatin1String("status")].toInt());
    }
    QCOMPARE(sites,
        staleTicket ? QStringList({ QStringLiteral("401"), QStringLiteral("200") })
                    : QStringList({ QStringLiteral("200") }));
    QCOMPARE(log.count(QStringLiteral("Attempt get tickets")), staleTicket ? 1 : 0);
    // Only the locations' two attempts ran out of time.
    QCOMPARE(log.count(QStringLiteral("no answer within 1000 ms")), 2);
    // Two errors come from the locations' timeouts; the stale row adds one for the refused sites
    // request.
    QCOMPARE(log.count(QStringLiteral("Error: ")), staleTicket ? 3 : 2);
}
void TestCloudTransport::systemProxyCarriesRequestsElsewhere()
{
    // A proxy played by the test: it answers whatever it is asked for.
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    QByteArray asked;
    connect(&proxy, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *socket = proxy.nextPendingConnection();
        // The request may arrive in pieces, so it is collected until the blank line that ends the
        // headers; a GET has nothing after it. The length of 6 counts the four letters of done and
        // its two quotes, which the client then strips.
        connect(socket, &QTcpSocket::readyRead, socket, [&asked, socket] {
            asked += socket->readAll();
            if (asked.contains("\r\n\r\n"))
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n\"done\"");
        });
    });
    // The proxy's port is known only once it listens, so the variable is set here. It applies to
    // plain http addresses, which is why the request below does not use https.
    qputenv("http_proxy", QByteArray("http://127.0.0.1:") + QByteArray::number(proxy.serverPort()));
    // Names under .invalid never resolve, so an answer can come only through the proxy.
    const QByteArray reply = m_api.apiRequest(QStringLiteral("http://cloud.example.invalid/api/token"),
        std::nullopt, QStringLiteral("text/plain"), true, 0);
    // Removed before the checks, because a failed check returns at once and the setting would stay
    // for the rest of the process.
    qunsetenv("http_proxy");
    QCOMPARE(reply, QByteArray("done"));
    // A client talking to a proxy puts the full address in the request line, while a direct
    // request would carry only the path.
    QVERIFY2(asked.startsWith("GET http://cloud.example.invalid/api/token HTTP/1.1"), asked.constData());
}

// Provides the application object and event handling that the network calls need, without a
// display. The same entry point serves the child process started by
// systemRootsStayBesideTheCaFile.
QTEST_GUILESS_MAIN(TestCloudTransport)
#include "tst_cloudtransport.moc"
