#pragma once

#include <QString>

#ifndef Q_OS_UNIX
#include <QLockFile>
#include <QScopedPointer>
#endif

// The lock that keeps one update at a time on an application folder: an exclusive lock on the file
// ".<folder name>.lock" beside the folder (made when missing, never followed when it is a link). The
// updater holds it from its first step to its end; a client that starts meanwhile waits for it, and
// nobody resolves what an update left beside the folder without holding it.
//
// The lock belongs to the open file, so it ends with the process however that ends.
class UpdateLock
{
public:
    explicit UpdateLock(const QString &appDir);
    ~UpdateLock();
    UpdateLock(const UpdateLock &) = delete;
    UpdateLock &operator=(const UpdateLock &) = delete;

    // Takes the lock if nobody holds it. False with the reason (held by another process, or the lock
    // file cannot be used).
    bool tryLock();
    void unlock();
    bool isLocked() const { return m_locked; }
    // Whether another process holds the lock now.
    bool heldElsewhere() const { return m_heldElsewhere; }
    QString error() const { return m_error; }
    QString path() const { return m_path; }

private:
    QString m_path;
    QString m_error;
    bool m_locked = false;
    bool m_heldElsewhere = false;
#ifdef Q_OS_UNIX
    int m_fd = -1;
#else
    QScopedPointer<QLockFile> m_file;
#endif
};
