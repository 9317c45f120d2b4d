/*
 * Classifies, reads and deletes paths by the entry that is really there, not by what a link points
 * to. On Unix a deletion opens the parent, then the folder inside it, and hands that descriptor to
 * a recursive walk that opens each subfolder relative to the one above, so a path replaced
 * meanwhile does not redirect it. Elsewhere the same questions are answered by Qt's path-based
 * checks. Failures come back as false, and removals also give a reason.
 */
#include "update/updater/SafeFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX
namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Opens the folder name inside the folder at, never through a link.
int openFolderAt(int at, const QByteArray &name)
{
    return ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes everything inside the open folder fd (which it closes), the entry keepLast last.
bool removeContents(int fd, const QByteArray &keepLast, const QString &where, QString *error)
{
    // fdopendir takes fd over: the closedir at the end closes it, and until then fd still serves
    // the calls relative to this folder. Only when fdopendir fails does fd have to be closed by
    // hand.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        *error = QStringLiteral("%1: %2").arg(where, errorText(errno));
        ::close(fd);
        return false;
    }
    // A failed entry does not stop the walk: the rest is still removed, the result stays false
    // from then on, and *error ends up holding the last failure met.
    bool removed = true;
    bool keptOne = false;
    while (dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (!keepLast.isEmpty() && name == keepLast) {
            // Noted so that a folder without this entry does not fail at the end on a name that
            // was never there.
            keptOne = true;
            continue;
        }
        struct stat status = {};
        if (::fstatat(fd, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        const QString path = where + QLatin1Char('/') + QFile::decodeName(name);
        if (S_ISDIR(status.st_mode)) {
            // The entry may have been swapped for a link since fstatat; the open then fails
            // instead of leading out of the tree.
            const int child = openFolderAt(fd, name);
            // The empty name makes keepLast count at the top level only: a deeper entry of the
            // same name goes in its turn. A failure inside has already set *error with the deeper
            // path, so only a failed open writes one here.
            if (child < 0 || !removeContents(child, QByteArray(), path, error)) {
                if (child < 0)
                    *error = QStringLiteral("%1: %2").arg(path, errorText(errno));
                removed = false;
                continue;
            }
            // Removes an empty folder only, so an entry added since the walk makes this fail.
            if (::unlinkat(fd, name.constData(), AT_REMOVEDIR) != 0) {
                *error = QStringLiteral("%1: %2").arg(path, errorText(errno));
                removed = false;
            }
        } else if (::unlinkat(fd, name.constData(), 0) != 0) {
            *error = QStringLiteral("%1: %2").arg(path, errorText(errno));
            removed = false;
        }
    }
    // The entry kept for last goes only once everything else has.
    if (removed && keptOne && ::unlinkat(fd, keepLast.constData(), 0) != 0) {
        *error = QStringLiteral("%1/%2: %3").arg(where, QFile::decodeName(keepLast), errorText(errno));
        removed = false;
    }
    ::closedir(dir);
    return removed;
}

} // namespace
#endif

SafeFolder::Kind SafeFolder::kindOf(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return Kind::Missing;
    if (S_ISLNK(status.st_mode))
        return Kind::Link;
    return S_ISDIR(status.st_mode) ? Kind::Folder : Kind::Other;
#else
    const QFileInfo info(path);
    // Asked before exists(), which follows links: a link whose target is gone would otherwise
    // count as Missing.
    if (info.isSymLink())
        return Kind::Link;
    if (!info.exists())
        return Kind::Missing;
    return info.isDir() ? Kind::Folder : Kind::Other;
#endif
}

bool SafeFolder::readFileIn(const QString &folder, const QString &name, QByteArray *content, qint64 maxSize)
{
#ifdef Q_OS_UNIX
    const int dir
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return false;
    const int fd = ::openat(dir, QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (fd < 0)
        return false;
    struct stat status = {};
    // Checked on the open descriptor, so the file judged is the file read. One that is too large
    // is refused, not cut short: with the default limit of 65536 bytes, a file of 65537 gives
    // false and leaves *content untouched.
    bool read = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= maxSize;
    if (read) {
        QFile file;
        read = file.open(fd, QIODevice::ReadOnly);
        if (read)
            *content = file.read(maxSize);
    }
    ::close(fd);
    return read;
#else
    if (kindOf(folder) != Kind::Folder)
        return false;
    QFile file(QDir(folder).filePath(name));
    if (QFileInfo(file.fileName()).isSymLink() || !file.open(QIODevice::ReadOnly) || file.size() > maxSize)
        return false;
    *content = file.readAll();
    return true;
#endif
}

bool SafeFolder::isEmpty(const QString &folder)
{
    // Hidden and system entries count too, so a folder holding nothing but a dot file is not
    // empty.
    return kindOf(folder) == Kind::Folder
        && QDir(folder)
               .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
               .isEmpty();
}

bool SafeFolder::removeTree(const QString &path, const QString &keepLast, QString *error)
{
#ifdef Q_OS_UNIX
    const QFileInfo info(path);
    const QByteArray parentPath = QFile::encodeName(info.absolutePath());
    const QByteArray name = QFile::encodeName(info.fileName());
    const int parent = ::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        *error = QStringLiteral("%1: %2").arg(info.absolutePath(), errorText(errno));
        return false;
    }
    struct stat status = {};
    bool removed = false;
    if (::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // A folder that is already gone counts as removed, so a removal can be repeated.
        removed = errno == ENOENT;
        if (!removed)
            *error = QStringLiteral("%1: %2").arg(path, errorText(errno));
    } else if (!S_ISDIR(status.st_mode)) {
        *error = QStringLiteral("%1 is not a folder of its own").arg(path);
    } else {
        const int fd = openFolderAt(parent, name);
        if (fd < 0) {
            *error = QStringLiteral("%1: %2").arg(path, errorText(errno));
        } else if (removeContents(fd, QFile::encodeName(keepLast), path, error)) {
            // Reached only once the contents, keepLast included, are gone.
            removed = ::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0;
            if (!removed)
                *error = QStringLiteral("%1: %2").arg(path, errorText(errno));
        }
    }
    ::close(parent);
    return removed;
#else
    Q_UNUSED(keepLast)
    if (kindOf(path) == Kind::Missing)
        return true;
    if (kindOf(path) != Kind::Folder) {
        *error = QStringLiteral("%1 is not a folder of its own").arg(path);
        return false;
    }
    if (!QDir(path).removeRecursively()) {
        *error = QStringLiteral("could not remove %1").arg(path);
        return false;
    }
    return true;
#endif
}
