#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

// Leaks that are not the client's, so that leak detection stops only at the client's own: the system's
// font library keeps some of what it finds for a new font fallback unreachable. A target whose input
// reaches Qt's JSON reader adds Qt's own allocations (SENTREL_FUZZ_QT_LEAKS before including this):
// the reader loses the value of a key that comes twice when it is an object or array and other keys
// stand between the two (Qt 5.15), and any reply or frame may hold such a key. Qt is built without
// frame pointers, so its allocations cannot be told apart by function without whole stacks, which
// cost five times the run; the client's own objects are still found, as they are made in its code.
#ifdef SENTREL_FUZZ_QT_LEAKS
#define SENTREL_FUZZ_QT_SUPPRESSION "leak:libQt5Core.so\n"
#else
#define SENTREL_FUZZ_QT_SUPPRESSION ""
#endif
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n" SENTREL_FUZZ_QT_SUPPRESSION;
}

// What the fuzz targets share: a quiet log and one application object per process.
namespace FuzzSupport {

// The client logs a line per step; written out, the log would cost more than the parsing and hide
// what libFuzzer says. SENTREL_FUZZ_LOG=1 keeps it, for looking into one input.
inline void quietLog()
{
    if (qEnvironmentVariableIsSet("SENTREL_FUZZ_LOG"))
        return;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type != QtFatalMsg)
            return;
        std::fprintf(stderr, "fatal: %s\n", message.toLocal8Bit().constData());
        std::abort();
    });
}

// The application object of this process, made on first use: offscreen, never deleted (the targets
// run until the process ends). App is QCoreApplication, QGuiApplication or QApplication.
template <typename App> App *application()
{
    static int argc = 1;
    static char name[] = "sentrel-fuzz";
    static char *argv[] = { name, nullptr };
    static App *app = [] {
        quietLog();
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new App(argc, argv);
    }();
    return app;
}

// Stops the run with the input's finding: libFuzzer keeps the input as a crash. The details show
// every character that is not printable ASCII as \\u and its code, so that a difference shows.
[[noreturn]] inline void fail(const char *what, const QString &details = QString())
{
    QByteArray shown;
    for (const QChar c : details) {
        if (c == QLatin1Char('\n') || (c.unicode() >= 0x20 && c.unicode() < 0x7f))
            shown += char(c.unicode());
        else
            shown += "\\u" + QByteArray::number(c.unicode(), 16).rightJustified(4, '0');
    }
    std::fprintf(stderr, "property violated: %s\n%s\n", what, shown.constData());
    std::abort();
}

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

} // namespace FuzzSupport
