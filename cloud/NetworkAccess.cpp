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

// The trust every request gets, made by setCaFile; the system's CAs alone until then.
QSslConfiguration &currentTrust()
{
    static QSslConfiguration trust = systemTrust();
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
    QSslConfiguration configuration = systemTrust();
    const QList<QSslCertificate> extra = path.isEmpty() ? QList<QSslCertificate>() : readCaFile(path);
    if (!extra.isEmpty()) {
        // Setting CAs switches off the on-demand loading of the system's, so start from those.
        // Reading them takes a while; they are read once per run.
        static const QList<QSslCertificate> systemCas = QSslConfiguration::systemCaCertificates();
        configuration.setCaCertificates(systemCas + extra);
        qDebug() << "CA file" << path << extra.size() << "certificates";
    }
    currentTrust() = configuration;
}

QString resolveCaFile(const QString &value, const QString &installationFile)
{
    if (value.isEmpty() || QDir::isAbsolutePath(value))
        return value;
    return QDir::cleanPath(QFileInfo(installationFile).absoluteDir().filePath(value));
}

QSslConfiguration sslConfiguration()
{
    return currentTrust();
}

void useSystemProxy(QNetworkAccessManager &manager)
{
    manager.setProxyFactory(new SystemProxyFactory);
}

void applyTrust(QNetworkRequest &request)
{
    request.setSslConfiguration(currentTrust());
}

} // namespace NetworkAccess
