// Many alert chats live at once in one client: the client's CPU while nobody writes, and the requests
// per minute the chat service gets from it, for one popup and for 50 (each on its own alert's
// channel). The service holds each long poll as the hosted one does (280 s unless --hold says
// otherwise), so an idle chat costs one request per hold time.
//
// Usage: bench_chatidle [--popups N] [--window SECONDS] [--hold SECONDS] [--log]
#include "ChatBench.h"

#include <QApplication>
#include <ctime>

using namespace ChatBench;

namespace {

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Opens this many popups, waits until every chat is live, then watches an idle window.
bool measure(SandboxProcess &sandbox, int popups, int windowSeconds, const QString &prefix)
{
    QStringList ids;
    QList<alert_popup *> open;
    const int before = requestTotal(sandbox);
    for (int i = 0; i < popups; ++i) {
        ids << prefix + QString::number(i);
        open << openPopup(sandbox, newChannel(), QStringLiteral("Desk %1").arg(i), ids.last());
    }
    if (!waitLive(sandbox, ids, before, 60000)) {
        std::fprintf(stderr, "not every chat came up\n");
        return false;
    }
    QTest::qWait(2000);

    const int since = requestTotal(sandbox);
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(windowSeconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double seconds = double(wall.elapsed()) / 1000.0;
    int requests = 0;
    for (const QJsonValue &entry : requestsSince(sandbox, since)) {
        if (ids.contains(entry[QLatin1String("uuid")].toString()))
            ++requests;
    }
    std::printf("%2d chats live, %.0f s idle: CPU %.3f%% of one core (%.3f s), %.1f requests per minute "
                "(%.2f per chat)\n",
        popups, seconds, 100.0 * cpu / seconds, cpu, requests * 60.0 / seconds,
        requests * 60.0 / seconds / popups);
    std::fflush(stdout);
    qDeleteAll(open);
    QTest::qWait(1000);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int popups = optionValue(args, "--popups", 50);
    const int window = optionValue(args, "--window", 60);
    const int hold = optionValue(args, "--hold", 280);
    if (!args.contains(QStringLiteral("--log"))) {
        qInstallMessageHandler(quiet);
        qputenv("QT_LOGGING_RULES", "*.debug=false"); // the sandbox's log too
    }

    SandboxProcess sandbox;
    if (!sandbox.start({ QStringLiteral("--chat-hold"), QString::number(hold) })) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return 1;
    }
    std::printf("chat service hold time %d s\n", hold);
    if (!measure(sandbox, 1, window, QStringLiteral("idle-one-"))
        || !measure(sandbox, popups, window, QStringLiteral("idle-many-")))
        return 1;
    return 0;
}
