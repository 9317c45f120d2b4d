#include "session/SessionFixture.h"

#include "TestConfig.h"
#include "app/AppGlobals.h"
#include "core/ConfigStore.h"
#include "app/SessionGlobals.h"
#include "cloud/CloudGlobals.h"
#include "dialogs/settings.h"
#include "link/clientcomm.h"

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
    m_steps.enqueue({std::move(ready), std::move(action)});
}

void UiScript::poll()
{
    if (!m_steps.isEmpty() && m_steps.head().ready()) {
        const Step step = m_steps.dequeue();
        step.action();
    }
}

void resetSession()
{
    firstConnect = true;
    floodMode = false;
    receiveOnlyMode = false;
    loginUser.clear();
    loginPassword.clear();
    loginCustomerCode.clear();
    currentSite = site();
    currentLocation = location();
    handlerAddress.clear();
    delete currentComm.data();
    delete loginDialog.data();
    cloudApi.refreshTicket = QString();
    cloudApi.accessTicket = QString();
    siteList.clear();
    locationList.clear();
    alertGroups.clear();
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
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            config.setValue(it.key(), it.value());
    }
    initConfigStores();
}
