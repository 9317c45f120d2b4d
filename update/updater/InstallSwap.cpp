#include "update/updater/InstallSwap.h"

#include "update/updater/InstallManifest.h"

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
#include <unistd.h>
#endif

namespace {

bool hasMark(const QString &folder)
{
    return QFileInfo(QDir(folder).filePath(InstallSwap::pendingMark)).isFile();
}

bool isDir(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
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

} // namespace

InstallSwap::InstallSwap(const QString &appDir, Log log)
    : m_appDir(QDir::cleanPath(QDir(appDir).absolutePath()))
    , m_log(std::move(log))
{ }

bool InstallSwap::isOurs(const QString &folder) const
{
    return hasMark(folder) || QFileInfo(QDir(folder).filePath(InstallManifest::fileName)).isFile();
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
    if (!QDir(folder).removeRecursively()) {
        m_log(QStringLiteral("Could not remove %1").arg(folder));
        return false;
    }
    flushParent();
    m_log(QStringLiteral("Removed %1: %2").arg(folder, why));
    return true;
}

InstallSwap::Leftovers InstallSwap::resolveLeftovers()
{
    const QString newer = newDir();
    const QString older = oldDir();
    if (QFileInfo::exists(unpackDir()))
        remove(unpackDir(), QStringLiteral("an unpacking that never finished"));

    if (!QFileInfo::exists(m_appDir)) {
        // Interrupted between the two renames of a swap: whichever version is complete takes the place.
        if (isDir(newer) && hasMark(newer)) {
            if (!rename(newer, m_appDir))
                return Leftovers::NoFolder;
            m_log(QStringLiteral("Rolled forward: the complete new version %1 took the empty place")
                      .arg(newer));
        } else if (isDir(older) && isOurs(older)) {
            if (!rename(older, m_appDir))
                return Leftovers::NoFolder;
            m_log(QStringLiteral("Rolled back: the old version %1 took the empty place").arg(older));
        } else {
            m_log(QStringLiteral("No application folder at %1 and no version to put there").arg(m_appDir));
            return Leftovers::NoFolder;
        }
    }

    if (isDir(newer)) {
        if (hasMark(newer)) {
            // Complete but never swapped in: the version at A never stopped working. The update is
            // offered again; installing this one now would leave nobody to watch its first start.
            remove(newer, QStringLiteral("a new version that was never swapped in"));
        } else if (hasMark(m_appDir) && isOurs(newer) && !QFileInfo::exists(older)) {
            // Interrupted right after the exchange: A.new holds the old version.
            if (rename(newer, older))
                m_log(QStringLiteral("Moved the old version aside to %1").arg(older));
        } else {
            m_log(QStringLiteral("Left alone: %1 is not a version this updater made").arg(newer));
        }
    }

    if (isDir(older)) {
        if (hasMark(m_appDir)) {
            m_log(QStringLiteral("The new version has not reported a healthy start yet: %1 is kept")
                      .arg(older));
            return Leftovers::Pending;
        }
        if (isOurs(older))
            remove(older, QStringLiteral("the version before the one installed"));
        else
            m_log(QStringLiteral("Left alone: %1 is not a version this updater made").arg(older));
    }
    return Leftovers::None;
}

bool InstallSwap::markPending(const QString &folder, qint64 updaterPid)
{
    QFile mark(QDir(folder).filePath(pendingMark));
    if (!mark.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || mark.write(QByteArray::number(updaterPid) + '\n') < 0) {
        m_log(QStringLiteral("Could not mark %1 as pending: %2").arg(folder, mark.errorString()));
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
    return rename(staged, newDir());
}

bool InstallSwap::swapIn()
{
    const QString newer = newDir();
    const QString older = oldDir();
    if (m_exchangeAllowed) {
        int error = 0;
        if (exchange(m_appDir, newer, &error)) {
            if (rename(newer, older))
                return true;
            // The old version stays reachable: back into its place, the new one out again.
            int ignored = 0;
            if (!exchange(m_appDir, newer, &ignored))
                m_log(QStringLiteral("Could not exchange the folders back"));
            return false;
        }
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) {
            m_log(QStringLiteral("Could not exchange %1 and %2: %3")
                      .arg(m_appDir, newer, QString::fromLocal8Bit(std::strerror(error))));
            return false;
        }
        m_log(QStringLiteral("This file system cannot exchange two folders"));
    }
    m_log(QStringLiteral("Swapping by two renames"));
    if (!rename(m_appDir, older))
        return false;
    if (m_betweenRenames)
        m_betweenRenames();
    if (!rename(newer, m_appDir)) {
        rename(older, m_appDir);
        return false;
    }
    return true;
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
        return true;
    }
    remove(older, QStringLiteral("the new version that did not start"));
    return true;
}

bool InstallSwap::isPending(const QString &appDir)
{
    return hasMark(appDir);
}

bool InstallSwap::reportHealthyStart(const QString &appDir, Log log)
{
    QFile mark(QDir(appDir).filePath(pendingMark));
    if (!mark.open(QIODevice::ReadOnly))
        return false;
    const qint64 updater = mark.readAll().trimmed().toLongLong();
    mark.close();
    if (!mark.remove()) {
        log(QStringLiteral("Could not report a healthy start: %1").arg(mark.errorString()));
        return false;
    }
    syncPath(QDir(appDir).filePath(QStringLiteral("Resources")), true);
    log(QStringLiteral("Reported a healthy start of the new version"));
    // The updater waits for this and then removes the old version itself; without it, that is done here.
    if (!processAlive(updater))
        InstallSwap(appDir, log).resolveLeftovers();
    return true;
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
