/*
 * Builds an alert group from a JSON object; a missing key or wrongly typed value becomes empty
 * text or false.
 */
#include "records/AlertGroup.h"

#include <QJsonValue>

alert_group alert_group::fromJson(const QJsonObject &object, bool receiveOnlyClient)
{
    alert_group group;
    group.id = object.value(QLatin1String("id")).toString();
    group.name = object.value(QLatin1String("name")).toString();
    group.icon = object.value(QLatin1String("icon")).toString();
    group.audio = object.value(QLatin1String("audio")).toString();
    if (receiveOnlyClient) {
        group.receiveonly = true;
        group.silent = false;
    } else {
        // Only a JSON boolean counts here: the text "true" or the number 1 reads as false.
        group.receiveonly = object.value(QLatin1String("receiveonly")).toBool();
        group.silent = object.value(QLatin1String("silent")).toBool();
    }
    return group;
}
