#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

class QNetworkAccessManager;
class QNetworkRequest;

// How every HTTP(S) request of the client reaches the network: through the system's proxy, and
// with a TLS trust made of the system's CAs plus those in the PEM file named by the installation
// key "s_cafile". Peers are always verified; nothing here (or anywhere in the client) ignores a
// certificate error.
namespace NetworkAccess {

// The CA certificates of "s_cafile"; empty when the key is unset or the file holds none.
QList<QSslCertificate> extraCaCertificates();

// The TLS configuration for a request: the default one, with the extra CAs added to the system's.
QSslConfiguration sslConfiguration();

// Uses the system's proxy settings for this manager (loopback addresses go direct).
void useSystemProxy(QNetworkAccessManager &manager);

// Gives the request the client's TLS trust.
void applyTrust(QNetworkRequest &request);

} // namespace NetworkAccess
