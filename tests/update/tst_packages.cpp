#include "core/ConfigStore.h"

#include <QtTest>

// The two packages as CPack makes them from this build: the archive that an update installs, and the
// Debian package an administrator installs.
class TestPackages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void archiveIsTheApplicationFolder();
    void debianPackageHoldsWhatItsEntriesName();

private:
    QString packageFile(const QString &pattern) const;

    QTemporaryDir m_dir;
};

static QByteArray run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(180000))
        process.kill();
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

void TestPackages::initTestCase()
{
    QVERIFY(m_dir.isValid());
    int exitCode = -1;
    const QByteArray output = run(QStringLiteral(SENTREL_CPACK_PATH),
        { QStringLiteral("--config"), QStringLiteral(SENTREL_CPACK_CONFIG), QStringLiteral("-B"),
            m_dir.path() },
        &exitCode);
    QVERIFY2(exitCode == 0, output.constData());
}

QString TestPackages::packageFile(const QString &pattern) const
{
    const QStringList found = QDir(m_dir.path()).entryList({ pattern }, QDir::Files);
    return found.size() == 1 ? m_dir.filePath(found.first()) : QString();
}

void TestPackages::archiveIsTheApplicationFolder()
{
    const QString archive = packageFile(QStringLiteral("sentrel-client-*.tar.gz"));
    QVERIFY(!archive.isEmpty());

    // The updater unpacks it as the new application folder: the program sits at its root, beside
    // the updater and the installation's settings, and nothing of a system installation is in it.
    QStringList files;
    const QStringList members = QString::fromLocal8Bit(
        run(QStringLiteral("tar"),
            { QStringLiteral("--list"), QStringLiteral("--gzip"), QStringLiteral("--file=") + archive }))
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString member : members) {
        if (member.startsWith(QLatin1String("./")))
            member.remove(0, 2);
        if (!member.endsWith(QLatin1Char('/')))
            files << member;
    }
    files.removeAll(QStringLiteral("Resources/version")); // present when packaged as another version
    files.sort();
    QCOMPARE(files,
        QStringList({ QStringLiteral("Resources/sconfig.ini"), QStringLiteral("Resources/sentrel-client.png"),
            QStringLiteral("SCUP2"), QStringLiteral("sentrel-client") }));

    const QString unpacked = m_dir.filePath(QStringLiteral("unpacked"));
    QVERIFY(QDir().mkpath(unpacked));
    int exitCode = -1;
    run(QStringLiteral("tar"),
        { QStringLiteral("--extract"), QStringLiteral("--gzip"), QStringLiteral("--file=") + archive,
            QStringLiteral("--directory=") + unpacked },
        &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY(QFileInfo(unpacked + QStringLiteral("/sentrel-client")).isExecutable());
    QVERIFY(QFileInfo(unpacked + QStringLiteral("/SCUP2")).isExecutable());
}

// The value of a key of a desktop entry.
static QString entryValue(const QString &entryFile, const QString &key)
{
    QFile file(entryFile);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1).trimmed();
    }
    return QString();
}

void TestPackages::debianPackageHoldsWhatItsEntriesName()
{
    const QString package = packageFile(QStringLiteral("sentrel-client_*.deb"));
    QVERIFY(!package.isEmpty());
    const QString root = m_dir.filePath(QStringLiteral("root"));
    int exitCode = -1;
    run(QStringLiteral("dpkg-deb"), { QStringLiteral("--extract"), package, root }, &exitCode);
    QCOMPARE(exitCode, 0);

    // dpkg refuses a package whose conffiles are not in it.
    const QString control = m_dir.filePath(QStringLiteral("control"));
    run(QStringLiteral("dpkg-deb"), { QStringLiteral("--control"), package, control }, &exitCode);
    QCOMPARE(exitCode, 0);
    QFile conffiles(control + QStringLiteral("/conffiles"));
    QVERIFY(conffiles.open(QIODevice::ReadOnly));
    const QStringList kept
        = QString::fromUtf8(conffiles.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(kept.contains(QStringLiteral("/opt/sentrel-client/Resources/sconfig.ini")));
    for (const QString &file : kept)
        QVERIFY2(QFileInfo(root + file).isFile(), qPrintable(file));

    // The menu entry and the start at login name the program, its folder and its icon, all in the
    // package; the program finds the installation's settings beside it.
    for (const QString &entry : { QStringLiteral("/usr/share/applications/sentrel-client.desktop"),
             QStringLiteral("/etc/xdg/autostart/sentrel-client.desktop") }) {
        QVERIFY2(QFileInfo(root + entry).isFile(), qPrintable(entry));
        QCOMPARE(entryValue(root + entry, QStringLiteral("Exec")),
            QStringLiteral("/opt/sentrel-client/sentrel-client"));
        QCOMPARE(entryValue(root + entry, QStringLiteral("Path")), QStringLiteral("/opt/sentrel-client"));
        QVERIFY(QFileInfo(root + entryValue(root + entry, QStringLiteral("Icon"))).isFile());
    }
    QVERIFY(QFileInfo(root + QStringLiteral("/opt/sentrel-client/sentrel-client")).isExecutable());
    QVERIFY(QFileInfo(root + QStringLiteral("/opt/sentrel-client/SCUP2")).isExecutable());

    const QString folder = root + QStringLiteral("/opt/sentrel-client");
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setWorkingDirectory(folder);
    client.start(folder + QStringLiteral("/sentrel-client"), { QStringLiteral("n") });
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT((log += QString::fromUtf8(client.readAll()))
                                 .contains(QStringLiteral("Default Config path: ") + folder
                                     + QStringLiteral("/Resources/sconfig.ini")),
        20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        (log += QString::fromUtf8(client.readAll())).contains(QStringLiteral("Copied default settings")),
        10000);
    QFile shipped(folder + QStringLiteral("/Resources/sconfig.ini"));
    QFile seeded(configDirPath() + ConfigFileName);
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QVERIFY(seeded.open(QIODevice::ReadOnly));
    QCOMPARE(seeded.readAll(), shipped.readAll());
    client.kill();
    client.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(TestPackages)
#include "tst_packages.moc"
