#include "update/updater/InstallSwap.h"

#include "update/updater/SafeFolder.h"
#include "update/updater/UpdateLock.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool hasPendingMark(const QString &folder)
{
    return QFileInfo(QDir(folder).filePath(InstallSwap::pendingMark)).isFile();
}

bool syncPath(const QString &path, bool folder)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
#else
    Q_UNUSED(path)
    Q_UNUSED(folder)
    return true;
#endif
}

bool writeSmallFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
        && file.flush();
}

} // namespace

// The folder's path with its parent's links resolved: the updater and the client name it alike, however
// each was given it.
static QString folderPath(const QString &appDir)
{
    const QFileInfo folder(QDir::cleanPath(QDir(appDir).absolutePath()));
    const QString parent = QFileInfo(folder.absolutePath()).canonicalFilePath();
    return parent.isEmpty() ? folder.absoluteFilePath() : QDir(parent).filePath(folder.fileName());
}

InstallSwap::InstallSwap(const QString &appDir, Log log, const QString &updateId)
    : m_appDir(folderPath(appDir))
    , m_log(std::move(log))
    , m_updateId(updateId)
{ }

// A mark of another application folder (a copy made elsewhere and moved here) is not this one's.
bool InstallSwap::isOurs(const QString &folder) const
{
    return SafeFolder::kindOf(folder) == SafeFolder::Kind::Folder
        && QString::fromUtf8(markValue(folder, "folder")) == m_appDir;
}

QByteArray InstallSwap::markValue(const QString &folder, const QByteArray &key) const
{
    QByteArray mark;
    if (!SafeFolder::readFileIn(folder, ownerMark, &mark))
        return QByteArray();
    const QList<QByteArray> lines = mark.split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1);
    }
    return QByteArray();
}

// Written whole under another name and renamed over the old one, and flushed: a stop leaves either
// mark, never half of one.
bool InstallSwap::writeMark(const QString &folder, const QByteArray &extra)
{
    const QString target = QDir(folder).filePath(ownerMark);
    const QString next = target + QStringLiteral(".next");
    const QByteArray mark = "folder=" + m_appDir.toUtf8() + "\nupdate=" + m_updateId.toUtf8() + '\n' + extra;
    if (!writeSmallFile(next, mark) || !syncPath(next, false)
        || ::rename(QFile::encodeName(next).constData(), QFile::encodeName(target).constData()) != 0
        || !syncPath(folder, true)) {
        QFile::remove(next);
        m_log(QStringLiteral("Could not mark %1 as the updater's").arg(folder));
        return false;
    }
    return true;
}

bool InstallSwap::markOwned(const QString &folder)
{
    return writeMark(folder, QByteArray());
}

bool InstallSwap::makeUnpackFolder()
{
    const QString folder = unpackDir();
#ifdef Q_OS_UNIX
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0) {
#else
    if (!QDir().mkdir(folder)) {
#endif
        m_log(QStringLiteral("Could not create %1").arg(folder));
        return false;
    }
    // Killed before the mark is written, the folder is empty, and an empty folder is removed as one.
    return markOwned(folder);
}

bool InstallSwap::rename(const QString &from, const QString &to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        m_log(QStringLiteral("Could not rename %1 to %2: %3")
                  .arg(from, to, QString::fromLocal8Bit(std::strerror(errno))));
        return false;
    }
    flushParent();
    return true;
}

bool InstallSwap::exchange(const QString &a, const QString &b, int *error)
{
#if defined(Q_OS_LINUX) && defined(RENAME_EXCHANGE)
    if (::renameat2(AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD, QFile::encodeName(b).constData(),
            RENAME_EXCHANGE)
        == 0) {
        flushParent();
        return true;
    }
    *error = errno;
#else
    Q_UNUSED(a)
    Q_UNUSED(b)
    *error = ENOSYS;
#endif
    return false;
}

void InstallSwap::flushParent()
{
    syncPath(QFileInfo(m_appDir).absolutePath(), true);
}

