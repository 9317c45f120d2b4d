#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// The sandbox started as a separate process on free ports, steered through its control interface.
class SandboxProcess
{
public:
    SandboxProcess() = default;
    ~SandboxProcess();

    // Starts the sandbox with every port free-chosen and the given extra arguments; waits for its
    // READY line. The data folder is a fresh temporary folder unless one is given.
    bool start(const QStringList &extraArgs = {}, const QString &dataDir = QString());
    void stop();

    int port(const QString &name) const { return m_ports.value(name).toInt(); }
    QString dataDir() const { return m_dataDir; }
    QProcess &process() { return m_process; }

    // The cloud service's base URL (the client's "s_api"), the file server's address (the client
    // data's "webserver") and the CA that signed the service's certificate (for "s_cafile").
    QString apiBaseUrl() const;
    QString filesBaseUrl() const;
    // The chat service's base address (the client's "s_chatorigin").
    QString chatOrigin() const;
    QString caFile() const;

    struct Reply
    {
        int status = 0;
        QByteArray body;
        QJsonObject json() const;
    };
    // A request to the control interface; waits at most 10 s.
    Reply control(const QByteArray &verb, const QString &pathAndQuery, const QByteArray &body = {});
    // The same, sent and answered without running the event loop: a client in the test's own process
    // sees nothing of what the request causes until the caller returns to the loop.
    Reply controlHeld(const QByteArray &verb, const QString &pathAndQuery, const QByteArray &body = {});

private:
    QProcess m_process;
    QTemporaryDir m_tempDir;
    QString m_dataDir;
    QJsonObject m_ports;
};
