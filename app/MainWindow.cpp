#include "app/MainWindow.h"
#include "ui_MainWindow.h"

#include "records/AlertsFile.h"
#include "alerts/error_popup.h"
#include "app/AppGlobals.h"
#include "core/ConfigStore.h"
#include "core/EventWait.h"
#include "app/Placement.h"
#include "app/SessionGlobals.h"
#include "app/StartOptions.h"
#include "dialogs/settings.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QMovie>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <cstdlib>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    // The icons are compiled into a static library; without this the linker may drop them.
    Q_INIT_RESOURCE(icons);
    m_tempDir = tempDirPath();
    m_configDir = configDirPath();

    ui->setupUi(this);
    setMouseTracking(true);
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    ui->blinkingDot->hide();

    m_appDir = QCoreApplication::applicationDirPath();
    m_appFileName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    m_defaultConfigFile = m_appDir + QStringLiteral("/Resources/") + ConfigFileName;
    qDebug().noquote() << "App Name" << m_appFileName;

    instanceId = QUuid::createUuid().toString(QUuid::WithBraces);
    qDebug() << "Could System Build";

    prepareConfiguration();
    buildTray();

    m_loadingMovie = new QMovie(QStringLiteral(":/icons/loading.gif"), QByteArray(), this);
    ui->loadLabel->setMovie(m_loadingMovie);
    ui->loadLabel->show();
    m_loadingMovie->start();
    m_trayIcon->show();

    ui->btnLocation->setToolTip(QStringLiteral("Set location"));

    if (!errorPopup)
        errorPopup = new error_popup(nullptr, QString());

    pingTimer = new QTimer(this);
    pingTimer->setInterval(2500);
    connect(pingTimer, &QTimer::timeout, this, &MainWindow::Ping);
    reconnectTimer = new QTimer(this);
    reconnectTimer->setInterval(10000);
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &QTimer::timeout, this, &MainWindow::reconnectTimerOut);
}

MainWindow::~MainWindow() = default;

void MainWindow::prepareConfiguration()
{
    if (!QDir().exists(m_configDir))
        QDir().mkpath(m_configDir);
    qDebug().noquote() << "App path:" << m_appDir;
    qDebug().noquote() << "Config path:" << userConfigFile;
    qDebug().noquote() << "Default Config path:" << m_defaultConfigFile;
    qDebug().noquote() << "User Config path:" << m_configDir;
    seedUserConfig(m_defaultConfigFile, userConfigFile);
}

void MainWindow::buildTray()
{
    m_trayMenu = new QMenu(this);
    m_actionOptions = m_trayMenu->addAction(QIcon(QStringLiteral(":/icons/cm_settings.png")), QStringLiteral("Options"));
    m_actionChangeUser = m_trayMenu->addAction(QIcon(QStringLiteral(":/icons/cm_changeuser.png")), QStringLiteral("Change User"));
    m_actionHistory = m_trayMenu->addAction(QIcon(QStringLiteral(":/icons/cm_history.png")), QStringLiteral("History Log"));
    m_actionResetPosition = m_trayMenu->addAction(QIcon(QStringLiteral(":/icons/cm_reload.png")),
                                                  QStringLiteral("Reset button bar location"));
    m_actionExit = m_trayMenu->addAction(QIcon(QStringLiteral(":/icons/cm_exit.png")), QStringLiteral("Exit Application"));

    connect(m_actionOptions, &QAction::triggered, this, &MainWindow::menuSettingsClick);
    connect(m_actionChangeUser, &QAction::triggered, this, &MainWindow::menuChangeLoginClick);
    connect(m_actionResetPosition, &QAction::triggered, this, &MainWindow::resetPosition);
    connect(m_actionExit, &QAction::triggered, this, &MainWindow::menuExitClick);

    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setToolTip(QStringLiteral("Sentrel Emergency Notification System"));
    m_trayIcon->setContextMenu(m_trayMenu);
    m_trayIcon->setIcon(QIcon(QStringLiteral(":/icons/menuicon_pc.png")));
}

QString MainWindow::alertsFile() const
{
    return m_configDir + AlertsFileName;
}

QRect MainWindow::screenGeometry() const
{
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->geometry() : QRect();
}

QRect MainWindow::availableGeometry() const
{
    const QScreen *s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect();
}

QPoint MainWindow::positionRelative(int width, int height) const
{
    return Placement::relative(QRect(pos(), size()), screenGeometry(), width, height);
}

