#include "update/updater/Updater.h"

#include "update/updater/ArchiveCheck.h"
#include "update/updater/InstallCheck.h"
#include "update/updater/InstallManifest.h"
#include "update/updater/InstallSwap.h"
#include "update/updater/UpdateLock.h"
#include "update/updater/UpdateResult.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <QUuid>
#include <QVector>
#include <cstdlib>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

static const QString settingsFile = QStringLiteral("Resources/sconfig.ini");
static constexpr int pollIntervalMs = 100;
static constexpr int tarLimitMs = 300000;
static constexpr int stopLimitMs = 3000;

Updater::Updater(const QString &appDir, const QString &programName, const QString &installerPath)
    : m_appDir(QDir::cleanPath(QDir(appDir).absolutePath()))
    , m_programName(programName)
    , m_installerPath(QFileInfo(installerPath).absoluteFilePath())
    , m_logFile(QFileInfo(installerPath).absolutePath() + QStringLiteral("/SCUP2.log"))
    , m_updateId(QUuid::createUuid().toString(QUuid::WithoutBraces))
{ }

Updater::Step Updater::stepNamed(const QString &name)
{
    if (name == QLatin1String("unpacked"))
        return Step::Unpacked;
    if (name == QLatin1String("flushed"))
        return Step::Flushed;
    if (name == QLatin1String("moved-out"))
        return Step::MovedOut;
    if (name == QLatin1String("moved-in"))
        return Step::MovedIn;
    if (name == QLatin1String("swapped"))
        return Step::Swapped;
    return Step::None;
}

void Updater::log(const QString &line)
{
    qDebug().noquote() << line;
    QFile file(m_logFile);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        file.write(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' + line.toUtf8()
            + '\n');
    }
}

void Updater::stopIfAsked(Step step)
{
    if (step != m_stopAfter)
        return;
    log(QStringLiteral("Stopped here, as asked"));
    std::_Exit(3);
}

bool Updater::refuse(const QString &shown, const QString &detail)
{
    log(QStringLiteral("Refused: ") + detail);
    // A folder that is not a recognised installation gets nothing written into it.
    if (m_recognised)
        UpdateResult::write(m_appDir, { UpdateResult::Refused, shown, detail });
    return false;
}

bool Updater::fail(const QString &detail)
{
    log(detail);
    if (m_recognised)
        UpdateResult::write(m_appDir, { UpdateResult::Failed, QStringLiteral("The update failed"), detail });
    return false;
}

bool Updater::run()
{
    log(QStringLiteral("Updater started: folder %1, program %2, installer %3, update %4")
            .arg(m_appDir, m_programName, m_installerPath, m_updateId));
    if (!checkArguments())
        return false;
    // From the first step to the last: one update at a time, and no client resolving leftovers.
    UpdateLock lock(m_appDir);
    if (!lock.tryLock()) {
        if (lock.heldElsewhere()) {
            // That update starts the client when it ends.
            log(QStringLiteral("Another update of %1 is running: this one ends").arg(m_appDir));
            return false;
        }
        log(QStringLiteral("Refused: ") + lock.error());
        startClient();
        return false;
    }
    log(QStringLiteral("Holding the update lock %1").arg(lock.path()));
    m_recognised = InstallCheck::recognises(m_appDir, m_programName);
    if (!endRunningClients()) {
        log(QStringLiteral("Update abandoned: a client of this user could not be ended"));
        return false;
    }

    InstallSwap swap(
        m_appDir, [this](const QString &line) { log(line); }, m_updateId);
    swap.setExchangeAllowed(m_exchangeAllowed);
    swap.setProgramName(m_programName);
    swap.setAtStage([this](const QString &stage) { stopIfAsked(stepNamed(stage)); });
    switch (swap.resolveLeftovers()) {
    case InstallSwap::Leftovers::NoFolder:
        log(QStringLiteral("Refused: no application folder at %1").arg(m_appDir));
        return false;
    case InstallSwap::Leftovers::Pending:
        // An earlier run swapped a version in and ended before its first start was seen: that start
        // is watched now, and this installer waits for the next offer.
        log(QStringLiteral("Finishing the update an earlier run left"));
        return superviseNewVersion(swap);
    case InstallSwap::Leftovers::None:
        break;
    }

    if (install(swap))
        return superviseNewVersion(swap);
    log(QStringLiteral("Update failed: starting the installed version again"));
    startClient();
    return false;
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
    return !programProcesses(programPath).isEmpty();
#endif
}

