#include "update/updater/UpdateLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

UpdateLock::UpdateLock(const QString &appDir)
{
    const QFileInfo folder(QDir::cleanPath(QDir(appDir).absolutePath()));
    m_path = folder.absolutePath() + QStringLiteral("/.") + folder.fileName() + QStringLiteral(".lock");
}

UpdateLock::~UpdateLock()
{
    unlock();
}

bool UpdateLock::tryLock()
{
    m_heldElsewhere = false;
    if (m_locked)
        return true;
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(m_path);
    // Members of the folder's group share its lock, whatever the umask of the one who made it; a lock
    // only needs a descriptor, so one that cannot be written is opened for reading.
    int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd >= 0)
        ::fchmod(fd, 0660);
    else if (errno == EEXIST)
        fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        m_error = QStringLiteral("cannot open the lock %1: %2")
                      .arg(m_path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        m_error = QStringLiteral("the lock %1 is not a file").arg(m_path);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        m_heldElsewhere = error == EWOULDBLOCK;
        m_error = m_heldElsewhere ? QStringLiteral("another process holds the lock %1").arg(m_path)
                                  : QStringLiteral("cannot take the lock %1: %2")
                                        .arg(m_path, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    m_fd = fd;
#else
    m_file.reset(new QLockFile(m_path));
    m_file->setStaleLockTime(0);
    if (!m_file->tryLock(0)) {
        m_heldElsewhere = m_file->error() == QLockFile::LockFailedError;
        m_error = QStringLiteral("cannot take the lock %1").arg(m_path);
        m_file.reset();
        return false;
    }
#endif
    m_locked = true;
    m_error.clear();
    return true;
}

void UpdateLock::unlock()
{
    if (!m_locked)
        return;
#ifdef Q_OS_UNIX
    // The file stays: removing it would let a second process lock a new file while a third still
    // holds the old one.
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
#else
    m_file->unlock();
    m_file.reset();
#endif
    m_locked = false;
}
