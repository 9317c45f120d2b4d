#include "update/updater/Updater.h"

#include <QtTest>

// The updater SCUP2 against a temporary application folder whose program is a stand-in that records
// each start (with its version and working folder) and each end.
//
//   root/app/                 the installed version "1": sentrel-client, Resources/{version,sconfig.ini},
//   old.txt root/stage/               what the archive of version "2" is made from root/private/update.tar.gz
//   the installer; SCUP2.log beside it root/record.txt           the stand-ins' starts and ends
class TestUpdater : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void install_data();
    void install();
    void waitsForTheRunningClientToEnd();
    void clientThatDoesNotEndAbandonsTheUpdate();

private:
    QString path(const QString &relative) const { return m_root->filePath(relative); }
    QString appDir() const { return path(QStringLiteral("app")); }
    QString installer() const { return path(QStringLiteral("private/update.tar.gz")); }
    void putStandIn(const QString &folder, const QByteArray &version);
    void writeArchive(const QString &kind);
    QStringList records() const;
    QStringList waitForRecords(int count, int limitMs = 10000) const;
    QString updaterLog() const;
    QStringList leftovers() const;
    QProcessEnvironment environment() const;

    QScopedPointer<QTemporaryDir> m_root;
    QList<QProcess *> m_holders;
};

static const QString program = QStringLiteral("sentrel-client");
static const QByteArray siteSettings = "[General]\ns_api=https://cloud.site.example/api/\n";
static const QDateTime siteSettingsTime
    = QDateTime::fromString(QStringLiteral("2026-03-01T08:00:00Z"), Qt::ISODate);

static void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below a folder with its content, to see that a folder was left exactly as it was.
static QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        files.insert(QDir(folder).relativeFilePath(file), readFile(file));
    }
    return files;
}

static bool runTar(const QStringList &arguments)
{
    QProcess tar;
    tar.start(QStringLiteral("tar"), arguments);
    return tar.waitForFinished(30000) && tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0;
}

void TestUpdater::init()
{
    m_root.reset(new QTemporaryDir);
    QVERIFY(m_root->isValid());
    putStandIn(appDir(), "1");
    writeFile(appDir() + QStringLiteral("/old.txt"), "only in version 1");
    writeFile(appDir() + QStringLiteral("/Resources/sconfig.ini"), siteSettings);
    QFile settings(appDir() + QStringLiteral("/Resources/sconfig.ini"));
    QVERIFY(settings.open(QIODevice::ReadWrite));
    QVERIFY(settings.setFileTime(siteSettingsTime, QFileDevice::FileModificationTime));
    QVERIFY(QDir().mkpath(path(QStringLiteral("private"))));
}

void TestUpdater::cleanup()
{
    for (QProcess *holder : qAsConst(m_holders)) {
        holder->kill();
        holder->waitForFinished(5000);
        delete holder;
    }
    m_holders.clear();
    // Let a started stand-in write its end before the folder goes.
    QTest::qWait(200);
    m_root.reset();
}

void TestUpdater::putStandIn(const QString &folder, const QByteArray &version)
{
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/Resources")));
    const QString target = folder + QLatin1Char('/') + program;
    QFile::remove(target);
    QVERIFY(QFile::copy(QStringLiteral(SENTREL_STANDIN_PATH), target));
    writeFile(folder + QStringLiteral("/Resources/version"), version + '\n');
}

QProcessEnvironment TestUpdater::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("STANDIN_RECORD"), path(QStringLiteral("record.txt")));
    return env;
}

