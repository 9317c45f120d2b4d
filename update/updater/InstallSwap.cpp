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

InstallSwap::InstallSwap(const QString &appDir, Log log, const QString &updateId)
    : m_appDir(QDir::cleanPath(QDir(appDir).absolutePath()))
    , m_log(std::move(log))
    , m_updateId(updateId)
{ }

bool InstallSwap::isOurs(const QString &folder) const
{
    QByteArray mark;
    if (SafeFolder::kindOf(folder) != SafeFolder::Kind::Folder
        || !SafeFolder::readFileIn(folder, ownerMark, &mark))
        return false;
    // A mark of another application folder (a copy made elsewhere and moved here) is not this one's.
    const QList<QByteArray> lines = mark.split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("folder="))
            return QString::fromUtf8(line.mid(7)) == m_appDir;
    }
    return false;
}

bool InstallSwap::markOwned(const QString &folder)
{
    const QByteArray mark = "folder=" + m_appDir.toUtf8() + "\nupdate=" + m_updateId.toUtf8() + '\n';
    if (!writeSmallFile(QDir(folder).filePath(ownerMark), mark)) {
        m_log(QStringLiteral("Could not mark %1 as the updater's").arg(folder));
        return false;
    }
    return true;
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

void InstallSwap::discardUnpacking()
{
    const QString unpacking = unpackDir();
    switch (SafeFolder::kindOf(unpacking)) {
    case SafeFolder::Kind::Missing:
        return;
    case SafeFolder::Kind::Folder:
        if (isOurs(unpacking)) {
            remove(unpacking, QStringLiteral("an unpacking that never finished"));
            return;
        }
        // Made, and the updater stopped before it could mark it: nothing was put in yet.
        if (SafeFolder::isEmpty(unpacking) && QDir().rmdir(unpacking)) {
            m_log(QStringLiteral("Removed the empty %1").arg(unpacking));
            return;
        }
        break;
    default:
        break;
    }
    leftAlone(unpacking);
}

InstallSwap::Leftovers InstallSwap::resolveLeftovers()
{
    m_inTheWay.clear();
    const QString newer = newDir();
    const QString older = oldDir();
    discardUnpacking();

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
        } else if (SafeFolder::isEmpty(newer) && QDir().rmdir(newer)) {
            m_log(QStringLiteral("Removed the empty %1").arg(newer));
        } else {
            leftAlone(newer);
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
        } else if (SafeFolder::isEmpty(older) && QDir().rmdir(older)) {
            m_log(QStringLiteral("Removed the empty %1").arg(older));
        } else {
            leftAlone(older);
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
    if (!markOwned(m_appDir) || !syncPath(QDir(m_appDir).filePath(ownerMark), false))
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
    m_log(QStringLiteral("Swapping by two renames"));
    if (!rename(m_appDir, older)) {
        unmark();
        return false;
    }
    if (m_betweenRenames)
        m_betweenRenames();
    if (!rename(newer, m_appDir)) {
        if (rename(older, m_appDir))
            unmark();
        return false;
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
    if (!exchange(m_appDir, older, &error)) {
        // Two renames; interrupted between them, resolveLeftovers puts the pending new version back
        // and its next start decides again.
        if (!rename(m_appDir, newDir()))
            return false;
        if (!rename(older, m_appDir)) {
            rename(newDir(), m_appDir);
            return false;
        }
        remove(newDir(), QStringLiteral("the new version that did not start"));
    } else {
        remove(older, QStringLiteral("the new version that did not start"));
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

void InstallSwap::resolveAtStart(const QString &appDir, Log log)
{
    UpdateLock lock(appDir);
    if (!lock.tryLock()) {
        log(QStringLiteral("Leftovers of an update not looked at: %1").arg(lock.error()));
        return;
    }
    InstallSwap(appDir, log).resolveLeftovers();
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
