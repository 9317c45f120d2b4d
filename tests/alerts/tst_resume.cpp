// The client after its machine was away: stopped, asleep, or cut off from the network. The client runs
// as a process of its own (this program started with --host), logged in to the sandbox's demo account
// at the Front Office; it prints what a person would see (each alert popup and small popup as it
// shows, and a lost link) on its standard output. The test stops it, puts it to sleep or takes its
// network away, and watches what the handler receives and what the client shows afterwards.
#include "BarFixture.h"
#include "alerts/alert_mini_popup.h"
#include "alerts/alert_popup.h"
#include "app/MainWindow.h"
#include "core/ConfigStore.h"
#include "link/clientcomm.h"
#include "session/Session.h"
#include "support/SandboxProcess.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace {

const QString fireGroup = QStringLiteral("GRP-FIRE");

// The time bounds below are the client's promise on an ordinary build; the address sanitizer's build
// runs every step several times slower, and there it is memory that is checked, not speed.
#ifdef __SANITIZE_ADDRESS__
constexpr int slower = 3;
#else
constexpr int slower = 1;
#endif

// ---- The client's side: a main window logged in, telling what it shows.

class ShownReporter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Show)
            return false;
        if (auto *popup = qobject_cast<alert_popup *>(watched)) {
            say(QStringLiteral("POPUP ") + popup->alert().initid);
        } else if (auto *mini = qobject_cast<alert_mini_popup *>(watched)) {
            say(QStringLiteral("MINI"));
            // A person reads the strip and clicks it: the alerts it announces open in full.
            const QPointer<alert_mini_popup> strip(mini);
            QTimer::singleShot(200, mini, [strip] {
                if (strip)
                    QTest::mouseClick(strip, Qt::LeftButton);
            });
        }
        return false;
    }

public:
    static void say(const QString &line)
    {
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    }
};

int runHost(int argc, char *argv[])
{
    // A test that ends without stopping it (killed at its time limit) takes the client with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    QApplication app(argc, argv);
    initConfigStores();
    registerAlertRecordTypes();
    const QStringList args = app.arguments();
    MainWindow window;
    Session &session = window.session();
    if (!BarFixture::logIn(session, args.value(2), args.value(3))
        || !BarFixture::useLocation(session.state(), BarFixture::frontOffice)) {
        ShownReporter::say(QStringLiteral("FAILED login"));
        return 3;
    }
    ShownReporter reporter;
    app.installEventFilter(&reporter);
    QObject::connect(&session, &Session::linkDown, &app,
        [](const QString &reason) { ShownReporter::say(QStringLiteral("DOWN ") + reason); });
    session.finishConnectScript();
    if (!session.link() || !session.link()->isConnectedToServer()) {
        ShownReporter::say(QStringLiteral("FAILED link"));
        return 3;
    }
    ShownReporter::say(QStringLiteral("READY"));
    return app.exec();
}

} // namespace

// ---- The test's side

// The client as a process, and the lines it printed.
class ClientHost
{
public:
    ~ClientHost() { stop(); }

    bool start(const SandboxProcess &sandbox, const QProcessEnvironment &environment, const QString &logFile)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setStandardErrorFile(logFile);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).trimmed();
        });
        m_process.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--host"), sandbox.apiBaseUrl(), sandbox.caFile() });
        return m_process.waitForStarted(10000) && waitFor(QStringLiteral("READY"), 60000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGCONT);
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    bool waitFor(const QString &line, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (
            !m_lines.contains(line) && clock.elapsed() < timeoutMs && m_process.state() == QProcess::Running)
            QTest::qWait(20);
        return m_lines.contains(line);
    }
    int count(const QString &prefix) const
    {
        return int(std::count_if(
            m_lines.begin(), m_lines.end(), [&](const QString &l) { return l.startsWith(prefix); }));
    }
    const QStringList &lines() const { return m_lines; }

private:
    QProcess m_process;
    QStringList m_lines;
};

