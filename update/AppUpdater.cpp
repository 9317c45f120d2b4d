/*
 * Carries an update from offer to handover: AppUpdate opens the offer card, whose signal leads
 * through doUpdate to runUpdate, which probes the server, downloads, writes, hashes and vets the
 * installer and copies the updater. Card signals link these stages, so the state lives in members:
 * updateDialog is the current card, m_running bars a second attempt, and m_updaterArguments tells
 * BatchReboot that an installer is ready. Waits run nested event loops in which this object or its
 * cards can be deleted, so guarded pointers are checked after them. checkInstallationAtStart has
 * to come before AppUpdate and tellLastResult, which read what it stores.
 */
#include "update/AppUpdater.h"

#include "cloud/FileDownloader.h"
#include "core/ConfigStore.h"
#include "core/EventWait.h"
#include "dialogs/settings.h"
#include "session/Session.h"
#include "update/updater/ArchiveCheck.h"
#include "update/updater/InstallCheck.h"
#include "update/updater/InstallSwap.h"
#include "update/updater/UpdateResult.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <utility>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Not a constant, because setDefaultCheckPort replaces it, and then for every AppUpdater in the
// process.
quint16 defaultCheckPort = 80;

// The person sees only these short texts; the precise cause goes to the log.
const QString downloadError = QStringLiteral("Download error");
const QString filesystemError = QStringLiteral("Filesystem error");
const QString verifyError = QStringLiteral("Could not verify file");
// Applies to each run of tar. updaterWillAccept makes up to three, so the listings together can
// take about three minutes.
constexpr int listLimitMs = 60000;

// What the installation's checks and swaps did, one line each.
void logStep(const QString &line)
{
    qDebug().noquote() << "Update:" << line;
}

// Addresses go to the log without any user name or password they may carry.
QString forLog(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

} // namespace

// The temporary folder is brought to one form, "/tmp" becoming "/tmp/", so that names can be
// appended to it directly. The application folder is kept as given, and the code that builds paths
// from it adds the separator.
AppUpdater::AppUpdater(QWidget *host, Session *session, const QString &appDir, const QString &programFileName,
    const QString &tempDir, PlaceFunction placeRelative, ExitFunction appExit, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_session(session)
    , m_appDir(appDir)
    , m_programFileName(programFileName)
    , m_tempDir(tempDir.endsWith(QLatin1Char('/')) ? tempDir : tempDir + QLatin1Char('/'))
    , m_placeRelative(std::move(placeRelative))
    , m_appExit(std::move(appExit))
{ }

void AppUpdater::setDefaultCheckPort(quint16 port)
{
    defaultCheckPort = port;
}

QString AppUpdater::installerFileName(const QUrl &url)
{
    // Taken encoded and decoded afterwards, so that an encoded separator counts as one.
    const QString path = url.path(QUrl::FullyEncoded);
    // For ".../files/a%2Fb" the last real slash stands before "a%2Fb", which decodes to "a/b"; the
    // separator is then still there for the check below to refuse. An address that ends in a slash
    // gives an empty name.
    const QString name = QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8());
    return FileDownloader::isPlainFileName(name) && name != QLatin1String("..") ? name : QString();
}

QString AppUpdater::updateFolder() const
{
    // Once a replacement is chosen it is the answer for the rest of this object's life, so the
    // installer, the updater copy and BatchReboot all use the same folder.
    if (!m_updateFolder.isEmpty())
        return m_updateFolder;
#ifdef Q_OS_UNIX
    // The user id keeps accounts that share the temporary folder apart: user 1000 with "/tmp/"
    // gets "/tmp/sentrel-update-1000".
    return m_tempDir + QStringLiteral("sentrel-update-") + QString::number(::geteuid());
#else
    return m_tempDir + QStringLiteral("sentrel-update");
#endif
}

