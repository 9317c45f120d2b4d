#pragma once

#include <QJsonObject>
#include <QString>

// One alert group of the chosen location: a button on the bar, its image and its sound.
struct alert_group
{
    QString id;
    QString name;
    QString icon; // file name of the button image on the file server
    QString audio; // file name of the alert sound; empty for none
    bool silent = false;
    bool receiveonly = false;

    // A receive-only client gets every group as receive-only and never silent, whatever the
    // service says.
    static alert_group fromJson(const QJsonObject &object, bool receiveOnlyClient);
};
