#pragma once

#include <QSslConfiguration>
#include <QString>

class QNetworkAccessManager;
class QNetworkRequest;

// How every HTTP(S) request of the client reaches the network: through the system's proxy, and
// with a TLS trust made of the system's CAs plus those of one PEM file that the installation may
// name. Peers are always verified; nothing here (or anywhere in the client) ignores a certificate
// error.
namespace NetworkAccess {

// Trusts the CAs in this PEM file besides the system's from now on. The file is read and parsed
// here, once; changing it later changes nothing until this is called again. An empty path, or a
// file that cannot be read or holds no certificate, leaves the system's CAs only.
void setCaFile(const QString &path);

// The CA file an installation setting names: a relative value lies in the folder of the
// installation file (not in the working directory), an absolute one stays; empty stays empty.
QString resolveCaFile(const QString &value, const QString &installationFile);

// The TLS configuration every request gets: the default one, with the CAs of setCaFile added. The
// system's roots are read meanwhile on a thread of their own; a first request made before they are
// read waits for them here.
QSslConfiguration sslConfiguration();

// Uses the system's proxy settings for this manager (loopback addresses go direct).
void useSystemProxy(QNetworkAccessManager &manager);

// Gives the request the client's TLS trust.
void applyTrust(QNetworkRequest &request);

} // namespace NetworkAccess
