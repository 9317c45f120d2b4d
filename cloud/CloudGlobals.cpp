#include "cloud/CloudGlobals.h"

// The base URL is given once the installation settings are read (CloudApi::setBaseUrl).
CloudApi cloudApi;

QString systemId;
QString clientId;
QString clientName;
bool adEnabled = false;
QString webServer;
QString clientOptionsPassword;
QString exitPassword;
bool autoUpdateClient = false;
QString currentClientVersion;

bool updateAvailable = false;
QString updateUrl;
QString updateHash;

QList<site> siteList;
QList<location> locationList;
QList<alert_group> alertGroups;
