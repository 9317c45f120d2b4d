/*
 * Builds the small bar window, ties the session's signals to the bar, the popups, the updater and
 * the alert dispatch, and carries out every exit and restart. The constructor creates and connects
 * all parts, but the session runs only once start() is called. From then on the session drives the
 * window: its groups rebuild the bar, its link signals work the error popup, and its tick blinks
 * the bar, disarms silent alerts and keeps the window on the screen. Clicks travel the other way,
 * from the bar or the menu to the session. Restarts and fatal errors all end in AppExit(), which
 * does not return.
 */
#include "app/MainWindow.h"

#include "alerts/AlertBar.h"
#include "alerts/AlertDispatch.h"
#include "alerts/AudioOutputCheck.h"
#include "alerts/error_popup.h"
#include "alerts/sendalert.h"
#include "app/Placement.h"
#include "app/StartOptions.h"
#include "cloud/FileDownloader.h"
#include "core/ConfigStore.h"
#include "core/EventWait.h"
#include "core/FreedMemoryRelease.h"
#include "core/SettingsFileGuard.h"
#include "dialogs/DialogPrompts.h"
#include "dialogs/settings.h"
#include "records/AlertsFile.h"
#include "session/Session.h"
#include "update/AppUpdater.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmapCache>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <cstdio>
#include <cstdlib>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
{
    // The icons are compiled into a static library; without this the linker may drop them.
    Q_INIT_RESOURCE(icons);
    // Every popup loads its button icons afresh, and each is drawn scaled to its button: the scaled
    // copies pile up in the toolkit's pixmap cache, 10 MiB by default, and go only when the client
    // idles. The few small images on screen at a time fit in far less, and so the memory stays flat.
    QPixmapCache::setCacheLimit(pixmapCacheKiB);
    // Set this early: alertsFile() and the alert dispatch below both take the folder from this
    // member.
    m_configDir = configDirPath();

    setWindowTitle(QStringLiteral("Sentrel"));
    setWindowOpacity(0.5);
    setMouseTracking(true);
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The bar never becomes the active window, and Qt shows tooltips only in the active one otherwise:
    // the buttons' names, the menu's whereabouts without a tray and the "no sound" mark would stay unsaid.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    m_bar = new AlertBar(this);
    setCentralWidget(m_bar);
    resize(120, 37);

    m_appDir = QCoreApplication::applicationDirPath();
    m_appFileName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    m_defaultConfigFile = installationConfigFile();
    qDebug().noquote() << "App Name" << m_appFileName;

    // The prompts and the session need each other. The session's constructor takes the prompts by
    // reference, so they come first and get their session through setSession() afterwards. The
    // position callbacks hold this window and work out a place only when called, so they follow
    // the bar wherever it has been dragged.
    m_prompts = new DialogPrompts(
        this, [this](int w, int h) { return positionCenter(w, h); },
        [this](int w, int h) { return positionRelative(w, h); });
    m_session = new Session(*m_prompts, this);
    new FreedMemoryRelease(this);
    m_prompts->setSession(m_session);
    m_dispatch = new AlertDispatch(this, *m_session, m_bar, m_configDir, alertsFile(),
        PopupPlacement { [this](int w, int h) { return positionCenter(w, h); },
            [this](int w, int h) { return positionRelative(w, h); },
            [this] { return availableGeometry(); } });
    qDebug() << "Could System Build";

    prepareConfiguration();
    // Needs the dispatch and the bar, which its connections use, and must come before showHeard(),
    // which writes the tray icon's tooltip.
    buildTray();
    m_trayIcon->show();
    connect(m_dispatch->audioOutput(), &AudioOutputCheck::heardChanged, this, &MainWindow::showHeard);
    // The signal brings later changes only, so the present state is shown once by hand.
    showHeard(m_dispatch->audioOutput()->heard());

    // The administrator may fix the location for good; the pin then stays dark.
    m_bar->locationButton()->setEnabled(Session::locationChangeAllowed());
    // Created without a parent, so no Qt parent frees it; the destructor has to.
    m_errorPopup = new error_popup(nullptr, QString());
    m_updater = new AppUpdater(
        this, m_session, m_appDir, m_appFileName, tempDirPath(),
        [this](int w, int h) { return positionRelative(w, h); }, [this](bool failure) { AppExit(failure); },
        this);
    m_updater->checkInstallationAtStart();
    // Last, because the connections use the popup, the updater, the dispatch and the menu actions
    // as they are at this moment.
    connectSession();
}