QList<qint64> Updater::programProcesses(const QString &programPath)
{
    QList<qint64> found;
#ifdef Q_OS_UNIX
    const QString canonical = QFileInfo(programPath).canonicalFilePath();
    const QByteArray wanted = QFile::encodeName(canonical.isEmpty() ? programPath : canonical);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        // Only this user's clients: another user's client of a shared folder is not ours to wait
        // for (root sees them all, and would wait for them in vain).
        const QByteArray folder = QFile::encodeName(QStringLiteral("/proc/") + entry);
        struct stat owner = {};
        if (::stat(folder.constData(), &owner) != 0 || owner.st_uid != ::geteuid())
            continue;
        char target[4096];
        const QByteArray exeLink = folder + "/exe";
        const ssize_t length = ::readlink(exeLink.constData(), target, sizeof(target) - 1);
        if (length <= 0)
            continue; // gone meanwhile, or a kernel thread
        QByteArray exe(target, int(length));
        // A program whose file was replaced or removed while it runs still counts.
        if (exe.endsWith(" (deleted)"))
            exe.chop(10);
        if (exe == wanted && InstallSwap::processAlive(entry.toLongLong()))
            found << entry.toLongLong();
    }
#else
    Q_UNUSED(programPath)
#endif
    return found;
}

// The client that started the updater ends by itself. Any other client of this user still running
// the old program (a second session's, or one started meanwhile, waiting for the lock) is ended: it
// would keep the old version's files in use, and a new version's start would hand over to it.
bool Updater::endRunningClients()
{
    const QString program = QDir(m_appDir).filePath(m_programName);
    QElapsedTimer timer;
    timer.start();
    bool announced = false;
    while (isProgramRunning(program) && timer.elapsed() < m_waitLimitMs) {
        if (!announced) {
            log(QStringLiteral("Waiting for the client to end: %1").arg(program));
            announced = true;
        }
        QThread::msleep(pollIntervalMs);
    }
#ifdef Q_OS_UNIX
    const QList<qint64> left = programProcesses(program);
    for (const qint64 pid : left) {
        log(QStringLiteral("Ending this user's client still running the old version (process %1)").arg(pid));
        stopClient(pid);
    }
#endif
    if (isProgramRunning(program))
        return false;
    log(QStringLiteral("Client not running"));
    return true;
}

bool Updater::install(InstallSwap &swap)
{
    if (!QFileInfo(m_installerPath).isFile())
        return fail(QStringLiteral("No installer at %1").arg(m_installerPath));
#ifdef Q_OS_WIN
    Q_UNUSED(swap)
    return installWithInstallerProgram();
#else
    return installArchive(swap);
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
        return fail(QStringLiteral("The installer did not run to its end"));
    }
    if (installer.exitStatus() != QProcess::NormalExit || installer.exitCode() != 0)
        return fail(QStringLiteral("The installer failed with code %1").arg(installer.exitCode()));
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

