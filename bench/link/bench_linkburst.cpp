// 10,000 alerts written back to back by the sandbox's client handler, through the link over loopback:
// every alert handed on once and in order, every one acknowledged, alerts per second, the latency from
// the handler's write to incomingAlert, and the peak memory of both sides.
//
// The client's debug log is formatted as always but not printed (pass --log to print it), so that the
// terminal does not set the pace.
#include "TestConfig.h"
#include "core/ConfigStore.h"
#include "link/clientcomm.h"
#include "support/SandboxProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {
// Everything but debug goes to stderr, so stdout carries only the report lines printed at the end
// of main.
void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// Wall-clock time rather than a monotonic timer, because it is compared with the time field
// carried inside each alert. A clock step during the run would therefore distort the latencies and
// the rate.
qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Peak resident memory of a process, in KiB, from /proc.
long peakKiB(const QString &pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmHWM:   51200 kB" loses its six-character label, is trimmed, and gives
    // 51200 from the part before the space. A process whose status has no such line yields -1, as
    // does one that cannot be opened.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Runs the event loop until the condition holds or the time is up. The condition is tested once
// more at the end, so one met in the last round still counts. It is thus evaluated again after
// succeeding and must tolerate repeated calls.
bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return done();
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = 10000;
    if (!app.arguments().contains(QStringLiteral("--log")))
        qInstallMessageHandler(quiet);

    // Nothing of this run lands in the user's folders.
    QTemporaryDir home;
    // Set before main constructs its first QSettings. The directory is declared ahead of the
    // sandbox and the link, so it is removed only after both are destroyed.
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    const QSettings installation(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat);
    registerAlertRecordTypes();

    SandboxProcess sandbox;
    if (!sandbox.start()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return 1;
    }
    clientcomm link(nullptr, QStringLiteral("127.0.0.1:%1").arg(sandbox.port(QStringLiteral("link"))),
        installation.value(ConfigKey::LinkKey).toString().toUtf8(),
        installation.value(ConfigKey::LinkIv).toString().toUtf8());
    link.setIdentity(QStringLiteral("C-bench"), QStringLiteral("{bench}"));
    // -1 means no answer yet and 0 is success. Any other result does not end the wait early; it
    // lets the 5 s run out.
    int keyResult = -1;
    int loginResult = -1;
    QObject::connect(&link, &clientcomm::keyResult, [&](int r) { keyResult = r; });
    QObject::connect(&link, &clientcomm::res_login, [&](int r) { loginResult = r; });
    // The result handlers are connected before this call, so an early answer cannot be missed. The
    // connect message below goes out only once the key result is 0.
    if (!link.AttemptConnect() || !waitFor([&] { return keyResult == 0; }, 5000)) {
        std::fprintf(stderr, "no session key\n");
        return 1;
    }
    link.sendJson(
        QStringLiteral("connect"), QJsonObject { { QStringLiteral("locationID"), QStringLiteral("L1") } });
    if (!waitFor([&] { return loginResult == 0; }, 5000)) {
        std::fprintf(stderr, "not logged in\n");
        return 1;
    }

    QVector<qint64> latenciesUs;
    // Room for the whole burst up front, so that growing the lists does not disturb the
    // measurement.
    latenciesUs.reserve(count);
    QStringList order;
    order.reserve(count);
    qint64 lastUs = 0;
    QObject::connect(&link, &clientcomm::incomingAlert, [&](const alert_info &alert, bool) {
        lastUs = nowUs();
        order << alert.initid;
        // The stamp is read in whole milliseconds and scaled to microseconds, so a latency is no
        // finer than that, whatever nowUs resolves.
        const qint64 writtenUs
            = QDateTime::fromString(alert.time, Qt::ISODateWithMs).toMSecsSinceEpoch() * 1000;
        latenciesUs << lastUs - writtenUs;
    });

    const qint64 startUs = nowUs();
    const QJsonObject request { { QStringLiteral("count"), count },
        { QStringLiteral("payload"),
            QJsonObject { { QStringLiteral("initid"), QStringLiteral("B") },
                { QStringLiteral("alertgroupname"), QStringLiteral("Lockdown") },
                { QStringLiteral("locationid"), QStringLiteral("L1") },
                { QStringLiteral("locationname"), QStringLiteral("Main building") },
                { QStringLiteral("clientname"), QStringLiteral("Front desk") },
                { QStringLiteral("message"), QStringLiteral("Lockdown: stay in your rooms.") } } } };
    const int sent = sandbox.control("POST", QStringLiteral("/link/burst"), QJsonDocument(request).toJson())
                         .json()
                         .value(QLatin1String("sent"))
                         .toInt();
    const qint64 writtenUs = nowUs();
    // A duplicate could end this wait while another alert is still absent; the position check
    // further down then fails, as every later entry is shifted.
    const bool allArrived = waitFor([&] { return order.size() >= count; }, 300000);
    waitFor([] { return false; }, 500); // a late duplicate would show here

    int acks = 0;
    bool acksInOrder = false;
    if (waitFor(
            [&] {
                // Polls only the total with limit=0; the full list is fetched once, after the
                // count is reached. On a timeout the last total is still printed and the order
                // counts as wrong.
                acks = sandbox.control("GET", QStringLiteral("/link/received?type=alertack&limit=0"))
                           .json()
                           .value(QLatin1String("total"))
                           .toInt();
                return acks >= count;
            },
            60000)) {
        const QJsonArray entries = sandbox.control("GET", QStringLiteral("/link/received?type=alertack"))
                                       .json()
                                       .value(QLatin1String("entries"))
                                       .toArray();
        // An extra or absent acknowledgement fails here, before entry i is compared with B-i, from
        // B-0 to B-9999.
        acksInOrder = entries.size() == count;
        for (int i = 0; i < entries.size() && acksInOrder; ++i) {
            acksInOrder = entries.at(i)
                              .toObject()
                              .value(QLatin1String("payload"))
                              .toObject()
                              .value(QLatin1String("initid"))
                              .toString()
                == QStringLiteral("B-%1").arg(i);
        }
    }

    // The exact size catches a duplicate that came in during the extra 500 ms.
    bool inOrder = order.size() == count;
    for (int i = 0; i < order.size() && inOrder; ++i)
        inOrder = order.at(i) == QStringLiteral("B-%1").arg(i);

    std::sort(latenciesUs.begin(), latenciesUs.end());
    // Needs the sorted list. With 10,000 values, 0.50 picks index 5000 and 0.99 index 9900; 1.0
    // would give 10000 and is held to 9999, the maximum.
    auto percentile = [&](double p) {
        return latenciesUs.isEmpty()
            ? 0.0
            : latenciesUs.at(std::min<int>(latenciesUs.size() - 1, int(p * latenciesUs.size()))) / 1000.0;
    };
    // Ends at the last hand-on, so neither the extra 500 ms nor the wait for acknowledgements
    // lowers the rate.
    const double seconds = double(lastUs - startUs) / 1e6;

    std::printf(
        "alerts written by the handler  %d (write loop %.0f ms)\n", sent, (writtenUs - startUs) / 1000.0);
    std::printf("handed on to incomingAlert     %lld, each once and in order: %s\n",
        static_cast<long long>(order.size()), allArrived && inOrder ? "yes" : "NO");
    std::printf("acknowledged (alertack)        %d, in order: %s\n", acks, acksInOrder ? "yes" : "NO");
    std::printf("alerts per second              %.0f (first write to last hand-on: %.2f s)\n",
        order.size() / seconds, seconds);
    std::printf("latency write -> incomingAlert p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(0.50),
        percentile(0.99), percentile(1.0));
    std::printf("peak memory (VmHWM)            client %ld KiB, sandbox %ld KiB\n",
        peakKiB(QStringLiteral("self")), peakKiB(QString::number(sandbox.process().processId())));
    // The exit status reflects delivery and order only; slow timings do not fail the run.
    return allArrived && inOrder && acksInOrder ? 0 : 1;
}
