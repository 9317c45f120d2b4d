// An alert sent through the cloud service reaches, over the link, every client connected at the
// alert's site, and no client elsewhere.
#include "CloudFixture.h"
#include "TestConfig.h"
#include "link/clientcomm.h"

#include <QSettings>
#include <QSignalSpy>
#include <memory>

// The client id the link announces.

class TestCloudAlertDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void alertReachesEveryClientOfTheSite();

private:
    // A client connected and announced at the location; null when that fails.
    std::unique_ptr<clientcomm> connectAt(const QString &locationId, const QString &clientId);

    SandboxProcess m_sandbox;
    CloudApi m_api;
};

void TestCloudAlertDelivery::initTestCase()
{
    QVERIFY(CloudFixture::startSandbox(m_sandbox));
    const QSettings installation(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat);
    // startSandbox() has already run initConfigStores(), so the stores are ready to be written.
    // connectAt() reads the key and the IV back from here, which gives each client the values of
    // the default configuration.
    configSettings->setValue(ConfigKey::LinkKey, installation.value(ConfigKey::LinkKey));
    configSettings->setValue(ConfigKey::LinkIv, installation.value(ConfigKey::LinkIv));
    registerAlertRecordTypes();
    m_api.setBaseUrl(m_sandbox.apiBaseUrl());
}

// Connects in two stages, the key exchange and then the login, and both must report 0. On an early
// return the unique_ptr destroys the half-connected client; on success the caller owns it and must
// keep it for as long as the link is needed.
std::unique_ptr<clientcomm> TestCloudAlertDelivery::connectAt(
    const QString &locationId, const QString &clientId)
{
    auto comm = std::make_unique<clientcomm>(nullptr,
        QStringLiteral("127.0.0.1:%1").arg(m_sandbox.port(QStringLiteral("link"))),
        configSettings->value(ConfigKey::LinkKey).toString().toUtf8(),
        configSettings->value(ConfigKey::LinkIv).toString().toUtf8());
    comm->setIdentity(clientId, QStringLiteral("{test-instance}"));
    // Both spies exist before AttemptConnect(), so a signal emitted during that call is counted
    // too.
    QSignalSpy key(comm.get(), &clientcomm::keyResult);
    QSignalSpy login(comm.get(), &clientcomm::res_login);
    // The count is looked at first because wait() only reacts to a new emission: a keyResult that
    // came during AttemptConnect() would otherwise cost ten seconds and end as a failure.
    if (!comm->AttemptConnect() || !(key.count() || key.wait(10000)) || key.first().first().toInt() != 0)
        return nullptr;
    comm->sendJson(QStringLiteral("connect"),
        { { QStringLiteral("locationID"), locationId }, { QStringLiteral("version"), appVersion } });
    if (!login.wait(10000) || login.first().first().toInt() != 0)
        return nullptr;
    return comm;
}

void TestCloudAlertDelivery::alertReachesEveryClientOfTheSite()
{
    QVERIFY(CloudFixture::logIn(
        m_api, QStringLiteral("demo"), QStringLiteral("sentrel-demo"), QStringLiteral("DEMO")));
    ClientData data;
    QVERIFY(m_api.getClientData(&data));
    // Three workstations: the handler takes one link per client id.
    const auto front = connectAt(QStringLiteral("LOC-NORTH-FRONT"), data.clientId);
    const auto library = connectAt(QStringLiteral("LOC-NORTH-LIBRARY"), QStringLiteral("WS-LIBRARY"));
    const auto clinic = connectAt(QStringLiteral("LOC-SOUTH-CLINIC"), QStringLiteral("WS-CLINIC"));
    // Stops the test before a null client reaches the spies below.
    QVERIFY(front && library && clinic);
    QSignalSpy atFront(front.get(), &clientcomm::incomingAlert);
    QSignalSpy atLibrary(library.get(), &clientcomm::incomingAlert);
    QSignalSpy atClinic(clinic.get(), &clientcomm::incomingAlert);

    alert_info alert;
    alert.clientid = data.clientId;
    alert.clientname = data.clientName;
    alert.message = QStringLiteral("Smoke in \"B\" wing");
    alert.locationid = QStringLiteral("LOC-NORTH-FRONT");
    alert.locationname = QStringLiteral("Front Office");
    alert.alertgroupid = QStringLiteral("GRP-FIRE");
    alert.alertgroupname = QStringLiteral("Fire");
    alert.time = QDateTime::currentDateTime().toString(Qt::TextDate);
    // The alert leaves through the cloud API and not over one of the three links, so whatever the
    // spies record was passed on by the service.
    QVERIFY(m_api.initAlertGroup(alert, data.systemId));

    QVERIFY(atFront.count() || atFront.wait(10000));
    // Waiting for the front client runs the event loop for all three, so the library's alert may
    // already be here; hence the count before the wait.
    QVERIFY(atLibrary.count() || atLibrary.wait(10000));
    const alert_info received = atFront.first().first().value<alert_info>();
    // The initid was not set on the alert that was sent. The expected id and time are therefore
    // taken from the service's own record.
    const QJsonObject created
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/alerts")).body)
              .array()
              .first()
              .toObject();
    QCOMPARE(received.initid, created.value(QLatin1String("initid")).toString());
    QCOMPARE(received.message, alert.message);
    QCOMPARE(received.alertgroupid, alert.alertgroupid);
    QCOMPARE(received.clientid, data.clientId);
    QCOMPARE(received.clientname, data.clientName);
    QCOMPARE(received.locationname, alert.locationname);
    QCOMPARE(received.time, created.value(QLatin1String("inittime")).toString());
    QCOMPARE(atLibrary.first().first().value<alert_info>().initid, received.initid);
    // The other site's client hears nothing.
    QTest::qWait(500);
    // Silence cannot be waited for, so the event loop gets half a second more. The count covers
    // everything since the spy was made, including both waits above.
    QCOMPARE(atClinic.count(), 0);
}

QTEST_GUILESS_MAIN(TestCloudAlertDelivery)
#include "tst_cloudalertdelivery.moc"
