// From the sandbox's write of an alert frame to the alert popup on screen, over loopback: 200 alerts one
// every 300 ms, each popup dismissed once it shows. The client runs in this process (a MainWindow through
// its whole setup, sound muted so that the media framework is not measured); the sandbox stamps each
// write with the wall clock and this process stamps the popup's window exposed with the same clock.
//
//   bench_popup [count] [--log]      (default 200)
//
// The link holds every frame 125 ms before handing it on: that pause is part of each figure.
#include "InProcessClient.h"
#include "alerts/alert_popup.h"

#include <QHash>
#include <QJsonArray>
#include <QTimer>
#include <QWindow>
#include <algorithm>

using namespace InProcessClient;

namespace {

constexpr int intervalMs = 300;
constexpr double linkPauseMs = 125.0;

alert_popup *popupOf(QObject *object)
{
    if (auto *window = qobject_cast<QWindow *>(object)) {
        const QWidgetList tops = QApplication::topLevelWidgets();
        for (QWidget *top : tops) {
            if (top->windowHandle() == window)
                return qobject_cast<alert_popup *>(top);
        }
        return nullptr;
    }
    if (auto *widget = qobject_cast<QWidget *>(object))
        return qobject_cast<alert_popup *>(widget->window());
    return nullptr;
}

// Stamps the first expose of each popup's window and the first paint inside it, then dismisses the
// popup as its cross would, once the event that showed it has been handled.
class ShownWatch : public QObject
{
public:
    QHash<QString, qint64> exposedUs;
    QHash<QString, qint64> paintedUs;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose) {
            auto *window = qobject_cast<QWindow *>(watched);
            alert_popup *popup = window && window->isExposed() ? popupOf(watched) : nullptr;
            if (popup && !exposedUs.contains(popup->alert().initid)) {
                exposedUs.insert(popup->alert().initid, nowUs());
                QTimer::singleShot(0, popup, &alert_popup::dismiss);
            }
        } else if (event->type() == QEvent::Paint) {
            alert_popup *popup = popupOf(watched);
            if (popup && !paintedUs.contains(popup->alert().initid))
                paintedUs.insert(popup->alert().initid, nowUs());
        }
        return false;
    }
};

struct Figures
{
    int count = 0;
    double min = 0, p50 = 0, p99 = 0, max = 0;
};

Figures figuresOf(QVector<double> ms)
{
    Figures f;
    f.count = ms.size();
    if (ms.isEmpty())
        return f;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double p) { return ms.at(std::min<int>(ms.size() - 1, int(p * ms.size()))); };
    f.min = ms.first();
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = ms.last();
    return f;
}

void print(const char *what, const Figures &f)
{
    std::printf("%-34s %3d   min %6.1f  p50 %6.1f  p99 %6.1f  max %6.1f ms\n", what, f.count, f.min, f.p50,
        f.p99, f.max);
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    isolate(home);
    QApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool log = args.removeAll(QStringLiteral("--log")) > 0;
    const int count = args.isEmpty() ? 200 : args.first().toInt();
    if (!log)
        qInstallMessageHandler(quiet);

    SandboxProcess sandbox;
    QScopedPointer<MainWindow> window;
    if (!start(sandbox, window))
        return 1;
    userSettings->setValue(ConfigKey::Muted, true);
    AlertDispatch *dispatch = window->dispatch();
    waitFor([] { return false; }, 200);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const int objectsBefore = window->findChildren<QObject *>().size();

    ShownWatch watch;
    app.installEventFilter(&watch);
    Control control(sandbox);
    QHash<QString, qint64> writtenUs;
    int answered = 0;
    int sent = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(intervalMs);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        const QString id = QStringLiteral("P-%1").arg(sent);
        if (++sent == count)
            pace.stop();
        const QJsonObject body { { QStringLiteral("locations"), QJsonArray { BarFixture::frontOffice } },
            { QStringLiteral("payload"), lockdownPayload(id) } };
        control.post(QStringLiteral("/link/alert"), body, [&, id](const QJsonObject &reply) {
            ++answered;
            if (reply.value(QLatin1String("sent")).toInt() == 1)
                writtenUs.insert(id, qint64(reply.value(QLatin1String("writtenUs")).toDouble()));
        });
    });
    pace.start();
    const bool allShown
        = waitFor([&] { return sent == count && answered == count && watch.exposedUs.size() >= count; },
            count * intervalMs + 10000);
    // The last dismissals, and anything late.
    waitFor([] { return false; }, 500);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app.removeEventFilter(&watch);

    QVector<double> exposed, painted;
    for (auto it = writtenUs.cbegin(); it != writtenUs.cend(); ++it) {
        if (watch.exposedUs.contains(it.key()))
            exposed << (watch.exposedUs.value(it.key()) - it.value()) / 1000.0;
        if (watch.paintedUs.contains(it.key()))
            painted << (watch.paintedUs.value(it.key()) - it.value()) / 1000.0;
    }
    const Figures e = figuresOf(exposed);
    const bool recorded = dispatch->historyAlerts().size() >= count
        && dispatch->historyAlerts().last().initid == QStringLiteral("P-%1").arg(count - 1);

    std::printf("alerts written by the sandbox        %d of %d, one every %d ms\n", int(writtenUs.size()),
        count, intervalMs);
    std::printf("popups shown and dismissed           %d, all: %s\n", int(watch.exposedUs.size()),
        allShown ? "yes" : "NO");
    print("write -> popup window exposed", e);
    print("write -> first paint in the popup", figuresOf(painted));
    std::printf("p50 above the link's %.0f ms pause     %.1f ms (goal: within 25 ms)\n", linkPauseMs,
        e.p50 - linkPauseMs);
    std::printf("left behind: popups open %d, cascade places %d, objects %+d, recorded: %s\n",
        dispatch->openPopups(), int(dispatch->popupPositions().size()),
        int(window->findChildren<QObject *>().size()) - objectsBefore, recorded ? "yes" : "NO");
    std::printf("peak memory (VmHWM)                  %ld KiB\n", statusValue("VmHWM"));
    return allShown && recorded && e.count == count ? 0 : 1;
}
