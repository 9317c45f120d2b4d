// The five cloud operations against the sandbox with its demo seed: what they ask, how they read
// the answers into the client data and the lists, and an alert the service accepts.
#include "CloudFixture.h"
#include "support/LogCapture.h"

#include <QCryptographicHash>
#include <QDir>

namespace {

// Without a query, because the tests append this to the path= parameter of the control routes.
const QString clientDataPath = QStringLiteral("/api/client/GetClientID");
const QString updatePath = QStringLiteral("/api/client/ClientUpdate");

QByteArray json(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// An unknown id gives a default location instead of an error, so a mistyped id shows up in the
// caller's later checks and not here.
location demoLocation(const QList<location> &locations, const char *id)
{
    for (const location &l : locations) {
        if (l.id == QLatin1String(id))
            return l;
    }
    return {};
}

} // namespace

// One sandbox process serves all the tests, while the client object and the lists are made new by
// init() before each of them. A test that needs tickets calls logIn() itself; those that work
// purely on scripted replies go without.
class TestCloudOperations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void demoLoginFetchesEverythingAndSendsAnAlert();
    void clientDataReadingRules_data();
    void clientDataReadingRules();
    void failedClientDataKeepsTheValues();
    void updateCheck_data();
    void updateCheck();
    void listReadingRules();
    void failedSitesLeaveLocations();
    void receiveOnlyClientGetsReceiveOnlyGroups();
    void activeAlertsGiveTheFirstFive();
    void sendResult_data();
    void sendResult();

private:
    void logIn();
    QList<alert_group> alertGroupsAt(const location &place, bool receiveOnlyClient = false);

    SandboxProcess m_sandbox;
    CloudApi m_api;
    ClientData m_data;
    QList<site> m_sites;
    QList<location> m_locations;
};

void TestCloudOperations::initTestCase()
{
    QVERIFY(CloudFixture::startSandbox(m_sandbox));
}

// Qt Test runs this before every test function and before every data row, so no row sees the
// client data or lists of the one before it.
void TestCloudOperations::init()
{
    CloudFixture::reset(m_sandbox);
    m_sandbox.control("POST", QStringLiteral("/cloud/update"), "{}");
    // A new object also drops the credentials, the tickets and the apiAddress that an earlier test
    // left in the old one.
    m_api = CloudApi(m_sandbox.apiBaseUrl());
    m_data = ClientData();
    m_sites.clear();
    m_locations.clear();
}

// QVERIFY in a helper returns from the helper only: the failure is recorded, but the calling test
// runs on without tickets and may report further failures that merely follow from this one.
void TestCloudOperations::logIn()
{
    QVERIFY(CloudFixture::logIn(
        m_api, QStringLiteral("demo"), QStringLiteral("sentrel-demo"), QStringLiteral("DEMO")));
}

// Takes the client and system ids from m_data, so getClientData() has to come first when the
// service itself is to answer. With a scripted reply they may stay empty, as in
// listReadingRules().
QList<alert_group> TestCloudOperations::alertGroupsAt(const location &place, bool receiveOnlyClient)
{
    return m_api.getAlertGroups(m_data.clientId, place.id, m_data.systemId, receiveOnlyClient);
}

