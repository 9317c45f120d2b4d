#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

// The two packages as CPack makes them from this build: the archive that an update installs and a
// user unpacks into a folder of their own, and the Debian package an administrator installs.
class TestPackages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void archiveUnpacksIntoOneApplicationFolder();
    void manifestListsEveryFileOfTheFolder_data();
    void manifestListsEveryFileOfTheFolder();
    void onlyTheDebianPackageMarksItsFolderAsManaged();
    void shippedSettingsAreATemplate_data();
    void shippedSettingsAreATemplate();
    void clientWithTheTemplateNamesTheSettingToFill();
    void debianSettingsAreAConffileTheFolderLinksTo();
    void clientSeedsUsersFromTheConffileThroughTheLink();
    void debianEntriesNameTheProgramTheyStart();
    void lintianFindsNothingUnexplained();
    void removedPackageLeavesAnAutostartEntrySessionsSkip();

private:
    // Where each package's application folder and settings lie once unpacked into m_dir.
    QString archiveFolder() const { return m_dir.filePath(QStringLiteral("unpacked/sentrel-client")); }
    QString debRoot() const { return m_dir.filePath(QStringLiteral("root")); }
    QString debFolder() const { return debRoot() + QStringLiteral("/opt/sentrel-client"); }

    QTemporaryDir m_dir;
    QString m_archive;
    QString m_deb;
    QStringList m_archiveMembers; // as tar lists them; folders end in '/'
    QStringList m_debMembers;
};

static const QString DebConffile = QStringLiteral("/etc/opt/sentrel-client/sconfig.ini");
static const QString DebProgram = QStringLiteral("/opt/sentrel-client/sentrel-client");
static const QString AutostartEntry = QStringLiteral("/etc/xdg/autostart/sentrel-client.desktop");
static const QString MenuEntry = QStringLiteral("/usr/share/applications/sentrel-client.desktop");

static QByteArray run(const QString &program, const QStringList &arguments, int *exitCode = nullptr,
    QProcess::ProcessChannelMode mode = QProcess::ForwardedErrorChannel)
{
    QProcess process;
    process.setProcessChannelMode(mode);
    process.start(program, arguments);
    if (!process.waitForFinished(180000))
        process.kill();
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

static bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// The members of a tar file, without a leading "./".
static QStringList tarMembers(const QString &tarFile)
{
    QStringList members = QString::fromUtf8(
        run(QStringLiteral("tar"), { QStringLiteral("--list"), QStringLiteral("--file=") + tarFile }))
                              .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString &member : members) {
        if (member.startsWith(QLatin1String("./")))
            member.remove(0, 2);
    }
    members.removeAll(QString());
    return members;
}

// The files (not folders) among the members under a folder, relative to it.
static QStringList filesUnder(const QStringList &members, const QString &folder)
{
    QStringList files;
    for (const QString &member : members) {
        if (member.startsWith(folder) && !member.endsWith(QLatin1Char('/')))
            files << member.mid(folder.size());
    }
    files.removeDuplicates();
    files.sort();
    return files;
}

void TestPackages::initTestCase()
{
    QVERIFY(m_dir.isValid());

    // Made under the tightest umask an administrator may have: whoever installs the packages must
    // still be able to enter their folders.
    const mode_t umaskBefore = ::umask(077);
    int exitCode = -1;
    const QByteArray output = run(QStringLiteral(SENTREL_CPACK_PATH),
        { QStringLiteral("--config"), QStringLiteral(SENTREL_CPACK_CONFIG), QStringLiteral("-B"),
            m_dir.path() },
        &exitCode);
    ::umask(umaskBefore);
    QVERIFY2(exitCode == 0, output.constData());

    const QStringList archives
        = QDir(m_dir.path()).entryList({ QStringLiteral("sentrel-client-*-linux.tar.gz") }, QDir::Files);
    const QStringList debs
        = QDir(m_dir.path()).entryList({ QStringLiteral("sentrel-client_*.deb") }, QDir::Files);
    QCOMPARE(archives.size(), 1);
    QCOMPARE(debs.size(), 1);
    m_archive = m_dir.filePath(archives.first());
    m_deb = m_dir.filePath(debs.first());

    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("unpacked"))));
    run(QStringLiteral("tar"),
        { QStringLiteral("--extract"), QStringLiteral("--file=") + m_archive,
            QStringLiteral("--directory=") + m_dir.filePath(QStringLiteral("unpacked")) },
        &exitCode);
    QCOMPARE(exitCode, 0);
    m_archiveMembers = tarMembers(m_archive);

    run(QStringLiteral("dpkg-deb"), { QStringLiteral("--extract"), m_deb, debRoot() }, &exitCode);
    QCOMPARE(exitCode, 0);
    const QByteArray data
        = run(QStringLiteral("dpkg-deb"), { QStringLiteral("--fsys-tarfile"), m_deb }, &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY(writeFile(m_dir.filePath(QStringLiteral("data.tar")), data));
    m_debMembers = tarMembers(m_dir.filePath(QStringLiteral("data.tar")));
    QVERIFY(!m_debMembers.isEmpty());
}

