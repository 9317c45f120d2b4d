#pragma once

#include "records/AlertRecords.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QString>
#include <functional>

class AlertBar;
class AudioOutputCheck;
class AllScreensPopup;
class QMediaPlayer;
class QScreen;
class QWidget;
class Session;
class alert_mini_popup;
class alert_popup;
class history;

// Where the alert windows go. The host's own helpers, handed in so that this layer needs no main window.
struct PopupPlacement
{
    std::function<QPoint(int, int)> center; // a window of this size centred on the primary screen
    std::function<QPoint(int, int)> besideBar; // beside the bar, on the side facing the screen's middle
    std::function<QRect()> availableArea; // the available geometry of the host's screen
};

// Everything that happens to an alert that reaches this client: the duplicate filter, its group, its
// sound, the mini or the full popup at the next cascade place, and the record of it (the history list
// and the alerts file). Also the history window and the check, after every setup, for alerts that
// arrived while the client was away.
//
// An alert without an id (missing, or not a text) is shown and sounded like any other, but it cannot be
// told from another: it is never a duplicate, never filed and has no chat. A small popup's alert counts
// for the duplicate filter from the moment its strip shows. Alerts that arrive before the first group
// list are held and dispatched, in the order they came, once the groups are known. The offline check
// keeps the alerts received while its request waited.
//
// Popups, mini popups and the history window are children of the host and delete themselves once
// torn down; nothing here keeps a bare pointer to one. Each sound starts at once on a player of its
// own; while sounds overlap the players are few and reused, and once none plays they are deleted. Only the
// history list, its id set and the alerts file grow with the alerts received.
//
// Where the installation asks for it ("s_allscreens", and the person has not turned it off), every
// full popup shows on every screen: a copy per screen, centred there, each screen cascading its own
// copies as the one screen does otherwise. A screen plugged in gets a copy of every open alert, in
// the order they opened; a screen taken away takes its copies, never an alert.
class AlertDispatch : public QObject
{
    Q_OBJECT

public:
    AlertDispatch(QWidget *host, const Session &session, AlertBar *bar, QString configDir, QString alertsFile,
        PopupPlacement placement);
    ~AlertDispatch() override;

    const QList<alert_info> &historyAlerts() const { return m_historyAlerts; }
    const QList<QPoint> &popupPositions() const { return m_popupPositions; }
    // Found by offline checks and not shown yet.
    const QList<alert_info> &offlineAlerts() const { return m_offlineAlerts; }
    bool isHistoryOpen() const { return historyOpen; }
    history *historyWindow() const;
    // Alert popups on screen.
    int openPopups() const;
    // Sounds still playing.
    int playingSounds() const;
    // Whether sounds can be heard: looked at when this starts and before each sound; a failed sound
    // counts as not heard.
    AudioOutputCheck *audioOutput() const { return m_audio; }
    // Whether full popups go on every screen now (the installation allows it and the person did not
    // turn it off).
    static bool allScreensWanted();
    // Alerts shown on every screen, oldest first.
    QList<AllScreensPopup *> onEveryScreen() const;
    // The places handed out on this screen, most recent last.
    QList<QPoint> screenCascade(QScreen *screen) const { return m_screenCascades.value(screen); }
    // The next place on a screen, after these: the first centred on the screen, each further one a
    // step right of and below the last, and one that would leave the available area starts again at
    // its top-left corner.
    static QPoint nextOnScreen(
        const QList<QPoint> &placed, const QRect &screen, const QRect &available, const QSize &size);

    static constexpr int cascadeStep = 25;
    // Players, and so sounds playing at once; a further sound cuts the oldest short.
    static constexpr int maxSounds = 8;

signals:
    // Dismisses every popup of a flood test.
    void KillPopups();
    // A sound of this file starts on this player now (reused while other sounds play, deleted once
    // none does).
    void soundStarted(QMediaPlayer *player, const QString &path);

public slots:
    void incomingAlert(alert_info newalert, bool Mini);
    void incomingAlertClosed(alert_popup *popup);
    QPoint cascadeAlertPopup(QRect alert);

    void showHistory();
    void historyClosed();
    void oldAlert(alert_info oldalert);
    void HistoryLogQuery(QList<alert_info> history_events);
    void ShowOldAlerts();
    // The session asks for the active alerts: alerts recorded until the answer stay in the history.
    void activeAlertsRequested();
    // The group list is known: held alerts go out.
    void groupsKnown();

private:
    void playSound(const QString &path);
    void soundEnded(QMediaPlayer *player, quint64 playback, bool failed);
    QPixmap groupImage(const QString &icon) const;
    void record(const alert_info &alert);
    // Everything after the duplicate filter: the group, the sound, the strip or the popup, the record.
    void dispatch(alert_info newalert, bool Mini);
    void stripClicked(alert_info alert);
    bool isKnown(const QString &initid) const;
    void replaceHistory(const QList<alert_info> &alerts);
    void showOnEveryScreen(const alert_info &alert, const QPixmap &image, bool old, bool noFlash);
    QPoint placeOnScreen(QScreen *screen, const QSize &size);
    void everyScreenClosed(AllScreensPopup *popups);
    void screenAdded(QScreen *screen);
    void screenRemoved(QScreen *screen);

    QWidget *m_host;
    const Session &m_session;
    QPointer<AlertBar> m_bar;
    QString m_configDir;
    QString m_alertsFile;
    PopupPlacement m_placement;

    AudioOutputCheck *m_audio;
    QList<QMediaPlayer *> m_players; // at most maxSounds, made when needed and reused
    QList<QMediaPlayer *> m_playing; // those playing now, oldest first
    QHash<QMediaPlayer *, quint64> m_playback; // the playback each player runs now
    QHash<QMediaPlayer *, QString> m_soundPaths;
    quint64 m_playbacks = 0;
    QList<alert_info> m_historyAlerts;
    QSet<QString> m_historyIds; // upper-cased initids of m_historyAlerts: the duplicate filter
    QSet<QString> m_pendingIds; // upper-cased initids of strips not clicked yet and of held alerts
    QList<QPair<alert_info, bool>> m_held; // received before the first group list, with the mini flag
    bool m_groupsKnown = false;
    bool m_activeAlertsAwaited = false;
    QList<alert_info> m_liveWhileAwaited; // recorded while the active alerts were asked for
    QList<QPoint> m_popupPositions; // handed to open popups, most recent last
    QList<QPointer<AllScreensPopup>> m_onEveryScreen; // open, oldest first
    QHash<QScreen *, QList<QPoint>> m_screenCascades; // handed to their copies, most recent last
    QList<alert_info> m_offlineAlerts;
    QPointer<alert_mini_popup> m_offlineNotice; // "Alerts received while offline", until clicked
    bool historyOpen = false;
    QPointer<history> historyDialog;
};
