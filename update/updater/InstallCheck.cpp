#include "update/updater/InstallCheck.h"

#include "update/updater/InstallManifest.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryFile>

bool InstallCheck::folderWritable(const QString &dir)
{
    const QFileInfo info(dir);
    if (!info.isDir() || !info.isWritable())
        return false;
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".sentrel-write-probe-XXXXXX")));
    return probe.open();
}

bool InstallCheck::refuse(const QString &shown, const QString &reason)
{
    m_shown = shown;
    m_reason = reason;
    return false;
}

bool InstallCheck::check(const QString &appDir, const QString &programName, const QStringList &archiveFiles)
{
    m_manifest.clear();
    const QString unknownInstallation = QStringLiteral("Installation not recognised");
    const QFileInfo folder(appDir);
    if (!folder.isDir() || folder.isSymLink())
        return refuse(unknownInstallation, QStringLiteral("%1 is not a folder of its own").arg(appDir));
    if (!folderWritable(appDir) || !folderWritable(folder.absolutePath()))
        return refuse(QStringLiteral("Folder cannot be written"),
            QStringLiteral("this user cannot write %1 or the folder it is in").arg(appDir));

    QString why;
    if (!InstallManifest::read(appDir, &m_manifest, &why))
        return refuse(unknownInstallation, why);
    const QFileInfo program(QDir(appDir).filePath(programName));
    if (!m_manifest.contains(programName) || !program.isFile() || !program.isExecutable())
        return refuse(unknownInstallation,
            QStringLiteral("the manifest of %1 does not list the program %2 it holds")
                .arg(appDir, programName));

    QSet<QString> known(m_manifest.cbegin(), m_manifest.cend());
    for (const QString &file : archiveFiles)
        known.insert(file);
    const QStringList unknown = InstallManifest::unknownEntries(appDir, known);
    if (!unknown.isEmpty()) {
        QStringList named = unknown.mid(0, 5);
        if (unknown.size() > named.size())
            named << QStringLiteral("and %1 more").arg(unknown.size() - named.size());
        return refuse(QStringLiteral("Other files in the folder"),
            QStringLiteral("the application folder %1 holds files that are not the client's: %2")
                .arg(appDir, named.join(QStringLiteral(", "))));
    }
    m_reason.clear();
    m_shown.clear();
    return true;
}
