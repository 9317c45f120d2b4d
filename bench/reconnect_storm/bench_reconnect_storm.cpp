// Ten thousand clients of one client handler, which restarts: every link is reset at once, and each
// client waits as its ReconnectPacing says before each attempt, until the handler is back and takes
// it. A virtual clock drives them (no sockets, no timers), so a run takes a moment and gives the same
// figures every time for a seed.
//
//   bench_reconnect_storm [--clients N] [--seed N]
//
// Prints, for handlers that are away for a few seconds up to half a minute, the most arrivals the
// handler gets in any 100 ms and the time by which every client is back, with every wait exactly the
// base (no spread) and with the spread the client uses.
#include "session/ReconnectPacing.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <queue>
#include <vector>

namespace {

constexpr int baseMs = 10000;
constexpr int binMs = 100;
// A reset reaches the clients within this much of each other.
constexpr int resetSpreadMs = 50;

struct Outcome
{
    int peak = 0; // arrivals in the busiest 100 ms
    int peakAttempts = 0; // attempts, refused or taken, in the busiest 100 ms
    double lastBackS = 0;
};

Outcome storm(int clients, int handlerAwayMs, double spread, quint32 seed)
{
    QRandomGenerator seeds(seed);
    std::vector<ReconnectPacing> pacing;
    pacing.reserve(size_t(clients));
    for (int i = 0; i < clients; ++i)
        pacing.emplace_back(baseMs, spread, seeds.generate());

    // (virtual time in ms, client): the next attempt of each client still away.
    using Attempt = std::pair<double, int>;
    std::priority_queue<Attempt, std::vector<Attempt>, std::greater<Attempt>> due;
    for (int i = 0; i < clients; ++i) {
        const double noticed = seeds.bounded(resetSpreadMs * 1000) / 1000.0;
        due.push({ noticed + pacing[size_t(i)].nextWaitMs(), i });
    }
    std::vector<int> arrivals;
    std::vector<int> attempts;
    auto count = [](std::vector<int> &bins, double atMs) {
        const size_t bin = size_t(atMs / binMs);
        if (bins.size() <= bin)
            bins.resize(bin + 1);
        ++bins[bin];
    };
    Outcome outcome;
    while (!due.empty()) {
        const Attempt next = due.top();
        due.pop();
        count(attempts, next.first);
        if (next.first < handlerAwayMs) {
            // Refused at once; the client waits again.
            due.push({ next.first + pacing[size_t(next.second)].nextWaitMs(), next.second });
            continue;
        }
        count(arrivals, next.first);
        outcome.lastBackS = std::max(outcome.lastBackS, next.first / 1000.0);
    }
    outcome.peak = *std::max_element(arrivals.begin(), arrivals.end());
    outcome.peakAttempts = *std::max_element(attempts.begin(), attempts.end());
    return outcome;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int clients = 10000;
    quint32 seed = 17;
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--clients"))
            clients = std::max(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--seed"))
            seed = args.at(i + 1).toUInt();
    }

    std::printf("%d clients, reconnect wait %d ms, spread +-%.0f %%; peaks per %d ms\n", clients, baseMs,
        ReconnectPacing::defaultSpread * 100, binMs);
    std::printf("%-14s | %-28s | %-28s | %s\n", "handler away", "no spread: arrivals/attempts",
        "spread: arrivals/attempts", "arrival peak ratio");
    bool held = true;
    for (const int awayMs : { 3000, 15000, 30000 }) {
        const Outcome flat = storm(clients, awayMs, 0.0, seed);
        const Outcome spread = storm(clients, awayMs, ReconnectPacing::defaultSpread, seed);
        std::printf("%11.0f s  | %7d / %7d  all by %5.1f s | %7d / %7d  all by %5.1f s | 1/%.1f\n",
            awayMs / 1000.0, flat.peak, flat.peakAttempts, flat.lastBackS, spread.peak, spread.peakAttempts,
            spread.lastBackS, double(flat.peak) / spread.peak);
        held = held && spread.peak * 5 <= flat.peak;
    }
    std::printf("peak with the spread at most a fifth of the peak without: %s\n", held ? "yes" : "NO");
    return held ? 0 : 1;
}