bool Updater::installArchive(InstallSwap &swap)
{
    log(QStringLiteral("Checking the archive"));
    QByteArray names;
    QByteArray details;
    if (!runTar(ArchiveCheck::namesArguments(m_installerPath), &names)
        || !runTar(ArchiveCheck::detailsArguments(m_installerPath), &details))
        return refuse(QStringLiteral("Not an update archive"),
            QStringLiteral("the installer is not a readable archive"));
    ArchiveCheck archive;
    if (!archive.parse(names, details, m_programName))
        return refuse(archive.shown(), archive.reason());
    InstallCheck folder;
    if (!folder.check(m_appDir, m_programName, archive.files(), archive.unpackedSize()))
        return refuse(folder.shown(), folder.reason());
    QByteArray manifest;
    if (!runTar(ArchiveCheck::manifestArguments(m_installerPath), &manifest))
        return refuse(QStringLiteral("Not an update archive"),
            QStringLiteral("the new version's manifest cannot be read"));
    if (!archive.checkManifest(manifest, m_programName))
        return refuse(archive.shown(), archive.reason());
    const QStringList occupied = swap.occupiedNames(true);
    if (!occupied.isEmpty())
        return refuse(QStringLiteral("Something else is in the way"),
            QStringLiteral("the updater's places beside the folder are taken: %1")
                .arg(occupied.join(QStringLiteral(", "))));

    const QString unpacking = swap.unpackDir();
    const QString staged = unpacking + QLatin1Char('/') + ArchiveCheck::topFolder;
    if (!swap.makeUnpackFolder() || !unpack(unpacking, staged)) {
        swap.resolveLeftovers();
        return fail(QStringLiteral("Could not unpack the new version"));
    }
    stopIfAsked(Step::Unpacked);

    if (!carryOver(staged, folder.manifest(), archive.files())) {
        swap.resolveLeftovers();
        return fail(QStringLiteral("Could not prepare the new version beside %1").arg(m_appDir));
    }
    setModes(staged);
    if (!swap.markOwned(staged) || !swap.markPending(staged, QCoreApplication::applicationPid())
        || !swap.flushTree(staged) || !swap.commitStaged(staged)) {
        swap.resolveLeftovers();
        return fail(QStringLiteral("Could not prepare the new version beside %1").arg(m_appDir));
    }
    swap.discardUnpacking(); // emptied by the commit, but for its mark
    stopIfAsked(Step::Flushed);

    if (m_pauseBeforeSwapMs > 0) {
        log(QStringLiteral("Pausing %1 ms before the swap, as asked").arg(m_pauseBeforeSwapMs));
        QThread::msleep(m_pauseBeforeSwapMs);
    }
    if (!swap.swapIn()) {
        swap.resolveLeftovers();
        return fail(QStringLiteral("Could not swap the new version in"));
    }
    log(QStringLiteral("Swapped the new folder in; the old one is kept at %1").arg(swap.oldDir()));
    stopIfAsked(Step::Swapped);
    return true;
}

bool Updater::unpack(const QString &into, const QString &staged)
{
    log(QStringLiteral("Unpacking into %1").arg(into));
    if (!runTar({ QStringLiteral("--extract"), QStringLiteral("--gzip"),
                    QStringLiteral("--file=") + m_installerPath, QStringLiteral("--directory=") + into,
                    QStringLiteral("--no-same-owner"), QStringLiteral("--no-same-permissions") },
            nullptr))
        return false;
    const QFileInfo program(QDir(staged).filePath(m_programName));
    if (!program.isFile() || !program.isExecutable()) {
        log(QStringLiteral("The unpacked folder holds no program %1").arg(m_programName));
        return false;
    }
    return true;
}

// Whatever the umask of whoever runs the update: folders and programs 0755, other files 0644, so that
// a folder shared by several users stays usable by all of them. A folder its group may write (several
// members update it) keeps that: its group, the group's write bit and a set-group-id bit go to every
// folder and file of the new version, so that the next member can replace it again.
void Updater::setModes(const QString &staged)
{
#ifdef Q_OS_UNIX
    struct stat installed = {};
    if (::stat(QFile::encodeName(m_appDir).constData(), &installed) != 0)
        return;
    const bool shared = (installed.st_mode & S_IWGRP) != 0;
    const mode_t folderMode = (shared ? 0775 : 0755) | (installed.st_mode & S_ISGID);
    const mode_t programMode = shared ? 0775 : 0755;
    const mode_t fileMode = shared ? 0664 : 0644;
    const bool regroup = installed.st_gid != ::getegid();
    bool regrouped = true;
    const auto apply = [&](const QString &path, mode_t mode) {
        const QByteArray name = QFile::encodeName(path);
        if (regroup && ::lchown(name.constData(), uid_t(-1), installed.st_gid) != 0)
            regrouped = false;
        ::chmod(name.constData(), mode); // after the group: a change of group clears set-id bits
    };
    QDirIterator it(staged, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        if (info.isDir())
            apply(info.filePath(), folderMode);
        else
            apply(info.filePath(), (info.permissions() & QFileDevice::ExeOwner) ? programMode : fileMode);
    }
    apply(staged, folderMode);
    if (!regrouped)
        log(QStringLiteral("Could not give the new version the folder's group %1").arg(installed.st_gid));
#else
    Q_UNUSED(staged)
#endif
}

