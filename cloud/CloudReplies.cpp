/*
 * Turns unwrapped reply bodies into records, and the client data also into a loggable text. The
 * readers take their objects from arrayElements, which reduces empty, malformed or non-array input
 * to an empty list, so their loops need no error handling. The functions keep no state between
 * calls; results go out through the return value or the caller's ClientData. readUpdate adds to
 * the ClientData that readClientData filled, so it has to run second.
 */
#include "cloud/CloudReplies.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace {

// A missing key or a value of another type gives an empty string: the number 5 does not become
// "5".
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// Only a JSON true counts; the string "true" and the number 1 both read as false.
bool flag(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toBool();
}

} // namespace

QList<QJsonObject> CloudReplies::arrayElements(const QByteArray &reply)
{
    QList<QJsonObject> elements;
    // A failed parse gives a null document, and array() on that or on an object document is empty,
    // so no separate checks are needed.
    const QJsonArray array = QJsonDocument::fromJson(reply).array();
    for (const QJsonValue &value : array)
        elements << value.toObject();
    return elements;
}

QString CloudReplies::clientDataForLog(const QByteArray &reply)
{
    const QJsonDocument document = QJsonDocument::fromJson(reply);
    // Text that cannot be parsed cannot be stripped of its passwords either, so only its size is
    // logged.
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

bool CloudReplies::readClientData(const QByteArray &reply, ClientData *data)
{
    const QList<QJsonObject> elements = arrayElements(reply);
    // Each pass overwrites the same fields, so elements are not merged: a key missing from the
    // last element leaves its field empty or false even if an earlier element had it.
    for (const QJsonObject &element : elements) {
        data->systemId = text(element, "systemid");
        data->clientId = text(element, "id");
        data->clientName = text(element, "name");
        data->adEnabled = flag(element, "ad");
        data->webServer = text(element, "webserver");
        data->clientOptionsPassword = text(element, "ClientOptPwd");
        data->exitPassword = text(element, "exitPassword");
        data->autoUpdateClient = flag(element, "AutoUpdateClient");
        data->currentClientVersion = text(element, "currentclientversion");
        data->apiAddress = text(element, "apiaddress");
    }
    return !elements.isEmpty();
}

void CloudReplies::readUpdate(const QByteArray &reply, ClientData *data)
{
    const QList<QJsonObject> updates = arrayElements(reply);
    for (const QJsonObject &update : updates) {
        data->updateAvailable = true;
#ifdef Q_OS_WIN
        data->updateUrl = text(update, "windowsurl");
        data->updateHash = text(update, "windowshash");
#else
        // The installer for this platform when the service names one; the Windows installer
        // otherwise, which the update's archive check then refuses before anything is promised.
        const bool linuxFields = !text(update, "linuxurl").isEmpty();
        // The address and the hash are picked by the same test, so they always describe the same
        // installer, even when "linuxhash" is missing.
        data->updateUrl = text(update, linuxFields ? "linuxurl" : "windowsurl");
        data->updateHash = text(update, linuxFields ? "linuxhash" : "windowshash");
#endif
    }
}

QList<site> CloudReplies::readSites(const QByteArray &reply)
{
    QList<site> sites;
    for (const QJsonObject &element : arrayElements(reply))
        sites << site::fromJson(element);
    return sites;
}

QList<location> CloudReplies::readLocations(const QByteArray &reply)
{
    QList<location> locations;
    for (const QJsonObject &element : arrayElements(reply))
        locations << location::fromJson(element);
    return locations;
}

QList<alert_group> CloudReplies::readAlertGroups(const QByteArray &reply, bool receiveOnlyClient)
{
    QList<alert_group> groups;
    for (const QJsonObject &element : arrayElements(reply))
        groups << alert_group::fromJson(element, receiveOnlyClient);
    return groups;
}

QList<alert_info> CloudReplies::readActiveAlerts(const QByteArray &reply, bool *ok)
{
    // Judged on the whole reply, since an empty list from arrayElements would not tell "[]" from a
    // failure.
    if (ok)
        *ok = QJsonDocument::fromJson(reply).isArray();
    QList<alert_info> alerts;
    for (const QJsonObject &element : arrayElements(reply)) {
        alerts << alert_info::fromActiveAlert(element);
        // Checked after appending: of seven elements, five are converted and the last two are
        // never read.
        if (alerts.size() == 5)
            break;
    }
    return alerts;
}
