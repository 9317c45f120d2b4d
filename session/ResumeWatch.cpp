/*
 * Detects an absence by two routes that share the last tick time and the asleep flag, so that one
 * does not repeat the other's report. tick() compares the time since the previous tick with the
 * interval, while prepareForSleep() measures from the announced sleep to the wake signal. After
 * ticks were stopped, restart() has to run before the next one.
 */
#include "session/ResumeWatch.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDateTime>
#include <QDebug>

#if defined(Q_OS_LINUX)
#include <time.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace {
const QString loginManager = QStringLiteral("org.freedesktop.login1");
}

ResumeWatch::ResumeWatch(QObject *parent)
    : QObject(parent)
{ }

qint64 ResumeWatch::clockMs()
{
#if defined(Q_OS_LINUX)
    timespec now {};
    // CLOCK_MONOTONIC stands still during a suspend, which would hide the gap that tick() looks
    // for.
    clock_gettime(CLOCK_BOOTTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#elif defined(Q_OS_WIN)
    return qint64(GetTickCount64()); // counts the time asleep too
#else
    return QDateTime::currentMSecsSinceEpoch();
#endif
}

bool ResumeWatch::watchLoginManager()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qDebug() << "No system bus: a resume is seen by the supervision tick alone";
        return false;
    }
    // The subscription holds even while the login manager is not there (yet).
    const bool subscribed = bus.connect(loginManager, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(prepareForSleep(bool)));
    // Presence is only logged; the result depends on the subscription alone.
    const bool present = bus.interface() && bus.interface()->isServiceRegistered(loginManager);
    qDebug() << "Sleep signal of the login manager" << (subscribed ? "watched" : "not watched")
             << (present ? "(present)" : "(not on the bus)");
    return subscribed;
}

void ResumeWatch::restart()
{
    m_lastTickMs = clockMs();
}

bool ResumeWatch::tick(int intervalMs)
{
    const qint64 now = clockMs();
    const qint64 last = m_lastTickMs;
    m_lastTickMs = now;
    // The first tick has nothing to compare with, and an announced sleep is reported by the wake
    // signal.
    if (last < 0 || m_asleep)
        return false;
    // At an interval of 2500, a tick 12500 ms after the last is 10000 late and still passes; 12501
    // counts as a resume.
    const qint64 late = now - last - intervalMs;
    if (late > gapThresholdMs) {
        qDebug().noquote() << QStringLiteral("System resumed after %1 s away (supervision tick %2 s late)")
                                  .arg((now - last) / 1000.0, 0, 'f', 1)
                                  .arg(late / 1000.0, 0, 'f', 1);
        emit resumed(now - last);
        return true;
    }
    return false;
}

void ResumeWatch::prepareForSleep(bool start)
{
    const qint64 now = clockMs();
    if (start) {
        // A repeated announcement keeps the first sleep time, so the absence is measured from
        // there.
        if (m_asleep)
            return;
        m_asleep = true;
        m_sleptAtMs = now;
        qDebug() << "System going to sleep: no pulses expected until it resumes";
        emit goingToSleep();
        return;
    }
    if (!m_asleep)
        return; // the sleep was not announced, so the tick saw the gap and reported it already
    m_asleep = false;
    m_lastTickMs = now; // the tick must not report the same absence again
    const qint64 away = now - m_sleptAtMs;
    qDebug().noquote()
        << QStringLiteral("System resumed after %1 s asleep (login manager)").arg(away / 1000.0, 0, 'f', 1);
    emit resumed(away);
}