bool InstallSwap::remove(const QString &folder, const QString &why)
{
    QString error;
    if (!SafeFolder::removeTree(folder, ownerMark, &error)) {
        m_log(QStringLiteral("Could not remove %1 (%2): %3").arg(folder, why, error));
        return false;
    }
    flushParent();
    m_log(QStringLiteral("Removed %1: %2").arg(folder, why));
    return true;
}

void InstallSwap::leftAlone(const QString &path)
{
    const bool link = SafeFolder::kindOf(path) == SafeFolder::Kind::Link;
    m_log(QStringLiteral("Left alone: %1 is %2")
              .arg(path,
                  link ? QStringLiteral("a symbolic link")
                       : QStringLiteral("not something this updater made")));
    m_inTheWay << path;
}

// Not ours: an empty folder (made, and the updater stopped before it could mark it; nothing was put in
// yet) goes as one; anything else stays, and is in the way.
void InstallSwap::removeIfEmptyElseLeave(const QString &path)
{
    if (SafeFolder::isEmpty(path) && QDir().rmdir(path))
        m_log(QStringLiteral("Removed the empty %1").arg(path));
    else
        leftAlone(path);
}

void InstallSwap::discardUnpacking()
{
    const QString unpacking = unpackDir();
    if (SafeFolder::kindOf(unpacking) == SafeFolder::Kind::Missing)
        return;
    if (isOurs(unpacking))
        remove(unpacking, QStringLiteral("an unpacking that never finished"));
    else
        removeIfEmptyElseLeave(unpacking);
}

InstallSwap::Leftovers InstallSwap::resolveLeftovers()
{
    m_inTheWay.clear();
    m_finishedExchange = false;
    const QString newer = newDir();
    const QString older = oldDir();
    discardUnpacking();
    if (!resumeExchange()) {
        // Half of each version on either side: nothing may go until the exchange can be finished.
        m_inTheWay << newer << older;
        return Leftovers::None;
    }

    if (SafeFolder::kindOf(m_appDir) == SafeFolder::Kind::Missing) {
        // Interrupted between the two renames of a swap: whichever version is complete takes the place.
        if (isOurs(newer) && hasPendingMark(newer)) {
            if (!rename(newer, m_appDir))
                return Leftovers::NoFolder;
            m_log(QStringLiteral("Rolled forward: the complete new version %1 took the empty place")
                      .arg(newer));
        } else if (isOurs(older)) {
            if (!rename(older, m_appDir))
                return Leftovers::NoFolder;
            m_log(QStringLiteral("Rolled back: the old version %1 took the empty place").arg(older));
        } else {
            m_log(QStringLiteral("No application folder at %1 and no version to put there").arg(m_appDir));
            return Leftovers::NoFolder;
        }
    }
    const bool pending = hasPendingMark(m_appDir);

    if (SafeFolder::kindOf(newer) != SafeFolder::Kind::Missing) {
        if (isOurs(newer)) {
            if (hasPendingMark(newer)) {
                // Complete but never swapped in, or swapped out again by a rollback: the version at A
                // never stopped working. The update is offered again.
                remove(newer, QStringLiteral("a new version that is not in use"));
            } else if (pending && SafeFolder::kindOf(older) == SafeFolder::Kind::Missing) {
                // Interrupted right after the exchange: A.new holds the old version.
                if (rename(newer, older))
                    m_log(QStringLiteral("Moved the old version aside to %1").arg(older));
            } else {
                remove(newer, QStringLiteral("a version an earlier update left"));
            }
        } else {
            removeIfEmptyElseLeave(newer);
        }
    }

    Leftovers outcome = Leftovers::None;
    if (SafeFolder::kindOf(older) != SafeFolder::Kind::Missing) {
        if (isOurs(older)) {
            if (pending) {
                m_log(QStringLiteral("The new version has not proved itself yet: %1 is kept").arg(older));
                outcome = Leftovers::Pending;
            } else {
                remove(older, QStringLiteral("the version before the one installed"));
            }
        } else {
            removeIfEmptyElseLeave(older);
        }
    }

    // An update that stopped after marking the old version for its move, before the swap: the
    // installation is not a leftover, and a copy of it must not look like one.
    if (!pending && QFileInfo(QDir(m_appDir).filePath(ownerMark)).isFile()
        && !QFileInfo(QDir(m_appDir).filePath(ownerMark)).isSymLink())
        QFile::remove(QDir(m_appDir).filePath(ownerMark));
    return outcome;
}

