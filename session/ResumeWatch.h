#pragma once

#include <QObject>

// Tells when this machine comes back from being away: suspended, hibernated, a virtual machine paused
// or the process stopped. A link to the handler rarely survives that, and the operating system does not
// say so; waiting for missed pulses would leave the workstation deaf for minutes. Two ways:
// - the login manager's PrepareForSleep on the system bus, where there is one;
// - the supervision tick, which comes much later than it was due when the machine was away (the clock
//   it reads runs on through a suspend).
class ResumeWatch : public QObject
{
    Q_OBJECT
public:
    // A tick this much later than due means the machine was away.
    static constexpr qint64 gapThresholdMs = 10000;

    explicit ResumeWatch(QObject *parent = nullptr);

    // Listens to the login manager on the system bus; false (and a log line) when there is no system bus.
    bool watchLoginManager();
    // The supervision tick, due every intervalMs since the previous one; true when it came so late
    // that the machine was away (resumed() was emitted). restart() after the tick was stopped.
    bool tick(int intervalMs);
    void restart();
    bool asleep() const { return m_asleep; }

    // Milliseconds on a clock that runs on while the machine sleeps.
    static qint64 clockMs();

signals:
    void goingToSleep();
    void resumed(qint64 awayMs);

private slots:
    // The login manager's signal: true before the machine sleeps, false when it has woken.
    void prepareForSleep(bool start);

private:
    qint64 m_lastTickMs = -1;
    qint64 m_sleptAtMs = -1;
    bool m_asleep = false;
};
