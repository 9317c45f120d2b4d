#include "TestConfig.h"
#include "core/ConfigStore.h"
#include "support/SandboxProcess.h"

#include <QtTest>
#include <csignal>

// The whole update as a workstation lives it, every part a program of its own: the client, unpacked
// from this build's archive into the user's download folder, logs in, is offered the next version by
// the sandbox, downloads and checks the archive, starts the updater and ends; the updater swaps the
// folder and starts the client again. A plugin loaded into the client stands in for the person who
// presses INSTALL and then OK, and who reads the notice the client shows afterwards.
class TestRealUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void update_data();
    void update();
    void healthWithoutTheCloud_data();
    void healthWithoutTheCloud();

private:
    QString path(const QString &relative) const { return m_dir->filePath(relative); }
    QString downloads() const { return path(QStringLiteral("My Downloads")); }
    QString appDir() const { return downloads() + QStringLiteral("/sentrel-client"); }
    QString output() const;
    QString updaterLog() const;
    QList<qint64> startedPids() const;
    void unpackThisVersion();
    void packNextVersion(const QString &next, bool starts, const QString &archivePath);

    SandboxProcess m_sandbox;
    QString m_archive; // this build's archive
    QScopedPointer<QTemporaryDir> m_dir;
    QProcess m_client;
};

static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

static bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

static bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(180000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

// Every file below a folder with its content, to see that it was left exactly as it was.
static QMap<QString, QByteArray> snapshot(const QString &folder, const QString &skip)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString relative = QDir(folder).relativeFilePath(file);
        if (!relative.startsWith(skip) && !relative.startsWith(QLatin1Char('.') + skip))
            files.insert(relative,
                readFile(file) + ' ' + it.fileInfo().lastModified().toString(Qt::ISODateWithMs).toUtf8());
    }
    return files;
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
    QVERIFY(m_sandbox.start());
    // This build's archive, made once.
    static QTemporaryDir packages;
    QVERIFY(runTool(QStringLiteral(SENTREL_CPACK_PATH),
        { QStringLiteral("-G"), QStringLiteral("TGZ"), QStringLiteral("--config"),
            QStringLiteral(SENTREL_CPACK_CONFIG), QStringLiteral("-B"), packages.path() }));
    const QStringList archives = QDir(packages.path()).entryList({ QStringLiteral("*.tar.gz") }, QDir::Files);
    QCOMPARE(archives.size(), 1);
    m_archive = packages.filePath(archives.first());
}

void TestRealUpdate::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // The updater's folder of an earlier case must not be found as this one's.
    QDirIterator it(
        QDir::tempPath(), { QStringLiteral("SCUP2.log") }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        QFile::remove(it.next());
}

void TestRealUpdate::cleanup()
{
    if (m_client.state() != QProcess::NotRunning) {
        m_client.kill();
        m_client.waitForFinished(5000);
    }
    // The clients the updater started are not children of this test: ended by the ids it logged, read
    // now, since the old version is started after the rollback is logged.
    QTest::qWait(500);
    for (qint64 pid : startedPids()) {
        ::kill(pid_t(pid), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)), 10000);
    }
    m_dir.reset();
}

QString TestRealUpdate::output() const
{
    return QString::fromUtf8(readFile(path(QStringLiteral("client-output.txt"))));
}