QStringList InstallSwap::occupiedNames(bool includeOurs) const
{
    QStringList occupied;
    for (const QString &name : { unpackDir(), newDir(), oldDir() }) {
        if (SafeFolder::kindOf(name) == SafeFolder::Kind::Missing)
            continue;
        if (includeOurs || (!isOurs(name) && !SafeFolder::isEmpty(name)))
            occupied << name;
    }
    return occupied;
}

bool InstallSwap::markPending(const QString &folder, qint64 updaterPid)
{
    if (!writeSmallFile(QDir(folder).filePath(pendingMark), QByteArray::number(updaterPid) + '\n')) {
        m_log(QStringLiteral("Could not mark %1 as pending").arg(folder));
        return false;
    }
    return true;
}

bool InstallSwap::flushTree(const QString &folder)
{
    bool flushed = true;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue; // its folder's entry is what holds it
        flushed = syncPath(info.filePath(), info.isDir()) && flushed;
    }
    flushed = syncPath(folder, true) && flushed;
    if (!flushed)
        m_log(QStringLiteral("Could not flush %1 to disk").arg(folder));
    return flushed;
}

bool InstallSwap::commitStaged(const QString &staged)
{
    if (SafeFolder::kindOf(newDir()) != SafeFolder::Kind::Missing) {
        m_log(QStringLiteral("Something is in the way at %1").arg(newDir()));
        return false;
    }
    return rename(staged, newDir());
}

bool InstallSwap::swapIn()
{
    const QString newer = newDir();
    const QString older = oldDir();
    if (SafeFolder::kindOf(older) != SafeFolder::Kind::Missing) {
        m_log(QStringLiteral("Something is in the way at %1").arg(older));
        return false;
    }
    // The old version is marked before it moves, so that wherever a stop leaves it, it is known.
    if (!markOwned(m_appDir))
        return false;
    const auto unmark = [this] { QFile::remove(QDir(m_appDir).filePath(ownerMark)); };
    if (m_exchangeAllowed) {
        int error = 0;
        if (exchange(m_appDir, newer, &error)) {
            if (rename(newer, older))
                return true;
            // The old version stays reachable: back into its place, the new one out again.
            int ignored = 0;
            if (!exchange(m_appDir, newer, &ignored))
                m_log(QStringLiteral("Could not exchange the folders back"));
            else
                unmark();
            return false;
        }
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
            m_log(QStringLiteral("Could not exchange %1 and %2: %3")
                      .arg(m_appDir, newer, QString::fromLocal8Bit(std::strerror(error))));
            unmark();
            return false;
        }
        m_log(QStringLiteral("This file system cannot exchange two folders"));
    }
    return exchangeEntries(newer, older, m_programName);
}

// What the outgoing folder's mark holds while an exchange of entries is under way.
static QByteArray exchangeNote(const QString &incoming, const QString &programName, const QByteArray &stage)
{
    return "incoming=" + incoming.toUtf8() + "\nprogram=" + programName.toUtf8() + "\nstage=" + stage + '\n';
}

