#include "alerts/AlertDispatch.h"

#include "alerts/AlertBar.h"
#include "alerts/AllScreensPopup.h"
#include "alerts/AudioOutputCheck.h"
#include "alerts/alert_mini_popup.h"
#include "alerts/alert_popup.h"
#include "alerts/history.h"
#include "cloud/FileDownloader.h"
#include "core/ConfigStore.h"
#include "records/AlertsFile.h"
#include "session/Session.h"

#include <QDebug>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <utility>

namespace {

bool userFlag(const QString &key)
{
    return userSettings && userSettings->value(key).toBool();
}

const alert_group *findGroup(const QList<alert_group> &groups, const QString &groupId)
{
    const QString wanted = groupId.toUpper();
    for (const alert_group &group : groups) {
        if (group.id.toUpper() == wanted)
            return &group;
    }
    return nullptr;
}

} // namespace

AlertDispatch::AlertDispatch(QWidget *host, const Session &session, AlertBar *bar, QString configDir,
    QString alertsFile, PopupPlacement placement)
    : QObject(host)
    , m_host(host)
    , m_session(session)
    , m_bar(bar)
    , m_configDir(std::move(configDir))
    , m_alertsFile(std::move(alertsFile))
    , m_placement(std::move(placement))
    , m_audio(new AudioOutputCheck(this))
{
    m_audio->check();
    connect(qGuiApp, &QGuiApplication::screenAdded, this, &AlertDispatch::screenAdded);
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &AlertDispatch::screenRemoved);
}

AlertDispatch::~AlertDispatch() = default;

int AlertDispatch::openPopups() const
{
    int open = 0;
    const QList<alert_popup *> popups
        = m_host->findChildren<alert_popup *>(QString(), Qt::FindDirectChildrenOnly);
    for (const alert_popup *popup : popups)
        open += popup->isVisible() ? 1 : 0;
    return open;
}

int AlertDispatch::playingSounds() const
{
    return m_playing.size();
}

QPixmap AlertDispatch::groupImage(const QString &icon) const
{
    // The name comes from the service: only a plain file name inside the folder is read.
    const QString path = m_configDir + icon;
    QPixmap image;
    if (!FileDownloader::isPlainFileName(icon) || !image.load(path)) {
        qDebug().noquote() << "Unable to load image" << path;
        return QPixmap();
    }
    return image;
}

bool AlertDispatch::isKnown(const QString &initid) const
{
    const QString id = initid.toUpper();
    return m_historyIds.contains(id) || m_pendingIds.contains(id);
}

void AlertDispatch::incomingAlert(alert_info newalert, bool Mini)
{
    if (newalert.initid.isEmpty()) {
        // Nothing tells it from another: shown every time, never filed, and without a chat channel.
        qDebug() << "Alert without an id" << newalert.alertgroupid << newalert.clientname;
        newalert.chat = false;
    } else if (isKnown(newalert.initid)) {
        return;
    }

    if (!m_groupsKnown && m_session.state().alertGroups.isEmpty()) {
        qDebug() << "Alert held until the groups are known" << newalert.initid;
        m_held.append({ newalert, Mini });
        if (!newalert.initid.isEmpty())
            m_pendingIds.insert(newalert.initid.toUpper());
        return;
    }
    dispatch(newalert, Mini);
}

void AlertDispatch::groupsKnown()
{
    m_groupsKnown = true;
    const QList<QPair<alert_info, bool>> held = std::exchange(m_held, {});
    for (const auto &[alert, mini] : held) {
        qDebug() << "Dispatching held alert" << alert.initid;
        m_pendingIds.remove(alert.initid.toUpper());
        dispatch(alert, mini);
    }
}

void AlertDispatch::stripClicked(alert_info alert)
{
    m_pendingIds.remove(alert.initid.toUpper());
    dispatch(alert, false);
}

