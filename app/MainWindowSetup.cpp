// The setup steps after a login, and the link's connection events.
#include "alerts/error_popup.h"
#include "app/AppGlobals.h"
#include "core/ConfigStore.h"
#include "core/EventWait.h"
#include "app/MainWindow.h"
#include "app/SessionGlobals.h"
#include "cloud/CloudGlobals.h"
#include "dialogs/settings.h"
#include "link/clientcomm.h"
#include "ui_MainWindow.h"

#include <QDebug>
#include <QJsonObject>
#include <QScreen>
#include <QTimer>

// Takes the client from a finished login to a working link and keeps that link alive.
// configureScript fetches the sites and gets a location, and finishConnectScript connects to its
// handler or reports the new location over the existing link. When the link fails, ConnFail starts
// the reconnect timer, and reconnectTimerOut retries until c_initConnection succeeds and setup
// runs again. setupRunning, firstConnect, errorActive and m_reconnected carry the state between
// these steps. The popup must exist before ConnFail or clearError runs, as both use it untested.
error_popup *errorPopup = nullptr;

// For a timer that is already running, Qt starts the count again with the new interval.
void MainWindow::setSupervisionIntervals(int pingMs, int reconnectMs)
{
    pingTimer->setInterval(pingMs);
    reconnectTimer->setInterval(reconnectMs);
}

void MainWindow::showFatalPage(const QString &details)
{
    // The page may delete itself when closed; hold it by a guarded pointer.
    const QPointer<settings> page = new settings(this, 6);
    page->setFatalError(details);
    page->move(positionCenter(page->width(), page->height()));
    page->exec();
    if (page)
        page->deleteLater();
}

// setupRunning blocks setLocation until finishConnectScript or locationNotPicked releases it.
void MainWindow::configureScript()
{
    setupRunning = true;
    if (!receiveOnlyMode) {
        hide();
        show();
        qDebug() << "Load icon call - setup started";
    }
    qDebug() << "1. Ask for locations";
    // The result is not needed here: locationValidate fetches again if a list is still empty.
    cloudApi.getSitesAndLocations();

    if (firstConnect && !receiveOnlyMode) {
        const QRect available = screen() ? screen()->availableGeometry() : QRect();
        move(available.width() - width(), available.height() - height());
    }

    if (receiveOnlyMode) {
        // Nobody is asked for a location here; a location stored for this computer or user serves.
        useStoredLocationWithoutAsking();
        finishConnectScript();
    } else {
        qDebug() << "2. User set location";
        pickLocation(false, false);
    }
}

bool MainWindow::useStoredLocationWithoutAsking()
{
    // A filled sclih means a location was settled earlier in this run, so it is kept.
    if (!currentSite.sclih.isEmpty())
        return true;
    // The computer's location goes before the user's; the first that has four parts and still
    // exists wins.
    for (const QString &stored : {configSettings->value(ConfigKey::StaticLocationGuid).toString(),
                                  userSettings->value(ConfigKey::RememberedLocation).toString()}) {
        const QStringList parts = stored.split(QLatin1Char('~'));
        if (parts.size() != 4 || !locationValidate(parts.at(0), parts.at(2)))
            continue;
        // The whole list entry is copied because the stored text lacks sclih, the address to
        // connect to.
        for (const site &s : qAsConst(siteList)) {
            if (s.id == parts.at(0)) {
                currentSite = s;
                break;
            }
        }
        currentLocation = location{parts.at(2), parts.at(3), parts.at(0)};
        qDebug().noquote() << "Using stored location" << currentSite.name << currentLocation.name;
        return true;
    }
    return false;
}

void MainWindow::finishConnectScript()
{
    const QString newAddress = currentSite.sclih;
    qDebug() << handlerAddress << newAddress;

    // The same address means the link can stay and only the location is reported. If both are
    // empty, no location was ever found.
    if (newAddress == handlerAddress) {
        if (newAddress.isEmpty()) {
            showFatalPage(QStringLiteral("No SCLH Addr"));
            return; // setup stays marked as running: there is nothing to connect to
        }
        // After a reconnect the location has already gone out with the connect message of
        // c_initConnection.
        if (!m_reconnected && currentComm)
            currentComm->sendJson(QStringLiteral("location"),
                                  QJsonObject{{QStringLiteral("locationID"), currentLocation.id}}, true);
    } else {
        // Set before c_initConnection, which builds the new link object from it.
        handlerAddress = newAddress;
        qDebug() << handlerAddress;
        qDebug() << newAddress;
        const int result = c_initConnection(false);
        qDebug() << "Connection result ->" << result;
        if (result == 1) {
            // This exact reason is the one ConnFail accepts during the first connect.
            ConnFail(QStringLiteral("Not responding"));
            setupRunning = false;
            return;
        }
        if (result == 2) {
            qDebug() << "Restart login procedure";
            // On a first connect the login type is chosen anew; later the Reconnect type reuses
            // the login already held.
            c_connectScript(true, !firstConnect);
            setupRunning = false;
            return;
        }
    }

    m_reconnected = false;
    qDebug() << "3. Ask for groups";
    qDebug() << "web url" << webServer;
    dimUI();
    setupRunning = false;
    // Cleared only after a complete setup. From then on a cancelled login box no longer ends the
    // program and the dot turns green.
    firstConnect = false;

    qDebug() << "Setup completed";
    qDebug() << "Load icon call - setup completed";
    if (m_testMode)
        AppExit(m_testAlwaysFail);
}

