#include "update/updater/ArchiveCheck.h"
#include "update/updater/InstallCheck.h"
#include "update/updater/InstallManifest.h"
#include "update/updater/InstallSwap.h"
#include "update/updater/UpdateResult.h"
#include "update/updater/Updater.h"

#include <QtTest>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

// The updater SCUP2 against a temporary application folder whose program is a stand-in that records
// each start (with its version and working folder) and each end, and reports a healthy start as the
// client does.
//
//   root/home/sentrel-client/    the installed version "1": sentrel-client, Resources/{version,
//                                sconfig.ini,manifest}, old.txt; root/home/ is the user's folder
//   root/stage/sentrel-client/   what the archive of version "2" is made from
//   root/private/update.tar.gz   the installer; SCUP2.log beside it
//   root/record.txt              the stand-ins' starts and ends
class TestUpdater : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void archiveListing_data();
    void archiveListing();
    void install_data();
    void install();
    void userFilesAreNeverTouched_data();
    void userFilesAreNeverTouched();
    void stoppedAfterAStep_data();
    void stoppedAfterAStep();
    void newVersionThatCannotStart_data();
    void newVersionThatCannotStart();
    void healthyStart_data();
    void healthyStart();
    void leftoversAtStart_data();
    void leftoversAtStart();
    void twoUpdatersAtOnce_data();
    void twoUpdatersAtOnce();
    void clientStartedDuringTheUpdate();
    void listingsChecked_data();
    void listingsChecked();
    void sparseMemberLargerThanTheFreeSpace();
    void packageFolderAsRoot();
    void groupSharedFolderUpdatedByAnotherMember();
    void modesDoNotFollowTheUmask();
    void waitsForTheRunningClientToEnd();
    void clientOfAnotherUserIsNotWaitedFor();

private:
    // Valid between init() and cleanup() only, as m_root is null outside them.
    QString path(const QString &relative) const { return m_root->filePath(relative); }
    QString home() const { return path(QStringLiteral("home")); }
    // A variable rather than a path built from home(), because packageFolderAsRoot() moves the
    // installation into a private dpkg root. The helpers that run the updater or the client follow
    // it there; leftovers() does not, as it looks in home().
    QString appDir() const { return m_appDir; }
    QString installer() const { return path(QStringLiteral("private/update.tar.gz")); }
    void putVersion(const QString &folder, const QByteArray &version, const QStringList &extraFiles = {});
    void writeArchive(const QString &kind);
    // Returns the exit code, or -1 if the updater crashed, could not be started or took longer
    // than 60 s. As -1 is no expected code in these tests, a comparison with the wanted code
    // catches those cases too.
    int runUpdater(const QStringList &extraEnvironment = {}, QString *output = nullptr);
    // Returns at once with the process still running. The caller must not delete it: m_holders
    // keeps it for cleanup().
    QProcess *startUpdater(const QStringList &extraEnvironment, const QString &logFile);
    QProcess *startClient(const QStringList &extraEnvironment = {});
    QStringList records() const;
    // The count is a minimum and not a limit: more lines may come back, and fewer once the time is
    // up. The caller has to check the content.
    QStringList waitForRecords(int count, int limitMs = 10000) const;
    QString updaterLog() const;
    QStringList leftovers() const;
    // The stand-ins' record, and settings "NAME=value" besides.
    QProcessEnvironment environment(const QStringList &settings = {}) const;

    QScopedPointer<QTemporaryDir> m_root;
    QString m_appDir;
    // Processes that may outlive the statement that started them. cleanup() kills and deletes
    // them, also when a failed check has left the test early.
    QList<QProcess *> m_holders;
};

// Both the program's file name and, in the archive, the name of the top folder, so the program's
// member is "sentrel-client/sentrel-client".
static const QString program = QStringLiteral("sentrel-client");
// Differs from the settings putVersion() writes, whose s_api is blank. A test can therefore tell a
// kept settings file from one that came with the new version.
static const QByteArray siteSettings
    = "[General]\ns_api=https://cloud.site.example/api/\ns_cafile=site-ca.pem\n";
static const QByteArray siteCa = "-----BEGIN CERTIFICATE-----\nsite\n-----END CERTIFICATE-----\n";
// A fixed moment in whole seconds, so it comes back equal from a file system that stores times
// coarsely. It is compared as a moment: lastModified() giving local time makes no difference.
static const QDateTime siteTime = QDateTime::fromString(QStringLiteral("2026-03-01T08:00:00Z"), Qt::ISODate);

// Creates the parent folders and replaces any earlier content. QVERIFY leaves only the function it
// stands in, so a failure here is recorded but the calling test carries on. The file is closed on
// return, which lets setTime() follow directly.
static void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Must come after the last write to the file, since a write sets the time anew. The file is opened
// for reading and writing because setFileTime() needs an open file, and this mode leaves the
// content in place.
static void setTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// A file that cannot be opened gives the text "<missing>" rather than nothing, so a comparison
// tells it from an empty file and the failure message shows it.
static QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every file below a folder with its content and time, to see that a folder was left exactly as it was.
static QMap<QString, QByteArray> snapshot(const QString &folder, const QString &skip = QString())
{
    // A sorted map, so two snapshots compare equal whatever order the file system lists the
    // entries in.
    QMap<QString, QByteArray> files;
    // Hidden entries count too, or a stray dot file would go unnoticed. Links to folders are
    // listed but not entered, as the iterator is not told to follow them; if the folder given is
    // itself a link, the entries behind it are read.
    QDirIterator it(
        folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // Relative names keep the test's random folder out of the keys. With skip
        // "sentrel-client", the entries "sentrel-client", "sentrel-client/old.txt" and
        // ".sentrel-client.lock" are left out, while a leftover "sentrel-client.old" is still
        // recorded: the prefix compared ends in a slash.
        const QString relative = QDir(folder).relativeFilePath(file);
        // The installation and its update lock beside it.
        if (!skip.isEmpty()
            && (relative == skip || relative.startsWith(skip + QLatin1Char('/'))
                || relative == QLatin1Char('.') + skip + QStringLiteral(".lock")))
            continue;
        // The time enters with its milliseconds, so a file rewritten with the same bytes shows up
        // as a change as well.
        const QFileInfo info = it.fileInfo();
        // A folder's time changes with any file made and removed in it: only files keep theirs.
        files.insert(relative,
            info.isDir() ? QByteArray("<folder>")
                         : readFile(file) + ' ' + info.lastModified().toString(Qt::ISODateWithMs).toUtf8());
    }
    return files;
}