// The archive of version "2" as the project packs it (members "./sentrel-client", "./Resources/...")
// or spoilt in one way.
void TestUpdater::writeArchive(const QString &kind)
{
    const QString stage = path(QStringLiteral("stage"));
    putStandIn(stage, "2");
    writeFile(
        stage + QStringLiteral("/Resources/sconfig.ini"), "[General]\ns_api=https://default.example/api/\n");
    writeFile(stage + QStringLiteral("/new.txt"), "only in version 2");
    if (kind == QLatin1String("no program"))
        QVERIFY(QFile::remove(stage + QLatin1Char('/') + program));
    if (kind == QLatin1String("program not executable"))
        QVERIFY(
            QFile::setPermissions(stage + QLatin1Char('/') + program, QFile::ReadOwner | QFile::WriteOwner));
    if (kind == QLatin1String("link member"))
        QVERIFY(QFile::link(QStringLiteral("/"), stage + QStringLiteral("/Resources/link")));

    QStringList arguments { QStringLiteral("--create"), QStringLiteral("--gzip"),
        QStringLiteral("--file=") + installer(), QStringLiteral("--directory=") + stage };
    if (kind == QLatin1String("parent member")) {
        writeFile(path(QStringLiteral("outside.txt")), "planted");
        arguments << QStringLiteral("--absolute-names") << QStringLiteral(".")
                  << QStringLiteral("../outside.txt");
    } else if (kind == QLatin1String("absolute member")) {
        writeFile(path(QStringLiteral("outside.txt")), "planted");
        arguments << QStringLiteral("--absolute-names") << QStringLiteral(".")
                  << path(QStringLiteral("outside.txt"));
    } else {
        arguments << QStringLiteral(".");
    }
    QVERIFY(runTar(arguments));

    if (kind == QLatin1String("truncated") || kind == QLatin1String("empty")) {
        QByteArray bytes = readFile(installer());
        bytes.truncate(kind == QLatin1String("empty") ? 0 : bytes.size() / 2);
        writeFile(installer(), bytes);
    }
    if (kind == QLatin1String("missing"))
        QVERIFY(QFile::remove(installer()));
}

