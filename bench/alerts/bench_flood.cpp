// A flood test with "p": 10,000 alerts written back to back by the sandbox's handler, through the link
// into a client running in this process (a MainWindow through its whole setup) that records, files and
// acknowledges each one and opens no popup. Checks that every alert is acknowledged, recorded and filed
// once and in order; prints alerts per second, the peak memory, the growth of the resident memory
// between the 1,000th and the last alert, and the heap in use at rest before and after the flood (the
// blocks held, blind to freed space the allocator keeps), each next to what the history list and its id
// set hold themselves.
//
//   bench_flood [count] [--sound] [--log]    (default 10000; sound muted unless --sound, which plays
//                                            each alert's sound into a sink that needs no sound card)
#include "InProcessClient.h"
#include "alerts/alert_popup.h"
#include "records/AlertsFile.h"

#include <QJsonArray>
#include <QSet>
#include <malloc.h>

using namespace InProcessClient;

namespace {

constexpr int firstSample = 1000;

// Heap bytes the history list holds for these alerts: each alert's own block and every string block
// not shared with another (glibc's usable sizes plus the 8-byte chunk header), the list's pointer per
// alert, and the id set's node per alert (the upper-cased id shares the alert's string when it is
// upper case already).
qint64 historyHeapBytes(const QList<alert_info> &alerts)
{
    constexpr qint64 chunkHeader = 8;
    QSet<const void *> seen;
    qint64 bytes = 0;
    const auto block = [&](const void *p) {
        if (!seen.contains(p)) {
            seen.insert(p);
            bytes += qint64(malloc_usable_size(const_cast<void *>(p))) + chunkHeader;
        }
    };
    for (const alert_info &a : alerts) {
        block(&a);
        for (const QString *s :
            { &a.alertid, &a.initid, &a.clientid, &a.clientname, &a.message, &a.confbridge, &a.sitename,
                &a.locationid, &a.locationname, &a.alertgroupid, &a.alertgroupname, &a.time }) {
            const QArrayData *d = const_cast<QString *>(s)->data_ptr();
            if (!d->ref.isStatic())
                block(d);
        }
        bytes += qint64(sizeof(void *)) // the list's pointer
            + 32 + qint64(sizeof(void *)); // the set's node and its bucket
    }
    return bytes;
}

// The ids in the alerts file, in file order, without the empty line the file starts with.
QStringList filedIds(const QString &path)
{
    QStringList ids = AlertsFile::load(path);
    ids.removeAll(QString());
    return ids;
}

// Bytes the program holds on glibc's heap now (small blocks and mapped ones): unlike the resident
// memory, blind to freed space the allocator keeps.
qint64 heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
}

