// The alert button bar of the main window: building it from the location's alert groups (with
// their images and sounds fetched into the configuration folder), the clicks on its buttons, and
// the fatal-error exit for a bar that cannot be built.
#include "alerts/AlertWindows.h"
#include "cloud/FileDownloader.h"
#include "alerts/sendalert.h"
#include "app/AppGlobals.h"
#include "core/EventWait.h"
#include "app/MainWindow.h"
#include "app/SessionGlobals.h"
#include "cloud/CloudGlobals.h"
#include "dialogs/settings.h"
#include "ui_MainWindow.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalMapper>
#include <QTimer>

QPointer<sendalert> currentSendDialog;

namespace {

constexpr int barLeftMargin = 23; // the location button and the status dot live there
constexpr int buttonPitch = 40;
constexpr int buttonSize = 35;
constexpr int downloadAttempts = 3;
constexpr int retryPauseMs = 2000;

} // namespace

void MainWindow::fatalErrorExit(QString details)
{
    qDebug() << "Fatal error" << details;
    const QPointer<settings> page = new settings(this, settings::Fatal);
    page->setFatalError(details);
    page->move(positionCenter(page->width(), page->height()));
    page->exec();
    AppExit(true);
}

void MainWindow::removeBar()
{
    for (const QPointer<QPushButton> &button : qAsConst(m_barButtons)) {
        if (button) {
            button->hide();
            button->deleteLater();
        }
    }
    m_barButtons.clear();
    for (const QPointer<QLabel> &marker : qAsConst(silentMarkers)) {
        if (marker) {
            marker->hide();
            marker->deleteLater();
        }
    }
    silentMarkers.clear();
    if (m_barMapper)
        m_barMapper->deleteLater();
}

// Rebuilds the bar from a fresh fetch of the location's groups.
void MainWindow::dimUI()
{
    const int build = ++m_barBuild;
    cloudApi.getAlertGroups();
    // A build that started while the fetch waited is in charge now.
    if (build != m_barBuild)
        return;
    buildBar(alertGroups);
}

// Downloads and the pauses between attempts run nested event loops, in which another build may
// start (a reconnect runs the setup again): the newer build wins, and this one stops where it notices.
void MainWindow::buildBar(const QList<alert_group> &groups)
{
    const int build = ++m_barBuild;
    if (groups.isEmpty()) {
        if (loginDialog && loginDialog->isVisible())
            loginDialog->close();
        fatalErrorExit(QStringLiteral("No Groups Assigned"));
        return;
    }

    const int n = groups.size();
    setFixedWidth(barLeftMargin + buttonPitch * n);
    const QString iconBase = webServer + QLatin1String("/icons64x64/");
    const QString soundBase = webServer + QLatin1String("/clientaudio/");

    auto *mapper = new QSignalMapper(this);
    connect(mapper, &QSignalMapper::mappedString, this, &MainWindow::AlertClicked);
    removeBar();
    m_barMapper = mapper;
    hide();

    enum class Fetch { Done, Failed, Superseded };
    const auto fetch = [&](const QString &base, const QString &fileName, const alert_group &group,
                           bool logPrep) {
        for (int attempt = 1; attempt <= downloadAttempts; ++attempt) {
            if (logPrep)
                qDebug() << "Prep download" << base << webServer << fileName << group.name << m_configDir;
            const bool fetched = downloadFile(base, m_configDir, fileName);
            if (build != m_barBuild)
                return Fetch::Superseded;
            if (fetched)
                return Fetch::Done;
            EventWait::pause(retryPauseMs);
            if (build != m_barBuild)
                return Fetch::Superseded;
        }
        return Fetch::Failed;
    };

    int skipped = 0;
    for (int i = 0; i < n; ++i) {
        const alert_group &group = groups.at(i);
        qDebug() << "Alert group" << group.name;

        const Fetch icon = fetch(iconBase, group.icon, group, true);
        if (icon == Fetch::Superseded)
            return;
        if (icon == Fetch::Failed) {
            fatalErrorExit(QStringLiteral("Image download error"));
            return;
        }
        if (!group.audio.isEmpty()) {
            const Fetch sound = fetch(soundBase, group.audio, group, false);
            if (sound == Fetch::Superseded)
                return;
            if (sound == Fetch::Failed) {
                fatalErrorExit(QStringLiteral("Sound download error"));
                return;
            }
        }

        // Receive-only groups get no button, but their files are fetched: incoming alerts need them.
        if (group.receiveonly) {
            qDebug() << "Alert type is receive only:" << group.name;
            skipped += buttonPitch;
            continue;
        }

        const int x = buttonPitch * i + barLeftMargin - skipped;
        if (group.silent) {
            auto *marker = new QLabel(this);
            marker->setFixedSize(15, 1);
            marker->setStyleSheet(QStringLiteral("background-color:#000000;"));
            marker->move(x + 10, height() - 2);
            marker->show();
            silentMarkers << marker;
        }
        auto *button = new QPushButton(this);
        button->setFlat(true);
        button->move(x, 0);
        button->setFixedSize(buttonSize, buttonSize);
        m_barButtons << button;

        const QString imagePath = m_configDir + group.icon;
        QPixmap image;
        if (!image.load(imagePath)) {
            qDebug() << "Unable to load image for alert button " << group.name;
            // Files once present are never fetched again; a bad one would end every later start too.
            QFile::remove(imagePath);
            fatalErrorExit(QStringLiteral("Image load error"));
            return;
        }
        button->setIcon(QIcon(image));
        button->setIconSize(QSize(buttonSize, buttonSize));
        button->setToolTip(group.name);
        mapper->setMapping(button, group.id);
        connect(button, &QPushButton::clicked, mapper, qOverload<>(&QSignalMapper::map));
        button->show();
    }

    // One click must stay one newAlert call, however often the bar is rebuilt.
    connect(this, &MainWindow::AlertClicked, this, &MainWindow::newAlert, Qt::UniqueConnection);

    if (skipped != 0)
        setFixedWidth(barLeftMargin + buttonPitch * n - skipped);
    if (firstConnect)
        move(x() - width(), y());
    if (receiveOnlyMode)
        resetPosition();
    else
        show();
    checkWindowPosition();

    qDebug() << "Send dialog open" << sendDialogOpen;
    if (sendDialogOpen && currentSendDialog) {
        qDebug() << "Testing for an invalid alert group being sent";
        const QString openGroup = currentSendDialog->getGroupID();
        bool found = false;
        for (const alert_group &group : groups) {
            qDebug() << "Testing group" << group.name;
            if (group.id == openGroup) {
                qDebug() << "Group found";
                found = true;
                break;
            }
        }
        if (!found)
            currentSendDialog->invalidAlertGroup();
    }
    qDebug() << "dimUI complete";
}