QStringList TestUpdater::records() const
{
    QFile file(path(QStringLiteral("record.txt")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Waits until the record holds this many lines: detached stand-ins write on their own time.
QStringList TestUpdater::waitForRecords(int count, int limitMs) const
{
    QElapsedTimer timer;
    timer.start();
    while (records().size() < count && timer.elapsed() < limitMs)
        QTest::qWait(50);
    QTest::qWait(300); // and nothing more arrives
    return records();
}

QString TestUpdater::updaterLog() const
{
    return QString::fromUtf8(readFile(path(QStringLiteral("private/SCUP2.log"))));
}

// Folders of a new or old version left beside the application folder.
QStringList TestUpdater::leftovers() const
{
    return QDir(m_root->path()).entryList({ QStringLiteral("app.*") }, QDir::AllEntries | QDir::Hidden);
}

void TestUpdater::install_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("programName");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("startedVersion"); // empty: nothing started
    QTest::addColumn<QString>("logLine");

    QTest::newRow("new version") << QStringLiteral("good") << program << 0 << QStringLiteral("2")
                                 << QStringLiteral("Swapped the new folder in");
    QTest::newRow("truncated archive") << QStringLiteral("truncated") << program << 1 << QStringLiteral("1")
                                       << QStringLiteral("Refused: the installer is not a readable archive");
    QTest::newRow("empty installer") << QStringLiteral("empty") << program << 1 << QStringLiteral("1")
                                     << QStringLiteral("Refused: the installer is not a readable archive");
    QTest::newRow("no installer") << QStringLiteral("missing") << program << 1 << QStringLiteral("1")
                                  << QStringLiteral("No installer at");
    QTest::newRow("member in the parent folder")
        << QStringLiteral("parent member") << program << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the archive member ../outside.txt leaves the folder");
    QTest::newRow("member with an absolute path")
        << QStringLiteral("absolute member") << program << 1 << QStringLiteral("1")
        << QStringLiteral("leaves the folder");
    QTest::newRow("link member") << QStringLiteral("link member") << program << 1 << QStringLiteral("1")
                                 << QStringLiteral("Refused: the archive member ./Resources/link is neither");
    QTest::newRow("archive without the program")
        << QStringLiteral("no program") << program << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the archive holds no program sentrel-client");
    QTest::newRow("program not executable")
        << QStringLiteral("program not executable") << program << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the archive holds no program sentrel-client");
    QTest::newRow("program name leaving the folder")
        << QStringLiteral("good") << QStringLiteral("../outside/sentrel-client") << 1 << QString()
        << QStringLiteral("Refused: the program name is not a plain file name");
}

void TestUpdater::install()
{
    QFETCH(QString, archive);
    QFETCH(QString, programName);
    QFETCH(int, exitCode);
    QFETCH(QString, startedVersion);
    QFETCH(QString, logLine);

    putStandIn(path(QStringLiteral("outside")), "outside");
    writeArchive(archive);
    const QMap<QString, QByteArray> before = snapshot(appDir());

    QProcess updater;
    updater.setProcessEnvironment(environment());
    updater.start(QStringLiteral(SENTREL_UPDATER_PATH), { appDir(), programName, installer() });
    QVERIFY(updater.waitForFinished(60000));
    const QString output = QString::fromUtf8(updater.readAllStandardError());
    QCOMPARE(updater.exitCode(), exitCode);

    // The updater's account of what it did sits beside the installer.
    const QString log = updaterLog();
    QVERIFY2(log.contains(logLine), qPrintable(log + output));

    if (startedVersion.isEmpty()) {
        QCOMPARE(waitForRecords(1, 1500), QStringList());
    } else {
        // The client came back, from its folder, in the expected version, once.
        const QStringList started = waitForRecords(2);
        QCOMPARE(started.value(0), QStringLiteral("started %1 %2").arg(startedVersion, appDir()));
        QCOMPARE(started.size(), 2);
        QVERIFY(log.contains(QStringLiteral("Started ") + appDir() + QLatin1Char('/') + program));
    }
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(!QFile::exists(appDir() + QStringLiteral("/outside.txt")));

    if (exitCode != 0) {
        QCOMPARE(snapshot(appDir()), before);
        return;
    }
    // The new folder replaced the old one whole, but the site's settings stayed, time included, so
    // that users' copies are not reset by the update.
    QVERIFY(QFile::exists(appDir() + QStringLiteral("/new.txt")));
    QVERIFY(!QFile::exists(appDir() + QStringLiteral("/old.txt")));
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/sconfig.ini")), siteSettings);
    QCOMPARE(QFileInfo(appDir() + QStringLiteral("/Resources/sconfig.ini")).lastModified(), siteSettingsTime);
}

void TestUpdater::waitsForTheRunningClientToEnd()
{
    writeArchive(QStringLiteral("good"));
    auto *client = new QProcess;
    m_holders << client;
    client->setProcessEnvironment(environment());
    client->setWorkingDirectory(appDir());
    client->start(appDir() + QLatin1Char('/') + program, { QStringLiteral("1500") });
    QCOMPARE(waitForRecords(1).value(0), QStringLiteral("started 1 ") + appDir());

    QProcess updater;
    updater.setProcessEnvironment(environment());
    updater.start(QStringLiteral(SENTREL_UPDATER_PATH), { appDir(), program, installer() });
    QVERIFY(updater.waitForFinished(60000));
    QCOMPARE(updater.exitCode(), 0);

    // The new version started only after the old one had ended.
    const QStringList expected { QStringLiteral("started 1 ") + appDir(), QStringLiteral("ended 1"),
        QStringLiteral("started 2 ") + appDir(), QStringLiteral("ended 2") };
    QCOMPARE(waitForRecords(4), expected);
    QVERIFY(updaterLog().contains(QStringLiteral("Waiting for the client to end: ") + appDir()));
}

void TestUpdater::clientThatDoesNotEndAbandonsTheUpdate()
{
    writeArchive(QStringLiteral("good"));
    const QMap<QString, QByteArray> before = snapshot(appDir());
    auto *client = new QProcess;
    m_holders << client;
    client->setProcessEnvironment(environment());
    client->start(appDir() + QLatin1Char('/') + program, { QStringLiteral("60000") });
    QCOMPARE(waitForRecords(1).size(), 1);

    Updater updater(appDir(), program, installer());
    updater.setWaitLimit(800);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!updater.run());
    QVERIFY(timer.elapsed() >= 800);

    // The running client is left alone: nothing installed, no second client.
    QCOMPARE(client->state(), QProcess::Running);
    QCOMPARE(snapshot(appDir()), before);
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(waitForRecords(2, 1500).size(), 1);
    QVERIFY(updaterLog().contains(QStringLiteral("Update abandoned: the client still runs after 800 ms")));
}

QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
