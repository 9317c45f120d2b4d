/*
 * Reads the list of installed files and compares it with what is on disk. read loads the file and
 * hands its bytes to parse, which lets isInsidePath judge each path by its text alone.
 * listsOnlyFiles and unknownEntries look at the folder from both sides: what the listed paths
 * really are, and what lies there unlisted.
 */
#include "update/updater/InstallManifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// split keeps empty parts, so "a//b" and "a/" are refused too. Whole parts are compared: "..a"
// passes, while "a/../b" does not, though it would end inside.
bool InstallManifest::isInsidePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool InstallManifest::listsOnlyFiles(const QString &appDir, const QStringList &files, QString *reason)
{
    const QDir folder(appDir);
    for (const QString &file : files) {
        // Each part on the way too: a listed file behind a linked folder is not inside.
        QString walked;
        const QStringList parts = file.split(QLatin1Char('/'));
        for (int i = 0; i < parts.size(); ++i) {
            walked += (i ? QStringLiteral("/") : QString()) + parts.at(i);
            const QFileInfo entry(folder.filePath(walked));
            // The link test must precede exists(), which follows links and is false for a dangling
            // one: such an entry would pass as missing.
            if (entry.isSymLink()) {
                *reason = QStringLiteral("the manifest names %1, behind the link %2").arg(file, walked);
                return false;
            }
            if (!entry.exists())
                break;
            const bool last = i == parts.size() - 1;
            if (last ? !entry.isFile() : !entry.isDir()) {
                *reason = QStringLiteral("the manifest names %1, which is not a file").arg(file);
                return false;
            }
        }
    }
    return true;
}

// files is written only on success; one bad path rejects the whole manifest, and so does a text
// with nothing but comments.
bool InstallManifest::parse(const QByteArray &text, QStringList *files, QString *reason)
{
    QStringList listed;
    const QList<QByteArray> lines = text.split('\n');
    for (QByteArray line : lines) {
        // Accepts CRLF line ends: a carriage return left on would become part of the path.
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QString path = QString::fromUtf8(line);
        if (!isInsidePath(path)) {
            *reason = QStringLiteral("the manifest names %1, outside the folder").arg(path);
            return false;
        }
        listed << path;
    }
    if (listed.isEmpty()) {
        *reason = QStringLiteral("the manifest lists no file");
        return false;
    }
    *files = listed;
    return true;
}

bool InstallManifest::read(const QString &appDir, QStringList *files, QString *reason)
{
    QFile file(QDir(appDir).filePath(fileName));
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("no readable manifest %1 (%2)").arg(file.fileName(), file.errorString());
        return false;
    }
    return parse(file.readAll(), files, reason);
}

// Walks one folder; true when everything below it is known or on the way to something known.
static bool collectUnknown(const QDir &root, const QString &relative, const QSet<QString> &known,
    const QSet<QString> &knownFolders, QStringList *unknown)
{
    QStringList unknownHere;
    bool allKnown = true;
    // Hidden and System bring in dot files, broken links and sockets, which would otherwise go
    // unnoticed.
    const QFileInfoList entries
        = QDir(root.filePath(relative.isEmpty() ? QStringLiteral(".") : relative))
              .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QString path
            = relative.isEmpty() ? entry.fileName() : relative + QLatin1Char('/') + entry.fileName();
        // The whole relative path is compared, so only the top-level Resources is skipped;
        // "lib/Resources" is looked at like other folders.
        if (path == QLatin1String("Resources"))
            continue;
        if (known.contains(path))
            continue;
        // A link is looked at as itself, never followed: it may point anywhere.
        if (entry.isDir() && !entry.isSymLink() && knownFolders.contains(path)) {
            if (!collectUnknown(root, path, known, knownFolders, &unknownHere))
                allKnown = false;
            continue;
        }
        // With only "bin/app" known, a stray "bin/x" is named by itself, but a folder "docs" with
        // two files is named once: it is not on the way to a known file, so it was not entered.
        unknownHere << path;
        allKnown = false;
    }
    *unknown << unknownHere;
    return allKnown;
}

QStringList InstallManifest::unknownEntries(const QString &appDir, const QSet<QString> &known)
{
    QSet<QString> knownFolders;
    for (const QString &file : known) {
        // "a/b/c.txt" adds "a" and "a/b"; a path without a slash adds nothing.
        for (int slash = file.indexOf(QLatin1Char('/')); slash > 0;
             slash = file.indexOf(QLatin1Char('/'), slash + 1))
            knownFolders.insert(file.left(slash));
    }
    QStringList unknown;
    collectUnknown(QDir(appDir), QString(), known, knownFolders, &unknown);
    unknown.sort();
    return unknown;
}
