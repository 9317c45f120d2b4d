#pragma once

#include "update/updater/InstallSwap.h"

#include <QList>
#include <QString>
#include <QStringList>

// Installs a new version over the client's application folder and starts the client again.
//
// The client starts the updater (a copy of it outside the application folder) and exits at once. The
// updater takes the update lock of the folder (UpdateLock) and holds it to its end; a second updater
// of the same folder ends at once. It waits a little for this user's clients of the folder to end
// (the one that started it ends by itself), ends the ones that are left, installs, starts the program
// again from the folder, and writes each step to "SCUP2.log" beside the installer.
//
// On Linux the installer is an archive (.tar.gz) of the application folder under one top-level folder.
// The folder is replaced only when it is an installation the updater knows (InstallCheck: its manifest,
// no files of anybody else) and the archive is one it may unpack (ArchiveCheck). The new version is
// unpacked beside the folder, given the installation's own Resources files (its sconfig.ini, a site CA
// file, anything an administrator put there), flushed to disk and swapped in (InstallSwap). The old
// version stays until the new client has noted its start (configuration read, single-instance check
// passed) and kept running for the settling time; if it does not note its start within the health
// limit, or ends before it has settled (unless it ended by itself after its start, or handed over to a
// running instance of the new version), the old version is swapped back and started. What happened is
// left for the client in Resources/update-result (UpdateResult), in a folder the updater recognised. On
// Windows the installer program runs silently and the client is started when it has finished.
class Updater
{
public:
    Updater(const QString &appDir, const QString &programName, const QString &installerPath);

    // How long this user's running clients of the folder have to end by themselves before they are
    // ended.
    void setWaitLimit(int milliseconds) { m_waitLimitMs = milliseconds; }
    // How long the new client has to note its start before the old version comes back.
    void setHealthLimit(int milliseconds) { m_healthLimitMs = milliseconds; }
    // How long the new client must keep running after its start to count as healthy.
    void setSettleTime(int milliseconds) { m_settleMs = milliseconds; }
    // Tests: a pause before the swap, with the new version ready beside the folder.
    void setPauseBeforeSwap(int milliseconds) { m_pauseBeforeSwapMs = milliseconds; }

    // Tests: end the process after one step, as a crash or a power cut would there.
    enum class Step { None, Unpacked, Flushed, MovedOut, MovedIn, Swapped };
    void setStopAfter(Step step) { m_stopAfter = step; }
    static Step stepNamed(const QString &name);
    // Tests: exchange entries even where the file system can exchange two folders.
    void setExchangeAllowed(bool allowed) { m_exchangeAllowed = allowed; }

    // Runs the whole update. True when the new version is installed and has started properly.
    bool run();

    // Whether a process of this user runs the program at this path (on Linux: a /proc entry whose
    // executable is that file), and which.
    static bool isProgramRunning(const QString &programPath);
    static QList<qint64> programProcesses(const QString &programPath);

    // The environment variable that tells a client the updater started it (and holds the lock).
    static inline const char startedByUpdater[] = "SENTREL_UPDATER_PID";

private:
    bool checkArguments();
    bool endRunningClients();
    bool install(InstallSwap &swap);
    bool installArchive(InstallSwap &swap);
    bool installWithInstallerProgram();
    bool unpack(const QString &into, const QString &staged);
    void setModes(const QString &staged);
    bool readManifest(QByteArray *manifest);
    bool carryOver(const QString &staged, const QStringList &oldManifest, const QStringList &newFiles);
    bool superviseNewVersion(InstallSwap &swap);
    bool startClient(qint64 *pid = nullptr);
    // Whether the client this updater started has ended; its exit code, or -1 after a crash.
    bool clientEnded(qint64 pid, int *exitCode);
    void stopClient(qint64 pid);
    void stopIfAsked(Step step);
    bool refuse(const QString &shown, const QString &detail);
    bool fail(const QString &detail);
    bool runTar(const QStringList &arguments, QByteArray *output);
    void log(const QString &line);

    QString m_appDir;
    QString m_programName;
    QString m_installerPath;
    QString m_logFile;
    QString m_updateId;
    bool m_recognised = false; // the folder is an installation: the outcome may be written into it
    int m_waitLimitMs = 5000;
    int m_healthLimitMs = 90000;
    int m_settleMs = InstallSwap::settleTimeMs;
    int m_pauseBeforeSwapMs = 0;
    Step m_stopAfter = Step::None;
    bool m_exchangeAllowed = true;
};
