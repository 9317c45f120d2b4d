#include "update/updater/Updater.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

static const QString settingsFile = QStringLiteral("Resources/sconfig.ini");
static constexpr int pollIntervalMs = 200;
static constexpr int tarLimitMs = 300000;

Updater::Updater(const QString &appDir, const QString &programName, const QString &installerPath)
    : m_appDir(QDir::cleanPath(QDir(appDir).absolutePath()))
    , m_programName(programName)
    , m_installerPath(QFileInfo(installerPath).absoluteFilePath())
    , m_logFile(QFileInfo(installerPath).absolutePath() + QStringLiteral("/SCUP2.log"))
{ }

void Updater::log(const QString &line)
{
    qDebug().noquote() << line;
    QFile file(m_logFile);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        file.write(
            QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toUtf8() + ' ' + line.toUtf8() + '\n');
    }
}

bool Updater::run()
{
    log(QStringLiteral("Updater started: folder %1, program %2, installer %3")
            .arg(m_appDir, m_programName, m_installerPath));
    if (!checkArguments())
        return false;
    if (!waitForClientToEnd()) {
        log(QStringLiteral("Update abandoned: the client still runs after %1 ms").arg(m_waitLimitMs));
        return false;
    }
    const bool installed = install();
    if (!installed)
        log(QStringLiteral("Update failed: starting the installed version again"));
    const bool started = startClient();
    return installed && started;
}

bool Updater::checkArguments()
{
    // The program name comes from the client, but it decides what is started: a plain name only.
    const bool plainName = !m_programName.isEmpty() && m_programName != QLatin1String(".")
        && m_programName != QLatin1String("..") && !m_programName.contains(QLatin1Char('/'))
        && !m_programName.contains(QLatin1Char('\\'));
    if (!plainName) {
        log(QStringLiteral("Refused: the program name is not a plain file name"));
        return false;
    }
    if (!QFileInfo(m_appDir).isDir()) {
        log(QStringLiteral("Refused: no application folder at %1").arg(m_appDir));
        return false;
    }
    return true;
}

bool Updater::isProgramRunning(const QString &programPath)
{
#ifdef Q_OS_WIN
    // Windows keeps the file of a running program locked against writing.
    QFile file(programPath);
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadWrite))
        return true;
    file.close();
    return false;
#else
    const QString canonical = QFileInfo(programPath).canonicalFilePath();
    const QByteArray wanted = QFile::encodeName(canonical.isEmpty() ? programPath : canonical);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        char target[4096];
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/") + entry + QStringLiteral("/exe"));
        const ssize_t length = ::readlink(link.constData(), target, sizeof(target) - 1);
        if (length <= 0)
            continue; // gone meanwhile, a kernel thread, or another user's process
        QByteArray exe(target, int(length));
        // A program whose file was replaced or removed while it runs still counts.
        if (exe.endsWith(" (deleted)"))
            exe.chop(10);
        if (exe == wanted)
            return true;
    }
    return false;
#endif
}

bool Updater::waitForClientToEnd()
{
    const QString program = QDir(m_appDir).filePath(m_programName);
    QElapsedTimer timer;
    timer.start();
    bool announced = false;
    while (isProgramRunning(program)) {
        if (!announced) {
            log(QStringLiteral("Waiting for the client to end: %1").arg(program));
            announced = true;
        }
        if (timer.elapsed() >= m_waitLimitMs)
            return false;
        QThread::msleep(pollIntervalMs);
    }
    log(QStringLiteral("Client not running"));
    return true;
}

bool Updater::install()
{
    if (!QFileInfo(m_installerPath).isFile()) {
        log(QStringLiteral("No installer at %1").arg(m_installerPath));
        return false;
    }
#ifdef Q_OS_WIN
    return installWithInstallerProgram();
#else
    return installArchive();
#endif
}

bool Updater::installWithInstallerProgram()
{
    // The installer program knows the application folder itself; it runs without questions.
    log(QStringLiteral("Running the installer"));
    QProcess installer;
    installer.start(m_installerPath, { QStringLiteral("/S") });
    if (!installer.waitForStarted(30000) || !installer.waitForFinished(tarLimitMs)) {
        installer.kill();
        installer.waitForFinished(5000);
        log(QStringLiteral("The installer did not run to its end"));
        return false;
    }
    if (installer.exitStatus() != QProcess::NormalExit || installer.exitCode() != 0) {
        log(QStringLiteral("The installer failed with code %1").arg(installer.exitCode()));
        return false;
    }
    log(QStringLiteral("Installed"));
    return true;
}

bool Updater::runTar(const QStringList &arguments, QByteArray *output)
{
    QProcess tar;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    tar.setProcessEnvironment(environment);
    tar.start(QStringLiteral("tar"), arguments);
    if (!tar.waitForStarted(30000)) {
        log(QStringLiteral("Could not run tar"));
        return false;
    }
    if (!tar.waitForFinished(tarLimitMs)) {
        tar.kill();
        tar.waitForFinished(5000);
        log(QStringLiteral("tar did not finish in time"));
        return false;
    }
    if (output)
        *output = tar.readAllStandardOutput();
    if (tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
        log(QStringLiteral("tar failed: %1")
                .arg(QString::fromLocal8Bit(tar.readAllStandardError().trimmed())));
        return false;
    }
    return true;
}