void AlertDispatch::dispatch(alert_info newalert, bool Mini)
{
    const SessionState &state = m_session.state();
    const alert_group *found = findGroup(state.alertGroups, newalert.alertgroupid);
    if (!found) {
        qDebug() << "Invalid Alert Type" << newalert.alertgroupid;
        return;
    }
    const alert_group group = *found;

    if (group.silent) {
        qDebug() << "Silent alert received" << newalert.alertgroupname;
        if (m_bar)
            m_bar->showAlertSent();
        // Received like any other: a later offline check must not announce it again.
        record(newalert);
        return;
    }

    if (!group.audio.isEmpty() && !userFlag(ConfigKey::Muted)) {
        // Played whatever the look finds: it may miss an output that works, and a sound tried costs nothing.
        m_audio->checkBeforeSound();
        if (FileDownloader::isPlainFileName(group.audio)) {
            playSound(m_configDir + group.audio);
        } else {
            qDebug() << "Sound failed" << group.audio << "not a plain file name";
            m_audio->soundFailed();
        }
    }

    if (Mini) {
        auto *mini = new alert_mini_popup(m_host, newalert);
        // From now on the same id is a duplicate, and no offline notice announces it.
        if (!newalert.initid.isEmpty())
            m_pendingIds.insert(newalert.initid.toUpper());
        connect(mini, &alert_mini_popup::MiniAlertClosed, this,
            [this](const alert_info &alert) { stripClicked(alert); });
        mini->move(m_placement.besideBar(mini->width(), mini->height()));
        mini->show();
        return;
    }

    const QPixmap image = groupImage(group.icon);

    const QString locationId = newalert.locationid.toUpper();
    for (const location &place : state.locationList) {
        if (place.id.toUpper() != locationId)
            continue;
        for (const site &s : state.siteList) {
            if (s.id.toUpper() == place.siteid.toUpper()) {
                newalert.sitename = s.name;
                break;
            }
        }
        break;
    }

    record(newalert);

    if (state.floodMode && state.suppressPopups)
        return;

    const bool flashing = userFlag(ConfigKey::Flashing) && !state.floodMode;
    if (allScreensWanted()) {
        showOnEveryScreen(newalert, image, false, !flashing);
        return;
    }
    auto *popup = new alert_popup(
        m_host, newalert, image, false, !flashing, AlertChatSettings::forClient(state.client));
    connect(popup, &alert_popup::closed, this, &AlertDispatch::incomingAlertClosed);
    if (state.floodMode)
        connect(this, &AlertDispatch::KillPopups, popup, &alert_popup::dismiss);
    popup->move(cascadeAlertPopup(QRect(0, 0, popup->width(), popup->height())));
    popup->show();
}

void AlertDispatch::record(const alert_info &alert)
{
    if (!alert.initid.isEmpty() && m_historyIds.contains(alert.initid.toUpper()))
        return; // listed meanwhile by an offline check
    m_historyAlerts.append(alert);
    if (m_activeAlertsAwaited)
        m_liveWhileAwaited.append(alert);
    if (historyOpen && historyDialog)
        historyDialog->populate(m_historyAlerts);
    if (alert.initid.isEmpty())
        return;
    m_historyIds.insert(alert.initid.toUpper());
    AlertsFile::append(m_alertsFile, { alert.initid });
}

