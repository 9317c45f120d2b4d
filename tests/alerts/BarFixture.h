#pragma once

#include "app/AppGlobals.h"
#include "core/ConfigStore.h"
#include "cloud/CloudGlobals.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The client logged in to the sandbox's demo account, as the login loop and the location choice
// leave it before the bar is built. Shared by the tests and the host program of the fatal cases.
namespace BarFixture {

inline const QString frontOffice = QStringLiteral("LOC-NORTH-FRONT");
inline const QString library = QStringLiteral("LOC-NORTH-LIBRARY");
inline const QString alertGroupsPath = QStringLiteral("/api/alertgroups/GetAlertgroups");
inline const QString sendAlertPath = QStringLiteral("/api/alertgroups/InitAlertGroup");

// Call after MainWindow exists: its construction seeds the settings file.
inline bool logIn(const QString &apiBaseUrl, const QString &caFile)
{
    configSettings->setValue(ConfigKey::Api, apiBaseUrl);
    configSettings->setValue(ConfigKey::CaFile, caFile);
    cloudApi.setBaseUrl(apiBaseUrl);
    loginUser = QStringLiteral("demo");
    loginPassword = QStringLiteral("sentrel-demo");
    loginCustomerCode = QStringLiteral("DEMO");
    return cloudApi.getRefreshTicket(loginUser, loginPassword, loginCustomerCode)
        && cloudApi.getAccessTicket() && cloudApi.getClientData() && cloudApi.getSitesAndLocations();
}

// Makes the location with this id, and its site, the current ones.
inline bool useLocation(const QString &locationId)
{
    for (const location &l : qAsConst(locationList)) {
        if (l.id != locationId)
            continue;
        for (const site &s : qAsConst(siteList)) {
            if (s.id == l.siteid) {
                currentSite = s;
                currentLocation = l;
                return true;
            }
        }
    }
    return false;
}

// One alert group as the service lists it.
inline QJsonObject group(const QString &id, const QString &icon, bool silent = false,
    bool receiveOnly = false, const QString &audio = QString())
{
    return { { QStringLiteral("id"), id }, { QStringLiteral("name"), id }, { QStringLiteral("icon"), icon },
        { QStringLiteral("audio"), audio }, { QStringLiteral("silent"), silent },
        { QStringLiteral("receiveonly"), receiveOnly } };
}

inline QByteArray json(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace BarFixture
