#pragma once

#include "records/AlertGroup.h"
#include "records/AlertRecords.h"

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>

class AlertBar;
class AlertDispatch;
class AppUpdater;
class DialogPrompts;
class QAction;
class QMenu;
class Session;
class error_popup;
class sendalert;

// The client's one long-lived window: the small frameless bar that stays on top, dragged by its grip,
// with the notification-area icon and its menu beside it, and the host of the popups and dialogs. It
// owns the session and shows what the session reports. It also owns the helpers every other window
// uses to place itself, and the only ways the program ends or restarts.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    QPoint positionRelative(int width, int height) const;
    QPoint positionCenter(int width, int height) const;

    Session &session() const { return *m_session; }
    AlertBar *bar() const { return m_bar; }
    AlertDispatch *dispatch() const { return m_dispatch; }
    DialogPrompts *prompts() const { return m_prompts; }
    error_popup *errorPopup() const { return m_errorPopup; }
    sendalert *sendDialog() const;
    QString configDir() const { return m_configDir; }
    QString defaultConfigFile() const { return m_defaultConfigFile; }
    QString alertsFile() const;
    int busyCount() const;
    bool isDragging() const { return dragging; }
    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }
    QMenu *trayMenu() const { return m_trayMenu; }

    // The toolkit's pixmap cache, for the whole process (its default is 10 MiB).
    static constexpr int pixmapCacheKiB = 1024;

signals:
    void KillPopups();

public slots:
    void start();

    void checkWindowPosition();
    void resetPosition();
    void setLoadIcon(bool state);

    void menuChangeLoginClick();
    void changeLogin(bool DisAllowRelog);
    void menuExitClick();

    void AppExit(bool Failure);
    void RebootApp_NoRelog();
    void RebootApp_AllowRelog();

    QStringList LoadAlerts();
    void FileAlerts(QStringList alertID);

    // Options dialog from the tray menu.
    void menuSettingsClick();
    void settingsClosed();

    // The bar: built from the location's groups; a click on a group's button.
    void buildBar(const QList<alert_group> &groups);
    void newAlert(QString alertgroupid);
    void newAlertClosed();
    // The supervision tick calls this: a silent alert needs both of its clicks within one tick.
    void disarmSilentGroup() { armedSilentGroup.clear(); }
    // Shows the fatal-error page with these details, modally, then ends the program with exit code 1.
    void fatalErrorExit(QString details);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void prepareConfiguration();
    void buildTray();
    // The "no sound" mark on the bar and the tray's tooltip follow whether alerts can be heard.
    void showHeard(bool heard);
    void connectSession();
    void onSetupStarted();
    void onTick();
    void restart(const char *logText, const QStringList &arguments);
    QRect screenGeometry() const;
    QRect availableGeometry() const;

    AlertBar *m_bar = nullptr;
    AlertDispatch *m_dispatch = nullptr; // received alerts, their popups and the history
    DialogPrompts *m_prompts = nullptr;
    Session *m_session = nullptr;
    error_popup *m_errorPopup = nullptr; // one for the whole run
    AppUpdater *m_updater = nullptr;
    QPointer<sendalert> currentSendDialog;
    QString armedSilentGroup; // id of the silent group clicked once; empty when none
    bool m_settingsOpen = false;

    bool dragging = false;
    QPoint m_dragOffset;

    QString m_configDir;
    QString m_defaultConfigFile;
    QString m_appDir;
    QString m_appFileName;

    QSystemTrayIcon *m_trayIcon = nullptr;
    QMenu *m_trayMenu = nullptr;
    QAction *m_actionOptions = nullptr;
    QAction *m_actionChangeUser = nullptr;
    QAction *m_actionHistory = nullptr;
    QAction *m_actionResetPosition = nullptr;
    QAction *m_actionExit = nullptr;
};
