#pragma once

#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QTimer>

// A nested event loop that ends on the first of the signals it was told to watch, or when a watched
// object is destroyed, or after an optional time limit. Other slots of the program run meanwhile, so
// anything a caller reads after exec() may have changed: guard objects with QPointer.
class EventWait
{
public:
    // Quits on `signal` of `sender`, after running `handler` with the signal's arguments.
    template <typename Sender, typename Signal, typename Handler>
    void on(Sender *sender, Signal signal, Handler handler)
    {
        if (!sender)
            return;
        QObject::connect(sender, signal, &m_loop, [this, handler](auto... args) {
            handler(args...);
            finish();
        });
        watchDestruction(sender);
    }

    // Quits on `signal` of `sender`.
    template <typename Sender, typename Signal> void on(Sender *sender, Signal signal)
    {
        if (!sender)
            return;
        QObject::connect(sender, signal, &m_loop, [this] { finish(); });
        watchDestruction(sender);
    }

    // Precise: a coarse timer may end a wait up to 5 % early, and a pause of 10 s must last 10 s.
    void timeout(int milliseconds)
    {
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, &m_loop, [this] {
            m_timedOut = true;
            finish();
        });
    }

    // Runs the loop unless a watched signal already came. Returns false after the time limit.
    bool exec()
    {
        if (!m_done)
            m_loop.exec();
        return !m_timedOut;
    }

    static void pause(int milliseconds)
    {
        EventWait wait;
        wait.timeout(milliseconds);
        wait.exec();
    }

private:
    void watchDestruction(QObject *object)
    {
        QObject::connect(object, &QObject::destroyed, &m_loop, [this] { finish(); });
    }
    void finish()
    {
        m_done = true;
        m_loop.quit();
    }

    QEventLoop m_loop;
    bool m_done = false;
    bool m_timedOut = false;
};