// A's entries go to outgoing (made here), incoming's come into A, the program file last. Its mark
// holds the stage and what comes in, for resumeExchange.
bool InstallSwap::exchangeEntries(
    const QString &incoming, const QString &outgoing, const QString &programName)
{
    m_log(QStringLiteral("Exchanging the entries of %1 and %2").arg(m_appDir, incoming));
#ifdef Q_OS_UNIX
    struct stat folder = {};
    const bool known = ::stat(QFile::encodeName(m_appDir).constData(), &folder) == 0;
    if (::mkdir(QFile::encodeName(outgoing).constData(), 0700) != 0) {
#else
    if (!QDir().mkdir(outgoing)) {
#endif
        m_log(QStringLiteral("Could not create %1").arg(outgoing));
        return false;
    }
    if (!writeMark(outgoing, exchangeNote(incoming, programName, "out"))) {
        QDir().rmdir(outgoing);
        return false;
    }
#ifdef Q_OS_UNIX
    // The outgoing version keeps the folder's own mode and group, as a folder renamed would.
    if (known) {
        if (::chown(QFile::encodeName(outgoing).constData(), uid_t(-1), folder.st_gid) != 0)
            m_log(QStringLiteral("Could not give %1 the group of %2").arg(outgoing, m_appDir));
        ::chmod(QFile::encodeName(outgoing).constData(), folder.st_mode & 07777);
    }
#endif
    flushParent();
    return continueExchange(incoming, outgoing, programName, false);
}

bool InstallSwap::moveEntries(const QString &from, const QString &to, const QString &programName)
{
    const QStringList entries
        = QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry == ownerMark || entry == programName || entry == ownerMark + QStringLiteral(".next"))
            continue;
        const QString target = QDir(to).filePath(entry);
        if (SafeFolder::kindOf(target) != SafeFolder::Kind::Missing) {
            m_log(QStringLiteral("Could not move %1: %2 is taken").arg(entry, target));
            return false;
        }
        if (!rename(QDir(from).filePath(entry), target))
            return false;
    }
    syncPath(from, true);
    syncPath(to, true);
    return true;
}

bool InstallSwap::continueExchange(
    const QString &incoming, const QString &outgoing, const QString &programName, bool movedOut)
{
    if (!movedOut) {
        if (!moveEntries(m_appDir, outgoing, programName)
            || !writeMark(outgoing, exchangeNote(incoming, programName, "in")))
            return false;
        if (m_atStage)
            m_atStage(QStringLiteral("moved-out"));
    }
    if (!moveEntries(incoming, m_appDir, programName))
        return false;
    if (m_atStage)
        m_atStage(QStringLiteral("moved-in"));

    // The program: the outgoing version keeps it under a second name, then A's is replaced in one step.
    const QString program = QDir(m_appDir).filePath(programName);
    const QString keptProgram = QDir(outgoing).filePath(programName);
    const QString coming = QDir(incoming).filePath(programName);
    if (SafeFolder::kindOf(coming) != SafeFolder::Kind::Missing) {
        bool kept = SafeFolder::kindOf(keptProgram) != SafeFolder::Kind::Missing;
#ifdef Q_OS_UNIX
        kept = kept
            || ::link(QFile::encodeName(program).constData(), QFile::encodeName(keptProgram).constData())
                == 0;
#endif
        if (!kept && !QFile::copy(program, keptProgram)) {
            m_log(QStringLiteral("Could not keep %1 in %2").arg(programName, outgoing));
            return false;
        }
        if (!rename(coming, program))
            return false;
    }
    syncPath(m_appDir, true);
    if (!writeMark(outgoing, QByteArray()))
        return false;
    QString error;
    if (!SafeFolder::removeTree(incoming, ownerMark, &error))
        m_log(QStringLiteral("Could not remove the emptied %1: %2").arg(incoming, error));
    flushParent();
    return true;
}

// An exchange of entries that stopped part-way is finished in the direction it was going.
bool InstallSwap::resumeExchange()
{
    for (const QString &outgoing : { oldDir(), newDir() }) {
        if (!isOurs(outgoing))
            continue;
        const QByteArray stage = markValue(outgoing, "stage");
        if (stage.isEmpty())
            continue;
        const QString incoming = QString::fromUtf8(markValue(outgoing, "incoming"));
        const QString programName = QString::fromUtf8(markValue(outgoing, "program"));
        const bool known = (incoming == oldDir() || incoming == newDir()) && incoming != outgoing
            && !programName.isEmpty() && !programName.contains(QLatin1Char('/'));
        if (!known || (SafeFolder::kindOf(incoming) != SafeFolder::Kind::Missing && !isOurs(incoming))) {
            m_log(QStringLiteral("Left alone: the exchange noted in %1 is not one this updater can finish")
                      .arg(outgoing));
            return false;
        }
        if (SafeFolder::kindOf(incoming) == SafeFolder::Kind::Missing) {
            // Everything had come in; only the note was left.
            writeMark(outgoing, QByteArray());
        } else if (!continueExchange(incoming, outgoing, programName, stage == "in")) {
            m_log(QStringLiteral("Could not finish the exchange of %1 and %2").arg(m_appDir, incoming));
            return false;
        }
        m_log(QStringLiteral("Finished the exchange of the entries of %1 and %2").arg(m_appDir, incoming));
        m_finishedExchange = true;
        return true;
    }
    return true;
}

