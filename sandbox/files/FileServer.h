#pragma once

#include "sandbox/cloud/ScriptedReplies.h"

#include <QString>
#include <thread>

class SandboxControl;

// The sandbox's file server: plain HTTP, GET and HEAD. Button images under "/icons64x64/" and alert
// sounds under "/clientaudio/" come from the seed's folder, installers under "/installers/" from
// the data folder's "installers". Steered under "/files" (ScriptedReplies).
class FileServer
{
public:
    FileServer(const QString &seedDir, const QString &dataDir);
    ~FileServer();

    // Listens on 127.0.0.1 (0: any free port). Returns the bound port, or -1 with a reason.
    int start(int port, QString *error);
    void stop();
    void addRoutes(SandboxControl &control);

private:
    QString m_seedDir;
    QString m_dataDir;
    httplib::Server m_server;
    std::thread m_thread;
    ScriptedReplies m_scripted { false };
};
