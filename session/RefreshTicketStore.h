#pragma once

#include <QString>

// The refresh ticket of a remembered login ("u_rt") is a credential. It lives in the platform's
// keychain (the Secret Service keyring on Linux, the Credential Manager on Windows, the Keychain on
// macOS); "u_rt" itself only holds a marker that names the keychain entry. A plain ticket stored by an
// older client is still accepted and moves into the keychain at the next write. Without a keychain the
// ticket is not remembered at all: it is never written in the clear.
namespace RefreshTicketStore {
// The stored ticket, or the empty text when none is stored or the keychain cannot give it back.
QString load();
// Stores the ticket (an empty text forgets it). Returns false when it could not be protected; then
// nothing is remembered.
bool store(const QString &ticket);
// The marker written under "u_rt" while the ticket sits in the keychain.
QString marker();
// How long a keychain job may take before the keychain counts as unavailable (15 s). For tests.
void setTimeLimit(int milliseconds);
// Whether a keychain is there to ask at all. On Linux that is a Secret Service (or a KDE wallet) on
// the session bus, running or startable; without one no job is started, so nothing waits for an
// answer that cannot come. Elsewhere the system's keychain is always there.
bool keychainReachable();
// The session-bus name that stands for the Secret Service ("org.freedesktop.secrets"). For tests.
void setSecretServiceName(const QString &name);
} // namespace RefreshTicketStore