class TestResume : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resumeAfterTheProcessWasStopped();
    void resumeWhenTheLoginManagerSaysSo_data();
    void resumeWhenTheLoginManagerSaysSo();
    void networkComesBack();

private:
    QProcessEnvironment hostEnvironment(const QString &systemBus) const;
    int received(const QString &type) const;
    QString addCloudAlert();
    // The handler forgets the client without a word and the cloud lists an alert raised meanwhile;
    // returns its id.
    QString whileAway();
    // After the machine is back: "connect" reaches the handler within 2 s, the alert raised while it
    // was away shows once within 5 s, and the link stays up with its pulses answered.
    void expectBackAtOnce(const QString &missed);
    // The end of the client's log, for a failure's message.
    QByteArray hostLog() const;
    bool startBus(QString *address);

    SandboxProcess m_sandbox;
    QScopedPointer<ClientHost> m_host;
    QTemporaryDir m_dir;
    QString m_hostLog;
    QProcess m_bus;
};

void TestResume::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestResume::init()
{
    QVERIFY(m_sandbox.start());
}

void TestResume::cleanup()
{
    m_host.reset();
    m_sandbox.stop();
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.kill();
        m_bus.waitForFinished(5000);
    }
}

QProcessEnvironment TestResume::hostEnvironment(const QString &systemBus) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus);
    // A sink that needs no sound card.
    environment.insert(QStringLiteral("QT_GSTREAMER_PLAYBIN_AUDIOSINK"), QStringLiteral("fakesink"));
    return environment;
}

int TestResume::received(const QString &type) const
{
    SandboxProcess &sandbox = const_cast<SandboxProcess &>(m_sandbox);
    return sandbox.control("GET", QStringLiteral("/link/received?type=") + type)
        .json()
        .value(QLatin1String("entries"))
        .toArray()
        .size();
}

QString TestResume::addCloudAlert()
{
    const QJsonObject request { { QStringLiteral("locationid"), BarFixture::library },
        { QStringLiteral("alertgroupid"), fireGroup },
        { QStringLiteral("clientname"), QStringLiteral("Library Desk") },
        { QStringLiteral("message"), QStringLiteral("Raised while the workstation slept") } };
    return m_sandbox
        .control("POST", QStringLiteral("/cloud/alerts?customer=DEMO"), QJsonDocument(request).toJson())
        .json()
        .value(QLatin1String("initid"))
        .toString();
}

QString TestResume::whileAway()
{
    const SandboxProcess::Reply dropped
        = m_sandbox.control("POST", QStringLiteral("/link/drop"), R"({"silent":true})");
    if (dropped.json().value(QLatin1String("dropped")).toInt() != 1)
        return QString();
    return addCloudAlert();
}

