#pragma once

#include <QString>
#include <QStringList>

// Whether the installation in an application folder may be replaced by a new version: the checks the
// updater makes before it touches anything, which the client makes as well before it promises an
// install to the person.
//
// The folder must be a folder (not a link to one) that this user can write, in a parent this user
// can write (the new version is made beside it and swapped in), and no package's (a package manager
// replaces its files, whoever runs the updater, root included); it must carry a readable manifest that
// lists the program, which must be there and executable, and that names only files; outside
// Resources/ it may hold nothing that neither its manifest nor the new version lists. Such files (a
// download folder the client was unpacked into, a user's documents) make the update refuse: they are
// never moved. The new version must fit into the free space beside the folder.
class InstallCheck
{
public:
    // The marker a Debian package puts into its application folder.
    static inline const QString packageMarker = QStringLiteral("Resources/managed-by-package");

    // archiveFiles: the new version's files, relative to its folder (ArchiveCheck::files());
    // unpackedSize: the bytes they take (ArchiveCheck::unpackedSize()).
    bool check(const QString &appDir, const QString &programName, const QStringList &archiveFiles,
        qint64 unpackedSize);

    QString reason() const { return m_reason; } // one line for the log
    QString shown() const { return m_shown; } // a few words for the person
    QStringList manifest() const { return m_manifest; }

    // Whether appDir is an installation of the client the updater may write its outcome into: a folder
    // of its own, no package's, whose readable manifest lists the program, which is there and
    // executable.
    static bool recognises(const QString &appDir, const QString &programName);

    // Whether a new file can be made in the folder: the permission bits and an actual file, since
    // permissions alone say yes to root on a folder that takes no files.
    static bool folderWritable(const QString &dir);
    // The bytes this user may still write on the file system of dir; -1 when unknown.
    static qint64 freeSpace(const QString &dir);

private:
    bool refuse(const QString &shown, const QString &reason);

    QString m_reason;
    QString m_shown;
    QStringList m_manifest;
};