// Follows a whole session in order, since each step needs the one before: the tickets allow the
// client data, its ids ask for sites, locations and groups, and a location and a group from those
// lists make up the alert.
void TestCloudOperations::demoLoginFetchesEverythingAndSendsAnAlert()
{
    logIn();
    QVERIFY(m_api.getClientData(&m_data));
    QCOMPARE(m_data.systemId, QStringLiteral("SYS-DEMO-0001"));
    QCOMPARE(m_data.clientId, QStringLiteral("CLI-DEMO-0001"));
    QCOMPARE(m_data.clientName, QStringLiteral("Demo Front Desk"));
    QCOMPARE(m_data.webServer, m_sandbox.filesBaseUrl());
    QCOMPARE(m_data.apiAddress, m_sandbox.apiBaseUrl());
    // The API object takes over the address from the reply as well, not only the client data.
    QCOMPARE(m_api.apiAddress, m_sandbox.apiBaseUrl());
    QCOMPARE(m_data.adEnabled, false);
    QCOMPARE(m_data.autoUpdateClient, true);
    QCOMPARE(m_data.currentClientVersion, QStringLiteral("5.0.0.1"));
    QVERIFY(!m_data.clientOptionsPassword.isEmpty());
    QVERIFY(!m_data.exitPassword.isEmpty());
    // The service's version is ours: no update request.
    QVERIFY(!m_data.updateAvailable);
    QVERIFY(!CloudFixture::paths(CloudFixture::requests(m_sandbox)).contains(updatePath));

    QVERIFY(m_api.getSitesAndLocations(m_data.systemId, &m_sites, &m_locations));
    QCOMPARE(m_sites.size(), 2);
    QCOMPARE(m_locations.size(), 3);
    QCOMPARE(m_sites[0].id, QStringLiteral("SITE-NORTH"));
    // Only the host is compared; the port is left open.
    QVERIFY(m_sites[0].sclih.startsWith(QLatin1String("127.0.0.1:")));
    QCOMPARE(m_locations[2].siteid, QStringLiteral("SITE-SOUTH"));

    // The silent group is not offered in the library.
    QCOMPARE(alertGroupsAt(demoLocation(m_locations, "LOC-NORTH-LIBRARY")).size(), 4);
    const location front = demoLocation(m_locations, "LOC-NORTH-FRONT");
    const QList<alert_group> alertGroups = alertGroupsAt(front);
    QCOMPARE(alertGroups.size(), 5);
    int silent = 0;
    int receiveOnly = 0;
    for (const alert_group &group : qAsConst(alertGroups)) {
        silent += group.silent ? 1 : 0;
        receiveOnly += group.receiveonly ? 1 : 0;
        QVERIFY(!group.icon.isEmpty());
        // Comparing the two flags covers both directions: a silent group must have no sound, and a
        // group that is not silent must have one.
        QCOMPARE(group.audio.isEmpty(), group.silent);
    }
    QCOMPARE(silent, 1);
    QCOMPARE(receiveOnly, 1);

    alert_info alert;
    alert.clientid = m_data.clientId;
    alert.clientname = m_data.clientName;
    // Chosen for its escaping. In the expected body below each quote becomes \" and the backslash
    // becomes \\, while the accented letter travels as itself and not as an escape sequence.
    alert.message = QStringLiteral("Intruder at \"Gate 2\", C:\\doors \u00e9");
    alert.locationid = front.id;
    alert.locationname = front.name;
    // The expected body names GRP-LOCKDOWN, so this relies on the service listing that group
    // first.
    alert.alertgroupid = alertGroups[0].id;
    alert.alertgroupname = alertGroups[0].name;
    // A fixed text instead of the current time, so that the whole body can be compared literally.
    alert.time = QStringLiteral("Tue Mar 5 10:01:02 2024");
    // Forgets the requests of the login and the lists; the alert is then the first one recorded,
    // which is why index 0 is right below.
    CloudFixture::reset(m_sandbox);
    QVERIFY(m_api.initAlertGroup(alert, m_data.systemId));
    const QJsonObject sent = CloudFixture::requests(m_sandbox)[0].toObject();
    QCOMPARE(sent[QLatin1String("method")].toString(), QStringLiteral("POST"));
    // Compact, members in alphabetical order.
    QCOMPARE(sent[QLatin1String("body")].toString(),
        QStringLiteral("{\"alertgroupid\":\"GRP-LOCKDOWN\",\"alertgroupname\":\"Lockdown\",\"clientid\":"
                       "\"CLI-DEMO-0001\","
                       "\"clientname\":\"Demo Front Desk\",\"inittime\":\"Tue Mar 5 10:01:02 2024\","
                       "\"locationid\":\"LOC-NORTH-FRONT\",\"locationname\":\"Front Office\",\"message\":"
                       "\"Intruder at \\\"Gate 2\\\", C:\\\\doors \u00e9\",\"systemid\":\"SYS-DEMO-0001\"}"));

    // The alert comes back among the active ones, its message intact.
    const QList<alert_info> active = m_api.getActiveAlerts(m_data.clientId, m_data.systemId);
    // Ends the test here when the list is empty, before active[0] is touched.
    QVERIFY(!active.isEmpty());
    QCOMPARE(active[0].message, alert.message);
    QCOMPARE(active[0].clientid, m_data.clientId);
    // No site name was sent, only the location, so this value comes from the service's answer.
    QCOMPARE(active[0].sitename, QStringLiteral("North Campus"));
    QCOMPARE(active[0].alertgroupid, QStringLiteral("GRP-LOCKDOWN"));
    QVERIFY(active[0].chat);
    QVERIFY(!active[0].initid.isEmpty());
    // The alert was sent with a time in text form, which does not parse as an ISO date. A valid
    // result shows that the service's own format was read and not the sent text.
    QVERIFY(QDateTime::fromString(active[0].time, Qt::ISODate).isValid());

    // A receive-only group cannot be sent.
    alert.alertgroupid = QStringLiteral("GRP-WEATHER");
    // Only the group id differs from the alert accepted above, so the refusal is due to the group.
    QVERIFY(!m_api.initAlertGroup(alert, m_data.systemId));
}

