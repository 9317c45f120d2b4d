#pragma once

#include "cloud/ClientData.h"
#include "records/AlertGroup.h"
#include "records/AlertRecords.h"

#include <QList>
#include <QString>

// Everything the session knows about this run: how it was started, who is logged in, what the cloud
// said, where the user is and how the link is doing. The Session changes it; windows read it.
struct SessionState
{
    // How this run was started.
    bool floodMode = false; // option "f": log in with the given credentials, retry without end
    bool suppressPopups = false; // option "p" with "f": incoming alerts open no popup
    bool receiveOnlyMode = false; // receive-only client (no credentials, no location)
    bool ignoreAutoLogin = false; // this run uses neither the stored nor the directory login
    bool autoRelog = false; // cancelling the first login box restarts the program
    bool testMode = false; // option "t": end after the first setup
    bool testAlwaysFail = false;
    QString instanceId; // braced random UUID, made once per run

    // The login and what the cloud said about this client.
    bool firstConnect = true; // true until the first setup has completed
    QString loginUser;
    QString loginCustomerCode;
    ClientData client;
    QList<site> siteList;
    QList<location> locationList;
    QList<alert_group> alertGroups;

    // Where the user is, and which client handler ("host:port") serves that site.
    site currentSite;
    location currentLocation;
    QString handlerAddress;

    // The link's supervision.
    bool errorActive = false; // a link failure episode is being handled
    int reconnectAttempts = 0;
    bool setupRunning = false;
};