void TestPackages::archiveUnpacksIntoOneApplicationFolder()
{
    // Unpacked anywhere (the updater's work folder, a user's Downloads), it makes the one folder
    // sentrel-client/ and writes nothing beside it.
    for (const QString &member : qAsConst(m_archiveMembers))
        QVERIFY2(member.startsWith(QLatin1String("sentrel-client/")), qPrintable(member));

    // The program at the folder's root beside the updater and the installation's settings; nothing
    // of a system installation.
    QStringList files = filesUnder(m_archiveMembers, QStringLiteral("sentrel-client/"));
    files.removeAll(QStringLiteral("Resources/version")); // present when packaged as another version
    QCOMPARE(files,
        QStringList({ QStringLiteral("Resources/manifest"), QStringLiteral("Resources/sconfig.ini"),
            QStringLiteral("Resources/sentrel-client.png"), QStringLiteral("SCUP2"),
            QStringLiteral("sentrel-client") }));

    QVERIFY(QFileInfo(archiveFolder() + QStringLiteral("/sentrel-client")).isExecutable());
    QVERIFY(QFileInfo(archiveFolder() + QStringLiteral("/SCUP2")).isExecutable());
    QVERIFY(QFileInfo(archiveFolder() + QStringLiteral("/Resources/sconfig.ini")).isFile());
    const QFileInfo resources(archiveFolder() + QStringLiteral("/Resources"));
    QVERIFY(resources.permission(QFile::ReadOther | QFile::ExeOther));
}

void TestPackages::manifestListsEveryFileOfTheFolder_data()
{
    QTest::addColumn<QString>("manifestFile");
    QTest::addColumn<QString>("folderInPackage");
    QTest::addColumn<bool>("deb");
    QTest::newRow("archive") << archiveFolder() + QStringLiteral("/Resources/manifest")
                             << QStringLiteral("sentrel-client/") << false;
    QTest::newRow("deb") << debFolder() + QStringLiteral("/Resources/manifest")
                         << QStringLiteral("opt/sentrel-client/") << true;
}

// The updater replaces, moves and deletes only what the manifest lists: a file it misses would be
// left behind at its old version, a line naming no file would be taken for one the update lost.
void TestPackages::manifestListsEveryFileOfTheFolder()
{
    QFETCH(QString, manifestFile);
    QFETCH(QString, folderInPackage);
    QFETCH(bool, deb);

    const QByteArray bytes = readFile(manifestFile);
    QVERIFY(!bytes.isEmpty());
    QVERIFY(bytes.endsWith('\n'));
    QCOMPARE(QString::fromUtf8(bytes).toUtf8(), bytes); // UTF-8 text

    QStringList listed;
    const QStringList lines = QString::fromUtf8(bytes.left(bytes.size() - 1)).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        QVERIFY2(!line.trimmed().isEmpty(), "a blank line");
        if (line.startsWith(QLatin1Char('#')))
            continue;
        QVERIFY2(!line.startsWith(QLatin1Char('/')) && !line.startsWith(QLatin1String("./"))
                && !line.endsWith(QLatin1Char('/')) && !line.contains(QLatin1Char('\\'))
                && !line.split(QLatin1Char('/')).contains(QStringLiteral("..")),
            qPrintable(line));
        listed << line;
    }
    QVERIFY(listed.contains(QStringLiteral("Resources/manifest")));

    const QStringList members = deb ? m_debMembers : m_archiveMembers;
    const QStringList inPackage = filesUnder(members, folderInPackage);
    const int count = listed.size();
    listed.removeDuplicates();
    QCOMPARE(listed.size(), count);
    listed.sort();
    QCOMPARE(listed, inPackage);
}

