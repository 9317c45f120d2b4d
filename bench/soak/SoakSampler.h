#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVector>

class QTimer;

// One look at the client in this process: what it holds and what it has spent so far.
struct SoakSample
{
    double seconds = 0; // since the sampler started
    long rssKiB = 0;
    // The resident memory that is the process's own (heap, stacks, buffers): the rest are pages of
    // the programs and libraries it runs, which grow as code runs the first time and are shared.
    long rssAnonKiB = 0;
    long heapKiB = 0; // held on the heap: unlike the resident memory, blind to freed space kept
    int fds = 0;
    int threads = 0;
    int objects = 0; // QObjects reachable from the application and its top-level widgets
    int timers = 0; // QTimers among them
    int windows = 0; // top-level widgets
    double cpuMs = 0; // user + system time of the process so far
    double cpuPercent = 0; // of one core since the previous sample
};

// Something the soak did to the client at a moment, marked on the chart.
struct SoakEvent
{
    double seconds = 0;
    QString kind; // "drop", "401", "outage"
};

// Takes a sample now and then every interval, from /proc/self and the object trees that the
// application reaches; reading them costs well under a millisecond, so it does not colour the CPU
// figure it takes.
class SoakSampler : public QObject
{
    Q_OBJECT
public:
    explicit SoakSampler(int intervalMs, QObject *parent = nullptr);

    void start();
    SoakSample sampleNow();
    double elapsedSeconds() const { return m_clock.elapsed() / 1000.0; }

    const QVector<SoakSample> &samples() const { return m_samples; }
    // The samples as CSV, a header line first.
    bool writeCsv(const QString &path) const;

    static int openFds();
    static double cpuMs();
    // Distinct QObjects under the application and every top-level widget, and the timers among them.
    static void countObjects(int *objects, int *timers);

signals:
    void sampled(const SoakSample &sample);

private:
    QTimer *m_timer;
    QElapsedTimer m_clock;
    QVector<SoakSample> m_samples;
};