void AlertDispatch::playSound(const QString &path)
{
    qDebug().noquote() << "Playing Sound" << path;
    // While sounds overlap, players are few and reused: each holds a media pipeline, and the media
    // framework keeps part of every pipeline it made, so a new player per alert of a flood would grow
    // with the alerts. Every alert's sound still starts at once: on an idle player, on a new one while
    // there are fewer than maxSounds, or else on the one whose sound started first, which is cut short.
    QMediaPlayer *player = nullptr;
    for (QMediaPlayer *candidate : qAsConst(m_players)) {
        if (!m_playing.contains(candidate)) {
            player = candidate;
            break;
        }
    }
    if (!player && m_players.size() < maxSounds) {
        player = new QMediaPlayer(this);
        m_players.append(player);
        connect(player, &QMediaPlayer::mediaStatusChanged, this,
            [this, player](QMediaPlayer::MediaStatus status) {
                if (status == QMediaPlayer::EndOfMedia) {
                    soundEnded(player, m_playback.value(player), false);
                } else if (status == QMediaPlayer::InvalidMedia) {
                    // The error, with its text, follows this status; wait for it, but not for ever.
                    const quint64 playback = m_playback.value(player);
                    QTimer::singleShot(
                        0, player, [this, player, playback] { soundEnded(player, playback, true); });
                }
            });
        connect(player, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error), this,
            [this, player](QMediaPlayer::Error) { soundEnded(player, m_playback.value(player), true); });
    }
    if (!player) {
        player = m_playing.takeFirst();
        qDebug() << "Sound cut short: too many at once";
        player->stop();
    }
    m_playing.append(player);
    m_playback.insert(player, ++m_playbacks);
    m_soundPaths.insert(player, path);
    player->setMedia(QUrl::fromLocalFile(path));
    player->setVolume(100);
    emit soundStarted(player, path);
    player->play();
}

void AlertDispatch::soundEnded(QMediaPlayer *player, quint64 playback, bool failed)
{
    // Once per playback: a late report of a sound that was cut short or already ended is not this one's.
    if (m_playback.value(player) != playback || !m_playing.removeOne(player))
        return;
    if (failed) {
        qDebug().noquote() << "Sound failed" << m_soundPaths.value(player) << player->errorString();
        m_audio->soundFailed();
    }
    if (!m_playing.isEmpty())
        return;
    // Silence: the players go, and the next sound opens the audio output afresh (a device plugged in
    // or out since then is the one it finds).
    for (QMediaPlayer *idle : qAsConst(m_players))
        idle->deleteLater();
    m_players.clear();
    m_playback.clear();
    m_soundPaths.clear();
}

QPoint AlertDispatch::cascadeAlertPopup(QRect alert)
{
    const int w = alert.width();
    const int h = alert.height();
    QPoint result;
    if (m_popupPositions.isEmpty()) {
        result = m_placement.center(w, h);
    } else {
        const QPoint last = m_popupPositions.last();
        const QRect available = m_placement.availableArea();
        const int x = last.x() + cascadeStep;
        const int y = last.y() + cascadeStep;
        // A popup that would leave the screen starts a new cascade in the corner.
        if (x + w > available.width() || y + h > available.height())
            result = QPoint(0, 0);
        else
            result = QPoint(x, y);
    }
    m_popupPositions.append(result);
    return result;
}

void AlertDispatch::incomingAlertClosed(alert_popup *popup)
{
    qDebug() << "Alert popup closed";
    if (!popup)
        return;
    // Once only: a second dismissal before the popup is gone must not give back a second place.
    disconnect(popup, &alert_popup::closed, this, &AlertDispatch::incomingAlertClosed);
    disconnect(this, &AlertDispatch::KillPopups, popup, &alert_popup::dismiss);
    popup->finishDismiss();
    // The most recent place, whichever popup closed.
    if (!m_popupPositions.isEmpty())
        m_popupPositions.removeLast();
}

bool AlertDispatch::allScreensWanted()
{
    // The person's choice counts only where the installation offers it, and is on until unticked.
    return configSettings && configSettings->value(ConfigKey::AllScreens).toBool()
        && (!userSettings || userSettings->value(ConfigKey::UserAllScreens, true).toBool());
}

QList<AllScreensPopup *> AlertDispatch::onEveryScreen() const
{
    QList<AllScreensPopup *> list;
    for (const QPointer<AllScreensPopup> &popups : m_onEveryScreen) {
        if (popups)
            list << popups;
    }
    return list;
}

