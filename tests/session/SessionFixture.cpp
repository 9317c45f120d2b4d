/*
 * Supports session tests with a timer-driven queue of condition and action steps, and with helpers
 * that empty the user settings or write a client configuration for the sandbox.
 */
#include "session/SessionFixture.h"

#include "TestConfig.h"
#include "core/ConfigStore.h"

#include <QDir>
#include <QSettings>

UiScript::UiScript()
{
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &UiScript::poll);
    m_timer.start();
}

void UiScript::when(std::function<bool()> ready, std::function<void()> action)
{
    m_steps.enqueue({ std::move(ready), std::move(action) });
}

void UiScript::poll()
{
    // Tests just the head of the queue, so steps run in the order given, at most one per 20 ms
    // tick.
    if (!m_steps.isEmpty() && m_steps.head().ready()) {
        // Removed before it runs, so the action can queue further steps.
        const Step step = m_steps.dequeue();
        step.action();
    }
}

void resetSession()
{
    userSettings->clear();
    userSettings->sync();
}

void writeClientConfig(const SandboxProcess &sandbox, const QMap<QString, QVariant> &extra)
{
    QDir().mkpath(configDirPath());
    QFile::remove(userConfigFile);
    {
        const QSettings shipped(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat);
        QSettings config(userConfigFile, QSettings::IniFormat);
        for (const QString &key : shipped.allKeys())
            config.setValue(key, shipped.value(key));
        config.setValue(ConfigKey::Api, sandbox.apiBaseUrl());
        config.setValue(ConfigKey::CaFile, sandbox.caFile());
        // Written last, so an extra value wins over the shipped and sandbox ones.
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            config.setValue(it.key(), it.value());
    }
    // By now the block has closed and config's destructor has written the file.
    initConfigStores();
}
