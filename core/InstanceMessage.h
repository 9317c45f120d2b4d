#pragma once

#include <QByteArray>

// The message a second start sends to the running client: its command line, each argument as UTF-8
// followed by a line feed. It comes from another process, so it may hold anything.
namespace InstanceMessage {

// The message as it is logged: one line per argument, with the flood user name and password
// replaced by "<withheld>". The start-up reads them at positions 2 and 3 wherever "f" stands, while a
// person types them right after "f"; both are withheld.
QByteArray withholdCredentials(const QByteArray &message);

} // namespace InstanceMessage