void TestPackages::onlyTheDebianPackageMarksItsFolderAsManaged()
{
    // A client seeing the marker leaves its updates to dpkg; in the archive it would stop every
    // self-updating installation from updating.
    QCOMPARE(readFile(debFolder() + QStringLiteral("/Resources/managed-by-package")), QByteArray("dpkg\n"));
    for (const QString &member : qAsConst(m_archiveMembers))
        QVERIFY2(!member.endsWith(QLatin1String("managed-by-package")), qPrintable(member));
    QVERIFY(!QFileInfo::exists(archiveFolder() + QStringLiteral("/Resources/managed-by-package")));
}

void TestPackages::shippedSettingsAreATemplate_data()
{
    QTest::addColumn<QString>("shipped");
    QTest::newRow("archive") << archiveFolder() + QStringLiteral("/Resources/sconfig.ini");
    QTest::newRow("deb") << debRoot() + DebConffile;
}

// What the packages ship is filled in by each site's administrator: nothing of this machine's demo
// (its sandbox, its keys, its paths) may reach a workstation, and every key is there to fill in.
void TestPackages::shippedSettingsAreATemplate()
{
    QFETCH(QString, shipped);
    const QString text = QString::fromUtf8(readFile(shipped));
    QVERIFY(!text.isEmpty());
    QVERIFY(!text.contains(QLatin1String("127.0.0.1")));
    QVERIFY(!text.contains(QLatin1String("sandbox-data")));
    QVERIFY(!text.contains(QLatin1String("5E3A9C1F07B24D68A1E0C93F7B5D2E46")));
    QVERIFY(!text.contains(QLatin1String(SENTREL_BUILD_DIR)));

    QSettings demo(QStringLiteral(SENTREL_DEMO_CONFIG), QSettings::IniFormat);
    QSettings shippedSettings(shipped, QSettings::IniFormat);
    QCOMPARE(shippedSettings.status(), QSettings::NoError);
    QStringList demoKeys = demo.allKeys();
    QStringList shippedKeys = shippedSettings.allKeys();
    QVERIFY(!demoKeys.isEmpty());
    demoKeys.sort();
    shippedKeys.sort();
    QCOMPARE(shippedKeys, demoKeys);
    for (const QString &key : qAsConst(shippedKeys)) {
        // The deployment's own values (the service, its keys, its CA) are left empty.
        if (key.startsWith(QLatin1String("s_")))
            QVERIFY2(shippedSettings.value(key).toString().isEmpty(), qPrintable(key));
        const QString demoValue = demo.value(key).toString();
        if (!demoValue.isEmpty() && demoValue != QLatin1String("false") && demoValue != QLatin1String("true"))
            QVERIFY2(!text.contains(demoValue), qPrintable(key));
    }
}

// Starts a program of a package with its own per-user configuration folder.
static void startClient(QProcess &client, const QString &program, const QString &configHome)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setWorkingDirectory(QFileInfo(program).absolutePath());
    client.start(program, { QStringLiteral("n") });
}

// Waits until the client's output holds the text; the output so far is kept in log.
static bool waitForOutput(QProcess &client, QString &log, const QString &text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!log.contains(text)) {
        if (timer.elapsed() > timeoutMs || client.state() == QProcess::NotRunning)
            return (log += QString::fromUtf8(client.readAll())).contains(text);
        client.waitForReadyRead(200);
        log += QString::fromUtf8(client.readAll());
    }
    return true;
}

void TestPackages::clientWithTheTemplateNamesTheSettingToFill()
{
    // A workstation that runs the client before its administrator filled in the template gets told
    // what to fill in, by a client that does not crash on the empty values.
    QProcess client;
    startClient(client, archiveFolder() + QStringLiteral("/sentrel-client"),
        m_dir.filePath(QStringLiteral("template-config")));
    QString log;
    QVERIFY2(waitForOutput(client, log, QStringLiteral("Installation problem: setting s_api"), 20000),
        qPrintable(log));
    QVERIFY(client.state() == QProcess::Running || client.exitStatus() == QProcess::NormalExit);
    client.kill();
    client.waitForFinished(5000);
}

