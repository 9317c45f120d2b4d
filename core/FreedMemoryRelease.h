#pragma once

#include <QObject>

// Hands memory the program has freed back to the system once a minute. The C library keeps freed
// memory for reuse; after bursts of alerts (popups, sounds, chats and the threads that play the
// sounds, each thread with a pool of its own) the pools keep their high-water marks, and a client
// that runs for weeks would hold megabytes more after every burst that reached a new one. Where the C
// library gives no such call, the system's heap returns memory by itself and this does nothing.
class FreedMemoryRelease : public QObject
{
    Q_OBJECT
public:
    static constexpr int intervalMs = 60000;

    explicit FreedMemoryRelease(QObject *parent = nullptr);

private:
    // Hands freed memory back now.
    static void release();
};
