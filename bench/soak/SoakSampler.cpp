/*
 * Records the running process's memory, descriptors, threads, Qt objects and CPU time as a series
 * of samples. A timer and direct callers both go through sampleNow(), which builds one sample,
 * compares it with the one before, stores it and then emits it. start() has to come first, because
 * it starts the clock that gives each sample its time. writeCsv() turns the stored series into a
 * table.
 */
#include "SoakSampler.h"

#include "InProcessClient.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTextStream>
#include <QTimer>
#include <QWidget>
#include <malloc.h>
#include <sys/resource.h>

SoakSampler::SoakSampler(int intervalMs, QObject *parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(intervalMs);
    // Qt's default coarse timer may be off by 5 %, half a second on a 10 s interval.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, [this] { sampleNow(); });
}

void SoakSampler::start()
{
    m_clock.start();
    // Gives the series a baseline near 0 s instead of one interval later.
    sampleNow();
    m_timer->start();
}

int SoakSampler::openFds()
{
    // The listing's own descriptor is among them, in every sample alike.
    return int(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
}

double SoakSampler::cpuMs()
{
    struct rusage usage
    {
    };
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void SoakSampler::countObjects(int *objects, int *timers)
{
    // A set, since a top-level widget with a parent is reached both through that parent and
    // through the list of top-level widgets.
    QSet<QObject *> seen;
    const auto add = [&seen](QObject *root) {
        seen.insert(root);
        const QList<QObject *> children = root->findChildren<QObject *>();
        for (QObject *child : children)
            seen.insert(child);
    };
    add(qApp);
    const QWidgetList tops = QApplication::topLevelWidgets();
    for (QWidget *top : tops)
        add(top);
    int timerCount = 0;
    for (QObject *object : qAsConst(seen)) {
        if (qobject_cast<QTimer *>(object))
            ++timerCount;
    }
    *objects = seen.size();
    *timers = timerCount;
}

SoakSample SoakSampler::sampleNow()
{
    SoakSample sample;
    sample.seconds = elapsedSeconds();
    sample.rssKiB = InProcessClient::statusValue("VmRSS");
    sample.rssAnonKiB = InProcessClient::statusValue("RssAnon");
    const struct mallinfo2 heap = mallinfo2();
    // Large blocks that malloc maps directly are counted apart from its arenas, so both figures
    // are added.
    sample.heapKiB = long((heap.uordblks + heap.hblkhd) / 1024);
    sample.threads = int(InProcessClient::statusValue("Threads"));
    sample.fds = openFds();
    countObjects(&sample.objects, &sample.timers);
    sample.windows = QApplication::topLevelWidgets().size();
    sample.cpuMs = cpuMs();
    if (!m_samples.isEmpty()) {
        const SoakSample &last = m_samples.constLast();
        const double wallMs = (sample.seconds - last.seconds) * 1000.0;
        // Divides by the time really passed, as a direct call can fall between two ticks: 150 ms
        // of CPU over 10000 ms gives 1.5. The first sample keeps 0.
        if (wallMs > 0)
            sample.cpuPercent = 100.0 * (sample.cpuMs - last.cpuMs) / wallMs;
    }
    m_samples.append(sample);
    emit sampled(sample);
    return sample;
}

bool SoakSampler::writeCsv(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << "seconds,rss_kib,rss_anon_kib,heap_kib,fds,threads,qobjects,qtimers,top_level_widgets,cpu_ms,cpu_"
           "percent\n";
    for (const SoakSample &s : m_samples) {
        // The fields must stay in the order of the header above.
        out << QString::number(s.seconds, 'f', 1) << ',' << s.rssKiB << ',' << s.rssAnonKiB << ','
            << s.heapKiB << ',' << s.fds << ',' << s.threads << ',' << s.objects << ',' << s.timers << ','
            << s.windows << ',' << QString::number(s.cpuMs, 'f', 0) << ','
            << QString::number(s.cpuPercent, 'f', 3) << '\n';
    }
    return true;
}