// The installation's own files in Resources/ go with it: its sconfig.ini always, and whatever the
// old version did not install and the new one does not ship (a site CA file, an administrator's
// additions), byte for byte with their times, since users' copies are refreshed by time.
bool Updater::carryOver(const QString &staged, const QStringList &oldManifest, const QStringList &newFiles)
{
    const QSet<QString> installed(oldManifest.cbegin(), oldManifest.cend());
    const QSet<QString> shipped(newFiles.cbegin(), newFiles.cend());
    const QSet<QString> ownFiles { InstallSwap::pendingMark, UpdateResult::fileName };
    const QDir old(m_appDir);
    QDirIterator it(old.filePath(QStringLiteral("Resources")), QDir::Files | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString relative = old.relativeFilePath(source);
        if (ownFiles.contains(relative))
            continue;
        if (relative != settingsFile && (installed.contains(relative) || shipped.contains(relative)))
            continue;
        const QString target = QDir(staged).filePath(relative);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) {
#ifdef Q_OS_UNIX
            // Kept as the link it is: a relative link still points into the installation.
            const QByteArray link = QFile::encodeName(source);
            char buffer[4096];
            const ssize_t length = ::readlink(link.constData(), buffer, sizeof(buffer) - 1);
            if (length <= 0
                || ::symlink(
                       QByteArray(buffer, int(length)).constData(), QFile::encodeName(target).constData())
                    != 0) {
                log(QStringLiteral("Could not carry %1 over").arg(relative));
                return false;
            }
#endif
        } else {
            QFile copy(target);
            if (!QFile::copy(source, target) || !copy.open(QIODevice::ReadWrite)
                || !copy.setFileTime(info.lastModified(), QFileDevice::FileModificationTime)) {
                log(QStringLiteral("Could not carry %1 over").arg(relative));
                return false;
            }
        }
        log(QStringLiteral("Kept the installation's %1").arg(relative));
    }
    return true;
}

// The new version is healthy once it has noted its start (configuration read, single-instance check
// passed; nothing the cloud or the network decides) and kept running for the settling time since it
// was started. Ending by itself after its start (the person closed it, it restarted itself) counts
// as healthy; so does ending at its start because an instance of the new version already runs and
// took over. Anything else ends in a rollback: a crash or a failure code before it has settled, no
// noted start within the health limit.
bool Updater::superviseNewVersion(InstallSwap &swap)
{
    // Written before the start, so that the client finds it at its start and tells the person.
    UpdateResult::write(m_appDir, { UpdateResult::Installed, QString(), QString() });
    const QString program = QDir(m_appDir).filePath(m_programName);
    QElapsedTimer clock;
    clock.start();
    qint64 pid = 0;
    QString failure;
    bool healthy = false;
    if (!startClient(&pid)) {
        failure = QStringLiteral("the new version could not be started");
    } else {
        bool started = false;
        while (!healthy && failure.isEmpty()) {
            if (!started && InstallSwap::hasStarted(m_appDir)) {
                started = true;
                log(QStringLiteral("The new version noted its start after %1 ms").arg(clock.elapsed()));
            }
            int exitCode = -1;
            if (clientEnded(pid, &exitCode)) {
                if (exitCode == 0 && (started || InstallSwap::hasStarted(m_appDir))) {
                    log(QStringLiteral("The new version ended by itself after its start"));
                    healthy = true;
                } else if (exitCode == 0 && isProgramRunning(program)) {
                    log(QStringLiteral("The new version handed over to a running instance of it"));
                    healthy = true;
                } else {
                    failure = exitCode < 0
                        ? QStringLiteral("the new version crashed after %1 ms").arg(clock.elapsed())
                        : QStringLiteral("the new version ended with code %1 after %2 ms")
                              .arg(exitCode)
                              .arg(clock.elapsed());
                }
            } else if (started && clock.elapsed() >= m_settleMs) {
                healthy = true;
            } else if (!started && clock.elapsed() >= m_healthLimitMs) {
                failure = QStringLiteral("the new version did not start properly within %1 s")
                              .arg(m_healthLimitMs / 1000.0);
            } else {
                QThread::msleep(pollIntervalMs);
            }
        }
    }

    if (healthy) {
        log(QStringLiteral("Healthy start of the new version after %1 ms").arg(clock.elapsed()));
        swap.commitHealthy();
        log(QStringLiteral("Installed"));
        return true;
    }

    stopClient(pid);
    int ignored = 0;
    clientEnded(pid, &ignored);
    log(QStringLiteral("Rolling back: %1").arg(failure));
    if (!swap.swapBack()) {
        log(QStringLiteral("Could not roll back: the new version stays"));
        return false;
    }
    UpdateResult::write(
        m_appDir, { UpdateResult::RolledBack, QStringLiteral("The new version did not start"), failure });
    log(QStringLiteral("Rolled back to the old version after %1 ms").arg(clock.elapsed()));
    startClient();
    return false;
}

