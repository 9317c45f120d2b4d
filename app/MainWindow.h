#pragma once

#include "records/AlertRecords.h"

#include <QMainWindow>
#include <QPointer>
#include <QScopedPointer>
#include <QSystemTrayIcon>

class FileDownloader;
struct alert_group;
class QAction;
class QLabel;
class QMenu;
class QMovie;
class QPushButton;
class QSignalMapper;
class QTimer;
class settings;

namespace Ui {
class MainWindow;
}

// The client's one long-lived window: the small frameless bar that stays on top, dragged by its grip,
// with the notification-area icon and its menu beside it. It also owns the helpers every other window
// uses to place itself, the busy indicator, and the only ways the program ends or restarts.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    QPoint positionRelative(int width, int height) const;
    QPoint positionCenter(int width, int height) const;

    QString configDir() const { return m_configDir; }
    QString defaultConfigFile() const { return m_defaultConfigFile; }
    QString alertsFile() const;
    int busyCount() const { return m_busyCount; }
    bool isDragging() const { return dragging; }
    bool testMode() const { return m_testMode; }
    bool testAlwaysFail() const { return m_testAlwaysFail; }
    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }
    QMenu *trayMenu() const { return m_trayMenu; }

signals:
    void KillPopups();
    void LocationSet();
    void AlertClicked(QString type);

public slots:
    void checkWindowPosition();
    void resetPosition();
    void setLoadIcon(bool state);

    void menuChangeLoginClick();
    void changeLogin(bool DisAllowRelog);
    void menuExitClick();

    void AppExit(bool Failure);
    void RebootApp_NoRelog();
    void RebootApp_AllowRelog();

    void SetReceiveOnly(bool recvmode);
    void setTestMode(QString ip, QString port, QString alwaysFail);
    void setAutoRelog();
    void setIgnoreAutoLogin();

    QStringList LoadAlerts();
    void FileAlerts(QStringList alertID);

    // Session: login loop and link opening (app/MainWindowLogin.cpp).
public:
    void start();
    // Everything the login needs from the installation file; empty when usable, else what is wrong.
    static QString installationProblem();
    // Replaces the supervision timers' intervals (tests shorten them).
    void setSupervisionIntervals(int pingMs, int reconnectMs);
    bool isErrorActive() const { return errorActive; }
    int reconnectAttemptCount() const { return reconnectAttempts; }
    bool isSetupRunning() const { return setupRunning; }
public slots:
    void c_connectScript(bool changeUser, bool isReconnect);
    int c_initConnection(bool isReconnect);
    void establishConnections();
    void disestablishConnections();
    static QString SysVarQuery(QString search);

    // Session: setup steps and connection events (app/MainWindowSetup.cpp).
    void configureScript();
    void finishConnectScript();
    void Connected();
    void ConnFail(QString reason);
    void clearError();
    void reconnectTimerOut();
    void ForceReconnect();
    void Ping();

    // Session: location selection (app/MainWindowLocation.cpp).
    void pickLocation(bool forced, bool displayChanged);
    bool locationValidate(QString siteID, QString locationID);
    void locationPicked(site chosenSite, location chosenLocation);
    void locationNotPicked();
    void setLocation();

    // Options dialog from the tray menu.
    void menuSettingsClick();
    void settingsClosed();

private slots:
    void on_btnLocation_clicked();

    // Alert button bar and send-alert dialog (alerts/MainWindowBar.cpp).
public:
    // The supervision tick calls this: a silent alert needs both of its clicks within one tick.
    void disarmSilentGroup() { armedSilentGroup.clear(); }
    // Lays out the bar for these groups, fetching missing files: what dimUI does after its fetch.
    void buildBar(const QList<alert_group> &groups);
public slots:
    void dimUI();
    bool downloadFile(QString url, QString filepath, QString filename);
    void newAlert(QString alertgroupid);
    void newAlertClosed();
    // Shows the fatal-error page with these details, modally, then ends the program with exit code 1.
    void fatalErrorExit(QString details);
private:
    void removeBar();
    QList<QPointer<QPushButton>> m_barButtons;
    QList<QPointer<QLabel>> silentMarkers;
    QPointer<QSignalMapper> m_barMapper;
    int m_barBuild = 0;              // counts builds, so that an outrun build stops
    QString armedSilentGroup;        // id of the silent group clicked once; empty when none
    bool sendDialogOpen = false;
    QList<QMetaObject::Connection> m_sendDialogConnections;
    QPointer<FileDownloader> currentDownloader;
    // End of the alert button bar block.

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void prepareConfiguration();
    void buildTray();
    void restart(const char *logText, const QStringList &arguments);
    void showFatalPage(const QString &details);
    bool useStoredLocationWithoutAsking();
    int forceLogout(bool isReconnect, bool adFailExit);
    QRect screenGeometry() const;
    QRect availableGeometry() const;

    QScopedPointer<Ui::MainWindow> ui;

    int m_busyCount = 0;
    QMovie *m_loadingMovie = nullptr;
    bool dragging = false;
    QPoint m_dragOffset;

    bool autoRelog = false;       // cancelling the first login box restarts the program
    bool ignoreAutoLogin = false; // this run uses neither the stored nor the directory login
    bool m_testMode = false;
    bool m_testAlwaysFail = false;

    QString m_tempDir;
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

    // Session state.
    bool errorActive = false;     // a link failure episode is being handled
    int reconnectAttempts = 0;
    bool setupRunning = false;
    bool m_reconnected = false;
    bool m_settingsOpen = false;
    bool m_loginBoxOpen = false;
    bool m_locationDialogOpen = false;
    bool m_locationRequested = false;
    QPointer<settings> m_locationPage;
    QTimer *pingTimer = nullptr;      // 2.5 s supervision tick
    QTimer *reconnectTimer = nullptr; // 10 s, single-shot, during a failure episode
};