// The columns after the reply are what must be found afterwards. A non-empty array counts as
// found, whatever its elements hold, and overwrites all the values; any other reply leaves the
// "old" ones alone.
void TestCloudOperations::clientDataReadingRules_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("systemId");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<bool>("ad");
    QTest::addColumn<QString>("apiAddress");

    const QJsonObject first { { QStringLiteral("systemid"), QStringLiteral("S-A") },
        { QStringLiteral("id"), QStringLiteral("C-A") }, { QStringLiteral("ad"), true },
        { QStringLiteral("apiaddress"), QStringLiteral("first") } };
    // Leaves out "ad" and "apiaddress" on purpose: the expected false and empty text show that the
    // last element is read alone, with nothing carried over from the first.
    const QJsonObject second { { QStringLiteral("systemid"), QStringLiteral("S-B") },
        { QStringLiteral("id"), QStringLiteral("C-B") } };
    QTest::newRow("one element") << json({ first }) << true << "S-A"
                                 << "C-A" << true << "first";
    QTest::newRow("two elements: the last one's values") << json({ first, second }) << true << "S-B"
                                                         << "C-B" << false << "";
    // Types are not converted: 42 and 7 read as empty texts, and the text "true" reads as false.
    QTest::newRow("numbers where texts are expected")
        << json({ QJsonObject { { QStringLiteral("systemid"), 42 }, { QStringLiteral("id"), 7 },
               { QStringLiteral("ad"), QStringLiteral("true") } } })
        << true << ""
        << "" << false << "";
    QTest::newRow("members missing") << json({ QJsonObject() }) << true << ""
                                     << "" << false << "";
    // Handled like an object without members: still found, with every value at its default.
    QTest::newRow("element not an object") << json({ QStringLiteral("x") }) << true << ""
                                           << "" << false << "";
    QTest::newRow("empty array") << QByteArray("[]") << false << "old"
                                 << "old" << true << "old";
    // The members are the same as in the first row, but without the array around them none is
    // read.
    QTest::newRow("an object, not an array") << QJsonDocument(first).toJson() << false << "old"
                                             << "old" << true << "old";
    QTest::newRow("not JSON") << QByteArray("welcome") << false << "old"
                              << "old" << true << "old";
}

void TestCloudOperations::clientDataReadingRules()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, found);
    QFETCH(QString, systemId);
    QFETCH(QString, clientId);
    QFETCH(bool, ad);
    QFETCH(QString, apiAddress);
    // Start values that tell a field that was overwritten from one that was left alone. The API
    // object's own address starts the same way, as it must follow the client data in every row.
    m_data.systemId = m_data.clientId = m_data.apiAddress = m_api.apiAddress = QStringLiteral("old");
    m_data.adEnabled = true;
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + clientDataPath, reply);
    LogCapture log;
    QCOMPARE(m_api.getClientData(&m_data), found);
    QCOMPARE(m_data.systemId, systemId);
    QCOMPARE(m_data.clientId, clientId);
    QCOMPARE(m_data.adEnabled, ad);
    QCOMPARE(m_data.apiAddress, apiAddress);
    QCOMPARE(m_api.apiAddress, apiAddress);
    // A reply that arrives but cannot be read is not logged as a failed request; that message
    // belongs to failedClientDataKeepsTheValues(). The summary is written once in either case,
    // also when nothing was found.
    QCOMPARE(log.count(QStringLiteral("Failed to get user data")), 0);
    QCOMPARE(log.count(QStringLiteral("Client data summary")), 1);
}