void InstallSwap::clearMarks()
{
    const QDir folder(m_appDir);
    for (const QString &mark : { startedNote, ownerMark, pendingMark })
        QFile::remove(folder.filePath(mark));
    syncPath(folder.filePath(QStringLiteral("Resources")), true);
    syncPath(m_appDir, true);
}

bool InstallSwap::commitHealthy()
{
    // The old version first: stopped before its removal ends, A is still pending and the next start
    // finishes it. One that cannot be removed keeps its mark and goes at a later start.
    bool removed = true;
    if (isOurs(oldDir()))
        removed = remove(oldDir(), QStringLiteral("the version before the one installed"));
    clearMarks();
    return removed;
}

bool InstallSwap::swapBack()
{
    const QString older = oldDir();
    int error = 0;
    if (m_exchangeAllowed && exchange(m_appDir, older, &error)) {
        remove(older, QStringLiteral("the new version that did not start"));
    } else {
        if (!exchangeEntries(older, newDir(), m_programName))
            return false;
        remove(newDir(), QStringLiteral("the new version that did not start"));
    }
    QFile::remove(QDir(m_appDir).filePath(ownerMark));
    return true;
}

bool InstallSwap::isPending(const QString &appDir)
{
    return hasPendingMark(appDir);
}

qint64 InstallSwap::pendingUpdater(const QString &appDir)
{
    QFile mark(QDir(appDir).filePath(pendingMark));
    return mark.open(QIODevice::ReadOnly) ? mark.read(64).trimmed().toLongLong() : 0;
}

bool InstallSwap::noteStarted(const QString &appDir, qint64 clientPid, Log log)
{
    if (!isPending(appDir))
        return false;
    if (!writeSmallFile(QDir(appDir).filePath(startedNote), QByteArray::number(clientPid) + '\n')) {
        log(QStringLiteral("Could not note the start of the new version"));
        return false;
    }
    log(QStringLiteral("Noted the start of the new version"));
    return true;
}

bool InstallSwap::hasStarted(const QString &appDir)
{
    return QFileInfo(QDir(appDir).filePath(startedNote)).isFile();
}

bool InstallSwap::resolveAtStart(const QString &appDir, Log log)
{
    UpdateLock lock(appDir);
    if (!lock.tryLock()) {
        log(QStringLiteral("Leftovers of an update not looked at: %1").arg(lock.error()));
        return false;
    }
    InstallSwap swap(appDir, log);
    swap.resolveLeftovers();
    return swap.finishedAnExchange();
}

bool InstallSwap::settledWithoutUpdater(const QString &appDir, Log log)
{
    if (!isPending(appDir) || processAlive(pendingUpdater(appDir)))
        return false;
    UpdateLock lock(appDir);
    if (!lock.tryLock())
        return false;
    log(QStringLiteral("The new version kept running and its updater is gone: it stays"));
    return InstallSwap(appDir, log).commitHealthy();
}

bool InstallSwap::processAlive(qint64 pid)
{
#ifdef Q_OS_UNIX
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // "pid (name) S ...": the state follows the name's closing parenthesis.
        const QByteArray line = stat.readAll();
        const int close = line.lastIndexOf(')');
        return close < 0 || line.size() <= close + 2 || line.at(close + 2) != 'Z';
    }
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
#else
    Q_UNUSED(pid)
    return false;
#endif
}
