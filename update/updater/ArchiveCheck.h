#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What an update archive holds, read from tar's two listings of it (names alone, then the verbose
// form whose first column is the member's type and mode), and whether it may be installed.
//
// An installable archive holds one top-level folder "sentrel-client/" with only folders and regular
// files in it (a link could point anywhere, and a member written through it would land there), the
// manifest of the new version and the client program, executable. The updater unpacks nothing else;
// the client checks the same before it promises an install.
//
// The listings are taken by the caller: the updater waits for tar, the client runs it without
// blocking its alerts.
class ArchiveCheck
{
public:
    static inline const QString topFolder = QStringLiteral("sentrel-client");

    // tar's arguments for the listings of the archive at path.
    static QStringList namesArguments(const QString &path);
    static QStringList detailsArguments(const QString &path);
    // tar's arguments that write the new version's manifest to standard output.
    static QStringList manifestArguments(const QString &path);

    // Reads the two listings. False with the reason (one line, for the log) when the archive may not
    // be installed; shown is then a few words for the person.
    bool parse(const QByteArray &names, const QByteArray &details, const QString &programName);

    // The new version's manifest (after parse): it may name only regular files of the archive, and
    // must name the program, or the next update could not trust it.
    bool checkManifest(const QByteArray &manifest, const QString &programName);

    QString reason() const { return m_reason; }
    QString shown() const { return m_shown; }
    // The files below the top-level folder, relative to it.
    QStringList files() const { return m_files; }
    // The bytes the members take once unpacked, a sparse member by its full size.
    qint64 unpackedSize() const { return m_unpackedSize; }

private:
    bool refuse(const QString &shown, const QString &reason);

    QString m_reason;
    QString m_shown;
    QStringList m_files;
    qint64 m_unpackedSize = 0;
};
