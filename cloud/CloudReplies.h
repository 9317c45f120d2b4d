#pragma once

#include "cloud/ClientData.h"
#include "records/AlertGroup.h"
#include "records/AlertRecords.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// The records in the cloud service's replies, read from the reply bodies CloudApi::apiRequest returns
// (already unwrapped). A reply comes from outside: whatever the bytes, a reader gives records or
// none, never fails otherwise. Lists are JSON arrays of objects; an element that is not an object
// reads as an empty one.
namespace CloudReplies {

// The elements of the reply's array; none when the reply is empty, not JSON or not an array.
QList<QJsonObject> arrayElements(const QByteArray &reply);

// The client data as it may be logged: the two passwords left out wherever they stand.
QString clientDataForLog(const QByteArray &reply);

// The client data, element by element into *data (the last one's values stand). False when the reply
// lists no element; *data is then as it was.
bool readClientData(const QByteArray &reply, ClientData *data);

// The update check: every element names the update (the last one's stands) and makes it available.
void readUpdate(const QByteArray &reply, ClientData *data);

QList<site> readSites(const QByteArray &reply);
QList<location> readLocations(const QByteArray &reply);
QList<alert_group> readAlertGroups(const QByteArray &reply, bool receiveOnlyClient);

// At most the first five. ok, when given, tells a list the service gave (perhaps empty) from a reply
// that is no list.
QList<alert_info> readActiveAlerts(const QByteArray &reply, bool *ok = nullptr);

} // namespace CloudReplies