// Output and exit code of a tool the test runs.
static int runTool(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    // The result is -1 when the tool is not installed, crashes or runs past two minutes, so
    // comparing with 0 covers these cases along with the tool's own errors.
    QProcess tool;
    // Both channels go into one text: it serves as the message of a failed check, and
    // packageFolderAsRoot() relies on an empty output meaning that dpkg reported nothing at all.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(120000))
        return -1;
    // Set only for a tool that finished. After a timeout or a failed start the caller's variable
    // keeps its earlier value.
    if (output)
        *output = tool.readAll();
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

static bool runTar(const QStringList &arguments)
{
    return runTool(QStringLiteral("tar"), arguments) == 0;
}

// Runs before each row of each test, so rows share no files. The order counts: putVersion() writes
// a blank sconfig.ini, which the site's settings then replace, and the time is set last.
void TestUpdater::init()
{
    m_root.reset(new QTemporaryDir);
    QVERIFY(m_root->isValid());
    // Set anew for every row, which also undoes the move packageFolderAsRoot() makes.
    m_appDir = home() + QStringLiteral("/sentrel-client");
    // These two extra files are named in version 1's manifest and absent from version 2, so an
    // update has to remove them, one at the top and one in a subfolder.
    putVersion(appDir(), "1", { QStringLiteral("old.txt"), QStringLiteral("Resources/old-icon.png") });
    writeFile(appDir() + QStringLiteral("/Resources/sconfig.ini"), siteSettings);
    setTime(appDir() + QStringLiteral("/Resources/sconfig.ini"), siteTime);
    // The administrator's own files: not installed by any version, carried over by every update.
    writeFile(appDir() + QStringLiteral("/Resources/site-ca.pem"), siteCa);
    setTime(appDir() + QStringLiteral("/Resources/site-ca.pem"), siteTime);
    // In a folder of its own that no manifest mentions, to show that unlisted files are carried
    // over from deeper levels too.
    writeFile(appDir() + QStringLiteral("/Resources/certs/extra.pem"), "extra");
    // tar does not create the folder of the archive it writes, so this has to exist before
    // writeArchive() runs.
    QVERIFY(QDir().mkpath(path(QStringLiteral("private"))));
}

// Runs after a failed row as well. The processes go first and the folder last, as a running client
// or updater could otherwise still write into a folder being removed.
void TestUpdater::cleanup()
{
    for (QProcess *holder : qAsConst(m_holders)) {
        holder->kill();
        holder->waitForFinished(5000);
        delete holder;
    }
    // The pointers are dead by now; left in the list, they would be deleted a second time after
    // the next row.
    m_holders.clear();
    // Let a started stand-in write its end before the folder goes.
    QTest::qWait(200);
    // Deletes the whole tree from disk, with the log and the record in it: what a failed check
    // needs from them has to be in its message.
    m_root.reset();
}

// A version of the client as the packages make it: the program, its version marker, the manifest
// listing them with the installation's settings, and any extra files.
void TestUpdater::putVersion(const QString &folder, const QByteArray &version, const QStringList &extraFiles)
{
    // Creates the version's folder along with its Resources.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/Resources")));
    const QString target = folder + QLatin1Char('/') + program;
    QFile::remove(target);
    QVERIFY(QFile::copy(QStringLiteral(SENTREL_STANDIN_PATH), target));
    // The marker ends in a newline, so tests compare it with "2\n" and not with "2".
    writeFile(folder + QStringLiteral("/Resources/version"), version + '\n');
    writeFile(folder + QStringLiteral("/Resources/sconfig.ini"), "[General]\ns_api=\n");
    // The manifest names itself as well. A file left out here would count as somebody else's
    // rather than the client's, which is what the tests with the user's files build on.
    QStringList manifest { program, QStringLiteral("Resources/version"),
        QStringLiteral("Resources/sconfig.ini"), InstallManifest::fileName };
    for (const QString &file : extraFiles) {
        // The content names the version, so the same path in two versions would not compare equal.
        // Subfolders such as the one in "Resources/old-icon.png" are made on the way.
        writeFile(folder + QLatin1Char('/') + file, "only in version " + version);
        manifest << file;
    }
    // The closing newline matters to callers: several append an entry by writing the file's
    // content followed by "Documents\n", and without it that entry would run into the last name
    // listed.
    writeFile(folder + QLatin1Char('/') + InstallManifest::fileName,
        "# the files of this installation\n" + manifest.join(QLatin1Char('\n')).toUtf8() + '\n');
}

QProcessEnvironment TestUpdater::environment(const QStringList &settings) const
{
    // Starts from the test's own environment, so PATH and the like reach the updater and, through
    // it, the clients it starts.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("STANDIN_RECORD"), path(QStringLiteral("record.txt")));
    // Splits at the first "=" only: "A=b=c" sets A to "b=c". When a name occurs twice, the later
    // setting wins, and one can replace STANDIN_RECORD too.
    for (const QString &setting : settings)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    return env;
}

// The archive of version "2" as the project packs it (one top-level folder "sentrel-client/") or
// spoilt in one way.
void TestUpdater::writeArchive(const QString &kind)
{
    // A kind that matches none of the cases below, such as "good", gives a sound archive. The
    // faults come in three places: in the staged files before packing, in tar's arguments, and in
    // the finished archive's bytes.
    const QString stage = path(QStringLiteral("stage/sentrel-client"));
    putVersion(stage, "2", { QStringLiteral("new.txt") });
    // The manifest goes on naming the program, so the archive contradicts itself as well as
    // lacking what it is for.
    if (kind == QLatin1String("no program"))
        QVERIFY(QFile::remove(stage + QLatin1Char('/') + program));
    if (kind == QLatin1String("program not executable"))
        QVERIFY(
            QFile::setPermissions(stage + QLatin1Char('/') + program, QFile::ReadOwner | QFile::WriteOwner));
    if (kind == QLatin1String("no manifest"))
        QVERIFY(QFile::remove(stage + QLatin1Char('/') + InstallManifest::fileName));
    // The link's target is "/" and its name "link". It is not added to the manifest.
    if (kind == QLatin1String("link member"))
        QVERIFY(QFile::link(QStringLiteral("/"), stage + QStringLiteral("/Resources/link")));
    const QString manifest = stage + QLatin1Char('/') + InstallManifest::fileName;
    // Appended to an otherwise sound manifest, so the entries before it hold and the last one
    // alone is wrong.
    if (kind == QLatin1String("manifest naming a parent path"))
        writeFile(manifest, readFile(manifest) + "../../../etc/passwd\n");
    // Version 2 has no file "Documents", so the manifest promises something the archive does not
    // hold.
    if (kind == QLatin1String("manifest naming a missing file"))
        writeFile(manifest, readFile(manifest) + "Documents\n");
    if (kind == QLatin1String("sparse member")) {
        // Larger than all the room beside the installation, and next to nothing in the archive.
        const qint64 free = InstallCheck::freeSpace(home());
        // A result of zero or less would mean that the space could not be measured or that there
        // is none, and the size worked out from it would prove nothing.
        QVERIFY(free > 0);
        // The free space plus 1 GiB: with 5 GiB free, the file claims 6 GiB. The margin keeps it
        // too large even if some space is freed before the updater looks.
        const qint64 size = free + (qint64(1) << 30);
        QFile big(stage + QStringLiteral("/Resources/big.bin"));
        // resize() only sets the length. The file is one hole and takes hardly any room, on a file
        // system that supports holes.
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(size));
        // Listed like any other file, so that its size is what is wrong with this version and not
        // a gap in the manifest.
        writeFile(manifest, readFile(manifest) + "Resources/big.bin\n");
    }

    // The folder option has to stay last in this list: the case without a top folder replaces it
    // through last().
    QStringList arguments { QStringLiteral("--create"), QStringLiteral("--gzip"),
        QStringLiteral("--file=") + installer(),
        QStringLiteral("--directory=") + path(QStringLiteral("stage")) };
    // tar normally strips a leading "/" or "../" from member names. The option --absolute-names
    // keeps them, which is what makes these two archives reach outside. The path "../outside.txt"
    // is taken from the stage folder and so means outside.txt in the test's root.
    if (kind == QLatin1String("parent member")) {
        writeFile(path(QStringLiteral("outside.txt")), "planted");
        arguments << QStringLiteral("--absolute-names") << QStringLiteral("sentrel-client")
                  << QStringLiteral("../outside.txt");
    } else if (kind == QLatin1String("absolute member")) {
        writeFile(path(QStringLiteral("outside.txt")), "planted");
        arguments << QStringLiteral("--absolute-names") << QStringLiteral("sentrel-client")
                  << path(QStringLiteral("outside.txt"));
    } else if (kind == QLatin1String("no top folder")) {
        // Packing "." from inside the version's folder gives members such as
        // "./Resources/version", with no "sentrel-client/" in front of them.
        arguments.last() = QStringLiteral("--directory=") + stage;
        arguments << QStringLiteral(".");
    } else {
        // Has tar record the holes instead of reading and packing gigabytes of zeros, which keeps
        // the archive small while the member still states its full size.
        if (kind == QLatin1String("sparse member"))
            arguments << QStringLiteral("--sparse");
        arguments << QStringLiteral("sentrel-client");
    }
    QVERIFY(runTar(arguments));

    // Spoilt only after tar has finished, since these faults are in the bytes. Half of a gzip file
    // still begins like a sound one and breaks off in the middle, whereas the empty one has not
    // even a header.
    if (kind == QLatin1String("truncated") || kind == QLatin1String("empty")) {
        QByteArray bytes = readFile(installer());
        bytes.truncate(kind == QLatin1String("empty") ? 0 : bytes.size() / 2);
        writeFile(installer(), bytes);
    }
    // Packed first and then removed, so the private folder is there and only the installer is
    // lacking.
    if (kind == QLatin1String("missing"))
        QVERIFY(QFile::remove(installer()));
}

// For tests that need the updater finished before they look. Its arguments are the folder, the
// program's name in it and the installer's path.
int TestUpdater::runUpdater(const QStringList &extraEnvironment, QString *output)
{
    const QProcessEnvironment env = environment(extraEnvironment);
    QProcess updater;
    updater.setProcessEnvironment(env);
    updater.start(QStringLiteral(SENTREL_UPDATER_PATH), { appDir(), program, installer() });
    if (!updater.waitForFinished(60000))
        return -1;
    // Only the error channel is handed over, and only after the updater has finished: on a timeout
    // the caller's text stays as it was.
    if (output)
        *output = QString::fromUtf8(updater.readAllStandardError());
    return updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -1;
}

// For tests in which something else happens while the updater works, such as a second updater or a
// client being started.
QProcess *TestUpdater::startUpdater(const QStringList &extraEnvironment, const QString &logFile)
{
    const QProcessEnvironment env = environment(extraEnvironment);
    auto *updater = new QProcess;
    // Registered before it is started, so cleanup() finds it even if a check between here and the
    // end of the test fails.
    m_holders << updater;
    updater->setProcessEnvironment(env);
    // A file, not a pipe: the clients it starts keep its output and outlive this process.
    updater->setStandardOutputFile(logFile, QIODevice::Append);
    // Appending on both channels lets two updaters share one file, as twoUpdatersAtOnce() has them
    // do, without one wiping out what the other wrote.
    updater->setStandardErrorFile(logFile, QIODevice::Append);
    updater->start(QStringLiteral(SENTREL_UPDATER_PATH), { appDir(), program, installer() });
    return updater;
}

// The client as a person starts it, at the folder's path.
QProcess *TestUpdater::startClient(const QStringList &extraEnvironment)
{
    // The settings given here reach this client alone. The updater and the clients it starts get
    // theirs from the call that runs the updater.
    const QProcessEnvironment env = environment(extraEnvironment);
    auto *client = new QProcess;
    m_holders << client;
    client->setProcessEnvironment(env);
    // The record shows the working folder, and tests compare it with the installation's path, so
    // it has to be set as the updater would set it.
    client->setWorkingDirectory(appDir());
    client->start(appDir() + QLatin1Char('/') + program, QStringList());
    return client;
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
    // Looks every 50 ms and gives up without an error once the limit is reached, returning what is
    // there. The further 300 ms let a surplus line arrive, so that a client started twice shows up
    // in the count.
    QElapsedTimer timer;
    timer.start();
    while (records().size() < count && timer.elapsed() < limitMs)
        QTest::qWait(50);
    QTest::qWait(300); // and nothing more arrives
    return records();
}

// Reads the log beside the usual installer. Before there is one the text is "<missing>", so a
// search for an expected line fails, but a check that a line is absent would pass.
QString TestUpdater::updaterLog() const
{
    return QString::fromUtf8(readFile(path(QStringLiteral("private/SCUP2.log"))));
}

