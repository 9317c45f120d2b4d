#pragma once

#include <QString>

// A client started while an updater replaces its installation: it must neither run the old program
// beside the new one nor resolve what the update is making, so it waits until the update lock is
// free, with a small window that says why nothing else shows yet. A client the updater started itself
// (it names its process in the environment) goes on at once.
class UpdateWait
{
public:
    // How long a client waits for a running update before it starts anyway.
    static constexpr int waitLimitMs = 15 * 60 * 1000;

    // At the very start, before the single-instance check. Returns how long it waited, in ms.
    static qint64 waitForRunningUpdate(const QString &appDir);
};