QPoint AlertDispatch::nextOnScreen(
    const QList<QPoint> &placed, const QRect &screen, const QRect &available, const QSize &size)
{
    if (placed.isEmpty()) {
        const QPoint c = screen.center();
        return QPoint(int(c.x() - 0.5 * size.width()), int(c.y() - 0.5 * size.height()));
    }
    const QPoint next = placed.last() + QPoint(cascadeStep, cascadeStep);
    // Measured against this screen's own area: a copy must never wander onto the next screen.
    if (next.x() + size.width() > available.x() + available.width()
        || next.y() + size.height() > available.y() + available.height())
        return available.topLeft();
    return next;
}

QPoint AlertDispatch::placeOnScreen(QScreen *screen, const QSize &size)
{
    QList<QPoint> &placed = m_screenCascades[screen];
    const QPoint result = nextOnScreen(placed, screen->geometry(), screen->availableGeometry(), size);
    placed.append(result);
    return result;
}

void AlertDispatch::showOnEveryScreen(const alert_info &alert, const QPixmap &image, bool old, bool noFlash)
{
    auto *popups = new AllScreensPopup(
        m_host, alert, image, old, noFlash, AlertChatSettings::forClient(m_session.state().client), this);
    m_onEveryScreen.append(popups);
    connect(popups, &AllScreensPopup::closed, this, &AlertDispatch::everyScreenClosed);
    if (m_session.state().floodMode)
        connect(this, &AlertDispatch::KillPopups, popups, &AllScreensPopup::dismiss);
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *screen : screens)
        popups->addCopy(screen, [this, screen](const QSize &size) { return placeOnScreen(screen, size); });
    popups->startChat();
}

void AlertDispatch::everyScreenClosed(AllScreensPopup *popups)
{
    qDebug() << "Alert popup closed";
    if (!popups)
        return;
    disconnect(popups, &AllScreensPopup::closed, this, &AlertDispatch::everyScreenClosed);
    disconnect(this, &AlertDispatch::KillPopups, popups, &AllScreensPopup::dismiss);
    // The most recent place on each screen that showed it, whichever alert closed.
    const QList<QScreen *> screens = popups->screens();
    for (QScreen *screen : screens) {
        QList<QPoint> &placed = m_screenCascades[screen];
        if (!placed.isEmpty())
            placed.removeLast();
    }
    m_onEveryScreen.removeAll(popups);
    popups->finishDismiss();
}

void AlertDispatch::screenAdded(QScreen *screen)
{
    // A new screen starts its own cascade (a screen object may reuse a removed one's address).
    m_screenCascades.remove(screen);
    const QList<AllScreensPopup *> open = onEveryScreen();
    if (open.isEmpty())
        return;
    qDebug() << "Screen added" << screen->name() << "alerts to copy" << open.size();
    for (AllScreensPopup *popups : open) {
        if (popups->copyOn(screen))
            continue;
        popups->addCopy(screen, [this, screen](const QSize &size) { return placeOnScreen(screen, size); });
    }
}

void AlertDispatch::screenRemoved(QScreen *screen)
{
    const QList<AllScreensPopup *> open = onEveryScreen();
    m_screenCascades.remove(screen);
    if (open.isEmpty())
        return;
    qDebug() << "Screen removed" << screen->name() << "open alerts" << open.size();
    QScreen *remaining = nullptr;
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *candidate : screens) {
        if (candidate != screen) {
            remaining = candidate;
            break;
        }
    }
    for (AllScreensPopup *popups : open) {
        if (!popups->screens().contains(screen))
            continue;
        if (popups->copies() > 1) {
            popups->removeCopy(screen);
        } else if (remaining) {
            // Its only copy: the alert stays in sight, on a screen that is left.
            const alert_popup *copy = popups->copyOn(screen);
            popups->moveCopy(screen, remaining, placeOnScreen(remaining, copy ? copy->size() : QSize()));
        }
    }
}