// A request that fails must not wipe what an earlier one brought. This includes the update offer,
// which a successful reading without a new version does clear, as updateCheck() shows.
void TestCloudOperations::failedClientDataKeepsTheValues()
{
    m_data.systemId = QStringLiteral("kept");
    m_data.updateAvailable = true;
    m_data.updateUrl = QStringLiteral("kept-url");
    // Two failures are scripted, so a second attempt by the client would fail as well.
    m_sandbox.control("POST", QStringLiteral("/cloud/fail?count=2&path=") + clientDataPath);
    LogCapture log;
    QVERIFY(!m_api.getClientData(&m_data));
    QCOMPARE(m_data.systemId, QStringLiteral("kept"));
    QVERIFY(m_data.updateAvailable);
    QCOMPARE(m_data.updateUrl, QStringLiteral("kept-url"));
    QCOMPARE(log.count(QStringLiteral("Failed to get user data")), 1);
}

void TestCloudOperations::updateCheck_data()
{
    QTest::addColumn<QJsonObject>("clientData");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<QString>("request"); // the update request's target, empty: none
    QTest::addColumn<bool>("available");

    const auto data = [](bool autoUpdate, const QJsonValue &version) {
        QJsonObject object { { QStringLiteral("id"), QStringLiteral("C") },
            { QStringLiteral("AutoUpdateClient"), autoUpdate } };
        // An undefined version stands for a reply in which the member is missing altogether, which
        // is not the same as an empty text.
        if (!version.isUndefined())
            object.insert(QStringLiteral("currentclientversion"), version);
        return object;
    };
    QTest::newRow("same version: no request")
        << data(true, QStringLiteral("5.0.0.1")) << true << QString() << false;
    QTest::newRow("updates off: no request")
        << data(false, QStringLiteral("5.0.0.2")) << true << QString() << false;
    QTest::newRow("newer version named")
        << data(true, QStringLiteral("5.0.0.2")) << true
        << QStringLiteral("/api/client/ClientUpdate?version=5.0.0.2") << true;
    // The request goes out because the versions differ, but the service has no update to name, so
    // no offer may result.
    QTest::newRow("newer version, none configured")
        << data(true, QStringLiteral("5.0.0.2")) << false
        << QStringLiteral("/api/client/ClientUpdate?version=5.0.0.2") << false;
    QTest::newRow("version missing: empty value")
        << data(true, QJsonValue::Undefined) << true << QStringLiteral("/api/client/ClientUpdate?version=")
        << true;
}

