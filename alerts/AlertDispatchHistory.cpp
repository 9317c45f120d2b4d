// The history window and the check for alerts that arrived while the client was away.
#include "alerts/AlertDispatch.h"
#include "alerts/alert_mini_popup.h"
#include "alerts/alert_popup.h"
#include "alerts/history.h"
#include "records/AlertsFile.h"
#include "session/Session.h"

#include <QDebug>
#include <QSet>
#include <QWidget>
#include <utility>

history *AlertDispatch::historyWindow() const
{
    return historyDialog;
}

void AlertDispatch::showHistory()
{
    if (historyOpen || m_session.state().firstConnect)
        return;
    qDebug() << "Showing history";
    auto *window = new history(m_host, m_session.state().alertGroups, m_configDir);
    historyDialog = window;
    window->populate(m_historyAlerts);
    window->move(m_placement.besideBar(window->width(), window->height()));
    connect(window, &history::oldAlert, this, &AlertDispatch::oldAlert);
    connect(window, &QObject::destroyed, this, &AlertDispatch::historyClosed);
    window->show();
    historyOpen = true;
}

void AlertDispatch::historyClosed()
{
    qDebug() << "History closed";
    historyOpen = false;
}

void AlertDispatch::oldAlert(alert_info oldalert)
{
    QPixmap image;
    const QString wanted = oldalert.alertgroupid.toUpper();
    for (const alert_group &group : m_session.state().alertGroups) {
        qDebug() << group.id;
        if (group.id.toUpper() == wanted) {
            image = groupImage(group.icon);
            break;
        }
    }
    if (allScreensWanted()) {
        showOnEveryScreen(oldalert, image, true, false);
        return;
    }
    auto *popup = new alert_popup(
        m_host, oldalert, image, true, false, AlertChatSettings::forClient(m_session.state().client));
    connect(popup, &alert_popup::closed, this, &AlertDispatch::incomingAlertClosed);
    popup->move(cascadeAlertPopup(QRect(0, 0, popup->width(), popup->height())));
    popup->show();
}

void AlertDispatch::replaceHistory(const QList<alert_info> &alerts)
{
    m_historyAlerts = alerts;
    m_historyIds.clear();
    for (const alert_info &alert : alerts) {
        if (!alert.initid.isEmpty())
            m_historyIds.insert(alert.initid.toUpper());
    }
    // Received live while the service's answer was awaited, and so perhaps not in it: kept.
    for (const alert_info &alert : std::exchange(m_liveWhileAwaited, {})) {
        if (alert.initid.isEmpty() || !m_historyIds.contains(alert.initid.toUpper())) {
            m_historyAlerts.append(alert);
            if (!alert.initid.isEmpty())
                m_historyIds.insert(alert.initid.toUpper());
        }
    }
    m_activeAlertsAwaited = false;
}

void AlertDispatch::activeAlertsRequested()
{
    m_activeAlertsAwaited = true;
    m_liveWhileAwaited.clear();
}

void AlertDispatch::HistoryLogQuery(QList<alert_info> history_events)
{
    qDebug() << "Comparing alerts with history";
    const QStringList filed = AlertsFile::load(m_alertsFile);
    qDebug() << "1";
    qDebug() << history_events.size();
    qDebug() << "1a";
    // Ids in any letter case name the same alert, as in the duplicate filter.
    QSet<QString> known;
    for (const QString &line : filed)
        known.insert(line.toUpper());

    QStringList newIds;
    QList<alert_info> found;
    for (const alert_info &event : qAsConst(history_events)) {
        qDebug() << "2";
        const QString id = event.initid.toUpper();
        if (known.contains(id)) {
            qDebug() << "4";
            continue;
        }
        // Without an id it cannot be told whether it was seen; a strip still waiting is being seen.
        if (id.isEmpty() || m_pendingIds.contains(id)) {
            qDebug() << "Not announced as offline" << event.initid;
            continue;
        }
        // Listed twice in one answer: announced once.
        known.insert(id);
        found.append(event);
        newIds.append(event.initid);
    }

    if (!found.isEmpty()) {
        m_offlineAlerts.append(found);
        // One notice at a time: a notice still waiting shows these too when it is clicked.
        if (!m_offlineNotice) {
            auto *notice = new alert_mini_popup(m_host, alert_info());
            m_offlineNotice = notice;
            notice->move(m_placement.besideBar(notice->width(), notice->height()));
            connect(notice, &QObject::destroyed, this, &AlertDispatch::ShowOldAlerts);
            notice->messageOnly(QStringLiteral("Alerts received while offline"));
            notice->show();
        }
    }
    if (!newIds.isEmpty())
        AlertsFile::append(m_alertsFile, newIds);

    replaceHistory(history_events);
}

void AlertDispatch::ShowOldAlerts()
{
    // Each alert found offline is shown once: a later check announces only what it finds itself.
    const QList<alert_info> alerts = std::exchange(m_offlineAlerts, {});
    for (const alert_info &alert : alerts)
        oldAlert(alert);
}
