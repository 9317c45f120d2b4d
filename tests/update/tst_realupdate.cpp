#include "TestConfig.h"
#include "core/ConfigStore.h"
#include "support/SandboxProcess.h"

#include <QtTest>
#include <csignal>

// The whole update as a workstation lives it, every part a program of its own: the client, unpacked
// from this build's archive into a folder, logs in, is offered the next version by the sandbox,
// downloads and checks the archive, starts the updater and ends; the updater swaps the folder and
// starts the client again, now at the next version. A plugin loaded into the client stands in for the
// person who presses INSTALL and then OK.
class TestRealUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void clientUpdatesItselfAndComesBackAtTheNextVersion();

private:
    QString path(const QString &relative) const { return m_dir.filePath(relative); }
    QString appDir() const { return path(QStringLiteral("Sentrel Client")); }
    QString output() const;
    QString updaterLog() const;

    SandboxProcess m_sandbox;
    QTemporaryDir m_dir;
    QProcess m_client;
    qint64 m_restartedPid = 0;
};

static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

static bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(180000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// The version after this one: its last number counted up.
static QString nextVersion(const QString &version)
{
    QStringList parts = version.split(QLatin1Char('.'));
    parts.last() = QString::number(parts.last().toInt() + 1);
    return parts.join(QLatin1Char('.'));
}

void TestRealUpdate::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_sandbox.start());
}

void TestRealUpdate::cleanup()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.kill();
        m_client.waitForFinished(5000);
    }
    // The client the updater started is not a child of this test: end it by the id the updater logged.
    if (m_restartedPid > 0) {
        ::kill(pid_t(m_restartedPid), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(m_restartedPid)), 10000);
    }
}

QString TestRealUpdate::output() const
{
    return QString::fromUtf8(readFile(path(QStringLiteral("client-output.txt"))));
}

