/*
 * Builds and runs a strip of alert buttons whose icons and sounds are fetched from a web server
 * into a local folder. A build clears the previous buttons, then takes the groups in order: fetch
 * the files, place the button, map its click to the group id. Fetching waits in nested event
 * loops, so other slots, even a second build, can run in the middle; a build counter and guarded
 * pointers deal with that. The busy animation is counted, so overlapping downloads share it.
 */
#include "alerts/AlertBar.h"

#include "alerts/AudioOutputCheck.h"
#include "cloud/FileDownloader.h"
#include "core/EventWait.h"
#include "ui_AlertBar.h"

#include <QDebug>
#include <QFile>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalMapper>
#include <QTextDocument>

namespace {

// Five pixels less than pitch, which leaves a gap between neighbouring buttons.
constexpr int buttonSize = 35;
constexpr int downloadAttempts = 3;
constexpr int retryPauseMs = 2000;
constexpr int blinkMs = 100;

} // namespace

AlertBar::AlertBar(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::AlertBar)
{
    ui->setupUi(this);
    ui->blinkingDot->hide();
    ui->noSoundMark->hide();
    ui->noSoundMark->setToolTip(AudioOutputCheck::unheardText());
    m_loadingMovie = new QMovie(QStringLiteral(":/icons/loading.gif"), QByteArray(), this);
    ui->loadLabel->setMovie(m_loadingMovie);
    // Shown while m_busyCount is still 0, so the animation runs until a setLoadIcon(false) brings
    // the count to 0 or leaves it there.
    ui->loadLabel->show();
    m_loadingMovie->start();
    ui->btnLocation->setToolTip(QStringLiteral("Set location"));
}

// Defined here because QScopedPointer needs the complete Ui::AlertBar type to delete it.
AlertBar::~AlertBar() = default;

void AlertBar::showHeard(bool heard)
{
    ui->noSoundMark->setVisible(!heard);
}

QPushButton *AlertBar::locationButton() const
{
    return ui->btnLocation;
}

void AlertBar::on_btnLocation_clicked()
{
    emit locationRequested();
}

void AlertBar::setLoadIcon(bool state)
{
    // Two overlapping downloads raise the count to 2, and the first to finish lowers it to 1, so
    // the animation stays. An unmatched false stops at 0 and cannot cancel a later true.
    m_busyCount = state ? m_busyCount + 1 : qMax(0, m_busyCount - 1);
    qDebug() << "Load Icon -->" << m_busyCount << state;
    if (m_busyCount < 1) {
        ui->loadLabel->hide();
        m_loadingMovie->stop();
    } else {
        ui->loadLabel->show();
        m_loadingMovie->start();
    }
}

void AlertBar::blink(bool errorActive, bool firstConnect)
{
    // Guarded because the pause processes events, during which the label may be destroyed.
    const QPointer<QLabel> dot = ui->blinkingDot;
    if (errorActive) {
        dot->setPixmap(QPixmap(QStringLiteral(":/icons/redDot.png")));
        dot->hide();
        EventWait::pause(blinkMs);
        if (dot)
            dot->show();
    } else {
        dot->show();
        EventWait::pause(blinkMs);
        if (!dot)
            return;
        dot->hide();
        // Set after hiding, so this colour appears at the next tick. A red dot from
        // showAlertSent() therefore lasts through one more normal flash before green returns.
        dot->setPixmap(QPixmap(
            firstConnect ? QStringLiteral(":/icons/redDot.png") : QStringLiteral(":/icons/greenDot.png")));
    }
}

void AlertBar::showAlertSent()
{
    ui->blinkingDot->setPixmap(QPixmap(QStringLiteral(":/icons/redDot.png")));
}

