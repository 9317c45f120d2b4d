// The five service operations of CloudApi, built on its request operation.
#include "cloud/CloudApi.h"
#include "core/ConfigStore.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

const QString jsonType = QStringLiteral("application/json");

QString queryValue(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

bool flag(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toBool();
}

// Empty, not JSON or not an array: no elements. An element that is not an object reads as an
// empty one.
QList<QJsonObject> arrayElements(const QByteArray &reply)
{
    QList<QJsonObject> elements;
    const QJsonArray array = QJsonDocument::fromJson(reply).array();
    for (const QJsonValue &value : array)
        elements << value.toObject();
    return elements;
}

// The client data as it may be logged: the two passwords left out wherever they stand.
QString clientDataForLog(const QByteArray &reply)
{
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    if (document.isNull())
        return QStringLiteral("(not JSON, %1 bytes)").arg(reply.size());
    const auto strip = [](QJsonObject object) {
        object.remove(QStringLiteral("ClientOptPwd"));
        object.remove(QStringLiteral("exitPassword"));
        return object;
    };
    if (document.isObject())
        return QString::fromUtf8(QJsonDocument(strip(document.object())).toJson(QJsonDocument::Compact));
    QJsonArray array;
    const QJsonArray elements = document.array();
    for (const QJsonValue &value : elements)
        array.append(value.isObject() ? QJsonValue(strip(value.toObject())) : value);
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace

QList<QJsonObject> CloudApi::requestArray(const QString &url)
{
    return arrayElements(apiRequest(url, std::nullopt, jsonType, false, 0));
}

bool CloudApi::getClientData(ClientData *data)
{
    // Filled on a copy: a reply that names no client leaves the caller's values as they were.
    ClientData fetched = data ? *data : ClientData();
    fetched.updateAvailable = false;
    // The reply holds passwords: it is logged below with them left out, never as a whole.
    LogForm logForm;
    logForm.showReply = false;
    const QByteArray reply = sendRequest(m_clientDataUrl + queryValue(m_credentials.user)
            + QLatin1String("&code=") + queryValue(m_credentials.customerCode),
        std::nullopt, jsonType, false, 0, logForm);
    if (reply.isEmpty()) {
        qDebug() << "Failed to get user data";
        return false;
    }
    qDebug() << "client data" << clientDataForLog(reply);

    const QList<QJsonObject> elements = arrayElements(reply);
    for (const QJsonObject &element : elements) {
        fetched.systemId = text(element, "systemid");
        fetched.clientId = text(element, "id");
        fetched.clientName = text(element, "name");
        fetched.adEnabled = flag(element, "ad");
        fetched.webServer = text(element, "webserver");
        fetched.clientOptionsPassword = text(element, "ClientOptPwd");
        fetched.exitPassword = text(element, "exitPassword");
        fetched.autoUpdateClient = flag(element, "AutoUpdateClient");
        fetched.currentClientVersion = text(element, "currentclientversion");
        fetched.apiAddress = text(element, "apiaddress");
    }
    qDebug() << "Client version" << fetched.currentClientVersion << appVersion;

    if (fetched.autoUpdateClient && fetched.currentClientVersion != appVersion) {
        const QList<QJsonObject> updates
            = requestArray(m_clientUpdateUrl + queryValue(fetched.currentClientVersion));
        for (const QJsonObject &update : updates) {
            fetched.updateAvailable = true;
#ifdef Q_OS_WIN
            fetched.updateUrl = text(update, "windowsurl");
            fetched.updateHash = text(update, "windowshash");
#else
            // The installer for this platform when the service names one; the Windows installer
            // otherwise, which the update's archive check then refuses before anything is promised.
            const bool linuxFields = !text(update, "linuxurl").isEmpty();
            fetched.updateUrl = text(update, linuxFields ? "linuxurl" : "windowsurl");
            fetched.updateHash = text(update, linuxFields ? "linuxhash" : "windowshash");
#endif
        }
    }

    qDebug() << "Client data summary" << fetched.systemId << (fetched.adEnabled ? "true" : "false")
             << fetched.webServer << fetched.apiAddress;
    if (elements.isEmpty())
        return false;
    apiAddress = fetched.apiAddress;
    if (data)
        *data = fetched;
    return true;
}

bool CloudApi::getSitesAndLocations(const QString &systemId, QList<site> *sites, QList<location> *locations)
{
    QList<site> fetchedSites;
    for (const QJsonObject &element : requestArray(m_sitesUrl + queryValue(systemId))) {
        const site s = site::fromJson(element);
        qDebug() << "Site" << s.id << s.name;
        fetchedSites << s;
    }
    QList<location> fetchedLocations;
    for (const QJsonObject &element : requestArray(m_locationsUrl + queryValue(systemId))) {
        const location l = location::fromJson(element);
        qDebug() << "Location" << l.id << l.name << l.siteid;
        fetchedLocations << l;
    }
    if (sites)
        *sites = fetchedSites;
    if (locations)
        *locations = fetchedLocations;
    return true;
}

QList<alert_group> CloudApi::getAlertGroups(
    const QString &clientId, const QString &locationId, const QString &systemId, bool receiveOnlyClient)
{
    const QList<QJsonObject> elements
        = requestArray(m_alertGroupsUrl + queryValue(clientId) + QLatin1String("&locationid=")
            + queryValue(locationId) + QLatin1String("&systemid=") + queryValue(systemId));
    QList<alert_group> groups;
    for (const QJsonObject &element : elements) {
        const alert_group group = alert_group::fromJson(element, receiveOnlyClient);
        qDebug() << "Alert group" << group.id << group.name;
        groups << group;
    }
    return groups;
}

QList<alert_info> CloudApi::getActiveAlerts(const QString &clientId, const QString &systemId, bool *ok)
{
    const QByteArray reply = apiRequest(
        m_activeAlertsUrl + queryValue(clientId) + QLatin1String("&systemid=") + queryValue(systemId),
        std::nullopt, jsonType, false, 0);
    qDebug() << "Active alerts" << replyText(reply);
    if (ok)
        *ok = QJsonDocument::fromJson(reply).isArray();
    QList<alert_info> alerts;
    for (const QJsonObject &element : arrayElements(reply)) {
        alerts << alert_info::fromActiveAlert(element);
        if (alerts.size() == 5)
            break;
    }
    return alerts;
}

bool CloudApi::initAlertGroup(const alert_info &alert, const QString &systemId)
{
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
    return !result.isEmpty();
}
