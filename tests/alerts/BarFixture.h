#pragma once

#include "cloud/NetworkAccess.h"
#include "core/ConfigStore.h"
#include "session/Session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The client logged in to the sandbox's demo account, as the login loop and the location choice
// leave the session before the bar is built. Shared by the tests and the host program of the fatal cases.
namespace BarFixture {

inline const QString frontOffice = QStringLiteral("LOC-NORTH-FRONT");
inline const QString library = QStringLiteral("LOC-NORTH-LIBRARY");
inline const QString alertGroupsPath = QStringLiteral("/api/alertgroups/GetAlertgroups");
inline const QString sendAlertPath = QStringLiteral("/api/alertgroups/InitAlertGroup");

// Call after MainWindow exists: its construction seeds the settings file.
inline bool logIn(Session &session, const QString &apiBaseUrl, const QString &caFile)
{
    configSettings->setValue(ConfigKey::Api, apiBaseUrl);
    configSettings->setValue(ConfigKey::CaFile, caFile);
    NetworkAccess::setCaFile(caFile);
    CloudApi &cloud = session.cloud();
    SessionState &state = session.state();
    cloud.setBaseUrl(apiBaseUrl);
    const CloudCredentials demo { QStringLiteral("demo"), QStringLiteral("sentrel-demo"),
        QStringLiteral("DEMO") };
    if (!cloud.getRefreshTicket(demo.user, demo.password, demo.customerCode) || !cloud.getAccessTicket())
        return false;
    cloud.setCredentials(demo);
    state.loginUser = demo.user;
    state.loginCustomerCode = demo.customerCode;
    return cloud.getClientData(&state.client)
        && cloud.getSitesAndLocations(state.client.systemId, &state.siteList, &state.locationList);
}

// Makes the location with this id, and its site, the current ones.
inline bool useLocation(SessionState &state, const QString &locationId)
{
    for (const location &l : qAsConst(state.locationList)) {
        if (l.id != locationId)
            continue;
        for (const site &s : qAsConst(state.siteList)) {
            if (s.id == l.siteid) {
                state.currentSite = s;
                state.currentLocation = l;
                return true;
            }
        }
    }
    return false;
}

// Asks the service for the current location's groups, as the setup step does before the bar is built.
inline QList<alert_group> fetchGroups(Session &session)
{
    SessionState &state = session.state();
    state.alertGroups = session.cloud().getAlertGroups(
        state.client.clientId, state.currentLocation.id, state.client.systemId, state.receiveOnlyMode);
    return state.alertGroups;
}

// One alert group as the service lists it; named after its id unless a name is given.
inline QJsonObject group(const QString &id, const QString &icon, bool silent = false,
    bool receiveOnly = false, const QString &audio = QString(), const QString &name = QString())
{
    return { { QStringLiteral("id"), id }, { QStringLiteral("name"), name.isNull() ? id : name },
        { QStringLiteral("icon"), icon }, { QStringLiteral("audio"), audio },
        { QStringLiteral("silent"), silent }, { QStringLiteral("receiveonly"), receiveOnly } };
}

// The control request that has the handler send an alert to the Front Office, as raised at the Library
// Desk: the id only when one is given, the chat flag only when it is named.
inline QByteArray linkAlert(const QString &groupId, const QString &groupName,
    const QString &initid = QString(), const QJsonValue &chat = QJsonValue(QJsonValue::Undefined))
{
    QJsonObject payload { { QStringLiteral("alertgroupid"), groupId },
        { QStringLiteral("alertgroupname"), groupName },
        { QStringLiteral("clientid"), QStringLiteral("CLI-X") },
        { QStringLiteral("clientname"), QStringLiteral("Library Desk") },
        { QStringLiteral("message"), QStringLiteral("Smoke in room 12") },
        { QStringLiteral("locationid"), library },
        { QStringLiteral("locationname"), QStringLiteral("Library") } };
    if (!initid.isEmpty())
        payload.insert(QStringLiteral("initid"), initid);
    if (!chat.isUndefined())
        payload.insert(QStringLiteral("chat"), chat);
    const QJsonObject body { { QStringLiteral("locations"), QJsonArray { frontOffice } },
        { QStringLiteral("payload"), payload } };
    return QJsonDocument(body).toJson();
}

inline QByteArray json(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace BarFixture
