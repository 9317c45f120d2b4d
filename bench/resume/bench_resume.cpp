// The client stopped for a while (as a machine that slept), ten times: each time the handler forgets it
// without a word and an alert is raised at another location meanwhile. Prints, per run and as the
// median, the time from the moment it runs again to its "connect" at the handler and to the popup of
// the alert it missed.
//
//   bench_resume [--runs N] [--away S]     (defaults: 10 runs, 15 s away)
//
// The client is the resume test's host (tst_resume --host): a main window logged in to the sandbox's
// demo account at the Front Office, printing each popup as it shows.
#include "support/SandboxProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int connects(SandboxProcess &sandbox)
{
    return sandbox.control("GET", QStringLiteral("/link/received?type=connect"))
        .json()
        .value(QLatin1String("entries"))
        .toArray()
        .size();
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int runs = 10;
    int awaySeconds = 15;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--runs"))
            runs = std::max(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--away"))
            awaySeconds = std::max(11, args.at(i + 1).toInt());
    }

    SandboxProcess sandbox;
    if (!sandbox.start()) {
        std::fprintf(stderr, "bench_resume: the sandbox did not start\n");
        return 2;
    }
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(
        QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/system_bus"));
    environment.insert(QStringLiteral("QT_GSTREAMER_PLAYBIN_AUDIOSINK"), QStringLiteral("fakesink"));
    host.setProcessEnvironment(environment);
    host.setStandardErrorFile(QProcess::nullDevice());
    QStringList lines;
    QObject::connect(&host, &QProcess::readyReadStandardOutput, [&] {
        while (host.canReadLine())
            lines << QString::fromUtf8(host.readLine()).trimmed();
    });
    host.start(QStringLiteral(SENTREL_RESUME_HOST),
        { QStringLiteral("--host"), sandbox.apiBaseUrl(), sandbox.caFile() });
    QElapsedTimer started;
    started.start();
    while (!lines.contains(QStringLiteral("READY")) && started.elapsed() < 60000)
        wait(50);
    if (!lines.contains(QStringLiteral("READY"))) {
        std::fprintf(stderr, "bench_resume: the client did not log in\n");
        return 2;
    }

    std::printf("%d runs, the client away %d s each time\n", runs, awaySeconds);
    QVector<double> toConnect, toShown;
    for (int run = 1; run <= runs; ++run) {
        const int before = connects(sandbox);
        ::kill(pid_t(host.processId()), SIGSTOP);
        sandbox.control("POST", QStringLiteral("/link/drop"), R"({"silent":true})");
        const QJsonObject request { { QStringLiteral("locationid"), QStringLiteral("LOC-NORTH-LIBRARY") },
            { QStringLiteral("alertgroupid"), QStringLiteral("GRP-FIRE") },
            { QStringLiteral("clientname"), QStringLiteral("Library Desk") },
            { QStringLiteral("message"), QStringLiteral("Raised while away, run %1").arg(run) } };
        const QString missed = sandbox
                                   .control("POST", QStringLiteral("/cloud/alerts?customer=DEMO"),
                                       QJsonDocument(request).toJson())
                                   .json()
                                   .value(QLatin1String("initid"))
                                   .toString();
        wait(awaySeconds * 1000);
        QElapsedTimer back;
        ::kill(pid_t(host.processId()), SIGCONT);
        back.start();
        double connectMs = -1, shownMs = -1;
        while (back.elapsed() < 30000 && (connectMs < 0 || shownMs < 0)) {
            if (connectMs < 0 && connects(sandbox) > before)
                connectMs = back.elapsed();
            if (shownMs < 0 && lines.contains(QStringLiteral("POPUP ") + missed))
                shownMs = back.elapsed();
            wait(5);
        }
        std::printf("run %2d: \"connect\" after %6.0f ms, the missed alert shown after %6.0f ms\n", run,
            connectMs, shownMs);
        std::fflush(stdout);
        toConnect << connectMs;
        toShown << shownMs;
        // The popups stay open; the next run waits for the link's own pace to settle.
        wait(3000);
    }
    std::printf("median: \"connect\" after %.0f ms, the missed alert shown after %.0f ms\n",
        median(toConnect), median(toShown));
    host.kill();
    host.waitForFinished(5000);
    return 0;
}