// Folders of a new or old version left beside the application folder.
QStringList TestUpdater::leftovers() const
{
    // The pattern needs a dot right after the name, so "sentrel-client.old", ".new" and
    // ".unpacking" match, while the installation itself and the lock, ".sentrel-client.lock", do
    // not.
    return QDir(home()).entryList({ QStringLiteral("sentrel-client.*") }, QDir::AllEntries | QDir::Hidden);
}

// Each row gives the parser two listings of one archive, bare names and long lines, as text. This
// reaches cases that are awkward to pack for real, such as a member with an empty name.
void TestUpdater::archiveListing_data()
{
    QTest::addColumn<QByteArray>("names");
    QTest::addColumn<QByteArray>("details");
    QTest::addColumn<QString>("reason"); // empty: accepted

    // These prefixes end in the blank that separates the time from the name, so a name can be put
    // straight after them. The first character tells the kind of member: "d", "-", and further
    // down "l" and "h".
    const QByteArray dir = "drwxr-xr-x root/root 0 2026-12-16 10:00 ";
    const QByteArray exe = "-rwxr-xr-x root/root 9 2026-12-16 10:00 ";
    const QByteArray file = "-rw-r--r-- root/root 9 2026-12-16 10:00 ";
    // Three names, which goodDetails matches line by line. Rows that add a member have to extend
    // both texts, or they test the disagreement instead.
    const QByteArray good
        = "sentrel-client/\nsentrel-client/sentrel-client\nsentrel-client/Resources/manifest\n";
    const QByteArray goodDetails = dir + "sentrel-client/\n" + exe + "sentrel-client/sentrel-client\n" + file
        + "sentrel-client/Resources/manifest\n";

    // Every reason is spelt out in full, since archiveListing() compares the whole text. An
    // accepted archive has none.
    QTest::newRow("as packed") << good << goodDetails << QString();
    QTest::newRow("with ./ in front")
        << QByteArray("./\n./sentrel-client/sentrel-client\n./sentrel-client/Resources/manifest\n")
        << QByteArray(dir + "./\n" + exe + "./sentrel-client/sentrel-client\n" + file
               + "./sentrel-client/Resources/manifest\n")
        << QString();
    // A member without a name is still a member: a link is refused for what it is.
    QTest::newRow("link without a name")
        << QByteArray(good + "\n")
        << QByteArray(goodDetails + "lrwxrwxrwx root/root 0 2026-12-16 10:00  -> /\n")
        << QStringLiteral("the archive member  is neither a file nor a folder");
    // Same empty name as in the row above, but of a plain file: now it is the path that is
    // refused. The two blanks in a row in both messages are where the name would stand.
    QTest::newRow("file without a name") << QByteArray(good + "\n") << QByteArray(goodDetails + file + "\n")
                                         << QStringLiteral("the archive member  leaves the folder");
    // The long line goes on after the name with "link to" and the target, which the bare listing
    // lacks, so the parser has to cope with a line that does not end in the name.
    QTest::newRow("hard link")
        << QByteArray(good + "sentrel-client/x\n")
        << QByteArray(
               goodDetails + "hrw-r--r-- root/root 0 2026-12-16 10:00 sentrel-client/x link to /etc/shadow\n")
        << QStringLiteral("the archive member sentrel-client/x is neither a file nor a folder");
    // The names are those of the good archive; only the mode of the program's line lacks the "x".
    // The reason is the same as for an archive without the program.
    QTest::newRow("program not executable")
        << good
        << QByteArray(dir + "sentrel-client/\n" + file + "sentrel-client/sentrel-client\n" + file
               + "sentrel-client/Resources/manifest\n")
        << QStringLiteral("the archive holds no program sentrel-client");
    // Three names against four long lines: nobody can say which line describes which name, so the
    // whole listing is refused.
    QTest::newRow("listings that disagree")
        << good << QByteArray(goodDetails + file + "extra\n")
        << QStringLiteral("the archive's list of members is empty or unclear");
    // Two empty listings do agree with each other, and are refused all the same.
    QTest::newRow("nothing listed") << QByteArray() << QByteArray()
                                    << QStringLiteral("the archive's list of members is empty or unclear");
}

void TestUpdater::archiveListing()
{
    QFETCH(QByteArray, names);
    QFETCH(QByteArray, details);
    QFETCH(QString, reason);
    ArchiveCheck check;
    // The return value and the reason have to tell the same story: true with an empty reason,
    // false with a text.
    QCOMPARE(check.parse(names, details, program), reason.isEmpty());
    QCOMPARE(check.reason(), reason);
    // The files come back relative to the version's folder, without folders and without "./" in
    // front: "sentrel-client/Resources/manifest" becomes "Resources/manifest". Both accepted rows
    // give the same list, in the order of the listing.
    if (reason.isEmpty())
        QCOMPARE(check.files(), QStringList({ program, InstallManifest::fileName }));
}

// In most refused rows the old version "1" is still expected to start: a failed update must not
// leave the person without a client.
void TestUpdater::install_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("programName");
    QTest::addColumn<QString>("swap"); // how the folders are swapped
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("startedVersion"); // empty: nothing started
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<int>("outcome"); // what the started client is told

    const QString exchange = QStringLiteral("exchange");
    // The outcomes are passed as int, the type of their column, because a row's values must have
    // exactly the declared types; hence also the casts in the rows.
    const int refused = UpdateResult::Refused;
    QTest::newRow("new version") << QStringLiteral("good") << program << exchange << 0 << QStringLiteral("2")
                                 << QStringLiteral("Swapped the new folder in")
                                 << int(UpdateResult::Installed);
    // The same archive and the same expected end, reached by the second way of swapping, for
    // systems that cannot exchange two folders in one step.
    QTest::newRow("new version, by exchanging entries")
        << QStringLiteral("good") << program << QStringLiteral("entries") << 0 << QStringLiteral("2")
        << QStringLiteral("Exchanging the entries of") << int(UpdateResult::Installed);
    QTest::newRow("truncated archive")
        << QStringLiteral("truncated") << program << exchange << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the installer is not a readable archive") << refused;
    QTest::newRow("empty installer") << QStringLiteral("empty") << program << exchange << 1
                                     << QStringLiteral("1")
                                     << QStringLiteral("Refused: the installer is not a readable archive")
                                     << refused;
    // The one row with the outcome Failed rather than Refused: there was no archive to judge.
    QTest::newRow("no installer") << QStringLiteral("missing") << program << exchange << 1
                                  << QStringLiteral("1") << QStringLiteral("No installer at")
                                  << int(UpdateResult::Failed);
    QTest::newRow("member in the parent folder")
        << QStringLiteral("parent member") << program << exchange << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the archive member ../outside.txt leaves the folder") << refused;
    // The expected text leaves out the member's name, since it contains the temporary folder and
    // differs from run to run.
    QTest::newRow("member with an absolute path")
        << QStringLiteral("absolute member") << program << exchange << 1 << QStringLiteral("1")
        << QStringLiteral("leaves the folder") << refused;
    QTest::newRow("link member")
        << QStringLiteral("link member") << program << exchange << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the archive member sentrel-client/Resources/link is neither") << refused;
    QTest::newRow("archive without its top folder")
        << QStringLiteral("no top folder") << program << exchange << 1 << QStringLiteral("1")
        << QStringLiteral("is outside the folder sentrel-client/") << refused;
    // This row and the next expect the same line: a program that cannot be executed is as good as
    // none.
    QTest::newRow("archive without the program")
        << QStringLiteral("no program") << program << exchange << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the archive holds no program sentrel-client") << refused;
    QTest::newRow("program not executable")
        << QStringLiteral("program not executable") << program << exchange << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the archive holds no program sentrel-client") << refused;
    QTest::newRow("archive without a manifest")
        << QStringLiteral("no manifest") << program << exchange << 1 << QStringLiteral("1")
        << QStringLiteral("Refused: the archive holds no manifest Resources/manifest") << refused;
    // The archive is sound and the argument is wrong. As that name says what to start, nothing is
    // started, and no note is left for a client either.
    QTest::newRow("program name leaving the folder")
        << QStringLiteral("good") << QStringLiteral("../outside/sentrel-client") << exchange << 1 << QString()
        << QStringLiteral("Refused: the program name is not a plain file name") << int(UpdateResult::None);
}

