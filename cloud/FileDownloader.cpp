#include "cloud/FileDownloader.h"

#include "cloud/NetworkAccess.h"

#include <QDebug>
#include <QDir>
#include <QNetworkReply>
#include <QNetworkRequest>

FileDownloader::FileDownloader(QUrl url, QObject *parent)
    : QObject(parent)
{
    NetworkAccess::useSystemProxy(m_WebCtrl);
    connect(&m_WebCtrl, &QNetworkAccessManager::finished, this, &FileDownloader::fileDownloaded);
    QNetworkRequest request(url);
    NetworkAccess::applyTrust(request);
    // Large files (installers) may take long; only a transfer that stalls is given up.
    request.setTransferTimeout(stallLimitMs);
    m_WebCtrl.get(request);
}

bool FileDownloader::isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && !QDir::isAbsolutePath(name)
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.contains(QLatin1Char(':')) && !name.contains(QLatin1String(".."));
}

void FileDownloader::fileDownloaded(QNetworkReply *pReply)
{
    // An error page is not the file: stored under the file's name it would never be fetched again.
    if (pReply->error() == QNetworkReply::NoError) {
        const QByteArray body = pReply->readAll();
        if (!body.isEmpty())
            m_downloadedData = body;
    } else {
        qDebug() << "Download failed" << pReply->url().toString(QUrl::RemoveUserInfo)
                 << pReply->errorString();
    }
    pReply->deleteLater();
    emit downloaded();
}
