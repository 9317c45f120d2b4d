#pragma once

#include <QString>
#include <QStringList>

class InstallSwap;

// Installs a new version over the client's application folder and starts the client again.
//
// The client starts the updater (a copy of it outside the application folder) and exits at once. The
// updater waits until no process of this user runs the program file of that folder any more,
// installs, starts the program again from the folder, and writes each step to "SCUP2.log" beside the
// installer.
//
// On Linux the installer is an archive (.tar.gz) of the application folder under one top-level folder.
// The folder is replaced only when it is an installation the updater knows (InstallCheck: its manifest,
// no files of anybody else) and the archive is one it may unpack (ArchiveCheck). The new version is
// unpacked beside the folder, given the installation's own Resources files (its sconfig.ini, a site CA
// file, anything an administrator put there), flushed to disk and swapped in (InstallSwap). The old
// version stays until the new client reports a healthy start; if it does not within the health limit,
// or ends before it, the old version is swapped back and started. What happened is left for the client
// in Resources/update-result (UpdateResult). On Windows the installer program runs silently and the
// client is started when it has finished.
class Updater
{
public:
    Updater(const QString &appDir, const QString &programName, const QString &installerPath);

    // How long to wait for the running client to end. Past it the update is abandoned and nothing is
    // started, since the old client still runs.
    void setWaitLimit(int milliseconds) { m_waitLimitMs = milliseconds; }
    // How long the new client has to report a healthy start before the old version comes back.
    void setHealthLimit(int milliseconds) { m_healthLimitMs = milliseconds; }

    // Tests: end the process after one step, as a crash or a power cut would there.
    enum class Step { None, Unpacked, Flushed, FirstRename, Swapped };
    void setStopAfter(Step step) { m_stopAfter = step; }
    static Step stepNamed(const QString &name);
    // Tests: swap by two renames even where the file system can exchange two folders.
    void setExchangeAllowed(bool allowed) { m_exchangeAllowed = allowed; }

    // Runs the whole update. True when the new version is installed and has started properly.
    bool run();

    // Whether a process of this user runs the program at this path (on Linux: a /proc entry whose
    // executable is that file).
    static bool isProgramRunning(const QString &programPath);

private:
    bool checkArguments();
    bool waitForClientToEnd();
    bool install(InstallSwap &swap);
    bool installArchive(InstallSwap &swap);
    bool installWithInstallerProgram();
    bool unpack(const QString &into, const QString &staged);
    void setModes(const QString &staged);
    bool carryOver(const QString &staged, const QStringList &oldManifest, const QStringList &newFiles);
    bool superviseNewVersion(InstallSwap &swap);
    bool startClient(qint64 *pid = nullptr);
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
    int m_waitLimitMs = 120000;
    int m_healthLimitMs = 90000;
    Step m_stopAfter = Step::None;
    bool m_exchangeAllowed = true;
};
