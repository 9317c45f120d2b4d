#pragma once

#include "cloud/CloudApi.h"
#include "cloud/NetworkAccess.h"
#include "core/ConfigStore.h"
#include "support/SandboxProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

// The sandbox's cloud service as a separate process, its CA trusted by the client.
namespace CloudFixture {

inline bool startSandbox(SandboxProcess &sandbox, const QStringList &extraArgs = {})
{
    if (!sandbox.start(extraArgs))
        return false;
    initConfigStores();
    NetworkAccess::setCaFile(sandbox.caFile());
    return true;
}

// The requests the sandbox's cloud service received since the last reset, oldest first.
inline const QJsonArray requests(SandboxProcess &sandbox)
{
    return QJsonDocument::fromJson(sandbox.control("GET", QStringLiteral("/cloud/requests")).body).array();
}

inline QStringList paths(const QJsonArray &requests)
{
    QStringList result;
    for (const QJsonValue &request : requests)
        result << request[QLatin1String("path")].toString();
    return result;
}

inline void reset(SandboxProcess &sandbox)
{
    sandbox.control("POST", QStringLiteral("/cloud/reset"));
}

// Both tickets, and the credentials that renew them and name the client.
inline bool logIn(CloudApi &api, const QString &user, const QString &password, const QString &customer)
{
    api.setCredentials({ user, password, customer });
    return api.getRefreshTicket(user, password, customer) && api.getAccessTicket();
}

} // namespace CloudFixture