// On Unix it creates the folder first and inspects it afterwards, so a folder that was already
// there passes the same checks as a new one. The reason is written only when the result is false.
bool AppUpdater::prepareUpdateFolder(const QString &folder, QString *reason) const
{
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(folder);
    // An existing name is no error yet, since the checks below decide whether it can be used. The
    // mode is given at creation, so there is no moment at which other users could enter a new
    // folder.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat status = {};
    // This test only provides a clearer reason. A link put there after it is still refused by
    // O_NOFOLLOW in the open below.
    if (::lstat(path.constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
        *reason = QStringLiteral("a symbolic link");
        return false;
    }
    // Opened without following a link, so that what is checked is the folder itself.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the strings below may change errno.
        const int error = errno;
        *reason = error == ENOTDIR || error == ELOOP ? QStringLiteral("not a folder")
                                                     : QString::fromLocal8Bit(std::strerror(error));
        return false;
    }
    // From here the checks go through the descriptor, so they describe the opened folder even if
    // its name is pointed elsewhere meanwhile. The owner is tested before the mode, so only a
    // folder of this user's own has its mode changed.
    bool trusted = ::fstat(fd, &status) == 0;
    if (!trusted) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
    } else if (status.st_uid != ::geteuid()) {
        *reason = QStringLiteral("owned by user %1").arg(status.st_uid);
        trusted = false;
    } else if ((status.st_mode & 077) != 0) {
        // Ours, but others could write into it: closed before anything of the update goes in.
        qDebug() << "Update folder closed to other users" << folder;
        // A mode of 0755 leaves 055 under the mask 077 and is narrowed to 0700 here; 0700 leaves 0
        // and is not touched. A folder that cannot be narrowed is refused.
        if (::fchmod(fd, 0700) != 0) {
            *reason = QString::fromLocal8Bit(std::strerror(errno));
            trusted = false;
        }
    }
    ::close(fd);
    return trusted;
#else
    // mkpath also succeeds for a folder that already exists, so one made by an earlier update is
    // used again.
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink()) {
        *reason = QStringLiteral("cannot be made");
        return false;
    }
    return true;
#endif
}

// Tries the places in order and stops at the first usable one. m_updateFolder is set only when the
// usual folder was refused, and updateFolder() follows it from then on.
bool AppUpdater::chooseUpdateFolder()
{
    // On a later attempt this may be the replacement chosen earlier, which is then checked again
    // like any other folder.
    const QString usual = updateFolder();
    QString reason;
    if (prepareUpdateFolder(usual, &reason))
        return true;
    qDebug() << "Update folder refused" << usual << reason;
#ifdef Q_OS_UNIX
    // Anybody can take a name in the shared temporary folder first: this user's own places instead.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The variable counts only when it holds an absolute path, since a relative one would depend
    // on the working directory. cleanPath drops a trailing slash, so "/run/user/1000/" gives
    // "/run/user/1000/sentrel-update".
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        const QString candidate = QDir::cleanPath(runtime) + QStringLiteral("/sentrel-update");
        if (prepareUpdateFolder(candidate, &reason)) {
            m_updateFolder = candidate;
            qDebug() << "Update folder instead" << candidate;
            return true;
        }
        qDebug() << "Update folder refused" << candidate << reason;
    }
    // A writable copy is needed because mkdtemp puts the name it found in place of the six X
    // characters. It creates the folder itself, new and with mode 0700, so prepareUpdateFolder is
    // not needed for it.
    QByteArray pattern = QFile::encodeName(m_tempDir + QStringLiteral("sentrel-update-XXXXXX"));
    if (::mkdtemp(pattern.data())) {
        m_updateFolder = QFile::decodeName(pattern);
        qDebug() << "Update folder instead" << m_updateFolder;
        return true;
    }
    qDebug() << "Update folder refused" << QFile::decodeName(pattern) << std::strerror(errno);
#endif
    return false;
}

void AppUpdater::checkInstallationAtStart()
{
    // Kept until tellLastResult shows it, because no card can be placed this early in the start.
    m_lastResult = UpdateResult::take(m_appDir);
    if (m_lastResult.outcome != UpdateResult::None) {
        qDebug().noquote() << "Last update:" << UpdateResult::outcomeName(m_lastResult.outcome)
                           << m_lastResult.detail;
        // The version that did not install would only be offered again and fail the same way.
        m_offersStopped = m_lastResult.outcome != UpdateResult::Installed;
    }
}

void AppUpdater::noteStart()
{
    // Set before the work begins, so a repeated call can neither note the start twice nor set a
    // second timer.
    if (m_startNoted)
        return;
    m_startNoted = true;
    if (!InstallSwap::noteStarted(m_appDir, QCoreApplication::applicationPid(), logStep))
        return;
    // Its updater judges it, unless that ended early (killed, or the machine went down meanwhile).
    if (!InstallSwap::processAlive(InstallSwap::pendingUpdater(m_appDir))) {
        // The callback works on its own copy of the path and touches no member. Passing this
        // object as the timer's context drops the callback if the object is destroyed first.
        const QString appDir = m_appDir;
        QTimer::singleShot(
            m_settleMs, this, [appDir] { InstallSwap::settledWithoutUpdater(appDir, logStep); });
    }
}

