/*
 * Composes an alert from the sender, location and group; alertid and initid stay empty.
 */
#include "records/OutgoingAlert.h"

#include <QDateTime>

alert_info outgoingAlert(const QString &clientId, const QString &clientName, const location &from,
    const alert_group &group, const QString &message)
{
    alert_info alert;
    alert.clientid = clientId;
    alert.clientname = clientName;
    alert.message = message;
    alert.locationid = from.id;
    alert.locationname = from.name;
    alert.alertgroupid = group.id;
    alert.alertgroupname = group.name;
    // Qt's text format, not ISO 8601, so localTimeText gives empty text for it.
    alert.time = QDateTime::currentDateTime().toString(Qt::TextDate);
    return alert;
}
