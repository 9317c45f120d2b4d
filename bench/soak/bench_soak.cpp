// The whole client against the sandbox for an hour: a MainWindow logged in through its whole setup
// in this process (sound into a sink that needs no sound card), the sandbox as a process beside it,
// driven as its users and its service would (SoakDriver) while a sampler reads its memory,
// descriptors, threads, objects, timers and CPU time every 10 s.
//
//   bench_soak [--minutes N] [--out DIR] [--quiet-seconds S] [--seed N] [--mute] [--log]
//              [--drop-every S] [--unauthorized-every S] [--outage-every S]
//
// The defaults: 60 minutes, 60 s quiet, the current folder; the link dropped every 300 s, a 401 every
// 600 s, the chat service silent for 20 s every 900 s (0: never). Shorter periods try every
// disturbance in a short run.
// A quiet minute after the login and another after the last popup is closed give the idle CPU
// figure (nothing sent, nothing on screen) at the start and at the end. At the end it checks that
// every alert was acknowledged over the link once, shown in one popup (none for a silent group, unless
// it reached the client while the link was being set up again after a drop: the check for alerts that
// came while the client was away then announces it, like any other, and its notice opens it) and
// filed once, and every chat message shown once in its popup; it writes DIR/soak.csv and draws
// DIR/soak.png. Exit status 0 when nothing was lost or shown twice.
#include "InProcessClient.h"
#include "SoakChart.h"
#include "SoakDriver.h"
#include "SoakSampler.h"
#include "records/AlertsFile.h"

#include <QDir>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimer>
#include <algorithm>
#include <unistd.h>

using namespace InProcessClient;

namespace {

struct Options
{
    int minutes = 60;
    int quietSeconds = 60;
    SoakDriver::Schedule schedule;
    QString out = QStringLiteral(".");
    bool mute = false;
    bool log = false;
};

Options parse(const QStringList &args)
{
    Options o;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        const QString next = args.value(i + 1);
        if (a == QLatin1String("--minutes")) {
            o.minutes = std::max(1, next.toInt());
            ++i;
        } else if (a == QLatin1String("--quiet-seconds")) {
            o.quietSeconds = std::max(10, next.toInt());
            ++i;
        } else if (a == QLatin1String("--seed")) {
            o.schedule.seed = next.toUInt();
            ++i;
        } else if (a == QLatin1String("--drop-every")) {
            o.schedule.dropEverySeconds = std::max(0, next.toInt());
            ++i;
        } else if (a == QLatin1String("--unauthorized-every")) {
            o.schedule.unauthorizedEverySeconds = std::max(0, next.toInt());
            ++i;
        } else if (a == QLatin1String("--outage-every")) {
            o.schedule.outageEverySeconds = std::max(0, next.toInt());
            ++i;
        } else if (a == QLatin1String("--out")) {
            o.out = next;
            ++i;
        } else if (a == QLatin1String("--mute")) {
            o.mute = true;
        } else if (a == QLatin1String("--log")) {
            o.log = true;
        }
    }
    o.schedule.drivenSeconds = o.minutes * 60;
    return o;
}

// Waits this long with the event loop running: the client goes on as it would.
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The sample taken closest to this moment.
const SoakSample &sampleAt(const QVector<SoakSample> &samples, double seconds)
{
    int best = 0;
    for (int i = 1; i < samples.size(); ++i) {
        if (std::abs(samples.at(i).seconds - seconds) < std::abs(samples.at(best).seconds - seconds))
            best = i;
    }
    return samples.at(best);
}

// CPU time over a quiet stretch, as a percentage of one core.
struct Quiet
{
    double startCpu = 0, startWall = 0, percent = 0;
};

QHash<QString, int> countIds(const QStringList &ids)
{
    QHash<QString, int> counts;
    for (const QString &id : ids)
        ++counts[id.toUpper()];
    return counts;
}

// Once, never, or more than once.
void sortOut(int times, const QString &id, int *once, QStringList *never, QStringList *twice)
{
    if (times == 1)
        ++*once;
    else if (times == 0)
        *never << id;
    else
        *twice << id;
}

// What the open descriptors lead to ("socket", "pipe", a path) and the threads' names: told apart
// at the start and at the end, so a descriptor or thread that stays behind is named.
QStringList openThings()
{
    QStringList things;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        char target[512] = {};
        const ssize_t size = ::readlink(qPrintable(fds.filePath(fd)), target, sizeof target - 1);
        QString text = size > 0 ? QString::fromLocal8Bit(target, int(size)) : QStringLiteral("?");
        text.remove(QRegularExpression(QStringLiteral(":\\[\\d+\\]$")));
        things << QStringLiteral("fd ") + text;
    }
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            things << QStringLiteral("thread ") + QString::fromLocal8Bit(comm.readAll().trimmed());
    }
    things.sort();
    return things;
}

