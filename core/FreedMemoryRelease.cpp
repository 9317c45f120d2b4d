#include "core/FreedMemoryRelease.h"

#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

FreedMemoryRelease::FreedMemoryRelease(QObject *parent)
    : QObject(parent)
{
    auto *timer = new QTimer(this);
    timer->setInterval(intervalMs);
    // Nothing depends on the moment: a coarse timer lets the system wake the process less often.
    timer->setTimerType(Qt::VeryCoarseTimer);
    connect(timer, &QTimer::timeout, this, &FreedMemoryRelease::release);
    timer->start();
}

void FreedMemoryRelease::release()
{
#if defined(__GLIBC__)
    // Every pool, every whole free page in it, not only the top of the main heap.
    malloc_trim(0);
#endif
}
