#pragma once

#include <QObject>

// Hands memory the program has freed back to the system. The C library keeps freed memory for
// reuse; after bursts of alerts (popups, sounds, chats and the threads that play the sounds) its pools
// keep their high-water marks, and a client that runs for weeks would hold megabytes more after every
// burst that reached a new one. So, once per process, large blocks are kept out of the pools and the
// threads share two pools rather than one each (see configureAllocator), and once a minute every
// whole free page in the pools goes back. Where the C library gives no such calls, the system's heap
// returns memory by itself and this does nothing.
class FreedMemoryRelease : public QObject
{
    Q_OBJECT
public:
    static constexpr int intervalMs = 60000;
    // Blocks from this size on that the pools' free space at hand cannot hold come straight from the
    // system, and go back to it when freed.
    static constexpr int largeBlockBytes = 128 * 1024;

    explicit FreedMemoryRelease(QObject *parent = nullptr);

private:
    static void configureAllocator();
    // Hands freed memory back now.
    static void release();
};
