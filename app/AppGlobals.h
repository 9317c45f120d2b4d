#pragma once

#include "core/ConfigStore.h"
#include "records/AlertRecords.h"

#include <QString>

// Process-wide state of the application core and the login loop. Values only; the logic that
// changes them lives with MainWindow and the entry point.

inline const QString singleInstanceKey = QStringLiteral("com.sentrel.sclient");

extern bool floodMode;        // option "f": log in with the given credentials, retry without end
extern bool suppressPopups;   // option "p" with "f": incoming alerts open no popup
extern bool receiveOnlyMode;  // receive-only client (no credentials, no location)
extern bool firstConnect;     // true until the first setup has completed

extern QString loginUser;
extern QString loginPassword;
extern QString loginCustomerCode;

extern QString instanceId;    // braced random UUID, made once per run by MainWindow

// The session: where the user is and which client handler serves that site ("host:port").
extern site currentSite;
extern location currentLocation;
extern QString handlerAddress;
