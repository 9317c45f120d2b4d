// An alert popup opening on a chat that already holds 100 messages of 32 KB each, through the
// sandbox's chat service over loopback: the time from the popup's creation to the last of them in
// its transcript and painted. Then 400 short messages more, live, and one more with 500 in the
// transcript: the time from its publication to it being shown. Meanwhile a 10 ms timer measures the
// longest pause of the event loop, which is what would make the link's pulses late.
//
// Usage: bench_chatload [--runs N] [--log]      (default 5 runs, each on a new channel)
#include "ChatBench.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>

using namespace ChatBench;

namespace {

constexpr int bigMessages = 100;
constexpr int bigBytes = 32 * 1024 - 200; // the service's limit, less the JSON around the text
constexpr int shownAtMost = 500;

QByteArray chatJson(const QString &name, const QString &text)
{
    return QJsonDocument(
        QJsonObject { { QStringLiteral("clientname"), name }, { QStringLiteral("messagetxt"), text },
            { QStringLiteral("timestamp"), QStringLiteral("2026-12-15T14:05:00Z") } })
        .toJson(QJsonDocument::Compact);
}

// Words of plain text, as a long message would be typed, beginning with its marker.
QString bigText(int number)
{
    QString text = QStringLiteral("BIG-%1 ").arg(number);
    text.reserve(bigBytes);
    while (text.size() < bigBytes)
        text += QStringLiteral("lockdown room %1 all safe ").arg(text.size() % 97);
    text.truncate(bigBytes);
    return text;
}

// The longest the event loop went without running a 10 ms timer, beyond those 10 ms.
class LoopWatch : public QObject
{
public:
    LoopWatch()
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this,
            [this] { m_longest = qMax(m_longest, m_clock.restart() - 10); });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return qMax(m_longest, m_clock.elapsed() - 10);
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

bool lastBlockHas(QTextEdit *transcript, const QString &marker)
{
    return transcript->document()->lastBlock().text().contains(marker);
}

// Runs events until the transcript's last bubble holds the marker; the milliseconds since `clock`
// started when it did (painted, when asked), or -1 after the limit.
double waitShown(QTextEdit *transcript, const QString &marker, const QElapsedTimer &clock, bool paint)
{
    while (!lastBlockHas(transcript, marker)) {
        if (clock.elapsed() > 30000)
            return -1;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
    }
    if (paint)
        transcript->viewport()->repaint();
    return double(clock.nsecsElapsed()) / 1e6;
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int runs = optionValue(args, "--runs", 5);
    if (!args.contains(QStringLiteral("--log"))) {
        qInstallMessageHandler(quiet);
        qputenv("QT_LOGGING_RULES", "*.debug=false");
    }

    SandboxProcess sandbox;
    if (!sandbox.start()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return 1;
    }

    QVector<double> openedMs, oneMoreMs;
    qint64 openStall = 0, liveStall = 0;
    LoopWatch watch;
    for (int run = 0; run < runs; ++run) {
        const QString channel = newChannel();
        const auto publish = [&](const QByteArray &json) {
            return sandbox.control("POST", QStringLiteral("/chat/publish?channel=") + channel, json).status
                == 200;
        };
        for (int i = 0; i < bigMessages; ++i) {
            if (!publish(chatJson(QStringLiteral("Library Desk"), bigText(i)))) {
                std::fprintf(stderr, "the service did not take message %d\n", i);
                return 1;
            }
        }

        watch.start();
        QElapsedTimer clock;
        clock.start();
        alert_popup *popup = openPopup(
            sandbox, channel, QStringLiteral("Front Office"), QStringLiteral("bench-load-%1").arg(run));
        auto *transcript = popup->findChild<QTextEdit *>(QStringLiteral("AppendBox"));
        const double opened
            = waitShown(transcript, QStringLiteral("BIG-%1 ").arg(bigMessages - 1), clock, true);
        openStall = qMax(openStall, watch.stop());
        if (opened < 0) {
            std::fprintf(stderr, "the history did not show within 30 s\n");
            return 1;
        }
        openedMs.append(opened);

        // Fill the transcript to its limit with short messages, live.
        int since = requestTotal(sandbox);
        if (!waitLive(sandbox, { QStringLiteral("bench-load-%1").arg(run) }, 0, 20000)) {
            std::fprintf(stderr, "the chat did not go live\n");
            return 1;
        }
        for (int i = 0; i < shownAtMost - bigMessages; ++i)
            publish(chatJson(QStringLiteral("Gym"), QStringLiteral("short %1 SHORT-%1").arg(i)));
        QElapsedTimer fill;
        fill.start();
        if (waitShown(transcript, QStringLiteral("SHORT-%1").arg(shownAtMost - bigMessages - 1), fill, false)
            < 0) {
            std::fprintf(stderr, "the short messages did not show\n");
            return 1;
        }
        // The last subscription's answer is in; the next is held at the service again.
        waitLive(sandbox, { QStringLiteral("bench-load-%1").arg(run) }, since, 5000);
        QTest::qWait(200);

        watch.start();
        QElapsedTimer one;
        one.start();
        publish(chatJson(QStringLiteral("Gym"), QStringLiteral("one more ONE-MORE")));
        const double shown = waitShown(transcript, QStringLiteral("ONE-MORE"), one, true);
        liveStall = qMax(liveStall, watch.stop());
        const int bubbles = transcript->document()->blockCount();
        if (shown < 0 || bubbles != shownAtMost) {
            std::fprintf(stderr, "one more: shown %.1f ms, %d bubbles\n", shown, bubbles);
            return 1;
        }
        oneMoreMs.append(shown);
        delete popup;
        QTest::qWait(100);
    }

    std::printf("popup opening, each run:");
    for (double value : qAsConst(openedMs))
        std::printf(" %.1f", value);
    std::printf(" ms\n");
    std::printf(
        "popup opening on %d messages of %d bytes -> last one shown and painted, %d runs: median %.1f ms, "
        "max %.1f ms (goal: 200 ms)\n",
        bigMessages, bigBytes, runs, median(openedMs), *std::max_element(openedMs.begin(), openedMs.end()));
    std::printf("one more message with %d shown: published -> shown and painted: median %.1f ms, max %.1f ms "
                "(goal: 20 ms)\n",
        shownAtMost, median(oneMoreMs), *std::max_element(oneMoreMs.begin(), oneMoreMs.end()));
    std::printf(
        "longest event-loop pause: %lld ms while opening, %lld ms for one more (the link's pulses are "
        "15 s apart)\n",
        static_cast<long long>(openStall), static_cast<long long>(liveStall));
    return 0;
}
