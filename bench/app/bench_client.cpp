// Start-up and idle figures of the whole client against the sandbox on loopback.
//
//   bench_client [runs]   (default 5)
//
// Start-up: from the process start to the login box shown for a person to log in, and to the bar
// shown after all setup steps ("Setup completed") with the group icons and sounds already in the
// user's folder and without them; the median of the runs.
// Idle: CPU time and resident memory of the client over 60 s after setup, pings and pulses running.
#include "TestConfig.h"
#include "support/SandboxProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

struct Run
{
    QTemporaryDir home;
    QProcess client;
};

QString configDir(const Run &run)
{
    return run.home.path() + QStringLiteral("/config/Sentrel_Client/");
}

void writeConfig(const Run &run, const SandboxProcess &sandbox)
{
    QDir().mkpath(configDir(run));
    const QSettings shipped(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat);
    QSettings config(configDir(run) + QStringLiteral("sconfig.ini"), QSettings::IniFormat);
    for (const QString &key : shipped.allKeys())
        config.setValue(key, shipped.value(key));
    config.setValue(QStringLiteral("s_api"), sandbox.apiBaseUrl());
    config.setValue(QStringLiteral("s_cafile"), sandbox.caFile());
    config.setValue(QStringLiteral("cust_id"), QStringLiteral("DEMO"));
    config.setValue(QStringLiteral("stat_loc"), true);
    config.setValue(QStringLiteral("stat_loc_guid"),
        QStringLiteral("SITE-NORTH~North Campus~LOC-NORTH-FRONT~Front Office"));
}

const QStringList loginArguments
    = { QStringLiteral("f"), QStringLiteral("demo"), QStringLiteral("sentrel-demo"), QStringLiteral("p") };

// Starts the client in the run's own folders; returns milliseconds until its log shows the marker
// (by default, the setup completed), or -1.
qint64 startClient(Run &run, const QStringList &arguments = loginArguments,
    const QByteArray &marker = QByteArrayLiteral("Setup completed"))
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), run.home.path() + QStringLiteral("/config"));
    env.insert(QStringLiteral("HOME"), run.home.path());
    QDir().mkpath(run.home.path() + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("TMPDIR"), run.home.path() + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    run.client.setProcessEnvironment(env);
    run.client.setProcessChannelMode(QProcess::MergedChannels);

    QElapsedTimer timer;
    timer.start();
    run.client.start(QStringLiteral(SENTREL_CLIENT_PATH), arguments);
    QByteArray log;
    while (timer.elapsed() < 60000 && run.client.state() != QProcess::NotRunning) {
        run.client.waitForReadyRead(20);
        log += run.client.readAll();
        if (log.contains(marker))
            return timer.elapsed();
    }
    return -1;
}

void stopClient(Run &run)
{
    run.client.kill();
    run.client.waitForFinished();
}

QString joined(const QVector<qint64> &values)
{
    QStringList texts;
    for (qint64 v : values)
        texts << QString::number(v);
    return texts.join(QStringLiteral(", "));
}

qint64 median(QVector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

// utime + stime in clock ticks, and VmRSS in KiB, of a running process.
QPair<qint64, qint64> cpuAndRss(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    qint64 ticks = -1;
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    qint64 rss = -1;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                rss = line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return { ticks, rss };
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 5;

    SandboxProcess sandbox;
    if (!sandbox.start()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return 1;
    }

    QVector<qint64> loginBox, cold, warm;
    for (int i = 0; i < runs; ++i) {
        Run asking;
        writeConfig(asking, sandbox);
        loginBox << startClient(asking, {}, QByteArrayLiteral("Login box shown"));
        stopClient(asking);
        Run run;
        writeConfig(run, sandbox);
        cold << startClient(run); // nothing cached yet: every icon and sound is downloaded
        stopClient(run);
        Run again;
        writeConfig(again, sandbox);
        for (const QString &name :
            QDir(configDir(run)).entryList({ QStringLiteral("*.png"), QStringLiteral("*.wav") }))
            QFile::copy(configDir(run) + name, configDir(again) + name);
        warm << startClient(again);
        stopClient(again);
    }
    std::printf("start-up to login box shown:             median %lld ms of %d (%s)\n", median(loginBox),
        runs, qPrintable(joined(loginBox)));
    std::printf("start-up to bar shown, icons not cached: median %lld ms of %d (%s)\n", median(cold), runs,
        qPrintable(joined(cold)));
    std::printf("start-up to bar shown, icons cached:     median %lld ms of %d (%s)\n", median(warm), runs,
        qPrintable(joined(warm)));

    Run idle;
    writeConfig(idle, sandbox);
    if (startClient(idle) < 0) {
        std::fprintf(stderr, "the client did not complete its setup\n");
        return 1;
    }
    const qint64 pid = idle.client.processId();
    QThread::sleep(2);
    const auto before = cpuAndRss(pid);
    qint64 peakRss = before.second;
    for (int second = 0; second < 60; ++second) {
        QThread::sleep(1);
        idle.client.readAll(); // keep the pipe drained so the client never blocks on its log
        peakRss = std::max(peakRss, cpuAndRss(pid).second);
    }
    const auto after = cpuAndRss(pid);
    const double cpuMs = double(after.first - before.first) * 1000.0 / double(sysconf(_SC_CLK_TCK));
    std::printf(
        "idle 60 s after setup: CPU time %.0f ms (%.2f %% of one core), resident memory %lld KiB at the end, "
        "%lld KiB at most\n",
        cpuMs, cpuMs / 600.0, after.second, peakRss);
    stopClient(idle);
    return 0;
}
