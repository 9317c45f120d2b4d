#pragma once

#include "records/AlertGroup.h"

#include <QList>
#include <QPointer>
#include <QScopedPointer>
#include <QWidget>

class FileDownloader;
class QLabel;
class QMovie;
class QPushButton;
class QSignalMapper;

namespace Ui {
class AlertBar;
}

// The face of the bar: the grip, the set-location pin, the status dot, the "no sound" mark beside it (on
// the grip, which a press on the mark still drags), the busy animation, and one button per alert group of
// the location (a silent group's button is underlined). Building it fetches each group's image and sound
// into the configuration folder first.
class AlertBar : public QWidget
{
    Q_OBJECT

public:
    enum class Build { Done, Superseded, Failed };

    explicit AlertBar(QWidget *parent = nullptr);
    ~AlertBar() override;

    // Lays out the buttons for these groups. Downloads and the pauses between their attempts run nested
    // event loops, in which another build may start: the newer build wins and this one returns
    // Superseded. Failed leaves the reason for the fatal page in *details. The bar's width follows.
    Build build(const QList<alert_group> &groups, const QString &webServer, const QString &configDir,
        QString *details);
    // Fetches url + filename into filepath unless the file is there already; true when it is there now.
    bool downloadFile(QString url, QString filepath, QString filename);

    QPushButton *locationButton() const;
    int busyCount() const { return m_busyCount; }

    static constexpr int leftMargin = 23; // the location button and the status dot live there
    static constexpr int pitch = 40;

public slots:
    void setLoadIcon(bool state);
    // One supervision tick: the dot flashes green (red before the first setup), or stays red and goes
    // dark for a moment while a failure is handled. Waits 100 ms.
    void blink(bool errorActive, bool firstConnect);
    // The dot turns red: a silent alert went out.
    void showAlertSent();
    // Shows the "no sound" mark while alerts cannot be heard.
    void showHeard(bool heard);

signals:
    void AlertClicked(QString alertgroupid);
    void locationRequested();

private slots:
    void on_btnLocation_clicked();

private:
    void removeButtons();

    QScopedPointer<Ui::AlertBar> ui;
    QList<QPointer<QPushButton>> m_barButtons;
    QList<QPointer<QLabel>> silentMarkers;
    QPointer<QSignalMapper> m_barMapper;
    QPointer<FileDownloader> currentDownloader;
    int m_barBuild = 0; // counts builds, so that an outrun build stops
    int m_busyCount = 0;
    QMovie *m_loadingMovie = nullptr;
};
