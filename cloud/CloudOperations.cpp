// The five service operations of CloudApi, built on its request operation.
#include "cloud/CloudApi.h"
#include "cloud/CloudReplies.h"
#include "core/ConfigStore.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

const QString jsonType = QStringLiteral("application/json");

// Percent-encodes a value so that it stays one query parameter: "a&b=c" becomes "a%26b%3Dc", and
// neither sign can end the value or start another. The result is plain ASCII, so reading it as
// Latin-1 loses nothing.
QString queryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

} // namespace

QByteArray CloudApi::requestList(const QString &url)
{
    return apiRequest(url, std::nullopt, jsonType, false, 0);
}

bool CloudApi::getClientData(ClientData *data)
{
    // Filled on a copy: a reply that names no client leaves the caller's values as they were.
    ClientData fetched = data ? *data : ClientData();
    // readUpdate only sets this flag and never clears it, so a true copied from the caller's
    // earlier data would survive a login that has no update to offer.
    fetched.updateAvailable = false;
    // The reply holds passwords: it is logged below with them left out, never as a whole.
    LogForm logForm;
    logForm.showReply = false;
    // Calls sendRequest directly because apiRequest takes no LogForm and so could not be told to
    // keep the reply out of the log.
    const QByteArray reply = sendRequest(m_clientDataUrl + queryValue(m_credentials.user)
            + QLatin1String("&code=") + queryValue(m_credentials.customerCode),
        std::nullopt, jsonType, false, 0, logForm);
    if (reply.isEmpty()) {
        qDebug() << "Failed to get user data";
        return false;
    }
    qDebug() << "client data" << CloudReplies::clientDataForLog(reply);

    const bool listed = CloudReplies::readClientData(reply, &fetched);
    qDebug() << "Client version" << fetched.currentClientVersion << appVersion;

    // Plain inequality, not an ordering: a service version "2.0" against a running "2.1" also asks
    // for the update. When that request fails, its empty reply holds no elements and
    // updateAvailable stays false.
    if (fetched.autoUpdateClient && fetched.currentClientVersion != appVersion)
        CloudReplies::readUpdate(
            requestList(m_clientUpdateUrl + queryValue(fetched.currentClientVersion)), &fetched);

    qDebug() << "Client data summary" << fetched.systemId << (fetched.adEnabled ? "true" : "false")
             << fetched.webServer << fetched.apiAddress;
    // With no client listed, both the member apiAddress and *data stay untouched; whatever went
    // into the copy is dropped here.
    if (!listed)
        return false;
    apiAddress = fetched.apiAddress;
    if (data)
        *data = fetched;
    return true;
}

bool CloudApi::getSitesAndLocations(const QString &systemId, QList<site> *sites, QList<location> *locations)
{
    const QList<site> fetchedSites = CloudReplies::readSites(requestList(m_sitesUrl + queryValue(systemId)));
    for (const site &s : fetchedSites)
        qDebug() << "Site" << s.id << s.name;
    const QList<location> fetchedLocations
        = CloudReplies::readLocations(requestList(m_locationsUrl + queryValue(systemId)));
    for (const location &l : fetchedLocations)
        qDebug() << "Location" << l.id << l.name << l.siteid;
    // Both lists are assigned only after both requests are done. Each request runs an event loop,
    // so a slot running meanwhile still finds the old sites with the old locations, not a new list
    // beside an old one.
    if (sites)
        *sites = fetchedSites;
    if (locations)
        *locations = fetchedLocations;
    return true;
}

QList<alert_group> CloudApi::getAlertGroups(
    const QString &clientId, const QString &locationId, const QString &systemId, bool receiveOnlyClient)
{
    const QList<alert_group> groups = CloudReplies::readAlertGroups(
        requestList(m_alertGroupsUrl + queryValue(clientId) + QLatin1String("&locationid=")
            + queryValue(locationId) + QLatin1String("&systemid=") + queryValue(systemId)),
        receiveOnlyClient);
    for (const alert_group &group : groups)
        qDebug() << "Alert group" << group.id << group.name;
    return groups;
}

QList<alert_info> CloudApi::getActiveAlerts(const QString &clientId, const QString &systemId, bool *ok)
{
    const QByteArray reply = apiRequest(
        m_activeAlertsUrl + queryValue(clientId) + QLatin1String("&systemid=") + queryValue(systemId),
        std::nullopt, jsonType, false, 0);
    qDebug() << "Active alerts" << replyText(reply);
    // A failed request arrives here as empty bytes, which are no JSON array, so *ok becomes false;
    // a reply of "[]" gives true and an empty list.
    return CloudReplies::readActiveAlerts(reply, ok);
}

bool CloudApi::initAlertGroup(const alert_info &alert, const QString &systemId)
{
    // QJsonObject sorts its keys, so the order of these inserts has no effect on the body.
    // Serializing escapes quotes and line breaks in the message.
    QJsonObject object;
    object.insert(QStringLiteral("systemid"), systemId);
    object.insert(QStringLiteral("clientid"), alert.clientid);
    object.insert(QStringLiteral("clientname"), alert.clientname);
    object.insert(QStringLiteral("message"), alert.message);
    object.insert(QStringLiteral("locationid"), alert.locationid);
    object.insert(QStringLiteral("locationname"), alert.locationname);
    object.insert(QStringLiteral("alertgroupid"), alert.alertgroupid);
    object.insert(QStringLiteral("alertgroupname"), alert.alertgroupname);
    object.insert(QStringLiteral("inittime"), alert.time);
    const QString body = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    qDebug() << "Send alert" << body;

    const QString result = replyText(apiRequest(m_sendAlertUrl, body, jsonType, false, 0));
    qDebug() << "Send result" << result;
    // The answer's content is only logged, not interpreted: any text counts as an answer.
    return !result.isEmpty();
}