// Runs one archive through a complete update and checks the result from outside. It starts the
// updater itself instead of calling runUpdater(), because the program's name varies between rows.
void TestUpdater::install()
{
    QFETCH(QString, archive);
    QFETCH(QString, programName);
    QFETCH(QString, swap);
    QFETCH(int, exitCode);
    QFETCH(QString, startedVersion);
    QFETCH(QString, logLine);
    QFETCH(int, outcome);

    // A further version outside the user's folder. Its marker has to read the same after the run.
    putVersion(path(QStringLiteral("outside")), "outside");
    writeArchive(archive);
    // Taken after all preparations, so whatever differs later is the updater's doing.
    const QMap<QString, QByteArray> before = snapshot(appDir());

    QProcess updater;
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("SENTREL_UPDATER_SWAP"), swap);
    updater.setProcessEnvironment(env);
    updater.start(QStringLiteral(SENTREL_UPDATER_PATH), { appDir(), programName, installer() });
    QVERIFY(updater.waitForFinished(60000));
    const QString output = QString::fromUtf8(updater.readAllStandardError());
    // Checked before the log, so a wrong code shows up as a number; the log check after it prints
    // the updater's whole account.
    QCOMPARE(updater.exitCode(), exitCode);

    // The updater's account of what it did sits beside the installer.
    const QString log = updaterLog();
    QVERIFY2(log.contains(logLine), qPrintable(log + output));

    if (startedVersion.isEmpty()) {
        // Proves that something does not happen, so the time is always used up in full: 1.5 s and
        // the 300 ms after it, instead of the usual 10 s.
        QCOMPARE(waitForRecords(1, 1500), QStringList());
    } else {
        // The client came back, from its folder, in the expected version, once.
        const QStringList started = waitForRecords(2);
        QCOMPARE(started.value(0), QStringLiteral("started %1 %2").arg(startedVersion, appDir()));
        QCOMPARE(started.size(), 2);
        QVERIFY(log.contains(QStringLiteral("Started ") + appDir() + QLatin1Char('/') + program));
    }
    QCOMPARE(leftovers(), QStringList());
    // The file planted by the two archives that reach outside must not have landed in the
    // installation under its bare name either.
    QVERIFY(!QFile::exists(appDir() + QStringLiteral("/outside.txt")));
    QCOMPARE(readFile(path(QStringLiteral("outside/Resources/version"))), QByteArray("outside\n"));
    // What the client started next is told; it reads it once at its start.
    QCOMPARE(int(UpdateResult::take(appDir()).outcome), outcome);

    if (exitCode != 0) {
        // Content and times are compared, so even a file that was moved away and written back
        // unchanged in content would be noticed. The note for the next client has been taken above
        // and no longer counts as a difference.
        QCOMPARE(snapshot(appDir()), before);
        return;
    }
    // The new folder replaced the old one, but the installation's own files stayed, times included,
    // so that users' copies are not reset and a relative CA file is still found.
    QVERIFY(QFile::exists(appDir() + QStringLiteral("/new.txt")));
    // Named in version 1's manifest and not part of version 2, so it has to go. The files checked
    // further down are in no manifest, and that is why they stay.
    QVERIFY(!QFile::exists(appDir() + QStringLiteral("/old.txt")));
    QVERIFY(!QFile::exists(appDir() + QStringLiteral("/Resources/old-icon.png")));
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/version")), QByteArray("2\n"));
    // This file is in both manifests, and yet the installed one must win over the blank one from
    // the archive.
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/sconfig.ini")), siteSettings);
    QCOMPARE(QFileInfo(appDir() + QStringLiteral("/Resources/sconfig.ini")).lastModified(), siteTime);
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/site-ca.pem")), siteCa);
    QCOMPARE(QFileInfo(appDir() + QStringLiteral("/Resources/site-ca.pem")).lastModified(), siteTime);
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/certs/extra.pem")), QByteArray("extra"));
    // The mark of an update not yet proven would make a later start take up an update that is
    // already finished.
    QVERIFY(!QFile::exists(appDir() + QStringLiteral("/Resources/update-pending")));
}

void TestUpdater::userFilesAreNeverTouched_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("logLine");

    // Unpacked where it belongs, in a folder full of the user's things: the update stays in its folder.
    QTest::newRow("unpacked in Downloads") << "beside" << 0 << "Installed";
    // The programs copied into a folder of the user's, manifest and all: nothing there is moved.
    QTest::newRow("copied among the user's files")
        << "among" << 1 << "/home/sentrel-client holds files that are not the client's: photos, report.pdf";
    // An installation the updater cannot recognise is not replaced at all, nor written into.
    QTest::newRow("folder without a manifest") << "no manifest" << 1 << "Refused: no readable manifest";
}

// The same two files of the user's lie beside the installation or inside it, depending on the row,
// and have to be there unchanged at the end.
void TestUpdater::userFilesAreNeverTouched()
{
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    QFETCH(QString, logLine);

    // For "among" and "no manifest" the user's folder is the installation's folder itself.
    const QString userFolder = kind == QLatin1String("beside") ? home() : appDir();
    // One file at the top and one two folders down. The expected message names "photos" and
    // "report.pdf", so a nested file is reported by its topmost folder.
    writeFile(userFolder + QStringLiteral("/report.pdf"), "%PDF-1.7 the user's report");
    writeFile(userFolder + QStringLiteral("/photos/2026/beach.jpg"), "a photo");
    if (kind == QLatin1String("no manifest"))
        QVERIFY(QFile::remove(appDir() + QLatin1Char('/') + InstallManifest::fileName));
    writeArchive(QStringLiteral("good"));
    // Leaves out the installation, which may change when it lies beside the files. When the user's
    // folder is the installation, the same argument leaves out the program of that name, which the
    // second snapshot then covers.
    const QMap<QString, QByteArray> before = snapshot(userFolder, QStringLiteral("sentrel-client"));
    const QMap<QString, QByteArray> installedBefore = snapshot(appDir());

    QCOMPARE(runUpdater(), exitCode);
    QVERIFY2(updaterLog().contains(logLine), qPrintable(updaterLog()));
    // The client started again writes on its own time; waiting keeps that from overlapping with
    // the checks and with the removal of the folder.
    waitForRecords(2);
    // The client started next is told why (and the note it reads is gone once read).
    const UpdateResult result = UpdateResult::take(appDir());
    QCOMPARE(snapshot(userFolder, QStringLiteral("sentrel-client")), before);
    QCOMPARE(leftovers(), QStringList());
    if (exitCode != 0) {
        QCOMPARE(snapshot(appDir()), installedBefore);
        // Without a manifest the updater does not write into the folder, so there is no note to
        // show and the text stays empty.
        QCOMPARE(result.shown,
            kind == QLatin1String("among") ? QStringLiteral("Other files in the folder") : QString());
    }
}

// The step names go to the updater as they are and say after which of its steps it ends, as if it
// had been killed there. The version expected flips from 1 to 2 once entries have begun to move.
void TestUpdater::stoppedAfterAStep_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("swap");
    QTest::addColumn<QString>("version"); // the version then running from the folder

    // Before the swap the old version never stopped working; what was made beside it goes.
    QTest::newRow("after unpacking") << "unpacked"
                                     << "exchange"
                                     << "1";
    QTest::newRow("after flushing") << "flushed"
                                    << "exchange"
                                    << "1";
    // Where folders cannot be exchanged, their entries are: stopped half-way, the program is still at
    // its path, and its start finishes the exchange and starts the new version.
    QTest::newRow("old entries moved out") << "moved-out"
                                           << "entries"
                                           << "2";
    QTest::newRow("new entries moved in, the program not yet") << "moved-in"
                                                               << "entries"
                                                               << "2";
    // Swapped, not yet started: the new version starts, proves itself and drops the old one.
    QTest::newRow("after the swap") << "swapped"
                                    << "exchange"
                                    << "2";
    QTest::newRow("after the swap by entries") << "swapped"
                                               << "entries"
                                               << "2";
}

// Stands for a power cut or a kill in the middle of an update. What is tested is the next ordinary
// start of the client, which has to make the folder whole again without the updater being run by
// hand.
void TestUpdater::stoppedAfterAStep()
{
    QFETCH(QString, step);
    QFETCH(QString, swap);
    QFETCH(QString, version);

    writeArchive(QStringLiteral("good"));
    // Code 3 belongs to the requested stop, so neither a finished update (0) nor a refused one (1)
    // can pass for it.
    QCOMPARE(runUpdater({ QStringLiteral("SENTREL_UPDATER_STOP_AFTER=") + step,
                 QStringLiteral("SENTREL_UPDATER_SWAP=") + swap }),
        3);
    QVERIFY(updaterLog().contains(QStringLiteral("Stopped here, as asked")));
    // The stop came before any client was started, so the lines read further down stem from the
    // start made by this test.
    QCOMPARE(records(), QStringList());

    // The menu entry a person starts the client with, as a desktop runs it: the program is there.
    writeFile(path(QStringLiteral("sentrel-client.desktop")),
        "[Desktop Entry]\nType=Application\nName=Sentrel Client\nExec=" + appDir().toUtf8() + '/'
            + program.toUtf8() + "\nPath=" + appDir().toUtf8() + '\n');
    // A desktop entry has the form of an INI file, so QSettings can read back the command and the
    // folder the way a desktop takes them from it.
    QSettings entry(path(QStringLiteral("sentrel-client.desktop")), QSettings::IniFormat);
    const QString command = entry.value(QStringLiteral("Desktop Entry/Exec")).toString();
    // The point that matters most after a stop half-way: the path in the menu entry must lead to a
    // program that can run, or nothing would be left to repair the folder.
    QVERIFY2(QFileInfo(command).isExecutable(), qPrintable(command));
    QProcess client;
    // No updater settings here: if the stop were still in the environment, finishing the update
    // could be stopped again.
    client.setProcessEnvironment(environment());
    client.setWorkingDirectory(entry.value(QStringLiteral("Desktop Entry/Path")).toString());
    client.start(command, QStringList());
    QVERIFY(client.waitForFinished(10000));
    QCOMPARE(client.exitCode(), 0);

    const QStringList started = waitForRecords(2);
    // The last start counts and not the first, since a start that finishes the exchange goes on to
    // start the new version and may leave a line of its own.
    QCOMPARE(started.filter(QStringLiteral("started ")).last(),
        QStringLiteral("started %1 %2").arg(version, appDir()));
    QCOMPARE(started.last(), QStringLiteral("ended ") + version);
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/version")), version.toUtf8() + '\n');
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/site-ca.pem")), siteCa);
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/sconfig.ini")), siteSettings);
    QVERIFY(!QFile::exists(appDir() + QStringLiteral("/Resources/update-pending")));
    // In the rows stopped before the swap this is the removal of the unpacked new version, in the
    // others that of the old one.
    QCOMPARE(leftovers(), QStringList());
}

