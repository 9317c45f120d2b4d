#pragma once

#include <QMainWindow>
#include <QScopedPointer>
#include <QSystemTrayIcon>

class QAction;
class QMenu;
class QMovie;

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
    bool isDragging() const { return m_dragging; }
    bool autoRelog() const { return m_autoRelog; }
    bool ignoreAutoLogin() const { return m_ignoreAutoLogin; }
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

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void prepareConfiguration();
    void buildTray();
    void restart(const char *logText, const QStringList &arguments);
    QRect screenGeometry() const;
    QRect availableGeometry() const;

    QScopedPointer<Ui::MainWindow> ui;

    int m_busyCount = 0;
    QMovie *m_loadingMovie = nullptr;
    bool m_dragging = false;
    QPoint m_dragOffset;

    bool m_autoRelog = false;
    bool m_ignoreAutoLogin = false;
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
};
