#include "core/FreedMemoryRelease.h"

#include <QTimer>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

FreedMemoryRelease::FreedMemoryRelease(QObject *parent)
    : QObject(parent)
{
    configureAllocator();
    auto *timer = new QTimer(this);
    timer->setInterval(intervalMs);
    // Nothing depends on the moment: a coarse timer lets the system wake the process less often.
    timer->setTimerType(Qt::VeryCoarseTimer);
    connect(timer, &QTimer::timeout, this, &FreedMemoryRelease::release);
    timer->start();
}

void FreedMemoryRelease::configureAllocator()
{
#if defined(__GLIBC__)
    // By default the C library raises its large-block threshold to the size of every such block freed
    // (up to 32 MiB): after the first popup's window image is freed, the next ones come from the pools,
    // where they leave holes that small blocks then pin. Setting the threshold keeps it where it starts.
    // The same setting fixes the trim threshold, so that the pools of threads give back their free tops.
    mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
    mallopt(M_TRIM_THRESHOLD, largeBlockBytes);
    // Each thread that allocates would otherwise get a pool of its own (up to eight per core), each
    // holding free memory of its own; the client's threads (network, sound) allocate little.
    mallopt(M_ARENA_MAX, 2);
#endif
}

void FreedMemoryRelease::release()
{
#if defined(__GLIBC__)
    // Every pool, every whole free page in it, not only the top of the main heap.
    malloc_trim(0);
#endif
}