void TestCloudOperations::updateCheck()
{
    QFETCH(QJsonObject, clientData);
    QFETCH(bool, configured);
    QFETCH(QString, request);
    QFETCH(bool, available);
    // Only the client data gets a scripted reply below. The update request is answered by the
    // service itself, so the client logs in first.
    logIn();
    const QByteArray installer("installer bytes");
    QDir(m_sandbox.dataDir()).mkpath(QStringLiteral("installers"));
    QFile file(m_sandbox.dataDir() + QStringLiteral("/installers/setup-5.0.0.2.exe"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(installer);
    // Closing writes the buffered bytes out, so the file is complete before the service is told
    // about it and the hash covers all of its content.
    file.close();
    if (configured)
        m_sandbox.control(
            "POST", QStringLiteral("/cloud/update"), R"({"version":"5.0.0.2","file":"setup-5.0.0.2.exe"})");
    // Has to follow logIn(), or the ticket requests would be counted among those checked below.
    CloudFixture::reset(m_sandbox);
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + clientDataPath, json({ clientData }));
    // A previous offer must not survive a check that finds none.
    m_data.updateAvailable = true;

    QVERIFY(m_api.getClientData(&m_data));
    QCOMPARE(m_data.updateAvailable, available);
    const QJsonArray requests = CloudFixture::requests(m_sandbox);
    // One request is the client data alone; two are the client data and then the update check,
    // which makes index 1 the update request.
    QCOMPARE(requests.size(), request.isEmpty() ? 1 : 2);
    if (!request.isEmpty())
        QCOMPARE(requests[1][QLatin1String("target")].toString(), request);
    if (available) {
        // The service's file address mirrors its data directory: what was written to installers/
        // there is offered under /installers/.
        QCOMPARE(
            m_data.updateUrl, m_sandbox.filesBaseUrl() + QStringLiteral("/installers/setup-5.0.0.2.exe"));
        // The hash is expected as upper-case hexadecimal SHA-1 of the file's bytes, so the letter
        // case matters in this comparison.
        QCOMPARE(m_data.updateHash,
            QString::fromLatin1(
                QCryptographicHash::hash(installer, QCryptographicHash::Sha1).toHex().toUpper()));
    }
}

void TestCloudOperations::listReadingRules()
{
    // Three elements must give three sites. The number 7 is not taken as an id, the bare text
    // becomes a site with empty fields instead of being skipped, and the unknown member "extra"
    // does no harm.
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=/api/sites/GetSites"),
        R"([{"id":7,"name":"Seven","sclih":"h:1"},"not an object",{"id":"S2","extra":true}])");
    m_sandbox.control(
        "POST", QStringLiteral("/cloud/reply?path=/api/locations/GetLocations"), R"({"id":"L1"})");
    // A leftover entry. The scripted locations are an object and not an array, so the list must
    // end up empty, not unchanged, while the call still reports success.
    m_locations << location();
    QVERIFY(m_api.getSitesAndLocations(QStringLiteral("SYS"), &m_sites, &m_locations));
    QCOMPARE(m_sites.size(), 3);
    QCOMPARE(m_sites[0].id, QString());
    QCOMPARE(m_sites[0].name, QStringLiteral("Seven"));
    QCOMPARE(m_sites[0].sclih, QStringLiteral("h:1"));
    QCOMPARE(m_sites[1].name, QString());
    QCOMPARE(m_sites[2].id, QStringLiteral("S2"));
    QCOMPARE(m_locations.size(), 0);

    // For the flags only a real JSON boolean counts: the text "true" and the number 1 both read as
    // false in G1, while true in G2 is taken. The audio missing from G1 becomes an empty text.
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=/api/alertgroups/GetAlertgroups"),
        R"([{"id":"G1","name":"One","icon":"1.png","silent":"true","receiveonly":1},
                          {"id":"G2","name":"Two","icon":"2.png","audio":"2.wav","silent":true,"receiveonly":false}])");
    const QList<alert_group> alertGroups = alertGroupsAt(location());
    QCOMPARE(alertGroups.size(), 2);
    QCOMPARE(alertGroups[0].silent, false);
    QCOMPARE(alertGroups[0].receiveonly, false);
    QCOMPARE(alertGroups[0].audio, QString());
    QCOMPARE(alertGroups[1].silent, true);
    QCOMPARE(alertGroups[1].audio, QStringLiteral("2.wav"));
}

void TestCloudOperations::failedSitesLeaveLocations()
{
    logIn();
    QVERIFY(m_api.getClientData(&m_data));
    // A leftover entry again, to show that a failed request empties the list of sites instead of
    // keeping old ones.
    m_sites << site();
    m_sandbox.control("POST", QStringLiteral("/cloud/fail?count=2&path=/api/sites/GetSites"));
    // Succeeds although the sites failed: the locations are fetched all the same, and their three
    // entries arrive.
    QVERIFY(m_api.getSitesAndLocations(m_data.systemId, &m_sites, &m_locations));
    QVERIFY(m_sites.isEmpty());
    QCOMPARE(m_locations.size(), 3);
}

