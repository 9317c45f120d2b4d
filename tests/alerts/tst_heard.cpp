// Whether a person is told that alerts cannot be heard: the "no sound" mark beside the status dot and the
// tray's tooltip, against a sound server of the test's own (none, one without an output, one with a null
// sink) and real sounds played into it. The sound libraries keep their first view of the sound server for
// the life of the process, so every row runs in a process of its own: this program, started again for
// that row alone.
#include "BarFixture.h"
#include "alerts/AlertBar.h"
#include "alerts/AlertDispatch.h"
#include "alerts/AudioOutputCheck.h"
#include "alerts/alert_popup.h"
#include "app/MainWindow.h"
#include "core/ConfigStore.h"
#include "link/clientcomm.h"
#include "records/AlertRecords.h"
#include "session/Session.h"
#include "support/LogCapture.h"
#include "support/SandboxProcess.h"

#include <QLabel>
#include <QMediaPlayer>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char childMark[] = "SENTREL_TEST_HEARD_ROW";
const QString trayName = QStringLiteral("Sentrel Emergency Notification System");

enum class Server { None, WithoutOutput, NullSink };
enum class Sound { None, Plays, Fails };

// A PulseAudio server of the test's own on a socket in its folder, with one null sink or with no output
// at all. The client finds it through PULSE_SERVER, set before the first sound library loads.
class SoundServer
{
public:
    ~SoundServer() { stop(); }

    QString address() const { return QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("native")); }

    bool start(bool withSink)
    {
        QStringList arguments { QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
            QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
            QStringLiteral("--disable-shm=yes"), QStringLiteral("--log-target=stderr"),
            QStringLiteral("--log-level=error") };
        if (withSink)
            arguments << QStringLiteral("-L") << QStringLiteral("module-null-sink sink_name=silence");
        arguments << QStringLiteral("-L")
                  << QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=")
                + m_dir.filePath(QStringLiteral("native"));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), m_dir.path());
        environment.insert(QStringLiteral("HOME"), m_dir.path());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("pulseaudio"), arguments);
        if (!m_process.waitForStarted())
            return false;
        QElapsedTimer waited;
        waited.start();
        while (!QFile::exists(m_dir.filePath(QStringLiteral("native")))) {
            if (m_process.state() != QProcess::Running || waited.elapsed() > 10000)
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

bool markShown(MainWindow &window)
{
    const QLabel *mark = window.findChild<QLabel *>(QStringLiteral("noSoundMark"));
    return mark && mark->isVisibleTo(&window) && mark->toolTip() == AudioOutputCheck::unheardText()
        && !mark->pixmap(Qt::ReturnByValue).isNull();
}

QString trayTip(MainWindow &window)
{
    return window.trayIcon()->toolTip();
}

} // namespace

Q_DECLARE_METATYPE(Server)
Q_DECLARE_METATYPE(Sound)

class TestHeard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void heardOrTold_data();
    void heardOrTold();
    void outputFoundLaterTakesTheMarkAway();

private:
    // Runs this test function's current row again in a process of its own; true when it passed there.
    void runAlone(const char *function);
    // Logs a fresh main window in to the sandbox, through the whole setup (the bar with its sounds).
    void logIn(MainWindow &window);
    // One alert of the fire group over the link; returns once its popup shows.
    void receiveFireAlert(MainWindow &window);

    bool m_child = false;
    SandboxProcess m_sandbox;
};

void TestHeard::initTestCase()
{
    m_child = qEnvironmentVariableIsSet(childMark);
    initConfigStores();
    registerAlertRecordTypes();
    qRegisterMetaType<QMediaPlayer *>();
    if (QStandardPaths::findExecutable(QStringLiteral("pulseaudio")).isEmpty())
        QSKIP("no PulseAudio on this machine (scripts/setup.sh installs it)");
}

void TestHeard::runAlone(const char *function)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childMark), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QString row = QString::fromLatin1(function);
    if (QTest::currentDataTag())
        row += QLatin1Char(':') + QString::fromUtf8(QTest::currentDataTag());
    child.start(QCoreApplication::applicationFilePath(), { row });
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    QVERIFY2(
        child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.right(4000).constData());
    QVERIFY2(output.contains("PASS   : TestHeard::" + QByteArray(function)), output.right(4000).constData());
}

void TestHeard::logIn(MainWindow &window)
{
    QVERIFY(m_sandbox.start());
    Session &session = window.session();
    session.setSupervisionIntervals(3600 * 1000, 3600 * 1000);
    QVERIFY(BarFixture::logIn(session, m_sandbox.apiBaseUrl(), m_sandbox.caFile()));
    QVERIFY(BarFixture::useLocation(session.state(), BarFixture::frontOffice));
    session.finishConnectScript();
    QVERIFY(session.link() && session.link()->isConnectedToServer());
}