void MainWindow::Connected()
{
    qDebug() << "Server connection open.";
    if (!configSettings->value(ConfigKey::DisableLocation).toBool())
        ui->btnLocation->setEnabled(true);
}

void MainWindow::ConnFail(QString reason)
{
    qDebug() << "Registered connection fail";
    // While an error is active, further reports are dropped; they would reset reconnectAttempts
    // and restart the timer over and over.
    if ((firstConnect && reason != QLatin1String("Not responding")) || errorActive) {
        qDebug() << "....... ignored";
        return;
    }
    errorPopup->setReason(reason);
    errorActive = true;
    qDebug() << "Active error" << true;
    setLoadIcon(true);
    reconnectAttempts = 0;
    reconnectTimer->start();
}

void MainWindow::clearError()
{
    qDebug() << "Clear Connection Error";
    // Also ends the retries: reconnectTimerOut stops its timer and returns when no error is
    // active.
    errorActive = false;
    setLoadIcon(false);
    if (errorPopup->isVisible()) {
        qDebug() << "Clear Connection Error";
        errorPopup->hide();
    }
}

void MainWindow::reconnectTimerOut()
{
    // An attempt can wait longer than the interval, so the timer rests meanwhile and is started
    // again only after a failure.
    reconnectTimer->stop();
    if (!errorActive)
        return;
    qDebug() << "Reconnect Timer Out";
    const int result = c_initConnection(true);
    qDebug() << "Connection result" << result;
    if (result == 0) {
        m_reconnected = true;
        configureScript();
        return;
    }
    if (result == 2 && currentComm)
        currentComm->sendJson(QStringLiteral("forceLogout"), QJsonObject());

    // Counting starts at 0, so the popup comes with the third failed attempt. Later attempts do
    // not raise it again after the user closes it.
    if (reconnectAttempts == 2 && !m_loginBoxOpen && !configSettings->value(ConfigKey::NoConnFail).toBool()) {
        errorPopup->move(positionRelative(errorPopup->width(), errorPopup->height()));
        errorPopup->show();
        setLoadIcon(false);
    }
    ++reconnectAttempts;
    reconnectTimer->start();
}

void MainWindow::ForceReconnect()
{
    qDebug() << "Forcing a reconnect";
    if (currentComm)
        currentComm->Disconnect();
    // Without this reconnectTimerOut would return before trying.
    errorActive = true;
    reconnectTimerOut();
}

void MainWindow::Ping()
{
    qDebug() << "Ping out";
    if (currentComm)
        currentComm->runConnTest();

    // In an error the dot stays visible and blinks off for 100 ms; otherwise it is hidden and
    // flashes on. The colour set after a flash shows at the next tick.
    if (errorActive) {
        ui->blinkingDot->setPixmap(QPixmap(QStringLiteral(":/icons/redDot.png")));
        ui->blinkingDot->hide();
        EventWait::pause(100);
        ui->blinkingDot->show();
    } else {
        ui->blinkingDot->show();
        EventWait::pause(100);
        ui->blinkingDot->hide();
        ui->blinkingDot->setPixmap(QPixmap(firstConnect ? QStringLiteral(":/icons/redDot.png")
                                                        : QStringLiteral(":/icons/greenDot.png")));
    }

    disarmSilentGroup();

    if (floodMode) {
        // Read afresh each tick: a test harness edits the file while the client runs.
        const QSettings fresh(userConfigFile, QSettings::IniFormat);
        if (fresh.value(ConfigKey::FloodReset).toBool()) {
            qDebug() << "Killing popups";
            emit KillPopups();
        }
    }

    // Moving the window back during a drag would work against the user's mouse.
    if (!dragging)
        checkWindowPosition();
}