QString TestRealUpdate::updaterLog() const
{
    // The client keeps the installer, the updater copy and the updater's log in a folder of its own.
    QDirIterator it(
        QDir::tempPath(), { QStringLiteral("SCUP2.log") }, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? QString::fromUtf8(readFile(it.next())) : QString();
}

// The clients the updater started, by the process ids its log names.
QList<qint64> TestRealUpdate::startedPids() const
{
    QList<qint64> pids;
    const QString log = updaterLog();
    const QString started
        = QStringLiteral("Started ") + appDir() + QStringLiteral("/sentrel-client (process ");
    for (int at = log.indexOf(started); at >= 0; at = log.indexOf(started, at + 1))
        pids << log.mid(at + started.size()).section(QLatin1Char(')'), 0, 0).toLongLong();
    return pids;
}

// This build's archive, unpacked where users unpack things.
void TestRealUpdate::unpackThisVersion()
{
    QVERIFY(QDir().mkpath(downloads()));
    QVERIFY(runTool(QStringLiteral("tar"),
        { QStringLiteral("--extract"), QStringLiteral("--gzip"), QStringLiteral("--file=") + m_archive,
            QStringLiteral("--directory=") + downloads() }));
    QVERIFY(QFileInfo(appDir() + QStringLiteral("/sentrel-client")).isExecutable());
}

// The same binaries as the next version (or a program that cannot start), with a version marker its
// manifest lists, packed as an update archive.
void TestRealUpdate::packNextVersion(const QString &next, bool starts, const QString &archivePath)
{
    const QString nextFolder = path(QStringLiteral("next"));
    QVERIFY(QDir().mkpath(nextFolder));
    QVERIFY(runTool(QStringLiteral("tar"),
        { QStringLiteral("--extract"), QStringLiteral("--gzip"), QStringLiteral("--file=") + m_archive,
            QStringLiteral("--directory=") + nextFolder }));
    const QString nextApp = nextFolder + QStringLiteral("/sentrel-client");
    QVERIFY(writeFile(nextApp + QStringLiteral("/Resources/version"), next.toUtf8() + '\n'));
    QByteArray manifest = readFile(nextApp + QStringLiteral("/Resources/manifest"));
    QVERIFY(!manifest.isEmpty());
    if (!manifest.split('\n').contains("Resources/version"))
        manifest += "Resources/version\n";
    QVERIFY(writeFile(nextApp + QStringLiteral("/Resources/manifest"), manifest));
    if (!starts)
        QVERIFY(writeFile(nextApp + QStringLiteral("/sentrel-client"), "#!/bin/sh\nexit 127\n"));
    QVERIFY(runTool(QStringLiteral("tar"),
        { QStringLiteral("--create"), QStringLiteral("--gzip"), QStringLiteral("--file=") + archivePath,
            QStringLiteral("--directory=") + nextFolder, QStringLiteral("sentrel-client") }));
}

void TestRealUpdate::update_data()
{
    QTest::addColumn<bool>("nextStarts");
    QTest::newRow("the next version starts") << true;
    // As when it lacks a shared library: the dynamic loader ends it with code 127 before main.
    QTest::newRow("the next version cannot start") << false;
}

void TestRealUpdate::update()
{
    QFETCH(bool, nextStarts);

    // This build's archive, unpacked where users unpack things, among their own files.
    QVERIFY(writeFile(downloads() + QStringLiteral("/report.pdf"), "%PDF-1.7 the user's report"));
    QVERIFY(writeFile(downloads() + QStringLiteral("/photos/beach.jpg"), "a photo"));
    unpackThisVersion();
    if (QTest::currentTestFailed())
        return;
    const QMap<QString, QByteArray> usersFiles = snapshot(downloads(), QStringLiteral("sentrel-client"));
    const QString version = versionFromMarker(appDir() + QStringLiteral("/Resources/version"));
    const QString next = nextVersion(version);

    // The same binaries as the next version (or a program that cannot start), where the sandbox's file
    // server serves installers.
    const QString installers = m_sandbox.dataDir() + QStringLiteral("/installers");
    QVERIFY(QDir().mkpath(installers));
    const QString nextName = QStringLiteral("sentrel-client-%1-linux.tar.gz").arg(next);
    packNextVersion(next, nextStarts, installers + QLatin1Char('/') + nextName);
    if (QTest::currentTestFailed())
        return;

    // The installation's settings: the shipped file is a template, so this site's own (the demo's
    // keys, this sandbox, the demo customer, a fixed location) with its private CA beside it, named
    // relative to the settings file as an administrator would.
    const QString settingsFile = appDir() + QStringLiteral("/Resources/sconfig.ini");
    QFile::remove(settingsFile);
    QVERIFY(QFile::copy(installationConfigFile(), settingsFile));
    QVERIFY(QFile::copy(m_sandbox.caFile(), appDir() + QStringLiteral("/Resources/site-ca.pem")));
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(ConfigKey::Api, m_sandbox.apiBaseUrl());
        settings.setValue(ConfigKey::CaFile, QStringLiteral("site-ca.pem"));
        settings.setValue(ConfigKey::CustomerId, QStringLiteral("DEMO"));
        settings.setValue(ConfigKey::StaticLocation, true);
        settings.setValue(ConfigKey::StaticLocationGuid,
            QStringLiteral("SITE-NORTH~North Campus~LOC-NORTH-FRONT~Front Office"));
    }
    const QByteArray installedSettings = readFile(settingsFile);
    const QByteArray siteCa = readFile(appDir() + QStringLiteral("/Resources/site-ca.pem"));

    const SandboxProcess::Reply offered = m_sandbox.control("POST", QStringLiteral("/cloud/update"),
        QStringLiteral(R"({"version":"%1","file":"%2"})").arg(next, nextName).toUtf8());
    QVERIFY2(offered.status == 200, offered.body.constData());

    // The client and everything it starts write to one file, which outlives each of them.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(SENTREL_TEST_PLUGIN_DIR));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("sentrel-person"));
    // The client the updater starts has no flood login of its own: the person logs in on its card.
    env.insert(
        QStringLiteral("SENTREL_PERSON_CLICKS"), QStringLiteral("updateInstall,UpdateOKButton,btnCLogOK"));
    env.insert(QStringLiteral("SENTREL_PERSON_TYPES"),
        QStringLiteral("txtCUser=demo;txtCPass=sentrel-demo;txtCCust=DEMO"));
    env.insert(QStringLiteral("SENTREL_PERSON_READS"), QStringLiteral("label_15,statusLabel"));
    m_client.setProcessEnvironment(env);
    m_client.setWorkingDirectory(appDir());
    m_client.setStandardOutputFile(path(QStringLiteral("client-output.txt")), QIODevice::Append);
    m_client.setStandardErrorFile(path(QStringLiteral("client-output.txt")), QIODevice::Append);
    m_client.start(appDir() + QStringLiteral("/sentrel-client"),
        { QStringLiteral("f"), QStringLiteral("demo"), QStringLiteral("sentrel-demo"), QStringLiteral("p") });

    // The client takes the offer, hands over to the updater and ends as OK is pressed.
    QVERIFY2(m_client.waitForFinished(120000), qPrintable(output()));
    QElapsedTimer sinceOk;
    sinceOk.start();
    QCOMPARE(m_client.exitCode(), 0);
    const QString firstRun = output();
    QVERIFY2(firstRun.contains(QStringLiteral("Client version \"%1\" \"%2\"").arg(next, version)),
        qPrintable(firstRun));
    QVERIFY2(firstRun.contains(QStringLiteral("Person clicks UpdateOKButton")), qPrintable(firstRun));
    QVERIFY(firstRun.contains(QStringLiteral("Rebooting and running SCUP2")));

    // The updater ends with the new version started properly, or with the old one back.
    const QString ending
        = nextStarts ? QStringLiteral("Installed") : QStringLiteral("Rolled back to the old version");
    QTRY_VERIFY2_WITH_TIMEOUT(updaterLog().contains(ending), qPrintable(updaterLog()), 150000);
    const qint64 updaterDone = sinceOk.elapsed();
    const QString log = updaterLog();
    QVERIFY(!startedPids().isEmpty());
    QVERIFY2(log.contains(QStringLiteral("Swapped the new folder in")), qPrintable(log));
    QVERIFY(log.contains(QStringLiteral("Kept the installation's Resources/site-ca.pem")));

    // The client at the folder's path logs in again, with the site's CA carried over, and the person is
    // told what happened.
    const QString runningVersion = nextStarts ? next : version;
    const QString restart
        = QStringLiteral("Version marker \"%1/Resources/version\" \"%2\"").arg(appDir(), runningVersion);
    QTRY_VERIFY2_WITH_TIMEOUT(output().mid(firstRun.size()).contains(QStringLiteral("Setup completed")),
        qPrintable(output().mid(firstRun.size())), 60000);
    const QString secondRun = output().mid(firstRun.size());
    if (nextStarts) {
        QVERIFY2(secondRun.contains(restart), qPrintable(secondRun));
        QVERIFY(secondRun.contains(QStringLiteral("Noted the start of the new version")));
        QTRY_VERIFY_WITH_TIMEOUT(
            output().contains(QStringLiteral("Person reads label_15: Update installed.")), 10000);
        QVERIFY(
            output().contains(QStringLiteral("Person reads statusLabel: Now running version %1.").arg(next)));
        qInfo().noquote() << "Figure: OK to the new version's healthy start:"
                          << log.section(QStringLiteral("Healthy start of the new version after "), 1)
                                 .section(QLatin1Char('\n'), 0, 0)
                          << "after its start;" << updaterDone << "ms after OK, the old version removed";
    } else {
        QVERIFY2(log.contains(QStringLiteral("Rolling back: the new version ended with code 127")),
            qPrintable(log));
        QTRY_VERIFY_WITH_TIMEOUT(
            output().contains(QStringLiteral("Person reads label_15: Update not installed.")), 10000);
        QVERIFY(output().contains(QStringLiteral("Person reads statusLabel: The new version did not start")));
        qInfo().noquote() << "Figure: rollback when the new version cannot start:"
                          << log.section(QStringLiteral("Rolled back to the old version after "), 1)
                                 .section(QLatin1Char('\n'), 0, 0)
                          << "after the new one was started;" << updaterDone
                          << "ms from OK to the old version started again";
    }
    QVERIFY(secondRun.contains(
        QStringLiteral("CA file \"%1/Resources/site-ca.pem\" 1 certificates").arg(appDir())));

    QCOMPARE(versionFromMarker(appDir() + QStringLiteral("/Resources/version")), runningVersion);
    QCOMPARE(readFile(settingsFile), installedSettings);
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/site-ca.pem")), siteCa);
    // Nothing of the user's moved, and nothing of the update is left beside the folder but its lock.
    QCOMPARE(snapshot(downloads(), QStringLiteral("sentrel-client")), usersFiles);
    QCOMPARE(QDir(downloads()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList({ QStringLiteral(".sentrel-client.lock"), QStringLiteral("photos"),
            QStringLiteral("report.pdf"), QStringLiteral("sentrel-client") }));
}

void TestRealUpdate::healthWithoutTheCloud_data()
{
    QTest::addColumn<bool>("secondClient");
    QTest::addColumn<int>("settleMs");
    // Receive-only, its cloud unreachable: it never shows a login box nor completes a setup, and it
    // is exactly the version to keep. The settling time as shipped.
    QTest::newRow("receive-only, the cloud unreachable") << false << 0;
    // The same user's client of the old version still runs (another session's): the new one must
    // not hand over to it.
    QTest::newRow("a second client of the old version runs") << true << 3000;
}

void TestRealUpdate::healthWithoutTheCloud()
{
    QFETCH(bool, secondClient);
    QFETCH(int, settleMs);

    unpackThisVersion();
    if (QTest::currentTestFailed())
        return;
    const QString version = versionFromMarker(appDir() + QStringLiteral("/Resources/version"));
    const QString next = nextVersion(version);
    const QString installer = path(QStringLiteral("update/sentrel-client-next-linux.tar.gz"));
    QVERIFY(QDir().mkpath(path(QStringLiteral("update"))));
    packNextVersion(next, true, installer);
    if (QTest::currentTestFailed())
        return;
    const QString updater = path(QStringLiteral("update/SCUP2"));
    QVERIFY(QFile::copy(appDir() + QStringLiteral("/SCUP2"), updater));

    // The installation's settings: receive-only, pointed at a cloud nobody answers for.
    const QString settingsFile = appDir() + QStringLiteral("/Resources/sconfig.ini");
    QFile::remove(settingsFile);
    QVERIFY(QFile::copy(installationConfigFile(), settingsFile));
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(ConfigKey::Api, QStringLiteral("https://127.0.0.1:9/api/"));
        settings.setValue(ConfigKey::ReceiveOnly, true);
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (secondClient) {
        m_client.setProcessEnvironment(env);
        m_client.setWorkingDirectory(appDir());
        m_client.setStandardOutputFile(path(QStringLiteral("old-client.txt")));
        m_client.setStandardErrorFile(path(QStringLiteral("old-client.txt")));
        m_client.start(appDir() + QStringLiteral("/sentrel-client"), QStringList());
        QVERIFY(m_client.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(
            readFile(path(QStringLiteral("old-client.txt"))).contains("Listening for:"), 20000);
    }

    if (settleMs > 0)
        env.insert(QStringLiteral("SENTREL_UPDATER_SETTLE_MS"), QString::number(settleMs));
    QProcess run;
    run.setProcessEnvironment(env);
    // A file, not a pipe: the client it starts keeps the updater's output and outlives it.
    run.setStandardOutputFile(path(QStringLiteral("updater-output.txt")));
    run.setStandardErrorFile(path(QStringLiteral("updater-output.txt")));
    QElapsedTimer clock;
    clock.start();
    run.start(updater, { appDir(), QStringLiteral("sentrel-client"), installer });
    QVERIFY(run.waitForFinished(120000));
    const QString log = updaterLog();
    QVERIFY2(run.exitCode() == 0,
        qPrintable(log + QString::fromUtf8(readFile(path(QStringLiteral("updater-output.txt"))))));
    QVERIFY2(log.contains(QStringLiteral("Healthy start of the new version after")), qPrintable(log));
    qInfo().noquote() << "Figure: the updater's start to the new version kept:" << clock.elapsed() << "ms;"
                      << log.section(QStringLiteral("The new version noted its start after "), 1)
                             .section(QLatin1Char('\n'), 0, 0)
                      << "to its noted start; healthy"
                      << log.section(QStringLiteral("Healthy start of the new version after "), 1)
                             .section(QLatin1Char('\n'), 0, 0)
                      << "after it was started";
    if (secondClient) {
        QVERIFY(log.contains(QStringLiteral("Ending this user's client still running the old version")));
        QVERIFY(m_client.waitForFinished(5000));
    }

    // The new version runs from the folder, and nothing of the update is left beside it.
    QCOMPARE(versionFromMarker(appDir() + QStringLiteral("/Resources/version")), next);
    const QList<qint64> started = startedPids();
    QCOMPARE(started.size(), 1);
    QVERIFY(QFileInfo::exists(QStringLiteral("/proc/%1").arg(started.first())));
    QVERIFY(!QFileInfo::exists(appDir() + QStringLiteral("/Resources/update-pending")));
    QCOMPARE(QDir(downloads()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList({ QStringLiteral("sentrel-client") }));
}

QTEST_GUILESS_MAIN(TestRealUpdate)
#include "tst_realupdate.moc"
