// A message typed into one client's alert popup until it shows in another client's popup of the same
// alert, through the sandbox's chat service over loopback: 100 messages one after another, p50 and
// p99. Both popups live in this process (two client ids, two names), each with its own two service
// clients, as two programs would have.
//
// Usage: bench_chatlatency [--count N] [--log]
#include "ChatBench.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>

using namespace ChatBench;

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int count = optionValue(args, "--count", 100);
    if (!args.contains(QStringLiteral("--log"))) {
        qInstallMessageHandler(quiet);
        qputenv("QT_LOGGING_RULES", "*.debug=false"); // the sandbox's log too
    }

    SandboxProcess sandbox;
    if (!sandbox.start()) {
        std::fprintf(stderr, "the sandbox did not start\n");
        return 1;
    }
    const QString channel = newChannel();
    const int since = requestTotal(sandbox);
    alert_popup *typing
        = openPopup(sandbox, channel, QStringLiteral("Front Office"), QStringLiteral("bench-typing"));
    alert_popup *reading
        = openPopup(sandbox, channel, QStringLiteral("Library Desk"), QStringLiteral("bench-reading"));
    if (!waitLive(
            sandbox, { QStringLiteral("bench-typing"), QStringLiteral("bench-reading") }, since, 20000)) {
        std::fprintf(stderr, "the chats did not come up\n");
        return 1;
    }
    auto *line = typing->findChild<QLineEdit *>(QStringLiteral("replyTextBox"));
    auto *shown = reading->findChild<QTextEdit *>(QStringLiteral("AppendBox"));

    QVector<double> latenciesMs;
    for (int i = 0; i < count; ++i) {
        const QString text = QStringLiteral("bench message %1").arg(i);
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        const auto connection = QObject::connect(shown, &QTextEdit::textChanged, &loop, [&] {
            if (shown->toPlainText().contains(text))
                loop.quit();
        });
        QElapsedTimer timer;
        timer.start();
        line->setText(text);
        QTest::keyClick(line, Qt::Key_Return);
        if (!shown->toPlainText().contains(text))
            loop.exec();
        const qint64 ns = timer.nsecsElapsed();
        QObject::disconnect(connection);
        if (!shown->toPlainText().contains(text)) {
            std::fprintf(stderr, "message %d did not arrive within 10 s\n", i);
            return 1;
        }
        latenciesMs.append(double(ns) / 1e6);
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const auto at = [&latenciesMs](double q) {
        return latenciesMs.at(qMin(latenciesMs.size() - 1, int(q * latenciesMs.size())));
    };
    double sum = 0;
    for (double value : qAsConst(latenciesMs))
        sum += value;
    std::printf(
        "typed -> shown in another popup, %d messages: p50 %.2f ms, p99 %.2f ms, max %.2f ms, mean %.2f ms\n",
        count, at(0.50), at(0.99), latenciesMs.last(), sum / count);
    delete typing;
    delete reading;
    return 0;
}
