#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

// The list of files an installation put into its application folder, "Resources/manifest": one path a
// line, relative to the folder with '/' separators; lines starting with '#' are comments.
//
// The update replaces an application folder as a whole, so it must know which files in it are the
// client's: a folder without a readable manifest is not updated, and a file neither the manifest nor
// the new version lists is never moved or deleted.
class InstallManifest
{
public:
    static inline const QString fileName = QStringLiteral("Resources/manifest");

    // The paths listed in the manifest of the installation at appDir. False with the reason when the
    // file is missing, unreadable or names a path that would leave the folder.
    static bool read(const QString &appDir, QStringList *files, QString *reason);
    static bool parse(const QByteArray &text, QStringList *files, QString *reason);

    // A relative path that stays inside the folder: not empty, not absolute, no "." or ".." part.
    static bool isInsidePath(const QString &path);

    // Whether every listed path in appDir is a regular file or missing (a file removed since): a
    // folder or a link listed would make everything in it or behind it count as the client's. False
    // with the reason naming the first that is not.
    static bool listsOnlyFiles(const QString &appDir, const QStringList &files, QString *reason);

    // The entries of appDir (outside Resources/, which holds the administrator's files) that are
    // neither one of the known files nor a folder on the way to one, relative to appDir and sorted.
    // A folder that holds only unknown entries is named once, not each of its files.
    static QStringList unknownEntries(const QString &appDir, const QSet<QString> &known);
};
