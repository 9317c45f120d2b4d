#pragma once

#include <QString>
#include <QStringList>

// Installs a new version over the client's application folder and starts the client again.
//
// The client starts the updater (a copy of it outside the application folder) and exits at once. The
// updater waits until no process runs the program file of that folder any more, installs, starts the
// program again from the folder, and writes each step to "SCUP2.log" beside the installer.
//
// On Linux the installer is the archive (.tar.gz) of the whole application folder. It is unpacked
// into a new folder beside the application folder and swapped in only when it holds the program; the
// installation's "Resources/sconfig.ini" is carried over. Whatever fails before the swap leaves the
// old folder as it was, and the old version is started again. On Windows the installer program runs
// silently and the client is started when it has finished.
class Updater
{
public:
    Updater(const QString &appDir, const QString &programName, const QString &installerPath);

    // How long to wait for the running client to end. Past it the update is abandoned and nothing is
    // started, since the old client still runs.
    void setWaitLimit(int milliseconds) { m_waitLimitMs = milliseconds; }

    // Runs the whole update. True when the new version is installed and has been started.
    bool run();

    // Whether a process of any kind runs the program at this path (on Linux: a /proc entry whose
    // executable is that file).
    static bool isProgramRunning(const QString &programPath);

private:
    bool checkArguments();
    bool waitForClientToEnd();
    bool install();
    bool installArchive();
    bool installWithInstallerProgram();
    bool checkArchiveMembers();
    bool keepInstallationSettings(const QString &newDir);
    bool swapIn(const QString &newDir);
    bool startClient();
    bool runTar(const QStringList &arguments, QByteArray *output);
    void log(const QString &line);

    QString m_appDir;
    QString m_programName;
    QString m_installerPath;
    QString m_logFile;
    int m_waitLimitMs = 120000;
};