MainWindow::~MainWindow()
{
    delete m_errorPopup;
}

void MainWindow::connectSession()
{
    Session *s = m_session;
    connect(s, &Session::setupStarted, this, &MainWindow::onSetupStarted);
    // A receive-only client keeps just Options and Exit. The removed actions stay alive, since the
    // menu still owns them, so the pointers remain valid.
    connect(s, &Session::receiveOnlyStarted, this, [this] {
        m_trayMenu->removeAction(m_actionChangeUser);
        m_trayMenu->removeAction(m_actionHistory);
        m_trayMenu->removeAction(m_actionResetPosition);
    });
    connect(s, &Session::groupsReady, this, &MainWindow::buildBar);
    // An open send dialog shows the site and location it would send from, so it has to follow a
    // change made while it is open.
    connect(s, &Session::LocationSet, this, [this] {
        if (currentSendDialog)
            currentSendDialog->resetLocation();
    });
    connect(s, &Session::linkOpened, this,
        [this] { m_bar->locationButton()->setEnabled(Session::locationChangeAllowed()); });
    // The reason of the episode's start, then of each failed attempt. A longer reason makes the
    // popup taller: it stays beside the bar.
    const auto showReason = [this](const QString &reason) {
        m_errorPopup->setReason(reason);
        // A hidden popup is left where it is: reconnectFailing places it just before showing it.
        if (m_errorPopup->isVisible())
            m_errorPopup->move(positionRelative(m_errorPopup->width(), m_errorPopup->height()));
    };
    connect(s, &Session::linkDown, this, showReason);
    connect(s, &Session::linkStillDown, this, showReason);
    connect(s, &Session::linkUp, this, [this] {
        if (m_errorPopup->isVisible()) {
            qDebug() << "Clear Connection Error";
            m_errorPopup->hide();
        }
    });
    // A lost link alone only records its reason. The popup opens here, once reconnecting is
    // reported as failing, so a link that recovers sooner disturbs nobody.
    connect(s, &Session::reconnectFailing, this, [this] {
        m_errorPopup->move(positionRelative(m_errorPopup->width(), m_errorPopup->height()));
        m_errorPopup->show();
    });
    connect(s, &Session::setLoadIcon, this, &MainWindow::setLoadIcon);
    connect(s, &Session::tick, this, &MainWindow::onTick);
    connect(s, &Session::exitRequested, this, &MainWindow::AppExit);
    connect(s, &Session::updateOffered, m_updater, &AppUpdater::AppUpdate);
    connect(s, &Session::setupCompleted, m_updater, &AppUpdater::tellLastResult);
    // True restarts with the arguments that allow a relog on cancel, false with those that do not.
    connect(s, &Session::restartRequested, this,
        [this](bool allowRelog) { allowRelog ? RebootApp_AllowRelog() : RebootApp_NoRelog(); });
    connect(m_bar, &AlertBar::locationRequested, s, &Session::setLocation);
    connect(m_bar, &AlertBar::AlertClicked, this, &MainWindow::newAlert);
    connect(s, &Session::alertReceived, m_dispatch, &AlertDispatch::incomingAlert);
    connect(s, &Session::activeAlertsRequested, m_dispatch, &AlertDispatch::activeAlertsRequested);
    connect(s, &Session::activeAlertsFetched, m_dispatch, &AlertDispatch::HistoryLogQuery);
    // groupsReady also goes to buildBar(), connected earlier. Direct connections run in the order
    // they were made, so the bar starts on the new groups before the dispatch hears of them.
    connect(s, &Session::groupsReady, m_dispatch, &AlertDispatch::groupsKnown);
    connect(this, &MainWindow::KillPopups, m_dispatch, &AlertDispatch::KillPopups);
}

void MainWindow::start()
{
    // Configuration read, single-instance check passed: what a new version must reach to be kept.
    m_updater->noteStart();
    m_session->start();
}

void MainWindow::onSetupStarted()
{
    hide();
    show();
    // On first setup the bar goes to the bottom right corner: with 1920 by 1040 available, a bar
    // of 120 by 37 is moved to 1800, 1003. A receive-only client is placed later, by buildBar().
    if (m_session->state().firstConnect && !m_session->state().receiveOnlyMode) {
        const QRect available = screen() ? screen()->availableGeometry() : QRect();
        move(available.width() - width(), available.height() - height());
    }
}