void AppUpdater::tellLastResult()
{
    // The stored result is emptied before the card opens, so a second call finds None and shows
    // nothing.
    const UpdateResult result = std::exchange(m_lastResult, UpdateResult());
    if (result.outcome == UpdateResult::None)
        return;
    const bool installed = result.outcome == UpdateResult::Installed;
    // This card is not put into updateDialog, so it neither blocks an offer in AppUpdate nor is
    // closed by runUpdate.
    auto *card = new settings(m_host, settings::UpdateProgress, m_session);
    card->updateResult(
        installed, installed ? QStringLiteral("Now running version %1.").arg(appVersion) : result.shown);
    card->move(m_placeRelative(card->width(), card->height()));
    card->show();
    qDebug().noquote() << "Update result shown" << (installed ? QStringLiteral("installed") : result.shown);
}

// The new card becomes the current one, which is how runUpdate notices that its progress card was
// replaced. The kind is passed as an int because the header only forward-declares settings and
// cannot name its Card type.
QPointer<settings> AppUpdater::openCard(int card)
{
    auto *dialog = new settings(m_host, static_cast<settings::Card>(card), m_session);
    updateDialog = dialog;
    // The position depends on the card's size, so it is worked out after construction, and before
    // showing so that the card does not jump.
    dialog->move(m_placeRelative(dialog->width(), dialog->height()));
    dialog->show();
    return dialog;
}

void AppUpdater::AppUpdate()
{
    qDebug() << "1";
    if (!m_session)
        return;
    const ClientData &client = m_session->state().client;
    if (client.updateUrl.isEmpty() || client.currentClientVersion.isEmpty()) {
        qDebug() << "No address and no version number" << forLog(QUrl(client.updateUrl))
                 << client.currentClientVersion;
        return;
    }
    qDebug() << "2";
    qDebug() << "3";
    // Every setup pass offers again; one card at a time, and none while an update is under way.
    if (m_running || (updateDialog && updateDialog->isVisible())) {
        qDebug() << "Update already offered";
        return;
    }
    if (m_offersStopped) {
        qDebug() << "No update offered in this run: the last one did not install";
        return;
    }
    // Only the very version that was refused is held back: after a refusal of "2.1", an offer of
    // "2.2" still goes through. An empty value means that nothing was refused.
    if (!m_refusedVersion.isEmpty() && m_refusedVersion == client.currentClientVersion) {
        qDebug() << "Update refused earlier in this run" << m_refusedVersion;
        return;
    }
    // A card answered earlier ("not now", the notice's OK) is only hidden.
    if (updateDialog)
        updateDialog->deleteLater();

    // A package's installation is the package manager's: its files are replaced by the next package.
    const bool packaged = QFileInfo::exists(QDir(m_appDir).filePath(InstallCheck::packageMarker));
    if (packaged)
        qDebug() << "Installation managed by a package";
    // Either condition is enough: a folder marked as a package's gets the notice even if this user
    // could write to it. No signal of that card is connected here, so this path cannot lead to
    // doUpdate.
    if (packaged || !InstallCheck::folderWritable(m_appDir)) {
        qDebug() << "User account does not have permission to update";
        qDebug() << "4";
        openCard(settings::UpdateNoPermission);
        qDebug() << "Upate prompt return";
        return;
    }

    qDebug() << "5";
    const QPointer<settings> offer = openCard(settings::UpdateOffer);
    // Queued: the offer card ends itself once its signal has gone out; the update starts after that.
    connect(offer, &settings::doUpdate, this, &AppUpdater::doUpdate, Qt::QueuedConnection);
}

void AppUpdater::doUpdate()
{
    // The waits inside runUpdate deliver queued signals, so a second request can arrive while the
    // first is still on the stack.
    if (m_running) {
        qDebug() << "Update already running";
        return;
    }
    m_running = true;
    // runUpdate can return after this object was deleted in one of its waits; clearing the flag
    // then would write to freed memory.
    const QPointer<AppUpdater> self(this);
    runUpdate();
    if (self)
        m_running = false;
}

