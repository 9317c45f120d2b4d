#pragma once

#include "records/AlertRecords.h"
#include "records/AlertGroup.h"
#include "cloud/CloudApi.h"

#include <QList>
#include <QString>

// The process-wide cloud client and the values its operations fill. Values only; CloudApi writes
// them, the rest of the client reads them.

extern CloudApi cloudApi;

// From the client data of the current login.
extern QString systemId;
extern QString clientId; // also the server link's "clientID"
extern QString clientName;
extern bool adEnabled;
extern QString webServer; // file server base address, no trailing separator
extern QString clientOptionsPassword;
extern QString exitPassword;
extern bool autoUpdateClient;
extern QString currentClientVersion;

// From the update check that follows the client data.
extern bool updateAvailable;
extern QString updateUrl;
extern QString updateHash;

// Replaced wholesale by each fetch, in the service's order.
extern QList<site> siteList;
extern QList<location> locationList;
extern QList<alert_group> alertGroups;