void TestPackages::debianSettingsAreAConffileTheFolderLinksTo()
{
    // dpkg keeps a conffile the administrator edited across upgrades, and refuses a package whose
    // conffiles are not regular files in it.
    const QString control = m_dir.filePath(QStringLiteral("control"));
    int exitCode = -1;
    run(QStringLiteral("dpkg-deb"), { QStringLiteral("--control"), m_deb, control }, &exitCode);
    QCOMPARE(exitCode, 0);
    QStringList kept = QString::fromUtf8(readFile(control + QStringLiteral("/conffiles")))
                           .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    kept.sort();
    QCOMPARE(kept, QStringList({ DebConffile, AutostartEntry }));
    for (const QString &file : qAsConst(kept)) {
        const QFileInfo info(debRoot() + file);
        QVERIFY2(info.isFile() && !info.isSymLink(), qPrintable(file));
    }

    // The client reads the settings beside itself, which lead to the conffile wherever the package
    // is installed: an absolute link.
    const QFileInfo link(debFolder() + QStringLiteral("/Resources/sconfig.ini"));
    QVERIFY(link.isSymLink());
    QCOMPARE(link.symLinkTarget(), DebConffile);
}

void TestPackages::clientSeedsUsersFromTheConffileThroughTheLink()
{
    // The link names /etc/opt of the machine the package is installed on. Here the unpacked root
    // stands for that machine: the link is pointed at the conffile in it, as it resolves once installed.
    const QString linkFile = debFolder() + QStringLiteral("/Resources/sconfig.ini");
    const QString conffile = debRoot() + DebConffile;
    QVERIFY(QFile::remove(linkFile));
    QVERIFY(QFile::link(conffile, linkFile));
    const QString configHome = m_dir.filePath(QStringLiteral("deb-config"));
    const QString usersCopy = configHome + QStringLiteral("/Sentrel_Client/sconfig.ini");

    {
        QProcess client;
        startClient(client, debFolder() + QStringLiteral("/sentrel-client"), configHome);
        QString log;
        QVERIFY2(waitForOutput(client, log, QStringLiteral("Default Config path: ") + linkFile, 20000),
            qPrintable(log));
        QVERIFY2(
            waitForOutput(client, log, QStringLiteral("Copied default settings"), 10000), qPrintable(log));
        // The client logs the copy before it makes it.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(usersCopy), readFile(conffile), 5000);
        client.kill();
        client.waitForFinished(5000);
    }

    // The administrator edits the conffile: the link keeps its own time, yet every user's copy is
    // replaced at the next start because the file it leads to is newer.
    const QByteArray edited
        = readFile(conffile).replace("s_api=\n", "s_api=https://cloud.example.invalid/api/\n");
    QVERIFY(edited != readFile(conffile));
    QVERIFY(writeFile(conffile, edited));
    {
        QFile file(conffile);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(
            file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    }
    QProcess client;
    startClient(client, debFolder() + QStringLiteral("/sentrel-client"), configHome);
    QString log;
    QVERIFY2(waitForOutput(client, log, QStringLiteral("Copied default settings"), 20000), qPrintable(log));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(usersCopy), edited, 5000);
    client.kill();
    client.waitForFinished(5000);
}

// The value of a key of a desktop entry's main group.
static QString entryValue(const QString &entryFile, const QString &key)
{
    const QStringList lines = QString::fromUtf8(readFile(entryFile)).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1).trimmed();
    }
    return QString();
}

void TestPackages::debianEntriesNameTheProgramTheyStart()
{
    // The menu entry and the start at login name the program, its folder and its icon, all in the
    // package; TryExec names the program too, so an entry outliving it is skipped.
    for (const QString &entry : { MenuEntry, AutostartEntry }) {
        const QString file = debRoot() + entry;
        QVERIFY2(QFileInfo(file).isFile(), qPrintable(entry));
        QCOMPARE(entryValue(file, QStringLiteral("Exec")), DebProgram);
        QCOMPARE(entryValue(file, QStringLiteral("TryExec")), DebProgram);
        QCOMPARE(entryValue(file, QStringLiteral("Path")), QStringLiteral("/opt/sentrel-client"));
        QVERIFY(QFileInfo(debRoot() + entryValue(file, QStringLiteral("Icon"))).isFile());
    }
    QVERIFY(QFileInfo(debRoot() + DebProgram).isExecutable());
    QVERIFY(QFileInfo(debFolder() + QStringLiteral("/SCUP2")).isExecutable());
}