// Asks for the same location as the demo login test, which got five groups with one silent and one
// receive-only. With the flag set there are still five, but each is receive-only and none is
// silent.
void TestCloudOperations::receiveOnlyClientGetsReceiveOnlyGroups()
{
    logIn();
    QVERIFY(m_api.getClientData(&m_data));
    QVERIFY(m_api.getSitesAndLocations(m_data.systemId, &m_sites, &m_locations));
    const QList<alert_group> alertGroups = alertGroupsAt(demoLocation(m_locations, "LOC-NORTH-FRONT"), true);
    QCOMPARE(alertGroups.size(), 5);
    for (const alert_group &group : qAsConst(alertGroups)) {
        QVERIFY(group.receiveonly);
        QVERIFY(!group.silent);
    }
}

void TestCloudOperations::activeAlertsGiveTheFirstFive()
{
    // Seven entries against a limit of five: I1 to I5 must be kept in order, I6 and I7 dropped.
    // Only the second has chat, so index 1 must be true and index 0 false. The single digit i also
    // fills the minutes, giving 10:01 for the first.
    QJsonArray seven;
    for (int i = 1; i <= 7; ++i)
        seven.append(QJsonObject { { QStringLiteral("alertid"), QStringLiteral("A%1").arg(i) },
            { QStringLiteral("initid"), QStringLiteral("I%1").arg(i) },
            { QStringLiteral("sitename"), QStringLiteral("Site") }, { QStringLiteral("chat"), i == 2 },
            { QStringLiteral("confbridge"), QStringLiteral("never read") },
            { QStringLiteral("messagetype"), 9 },
            { QStringLiteral("inittime"), QStringLiteral("2024-03-05T10:0%1:00").arg(i) } });
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=/api/alertgroups/ActiveAlerts"), json(seven));
    const QList<alert_info> alerts = m_api.getActiveAlerts(QStringLiteral("C"), QStringLiteral("S"));
    QCOMPARE(alerts.size(), 5);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(alerts[i].initid, QStringLiteral("I%1").arg(i + 1));
    QCOMPARE(alerts[1].chat, true);
    QCOMPARE(alerts[0].chat, false);
    QCOMPARE(alerts[0].time, QStringLiteral("2024-03-05T10:01:00"));
    QCOMPARE(alerts[0].sitename, QStringLiteral("Site"));
    // The reply did carry a "confbridge" and a "messagetype" of 9. Both fields must keep their
    // defaults, because the reading of active alerts does not take them over.
    QCOMPARE(alerts[0].confbridge, QString());
    QCOMPARE(alerts[0].messagetype, 0);

    // After a failure the result is an empty list, with nothing left of the five alerts read
    // before.
    m_sandbox.control("POST", QStringLiteral("/cloud/fail?count=2&path=/api/alertgroups/ActiveAlerts"));
    QVERIFY(m_api.getActiveAlerts(QStringLiteral("C"), QStringLiteral("S")).isEmpty());
}

// Each script ends in "?" or "&" so that sendResult() can append "path=" directly: "reply?"
// becomes /cloud/reply?path=..., and the last row puts the path after its status and count.
void TestCloudOperations::sendResult_data()
{
    QTest::addColumn<QString>("script"); // control route and query
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("result");
    // Success is judged by whether the answer has content: an empty one counts as not sent, while
    // a plain "x", which is not even JSON, is enough.
    QTest::newRow("empty content") << QStringLiteral("reply?") << QByteArray() << false;
    QTest::newRow("any content") << QStringLiteral("reply?") << QByteArray("x") << true;
    QTest::newRow("refused twice") << QStringLiteral("fail?status=400&count=2&") << QByteArray() << false;
}

void TestCloudOperations::sendResult()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, body);
    QFETCH(bool, result);
    m_sandbox.control("POST",
        QStringLiteral("/cloud/") + script + QStringLiteral("path=/api/alertgroups/InitAlertGroup"), body);
    LogCapture log;
    // An empty alert will do, since the scripted answer does not depend on what is sent.
    QCOMPARE(m_api.initAlertGroup(alert_info(), QStringLiteral("S")), result);
    // One line per alert and not per attempt: the count is 1 for both outcomes, also in the row
    // that scripts two refusals.
    QCOMPARE(log.count(QStringLiteral("Send result")), 1);
}

QTEST_GUILESS_MAIN(TestCloudOperations)
#include "tst_cloudoperations.moc"
