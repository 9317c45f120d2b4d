#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>

class QNetworkReply;

// One plain HTTP(S) GET, started at construction. downloaded() reports the end of the transfer,
// whatever its outcome; downloadedData() then holds the file, or null bytes when there is none.
class FileDownloader : public QObject
{
    Q_OBJECT

public:
    FileDownloader(QUrl url, QObject *parent);

    // Null when the transfer failed (a network error, an error status, or no data for a minute)
    // or the body was empty; otherwise the body.
    QByteArray downloadedData() const { return m_downloadedData; }

    // A transfer that moves no data for this long is abandoned as failed.
    static constexpr int stallLimitMs = 60000;

    // Whether a file name given by the service may become a path in a local folder: not empty or ".",
    // not absolute, no drive, no separator and no "..", so that it cannot leave that folder.
    static bool isPlainFileName(const QString &name);

signals:
    void downloaded();

private slots:
    void fileDownloaded(QNetworkReply *pReply);

private:
    QNetworkAccessManager m_WebCtrl;
    QByteArray m_downloadedData;
};