bool MainWindow::downloadFile(QString url, QString filepath, QString filename)
{
    // The name comes from the service and becomes a path: it must name a file inside filepath.
    if (!FileDownloader::isPlainFileName(filename)) {
        qDebug() << "Refusing file name" << filename;
        return false;
    }
    const QString path = filepath + filename;
    if (QFile::exists(path))
        return true;

    setLoadIcon(true);
    const QUrl address(url + filename);
    currentDownloader = new FileDownloader(address, this);
    const QPointer<FileDownloader> downloader = currentDownloader;
    qDebug() << "Downloading file from" << address.toString(QUrl::RemoveUserInfo);
    QEventLoop loop;
    connect(downloader, &FileDownloader::downloaded, &loop, &QEventLoop::quit);
    connect(downloader, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();

    const QByteArray data = downloader ? downloader->downloadedData() : QByteArray();
    if (downloader)
        downloader->deleteLater();
    bool written = false;
    if (!data.isNull()) {
        // Written whole or not at all: a partial file would count as present forever.
        QSaveFile file(path);
        written = file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
        if (!written)
            qDebug() << "Unable to write file" << path << file.errorString();
    }
    setLoadIcon(false);
    return written;
}

void MainWindow::newAlert(QString alertgroupid)
{
    if (sendDialogOpen)
        return;
    const auto found = std::find_if(alertGroups.cbegin(), alertGroups.cend(),
        [&](const alert_group &group) { return group.id == alertgroupid; });
    if (found == alertGroups.cend())
        return;
    const alert_group group = *found;

    if (!group.silent) {
        const QString imagePath = m_configDir + group.icon;
        QPixmap image;
        if (!FileDownloader::isPlainFileName(group.icon) || !image.load(imagePath)) {
            qDebug() << "Unable to load image" << imagePath;
            image = QPixmap();
        }
        sendDialogOpen = true;
        auto *dialog = new sendalert(this, group, image);
        currentSendDialog = dialog;
        dialog->move(positionRelative(dialog->width(), dialog->height()));
        m_sendDialogConnections = { connect(dialog, &QDialog::finished, this, &MainWindow::newAlertClosed),
            connect(dialog, &sendalert::RequestSetLoc, this, &MainWindow::setLocation) };
        dialog->show();
        return;
    }

    if (armedSilentGroup != alertgroupid) {
        qDebug() << "Silent alert armed" << group.name;
        armedSilentGroup = alertgroupid;
        return;
    }

    // Disarmed before the request: a click while it is under way must not send a second time.
    armedSilentGroup.clear();
    alert_info alert;
    alert.clientid = clientId;
    alert.clientname = clientName;
    alert.message = sendalert::noDetailsMessage;
    alert.locationid = currentLocation.id;
    alert.locationname = currentLocation.name;
    alert.alertgroupid = group.id;
    alert.alertgroupname = group.name;
    alert.time = QDateTime::currentDateTime().toString(Qt::TextDate);
    if (cloudApi.initAlertGroup(alert))
        ui->blinkingDot->setPixmap(QPixmap(QStringLiteral(":/icons/redDot.png")));
}

void MainWindow::newAlertClosed()
{
    for (const QMetaObject::Connection &connection : qAsConst(m_sendDialogConnections))
        disconnect(connection);
    m_sendDialogConnections.clear();
    sendDialogOpen = false;
}
