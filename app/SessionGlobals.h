#pragma once

#include <QPointer>

class clientcomm;
class error_popup;
class settings;

// Windows and the link object of the moment. Any nested wait may replace or delete them, hence the
// guarded pointers.
extern QPointer<settings> loginDialog;   // the settings dialog while it serves as login box or prompt
extern QPointer<clientcomm> currentComm; // the link of this login; kept across reconnects
extern error_popup *errorPopup;          // the connection-error popup, one for the whole run