void TestHeard::receiveFireAlert(MainWindow &window)
{
    QCOMPARE(m_sandbox
                 .control("POST", QStringLiteral("/link/alert"),
                     BarFixture::linkAlert(
                         QStringLiteral("GRP-FIRE"), QStringLiteral("Fire"), QStringLiteral("HEARD-1")))
                 .status,
        200);
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<alert_popup *>() != nullptr, 10000);
}

void TestHeard::heardOrTold_data()
{
    QTest::addColumn<Server>("server");
    QTest::addColumn<Sound>("sound");
    QTest::addColumn<bool>("marked"); // in the end

    QTest::newRow("no sound server") << Server::None << Sound::None << true;
    QTest::newRow("a server without an output") << Server::WithoutOutput << Sound::None << true;
    QTest::newRow("a null sink") << Server::NullSink << Sound::None << false;
    QTest::newRow("a null sink, a sound that plays") << Server::NullSink << Sound::Plays << false;
    // The output is there, the sound still does not play: its alerts are not heard either.
    QTest::newRow("a null sink, a sound that fails") << Server::NullSink << Sound::Fails << true;
    QTest::newRow("no sound server, a sound") << Server::None << Sound::Plays << true;
}

void TestHeard::heardOrTold()
{
    if (!m_child) {
        runAlone("heardOrTold");
        return;
    }
    QFETCH(Server, server);
    QFETCH(Sound, sound);
    QFETCH(bool, marked);

    SoundServer sounds;
    if (server != Server::None)
        QVERIFY(sounds.start(server == Server::NullSink));
    qputenv("PULSE_SERVER", sounds.address().toLocal8Bit());

    LogCapture log;
    MainWindow window;
    const bool heardAtStart = server == Server::NullSink;
    QCOMPARE(markShown(window), !heardAtStart);
    QCOMPARE(trayTip(window),
        heardAtStart ? trayName : trayName + QLatin1Char('\n') + AudioOutputCheck::unheardText());
    QCOMPARE(log.count(AudioOutputCheck::unheardText()), heardAtStart ? 0 : 1);
    QCOMPARE(log.count(QStringLiteral("Audio output: silence")), heardAtStart ? 1 : 0);

    if (sound != Sound::None) {
        logIn(window);
        if (QTest::currentTestFailed())
            return;
        const QString wav = window.configDir() + QStringLiteral("fire.wav");
        if (sound == Sound::Fails) {
            QFile broken(wav);
            QVERIFY(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
            broken.write(QByteArray(4096, 'x'));
        }
        QPointer<QMediaPlayer> player;
        QList<QMediaPlayer::MediaStatus> statuses;
        connect(window.dispatch(), &AlertDispatch::soundStarted, this, [&](QMediaPlayer *p, const QString &) {
            player = p;
            connect(p, &QMediaPlayer::mediaStatusChanged, this,
                [&](QMediaPlayer::MediaStatus status) { statuses << status; });
        });
        receiveFireAlert(window);
        QVERIFY(player);
        // Players go once the sound has ended, played or failed.
        QTRY_VERIFY_WITH_TIMEOUT(player.isNull(), 15000);
        if (heardAtStart)
            QCOMPARE(statuses.contains(QMediaPlayer::EndOfMedia), sound == Sound::Plays);
    }

    QCOMPARE(markShown(window), marked);
    QCOMPARE(
        trayTip(window), marked ? trayName + QLatin1Char('\n') + AudioOutputCheck::unheardText() : trayName);
    // Said once per change, not once per look.
    QCOMPARE(log.count(AudioOutputCheck::unheardText()),
        (heardAtStart ? 0 : 1) + (heardAtStart && marked ? 1 : 0));
}

// Nothing could be heard at start; the sound service comes afterwards. Without an alert, the looks while
// nothing is heard find it: the first after a minute, each further one after twice the wait.
void TestHeard::outputFoundLaterTakesTheMarkAway()
{
    if (!m_child) {
        runAlone("outputFoundLaterTakesTheMarkAway");
        return;
    }
    SoundServer sounds;
    qputenv("PULSE_SERVER", sounds.address().toLocal8Bit());
    LogCapture log;
    MainWindow window;
    QVERIFY(markShown(window));
    QTimer *again = window.dispatch()->audioOutput()->findChild<QTimer *>();
    QVERIFY(again && again->isActive());
    QCOMPARE(again->interval(), AudioOutputCheck::firstRecheckMs);

    // Looks that find nothing: the waits grow, the mark stays, the log said it once.
    again->setInterval(50);
    QTRY_VERIFY(again->interval() >= 200);
    QVERIFY(markShown(window));
    QCOMPARE(log.count(AudioOutputCheck::unheardText()), 1);

    QVERIFY(sounds.start(true));
    QTRY_VERIFY_WITH_TIMEOUT(!markShown(window), 5000);
    QCOMPARE(trayTip(window), trayName);
    QVERIFY(!again->isActive());
    QCOMPARE(log.count(QStringLiteral("Audio output: ")), 1);
}

QTEST_MAIN(TestHeard)
#include "tst_heard.moc"