void TestPackages::lintianFindsNothingUnexplained()
{
    const QString lintian = QStandardPaths::findExecutable(QStringLiteral("lintian"));
    if (lintian.isEmpty())
        QSKIP("lintian is not installed (scripts/setup.sh installs it)");
    // What the package does on purpose carries an override with its reason; anything else fails.
    int exitCode = -1;
    const QByteArray output
        = run(lintian, { QStringLiteral("--fail-on"), QStringLiteral("error,warning"), m_deb }, &exitCode,
            QProcess::MergedChannels);
    QVERIFY2(exitCode == 0, output.constData());
}

// Whether an XDG session starts an autostart entry of a system root: not when it is Hidden, nor when
// its TryExec names a program that is not there.
static bool sessionStarts(const QString &root, const QString &entry)
{
    const QString file = root + entry;
    if (!QFileInfo(file).isFile())
        return false;
    if (entryValue(file, QStringLiteral("Hidden")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return false;
    const QString tryExec = entryValue(file, QStringLiteral("TryExec"));
    return tryExec.isEmpty() || QFileInfo(root + tryExec).isExecutable();
}

void TestPackages::removedPackageLeavesAnAutostartEntrySessionsSkip()
{
    if (::geteuid() != 0)
        QSKIP("installing with dpkg, even into a private root, needs root");
    // dpkg on a root of its own: its database, its files and its log stay in this test's folder.
    const QString root = m_dir.filePath(QStringLiteral("dpkg-root"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/var/lib/dpkg")));
    QVERIFY(writeFile(root + QStringLiteral("/var/lib/dpkg/status"), QByteArray()));
    const QStringList dpkg = { QStringLiteral("--root=") + root,
        QStringLiteral("--log=") + m_dir.filePath(QStringLiteral("dpkg.log")),
        QStringLiteral("--force-depends") };
    int exitCode = -1;
    QByteArray output = run(QStringLiteral("dpkg"), dpkg + QStringList { QStringLiteral("--install"), m_deb },
        &exitCode, QProcess::MergedChannels);
    QVERIFY2(exitCode == 0, output.constData());

    // Installed, the program is where both entries say.
    for (const QString &entry : { MenuEntry, AutostartEntry }) {
        for (const QString &key : { QStringLiteral("Exec"), QStringLiteral("TryExec") }) {
            const QString program = entryValue(root + entry, key);
            QVERIFY2(program.startsWith(QLatin1Char('/')) && QFileInfo(root + program).isExecutable(),
                qPrintable(entry + QLatin1Char(' ') + key));
        }
    }
    QVERIFY(sessionStarts(root, AutostartEntry));

    // Removed, the package leaves its conffiles for the administrator: the autostart entry stays, and
    // a session skips it instead of trying to start the program that is gone.
    output = run(QStringLiteral("dpkg"),
        dpkg + QStringList { QStringLiteral("--remove"), QStringLiteral("sentrel-client") }, &exitCode,
        QProcess::MergedChannels);
    QVERIFY2(exitCode == 0, output.constData());
    QVERIFY(!QFileInfo::exists(root + DebProgram));
    QVERIFY(QFileInfo(root + AutostartEntry).isFile());
    QVERIFY(QFileInfo(root + DebConffile).isFile());
    QVERIFY(!sessionStarts(root, AutostartEntry));

    output = run(QStringLiteral("dpkg"),
        dpkg + QStringList { QStringLiteral("--purge"), QStringLiteral("sentrel-client") }, &exitCode,
        QProcess::MergedChannels);
    QVERIFY2(exitCode == 0, output.constData());
    QVERIFY(!QFileInfo::exists(root + AutostartEntry));
    QVERIFY(!QFileInfo::exists(root + DebConffile));
}

QTEST_GUILESS_MAIN(TestPackages)
#include "tst_packages.moc"
