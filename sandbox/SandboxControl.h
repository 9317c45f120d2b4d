#pragma once

#include <QString>
#include <httplib.h>
#include <memory>
#include <thread>

// The sandbox's control interface: plain HTTP on loopback, for tests and for people at a terminal.
// Each part of the sandbox registers its own routes (under "/link/", "/cloud/", ...) before start().
// Handlers run on the HTTP library's worker threads: a handler that touches a Qt object must hand
// the work to that object's thread (QMetaObject::invokeMethod with Qt::BlockingQueuedConnection).
class SandboxControl
{
public:
    SandboxControl();
    ~SandboxControl();

    httplib::Server &routes() { return m_server; }

    // Binds to 127.0.0.1 on the port (0 picks a free one) and serves on a thread of its own.
    // Returns the bound port, or -1 when the port cannot be had.
    int start(int port);
    void stop();

private:
    httplib::Server m_server;
    std::thread m_thread;
};

// Small helpers for route handlers.
void replyJson(httplib::Response &res, const QByteArray &json, int status = 200);
QString queryParam(const httplib::Request &req, const char *name);