// Reports a failure but does not end the update: each caller returns by itself. With no card left,
// the log line is all that remains.
void AppUpdater::fail(const char *logText, const QString &shown)
{
    qDebug() << logText;
    if (updateDialog)
        updateDialog->updateNotOK(shown);
}

void AppUpdater::runUpdate()
{
    if (!m_session)
        return;
    if (updateDialog && updateDialog->isVisible())
        updateDialog->comClose();
    // Emptied first and filled only after the last check, so an early return before that point
    // leaves BatchReboot nothing to start.
    m_updaterArguments.clear();
    const QPointer<settings> progress = openCard(settings::UpdateProgress);
    const QPointer<AppUpdater> self(this);
    // After every wait: the client may be going, or the person closed the card, which ends the update.
    const auto goneDuringWait = [&self, &progress] {
        // The order matters: updateDialog is a member and may be read only while this object
        // exists. The comparison also catches a progress card that still exists but is no longer
        // the current one.
        if (self && progress && progress == self->updateDialog)
            return false;
        qDebug() << "Update abandoned: the progress card was closed";
        return true;
    };
    // A copy, not a reference: the session's state may change during the waits, and the address,
    // hash and version used below must belong together.
    const ClientData client = m_session->state().client;
    const QUrl url(client.updateUrl);
    const QString fileName = installerFileName(url);

    progress->setProgress(33, QStringLiteral("Downloading"));
    if (goneDuringWait())
        return;
    qDebug() << "Downloading update from" << forLog(url);
    if (fileName.isEmpty()) {
        qDebug() << "Installer name refused" << forLog(url);
        progress->updateNotOK(downloadError);
        return;
    }

    // The result is false both when the installer is absent and when this object went away during
    // the check, so the test for the second comes first; fail may only be called on a living
    // object.
    const bool present = webFileExists(url);
    if (goneDuringWait())
        return;
    if (!present) {
        fail("File not found on server", downloadError);
        return;
    }

    const QPointer<FileDownloader> downloader = new FileDownloader(url, this);
    EventWait download;
    download.on(downloader.data(), &FileDownloader::downloaded);
    download.exec();
    // A downloader that is already gone gives a null array, which is handled below like a failed
    // download.
    const QByteArray data = downloader ? downloader->downloadedData() : QByteArray();
    if (downloader)
        downloader->deleteLater();
    if (goneDuringWait())
        return;

    progress->setProgress(66, QStringLiteral("Finishing"));
    if (goneDuringWait())
        return;
    // Only a null array counts as failure here. An empty array that is not null goes on and is
    // left to the hash comparison.
    if (data.isNull()) {
        fail("Failed download of update", filesystemError);
        return;
    }

    // Has to come before updateFolder() is used below, because it may switch to another folder.
    if (!chooseUpdateFolder()) {
        fail("Failed to save update", filesystemError);
        return;
    }
    const QString installerPath = updateFolder() + QLatin1Char('/') + fileName;
    qDebug() << "Saving update to" << installerPath;
    // Whole or not at all: a short write must never leave a file for the updater to install.
    QFile::remove(installerPath);
    QSaveFile out(installerPath);
    // QSaveFile writes to a temporary file, and only commit gives it the final name. If one of the
    // three steps fails, the temporary file is discarded and nothing stands at installerPath.
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
        qDebug() << "Could not write the update" << out.errorString();
        fail("Failed to save update", filesystemError);
        return;
    }

    // The file as it is on disk is what the updater will install: that is what must match.
    QFile written(installerPath);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!written.open(QIODevice::ReadOnly) || !hash.addData(&written)) {
        qDebug() << "Could not read the update back" << written.errorString();
        fail("Failed to save update", filesystemError);
        return;
    }
    written.close();
    // The comparison is case-sensitive and this side is upper case (a byte 0x0f gives "0F"), so
    // updateHash has to be upper case too.
    const QString fileHash = QString::fromLatin1(hash.result().toHex().toUpper());
    qDebug() << "Update hash" << fileHash << client.updateHash;
    // A mismatch does not set m_refusedVersion, unlike a refusal by the checks below, so a later
    // setup pass may offer the same version again.
    if (fileHash != client.updateHash) {
        fail("Hash does not match", verifyError);
        return;
    }

    // Once the client has ended nothing can tell the person why the updater refused: the same checks
    // now, while the client still runs.
    QString refusal;
    const bool acceptable = updaterWillAccept(installerPath, &refusal);
    if (goneDuringWait())
        return;
    if (!acceptable) {
        // The same installer would fail the same checks again, so AppUpdate skips this version
        // until the cloud names another.
        m_refusedVersion = client.currentClientVersion;
        fail("Update refused", refusal);
        return;
    }

    progress->setProgress(99, QStringLiteral("Saving"));
    if (goneDuringWait())
        return;

    // A fresh copy every time: whatever was in the folder before is not ours to run.
    const QString updaterSource = m_appDir + QLatin1Char('/') + updaterFileName;
    const QString updaterCopy = updateFolder() + QLatin1Char('/') + updaterFileName;
    QFile::remove(updaterCopy);
    // QFile::copy does not overwrite, and the result of the removal is not looked at, so an old
    // copy that could not be removed is caught here. The permissions are set explicitly, so they
    // do not depend on those of the source.
    if (QFileInfo::exists(updaterCopy) || !QFile::copy(updaterSource, updaterCopy)
        || !QFile::setPermissions(
            updaterCopy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        qDebug() << "Could not copy the updater" << updaterSource << updaterCopy;
        fail("Failed to save update", filesystemError);
        return;
    }
    // This is what lets BatchReboot act, so it waits until both the installer and the updater copy
    // are in place.
    m_updaterArguments = QStringList { m_appDir, m_programFileName, installerPath };

    // Connected only now, so a request from the card before this point starts nothing, and before
    // updateOK, so that a confirmation finds its receiver.
    connect(progress, &settings::RequestReboot, this, &AppUpdater::BatchReboot, Qt::UniqueConnection);
    progress->setProgress(100, QString());
    if (goneDuringWait())
        return;
    progress->updateOK();
}