// Only folders and regular files, all of them inside the folder they are unpacked into. A link could
// point anywhere, and a later member written through it would land there.
bool Updater::checkArchiveMembers()
{
    const QString file = QStringLiteral("--file=") + m_installerPath;
    QByteArray names;
    QByteArray details;
    if (!runTar({ QStringLiteral("--list"), QStringLiteral("--gzip"), file }, &names)
        || !runTar({ QStringLiteral("--list"), QStringLiteral("--verbose"), QStringLiteral("--gzip"), file },
            &details)) {
        log(QStringLiteral("Refused: the installer is not a readable archive"));
        return false;
    }
    const QList<QByteArray> nameLines = names.split('\n');
    const QList<QByteArray> detailLines = details.split('\n');
    if (names.trimmed().isEmpty() || nameLines.size() != detailLines.size()) {
        log(QStringLiteral("Refused: the archive's list of members is empty or unclear"));
        return false;
    }
    for (int i = 0; i < nameLines.size(); ++i) {
        const QString name = QString::fromLocal8Bit(nameLines.at(i));
        if (name.isEmpty())
            continue; // the end of the listing
        const char type = detailLines.at(i).isEmpty() ? '?' : detailLines.at(i).at(0);
        if (type != '-' && type != 'd') {
            log(QStringLiteral("Refused: the archive member %1 is neither a file nor a folder").arg(name));
            return false;
        }
        if (name.startsWith(QLatin1Char('/'))
            || name.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
            log(QStringLiteral("Refused: the archive member %1 leaves the folder").arg(name));
            return false;
        }
    }
    return true;
}

bool Updater::keepInstallationSettings(const QString &newDir)
{
    const QFileInfo installed(QDir(m_appDir).filePath(settingsFile));
    if (!installed.isFile())
        return true;
    const QString target = QDir(newDir).filePath(settingsFile);
    QDir(newDir).mkpath(QStringLiteral("Resources"));
    QFile::remove(target);
    if (!QFile::copy(installed.filePath(), target)) {
        log(QStringLiteral("Could not carry the installation settings over"));
        return false;
    }
    // Users' copies are replaced when this file is newer than theirs: keep its time, so that an update
    // alone does not reset every user's settings.
    QFile copy(target);
    if (!copy.open(QIODevice::ReadWrite)
        || !copy.setFileTime(installed.lastModified(), QFileDevice::FileModificationTime)) {
        log(QStringLiteral("Could not keep the time of the installation settings"));
        return false;
    }
    log(QStringLiteral("Kept the installation settings %1").arg(settingsFile));
    return true;
}

bool Updater::swapIn(const QString &newDir)
{
    QString aside;
    do {
        aside = m_appDir + QStringLiteral(".old-")
            + QString::number(QRandomGenerator::global()->generate(), 36);
    } while (QFileInfo::exists(aside));

    QDir dir;
    if (!dir.rename(m_appDir, aside)) {
        log(QStringLiteral("Could not move the old folder aside to %1").arg(aside));
        return false;
    }
    if (!dir.rename(newDir, m_appDir)) {
        log(QStringLiteral("Could not move the new folder in"));
        if (!dir.rename(aside, m_appDir))
            log(QStringLiteral("Could not move the old folder back from %1").arg(aside));
        return false;
    }
    log(QStringLiteral("Swapped the new folder in"));
    if (!QDir(aside).removeRecursively())
        log(QStringLiteral("Could not remove the old folder %1").arg(aside));
    return true;
}

bool Updater::installArchive()
{
    log(QStringLiteral("Checking the archive"));
    if (!checkArchiveMembers())
        return false;

    // Beside the application folder, so that the swap is a rename within one file system. Removed
    // again on every path that does not swap it in.
    QTemporaryDir staging(m_appDir + QStringLiteral(".new-XXXXXX"));
    if (!staging.isValid()) {
        log(QStringLiteral("Could not create a folder beside %1").arg(m_appDir));
        return false;
    }
    log(QStringLiteral("Unpacking into %1").arg(staging.path()));
    if (!runTar(
            { QStringLiteral("--extract"), QStringLiteral("--gzip"),
                QStringLiteral("--file=") + m_installerPath, QStringLiteral("--directory=") + staging.path(),
                QStringLiteral("--no-same-owner"), QStringLiteral("--no-same-permissions") },
            nullptr))
        return false;

    const QFileInfo program(QDir(staging.path()).filePath(m_programName));
    if (!program.isFile() || !program.isExecutable()) {
        log(QStringLiteral("Refused: the archive holds no program %1").arg(m_programName));
        return false;
    }
    if (!keepInstallationSettings(staging.path()))
        return false;
    // The new folder was made private; it takes the old folder's access rights.
    QFile::setPermissions(staging.path(), QFileInfo(m_appDir).permissions());

    if (!swapIn(staging.path()))
        return false;
    staging.setAutoRemove(false);
    log(QStringLiteral("Installed"));
    return true;
}

bool Updater::startClient()
{
    const QString program = QDir(m_appDir).filePath(m_programName);
    qint64 pid = 0;
    if (!QProcess::startDetached(program, {}, m_appDir, &pid)) {
        log(QStringLiteral("Could not start %1").arg(program));
        return false;
    }
    log(QStringLiteral("Started %1 (process %2)").arg(program).arg(pid));
    return true;
}
