#pragma once

#include "update/updater/InstallSwap.h"
#include "update/updater/UpdateResult.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>
#include <functional>

class QWidget;
class Session;
class settings;

// The client's self-update: offers the version the cloud names (or tells the person to ask the
// administrator when the application folder cannot be written or a package manages it), checks that
// the installer is on the web server, downloads it, keeps it only when the file as written has the
// SHA-1 the cloud named and the updater will accept it (the same archive and folder checks the updater
// makes), and on the person's word starts a copy of the updater program with three arguments (the
// application folder, the program's file name, the installer's path) and ends the client. A version
// refused by those checks is not offered again in the same run.
//
// At the start (after UpdateWait has resolved what an interrupted update left) it reads what the last
// update did; once the client has read its configuration and passed its single-instance check it
// notes its start for the updater that judges a new version, and once the bar is up it tells the
// person the outcome, once.
//
// The installer and the updater copy live in a folder of this user's own inside the temporary folder
// (updateFolder()): created for the user alone. When that one is taken (another user made it first,
// or it is a link or a file), a fresh private folder serves instead. The updater copy is made afresh
// for every update, never reused.
//
// Every wait (the presence check, the download, the archive listing, the progress card's paint pause)
// is a nested event loop, so alerts and the link's supervision go on meanwhile; the progress card may
// be closed during one, which abandons the update.
class AppUpdater : public QObject
{
    Q_OBJECT

public:
    using PlaceFunction = std::function<QPoint(int width, int height)>;
    using ExitFunction = std::function<void(bool failure)>;

    // host: the parent of the update cards. placeRelative gives a card's position beside the bar;
    // appExit ends the program (it does not return in the client).
    AppUpdater(QWidget *host, Session *session, const QString &appDir, const QString &programFileName,
        const QString &tempDir, PlaceFunction placeRelative, ExitFunction appExit, QObject *parent = nullptr);

    // The updater program, shipped beside the client.
#ifdef Q_OS_WIN
    static inline const QString updaterFileName = QStringLiteral("SCUP2.exe");
#else
    static inline const QString updaterFileName = QStringLiteral("SCUP2");
#endif

    // Each wait of the presence check (connecting, then the answer) ends after this long.
    static constexpr int checkLimitMs = 30000;

    // The presence check of an address without a port goes to this port (80); tests put a listener
    // of their own in its place.
    static void setDefaultCheckPort(quint16 port);

    // The installer's file name: the last path component of the address, decoded; empty when that is
    // empty, ".", ".." or holds a separator, so that it cannot leave the update folder.
    static QString installerFileName(const QUrl &url);

    // This user's folder for the installer and the updater copy, without a trailing separator:
    // "sentrel-update-<uid>" in the temporary folder ("sentrel-update" on Windows, where the temporary
    // folder is the user's own), or the private folder that replaced it when it was not usable.
    QString updateFolder() const;
    // The updater's arguments once an installer is ready; empty before.
    QStringList updaterArguments() const
    {
        return m_updaterArguments;
    }
    // The update card currently open, if any.
    settings *dialog() const
    {
        return updateDialog;
    }

    // At start: reads the last update's outcome, to be told once the client has started properly
    // (what an interrupted update left was resolved before, UpdateWait).
    void checkInstallationAtStart();
    // Tests: the settling time of a new version whose updater is gone.
    void setSettleTime(int milliseconds)
    {
        m_settleMs = milliseconds;
    }

public slots:
    // The client has read its configuration and passed its single-instance check: the updater judging
    // a new version is told. When that updater is gone, the client itself keeps the new version once
    // it has run for the settling time.
    void noteStart();
    // The person is told what the last update did, once, beside the bar (after the first setup).
    void tellLastResult();
    // Setup step 5 when the cloud names another version: the offer (card 12) or, when the application
    // folder cannot be written, the notice to ask the administrator (card 11).
    void AppUpdate();
    // The person chose to install: the progress card (13), the check, the download and verification.
    void doUpdate();
    // HEAD over plain HTTP to the address's host and port (the default port when none is given);
    // true when the answer holds "200 OK".
    bool webFileExists(QUrl url);
    // The person confirmed: start the updater copy and end the client.
    void BatchReboot();

private:
    void runUpdate();
    void fail(const char *logText, const QString &shown);
    // Creates the update folder or checks the one there; false with the reason when it cannot be
    // trusted.
    bool prepareUpdateFolder(const QString &folder, QString *reason) const;
    bool chooseUpdateFolder();
    // The checks the updater will make, before anything is promised. False with what to show.
    bool updaterWillAccept(const QString &installerPath, QString *shown);
    bool listArchive(const QStringList &arguments, QByteArray *output);
    QPointer<settings> openCard(int card);

    QWidget *m_host;
    QPointer<Session> m_session;
    QString m_appDir;
    QString m_programFileName;
    QString m_tempDir; // with a trailing separator
    PlaceFunction m_placeRelative;
    ExitFunction m_appExit;

    QPointer<settings> updateDialog;
    QStringList m_updaterArguments;
    QString m_updateFolder; // empty until chosen
    QString m_refusedVersion; // not offered again in this run
    bool m_offersStopped = false; // the last update did not install: no offer in this run
    bool m_startNoted = false;
    int m_settleMs = InstallSwap::settleTimeMs;
    UpdateResult m_lastResult; // read at start, until told
    bool m_running = false; // doUpdate is under way, in one of its waits
};
