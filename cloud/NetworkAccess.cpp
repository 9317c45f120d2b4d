#include "cloud/NetworkAccess.h"

#include "core/ConfigStore.h"

#include <QDebug>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>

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

} // namespace

namespace NetworkAccess {

QList<QSslCertificate> extraCaCertificates()
{
    if (!configSettings)
        return {};
    const QString path = configSettings->value(ConfigKey::CaFile).toString();
    if (path.isEmpty())
        return {};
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

QSslConfiguration sslConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> extra = extraCaCertificates();
    // Setting CAs switches off the on-demand loading of the system's, so start from those. Reading
    // them takes a while; they are read once per run.
    static const QList<QSslCertificate> systemCas = QSslConfiguration::systemCaCertificates();
    if (!extra.isEmpty())
        configuration.setCaCertificates(systemCas + extra);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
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