QStringList expectedIds(int count)
{
    QStringList ids;
    ids.reserve(count);
    for (int i = 0; i < count; ++i)
        ids << QStringLiteral("B-%1").arg(i);
    return ids;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    isolate(home);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const bool sound = args.removeAll(QStringLiteral("--sound")) > 0;
    const bool log = args.removeAll(QStringLiteral("--log")) > 0;
    const int count = args.isEmpty() ? 10000 : args.first().toInt();
    if (sound)
        qputenv("QT_GSTREAMER_PLAYBIN_AUDIOSINK", "fakesink");
    QApplication app(argc, argv);
    if (!log)
        qInstallMessageHandler(quiet);

    SandboxProcess sandbox;
    QScopedPointer<MainWindow> window;
    if (!start(sandbox, window))
        return 1;
    // As the command line "f USER PASSWORD p" leaves the session.
    SessionState &state = window->session().state();
    state.floodMode = true;
    state.suppressPopups = true;
    userSettings->setValue(ConfigKey::Muted, !sound);

    AlertDispatch *dispatch = window->dispatch();
    const int historyBefore = dispatch->historyAlerts().size();
    const int fileBefore = filedIds(window->alertsFile()).size();
    waitFor([] { return false; }, 200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const long rssStart = statusValue("VmRSS");
    const qint64 heapStart = heapInUse();

    int received = 0;
    int maxPlayers = 0;
    long rssFirst = -1, rssLast = -1;
    qint64 firstUs = 0, lastUs = 0;
    // Runs after the dispatch's own slot, which was connected first.
    QObject::connect(&window->session(), &Session::alertReceived, [&] {
        ++received;
        maxPlayers = std::max(maxPlayers, dispatch->playingSounds());
        const int recorded = dispatch->historyAlerts().size() - historyBefore;
        if (recorded == firstSample && rssFirst < 0) {
            rssFirst = statusValue("VmRSS");
            firstUs = nowUs();
        }
        if (recorded == count && rssLast < 0) {
            rssLast = statusValue("VmRSS");
            lastUs = nowUs();
        }
    });

    Control control(sandbox);
    QJsonObject written;
    const QJsonObject request { { QStringLiteral("count"), count },
        { QStringLiteral("locations"), QJsonArray { BarFixture::frontOffice } },
        { QStringLiteral("payload"), lockdownPayload(QStringLiteral("B")) } };
    const qint64 startUs = nowUs();
    qint64 writtenUs = 0;
    control.post(QStringLiteral("/link/burst"), request, [&](const QJsonObject &reply) {
        written = reply;
        writtenUs = nowUs();
    });
    const bool allRecorded = waitFor([&] { return rssLast >= 0; }, 600000);
    waitFor([] { return false; }, 500); // a late duplicate would show here
    // With sound, the players end (and go) in their own time.
    const int playingAfterLast = dispatch->playingSounds();
    QElapsedTimer soundsEnd;
    soundsEnd.start();
    const bool soundsEnded = waitFor([&] { return dispatch->playingSounds() == 0; }, 300000);
    const qint64 soundsEndMs = soundsEnd.elapsed();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const qint64 heapEnd = heapInUse();

    int acks = 0;
    waitFor(
        [&] {
            acks = sandbox.control("GET", QStringLiteral("/link/received?type=alertack&limit=0"))
                       .json()
                       .value(QLatin1String("total"))
                       .toInt();
            return acks >= count;
        },
        60000);
    const QStringList expected = expectedIds(count);
    QStringList acked;
    const QJsonArray entries = sandbox.control("GET", QStringLiteral("/link/received?type=alertack"))
                                   .json()
                                   .value(QLatin1String("entries"))
                                   .toArray();
    for (const QJsonValue &entry : entries)
        acked << entry[QLatin1String("payload")][QLatin1String("initid")].toString();
    QStringList recorded;
    const QList<alert_info> history = dispatch->historyAlerts();
    for (int i = historyBefore; i < history.size(); ++i)
        recorded << history.at(i).initid;
    const QStringList filed = filedIds(window->alertsFile()).mid(fileBefore);
    const int popups = window->findChildren<alert_popup *>().size();

    const double seconds = double(lastUs - startUs) / 1e6;
    const long rssGrowth = rssLast - rssFirst;
    const qint64 ownBytes = historyHeapBytes(history.mid(historyBefore + firstSample));
    std::printf("alerts written by the handler  %d (write loop %.0f ms)%s\n",
        written.value(QLatin1String("sent")).toInt(), (writtenUs - startUs) / 1000.0,
        sound ? ", sound on" : "");
    std::printf("received by the dispatch       %d\n", received);
    std::printf("acknowledged (alertack)        %d, each once and in order: %s\n", int(acked.size()),
        acked == expected ? "yes" : "NO");
    std::printf("recorded (history list)        %d, each once and in order: %s\n", int(recorded.size()),
        allRecorded && recorded == expected ? "yes" : "NO");
    std::printf("filed (alerts file)            %d, each once and in order: %s\n", int(filed.size()),
        filed == expected ? "yes" : "NO");
    std::printf("popups opened                  %d\n", popups);
    if (sound)
        std::printf(
            "sounds playing at once         at most %d; %d half a second after the last alert, %s %.1f s "
            "later\n",
            maxPlayers, playingAfterLast, soundsEnded ? "all ended" : "NOT all ended", soundsEndMs / 1000.0);
    std::printf("alerts per second              %.0f (first write to last recorded: %.2f s)\n",
        count / seconds, seconds);
    if (count > firstSample) {
        std::printf("resident memory (VmRSS)        %ld KiB before, %ld KiB at %d, %ld KiB at %d\n", rssStart,
            rssFirst, firstSample, rssLast, count);
        std::printf(
            "growth %d -> %d                %ld KiB in %.2f s: %.0f bytes per alert; the history list "
            "and its set hold %.0f bytes per alert of it\n",
            firstSample, count, rssGrowth, double(lastUs - firstUs) / 1e6,
            rssGrowth * 1024.0 / (count - firstSample), double(ownBytes) / (count - firstSample));
    }
    std::printf("heap in use at rest            %.0f KiB before, %.0f KiB after: %.0f bytes per alert; the "
                "history list and its set hold %.0f bytes per alert\n",
        heapStart / 1024.0, heapEnd / 1024.0, double(heapEnd - heapStart) / count,
        double(historyHeapBytes(history.mid(historyBefore))) / count);
    std::printf("peak memory (VmHWM)            %ld KiB\n", statusValue("VmHWM"));
    const bool ok = allRecorded && acked == expected && recorded == expected && filed == expected
        && received == count && popups == 0 && soundsEnded;
    return ok ? 0 : 1;
}