// Each fault is one or more environment settings separated by a blank, which the test splits up.
// They name version 2, so the old version still starts normally after the rollback.
void TestUpdater::newVersionThatCannotStart_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("ends at once") << "STANDIN_BROKEN_VERSION=2"
                                  << "the new version ended with code 127 after";
    // The 1.5 s in the message is the limit of 1500 ms that the test sets for a healthy start; the
    // two have to be changed together.
    QTest::newRow("hangs at its start") << "STANDIN_SILENT_VERSION=2"
                                        << "the new version did not start properly within 1.5 s";
    // Started properly, then gone within the settling time: not a version to keep.
    QTest::newRow("crashes 2 s after its start") << "STANDIN_CRASH_VERSION=2"
                                                 << "the new version crashed after";
    // Rolled back by exchanging entries, where folders cannot be exchanged.
    QTest::newRow("crashes, where folders cannot be exchanged")
        << "STANDIN_CRASH_VERSION=2 SENTREL_UPDATER_SWAP=entries"
        << "the new version crashed after";
}

// Follows a rollback from the failed start to the old version running again, with the folder
// exactly as it was.
void TestUpdater::newVersionThatCannotStart()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);

    writeArchive(QStringLiteral("good"));
    const QMap<QString, QByteArray> before = snapshot(appDir());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(runUpdater(fault.split(QLatin1Char(' ')) << QStringLiteral("SENTREL_UPDATER_HEALTH_MS=1500")
                                                      << QStringLiteral("SENTREL_UPDATER_SETTLE_MS=4000")),
        1);
    const QString log = updaterLog();
    QVERIFY2(log.contains(QStringLiteral("Rolling back: ") + reason), qPrintable(log));
    // Only a figure for the test's output, cut from the log: the text after "Rolled back to the
    // old version after " up to the end of that line. Nothing is checked with it.
    qInfo().noquote() << "Figure: the old version back"
                      << log.section(QStringLiteral("Rolled back to the old version after "), 1)
                             .section(QLatin1Char('\n'), 0, 0)
                      << "after the new one was started; the updater ran" << clock.elapsed() << "ms";

    // The new version was tried, then the old one came back, as it was, and is told why.
    const QStringList started = waitForRecords(3);
    // Three lines are the least to wait for: the start of version 2, then the start and the end of
    // version 1. A version 2 that ends on its own may add a line between them, so only the first
    // place is fixed.
    QCOMPARE(started.value(0), QStringLiteral("started 2 ") + appDir());
    QVERIFY(started.contains(QStringLiteral("started 1 ") + appDir()));
    const UpdateResult result = UpdateResult::take(appDir());
    QCOMPARE(int(result.outcome), int(UpdateResult::RolledBack));
    // Compared by its beginning, because the measured time follows the word "after" and changes
    // from run to run.
    QVERIFY2(result.detail.startsWith(reason), qPrintable(result.detail));
    // Includes the files' times, so the old version has to come back as the same files and not as
    // a fresh copy. The note was taken just before.
    QCOMPARE(snapshot(appDir()), before);
    QCOMPARE(leftovers(), QStringList());
}

void TestUpdater::healthyStart_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<bool>("secondInstance"); // another client of the old version runs meanwhile
    QTest::addColumn<QString>("logLine");

    QTest::newRow("keeps running past the settling time")
        << QStringList { QStringLiteral("STANDIN_STAY_MS=4000") } << false
        << QStringLiteral("Healthy start of the new version after");
    // The person closed it, or it restarted itself: it had started properly.
    QTest::newRow("ends by itself after its start")
        << QStringList() << false << QStringLiteral("ended by itself after its start");
    // The same user's second client (another session's): ended before the swap, so that the new
    // version's start does not hand over to the old one.
    QTest::newRow("a second client of the old version runs")
        << QStringList { QStringLiteral("STANDIN_STAY_MS=4000") } << true
        << QStringLiteral("Ending this user's client still running the old version");
}

// The opposite of newVersionThatCannotStart(): the new version is kept, and each trace of the
// trial has to be gone afterwards.
void TestUpdater::healthyStart()
{
    QFETCH(QStringList, environment);
    QFETCH(bool, secondInstance);
    QFETCH(QString, logLine);

    writeArchive(QStringLiteral("good"));
    if (secondInstance) {
        // Its 60 s are far longer than the test takes, so the updater cannot simply see it end by
        // itself.
        startClient({ QStringLiteral("STANDIN_STAY_MS=60000") });
        // Waits for its first line, since the updater has to find it already running.
        QCOMPARE(waitForRecords(1).value(0), QStringLiteral("started 1 ") + appDir());
    }
    QElapsedTimer clock;
    clock.start();
    // The waiting time of 300 ms is short on purpose: the second client will not end within it, so
    // the updater has to go on to end it.
    QCOMPARE(runUpdater(environment << QStringLiteral("SENTREL_UPDATER_SETTLE_MS=1500")
                                    << QStringLiteral("SENTREL_UPDATER_WAIT_MS=300")),
        0);
    const QString log = updaterLog();
    QVERIFY2(log.contains(logLine), qPrintable(log));
    // Looks for "Installed" at the beginning of a line or as its last word, so that the word
    // inside a sentence or a path does not count.
    QVERIFY(log.contains(QStringLiteral("\nInstalled")) || log.contains(QStringLiteral(" Installed\n")));
    if (log.contains(QStringLiteral("Healthy start of the new version after"))) {
        // Takes the number from the text: of "... after 1620 ms" the part after the phrase, then
        // its first word, gives 1620. Anything that is no number becomes 0 and fails the check
        // below.
        const int healthyAfter = log.section(QStringLiteral("Healthy start of the new version after "), 1)
                                     .section(QLatin1Char(' '), 0, 0)
                                     .toInt();
        // Kept only once it has run for the settling time, and not before.
        if (!log.contains(QStringLiteral("ended by itself")))
            QVERIFY2(healthyAfter >= 1500, qPrintable(log));
        qInfo().noquote() << "Figure: healthy start judged" << healthyAfter
                          << "ms after the new version was started (settling time 1500 ms); the updater ran"
                          << clock.elapsed() << "ms";
    }
    // With a second client its start is the first line and the start of version 2 the second. The
    // client that was ended may not have written an end, so no more than two can be counted on.
    const QStringList started = waitForRecords(secondInstance ? 2 : 1);
    QVERIFY(started.contains(QStringLiteral("started 2 ") + appDir()));
    // Exactly one start: a second would mean that the new version was started again after having
    // been judged healthy.
    QCOMPARE(started.count(QStringLiteral("started 2 ") + appDir()), 1);
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/version")), QByteArray("2\n"));
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/site-ca.pem")), siteCa);
    QCOMPARE(int(UpdateResult::take(appDir()).outcome), int(UpdateResult::Installed));
    // The three marks of an update in progress. One left behind could make a later start or update
    // act on something long finished.
    for (const QString &mark : { InstallSwap::pendingMark, InstallSwap::startedNote, InstallSwap::ownerMark })
        QVERIFY2(!QFileInfo::exists(QDir(appDir()).filePath(mark)), qPrintable(mark));
    QCOMPARE(leftovers(), QStringList());
    if (secondInstance)
        QVERIFY(!Updater::isProgramRunning(path(QStringLiteral("home/sentrel-client.old/")) + program));
}

// The rows fall into two groups. What cannot be shown to be the updater's stays through the
// client's start and blocks the update with code 1; the updater's own remains are cleared, and the
// update goes through.
void TestUpdater::leftoversAtStart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("leftover"); // beside the folder
    QTest::addColumn<bool>("resolved"); // removed at the client's start
    QTest::addColumn<int>("updateExit");

    // A person's backup, made as people make them, with a note of theirs in it.
    QTest::newRow("a copy of the folder at .old") << "copy"
                                                  << "sentrel-client.old" << false << 1;
    // Links planted where the updater's folders go, pointing at a folder of this user's.
    QTest::newRow("a link at .unpacking") << "link"
                                          << "sentrel-client.unpacking" << false << 1;
    // The same link at the other place, as the updater uses more than one name beside the folder
    // and each has to be checked.
    QTest::newRow("a link at .old") << "link"
                                    << "sentrel-client.old" << false << 1;
    QTest::newRow("someone's folder at .new") << "foreign"
                                              << "sentrel-client.new" << false << 1;
    // The updater's own, stopped half-way through its removal (its manifest already gone): still
    // recognised by its mark, finished, and the next update goes through.
    QTest::newRow("a half-removed .old of the updater's") << "ours"
                                                          << "sentrel-client.old" << true << 0;
    // The mark of a pending update lies in the leftover and not in the installation, so it must
    // not be taken for a sign that the installed version is on trial.
    QTest::newRow("a half-removed .new of a rollback") << "ours pending"
                                                       << "sentrel-client.new" << true << 0;
    // An empty folder has no mark to recognise it by, but nothing can be lost with it either, so
    // it may go.
    QTest::newRow("an empty .unpacking made just before a stop") << "empty"
                                                                 << "sentrel-client.unpacking" << true << 0;
}

