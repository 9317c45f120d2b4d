// Choosing the site and location the user works at.
#include "alerts/AlertWindows.h"
#include "alerts/sendalert.h"
#include "app/AppGlobals.h"
#include "core/ConfigStore.h"
#include "app/MainWindow.h"
#include "cloud/CloudGlobals.h"
#include "dialogs/settings.h"

#include <QDebug>

// Settles which site and location the user works at, then resumes the connect sequence.
// pickLocation tests a stored or current pair with locationValidate and hands a valid one straight
// to locationPicked. Otherwise it opens a settings page whose signals lead to locationPicked or
// locationNotPicked. Both clear the dialog and request flags, but only locationPicked goes on to
// finishConnectScript. A click on the button sets m_locationRequested, which makes pickLocation
// skip the test and ask.
void MainWindow::pickLocation(bool forced, bool displayChanged)
{
    if (m_locationDialogOpen)
        return;

    if (!m_locationRequested) {
        qDebug() << "Checking for stored location";
        const QString stored = configSettings->value(ConfigKey::StaticLocation).toBool()
            ? configSettings->value(ConfigKey::StaticLocationGuid).toString()
            : userSettings->value(ConfigKey::RememberedLocation).toString();

        site workingSite = currentSite;
        location workingLocation = currentLocation;
        bool usedStored = false;
        // The stored text counts only until the first setup completes; later calls, such as after
        // a reconnect, test the current pair.
        if (!stored.isEmpty() && firstConnect) {
            const QStringList parts = stored.split(QLatin1Char('~'));
            // The text reads siteId~siteName~locationId~locationName, so "12~North~7~Desk" gives
            // site 12 and location 7. With any other number of parts the current pair is tested
            // instead.
            if (parts.size() == 4) {
                qDebug() << "Trying stored location";
                workingSite.id = parts.at(0);
                workingSite.name = parts.at(1);
                workingLocation.id = parts.at(2);
                workingLocation.name = parts.at(3);
                workingLocation.siteid = workingSite.id;
                // The stored text has no sclih, yet finishConnectScript takes the handler address
                // from it, so it is looked up by site id.
                for (const site &s : qAsConst(siteList)) {
                    if (s.id == workingSite.id) {
                        workingSite.sclih = s.sclih;
                        break;
                    }
                }
                usedStored = true;
            }
        }

        if (locationValidate(workingSite.id, workingLocation.id)) {
            locationPicked(workingSite, workingLocation);
            return;
        }
        // Only a first start with no usable stored text leaves displayChanged as passed in; a pair
        // that was tried and failed sets it.
        if (!(firstConnect && !usedStored)) {
            qDebug() << "Current location invalid";
            displayChanged = true;
        }
        forced = true;
    }

    auto *page = new settings(this, 5);
    m_locationPage = page;
    m_locationDialogOpen = true;
    page->move(positionRelative(page->width(), page->height()));
    page->populateDropDowns(currentSite.id, forced, displayChanged);
    page->show();
    connect(page, &settings::LocationSet, this, &MainWindow::locationPicked);
    connect(page, &QObject::destroyed, this, &MainWindow::locationNotPicked);
}

bool MainWindow::locationValidate(QString siteID, QString locationID)
{
    // A failed fetch needs no special exit: with a list still empty nothing matches and the result
    // is false.
    if (siteList.isEmpty() || locationList.isEmpty()) {
        qDebug() << "Empty site and location lists...";
        if (!cloudApi.getSitesAndLocations())
            qDebug() << "Sites and locations query failed!";
    }
    bool siteFound = false;
    for (const site &s : qAsConst(siteList))
        siteFound = siteFound || s.id == siteID;
    bool locationFound = false;
    for (const location &l : qAsConst(locationList))
        locationFound = locationFound || l.id == locationID;
    return siteFound && locationFound;
}

void MainWindow::locationPicked(site chosenSite, location chosenLocation)
{
    // The page is answered: its later destruction is no refusal.
    if (m_locationPage)
        disconnect(m_locationPage, nullptr, this, nullptr);
    currentSite = chosenSite;
    currentLocation = chosenLocation;
    // The joined order must match what pickLocation splits. The text is emptied otherwise because
    // useStoredLocationWithoutAsking reads it without looking at StaticLocation.
    if (configSettings->value(ConfigKey::StaticLocation).toBool())
        configSettings->setValue(ConfigKey::StaticLocationGuid,
                                 QStringList{chosenSite.id, chosenSite.name, chosenLocation.id, chosenLocation.name}
                                     .join(QLatin1Char('~')));
    else
        configSettings->setValue(ConfigKey::StaticLocationGuid, QString());
    setLoadIcon(false);
    qDebug() << "Load icon call - set location picked";
    if (sendDialogOpen && currentSendDialog)
        currentSendDialog->resetLocation();
    qDebug() << "Location set complete" << chosenSite.name << chosenLocation.name;
    // Both flags must be down before finishConnectScript, which can lead back to pickLocation
    // through a new login; an open-dialog flag would make that call return at once.
    m_locationDialogOpen = false;
    m_locationRequested = false;
    emit LocationSet();
    finishConnectScript();
}

void MainWindow::locationNotPicked()
{
    // The page announces its end by hand before it is deleted; one notice is enough.
    if (m_locationPage)
        disconnect(m_locationPage, nullptr, this, nullptr);
    // The current site and location stay as they were. Releasing setupRunning below lets
    // setLocation work again.
    m_locationDialogOpen = false;
    qDebug() << "Load icon call - set location refused";
    m_locationRequested = false;
    setupRunning = false;
}

void MainWindow::setLocation()
{
    if (setupRunning) {
        qDebug() << "Connect script is in use";
        return;
    }
    qDebug() << "User wants to set location";
    m_locationRequested = true;
    configureScript();
}

void MainWindow::on_btnLocation_clicked()
{
    setLocation();
}
