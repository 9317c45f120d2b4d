#pragma once

#include <QPointer>

class sendalert;

// Alert windows of the moment, reachable from every part of the client. Any nested wait may end
// them, hence the guarded pointers.
extern QPointer<sendalert> currentSendDialog; // the send-alert dialog opened last
