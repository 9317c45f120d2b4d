#pragma once

#include "support/SandboxProcess.h"

#include <QMap>
#include <QObject>
#include <QQueue>
#include <QTimer>
#include <QVariant>
#include <functional>

// Plays a person at the keyboard while the client waits in its nested event loops: each step waits
// until its condition holds, then acts. The steps run from a timer, so they run inside whatever wait
// the client is in.
class UiScript : public QObject
{
    Q_OBJECT

public:
    UiScript();
    void when(std::function<bool()> ready, std::function<void()> action);
    bool finished() const { return m_steps.isEmpty(); }

private:
    void poll();
    struct Step
    {
        std::function<bool()> ready;
        std::function<void()> action;
    };
    QQueue<Step> m_steps;
    QTimer m_timer;
};

// Forgets what a previous test left in the user's store.
void resetSession();

// Writes the user's configuration file so that the client talks to this sandbox. The file is newer
// than the shipped default, so the main window keeps it.
void writeClientConfig(const SandboxProcess &sandbox, const QMap<QString, QVariant> &extra = {});

// The sandbox's demo account.
inline const QString demoUser = QStringLiteral("demo");
inline const QString demoPassword = QStringLiteral("sentrel-demo");
inline const QString demoCustomer = QStringLiteral("DEMO");
inline const QString northFront = QStringLiteral("SITE-NORTH~North Campus~LOC-NORTH-FRONT~Front Office");
