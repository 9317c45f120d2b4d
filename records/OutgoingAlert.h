#pragma once

#include "records/AlertGroup.h"
#include "records/AlertRecords.h"

// An alert this client sends: who sends it, from where, of which group, with what message, and the
// local time of the click as text.
alert_info outgoingAlert(const QString &clientId, const QString &clientName, const location &from,
    const alert_group &group, const QString &message);
