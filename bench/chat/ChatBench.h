#pragma once

#include "TestConfig.h"
#include "alerts/alert_popup.h"
#include "chat/ChatFixture.h"
#include "support/SandboxProcess.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>
#include <QTest>
#include <QUuid>
#include <cstdio>

namespace ChatBench {

// The client's debug log is formatted as always but not printed, so the terminal does not set the pace.
inline void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// The number after an option on the command line ("--runs 5"), or the fallback without the option.
inline int optionValue(const QStringList &args, const char *name, int fallback)
{
    const int at = args.indexOf(QLatin1String(name));
    return at >= 0 ? args.value(at + 1).toInt() : fallback;
}

// A popup of an alert with chat on this channel, speaking as this client, against the sandbox.
inline alert_popup *openPopup(
    SandboxProcess &sandbox, const QString &channel, const QString &name, const QString &id)
{
    const QSettings installation(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat);
    alert_info alert;
    alert.alertid = QStringLiteral("A-") + channel;
    alert.initid = channel;
    alert.clientname = QStringLiteral("Front Office");
    alert.message = QStringLiteral("Lockdown");
    alert.alertgroupname = QStringLiteral("Lockdown");
    alert.chat = true;
    alert.time = QStringLiteral("2026-12-15T14:00:00Z");
    const AlertChatSettings chat { name, id, QStringLiteral("SYS-DEMO-0001"), sandbox.chatOrigin(),
        installation.value(QStringLiteral("s_chatpub")).toString(),
        installation.value(QStringLiteral("s_chatsub")).toString() };
    auto *popup = new alert_popup(nullptr, alert, QPixmap(), false, true, chat);
    popup->show();
    return popup;
}

// The chat service's request log, as the tests read it.
using ChatFixture::requestsSince;
using ChatFixture::requestTotal;

// Waits until the service holds a long poll of every one of these clients (their chats are live).
inline bool waitLive(SandboxProcess &sandbox, QStringList ids, int since, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!ids.isEmpty() && timer.elapsed() < limitMs) {
        for (const QJsonValue &entry : requestsSince(sandbox, since)) {
            if (entry[QLatin1String("kind")].toString() == QLatin1String("subscribe")
                && !entry[QLatin1String("tt")].toString().isEmpty())
                ids.removeAll(entry[QLatin1String("uuid")].toString());
        }
        QTest::qWait(100);
    }
    return ids.isEmpty();
}

inline QString newChannel()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

} // namespace ChatBench
