#pragma once

#include "TestConfig.h"
#include "chat/pubnub_qt.h"
#include "core/EventWait.h"
#include "support/SandboxProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QUrlQuery>

namespace ChatFixture {

// The chat keys of the installation the sandbox and the clients share.
inline QString publishKey()
{
    return QSettings(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat)
        .value(QStringLiteral("s_chatpub"))
        .toString();
}
inline QString subscribeKey()
{
    return QSettings(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat)
        .value(QStringLiteral("s_chatsub"))
        .toString();
}
// A demo customer's system id, lower-cased: an authorisation key the sandbox accepts.
inline QString authKey()
{
    return QStringLiteral("sys-demo-0001");
}

// Waits for the transaction a call started; the call's own result when it did not start one.
inline pubnub_res finish(pubnub_qt &client, pubnub_res started, int limitMs = 15000)
{
    if (started != PNR_STARTED)
        return started;
    pubnub_res result = PNR_STARTED;
    EventWait wait;
    wait.on(&client, &pubnub_qt::outcome, [&result](pubnub_res res) { result = res; });
    wait.timeout(limitMs);
    wait.exec();
    return result;
}

// The requests the sandbox's chat service has seen from number `since` on.
inline QJsonArray requestsSince(SandboxProcess &sandbox, int since)
{
    return sandbox.control("GET", QStringLiteral("/chat/requests?since=%1").arg(since))
        .json()
        .value(QLatin1String("entries"))
        .toArray();
}
inline int requestTotal(SandboxProcess &sandbox)
{
    return sandbox.control("GET", QStringLiteral("/chat/requests"))
        .json()
        .value(QLatin1String("total"))
        .toInt();
}

inline QJsonArray messagesOn(SandboxProcess &sandbox, const QString &channel)
{
    const SandboxProcess::Reply reply = sandbox.control("GET",
        QStringLiteral("/chat/messages?channel=") + QString::fromLatin1(QUrl::toPercentEncoding(channel)));
    return QJsonDocument::fromJson(reply.body).array();
}

} // namespace ChatFixture
