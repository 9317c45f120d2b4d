#pragma once

#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

// One alert: as received on the server link, as listed by the cloud's active alerts, or as composed
// by the send-alert dialog. The initiation id `initid` is its key everywhere in the client.
struct alert_info
{
    QString alertid;
    QString initid;
    qint32 messagetype = 0;
    QString clientid;
    QString clientname;
    QString message;
    QString confbridge;
    QString sitename;
    QString locationid;
    QString locationname;
    QString alertgroupid;
    QString alertgroupname;
    bool chat = false;
    QString time;

    // From the payload of the link's "alert" signal.
    static alert_info fromLinkPayload(const QJsonObject &payload);
    // From one item of the cloud's active-alerts list.
    static alert_info fromActiveAlert(const QJsonObject &item);
};

struct site
{
    QString id;
    QString name;
    QString sclih; // client handler address: host, colon, port

    static site fromJson(const QJsonObject &object);
};

struct location
{
    QString id;
    QString name;
    QString siteid;

    static location fromJson(const QJsonObject &object);
};

Q_DECLARE_METATYPE(alert_info)
Q_DECLARE_METATYPE(QList<alert_info>)

// Registers the records with the meta-type system so that queued signals can carry them.
void registerAlertRecordTypes();

// An ISO 8601 time as the client shows times to a person: local time, "MM/dd/yy hh:mm AP" (AM and PM
// in English whatever the machine's language). Empty when the text is not such a time.
QString localTimeText(const QString &isoTime);