void Updater::stopClient(qint64 pid)
{
#ifdef Q_OS_UNIX
    if (!InstallSwap::processAlive(pid))
        return;
    ::kill(pid_t(pid), SIGTERM);
    QElapsedTimer clock;
    clock.start();
    while (InstallSwap::processAlive(pid) && clock.elapsed() < stopLimitMs)
        QThread::msleep(50);
    if (InstallSwap::processAlive(pid)) {
        ::kill(pid_t(pid), SIGKILL);
        while (InstallSwap::processAlive(pid) && clock.elapsed() < 2 * stopLimitMs)
            QThread::msleep(20);
    }
#else
    Q_UNUSED(pid)
#endif
}

bool Updater::clientEnded(qint64 pid, int *exitCode)
{
#ifdef Q_OS_UNIX
    int status = 0;
    const pid_t ended = ::waitpid(pid_t(pid), &status, WNOHANG);
    if (ended == pid_t(pid)) {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    if (ended == 0)
        return false;
        // Not a child of this process: all that can be seen is whether it is still there.
#endif
    if (InstallSwap::processAlive(pid))
        return false;
    *exitCode = -1;
    return true;
}

// The client is this process's child, so that the way it ends (a crash, a code) can be seen; it runs
// in a session of its own and stays when the updater ends. It is told that the updater started it.
bool Updater::startClient(qint64 *startedPid)
{
    const QString program = QDir(m_appDir).filePath(m_programName);
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(program);
    const QByteArray folder = QFile::encodeName(m_appDir);
    // Everything the child needs is made before the fork: after it only exec's own calls run.
    QList<QByteArray> variables;
    const QByteArray marker = QByteArray(startedByUpdater) + '=';
    for (char **variable = environ; variable && *variable; ++variable) {
        if (!QByteArray(*variable).startsWith(marker))
            variables << QByteArray(*variable);
    }
    variables << marker + QByteArray::number(QCoreApplication::applicationPid());
    QVector<char *> envp;
    for (QByteArray &variable : variables)
        envp << variable.data();
    envp << nullptr;
    char *argv[] = { const_cast<char *>(path.constData()), nullptr };
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (::chdir(folder.constData()) == 0)
            ::execve(path.constData(), argv, envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        log(QStringLiteral("Could not start %1").arg(program));
        return false;
    }
#else
    qint64 pid = 0;
    QProcess client;
    client.setProgram(program);
    client.setWorkingDirectory(m_appDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(
        QString::fromLatin1(startedByUpdater), QString::number(QCoreApplication::applicationPid()));
    client.setProcessEnvironment(environment);
    if (!client.startDetached(&pid)) {
        log(QStringLiteral("Could not start %1").arg(program));
        return false;
    }
#endif
    log(QStringLiteral("Started %1 (process %2)").arg(program).arg(pid));
    if (startedPid)
        *startedPid = pid;
    return true;
}
