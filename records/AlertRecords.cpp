/*
 * Turns JSON objects from the server link and the cloud into plain records, and ISO times into
 * display text. The two alert readers fill different subsets of the same record, and whatever a
 * source does not supply keeps its default. No reader reports an error, so a caller has to check
 * for empty fields itself.
 */
#include "records/AlertRecords.h"

#include <QDateTime>
#include <QJsonValue>
#include <QLocale>

static QString text(const QJsonObject &object, const char *key)
{
    // A missing key or a value that is not a string gives the empty text.
    return object.value(QLatin1String(key)).toString();
}

alert_info alert_info::fromLinkPayload(const QJsonObject &payload)
{
    alert_info a;
    a.alertid = text(payload, "alertid");
    a.initid = text(payload, "initid");
    // Gives 0 when the key is missing or its value is not a whole number, the same as the field's
    // default.
    a.messagetype = payload.value(QLatin1String("messagetype")).toInt();
    a.clientid = text(payload, "clientid");
    a.clientname = text(payload, "clientname");
    a.message = text(payload, "message");
    a.confbridge = text(payload, "confbridge");
    a.locationid = text(payload, "locationid");
    a.locationname = text(payload, "locationname");
    a.alertgroupid = text(payload, "alertgroupid");
    a.alertgroupname = text(payload, "alertgroupname");
    a.chat = payload.value(QLatin1String("chat")).toBool();
    a.time = text(payload, "time");
    return a;
}

alert_info alert_info::fromActiveAlert(const QJsonObject &item)
{
    alert_info a;
    a.alertid = text(item, "alertid");
    a.initid = text(item, "initid");
    a.clientid = text(item, "clientid");
    a.clientname = text(item, "clientname");
    a.message = text(item, "message");
    a.sitename = text(item, "sitename");
    a.locationid = text(item, "locationid");
    a.locationname = text(item, "locationname");
    a.alertgroupid = text(item, "alertgroupid");
    a.alertgroupname = text(item, "alertgroupname");
    a.chat = item.value(QLatin1String("chat")).toBool();
    // The list names its time "inittime", while the link says "time"; messagetype stays 0 and
    // confbridge empty on this path.
    a.time = text(item, "inittime");
    return a;
}

site site::fromJson(const QJsonObject &object)
{
    // Filled by position, so the order must match the members' declaration order.
    return site { text(object, "id"), text(object, "name"), text(object, "sclih") };
}

location location::fromJson(const QJsonObject &object)
{
    return location { text(object, "id"), text(object, "name"), text(object, "siteid") };
}

void registerAlertRecordTypes()
{
    qRegisterMetaType<alert_info>("alert_info");
    qRegisterMetaType<QList<alert_info>>("QList<alert_info>");
}

QString localTimeText(const QString &isoTime)
{
    const QDateTime parsed = QDateTime::fromString(isoTime, Qt::ISODate);
    if (!parsed.isValid())
        return QString();
    // A time with an offset is converted: 14:30Z on a machine at UTC-5 shows as 09:30 AM. One
    // without an offset already counts as local and keeps its hour.
    return QLocale::c().toString(parsed.toLocalTime(), QStringLiteral("MM/dd/yy hh:mm AP"));
}