// Uses no member, so it can finish even if the object is deleted during its wait; callers check
// for that afterwards. The output is filled only when tar ended in time, and counts only when the
// result is true.
bool AppUpdater::listArchive(const QStringList &arguments, QByteArray *output)
{
    QProcess tar;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Gives tar's output one form whatever the user's language, since ArchiveCheck parses it as
    // text.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    tar.setProcessEnvironment(environment);
    EventWait done;
    done.on(&tar, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    // A program that cannot be started reports an error and never finishes. Both signals are
    // connected before the start, so an immediate failure is not missed.
    done.on(&tar, &QProcess::errorOccurred);
    done.timeout(listLimitMs);
    tar.start(QStringLiteral("tar"), arguments);
    done.exec();
    // Still running after the wait usually means that the time limit passed. The process is killed
    // and given up to five seconds to go.
    if (tar.state() != QProcess::NotRunning) {
        tar.kill();
        tar.waitForFinished(5000);
        return false;
    }
    *output = tar.readAllStandardOutput();
    // The start failure is tested by itself, because a process that never ran still reports a
    // normal exit with code 0.
    return tar.error() != QProcess::FailedToStart && tar.exitStatus() == QProcess::NormalExit
        && tar.exitCode() == 0;
}

bool AppUpdater::updaterWillAccept(const QString &installerPath, QString *shown)
{
#ifdef Q_OS_WIN
    // The installer program checks itself; it replaces the installation it finds.
    Q_UNUSED(installerPath)
    Q_UNUSED(shown)
    return true;
#else
    QByteArray names;
    QByteArray details;
    const QPointer<AppUpdater> self(this);
    // Each listing is a wait, so the object is checked before its members are used again. The
    // refusal text goes to the caller's variable, which outlives this object.
    if (!listArchive(ArchiveCheck::namesArguments(installerPath), &names) || !self
        || !listArchive(ArchiveCheck::detailsArguments(installerPath), &details)) {
        qDebug() << "Update refused: the installer is not a readable archive";
        *shown = QStringLiteral("Not an update archive");
        return false;
    }
    if (!self)
        return false;
    ArchiveCheck archive;
    if (!archive.parse(names, details, m_programFileName)) {
        qDebug().noquote() << "Update refused:" << archive.reason();
        *shown = archive.shown();
        return false;
    }
    InstallCheck folder;
    // Comes after parse, because the file list and the unpacked size it compares with the folder
    // are taken from the archive.
    if (!folder.check(m_appDir, m_programFileName, archive.files(), archive.unpackedSize())) {
        qDebug().noquote() << "Update refused:" << folder.reason();
        *shown = folder.shown();
        return false;
    }
    QByteArray manifest;
    // The manifest takes a third run of tar, so it is read only after the cheaper reasons to
    // refuse have been ruled out.
    if (!listArchive(ArchiveCheck::manifestArguments(installerPath), &manifest) || !self
        || !archive.checkManifest(manifest, m_programFileName)) {
        qDebug().noquote() << "Update refused:" << archive.reason();
        *shown = QStringLiteral("Not an update archive");
        return false;
    }
    // What the updater would find in its way and leave alone: it could not go on.
    const QStringList occupied = InstallSwap(m_appDir, logStep).occupiedNames(false);
    if (!occupied.isEmpty()) {
        qDebug().noquote() << "Update refused: in the way:" << occupied.join(QStringLiteral(", "));
        *shown = QStringLiteral("Something else is in the way");
        return false;
    }
    return true;
#endif
}

bool AppUpdater::webFileExists(QUrl url)
{
    const QString host = url.host();
    const int port = url.port(defaultCheckPort);
    qDebug() << "Checking for update file on" << host << port;

    const QPointer<AppUpdater> self(this);
    QTcpSocket socket;
    EventWait connecting;
    connecting.on(&socket, &QAbstractSocket::connected);
    connecting.on(&socket, &QAbstractSocket::errorOccurred);
    connecting.timeout(checkLimitMs);
    socket.connectToHost(host, static_cast<quint16>(port));
    connecting.exec();
    // Success, error and timeout all end the wait alike, so the socket's state tells which it was.
    if (!self || socket.state() != QAbstractSocket::ConnectedState) {
        qDebug() << "No connection for the update check" << socket.errorString();
        return false;
    }

    // The encoded form keeps the request line valid: a space in the path goes out as "%20" and
    // cannot split the line.
    QString path = url.path(QUrl::FullyEncoded);
    if (path.isEmpty())
        path = QStringLiteral("/");
    // QUrl gives an IPv6 host without brackets, while the Host header needs them: "::1" becomes
    // "[::1]".
    const QString hostHeader
        = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    socket.write(QByteArrayLiteral("HEAD ") + path.toUtf8() + QByteArrayLiteral(" HTTP/1.1\r\nHost: ")
        + hostHeader.toUtf8() + QByteArrayLiteral("\r\n\r\n"));

    // The status line may come in pieces: read until it is complete, the peer stops, or time is up.
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (!answer.contains("\r\n") && socket.state() == QAbstractSocket::ConnectedState) {
        // The limit covers the whole answer, not each piece: if the first piece took 12000 ms,
        // 18000 ms are left for the rest.
        const qint64 left = checkLimitMs - clock.elapsed();
        if (left <= 0)
            break;
        // Waits only when nothing is buffered, because readyRead is not sent again for data that
        // has already arrived.
        if (socket.bytesAvailable() == 0) {
            EventWait answered;
            answered.on(&socket, &QIODevice::readyRead);
            answered.on(&socket, &QAbstractSocket::disconnected);
            answered.on(&socket, &QAbstractSocket::errorOccurred);
            answered.timeout(static_cast<int>(left));
            answered.exec();
            if (!self)
                return false;
        }
        answer += socket.readAll();
    }
    // A peer that answers and closes at once ends the loop through the socket's state while its
    // last bytes are still buffered; they are collected here.
    answer += socket.readAll();
    // The status line is all that is needed, so the connection is dropped without waiting for the
    // server to close it.
    socket.abort();
    if (!self)
        return false;
    return answer.contains("200 OK");
}

void AppUpdater::BatchReboot()
{
    // Matches the path runUpdate copied to, because the folder changes only in chooseUpdateFolder,
    // which runs before the copy is made.
    const QString program = updateFolder() + QLatin1Char('/') + updaterFileName;
    qDebug() << "Rebooting and running SCUP2" << program << m_updaterArguments;
    if (m_updaterArguments.isEmpty()) {
        qDebug() << "No update ready to install";
        return;
    }
    // Started from its own folder, so that it does not hold the application folder it replaces.
    if (!QProcess::startDetached(program, m_updaterArguments, updateFolder())) {
        // Without the updater nothing would bring the client back: it stays, at its version.
        qDebug() << "Could not start the updater" << program;
        return;
    }
    // Reached only once the updater has started; false means that this end is not a failure.
    m_appExit(false);
}