void MainWindow::onTick()
{
    // If the window is destroyed while the bar blinks, the guard turns null and the tick ends
    // before touching a member again.
    const QPointer<MainWindow> self(this);
    m_bar->blink(m_session->state().errorActive, m_session->state().firstConnect);
    if (!self)
        return;
    disarmSilentGroup();

    if (m_session->state().floodMode) {
        // Read afresh each tick: a test harness edits the file while the client runs.
        SettingsFileGuard::clean(userConfigFile);
        const QSettings fresh(userConfigFile, QSettings::IniFormat);
        // Nothing here resets the flag, so the popups are killed again on every tick for as long
        // as the file says true.
        if (fresh.value(ConfigKey::FloodReset).toBool()) {
            qDebug() << "Killing popups";
            emit KillPopups();
        }
    }

    // Pulling the bar back during a drag would fight the pointer; the mouse release makes the same
    // check.
    if (!dragging)
        checkWindowPosition();
}

void MainWindow::prepareConfiguration()
{
    // mkpath() also creates missing parent folders. An existing folder is left alone, and the
    // seeding below runs in either case.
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
    m_actionOptions
        = m_trayMenu->addAction(QIcon(QStringLiteral(":/icons/cm_settings.png")), QStringLiteral("Options"));
    m_actionChangeUser = m_trayMenu->addAction(
        QIcon(QStringLiteral(":/icons/cm_changeuser.png")), QStringLiteral("Change User"));
    m_actionHistory = m_trayMenu->addAction(
        QIcon(QStringLiteral(":/icons/cm_history.png")), QStringLiteral("History Log"));
    m_actionResetPosition = m_trayMenu->addAction(
        QIcon(QStringLiteral(":/icons/cm_reload.png")), QStringLiteral("Reset button bar location"));
    m_actionExit = m_trayMenu->addAction(
        QIcon(QStringLiteral(":/icons/cm_exit.png")), QStringLiteral("Exit Application"));

    connect(m_actionOptions, &QAction::triggered, this, &MainWindow::menuSettingsClick);
    connect(m_actionChangeUser, &QAction::triggered, this, &MainWindow::menuChangeLoginClick);
    connect(m_actionHistory, &QAction::triggered, m_dispatch, &AlertDispatch::showHistory);
    connect(m_actionResetPosition, &QAction::triggered, this, &MainWindow::resetPosition);
    connect(m_actionExit, &QAction::triggered, this, &MainWindow::menuExitClick);

    m_trayIcon = new QSystemTrayIcon(this);
    // The tray icon does not take ownership of the menu; the menu lives as long as this window,
    // its parent.
    m_trayIcon->setContextMenu(m_trayMenu);
    m_trayIcon->setIcon(QIcon(QStringLiteral(":/icons/menuicon_pc.png")));

    // The same menu on the bar itself (a right-click anywhere on it, or the menu key): on a desktop
    // without a tray it is the only way to the options, the history and the exit.
    m_bar->setContextMenuPolicy(Qt::CustomContextMenu);
    // The signal gives the point in the bar's own coordinates, while popup() expects screen
    // coordinates.
    connect(m_bar, &QWidget::customContextMenuRequested, this,
        [this](const QPoint &at) { m_trayMenu->popup(m_bar->mapToGlobal(at)); });
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qDebug() << "No system tray: the menu is on the bar (right-click)";
        m_bar->setToolTip(QStringLiteral("Right-click for the menu: Options, History Log, Exit"));
    }
}

void MainWindow::showHeard(bool heard)
{
    m_bar->showHeard(heard);
    const QString name = QStringLiteral("Sentrel Emergency Notification System");
    // When alerts cannot be heard, the warning goes on a second line under the name.
    m_trayIcon->setToolTip(heard ? name : name + QLatin1Char('\n') + AudioOutputCheck::unheardText());
}

QString MainWindow::alertsFile() const
{
    // Joined without a separator, as newAlert() does with an icon's name, so the folder path has
    // to end in one.
    return m_configDir + AlertsFileName;
}

sendalert *MainWindow::sendDialog() const
{
    return currentSendDialog;
}

int MainWindow::busyCount() const
{
    return m_bar->busyCount();
}

