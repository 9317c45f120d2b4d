#pragma once

// The client run inside a benchmark: a MainWindow logged in to the sandbox's demo account at the Front
// Office, through the whole setup, its link open; the sandbox runs as a process beside it. Everything
// the client writes lands in a temporary folder, never in the user's.
#include "alerts/AlertDispatch.h"
#include "alerts/BarFixture.h"
#include "app/MainWindow.h"
#include "core/ConfigStore.h"
#include "link/clientcomm.h"
#include "records/AlertRecords.h"
#include "session/Session.h"
#include "support/SandboxProcess.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <functional>

namespace InProcessClient {

// The wall clock in microseconds: the sandbox stamps its writes with the same clock.
inline qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The number on a line of this process's /proc status ("VmRSS" and "VmHWM" in KiB, "Threads"), or -1.
inline long statusValue(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray wanted = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

inline bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}

// The client's debug log is formatted as always but not printed (pass --log to print it), so that the
// terminal does not set the pace.
inline void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Call before the QApplication exists: the settings and the platform are chosen when it starts.
inline void isolate(const QTemporaryDir &home)
{
    qputenv("XDG_CONFIG_HOME", QString(home.path() + QStringLiteral("/config")).toLocal8Bit());
    qputenv("HOME", home.path().toLocal8Bit());
    const QString runtime = home.path() + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Control requests that do not wait: the client's event loop runs on, undisturbed by a nested loop.
class Control
{
public:
    explicit Control(const SandboxProcess &sandbox)
        : m_base(QStringLiteral("http://127.0.0.1:%1").arg(sandbox.port(QStringLiteral("control"))))
    { }

    void post(
        const QString &path, const QJsonObject &body, const std::function<void(const QJsonObject &)> &done)
    {
        QNetworkRequest request(QUrl(m_base + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = m_manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] {
            done(QJsonDocument::fromJson(reply->readAll()).object());
            reply->deleteLater();
        });
    }

private:
    QString m_base;
    QNetworkAccessManager m_manager;
};

// Starts the sandbox and a MainWindow logged in through its whole setup; false (with a line on stderr)
// when any of that fails.
inline bool start(SandboxProcess &sandbox, QScopedPointer<MainWindow> &window)
{
    initConfigStores();
    registerAlertRecordTypes();
    if (!sandbox.start()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return false;
    }
    window.reset(new MainWindow);
    Session &session = window->session();
    if (!BarFixture::logIn(session, sandbox.apiBaseUrl(), sandbox.caFile())
        || !BarFixture::useLocation(session.state(), BarFixture::frontOffice)) {
        std::fprintf(stderr, "the demo account did not log in\n");
        return false;
    }
    session.finishConnectScript();
    if (session.state().firstConnect || !session.link() || !session.link()->isConnectedToServer()) {
        std::fprintf(stderr, "the setup did not complete\n");
        return false;
    }
    return true;
}

// An alert of the demo's Lockdown group raised at the Library, for the Front Office's link.
inline QJsonObject lockdownPayload(const QString &initid)
{
    return QJsonObject { { QStringLiteral("initid"), initid },
        { QStringLiteral("alertgroupid"), QStringLiteral("GRP-LOCKDOWN") },
        { QStringLiteral("alertgroupname"), QStringLiteral("Lockdown") },
        { QStringLiteral("clientid"), QStringLiteral("CLI-BENCH") },
        { QStringLiteral("clientname"), QStringLiteral("Library Desk") },
        { QStringLiteral("message"), QStringLiteral("Lockdown: stay in your rooms.") },
        { QStringLiteral("locationid"), BarFixture::library },
        { QStringLiteral("locationname"), QStringLiteral("Library") } };
}

} // namespace InProcessClient
