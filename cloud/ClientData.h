#pragma once

#include <QString>

// What the cloud tells the client about itself after a login, and the update it offers.
struct ClientData
{
    QString systemId;
    QString clientId; // also the server link's "clientID"
    QString clientName;
    bool adEnabled = false;
    QString webServer; // file server base address, no trailing separator
    QString clientOptionsPassword;
    QString exitPassword;
    bool autoUpdateClient = false;
    QString currentClientVersion;
    QString apiAddress; // logged only, never used as an address

    // From the update check that follows the client data.
    bool updateAvailable = false;
    QString updateUrl;
    QString updateHash;
};
