/*
 * Judges an update archive from text alone: it supplies tar's argument lists, and the caller runs
 * tar and hands the output back. parse goes first, pairing the two listings line by line and
 * keeping the file list and total size. checkManifest then compares the extracted manifest with
 * that list, so it depends on a parse that succeeded. A failed check in either goes through
 * refuse, which stores both messages and drops what was gathered.
 */
#include "update/updater/ArchiveCheck.h"

#include "update/updater/InstallManifest.h"

#include <QList>
#include <limits>

namespace {
const QString notAnUpdate = QStringLiteral("Not an update archive");
}

QStringList ArchiveCheck::namesArguments(const QString &path)
{
    return { QStringLiteral("--list"), QStringLiteral("--gzip"), QStringLiteral("--file=") + path };
}

QStringList ArchiveCheck::detailsArguments(const QString &path)
{
    return { QStringLiteral("--list"), QStringLiteral("--verbose"), QStringLiteral("--gzip"),
        QStringLiteral("--file=") + path };
}

QStringList ArchiveCheck::manifestArguments(const QString &path)
{
    return { QStringLiteral("--extract"), QStringLiteral("--to-stdout"), QStringLiteral("--gzip"),
        QStringLiteral("--file=") + path, topFolder + QLatin1Char('/') + InstallManifest::fileName };
}

// Works on the list parse left in m_files; after a refusal that list is empty, and every manifest
// would fail here. Names are compared as exact strings relative to the top folder.
bool ArchiveCheck::checkManifest(const QByteArray &manifest, const QString &programName)
{
    QStringList listed;
    QString why;
    if (!InstallManifest::parse(manifest, &listed, &why))
        return refuse(notAnUpdate, QStringLiteral("the new version's manifest: %1").arg(why));
    for (const QString &file : qAsConst(listed)) {
        if (!m_files.contains(file))
            return refuse(notAnUpdate,
                QStringLiteral("the new version's manifest names %1, which is no file of the archive")
                    .arg(file));
    }
    if (!listed.contains(programName))
        return refuse(notAnUpdate,
            QStringLiteral("the new version's manifest does not name the program %1").arg(programName));
    return true;
}

// Always returns false, so a check can refuse and return in one statement. The list and size are
// cleared too, so files() gives nothing even when parse had accepted the archive and checkManifest
// did not.
bool ArchiveCheck::refuse(const QString &shown, const QString &reason)
{
    m_shown = shown;
    m_reason = reason;
    m_files.clear();
    m_unpackedSize = 0;
    return false;
}

bool ArchiveCheck::parse(const QByteArray &names, const QByteArray &details, const QString &programName)
{
    m_files.clear();
    m_unpackedSize = 0;
    qint64 unpackedSize = 0;
    QList<QByteArray> nameLines = names.split('\n');
    QList<QByteArray> detailLines = details.split('\n');
    // Both listings end with a line break: the empty piece after it is no member.
    if (!nameLines.isEmpty() && nameLines.last().isEmpty())
        nameLines.removeLast();
    if (!detailLines.isEmpty() && detailLines.last().isEmpty())
        detailLines.removeLast();
    // Lines are paired by index from here on, so differing counts would give a name the type and
    // size of another member.
    if (nameLines.isEmpty() || nameLines.size() != detailLines.size())
        return refuse(notAnUpdate, QStringLiteral("the archive's list of members is empty or unclear"));

    bool programFound = false;
    bool manifestFound = false;
    QStringList files;
    for (int i = 0; i < nameLines.size(); ++i) {
        const QString name = QString::fromUtf8(nameLines.at(i));
        const QByteArray &detail = detailLines.at(i);
        // The type first: whatever the name, a member that is neither file nor folder is refused.
        const char type = detail.isEmpty() ? '?' : detail.at(0);
        if (type != '-' && type != 'd')
            return refuse(notAnUpdate,
                QStringLiteral("the archive member %1 is neither a file nor a folder").arg(name));

        // "-rw-r--r-- owner/group SIZE date time name": a member's full size, holes and all.
        bool sized = false;
        const QList<QByteArray> fields = detail.simplified().split(' ');
        const qint64 size = fields.size() > 2 ? fields.at(2).toLongLong(&sized) : 0;
        // The limit is tested by subtraction before the sum is made, as signed overflow is
        // undefined; size < 0 comes first so that the subtraction itself cannot overflow.
        if (!sized || size < 0 || unpackedSize > std::numeric_limits<qint64>::max() - size)
            return refuse(
                notAnUpdate, QStringLiteral("the archive member %1 has no readable size").arg(name));
        unpackedSize += size;

        QString path = name;
        // Brings names to one form: "./sentrel-client/bin/" becomes "sentrel-client/bin". With its
        // last slash left on, isInsidePath would see an empty part and refuse the folder.
        while (path.startsWith(QLatin1String("./")))
            path.remove(0, 2);
        if (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        if (type == 'd' && (path.isEmpty() || path == QLatin1String(".")))
            continue; // the archive's root itself
        if (!InstallManifest::isInsidePath(path))
            return refuse(notAnUpdate, QStringLiteral("the archive member %1 leaves the folder").arg(name));
        // The slash belongs to the prefix, so that "sentrel-client-old/a" is not taken for a
        // member of the folder.
        if (path != topFolder && !path.startsWith(topFolder + QLatin1Char('/')))
            return refuse(notAnUpdate,
                QStringLiteral("the archive member %1 is outside the folder %2/").arg(name, topFolder));
        if (type == 'd')
            continue;
        if (path == topFolder)
            return refuse(
                notAnUpdate, QStringLiteral("the archive's %1 is a file, not a folder").arg(topFolder));

        // The top folder's name has 14 characters, so mid(15) turns "sentrel-client/bin/app" into
        // "bin/app".
        const QString inside = path.mid(topFolder.size() + 1);
        files << inside;
        // Index 3 is the owner's execute bit: "-rwxr-xr-x" passes, "-rw-r--r--" ends in the same
        // refusal as a missing program. If the name occurs twice, the later member decides.
        if (inside == programName)
            programFound = detail.size() > 3 && detail.at(3) == 'x';
        if (inside == InstallManifest::fileName)
            manifestFound = true;
    }
    if (!programFound)
        return refuse(QStringLiteral("No client in the archive"),
            QStringLiteral("the archive holds no program %1").arg(programName));
    if (!manifestFound)
        return refuse(
            notAnUpdate, QStringLiteral("the archive holds no manifest %1").arg(InstallManifest::fileName));
    m_files = files;
    m_unpackedSize = unpackedSize;
    m_reason.clear();
    m_shown.clear();
    return true;
}