QRect MainWindow::screenGeometry() const
{
    // Falls back to the primary screen, and to an empty rectangle when there is none, so callers
    // must cope with zero width and height.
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
    // Placed by the bar's present position and the whole screen, not just the area left free by
    // taskbars.
    return Placement::relative(QRect(pos(), size()), screenGeometry(), width, height);
}

QPoint MainWindow::positionCenter(int width, int height) const
{
    // Centres on the primary screen, even when the bar stands on another one.
    const QScreen *primary = QGuiApplication::primaryScreen();
    return Placement::center(primary ? primary->geometry() : QRect(), width, height);
}

void MainWindow::checkWindowPosition()
{
    // Runs on each tick outside a drag, so after a change of resolution or taskbar the bar is back
    // inside by the next tick.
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
    m_bar->setLoadIcon(state);
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    const QPoint at = event->localPos().toPoint();
    // Only a press on the grip starts a drag. The pointer's place within the bar is kept, so that
    // the bar does not jump to put its corner under the pointer.
    if (Placement::inGrip(at.x())) {
        dragging = true;
        m_dragOffset = at;
    }
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    // Mouse tracking delivers moves with no button held, so the flag decides. With an offset of 5,
    // 10 and the pointer at 500, 300 on the screen, the corner goes to 495, 290.
    if (dragging)
        move(event->screenPos().toPoint() - m_dragOffset);
}

void MainWindow::mouseReleaseEvent(QMouseEvent *)
{
    // A drag may carry the bar past the screen's edge; letting go brings it back.
    checkWindowPosition();
    dragging = false;
}

void MainWindow::menuChangeLoginClick()
{
    changeLogin(false);
}

void MainWindow::changeLogin(bool DisAllowRelog)
{
    // Ignored until the first setup has completed.
    if (m_session->state().firstConnect)
        return;
    // Stored before the restart, because the new process can learn of it only from the settings.
    userSettings->setValue(ConfigKey::AutoLogon, 0);
    EventWait::pause(500);
    if (DisAllowRelog)
        RebootApp_NoRelog();
    else
        RebootApp_AllowRelog();
}

void MainWindow::menuSettingsClick()
{
    // One options dialog at a time, and none before the first setup has completed.
    if (m_session->state().firstConnect || m_settingsOpen)
        return;
    m_settingsOpen = true;
    auto *dialog = new settings(this, settings::UserOptions, m_session);
    // Done before the dialog is placed, since its size goes into the position.
    if (m_session->state().receiveOnlyMode)
        dialog->removeLoggedInOptions();
    dialog->move(positionRelative(dialog->width(), dialog->height()));
    dialog->show();
    // The flag is cleared when the dialog is destroyed, not when it is hidden: a dialog that
    // stayed alive would keep the menu entry blocked.
    connect(dialog, &QObject::destroyed, this, &MainWindow::settingsClosed);
}

void MainWindow::settingsClosed()
{
    m_settingsOpen = false;
}

void MainWindow::menuExitClick()
{
    // Goes through the session, whose exitRequested signal leads to AppExit().
    m_session->requestExit();
}

void MainWindow::AppExit(bool Failure)
{
    qDebug() << "Application is closing now";
    // No destructor will run to take the icon away, so it is hidden by hand.
    m_trayIcon->hide();
    EventWait::pause(100);
    // The process ends here, without unwinding; what the settings hold must reach the disk first.
    configSettings->sync();
    userSettings->sync();
    // _Exit() runs no destructors or exit handlers and need not flush the C streams, so buffered
    // output is written out here.
    std::fflush(nullptr);
    std::_Exit(Failure ? 1 : 0);
}

