/*
 * Decides whether an installed folder may be replaced, changing nothing on disk apart from a
 * short-lived probe file. check runs its tests in a fixed order and stops at the first that fails,
 * whose two messages refuse stores. The manifest is read early because the later tests for listed
 * files and foreign entries work from it. recognises answers a narrower question without an object
 * and keeps no message.
 */
#include "update/updater/InstallCheck.h"

#include "update/updater/InstallManifest.h"
#include "update/updater/InstallSwap.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryFile>

#ifdef Q_OS_UNIX
#include <sys/statvfs.h>
#endif

// Room kept free beyond the new version itself: the file system's own needs and the update's notes.
static constexpr qint64 spareBytes = 16 * 1024 * 1024;

bool InstallCheck::folderWritable(const QString &dir)
{
    const QFileInfo info(dir);
    if (!info.isDir() || !info.isWritable())
        return false;
    // The probe deletes its file when it goes out of scope, so it is gone before check lists the
    // folder for unknown entries.
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".sentrel-write-probe-XXXXXX")));
    return probe.open();
}

qint64 InstallCheck::freeSpace(const QString &dir)
{
#ifdef Q_OS_UNIX
    // Asked of the folder itself: a list of mounts can be incomplete (a container, a chroot).
    struct statvfs status = {};
    if (::statvfs(QFile::encodeName(dir).constData(), &status) != 0)
        return -1;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. The casts come before the product so that it is made in 64 bits.
    return qint64(status.f_bavail) * qint64(status.f_frsize);
#else
    const QStorageInfo storage(dir);
    return storage.isValid() ? storage.bytesAvailable() : -1;
#endif
}

// The order matters: read fills files before contains looks in it. Write access, free space and
// foreign files are not examined, so true does not mean that check would pass.
bool InstallCheck::recognises(const QString &appDir, const QString &programName)
{
    const QFileInfo folder(appDir);
    QStringList files;
    QString ignored;
    const QFileInfo program(QDir(appDir).filePath(programName));
    return folder.isDir() && !folder.isSymLink() && !QFileInfo::exists(QDir(appDir).filePath(packageMarker))
        && InstallManifest::read(appDir, &files, &ignored) && files.contains(programName) && program.isFile()
        && program.isExecutable();
}

// Leaves m_manifest as it is: after a refusal, manifest() still holds the list if it had been read
// by then.
bool InstallCheck::refuse(const QString &shown, const QString &reason)
{
    m_shown = shown;
    m_reason = reason;
    return false;
}

bool InstallCheck::check(
    const QString &appDir, const QString &programName, const QStringList &archiveFiles, qint64 unpackedSize)
{
    m_manifest.clear();
    const QString unknownInstallation = QStringLiteral("Installation not recognised");
    const QFileInfo folder(appDir);
    if (!folder.isDir() || folder.isSymLink())
        return refuse(unknownInstallation, QStringLiteral("%1 is not a folder of its own").arg(appDir));
    // Checked before anything else: root can write a package's folder, and must not replace it.
    if (QFileInfo::exists(QDir(appDir).filePath(packageMarker)))
        return refuse(QStringLiteral("Managed by a package"),
            QStringLiteral("%1 belongs to a package (%2): its package manager updates it")
                .arg(appDir, packageMarker));

    QString why;
    if (!InstallManifest::read(appDir, &m_manifest, &why))
        return refuse(unknownInstallation, why);
    const QFileInfo program(QDir(appDir).filePath(programName));
    if (!m_manifest.contains(programName) || !program.isFile() || !program.isExecutable())
        return refuse(unknownInstallation,
            QStringLiteral("the manifest of %1 does not list the program %2 it holds")
                .arg(appDir, programName));
    if (!InstallManifest::listsOnlyFiles(appDir, m_manifest, &why))
        return refuse(QStringLiteral("Installation not recognised"), why);
    if (!folderWritable(appDir) || !folderWritable(folder.absolutePath()))
        return refuse(QStringLiteral("Folder cannot be written"),
            QStringLiteral("this user cannot write %1 or the folder it is in").arg(appDir));

    QSet<QString> known(m_manifest.cbegin(), m_manifest.cend());
    for (const QString &file : archiveFiles)
        known.insert(file);
    // swapIn puts this mark into the application folder before the swap, and a stop can leave it
    // there; without this line it would count as a foreign file.
    known.insert(InstallSwap::ownerMark);
    const QStringList unknown = InstallManifest::unknownEntries(appDir, known);
    if (!unknown.isEmpty()) {
        QStringList named = unknown.mid(0, 5);
        if (unknown.size() > named.size())
            named << QStringLiteral("and %1 more").arg(unknown.size() - named.size());
        return refuse(QStringLiteral("Other files in the folder"),
            QStringLiteral("the application folder %1 holds files that are not the client's: %2")
                .arg(appDir, named.join(QStringLiteral(", "))));
    }

    const qint64 free = freeSpace(folder.absolutePath());
    // An unknown amount (-1) skips this test. With 100 MiB free, up to 84 MiB pass. The spare is
    // taken from free rather than added to unpackedSize, which may be close to the qint64 limit
    // and would overflow.
    if (free >= 0 && unpackedSize > free - spareBytes)
        return refuse(QStringLiteral("Not enough disk space"),
            QStringLiteral("the new version takes %1 bytes, and %2 has %3 bytes free")
                .arg(unpackedSize)
                .arg(folder.absolutePath())
                .arg(free));
    m_reason.clear();
    m_shown.clear();
    return true;
}