// Two steps on the same leftover: first a client's start, which may clear it, then a complete
// update, which has to cope with whatever the start left.
void TestUpdater::leftoversAtStart()
{
    QFETCH(QString, kind);
    QFETCH(QString, leftover);
    QFETCH(bool, resolved);
    QFETCH(int, updateExit);

    // A folder of this user's, with a sentinel, that links may point at.
    const QString mine = path(QStringLiteral("mine"));
    writeFile(mine + QStringLiteral("/sentinel.txt"), "the user's own");
    // Makes the folder look like an installation whose manifest names sentinel.txt. Code that
    // followed the link and believed this manifest would delete the user's file.
    writeFile(mine + QStringLiteral("/Resources/manifest"), "sentinel.txt\n");
    const QString at = home() + QLatin1Char('/') + leftover;
    if (kind == QLatin1String("copy")) {
        // The option -a keeps times, modes and links, so the copy carries a complete and valid
        // manifest. A manifest alone therefore does not show that a folder is the updater's.
        QCOMPARE(runTool(QStringLiteral("cp"), { QStringLiteral("-a"), appDir(), at }), 0);
        writeFile(at + QStringLiteral("/notes.txt"), "what I changed before the update");
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(mine, at));
    } else if (kind == QLatin1String("foreign")) {
        writeFile(at + QStringLiteral("/work.txt"), "someone's work");
    } else if (kind.startsWith(QLatin1String("ours"))) {
        // The versions "0" and "3" occur nowhere else in this test, so neither can be mistaken for
        // the installed version "1" or the new "2".
        putVersion(at, kind == QLatin1String("ours") ? "0" : "3");
        // The mark names the installation it belongs to.
        writeFile(
            at + QLatin1Char('/') + InstallSwap::ownerMark, "folder=" + appDir().toUtf8() + "\nupdate=x\n");
        if (kind == QLatin1String("ours pending"))
            writeFile(at + QLatin1Char('/') + InstallSwap::pendingMark, "1\n");
        // Taken away last, as putVersion() has just written it. What remains is a folder with a
        // program, a mark and no manifest.
        QVERIFY(QFile::remove(at + QLatin1Char('/') + InstallManifest::fileName));
    } else {
        QVERIFY(QDir().mkdir(at));
    }
    const QMap<QString, QByteArray> mineBefore = snapshot(mine);
    // If the leftover is a link, this reads the folder behind it; that the link itself survives is
    // checked separately below.
    const QMap<QString, QByteArray> leftoverBefore = snapshot(at);
    const QMap<QString, QByteArray> installedBefore = snapshot(appDir());

    // The client's start: whatever is not the updater's stays exactly as it was.
    QProcess *client = startClient();
    QVERIFY(client->waitForFinished(10000));
    QCOMPARE(client->exitCode(), 0);
    QCOMPARE(snapshot(mine), mineBefore);
    QCOMPARE(snapshot(appDir()), installedBefore);
    // exists() follows a link and answers for its target, so the second test is what counts a link
    // whose target has gone as still being there.
    QCOMPARE(QFileInfo::exists(at) || QFileInfo(at).isSymLink(), !resolved);
    if (!resolved)
        QCOMPARE(snapshot(at), leftoverBefore);

    // The next update goes through, or says what is in the way and leaves it.
    writeArchive(QStringLiteral("good"));
    // No settling time, since this test is about what lies beside the folder and not about the new
    // version's trial.
    QCOMPARE(runUpdater({ QStringLiteral("SENTREL_UPDATER_SETTLE_MS=0") }), updateExit);
    QCOMPARE(snapshot(mine), mineBefore);
    const UpdateResult result = UpdateResult::take(appDir());
    if (updateExit == 0) {
        QCOMPARE(int(result.outcome), int(UpdateResult::Installed));
        QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/version")), QByteArray("2\n"));
        QCOMPARE(leftovers(), QStringList());
    } else {
        QVERIFY2(
            updaterLog().contains(QStringLiteral("the updater's places beside the folder are taken: ") + at),
            qPrintable(updaterLog()));
        // The person gets a short text, while the log names the exact path that is in the way.
        QCOMPARE(result.shown, QStringLiteral("Something else is in the way"));
        QCOMPARE(snapshot(at), leftoverBefore);
        QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/version")), QByteArray("1\n"));
        // The leftover is the only thing there: the update that gave up has left nothing of its
        // own beside it.
        QCOMPARE(leftovers(), QStringList({ leftover }));
    }
    // The client started above accounts for two lines, its start and its end, so a third can only
    // come after the updater has started one.
    QVERIFY(
        waitForRecords(3).contains(QStringLiteral("started %1 ").arg(updateExit == 0 ? 2 : 1) + appDir()));
}

void TestUpdater::twoUpdatersAtOnce_data()
{
    // The gaps all lie below the 4 s for which the first updater pauses, so the second one arrives
    // while the first is still at work.
    QTest::addColumn<int>("apartMs");
    QTest::newRow("at once") << 0;
    QTest::newRow("1 s apart") << 1000;
    QTest::newRow("3 s apart") << 3000;
}

// Two updaters with the same folder and the same installer: one has to carry out the update, and
// the other has to end without touching anything or starting a client.
void TestUpdater::twoUpdatersAtOnce()
{
    QFETCH(int, apartMs);
    writeArchive(QStringLiteral("good"));
    const QString output = path(QStringLiteral("updaters.txt"));
    // The first still works on the folder when the second comes.
    QProcess *first = startUpdater(
        { QStringLiteral("SENTREL_UPDATER_PAUSE_MS=4000"), QStringLiteral("SENTREL_UPDATER_SETTLE_MS=300") },
        output);
    QTest::qWait(apartMs);
    // Runs without a pause. If it did not notice the first one, it would overtake it and swap the
    // folder under its hands.
    QProcess *second = startUpdater({ QStringLiteral("SENTREL_UPDATER_SETTLE_MS=300") }, output);
    QVERIFY(first->waitForFinished(60000));
    QVERIFY(second->waitForFinished(60000));
    QList<int> codes { first->exitCode(), second->exitCode() };
    // Sorted because either may come first when both start at once; only the pair of results is
    // fixed, one success and one refusal.
    std::sort(codes.begin(), codes.end());
    QCOMPARE(codes, QList<int>({ 0, 1 }));
    const QString log = updaterLog();
    QVERIFY2(log.contains(QStringLiteral("Another update of %1 is running: this one ends").arg(appDir())),
        qPrintable(log));
    // A failed step in the log would show that the two got in each other's way, even if the end
    // result happens to look right.
    QVERIFY(!log.contains(QStringLiteral("Could not")));

    // One new client, one installed version, nothing beside it.
    const QStringList started = waitForRecords(2);
    // One start of version 2 and none of version 1: the updater that gives up must not bring back
    // the old client, as refused updates otherwise do.
    QCOMPARE(started.count(QStringLiteral("started 2 ") + appDir()), 1);
    QCOMPARE(started.count(QStringLiteral("started 1 ") + appDir()), 0);
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/version")), QByteArray("2\n"));
    QCOMPARE(int(UpdateResult::take(appDir()).outcome), int(UpdateResult::Installed));
    QCOMPARE(leftovers(), QStringList());
}

// The person does not wait: the client is started while its folder is about to be swapped. It has
// to hold back until the update is through, and the update must not fail because of it.
void TestUpdater::clientStartedDuringTheUpdate()
{
    writeArchive(QStringLiteral("good"));
    QProcess *updater = startUpdater(
        { QStringLiteral("SENTREL_UPDATER_PAUSE_MS=2000"), QStringLiteral("SENTREL_UPDATER_SETTLE_MS=500") },
        path(QStringLiteral("updater.txt")));
    // The new version is complete beside the folder, the swap still to come: the person starts the
    // client from the menu.
    QTRY_VERIFY_WITH_TIMEOUT(updaterLog().contains(QStringLiteral("Pausing")), 20000);
    // Confirms the moment: the new version has its final name beside the folder and has not been
    // swapped in. Later the swap would be over and the test would prove nothing.
    QVERIFY(QFileInfo(home() + QStringLiteral("/sentrel-client.new")).isDir());
    QProcess *client = startClient();
    QVERIFY(updater->waitForFinished(30000));
    QCOMPARE(updater->exitCode(), 0);
    QVERIFY(client->waitForFinished(10000));

    // At least four lines are expected, from the client started here and the one the updater
    // starts. Their order is left open, since both write on their own.
    const QStringList started = waitForRecords(4);
    // value(0) gives an empty text if no client waited, and the next check then prints the whole
    // record.
    const QString waited = started.filter(QStringLiteral("waited ")).value(0);
    QVERIFY2(!waited.isEmpty(), qPrintable(started.join(QLatin1Char('\n'))));
    qInfo().noquote() << "Figure: a client started during the update waited"
                      << waited.section(QLatin1Char(' '), 1) << "ms for it to finish";
    QVERIFY2(
        updaterLog().contains(QStringLiteral("Healthy start of the new version")), qPrintable(updaterLog()));
    QVERIFY(!updaterLog().contains(QStringLiteral("Could not")));
    QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/version")), QByteArray("2\n"));
    QCOMPARE(leftovers(), QStringList());
}

// The first column spoils the manifest of the installed version, the second that of the new one; a
// row uses one of the two. The updater decides by these lists what it may move or remove, so a
// wrong entry has to stop it.
void TestUpdater::listingsChecked_data()
{
    QTest::addColumn<QString>("installed"); // what the installed folder's manifest names besides its own
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("shown"); // told to the person; empty: nothing written into the folder

    // Listed, a folder of the user's would count as the client's and go with the old version.
    QTest::newRow("installed manifest names a folder") << "Documents"
                                                       << "good"
                                                       << "the manifest names Documents, which is not a file"
                                                       << "Installation not recognised";
    // The entry leads to a real file, but through the link "docs" that points outside the
    // installation.
    QTest::newRow("installed manifest names a file behind a link")
        << "docs/thesis.odt"
        << "good"
        << "the manifest names docs/thesis.odt, behind the link docs"
        << "Installation not recognised";
    // A manifest that leaves the folder is no installation's: nothing is written into that folder.
    QTest::newRow("installed manifest names ../x") << "../x"
                                                   << "good"
                                                   << "the manifest names ../x, outside the folder"
                                                   << "";
    // An absolute path is refused like one with "..", and here too the person is told nothing, as
    // no note is written into such a folder.
    QTest::newRow("installed manifest names an absolute path")
        << "/etc/passwd"
        << "good"
        << "the manifest names /etc/passwd, outside the folder"
        << "";
    // The new version's manifest is what the next update trusts: checked before anything moves.
    QTest::newRow("new manifest names ../../../etc/passwd")
        << ""
        << "manifest naming a parent path"
        << "the manifest names ../../../etc/passwd, outside the folder"
        << "Not an update archive";
    // The opposite of a surplus file: the list promises more than the archive holds, and the
    // update after this one would rely on it.
    QTest::newRow("new manifest names a file the archive lacks")
        << ""
        << "manifest naming a missing file"
        << "names Documents, which is no file of the archive"
        << "Not an update archive";
}