QPoint MainWindow::positionCenter(int width, int height) const
{
    const QScreen *primary = QGuiApplication::primaryScreen();
    return Placement::center(primary ? primary->geometry() : QRect(), width, height);
}

void MainWindow::checkWindowPosition()
{
    move(Placement::keepInside(QRect(pos(), size()), availableGeometry()));
}

void MainWindow::resetPosition()
{
    const QRect available = availableGeometry();
    qDebug() << "Screen dimensions" << available.width() << available.height();
    qDebug() << "Window dimensions" << width() << height();
    move(Placement::resetCorner(size(), available));
    qDebug() << "Moved to" << pos();
}

void MainWindow::setLoadIcon(bool state)
{
    m_busyCount = state ? m_busyCount + 1 : qMax(0, m_busyCount - 1);
    qDebug() << "Load Icon -->" << m_busyCount << state;
    if (m_busyCount < 1) {
        ui->loadLabel->hide();
        m_loadingMovie->stop();
    } else {
        ui->loadLabel->show();
        m_loadingMovie->start();
    }
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    const QPoint at = event->localPos().toPoint();
    if (Placement::inGrip(at.x())) {
        dragging = true;
        m_dragOffset = at;
    }
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging)
        move(event->screenPos().toPoint() - m_dragOffset);
}

void MainWindow::mouseReleaseEvent(QMouseEvent *)
{
    checkWindowPosition();
    dragging = false;
}

void MainWindow::menuChangeLoginClick()
{
    changeLogin(false);
}

void MainWindow::changeLogin(bool DisAllowRelog)
{
    if (firstConnect)
        return;
    userSettings->setValue(ConfigKey::AutoLogon, 0);
    EventWait::pause(500);
    if (DisAllowRelog)
        RebootApp_NoRelog();
    else
        RebootApp_AllowRelog();
}

void MainWindow::menuSettingsClick()
{
    if (firstConnect || m_settingsOpen)
        return;
    m_settingsOpen = true;
    auto *dialog = new settings(this, 0);
    if (receiveOnlyMode)
        dialog->removeLoggedInOptions();
    dialog->move(positionRelative(dialog->width(), dialog->height()));
    dialog->show();
    connect(dialog, &QObject::destroyed, this, &MainWindow::settingsClosed);
}

void MainWindow::settingsClosed()
{
    m_settingsOpen = false;
}

void MainWindow::menuExitClick()
{
    // Before the first setup has completed there is nothing to confirm.
    if (firstConnect) {
        AppExit(false);
        return;
    }
    auto *dialog = new settings(this, 4);
    connect(dialog, &settings::RequestExit, this, &MainWindow::AppExit);
    dialog->move(positionRelative(dialog->width(), dialog->height()));
    dialog->show();
}

void MainWindow::AppExit(bool Failure)
{
    qDebug() << "Application is closing now";
    m_trayIcon->hide();
    EventWait::pause(100);
    // The process ends here, without unwinding; what the settings hold must reach the disk first.
    configSettings->sync();
    userSettings->sync();
    std::fflush(nullptr);
    std::_Exit(Failure ? 1 : 0);
}

void MainWindow::restart(const char *logText, const QStringList &arguments)
{
    const QString program = QCoreApplication::applicationFilePath();
    qDebug().noquote() << logText << program;
    QProcess::startDetached(program, arguments);
    AppExit(false);
}

void MainWindow::RebootApp_NoRelog()
{
    restart("Rebooting app with no relog allowed", restartNoRelogArguments);
}

void MainWindow::RebootApp_AllowRelog()
{
    restart("Rebooting app and allowing relog on cancel", restartAllowRelogArguments);
}

void MainWindow::SetReceiveOnly(bool recvmode)
{
    qDebug() << "Receive Only set to" << recvmode;
    receiveOnlyMode = recvmode;
}

void MainWindow::setTestMode(QString ip, QString port, QString alwaysFail)
{
    m_testMode = true;
    SetReceiveOnly(true);
    qDebug() << ip << port << alwaysFail;
    m_testAlwaysFail = QStringtoBool(alwaysFail);
    configSettings->setValue(ConfigKey::ServerIp, ip);
    configSettings->setValue(ConfigKey::ServerPort, port);
}

void MainWindow::setAutoRelog()
{
    autoRelog = true;
}

void MainWindow::setIgnoreAutoLogin()
{
    ignoreAutoLogin = true;
}

QStringList MainWindow::LoadAlerts()
{
    return AlertsFile::load(alertsFile());
}

void MainWindow::FileAlerts(QStringList alertID)
{
    AlertsFile::append(alertsFile(), alertID);
}
