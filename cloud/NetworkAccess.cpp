#include "cloud/NetworkAccess.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <future>
#include <optional>

namespace {

class SystemProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        // A proxy cannot reach this machine's loopback services (the local sandbox, for one).
        const QString host = query.peerHostName();
        const QHostAddress address(host);
        if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
            || (!address.isNull() && address.isLoopback()))
            return { QNetworkProxy(QNetworkProxy::NoProxy) };
        return systemProxyForQuery(query);
    }
};

QSslConfiguration systemTrust()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

QList<QSslCertificate> readSystemRoots()
{
#ifndef Q_OS_WIN
    // Most systems keep one bundle of all their roots besides a file per root; the bundle reads
    // in half the time.
    for (const char *bundle :
        { "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem" }) {
        const QList<QSslCertificate> roots = QSslCertificate::fromPath(
            QString::fromLatin1(bundle), QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (!roots.isEmpty())
            return roots;
    }
#endif
    return QSslConfiguration::systemCaCertificates();
}

// The system's roots, read once per run on a thread of their own, from the first CA file on. The
// TLS library looks them up by itself as long as no CA is added; once one is, they must be listed,
// and reading them takes from tens of milliseconds to a third of a second on a busy machine: time
// the login box and the first request should not wait for.
const std::shared_future<QList<QSslCertificate>> &systemRoots()
{
    static const std::shared_future<QList<QSslCertificate>> roots = [] {
        QSslConfiguration::defaultConfiguration(); // sets the TLS library up on this thread
        return std::async(std::launch::async, readSystemRoots).share();
    }();
    return roots;
}

// The trust every request gets. Made by setCaFile from the CAs of its file; completed with the
// system's roots when a request first needs it.
struct Trust
{
    QList<QSslCertificate> extra;
    std::optional<QSslConfiguration> configuration;
};

Trust &currentTrust()
{
    static Trust trust;
    return trust;
}

QList<QSslCertificate> readCaFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "CA file unreadable" << path;
        return {};
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        qDebug() << "CA file holds no certificate" << path;
    return certificates;
}

} // namespace

namespace NetworkAccess {

void setCaFile(const QString &path)
{
    Trust trust;
    trust.extra = path.isEmpty() ? QList<QSslCertificate>() : readCaFile(path);
    if (!trust.extra.isEmpty()) {
        systemRoots();
        qDebug() << "CA file" << path << trust.extra.size() << "certificates";
    }
    currentTrust() = trust;
}

QString resolveCaFile(const QString &value, const QString &installationFile)
{
    if (value.isEmpty() || QDir::isAbsolutePath(value))
        return value;
    return QDir::cleanPath(QFileInfo(installationFile).absoluteDir().filePath(value));
}

QSslConfiguration sslConfiguration()
{
    Trust &trust = currentTrust();
    if (!trust.configuration) {
        trust.configuration = systemTrust();
        // Listing CAs ends the TLS library's own lookup of the system's, so they are listed too.
        if (!trust.extra.isEmpty())
            trust.configuration->setCaCertificates(systemRoots().get() + trust.extra);
    }
    return *trust.configuration;
}

void useSystemProxy(QNetworkAccessManager &manager)
{
    manager.setProxyFactory(new SystemProxyFactory);
}

void applyTrust(QNetworkRequest &request)
{
    request.setSslConfiguration(sslConfiguration());
}

} // namespace NetworkAccess
