// The five service operations of CloudApi, built on its request operation.
#include "app/AppGlobals.h"
#include "cloud/CloudApi.h"
#include "cloud/CloudGlobals.h"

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
    for (const QJsonValue &value : document.array())
        array.append(value.isObject() ? QJsonValue(strip(value.toObject())) : value);
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

} // namespace

QList<QJsonObject> CloudApi::requestArray(const QString &url)
{
    return arrayElements(apiRequest(url, std::nullopt, jsonType, false, 0));
}

bool CloudApi::getClientData()
{
    updateAvailable = false;
    // The reply holds passwords: it is logged below with them left out, never as a whole.
    LogForm logForm;
    logForm.showReply = false;
    const QByteArray reply = sendRequest(
        m_clientDataUrl + queryValue(loginUser) + QLatin1String("&code=") + queryValue(loginCustomerCode),
        std::nullopt, jsonType, false, 0, logForm);
    if (reply.isEmpty()) {
        qDebug() << "Failed to get user data";
        return false;
    }
    qDebug() << "client data" << clientDataForLog(reply);

    const QList<QJsonObject> elements = arrayElements(reply);
    for (const QJsonObject &data : elements) {
        systemId = text(data, "systemid");
        clientId = text(data, "id");
        clientName = text(data, "name");
        adEnabled = flag(data, "ad");
        webServer = text(data, "webserver");
        clientOptionsPassword = text(data, "ClientOptPwd");
        exitPassword = text(data, "exitPassword");
        autoUpdateClient = flag(data, "AutoUpdateClient");
        currentClientVersion = text(data, "currentclientversion");
        apiAddress = text(data, "apiaddress");
    }
    qDebug() << "Client version" << currentClientVersion << appVersion;

    if (autoUpdateClient && currentClientVersion != appVersion) {
        const QList<QJsonObject> updates = requestArray(m_clientUpdateUrl + queryValue(currentClientVersion));
        for (const QJsonObject &update : updates) {
            updateAvailable = true;
            updateUrl = text(update, "windowsurl");
            updateHash = text(update, "windowshash");
        }
    }

    qDebug() << "Client data summary" << systemId << (adEnabled ? "true" : "false") << handlerAddress
             << webServer << apiAddress;
    return !elements.isEmpty();
}

bool CloudApi::getSitesAndLocations()
{
    QList<site> sites;
    for (const QJsonObject &element : requestArray(m_sitesUrl + queryValue(systemId))) {
        const site s = site::fromJson(element);
        qDebug() << "Site" << s.id << s.name;
        sites << s;
    }
    QList<location> locations;
    for (const QJsonObject &element : requestArray(m_locationsUrl + queryValue(systemId))) {
        const location l = location::fromJson(element);
        qDebug() << "Location" << l.id << l.name << l.siteid;
        locations << l;
    }
    siteList = sites;
    locationList = locations;
    return true;
}

void CloudApi::getAlertGroups()
{
    alertGroups.clear();
    const QList<QJsonObject> elements
        = requestArray(m_alertGroupsUrl + queryValue(clientId) + QLatin1String("&locationid=")
            + queryValue(currentLocation.id) + QLatin1String("&systemid=") + queryValue(systemId));
    for (const QJsonObject &element : elements) {
        const alert_group group = alert_group::fromJson(element, receiveOnlyMode);
        qDebug() << "Alert group" << group.id << group.name;
        alertGroups << group;
    }
}

QList<alert_info> CloudApi::getActiveAlerts()
{
    const QByteArray reply = apiRequest(
        m_activeAlertsUrl + queryValue(clientId) + QLatin1String("&systemid=") + queryValue(systemId),
        std::nullopt, jsonType, false, 0);
    qDebug() << "Active alerts" << replyText(reply);
    QList<alert_info> alerts;
    for (const QJsonObject &element : arrayElements(reply)) {
        alerts << alert_info::fromActiveAlert(element);
        if (alerts.size() == 5)
            break;
    }
    return alerts;
}

bool CloudApi::initAlertGroup(const alert_info &alert)
{
    QJsonObject object;
    object.insert(QStringLiteral("systemid"), systemId);
    object.insert(QStringLiteral("clientid"), clientId);
    object.insert(QStringLiteral("clientname"), clientName);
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