QString TestRealUpdate::updaterLog() const
{
    // The client keeps the installer, the updater copy and the updater's log in a folder of its own
    // inside the temporary folder.
    QDirIterator it(
        QDir::tempPath(), { QStringLiteral("SCUP2.log") }, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QString::fromUtf8(readFile(it.next())) : QString();
}

void TestRealUpdate::clientUpdatesItselfAndComesBackAtTheNextVersion()
{
    // This build's archive, unpacked as the installed application folder.
    const QString packages = path(QStringLiteral("packages"));
    QVERIFY(runTool(QStringLiteral(SENTREL_CPACK_PATH),
        { QStringLiteral("-G"), QStringLiteral("TGZ"), QStringLiteral("--config"),
            QStringLiteral(SENTREL_CPACK_CONFIG), QStringLiteral("-B"), packages }));
    const QStringList archives = QDir(packages).entryList({ QStringLiteral("*.tar.gz") }, QDir::Files);
    QCOMPARE(archives.size(), 1);
    const QString archive = QDir(packages).filePath(archives.first());
    QVERIFY(QDir().mkpath(appDir()));
    QVERIFY(runTool(QStringLiteral("tar"),
        { QStringLiteral("--extract"), QStringLiteral("--gzip"), QStringLiteral("--file=") + archive,
            QStringLiteral("--directory=") + appDir() }));
    const QString version = versionFromMarker(appDir() + QStringLiteral("/Resources/version"));
    const QString next = nextVersion(version);

    // The same binaries as the next version: the archive with a version marker, where the sandbox's
    // file server serves installers.
    const QString nextFolder = path(QStringLiteral("next"));
    QVERIFY(QDir().mkpath(nextFolder));
    QVERIFY(runTool(QStringLiteral("tar"),
        { QStringLiteral("--extract"), QStringLiteral("--gzip"), QStringLiteral("--file=") + archive,
            QStringLiteral("--directory=") + nextFolder }));
    {
        QFile marker(nextFolder + QStringLiteral("/Resources/version"));
        QVERIFY(marker.open(QIODevice::WriteOnly | QIODevice::Truncate));
        marker.write(next.toUtf8() + '\n');
    }
    const QString installers = m_sandbox.dataDir() + QStringLiteral("/installers");
    QVERIFY(QDir().mkpath(installers));
    const QString nextName = QStringLiteral("sentrel-client-%1-linux.tar.gz").arg(next);
    QVERIFY(runTool(QStringLiteral("tar"),
        { QStringLiteral("--create"), QStringLiteral("--gzip"),
            QStringLiteral("--file=") + installers + QLatin1Char('/') + nextName,
            QStringLiteral("--directory=") + nextFolder, QStringLiteral(".") }));

    // The installation's settings: this sandbox, the demo account's customer and a fixed location.
    const QString settingsFile = appDir() + QStringLiteral("/Resources/sconfig.ini");
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(ConfigKey::Api, m_sandbox.apiBaseUrl());
        settings.setValue(ConfigKey::CaFile, m_sandbox.caFile());
        settings.setValue(ConfigKey::CustomerId, QStringLiteral("DEMO"));
        settings.setValue(ConfigKey::StaticLocation, true);
        settings.setValue(ConfigKey::StaticLocationGuid,
            QStringLiteral("SITE-NORTH~North Campus~LOC-NORTH-FRONT~Front Office"));
    }
    const QByteArray installedSettings = readFile(settingsFile);

    const SandboxProcess::Reply offered = m_sandbox.control("POST", QStringLiteral("/cloud/update"),
        QStringLiteral(R"({"version":"%1","file":"%2"})").arg(next, nextName).toUtf8());
    QVERIFY2(offered.status == 200, offered.body.constData());

    // The client and everything it starts write to one file, which outlives each of them.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(SENTREL_TEST_PLUGIN_DIR));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("sentrel-person"));
    env.insert(QStringLiteral("SENTREL_PERSON_CLICKS"), QStringLiteral("updateInstall,UpdateOKButton"));
    m_client.setProcessEnvironment(env);
    m_client.setWorkingDirectory(appDir());
    m_client.setStandardOutputFile(path(QStringLiteral("client-output.txt")), QIODevice::Append);
    m_client.setStandardErrorFile(path(QStringLiteral("client-output.txt")), QIODevice::Append);
    m_client.start(appDir() + QStringLiteral("/sentrel-client"),
        { QStringLiteral("f"), QStringLiteral("demo"), QStringLiteral("sentrel-demo"), QStringLiteral("p") });

    // The client takes the offer, hands over to the updater and ends.
    QVERIFY2(m_client.waitForFinished(120000), qPrintable(output()));
    QCOMPARE(m_client.exitCode(), 0);
    const QString firstRun = output();
    QVERIFY2(firstRun.contains(QStringLiteral("Client version \"%1\" \"%2\"").arg(next, version)),
        qPrintable(firstRun));
    QVERIFY2(firstRun.contains(QStringLiteral("Person clicks UpdateOKButton")), qPrintable(firstRun));
    QVERIFY(firstRun.contains(QStringLiteral("Rebooting and running SCUP2")));

    // The updater swapped the folder and started the client from it, which is now the next version.
    const QString started
        = QStringLiteral("Started ") + appDir() + QStringLiteral("/sentrel-client (process ");
    QTRY_VERIFY_WITH_TIMEOUT(updaterLog().contains(started), 60000);
    const QString log = updaterLog();
    m_restartedPid
        = log.mid(log.indexOf(started) + started.size()).section(QLatin1Char(')'), 0, 0).toLongLong();
    QVERIFY2(log.contains(QStringLiteral("Swapped the new folder in")), qPrintable(log));
    const QString nextStart
        = QStringLiteral("Version marker \"%1/Resources/version\" \"%2\"").arg(appDir(), next);
    QTRY_VERIFY2_WITH_TIMEOUT(output().contains(nextStart), qPrintable(output()), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(
        output().mid(firstRun.size()).contains(QStringLiteral("App path: ") + appDir()), 30000);

    QCOMPARE(versionFromMarker(appDir() + QStringLiteral("/Resources/version")), next);
    QCOMPARE(readFile(settingsFile), installedSettings);
    QCOMPARE(QDir(m_dir.path()).entryList({ QStringLiteral("Sentrel Client.*") }, QDir::AllEntries),
        QStringList());
}

QTEST_GUILESS_MAIN(TestRealUpdate)
#include "tst_realupdate.moc"