QByteArray TestResume::hostLog() const
{
    QFile log(m_hostLog);
    if (!log.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray text = log.readAll();
    return text.right(4000);
}

void TestResume::expectBackAtOnce(const QString &missed)
{
    QElapsedTimer sinceBack;
    sinceBack.start();
    QTRY_VERIFY2_WITH_TIMEOUT(received(QStringLiteral("connect")) == 2, hostLog().constData(), 2000 * slower);
    const qint64 connectMs = sinceBack.elapsed();
    QVERIFY2(m_host->waitFor(QStringLiteral("POPUP ") + missed, 5000 * slower - int(sinceBack.elapsed())),
        qPrintable(m_host->lines().join(QLatin1Char('|'))));
    const qint64 shownMs = sinceBack.elapsed();
    qInfo("back: \"connect\" after %lld ms, the missed alert shown after %lld ms", connectMs, shownMs);

    // Pulses go on normally on the new link (its first a minute after it opened), and nothing shows
    // twice.
    const int pingsBefore = received(QStringLiteral("ping"));
    QTRY_VERIFY_WITH_TIMEOUT(received(QStringLiteral("ping")) > pingsBefore, 70000);
    QCOMPARE(m_host->count(QStringLiteral("POPUP ") + missed), 1);
    QCOMPARE(m_host->count(QStringLiteral("DOWN")), 0);
    QCOMPARE(received(QStringLiteral("connect")), 2);
}

void TestResume::resumeAfterTheProcessWasStopped()
{
    // Without a system bus, only the supervision tick can tell.
    m_host.reset(new ClientHost);
    m_hostLog = m_dir.filePath(QStringLiteral("stopped.log"));
    QVERIFY(m_host->start(
        m_sandbox, hostEnvironment(QStringLiteral("unix:path=/nonexistent/system_bus")), m_hostLog));
    QCOMPARE(received(QStringLiteral("connect")), 1);

    // Longer than the supervision's three missed pulses would take.
    m_host->signal(SIGSTOP);
    const QString missed = whileAway();
    QVERIFY(!missed.isEmpty());
    QTest::qWait(150 * 1000);
    m_host->signal(SIGCONT);
    expectBackAtOnce(missed);
}

void TestResume::resumeWhenTheLoginManagerSaysSo_data()
{
    QTest::addColumn<QString>("bus"); // "private": a bus of the test's own as the system bus
    QTest::addColumn<bool>("loginManager"); // a stand-in for the login manager on it
    QTest::newRow("sleep and wake announced") << QStringLiteral("private") << true;
    QTest::newRow("no login manager on the bus") << QStringLiteral("private") << false;
    QTest::newRow("no system bus at all") << QStringLiteral("none") << false;
}

void TestResume::resumeWhenTheLoginManagerSaysSo()
{
    QFETCH(QString, bus);
    QFETCH(bool, loginManager);
    QString address = QStringLiteral("unix:path=/nonexistent/system_bus");
    if (bus == QLatin1String("private"))
        QVERIFY(startBus(&address));
    m_host.reset(new ClientHost);
    QVERIFY(m_host->start(m_sandbox, hostEnvironment(address), m_dir.filePath(QStringLiteral("signal.log"))));

    if (!loginManager) {
        // Runs as it always did: alerts arrive and show, and the link is not made again.
        const QJsonObject payload { { QStringLiteral("alertgroupid"), fireGroup },
            { QStringLiteral("alertgroupname"), QStringLiteral("Fire") },
            { QStringLiteral("clientname"), QStringLiteral("Library Desk") },
            { QStringLiteral("message"), QStringLiteral("Smoke in room 12") } };
        const SandboxProcess::Reply sent = m_sandbox.control("POST", QStringLiteral("/link/alert"),
            QJsonDocument(
                QJsonObject { { QStringLiteral("locations"), QJsonArray { BarFixture::frontOffice } },
                    { QStringLiteral("payload"), payload } })
                .toJson());
        const QString id = sent.json()
                               .value(QLatin1String("payload"))
                               .toObject()
                               .value(QLatin1String("initid"))
                               .toString();
        QVERIFY(m_host->waitFor(QStringLiteral("POPUP ") + id, 5000));
        QTest::qWait(6000);
        QCOMPARE(received(QStringLiteral("connect")), 1);
        QCOMPARE(m_host->count(QStringLiteral("DOWN")), 0);
        return;
    }

    QDBusConnection standIn = QDBusConnection::connectToBus(address, QStringLiteral("login-manager"));
    QVERIFY(standIn.isConnected());
    QVERIFY(standIn.registerService(QStringLiteral("org.freedesktop.login1")));
    auto announce = [&standIn](bool sleeping) {
        QDBusMessage message = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        message << sleeping;
        return standIn.send(message);
    };
    QVERIFY(announce(true));
    // Asleep, the client expects no pulses: none goes out while the handler has forgotten it.
    QTest::qWait(1000);
    const QString missed = whileAway();
    QVERIFY(!missed.isEmpty());
    const int pingsAsleep = received(QStringLiteral("ping"));
    QTest::qWait(8000);
    QCOMPARE(received(QStringLiteral("ping")), pingsAsleep);
    QVERIFY(announce(false));
    expectBackAtOnce(missed);
    QDBusConnection::disconnectFromBus(QStringLiteral("login-manager"));
}

// The machine's only network goes down for 20 s and comes back; the client tries again at once rather
// than at its next reconnect tick. Runs in a network namespace of its own (a user namespace makes that
// possible without privileges), with one end of a virtual cable as the network and the sandbox on loopback.
void TestResume::networkComesBack()
{
    const QString interface = QStringLiteral("sentrel0");
    if (qEnvironmentVariableIsEmpty("SENTREL_TEST_IN_NETNS")) {
        // Some containers refuse new namespaces altogether; with root, one works without a user namespace.
        QStringList unshare;
        for (const QString &flags : { QStringLiteral("-rn"), QStringLiteral("-n") }) {
            if (QProcess::execute(QStringLiteral("unshare"), { flags, QStringLiteral("true") }) == 0) {
                unshare = QStringList { flags };
                break;
            }
        }
        if (unshare.isEmpty())
            QSKIP("this machine gives the test no network namespace of its own (unshare is refused)");
        m_sandbox.stop();
        const int noNamespace = 77;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SENTREL_TEST_IN_NETNS"), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QStringLiteral("unshare"),
            unshare
                + QStringList { QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral(
                        "ip link set lo up && ip link add %1 type veth peer name %1p && ip addr add "
                        "10.77.0.1/24 dev %1 && ip link set %1p up && ip link set %1 up || exit %2; "
                        "exec \"$0\" networkComesBack")
                        .arg(interface)
                        .arg(noNamespace),
                    QCoreApplication::applicationFilePath() });
        QVERIFY(child.waitForFinished(180000));
        const QByteArray output = child.readAll();
        if (child.error() == QProcess::FailedToStart || child.exitCode() == noNamespace)
            QSKIP("no network namespace of the test's own on this machine");
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
            output.right(3000).constData());
        QVERIFY2(output.contains("PASS   : TestResume::networkComesBack()"), output.right(3000).constData());
        const int at = output.indexOf("back: \"connect\"");
        if (at >= 0)
            qInfo("%s", output.mid(at, output.indexOf('\n', at) - at).constData());
        return;
    }

    m_host.reset(new ClientHost);
    QVERIFY(m_host->start(m_sandbox, hostEnvironment(QStringLiteral("unix:path=/nonexistent/system_bus")),
        m_dir.filePath(QStringLiteral("network.log"))));
    auto ip = [&interface](const QString &state) {
        return QProcess::execute(
                   QStringLiteral("ip"), { QStringLiteral("link"), QStringLiteral("set"), interface, state })
            == 0;
    };
    QVERIFY(ip(QStringLiteral("down")));
    // The loss is seen at once, not at the next supervision tick or pulse.
    QVERIFY2(m_host->waitFor(QStringLiteral("DOWN Network Lost"), 1500 * slower),
        qPrintable(m_host->lines().join(QLatin1Char('|'))));
    QTest::qWait(20000);
    QCOMPARE(received(QStringLiteral("connect")), 1);
    QVERIFY(ip(QStringLiteral("up")));
    QElapsedTimer sinceBack;
    sinceBack.start();
    QTRY_VERIFY_WITH_TIMEOUT(received(QStringLiteral("connect")) == 2, 2000 * slower);
    qInfo("back: \"connect\" %lld ms after the network came back", sinceBack.elapsed());
}

// A message bus of the test's own, which the client takes for the system bus.
bool TestResume::startBus(QString *address)
{
    const QString socket = m_dir.filePath(QStringLiteral("system_bus"));
    QFile::remove(socket);
    QFile config(m_dir.filePath(QStringLiteral("system-bus.conf")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    config.write(
        QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)")
            .arg(socket)
            .toUtf8());
    config.close();
    m_bus.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
            QStringLiteral("--print-address") });
    if (!m_bus.waitForStarted(5000) || !m_bus.waitForReadyRead(5000))
        return false;
    *address = QString::fromUtf8(m_bus.readLine()).trimmed();
    return !address->isEmpty();
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--host") == 0)
        return runHost(argc, argv);
    QCoreApplication app(argc, argv);
    TestResume test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_resume.moc"
