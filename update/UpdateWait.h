#pragma once

#include <QString>

class QWidget;

// The first thing a client does. Started while an updater replaces its installation, it must neither
// run the old program beside the new one nor resolve what the update is making, so it waits until the
// update lock is free, with a small window that says why nothing else shows yet; a client the updater
// started itself (it names its process in the environment) goes on at once. Then, before anything of
// the installation is read, it finishes what an interrupted update left, under the lock; when that
// finished an exchange of the folder's entries, the program at its path may be the new version, and
// the client starts again from there.
class UpdateWait
{
public:
    // How long a client waits for a running update before it starts anyway.
    static constexpr int waitLimitMs = 15 * 60 * 1000;

    // At the very start, before the single-instance check. Returns how long it waited, in ms.
    static qint64 waitForRunningUpdate(const QString &appDir);
    // The small window shown while the client waits, in the middle of the primary screen; it never
    // takes the keyboard from what the person is doing.
    static QWidget *notice();

    // After the wait: the leftovers of an interrupted update. Does not return when the client starts
    // again (argv: its own arguments).
    static void resolveLeftovers(const QString &appDir, char *argv[]);
};