// What one list holds more than the other, each once per extra.
QStringList extra(QStringList more, const QStringList &less)
{
    for (const QString &thing : less)
        more.removeOne(thing);
    return more;
}

void listSome(const char *what, const QStringList &ids)
{
    if (ids.isEmpty())
        return;
    std::printf("  %s (%d): %s%s\n", what, int(ids.size()),
        qPrintable(ids.mid(0, 20).join(QStringLiteral(", "))), ids.size() > 20 ? ", ..." : "");
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    isolate(home);
    const Options options = parse([&] {
        QStringList args;
        for (int i = 1; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        return args;
    }());
    // Every alert's sound plays, into a sink that needs no sound card.
    qputenv("QT_GSTREAMER_PLAYBIN_AUDIOSINK", "fakesink");
    QApplication app(argc, argv);
    if (!options.log)
        qInstallMessageHandler(quiet);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    SandboxProcess sandbox;
    QScopedPointer<MainWindow> window;
    if (!start(sandbox, window))
        return 1;
    configSettings->setValue(ConfigKey::ChatOrigin, sandbox.chatOrigin());
    userSettings->setValue(ConfigKey::Muted, options.mute);
    const int fileBefore = [&] {
        QStringList ids = AlertsFile::load(window->alertsFile());
        ids.removeAll(QString());
        return int(ids.size());
    }();

    SoakSampler sampler(10000);
    QObject::connect(&sampler, &SoakSampler::sampled, [](const SoakSample &s) {
        std::printf("%7.0f s  rss %6ld KiB  heap %6ld KiB  fds %3d  threads %3d  objects %5d  timers %4d  "
                    "windows %3d  "
                    "cpu %6.2f %%\n",
            s.seconds, s.rssKiB, s.heapKiB, s.fds, s.threads, s.objects, s.timers, s.windows, s.cpuPercent);
    });
    std::printf("soak: %d minutes driven, %d s quiet before and after; sound %s\n", options.minutes,
        options.quietSeconds, options.mute ? "muted" : "on (fake sink)");
    sampler.start();
    // The listing's own descriptor is in both lists alike.
    const QStringList openAtStart = openThings();

    const auto quietStart = [&] { return Quiet { SoakSampler::cpuMs(), sampler.elapsedSeconds(), 0 }; };
    const auto quietEnd = [&](Quiet &q) {
        q.percent = (SoakSampler::cpuMs() - q.startCpu) / ((sampler.elapsedSeconds() - q.startWall) * 10.0);
    };
    Quiet before = quietStart();
    runFor(options.quietSeconds * 1000);
    quietEnd(before);

    const double drivenFrom = sampler.elapsedSeconds();
    SoakDriver driver(*window, sandbox, sampler, options.schedule);
    {
        QEventLoop loop;
        QObject::connect(&driver, &SoakDriver::finished, &loop, &QEventLoop::quit);
        driver.start();
        loop.exec();
    }
    const double drivenTo = sampler.elapsedSeconds();
    // Late acknowledgements, and anything shown late, come in now.
    runFor(3000);
    driver.closeConnections();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    Quiet after = quietStart();
    runFor(options.quietSeconds * 1000);
    quietEnd(after);
    sampler.sampleNow();
    const QStringList openAtEnd = openThings();

    // ---- The checks
    const QVector<SoakDriver::Alert> &alerts = driver.alerts();
    QStringList ackedIds;
    const QJsonArray acks = sandbox.control("GET", QStringLiteral("/link/received?type=alertack"))
                                .json()
                                .value(QLatin1String("entries"))
                                .toArray();
    for (const QJsonValue &entry : acks)
        ackedIds << entry[QLatin1String("payload")][QLatin1String("initid")].toString();
    const QHash<QString, int> acked = countIds(ackedIds);
    QStringList filedIds = AlertsFile::load(window->alertsFile());
    filedIds.removeAll(QString());
    const QHash<QString, int> filed = countIds(filedIds.mid(fileBefore));
    QStringList historyIds;
    for (const alert_info &a : window->dispatch()->historyAlerts())
        historyIds << a.initid;
    const QHash<QString, int> history = countIds(historyIds);
    QHash<QString, int> shown;
    for (auto it = driver.popupsShown().cbegin(); it != driver.popupsShown().cend(); ++it)
        shown[it.key().toUpper()] += it.value();

    QStringList notAcked, ackedTwice, notShown, shownTwice, notFiled, filedTwice, inHistoryTwice;
    int ackedOnce = 0, shownOnce = 0, silentNotShown = 0, silentAsEarlier = 0, filedOnce = 0, viaCloud = 0;
    QSet<QString> sentIds;
    for (const SoakDriver::Alert &a : alerts) {
        const QString id = a.initid.toUpper();
        sentIds.insert(id);
        viaCloud += a.viaCloud ? 1 : 0;
        const int ack = acked.value(id);
        sortOut(ack, a.initid, &ackedOnce, &notAcked, &ackedTwice);
        const int popups = shown.value(id);
        if (a.silent) {
            silentNotShown += popups == 0 ? 1 : 0;
            const bool asEarlier = popups == 1 && driver.shownAsEarlier().contains(id);
            silentAsEarlier += asEarlier ? 1 : 0;
            if (popups > 0 && !asEarlier)
                shownTwice << a.initid + QStringLiteral(" (silent)");
        } else {
            sortOut(popups, a.initid, &shownOnce, &notShown, &shownTwice);
        }
        sortOut(filed.value(id), a.initid, &filedOnce, &notFiled, &filedTwice);
        if (history.value(id) > 1)
            inHistoryTwice << a.initid;
    }
    QStringList strangers; // shown, but never sent by this soak
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        if (!sentIds.contains(it.key()))
            strangers << it.key();
    }
    int messagesShownOnce = 0, messagesRefused = 0;
    QStringList messagesLost, messagesTwice;
    for (const SoakDriver::Message &m : driver.messages()) {
        if (m.shown == -2)
            ++messagesRefused;
        else if (m.shown == 1)
            ++messagesShownOnce;
        else if (m.shown > 1)
            messagesTwice << m.tag + QLatin1Char('@') + m.channel;
        else
            messagesLost << m.tag + QLatin1Char('@') + m.channel
                    + (m.shown < 0 ? QStringLiteral(" (popup gone)") : QString());
    }
    int unauthorized = 0;
    const QJsonArray cloudRequests
        = QJsonDocument::fromJson(sandbox.control("GET", QStringLiteral("/cloud/requests")).body).array();
    for (const QJsonValue &r : cloudRequests)
        unauthorized += r[QLatin1String("status")].toInt() == 401 ? 1 : 0;

    // ---- The figures
    const QVector<SoakSample> &samples = sampler.samples();
    const SoakSample &first = samples.constFirst();
    const SoakSample &atFive = sampleAt(samples, drivenFrom + 300);
    const SoakSample &drivenEnd = sampleAt(samples, drivenTo);
    const SoakSample &last = samples.constLast();
    long rssMax = 0;
    int fdMin = first.fds, fdMax = first.fds;
    for (const SoakSample &s : samples) {
        if (s.seconds >= atFive.seconds)
            rssMax = std::max(rssMax, s.rssKiB);
        if (s.seconds >= drivenFrom) {
            fdMin = std::min(fdMin, s.fds);
            fdMax = std::max(fdMax, s.fds);
        }
    }
    const double drivenCpu = (drivenEnd.cpuMs - sampleAt(samples, drivenFrom).cpuMs)
        / ((drivenEnd.seconds - sampleAt(samples, drivenFrom).seconds) * 10.0);
    QVector<double> reconnects = driver.reconnectSeconds();
    std::sort(reconnects.begin(), reconnects.end());

    std::printf("\n---- soak of %.1f minutes driven (%.1f in all)\n", (drivenTo - drivenFrom) / 60.0,
        last.seconds / 60.0);
    std::printf(
        "alerts sent                 %d (%d through the cloud, %d by the handler); %d ticks held while "
        "the link was down, %d not delivered by the sandbox\n",
        int(alerts.size()), viaCloud, int(alerts.size()) - viaCloud, driver.alertTicksHeld(),
        driver.alertsNotDelivered());
    std::printf("acknowledged once           %d of %d\n", ackedOnce, int(alerts.size()));
    std::printf("popup shown once            %d of %d with a popup; silent ones without popup %d, announced "
                "after a reconnect %d; shown as earlier in all %d\n",
        shownOnce,
        int(alerts.size())
            - int(std::count_if(alerts.begin(), alerts.end(), [](const auto &a) { return a.silent; })),
        silentNotShown, silentAsEarlier, int(driver.shownAsEarlier().size()));
    std::printf("filed once                  %d of %d; in the history list twice: %d\n", filedOnce,
        int(alerts.size()), int(inHistoryTwice.size()));
    std::printf("popups closed by the cross  %d; offline notices %d; popups of alerts not sent here %d\n",
        driver.popupsClosed(), driver.offlineNotices(), int(strangers.size()));
    std::printf(
        "chat messages sent          %d, shown once %d, refused by the service %d; chat ticks with no "
        "chat open %d; chats that could not connect %d\n",
        int(driver.messages().size()), messagesShownOnce, messagesRefused, driver.chatTicksWithoutChat(),
        driver.chatsUnreachable());
    std::printf(
        "link drops                  %d, back after %.1f s median, %.1f s at most; 401s served by the "
        "cloud %d\n",
        int(std::count_if(driver.events().begin(), driver.events().end(),
            [](const SoakEvent &e) { return e.kind == QLatin1String("drop"); })),
        reconnects.isEmpty() ? 0.0 : reconnects.at(reconnects.size() / 2),
        reconnects.isEmpty() ? 0.0 : reconnects.last(), unauthorized);
    const int lost = int(notAcked.size() + notShown.size() + notFiled.size() + messagesLost.size());
    const int twice = int(ackedTwice.size() + shownTwice.size() + filedTwice.size() + messagesTwice.size()
        + inHistoryTwice.size() + strangers.size());
    std::printf("LOST %d, SHOWN TWICE %d\n", lost, twice);
    listSome("not acknowledged", notAcked);
    listSome("acknowledged twice", ackedTwice);
    listSome("no popup", notShown);
    listSome("more than one popup", shownTwice);
    listSome("not filed", notFiled);
    listSome("filed twice", filedTwice);
    listSome("twice in the history list", inHistoryTwice);
    listSome("popups of alerts not sent here", strangers);
    listSome("chat messages not shown", messagesLost);
    listSome("chat messages shown twice", messagesTwice);
    std::printf(
        "resident memory             %ld KiB at start, %ld KiB 5 min into the drive, %ld KiB at its end, "
        "%ld KiB at the very end (max after 5 min %ld KiB)\n",
        first.rssKiB, atFive.rssKiB, drivenEnd.rssKiB, last.rssKiB, rssMax);
    std::printf("growth after 5 minutes      %+ld KiB to the end of the drive, %+ld KiB to the very end\n",
        drivenEnd.rssKiB - atFive.rssKiB, last.rssKiB - atFive.rssKiB);
    std::printf("private resident (RssAnon)  %ld KiB at start, %ld KiB 5 min into the drive, %ld KiB at its "
                "end, %ld KiB at the very end; growth after 5 minutes %+ld KiB to the end of the drive\n",
        first.rssAnonKiB, atFive.rssAnonKiB, drivenEnd.rssAnonKiB, last.rssAnonKiB,
        drivenEnd.rssAnonKiB - atFive.rssAnonKiB);
    std::printf(
        "heap in use                 %ld KiB at start, %ld KiB 5 min into the drive, %ld KiB at its end, "
        "%ld KiB at the very end\n",
        first.heapKiB, atFive.heapKiB, drivenEnd.heapKiB, last.heapKiB);
    std::printf("file descriptors            %d at start, %d at the end; %d..%d while driven\n", first.fds,
        last.fds, fdMin, fdMax);
    std::printf("threads                     %d at start, %d at the end\n", first.threads, last.threads);
    listSome("open at the end only", extra(openAtEnd, openAtStart));
    listSome("open at the start only", extra(openAtStart, openAtEnd));
    std::printf(
        "objects / timers            %d / %d at start, %d / %d at the end; top-level widgets %d -> %d\n",
        first.objects, first.timers, last.objects, last.timers, first.windows, last.windows);
    std::printf("idle CPU (quiet %d s)        %.3f %% of one core after the login, %.3f %% after the soak; "
                "%.2f %% while driven\n",
        options.quietSeconds, before.percent, after.percent, drivenCpu);

    QDir().mkpath(options.out);
    const QString csv = QDir(options.out).filePath(QStringLiteral("soak.csv"));
    const QString png = QDir(options.out).filePath(QStringLiteral("soak.png"));
    const bool written = sampler.writeCsv(csv)
        && SoakChart::draw(samples, driver.events(),
            QStringLiteral(
                "Sentrel Client soak: %1 min, %2 alerts, %3 chat messages, %4 lost, %5 shown twice")
                .arg(options.minutes)
                .arg(alerts.size())
                .arg(driver.messages().size())
                .arg(lost)
                .arg(twice),
            png);
    std::printf("samples                     %s, %s%s\n", qPrintable(csv), qPrintable(png),
        written ? "" : " (NOT written)");
    return lost == 0 && twice == 0 && written ? 0 : 1;
}