void MainWindow::restart(const char *logText, const QStringList &arguments)
{
    const QString program = QCoreApplication::applicationFilePath();
    qDebug().noquote() << logText << program;
    // Detached, the new process outlives this one, which then ends with exit code 0.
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

QStringList MainWindow::LoadAlerts()
{
    // Reading here and appending in FileAlerts() both use alertsFile(), so they work on the same
    // file.
    return AlertsFile::load(alertsFile());
}

void MainWindow::FileAlerts(QStringList alertID)
{
    AlertsFile::append(alertsFile(), alertID);
}

// ---- The bar

void MainWindow::fatalErrorExit(QString details)
{
    qDebug() << "Fatal error" << details;
    m_prompts->showFatal(details);
    AppExit(true);
}

void MainWindow::buildBar(const QList<alert_group> &groups)
{
    const SessionState &state = m_session->state();
    // A location without groups is fatal. An open login box is closed first, so that it does not
    // stay up beside the fatal-error page.
    if (groups.isEmpty()) {
        if (m_prompts->loginBoxOpen())
            m_prompts->closeLoginBox();
        fatalErrorExit(QStringLiteral("No Groups Assigned"));
        return;
    }

    hide();
    QString details;
    const AlertBar::Build result = m_bar->build(groups, state.client.webServer, m_configDir, &details);
    // Leaves without showing the bar or checking the send dialog; both are left to the build that
    // replaced this one.
    if (result == AlertBar::Build::Superseded)
        return;
    if (result == AlertBar::Build::Failed) {
        fatalErrorExit(details);
        return;
    }
    // Comes before the moves below, which count with the new width.
    setFixedWidth(m_bar->width());

    // On first setup the bar was placed while it still had its starting width, so it moves left by
    // its new one: from x 1800, a bar now 300 wide goes to 1500.
    if (state.firstConnect)
        move(x() - width(), y());
    // A receive-only client gets its position but no show(), so the hide() above stays in force.
    if (state.receiveOnlyMode)
        resetPosition();
    else
        show();
    checkWindowPosition();

    qDebug() << "Send dialog open" << !currentSendDialog.isNull();
    // A send dialog outlives the rebuild. If its group's id is not among the new groups, it is
    // switched to its "not valid" page, which offers no SEND.
    if (currentSendDialog) {
        qDebug() << "Testing for an invalid alert group being sent";
        const QString openGroup = currentSendDialog->getGroupID();
        bool found = false;
        for (const alert_group &group : groups) {
            qDebug() << "Testing group" << group.name;
            if (group.id == openGroup) {
                qDebug() << "Group found";
                found = true;
                break;
            }
        }
        if (!found)
            currentSendDialog->invalidAlertGroup();
    }
    qDebug() << "dimUI complete";
}

void MainWindow::newAlert(QString alertgroupid)
{
    // While a send dialog is open, every group click is dropped, also one on a silent group.
    if (currentSendDialog)
        return;
    const QList<alert_group> &groups = m_session->state().alertGroups;
    const auto found = std::find_if(
        groups.cbegin(), groups.cend(), [&](const alert_group &group) { return group.id == alertgroupid; });
    if (found == groups.cend())
        return;
    // A copy, because sending waits in a nested event loop, during which the session may replace
    // its list and leave a reference dangling.
    const alert_group group = *found;

    if (!group.silent) {
        const QString imagePath = m_configDir + group.icon;
        QPixmap image;
        // The name is tested before the load, so nothing but a plain file name is ever joined to
        // the folder. A refused or unreadable image does not stop the alert: the dialog opens with
        // an empty picture.
        if (!FileDownloader::isPlainFileName(group.icon) || !image.load(imagePath)) {
            qDebug() << "Unable to load image" << imagePath;
            image = QPixmap();
        }
        auto *dialog = new sendalert(this, group, image, *m_session);
        // A guarded pointer: the dialog deletes itself on closing, and this then reads as null.
        currentSendDialog = dialog;
        dialog->move(positionRelative(dialog->width(), dialog->height()));
        connect(dialog, &QDialog::finished, this, &MainWindow::newAlertClosed);
        connect(dialog, &sendalert::RequestSetLoc, m_session, &Session::setLocation);
        dialog->show();
        return;
    }

    // The first click only arms. A second click on the same group before the next tick sends;
    // after a tick it merely arms again, and so does a click on another silent group, which
    // replaces the armed one.
    if (armedSilentGroup != alertgroupid) {
        qDebug() << "Silent alert armed" << group.name;
        armedSilentGroup = alertgroupid;
        return;
    }

    // Disarmed before the request: a click while it is under way must not send a second time.
    armedSilentGroup.clear();
    // The bar may be gone once the request returns, so it is used only through the guard. A failed
    // send shows no mark here.
    const QPointer<AlertBar> bar = m_bar;
    if (m_session->sendAlert(group, sendalert::noDetailsMessage) && bar)
        bar->showAlertSent();
}

void MainWindow::newAlertClosed()
{
    // The dialog still exists when finished() arrives. It is cut off from this window and
    // forgotten at once, so a new one can open before the old is deleted.
    if (currentSendDialog)
        disconnect(currentSendDialog, nullptr, this, nullptr);
    currentSendDialog = nullptr;
}