void TestUpdater::listingsChecked()
{
    QFETCH(QString, installed);
    QFETCH(QString, archive);
    QFETCH(QString, logLine);
    QFETCH(QString, shown);

    // The user's thesis in a folder inside the installation, and one of theirs outside that a link in
    // it points at.
    const QString mine = path(QStringLiteral("mine"));
    writeFile(mine + QStringLiteral("/thesis.odt"), "the user's thesis");
    // The entry then names something that does exist, but a folder with the user's work in it,
    // which is what makes it dangerous to believe.
    if (installed == QLatin1String("Documents"))
        writeFile(appDir() + QStringLiteral("/Documents/thesis.odt"), "the user's thesis");
    if (installed.startsWith(QLatin1String("docs/")))
        QVERIFY(QFile::link(mine, appDir() + QStringLiteral("/docs")));
    // The added line follows the final newline of putVersion()'s manifest and so becomes an entry
    // of its own.
    if (!installed.isEmpty()) {
        const QString manifest = appDir() + QLatin1Char('/') + InstallManifest::fileName;
        writeFile(manifest, readFile(manifest) + installed.toUtf8() + '\n');
    }
    writeArchive(archive);
    // Taken after the manifest has been spoilt: the updater must not tidy it up either.
    const QMap<QString, QByteArray> before = snapshot(appDir());
    const QMap<QString, QByteArray> mineBefore = snapshot(mine);

    QCOMPARE(runUpdater(), 1);
    QVERIFY2(updaterLog().contains(logLine), qPrintable(updaterLog()));
    waitForRecords(2);
    const UpdateResult result = UpdateResult::take(appDir());
    QCOMPARE(result.shown, shown);
    // Comes after take(), so a note for the next client does not show as a new file. In the rows
    // without a shown text there should have been none.
    QCOMPARE(snapshot(appDir()), before);
    QCOMPARE(snapshot(mine), mineBefore);
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(records().value(0), QStringLiteral("started 1 ") + appDir());
}

// The archive is tiny and the file in it is not. The updater has to go by the size the member
// states and not by that of the archive.
void TestUpdater::sparseMemberLargerThanTheFreeSpace()
{
    writeArchive(QStringLiteral("sparse member"));
    const QMap<QString, QByteArray> before = snapshot(appDir());
    QCOMPARE(runUpdater(), 1);
    QVERIFY2(
        updaterLog().contains(QStringLiteral("Refused: the new version takes ")), qPrintable(updaterLog()));
    // Read before the folder is compared below, since the note lies in the folder until it has
    // been taken.
    QCOMPARE(UpdateResult::take(appDir()).shown, QStringLiteral("Not enough disk space"));
    // Refused before a byte was unpacked.
    QVERIFY(!updaterLog().contains(QStringLiteral("Unpacking")));
    QCOMPARE(snapshot(appDir()), before);
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(waitForRecords(1).value(0), QStringLiteral("started 1 ") + appDir());
}

// An installation that dpkg manages must be left to dpkg. A real package is built and installed,
// so that dpkg itself can confirm afterwards that its files are unchanged.
void TestUpdater::packageFolderAsRoot()
{
    if (::geteuid() != 0)
        QSKIP("installing with dpkg, even into a private root, needs root");
    // A package of this version, as dpkg installs it, with the marker the project's package carries.
    const QString tree = path(QStringLiteral("package"));
    const QString folder = QStringLiteral("/opt/sentrel-client");
    putVersion(tree + folder, "1");
    // The marker that tells the updater about the package. It is added to the manifest as well, so
    // that it does not count as a foreign file and bring about a different refusal.
    writeFile(tree + folder + QStringLiteral("/Resources/managed-by-package"), "dpkg\n");
    writeFile(tree + folder + QLatin1Char('/') + InstallManifest::fileName,
        readFile(tree + folder + QLatin1Char('/') + InstallManifest::fileName)
            + "Resources/managed-by-package\n");
    // "all" lets the package install on any processor type, and the control file holds no more
    // than dpkg-deb asks for.
    writeFile(tree + QStringLiteral("/DEBIAN/control"),
        "Package: sentrel-fixture\nVersion: 1\nArchitecture: all\nMaintainer: Tests <tests@sentrel.invalid>\n"
        "Description: an installation dpkg manages\n");
    const QString deb = path(QStringLiteral("fixture.deb"));
    QByteArray output;
    // The option records the files as root's in the package, whoever owns them in the test's
    // folder.
    QVERIFY2(runTool(QStringLiteral("dpkg-deb"),
                 { QStringLiteral("--root-owner-group"), QStringLiteral("--build"), tree, deb }, &output)
            == 0,
        output.constData());
    const QString dpkgRoot = path(QStringLiteral("dpkg-root"));
    // An empty package database below the private root, with the status file dpkg expects. With
    // --root pointing there, the machine's own packages are not touched.
    QVERIFY(QDir().mkpath(dpkgRoot + QStringLiteral("/var/lib/dpkg")));
    writeFile(dpkgRoot + QStringLiteral("/var/lib/dpkg/status"), QByteArray());
    const QStringList dpkg { QStringLiteral("--root=") + dpkgRoot,
        QStringLiteral("--log=") + path(QStringLiteral("dpkg.log")) };
    QVERIFY2(runTool(QStringLiteral("dpkg"), dpkg + QStringList { QStringLiteral("--install"), deb }, &output)
            == 0,
        output.constData());

    // Root runs the updater on it, as an administrator would by hand.
    m_appDir = dpkgRoot + folder;
    // From here on appDir() is the folder dpkg installed, and the updater gets that path. The
    // archive is still packed in the test's usual folders.
    writeArchive(QStringLiteral("good"));
    const QMap<QString, QByteArray> before = snapshot(appDir());
    QCOMPARE(runUpdater(), 1);
    QVERIFY2(updaterLog().contains(QStringLiteral("Refused: %1 belongs to a package").arg(appDir())),
        qPrintable(updaterLog()));
    // The package's files are as dpkg put them, and nothing was added that a purge would leave.
    QVERIFY2(runTool(QStringLiteral("dpkg"), dpkg + QStringList { QStringLiteral("--verify") }, &output) == 0
            && output.isEmpty(),
        output.constData());
    QCOMPARE(snapshot(appDir()), before);
    // leftovers() looks in the user's folder, so this one is listed directly. The lock is allowed
    // beside the installation; any other entry would be something left over.
    QCOMPARE(QDir(dpkgRoot + QStringLiteral("/opt"))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList({ QStringLiteral(".sentrel-client.lock"), QStringLiteral("sentrel-client") }));
    QCOMPARE(waitForRecords(1).value(0), QStringLiteral("started 1 ") + appDir());
}

// Runs the updater as another user, with the groups given, over the installer at installerPath.
static int runUpdaterAs(int uid, int gid, const QString &appDir, const QString &installerPath,
    const QProcessEnvironment &environment, QByteArray *output)
{
    // setpriv changes the user and then replaces itself with the shell, which sets the umask and
    // replaces itself with the updater, so the exit code is the updater's own.
    QProcess updater;
    updater.setProcessEnvironment(environment);
    updater.setProcessChannelMode(QProcess::MergedChannels);
    // The user's primary group is the user's own number and the shared group only an additional
    // one. New files therefore get the shared group from the folders' set-group-id bit or by being
    // given it. In the shell's command $0 is the updater's path and "$@" the three arguments after
    // it.
    updater.start(QStringLiteral("setpriv"),
        { QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
            QStringLiteral("--groups=%1").arg(gid), QStringLiteral("--"), QStringLiteral("sh"),
            QStringLiteral("-c"), QStringLiteral("umask 077; exec \"$0\" \"$@\""),
            QStringLiteral(SENTREL_UPDATER_PATH), appDir, program, installerPath });
    if (!updater.waitForFinished(60000))
        return -1;
    *output = updater.readAll();
    return updater.exitStatus() == QProcess::NormalExit ? updater.exitCode() : -1;
}