void AlertBar::removeButtons()
{
    for (const QPointer<QPushButton> &button : qAsConst(m_barButtons)) {
        if (button) {
            // Hidden at once, since deleteLater() leaves the button in place until control returns
            // to the event loop.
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

AlertBar::Build AlertBar::build(
    const QList<alert_group> &groups, const QString &webServer, const QString &configDir, QString *details)
{
    // A build waiting as number 1 finds m_barBuild at 2 once another has started, and gives up
    // without touching the newer one's buttons.
    const int build = ++m_barBuild;
    const int n = groups.size();
    setFixedWidth(leftMargin + pitch * n);
    const QString iconBase = webServer + QLatin1String("/icons64x64/");
    const QString soundBase = webServer + QLatin1String("/clientaudio/");

    auto *mapper = new QSignalMapper(this);
    connect(mapper, &QSignalMapper::mappedString, this, &AlertBar::AlertClicked);
    // Must run before m_barMapper is reassigned: it deletes the mapper that member still points
    // to, which has to be the old one.
    removeButtons();
    m_barMapper = mapper;

    enum class Fetch { Done, Failed, Superseded };
    const auto fetch
        = [&](const QString &base, const QString &fileName, const alert_group &group, bool logPrep) {
              for (int attempt = 1; attempt <= downloadAttempts; ++attempt) {
                  if (logPrep)
                      qDebug() << "Prep download" << base << webServer << fileName << group.name << configDir;
                  const bool fetched = downloadFile(base, configDir, fileName);
                  // Tested before the result: even a successful fetch is of no use to a build that
                  // has been overtaken.
                  if (build != m_barBuild)
                      return Fetch::Superseded;
                  if (fetched)
                      return Fetch::Done;
                  // The pause follows the last attempt too, so a file that keeps failing costs
                  // three pauses, about 6 seconds, before Failed.
                  EventWait::pause(retryPauseMs);
                  if (build != m_barBuild)
                      return Fetch::Superseded;
              }
              return Fetch::Failed;
          };
    const auto failed = [details](const char *reason) {
        *details = QString::fromLatin1(reason);
        return Build::Failed;
    };

    int skipped = 0;
    for (int i = 0; i < n; ++i) {
        const alert_group &group = groups.at(i);
        qDebug() << "Alert group" << group.name;

        const Fetch icon = fetch(iconBase, group.icon, group, true);
        if (icon == Fetch::Superseded)
            return Build::Superseded;
        // Buttons already placed stay on the bar after a failure, until the next build removes
        // them.
        if (icon == Fetch::Failed)
            return failed("Image download error");
        if (!group.audio.isEmpty()) {
            const Fetch sound = fetch(soundBase, group.audio, group, false);
            if (sound == Fetch::Superseded)
                return Build::Superseded;
            if (sound == Fetch::Failed)
                return failed("Sound download error");
        }

        // Receive-only groups get no button, but their files are fetched: incoming alerts need them.
        if (group.receiveonly) {
            qDebug() << "Alert type is receive only:" << group.name;
            skipped += pitch;
            continue;
        }

        // With three groups and the second receive-only, the first sits at 23, the second adds 40
        // to skipped, and the third lands at 80 + 23 - 40 = 63, closing the gap.
        const int x = pitch * i + leftMargin - skipped;
        if (group.silent) {
            auto *marker = new QLabel(this);
            marker->setFixedSize(15, 1);
            marker->setStyleSheet(QStringLiteral("background-color:#000000;"));
            // Ten pixels in on either side centres the 15-pixel line under the 35-pixel button.
            marker->move(x + 10, height() - 2);
            marker->show();
            silentMarkers << marker;
        }
        auto *button = new QPushButton(this);
        button->setFlat(true);
        button->move(x, 0);
        button->setFixedSize(buttonSize, buttonSize);
        // Listed before the image is loaded, so that removeButtons() also finds the button of a
        // build that fails below.
        m_barButtons << button;

        const QString imagePath = configDir + group.icon;
        QPixmap image;
        if (!image.load(imagePath)) {
            qDebug() << "Unable to load image for alert button " << group.name;
            // Files once present are never fetched again; a bad one would end every later start too.
            QFile::remove(imagePath);
            return failed("Image load error");
        }
        button->setIcon(QIcon(image));
        button->setIconSize(QSize(buttonSize, buttonSize));
        // The service names the group: a name with markup in it is shown as typed, not rendered.
        button->setToolTip(
            Qt::mightBeRichText(group.name) ? Qt::convertFromPlainText(group.name) : group.name);
        mapper->setMapping(button, group.id);
        // The map() overload without arguments identifies the button by sender(), so it has to be
        // invoked through this signal.
        connect(button, &QPushButton::clicked, mapper, qOverload<>(&QSignalMapper::map));
        button->show();
    }

    // The three-group example shrinks from 143 to 103.
    if (skipped != 0)
        setFixedWidth(leftMargin + pitch * n - skipped);
    return Build::Done;
}

bool AlertBar::downloadFile(QString url, QString filepath, QString filename)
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
    // A download started during the wait replaces currentDownloader; the local pointer keeps to
    // this call's own.
    const QPointer<FileDownloader> downloader = currentDownloader;
    qDebug() << "Downloading file from" << address.toString(QUrl::RemoveUserInfo);
    EventWait wait;
    wait.on(downloader.data(), &FileDownloader::downloaded);
    wait.exec();

    const QByteArray data = downloader ? downloader->downloadedData() : QByteArray();
    if (downloader)
        downloader->deleteLater();
    bool written = false;
    // Null means nothing to save and returns false, whereas an empty but non-null array is written
    // as an empty file.
    if (!data.isNull()) {
        // Written whole or not at all: a partial file would count as present forever.
        QSaveFile file(path);
        // Without commit() QSaveFile discards what was written, so a short write leaves no file at
        // path.
        written = file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
        if (!written)
            qDebug() << "Unable to write file" << path << file.errorString();
    }
    // Pairs with the setLoadIcon(true) above on success and failure alike; the early returns come
    // before it.
    setLoadIcon(false);
    return written;
}