void TestUpdater::groupSharedFolderUpdatedByAnotherMember()
{
    // Changing to other users and giving files away both need root, so the test is skipped
    // elsewhere rather than failing.
    if (::geteuid() != 0)
        QSKIP("only root can run the updater as two members of a group");
    // Plain numbers that need no accounts on the machine, as the kernel checks rights by number
    // alone.
    const int group = 4242;
    const int installer = 4101;
    const int member = 4102;
    // A folder shared by its group: made by one member, group-writable and set-group-id throughout.
    // The members reach it through this test's folders, which are root's alone otherwise.
    for (QString folder = m_root->path(); folder != QLatin1String("/");
         folder = QFileInfo(folder).absolutePath()) {
        // Goes up from the test's folder to just below "/" and adds the right to pass through
        // where it is lacking: 0700 becomes 0701. The others can then reach a path they know, but
        // not list the folder.
        struct stat status = {};
        if (::stat(QFile::encodeName(folder).constData(), &status) == 0 && !(status.st_mode & S_IXOTH))
            ::chmod(QFile::encodeName(folder).constData(), (status.st_mode & 07777) | S_IXOTH);
    }
    QByteArray output;
    QVERIFY(runTool(QStringLiteral("chown"),
                { QStringLiteral("-R"), QStringLiteral("%1:%2").arg(installer).arg(group), home() })
        == 0);
    // The capital X gives the right to execute only to folders and to files that already have it,
    // so text files do not become executable.
    QVERIFY(
        runTool(QStringLiteral("chmod"), { QStringLiteral("-R"), QStringLiteral("u+rwX,g+rwX,o+rX"), home() })
        == 0);
    // Set on folders only. There the bit makes new entries take the folder's group instead of
    // their maker's, which is what keeps the folder shared.
    QVERIFY(
        runTool(QStringLiteral("find"),
            { home(), QStringLiteral("-type"), QStringLiteral("d"), QStringLiteral("-exec"),
                QStringLiteral("chmod"), QStringLiteral("g+s"), QStringLiteral("{}"), QStringLiteral("+") })
        == 0);
    writeFile(path(QStringLiteral("record.txt")), QByteArray());
    QVERIFY(QFile::setPermissions(path(QStringLiteral("record.txt")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther
            | QFile::WriteOther));

    const QProcessEnvironment env = environment({ QStringLiteral("SENTREL_UPDATER_SETTLE_MS=0") });
    // One complete update by one member. The checks in here leave only the lambda, so the caller
    // has to ask currentTestFailed() before going on.
    const auto update = [&](int uid, const QByteArray &version) {
        // Each member's installer in a folder of that member's own, as the client keeps it.
        const QString folder = path(QStringLiteral("private-%1").arg(uid));
        const QString stage = path(QStringLiteral("stage-%1/sentrel-client").arg(uid));
        putVersion(stage, version);
        QVERIFY(runTar({ QStringLiteral("--create"), QStringLiteral("--gzip"),
            QStringLiteral("--file=") + folder + QStringLiteral("/update.tar.gz"),
            QStringLiteral("--directory=") + QFileInfo(stage).absolutePath(),
            QStringLiteral("sentrel-client") }));
        // The member has to own the folder and not just the installer, since the updater writes
        // its log beside it.
        QVERIFY(
            runTool(QStringLiteral("chown"), { QStringLiteral("-R"), QStringLiteral("%1").arg(uid), folder })
            == 0);
        QCOMPARE(
            runUpdaterAs(uid, group, appDir(), folder + QStringLiteral("/update.tar.gz"), env, &output), 0);
        QCOMPARE(readFile(appDir() + QStringLiteral("/Resources/version")), version + '\n');
    };
    // Starts from a zeroed structure: a file that is missing reports group 0, which is not the
    // shared one, and so fails the check.
    const auto mode = [](const QString &file) {
        struct stat status = {};
        ::stat(QFile::encodeName(file).constData(), &status);
        return status;
    };

    // The second member updates: the folder stays the group's, writable by it.
    QVERIFY(QDir().mkpath(path(QStringLiteral("private-%1").arg(member))));
    update(member, "2");
    // Ends the test if a check in the lambda has failed, with the updater's output as the message;
    // otherwise it would go on with a half-updated folder.
    QVERIFY2(!QTest::currentTestFailed(), output.constData());
    // One of each kind: the folder itself, a folder in it, a plain file and the program.
    const QStringList shared { appDir(), appDir() + QStringLiteral("/Resources"),
        appDir() + QStringLiteral("/Resources/version"), appDir() + QLatin1Char('/') + program };
    for (const QString &file : shared) {
        QCOMPARE(int(mode(file).st_gid), group);
        // The updater ran with the umask 077, which takes all rights from the group, so this one
        // can only be there if it was set explicitly.
        QVERIFY2((mode(file).st_mode & S_IWGRP) != 0, qPrintable(file));
    }
    // Without it, entries made by the next member would belong to that member's own group and shut
    // the others out.
    QVERIFY((mode(appDir()).st_mode & S_ISGID) != 0);
    // And the first member can update it again.
    QVERIFY(QDir().mkpath(path(QStringLiteral("private-%1").arg(installer))));
    // The harder direction: the files now belong to the other member, so this update has nothing
    // but the group's rights to work with.
    update(installer, "3");
    QVERIFY2(!QTest::currentTestFailed(), output.constData());
    QCOMPARE(leftovers(), QStringList());
}

// With the umask 077 a plainly created folder would end up as 0700 and a file as 0600, so other
// users of the machine could no longer start the client.
void TestUpdater::modesDoNotFollowTheUmask()
{
    writeArchive(QStringLiteral("good"));
    const mode_t previous = ::umask(077);
    // Kept in a variable and compared only after the umask has been put back: a failing check
    // leaves the function at once, and the tests after it would inherit the strict umask.
    const int exitCode = runUpdater();
    ::umask(previous);
    QCOMPARE(exitCode, 0);
    waitForRecords(2);
    // Gives the permission bits alone, without the file type, or -1 for a missing file, which
    // equals no mode.
    const auto mode = [](const QString &file) {
        struct stat status = {};
        return ::stat(QFile::encodeName(file).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    };
    // A folder, a subfolder and the program stand for what must be open to all, the last two lines
    // for files that are readable but not executable.
    QCOMPARE(mode(appDir()), 0755);
    QCOMPARE(mode(appDir() + QStringLiteral("/Resources")), 0755);
    QCOMPARE(mode(appDir() + QLatin1Char('/') + program), 0755);
    QCOMPARE(mode(appDir() + QStringLiteral("/new.txt")), 0644);
    QCOMPARE(mode(appDir() + QLatin1Char('/') + InstallManifest::fileName), 0644);
}

// The common case: the client starts the updater and is still closing when the updater begins.
void TestUpdater::waitsForTheRunningClientToEnd()
{
    writeArchive(QStringLiteral("good"));
    auto *client = new QProcess;
    m_holders << client;
    client->setProcessEnvironment(environment());
    client->setWorkingDirectory(appDir());
    // The argument keeps this one client running for a while. The new version is started without
    // it and ends straight away.
    client->start(appDir() + QLatin1Char('/') + program, { QStringLiteral("1500") });
    // The updater must not begin before the old client is up, or there would be nothing to wait
    // for.
    QCOMPARE(waitForRecords(1).value(0), QStringLiteral("started 1 ") + appDir());

    QCOMPARE(runUpdater(), 0);
    // The new version started only after the old one had ended.
    const QStringList expected { QStringLiteral("started 1 ") + appDir(), QStringLiteral("ended 1"),
        QStringLiteral("started 2 ") + appDir(), QStringLiteral("ended 2") };
    // Compares the whole sequence, so "ended 1" has to stand before "started 2": two versions
    // never ran side by side.
    QCOMPARE(waitForRecords(4), expected);
    QVERIFY(updaterLog().contains(QStringLiteral("Waiting for the client to end: ") + appDir()));
}

// The updater can neither end another user's client nor expect it to close, so waiting for it
// would only hold up the update.
void TestUpdater::clientOfAnotherUserIsNotWaitedFor()
{
    if (::geteuid() != 0)
        QSKIP("only root can run a client as another user");
    writeArchive(QStringLiteral("good"));
    // Another user's client of the same shared folder: that user can read the folder, and it runs.
    QVERIFY(QFile::setPermissions(m_root->path(),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    // Lies outside the test's folder, where the other user may not create files. The process
    // number keeps test runs at the same time apart.
    const QString otherRecord
        = QStringLiteral("/tmp/sentrel-other-user-%1").arg(QCoreApplication::applicationPid());
    auto *other = new QProcess;
    m_holders << other;
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("STANDIN_RECORD"), otherRecord);
    other->setProcessEnvironment(env);
    // setpriv replaces itself with the client, so the process in m_holders is the client itself
    // and cleanup() ends it.
    other->start(QStringLiteral("setpriv"),
        { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
            appDir() + QLatin1Char('/') + program, QStringLiteral("60000") });
    // Stops early if the process has ended, so that a failed start does not use up the whole time;
    // the next check then decides whether it really ran.
    QTRY_VERIFY_WITH_TIMEOUT(Updater::isProgramRunning(appDir() + QLatin1Char('/') + program)
            || other->state() == QProcess::NotRunning || QFile::exists(otherRecord),
        5000);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(otherRecord), 5000);
    // Removed as soon as it has served its purpose, because cleanup() clears only the test's own
    // folder.
    QFile::remove(otherRecord);
    QCOMPARE(other->state(), QProcess::Running);

    // Run inside the test process instead of as a program, so the limit can be set by a call.
    Updater updater(appDir(), program, installer());
    // Well below the 60 s the other client runs: if the updater did wait for it, the test would
    // end in time and the log would show the wait.
    updater.setWaitLimit(5000);
    // The started client inherits this process's environment, as there is no QProcess here to hand
    // it another one.
    qputenv("STANDIN_RECORD", QFile::encodeName(path(QStringLiteral("record.txt"))));
    QVERIFY(updater.run());
    QVERIFY(!updaterLog().contains(QStringLiteral("Waiting for the client to end")));
    // The other user's start went to a file of its own, so the first line here is that of the new
    // version.
    QCOMPARE(waitForRecords(2).value(0), QStringLiteral("started 2 ") + appDir());
}

// Creates a QCoreApplication, which the event loop behind the waits needs, without asking for a
// display.
QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
