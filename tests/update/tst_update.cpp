// The self-update against the sandbox: the offer, the presence check, the download and its
// verification, the folder the installer and the updater copy go to, and the updater's start.
#include "app/MainWindow.h"
#include "cloud/CloudFixture.h"
#include "core/ConfigStore.h"
#include "dialogs/settings.h"
#include "session/ScriptedPrompts.h"
#include "session/Session.h"
#include "support/LogCapture.h"
#include "update/AppUpdater.h"
#include "update/UpdateWait.h"
#include "update/updater/InstallSwap.h"
#include "update/updater/UpdateLock.h"
#include "update/updater/UpdateResult.h"
#include "update/updater/Updater.h"

#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString installerName = QStringLiteral("sentrel-client-5.0.0.2.tar.gz");
const QString programName = QStringLiteral("sentrel-client");
// An upper bound for the waits, not a pause: the QTRY macros go on as soon as their condition
// holds, so a larger value costs time only when a case fails.
constexpr int flowLimitMs = 20000;

// Looks the card up among the application's top-level windows, so a test needs no pointer from the
// updater. A hidden card does not count, and the result is null when no visible card has this
// number; child() takes that null.
settings *openCard(int card)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<settings *>(widget);
        if (dialog && dialog->isVisible() && dialog->currentCardNumber() == card)
            return dialog;
    }
    return nullptr;
}

// Counts visible settings dialogs whatever card they show. Together with openCard it proves that
// the expected card is the only one, for instance that the offer went away when the progress card
// came.
int visibleCards()
{
    int count = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        count += qobject_cast<settings *>(widget) && widget->isVisible() ? 1 : 0;
    return count;
}

// Passes a null dialog on as null, so the result of openCard can go straight in. A wrong object
// name or a wrong widget type gives null as well, which matters to callers that use the result
// without a check.
template <typename T> T *child(QWidget *dialog, const char *name)
{
    return dialog ? dialog->findChild<T *>(QString::fromLatin1(name)) : nullptr;
}

// A file that cannot be opened reads as empty, just like an empty file. Where the difference
// counts, the tests ask QFile::exists as well.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the content of the file but creates no folders: the caller makes the parent folder
// first, otherwise the open fails and the result is false.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The exit status is asked before the exit code because the code means nothing for a process that
// crashed. A tar that cannot be started, or that needs more than 30 seconds, counts as failed too.
bool runTar(const QStringList &arguments)
{
    QProcess tar;
    tar.start(QStringLiteral("tar"), arguments);
    return tar.waitForFinished(30000) && tar.exitStatus() == QProcess::NormalExit && tar.exitCode() == 0;
}

// An update archive as the packages make it: the folder "sentrel-client/" with the program, its
// manifest and a payload large enough to need several reads and writes; the same bytes in every run.
QByteArray makeArchive(const QString &kind)
{
    // The staging folder is deleted when this function returns, which is why the archive is handed
    // back as bytes. The kinds "no program" and "manifest outside" each spoil one thing; another
    // kind, such as "good", gives the complete archive. An empty result means that tar failed.
    QTemporaryDir stage;
    const QString top = stage.filePath(QStringLiteral("sentrel-client"));
    QDir().mkpath(top + QStringLiteral("/Resources"));
    QByteArray payload(256 * 1024, '\0');
    // The fixed seed fills 262144 bytes as 65536 words of four bytes. Random bytes hardly
    // compress, so the archive stays about as large as the payload; shortWriteIsRefused needs
    // that, since it stops the writes at a quarter of the archive's size.
    QRandomGenerator random(42);
    random.fillRange(reinterpret_cast<quint32 *>(payload.data()), payload.size() / 4);
    writeFile(top + QStringLiteral("/Resources/payload.bin"), payload);
    writeFile(top + QStringLiteral("/Resources/manifest"),
        "sentrel-client\nResources/manifest\nResources/payload.bin\n"
            + QByteArray(kind == QLatin1String("manifest outside") ? "../../etc/passwd\n" : ""));
    // For "no program" only the file is left out; the manifest written above still names it. The
    // case therefore shows that the archive's real content is looked at, not just its list.
    if (kind != QLatin1String("no program")) {
        writeFile(top + QStringLiteral("/sentrel-client"), "#!/bin/sh\n");
        QFile::setPermissions(top + QStringLiteral("/sentrel-client"),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // The archive lies beside the packed folder, not inside it, so tar does not pack its own
    // output. The staging folder is given as the directory, which makes the entries start with
    // "sentrel-client/", and the fixed time keeps the entries from carrying the moment of the run.
    const QString archive = stage.filePath(QStringLiteral("update.tar.gz"));
    if (!runTar({ QStringLiteral("--create"), QStringLiteral("--gzip"), QStringLiteral("--file=") + archive,
            QStringLiteral("--directory=") + stage.path(), QStringLiteral("--mtime=2026-12-01 00:00Z"),
            QStringLiteral("sentrel-client") }))
        return QByteArray();
    return readFile(archive);
}

// A small program that writes its arguments, one a line, to a file; stands in for the updater.
bool writeRecorder(const QString &path, const QString &output)
{
    // The arguments go to a ".part" file that is renamed at the end, so once the output file
    // exists it is complete and a test may read it right after QFile::exists. The shell's printf
    // repeats its format for each argument. Both paths stand in single quotes and so must not
    // contain one.
    const QByteArray script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(output)
        + ".part' && mv '" + QFile::encodeName(output) + ".part' '" + QFile::encodeName(output) + "'\n";
    return writeFile(path, script)
        && QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Sets or clears the immutable flag of a folder, which stops even root from making files in it.
// The result is false when the path is not a folder that opens, when the file system has no such
// flags, or when the process lacks the privilege; callers then skip the case.
bool setImmutable(const QString &path, bool on)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // Only this one bit changes. The flags read just before are written back with it, so
        // whatever else is set on the folder stays.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// Answers one HEAD request on loopback the way the test says: the answer's pieces, split at '|',
// go out 100 ms apart, then the connection closes. Keeps what it was sent.
class HeadListener : public QObject
{
public:
    // To be set before the request comes in. A '|' marks a pause and is not sent; an empty answer
    // means that the connection closes without a byte.
    QByteArray answer;
    QByteArray received;

    // No port is named, so the system picks a free one. port() therefore gives a usable number
    // only after this has succeeded.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }

    HeadListener()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *socket = m_server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // A request may arrive in several parts, so the bytes are gathered until the blank
                // line that ends the headers, and only then is the answer sent. Tests compare the
                // gathered bytes with the exact request they expect.
                received += socket->readAll();
                if (received.contains("\r\n\r\n"))
                    reply(socket, answer.split('|'));
            });
        });
    }

private:
    // Sends one piece and calls itself 100 ms later with the rest. For "HTTP/1.1 2|00 O|K" the
    // pieces go out at about 0, 100 and 200 ms, and the call at 300 ms finds the list empty and
    // closes the connection.
    void reply(QTcpSocket *socket, QList<QByteArray> pieces)
    {
        // Splitting an empty answer gives a list with one empty piece, not an empty list, so both
        // are tested. The first ends an answer that was never there, the second one that has been
        // sent in full.
        if (pieces.isEmpty() || pieces.first().isEmpty()) {
            socket->disconnectFromHost();
            return;
        }
        socket->write(pieces.takeFirst());
        // The socket is the timer's context object, so the call is dropped if the socket is
        // destroyed in the meantime. The remaining pieces are copied into the lambda because the
        // parameter is gone by the time it runs.
        QTimer::singleShot(100, socket, [this, socket, pieces] { reply(socket, pieces); });
    }

    QTcpServer m_server;
};

} // namespace

// A typical case names an update with offerUpdate, goes through the cards with installLikeAPerson,
// and then compares the card's texts, the log, the file server's requests, the files on disk and
// the exit callback's record. The sandbox and the good archive last for the whole run; session,
// updater and folders are new for each case.
class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls init before and cleanup after every row of a data-driven test, not just once
    // per function, so rows do not see each other's folders or cards.
    void init();
    void cleanup();

    void offer_data();
    void offer();
    void offerComesBackAfterNotNow();
    void mainWindowOffersWhatTheSessionNames();
    void presenceCheck_data();
    void presenceCheck();
    void update_data();
    void update();
    void refusedInstallerName_data();
    void refusedInstallerName();
    void updateFolder_data();
    void updateFolder();
    void plantedUpdaterIsNotRun_data();
    void plantedUpdaterIsNotRun();
    void shortWriteIsRefused();
    void closingProgressCardAbandonsUpdate();
    void refusedBeforeOk_data();
    void refusedBeforeOk();
    void lastUpdateIsToldOnce_data();
    void lastUpdateIsToldOnce();
    void startWaitsForARunningUpdate();

private:
    // The sandbox names this update; the session fetches it as the client data after a login.
    void offerUpdate(QJsonObject update);
    // Setup step 5 and a click on INSTALL; returns once the progress card says how it ended.
    void installLikeAPerson();
    // Asked anew each time and not kept, because the folder can change while an update runs: when
    // the usual one cannot be used, the updater goes to another, and the paths built from this
    // must follow it.
    QString folder() const { return m_updater->updateFolder(); }
    // The application folder, in a folder of its own that the test may close.
    QString appDir() const { return m_appDir->filePath(programName); }
    // The file the sandbox serves, which a case may replace before the offer. It is not the
    // downloaded copy; that one is installerPath.
    QString installerFile() const
    {
        return m_sandbox.dataDir() + QStringLiteral("/installers/") + installerName;
    }
    QString installerPath() const { return folder() + QLatin1Char('/') + installerName; }
    QString updaterCopy() const { return folder() + QLatin1Char('/') + AppUpdater::updaterFileName; }
    QStringList fileRequests();
    void redirectNextRequest(int status);

    // Started once in initTestCase and shared by the cases, so what a case changes in it has to be
    // put back by init: the installer file, the request list and the named update.
    SandboxProcess m_sandbox;
    QByteArray m_installer;
    ScriptedPrompts m_prompts;
    // The updater is built with plain pointers to the session and to the host widget, so both must
    // outlive it. The members are declared in that order, and cleanup releases them in the reverse
    // one.
    QScopedPointer<Session> m_session;
    QScopedPointer<QWidget> m_host;
    QScopedPointer<AppUpdater> m_updater;
    QScopedPointer<QTemporaryDir> m_appDir;
    QScopedPointer<QTemporaryDir> m_tempDir;
    // One entry for each time the updater asks the client to end, with the failure flag it passed.
    // An empty list means that the client goes on; a single false is an ordinary end for an
    // update.
    QList<bool> m_exits;
    QString m_immutable; // a folder this test made immutable, to be released
};

void TestUpdate::initTestCase()
{
    QVERIFY(CloudFixture::startSandbox(m_sandbox));
    m_installer = makeArchive(QStringLiteral("good"));
    QVERIFY(!m_installer.isEmpty());
}

// Puts back what the sandbox shares between cases, then builds a small installation, a logged-in
// session and an updater on top of them. The order matters: the updater gets the folder and the
// session through its constructor, and the session needs the sandbox's address before the login.
void TestUpdate::init()
{
    // The good installer is written again for each case because refusedBeforeOk overwrites the
    // served file with bytes of its own.
    QDir(m_sandbox.dataDir()).mkpath(QStringLiteral("installers"));
    QVERIFY(writeFile(m_sandbox.dataDir() + QStringLiteral("/installers/") + installerName, m_installer));
    m_sandbox.control("POST", QStringLiteral("/files/reset"));
    m_sandbox.control("POST", QStringLiteral("/cloud/update"), "{}");

    m_appDir.reset(new QTemporaryDir);
    m_tempDir.reset(new QTemporaryDir);
    QVERIFY(m_appDir->isValid() && m_tempDir->isValid());
    // An installation the updater knows: the program, the updater and the manifest naming them.
    QVERIFY(QDir().mkpath(appDir() + QStringLiteral("/Resources")));
    // The recorder in the updater's place writes its arguments beside the application folder, not
    // into it. The folder so holds only the files its manifest names, and a file left by a run
    // cannot be mistaken for a stranger's.
    QVERIFY(writeRecorder(appDir() + QLatin1Char('/') + AppUpdater::updaterFileName,
        m_appDir->filePath(QStringLiteral("updater-ran"))));
    QVERIFY(writeRecorder(
        appDir() + QLatin1Char('/') + programName, m_appDir->filePath(QStringLiteral("client-ran"))));
    QVERIFY(writeFile(
        appDir() + QStringLiteral("/Resources/manifest"), "sentrel-client\nSCUP2\nResources/manifest\n"));

    m_session.reset(new Session(m_prompts));
    m_session->cloud().setBaseUrl(m_sandbox.apiBaseUrl());
    QVERIFY(CloudFixture::logIn(
        m_session->cloud(), QStringLiteral("demo"), QStringLiteral("sentrel-demo"), QStringLiteral("DEMO")));
    m_host.reset(new QWidget);
    m_exits.clear();
    // The exit callback only notes its flag, since really ending would end the test program. The
    // fixed point stands in for the placement beside the main window, which
    // mainWindowOffersWhatTheSessionNames looks at on its own.
    m_updater.reset(new AppUpdater(
        m_host.data(), m_session.data(), appDir(), programName, m_tempDir->path() + QLatin1Char('/'),
        [](int, int) { return QPoint(10, 10); }, [this](bool failure) { m_exits << failure; }));
}

void TestUpdate::cleanup()
{
    // The paths are noted while the updater still exists, because folder() asks it. They are
    // needed at the very end, when it has long been released.
    const QStringList closedFolders { appDir(), m_appDir->path(), folder() };
    // Collected first: a card takes its own pop-ups (a combo box's list) with it.
    QList<QPointer<settings>> cards;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *card = qobject_cast<settings *>(widget))
            cards << card;
    }
    // Deleting one card may take another with it. The guarded pointers turn null in that case, and
    // deleting null does nothing, so no card is deleted twice.
    for (const QPointer<settings> &card : cards)
        delete card.data();
    m_updater.reset();
    m_host.reset();
    m_session.reset();
    // The port is a static setting that outlives the updater. presenceCheck points it at its own
    // listener, and without this line the cases after it would ask there too.
    AppUpdater::setDefaultCheckPort(80);
    // The flag has to go before the permissions are set below: the kernel refuses a change of mode
    // on an immutable folder, and the temporary folder could not be removed afterwards.
    if (!m_immutable.isEmpty())
        setImmutable(m_immutable, false);
    m_immutable.clear();
    // Folders this test closed must open again to be removed.
    for (const QString &path : closedFolders)
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Names the update to the sandbox and lets the session fetch it, so the updater sees it as it
// would after a login. The caller's fields pass through, but the version is always set here. The
// "file" field is added only when the caller gives no "windowsurl" of its own.
void TestUpdate::offerUpdate(QJsonObject update)
{
    update.insert(QStringLiteral("version"), QStringLiteral("5.0.0.2"));
    if (!update.contains(QLatin1String("windowsurl")))
        update.insert(QStringLiteral("file"), installerName);
    const SandboxProcess::Reply set
        = m_sandbox.control("POST", QStringLiteral("/cloud/update"), QJsonDocument(update).toJson());
    QVERIFY2(set.status == 200, set.body.constData());
    QVERIFY(m_session->cloud().getClientData(&m_session->state().client));
    QVERIFY(m_session->state().client.updateAvailable);
    // Clears the file server's list last, so that fileRequests shows only what the updater itself
    // asks for after this point.
    m_sandbox.control("POST", QStringLiteral("/files/reset"));
}

// Serves good and bad endings alike: the OK button becomes enabled in both, and the caller then
// reads from the card which it was. The log capture has to be started before this call, since the
// whole flow runs inside it.
void TestUpdate::installLikeAPerson()
{
    m_updater->AppUpdate();
    auto *install = child<QPushButton>(openCard(settings::UpdateOffer), "updateInstall");
    QVERIFY(install);
    QTest::mouseClick(install, Qt::LeftButton);
    // The card is looked up again at each try because it may not exist yet when the wait begins.
    // Until it does, child() gets null and the condition is simply false.
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>(openCard(settings::UpdateProgress), "UpdateOKButton")
            && child<QPushButton>(openCard(settings::UpdateProgress), "UpdateOKButton")->isEnabled(),
        flowLimitMs);
    QCOMPARE(visibleCards(), 1);
}

// Scripts one redirect for the installer's path. The target is the same file on the same server,
// so a check that followed the redirect would find it and report success. The single arg() call
// for the name fills both places marked %1.
void TestUpdate::redirectNextRequest(int status)
{
    // To a copy that is there: only the status line may decide.
    const SandboxProcess::Reply scripted = m_sandbox.control("POST",
        QStringLiteral("/files/redirect?path=/installers/%1&status=%2&to=%3/installers/%1")
            .arg(installerName)
            .arg(status)
            .arg(m_sandbox.filesBaseUrl()));
    QCOMPARE(scripted.status, 200);
}

// Gives the requests in the order the server lists them, each as method and path, for example
// "HEAD /installers/" followed by the file name. Comparing the whole list also catches a request
// too many.
QStringList TestUpdate::fileRequests()
{
    QStringList seen;
    const QJsonArray requests
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/files/requests")).body).array();
    for (const QJsonValue &request : requests)
        seen << request[QLatin1String("method")].toString() + QLatin1Char(' ')
                + request[QLatin1String("path")].toString();
    return seen;
}

// ---- The offer

void TestUpdate::offer_data()
{
    // The folder kind is a keyword, or a path when it starts with a slash. A card of -1 means that
    // no card may open at all, and the log line then has to say why.
    QTest::addColumn<QString>("folderKind");
    QTest::addColumn<QString>("blank");
    QTest::addColumn<int>("card");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("writable application folder") << "writable"
                                                 << "" << int(settings::UpdateOffer) << "5";
    QTest::newRow("read-only application folder")
        << "read-only"
        << "" << int(settings::UpdateNoPermission) << "User account does not have permission to update";
    // Root may write by the permission bits; only making a file shows that it cannot.
    QTest::newRow("folder that takes no new files")
        << "/proc"
        << "" << int(settings::UpdateNoPermission) << "User account does not have permission to update";
    // Whoever may write it: the package manager replaces a package's files, not the client.
    QTest::newRow("installed by a package")
        << "packaged"
        << "" << int(settings::UpdateNoPermission) << "Installation managed by a package";
    QTest::newRow("missing application folder")
        << "missing"
        << "" << int(settings::UpdateNoPermission) << "User account does not have permission to update";
    QTest::newRow("no address") << "writable"
                                << "address" << -1 << "No address and no version number";
    QTest::newRow("no version") << "writable"
                                << "version" << -1 << "No address and no version number";
}

void TestUpdate::offer()
{
    QFETCH(QString, folderKind);
    QFETCH(QString, blank);
    QFETCH(int, card);
    QFETCH(QString, logLine);

    offerUpdate({});
    // The field is emptied in the session's state after the offer has been fetched, so
    // updateAvailable stays true and only the missing value can stop the card.
    if (blank == QLatin1String("address"))
        m_session->state().client.updateUrl.clear();
    if (blank == QLatin1String("version"))
        m_session->state().client.currentClientVersion.clear();

    QString dir = appDir();
    if (folderKind == QLatin1String("read-only")) {
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // The permission bits do not stop root: an immutable folder stands for a read-only mount.
        if (::geteuid() == 0) {
            if (!setImmutable(dir, true))
                QSKIP("running as root on a file system without the immutable flag");
            m_immutable = dir;
        }
    } else if (folderKind == QLatin1String("packaged")) {
        QVERIFY(writeFile(dir + QStringLiteral("/Resources/managed-by-package"), "dpkg\n"));
    } else if (folderKind == QLatin1String("missing")) {
        // Only the path handed to the updater changes. The real application folder stays intact,
        // so the check of its entries at the end still holds for this case.
        dir += QStringLiteral("/not-there");
    } else if (folderKind.startsWith(QLatin1Char('/'))) {
        dir = folderKind;
    }
    // The updater takes its folder in the constructor, so the case needs a new one for the folder
    // chosen above. The temporary path has no slash at its end here, while init passes one.
    m_updater.reset(new AppUpdater(
        m_host.data(), m_session.data(), dir, programName, m_tempDir->path(),
        [](int, int) { return QPoint(10, 10); }, [this](bool failure) { m_exits << failure; }));

    LogCapture log;
    m_updater->AppUpdate();
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Without an address or a version there is nothing to offer: neither a visible card nor a
    // dialog kept by the updater may remain. The case ends here because the checks below need a
    // card.
    if (card < 0) {
        QCOMPARE(visibleCards(), 0);
        QVERIFY(!m_updater->dialog());
        return;
    }
    settings *shown = openCard(card);
    QVERIFY(shown);
    QCOMPARE(visibleCards(), 1);
    QCOMPARE(child<QLabel>(shown, "lblTitle")->text(), QStringLiteral("Software Update"));
    if (card == settings::UpdateOffer)
        QVERIFY(child<QPushButton>(shown, "updateInstall")->isVisible());
    else
        QVERIFY(
            child<QLabel>(shown, "label_11")->text().contains(QStringLiteral("contact your administrator")));
    // The write probe leaves nothing behind.
    QCOMPARE(QDir(appDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList({ QStringLiteral("Resources"), AppUpdater::updaterFileName, programName }));
}

void TestUpdate::offerComesBackAfterNotNow()
{
    offerUpdate({});
    m_updater->AppUpdate();
    // "Not now" only closes the card. Unlike a refused update, which refusedBeforeOk looks at, it
    // does not keep the same updater from offering again.
    QTest::mouseClick(child<QPushButton>(openCard(settings::UpdateOffer), "updateNotNow"), Qt::LeftButton);
    QCOMPARE(visibleCards(), 0);

    // The next setup pass offers again, once, however often it asks.
    m_updater->AppUpdate();
    // The second call comes while the offer is still open and must not put another card on top of
    // it, which the count below would show as 2.
    m_updater->AppUpdate();
    QVERIFY(openCard(settings::UpdateOffer));
    QCOMPARE(visibleCards(), 1);
}

void TestUpdate::mainWindowOffersWhatTheSessionNames()
{
    MainWindow window;
    // The state is filled by hand and the signal is sent by the test, so no login is needed. What
    // is left to check is that the window passes the offer on and places the card relative to
    // itself.
    ClientData &client = window.session().state().client;
    client.currentClientVersion = QStringLiteral("5.0.0.2");
    client.updateUrl = m_sandbox.filesBaseUrl() + QStringLiteral("/installers/") + installerName;
    client.updateAvailable = true;

    // Setup step 5 as the session reports it: the offer opens beside the bar.
    emit window.session().updateOffered();
    settings *offer = openCard(settings::UpdateOffer);
    QVERIFY(offer);
    QCOMPARE(offer->parentWidget(), &window);
    QCOMPARE(offer->pos(), window.positionRelative(offer->width(), offer->height()));
}

// ---- The presence check

void TestUpdate::presenceCheck_data()
{
    // A scripted status of 0 leaves the file server alone. The listener's answer matters only for
    // addresses without a port; the word "nobody" is not sent but tells the test to leave the port
    // without a listener.
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("scriptedStatus");
    QTest::addColumn<QByteArray>("listenerAnswer");
    QTest::addColumn<bool>("exists");

    // The sandbox's port differs from run to run, so the address carries a placeholder that the
    // test replaces. With a port the request goes to the file server; without one it goes to the
    // default port, where the listener waits.
    const QString onSandbox = QStringLiteral("http://127.0.0.1:${files}/installers/");
    const QString noPort = QStringLiteral("http://127.0.0.1/installers/") + installerName;
    QTest::newRow("explicit port, file there") << onSandbox + installerName << 0 << QByteArray() << true;
    QTest::newRow("explicit port, no such file")
        << onSandbox + QStringLiteral("none.tar.gz") << 0 << QByteArray() << false;
    QTest::newRow("explicit port, redirected") << onSandbox + installerName << 302 << QByteArray() << false;
    QTest::newRow("default port, 200 OK")
        << noPort << 0 << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") << true;
    QTest::newRow("default port, secure scheme asked in plain HTTP")
        << QStringLiteral("https://127.0.0.1/installers/") + installerName << 0
        << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << true;
    // The breaks fall inside the number 200 and inside the word OK, so a check that judged the
    // first read alone would see only "HTTP/1.1 2" and miss the file.
    QTest::newRow("default port, status line in pieces")
        << noPort << 0 << QByteArray("HTTP/1.1 2|00 O|K\r\n\r\n") << true;
    QTest::newRow("default port, redirected")
        << noPort << 0 << QByteArray("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/x\r\n\r\n") << false;
    QTest::newRow("default port, not found")
        << noPort << 0 << QByteArray("HTTP/1.1 404 Not Found\r\n\r\n") << false;
    QTest::newRow("default port, closed without an answer") << noPort << 0 << QByteArray() << false;
    QTest::newRow("default port, nobody listening") << noPort << 0 << QByteArray("nobody") << false;
}

void TestUpdate::presenceCheck()
{
    QFETCH(QString, address);
    QFETCH(int, scriptedStatus);
    QFETCH(QByteArray, listenerAnswer);
    QFETCH(bool, exists);

    const QUrl url(address.replace(
        QStringLiteral("${files}"), QString::number(m_sandbox.port(QStringLiteral("files")))));
    HeadListener listener;
    QVERIFY(listener.listen());
    listener.answer = listenerAnswer;
    quint16 defaultPort = listener.port();
    if (listenerAnswer == "nobody") {
        // Listening for a moment gets a port that is free. The server is destroyed at the end of
        // this block, so nothing listens on that port when the check connects.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        defaultPort = closed.serverPort();
    }
    // The listener has whatever port the system gave it, so the updater's idea of the default port
    // is moved there. cleanup sets it back to 80.
    AppUpdater::setDefaultCheckPort(defaultPort);
    if (scriptedStatus)
        redirectNextRequest(scriptedStatus);

    QCOMPARE(m_updater->webFileExists(url), exists);

    // QUrl gives -1 when the address names no port, so this tells the two ways apart. With a port,
    // exactly one HEAD must reach the file server and nothing the listener.
    if (url.port() > 0) {
        QCOMPARE(fileRequests(), QStringList { QStringLiteral("HEAD ") + url.path() });
        QVERIFY(listener.received.isEmpty());
    } else if (listenerAnswer != "nobody") {
        // Plain HTTP on the default port, whatever the scheme, with the host and nothing else.
        QCOMPARE(listener.received,
            QByteArray("HEAD /installers/") + installerName.toUtf8()
                + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
}

// ---- Download, verification and the updater's start

void TestUpdate::update_data()
{
    // An empty "shown" stands for success, otherwise it is the failure text on the card. Qt Test
    // runs this function after initTestCase, which is why the rows can use the sandbox's address
    // and the installer's bytes.
    QTest::addColumn<QJsonObject>("update");
    QTest::addColumn<int>("headStatus");
    QTest::addColumn<bool>("lowerCaseHash");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QStringList>("requests");

    const QString path = QStringLiteral("/installers/") + installerName;
    const QStringList headOnly { QStringLiteral("HEAD ") + path };
    // The lists tell at which step an update stopped. With HEAD alone the presence check refused
    // it and nothing was downloaded; with GET as well, the fault was found in the downloaded file.
    const QStringList headAndGet { QStringLiteral("HEAD ") + path, QStringLiteral("GET ") + path };
    const auto damaged = [](const char *how) {
        return QJsonObject { { QStringLiteral("damage"), QLatin1String(how) } };
    };

    QTest::newRow("intact installer")
        << QJsonObject() << 0 << false << QString() << "Update hash" << headAndGet;
    QTest::newRow("missing on the server") << damaged("missing") << 0 << false << "Download error"
                                           << "File not found on server" << headOnly;
    QTest::newRow("presence check redirected") << QJsonObject() << 302 << false << "Download error"
                                               << "File not found on server" << headOnly;
    QTest::newRow("empty download") << damaged("empty") << 0 << false << "Filesystem error"
                                    << "Failed download of update" << headAndGet;
    QTest::newRow("corrupt download") << damaged("corrupt") << 0 << false << "Could not verify file"
                                      << "Hash does not match" << headAndGet;
    QTest::newRow("truncated download") << damaged("truncated") << 0 << false << "Could not verify file"
                                        << "Hash does not match" << headAndGet;
    QTest::newRow("hash named in lower case") << QJsonObject() << 0 << true << "Could not verify file"
                                              << "Hash does not match" << headAndGet;
    // The Linux client takes the Linux installer when the service names one beside the Windows one.
    const QString files = m_sandbox.filesBaseUrl();
    // The Windows fields lead to another file and to a hash of four digits, which no SHA-1 in
    // hexadecimal can equal, as it has forty. The update can succeed only if the Linux fields are
    // taken.
    QTest::newRow("Linux fields beside the Windows ones") << QJsonObject {
        { QStringLiteral("windowsurl"), QString(files + QStringLiteral("/installers/setup.exe")) },
        { QStringLiteral("windowshash"), QStringLiteral("0000") },
        { QStringLiteral("linuxurl"), QString(files + path) },
        { QStringLiteral("linuxhash"),
            QString::fromLatin1(
                QCryptographicHash::hash(m_installer, QCryptographicHash::Sha1).toHex().toUpper()) }
    } << 0 << false << QString() << "Update hash" << headAndGet;
}

void TestUpdate::update()
{
    QFETCH(QJsonObject, update);
    QFETCH(int, headStatus);
    QFETCH(bool, lowerCaseHash);
    QFETCH(QString, shown);
    QFETCH(QString, logLine);
    QFETCH(QStringList, requests);

    // The right digits in the wrong case: the updater compares the text as it stands, and the row
    // expects a hash that does not match.
    if (lowerCaseHash)
        update.insert(QStringLiteral("windowshash"),
            QString::fromLatin1(QCryptographicHash::hash(m_installer, QCryptographicHash::Sha1).toHex()));
    offerUpdate(update);
    // Scripted after offerUpdate because that ends with a reset of the file server. The redirect
    // is then met by the updater's first request, the HEAD.
    if (headStatus)
        redirectNextRequest(headStatus);

    LogCapture log;
    installLikeAPerson();
    settings *progress = openCard(settings::UpdateProgress);
    QVERIFY(progress);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QCOMPARE(fileRequests(), requests);
    QCOMPARE(child<QLabel>(progress, "statusLabel")->text(), shown);
    const bool ready = shown.isEmpty();

    if (ready) {
        QVERIFY(!child<QLabel>(progress, "UpdateFailLabel")->isVisible());
        QCOMPARE(child<QLabel>(progress, "updateDoneLabel")->text(),
            QStringLiteral("Downloaded! Press OK to install."));
        QCOMPARE(child<QProgressBar>(progress, "progressBar")->value(), 100);
        QVERIFY(readFile(installerPath()) == m_installer);
        QVERIFY(
            readFile(updaterCopy()) == readFile(appDir() + QLatin1Char('/') + AppUpdater::updaterFileName));
        QVERIFY(QFileInfo(updaterCopy()).isExecutable());
        // The order is what the updater program receives: the application folder, the program's
        // name, the installer's full path. The recorder later proves that exactly these three
        // arrived.
        const QStringList arguments { appDir(), programName, installerPath() };
        QCOMPARE(m_updater->updaterArguments(), arguments);

        // OK: the updater copy starts with exactly these arguments, and the client ends with code 0.
        QTest::mouseClick(child<QPushButton>(progress, "UpdateOKButton"), Qt::LeftButton);
        QCOMPARE(m_exits, QList<bool> { false });
        // The exit callback has run by the time the click returns, but the started program works
        // on its own, so its file is waited for. As the file appears by a rename, it can be read
        // at once.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile::exists(m_appDir->filePath(QStringLiteral("updater-ran"))), flowLimitMs);
        QCOMPARE(QString::fromUtf8(readFile(m_appDir->filePath(QStringLiteral("updater-ran")))),
            arguments.join(QLatin1Char('\n')) + QLatin1Char('\n'));
        return;
    }

    QVERIFY(child<QLabel>(progress, "UpdateFailLabel")->isVisible());
    QCOMPARE(child<QLabel>(progress, "updateDoneLabel")->text(),
        QStringLiteral(" Please contact your administrator."));
    QCOMPARE(child<QProgressBar>(progress, "progressBar")->value(), 0);
    QVERIFY(!QFile::exists(updaterCopy()));
    QVERIFY(m_updater->updaterArguments().isEmpty());
    // The installer must be missing when it was never asked for or came empty. After a hash
    // mismatch this test says nothing about the downloaded file, only that no updater copy and no
    // arguments exist.
    if (!requests.contains(QStringLiteral("GET /installers/") + installerName)
        || shown == QLatin1String("Filesystem error"))
        QVERIFY(!QFile::exists(installerPath()));
    // OK only closes the card: nothing is started and the client goes on.
    QTest::mouseClick(child<QPushButton>(progress, "UpdateOKButton"), Qt::LeftButton);
    QVERIFY(m_exits.isEmpty());
    QTRY_COMPARE(visibleCards(), 0);
}

void TestUpdate::refusedInstallerName_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << "/installers/";
    QTest::newRow("dot") << "/installers/.";
    QTest::newRow("dot dot") << "/installers/..";
    // Decoded, "..%2Fsentrel.tar.gz" becomes "../sentrel.tar.gz" and would be written outside the
    // update folder. The name has to be judged after decoding, since the encoded text holds no
    // slash.
    QTest::newRow("encoded slash") << "/installers/..%2Fsentrel.tar.gz";
    QTest::newRow("encoded backslash") << "/installers/a%5Csentrel.tar.gz";
}

void TestUpdate::refusedInstallerName()
{
    QFETCH(QString, path);
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(m_installer, QCryptographicHash::Sha1).toHex().toUpper());
    // The hash is the right one for the good installer, so the name is the only thing left to
    // refuse.
    offerUpdate(QJsonObject { { QStringLiteral("windowsurl"), QString(m_sandbox.filesBaseUrl() + path) },
        { QStringLiteral("windowshash"), hash } });

    LogCapture log;
    installLikeAPerson();
    QCOMPARE(child<QLabel>(openCard(settings::UpdateProgress), "statusLabel")->text(),
        QStringLiteral("Download error"));
    QVERIFY(log.contains(QStringLiteral("Installer name refused")));
    // The refusal comes before the presence check and before the folder is made: no HEAD, no
    // update folder, and nothing in the temporary folder.
    QCOMPARE(fileRequests(), QStringList());
    QVERIFY(!QFileInfo::exists(folder()));
    QCOMPARE(QDir(m_tempDir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// ---- The folder the installer and the updater copy go to

void TestUpdate::updateFolder_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("reason");

    // Another user may take the usual name first: the update goes to a private folder instead.
    QTest::newRow("symbolic link to another folder") << "link" << QString() << "a symbolic link";
    QTest::newRow("owned by another user") << "foreign" << QString() << "owned by user 65534";
    QTest::newRow("a plain file") << "file" << QString() << "not a folder";
    QTest::newRow("ours but open to others") << "open" << QString() << "Update folder closed to other users";
}

void TestUpdate::updateFolder()
{
    QFETCH(QString, kind);
    QFETCH(QString, shown);
    QFETCH(QString, reason);

    // Kept now because folder() may give another path once the update has run. The later checks
    // need the original place to see that it was left alone.
    const QString usual = folder();
    const QString elsewhere = m_tempDir->path() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(elsewhere, folder()));
    } else if (kind == QLatin1String("foreign")) {
        QVERIFY(QDir().mkdir(folder()));
        // Giving a folder away needs root's privilege, so the case is skipped for an ordinary
        // user.
        if (::chown(QFile::encodeName(folder()).constData(), 65534, 65534) != 0)
            QSKIP("only root can give a folder to another user");
    } else if (kind == QLatin1String("file")) {
        QVERIFY(writeFile(folder(), "someone else's"));
    } else {
        QVERIFY(QDir().mkdir(folder()));
        // The mode is set by a call of its own because the process's umask may take bits away from
        // a mode given when a folder is made.
        QVERIFY(::chmod(QFile::encodeName(folder()).constData(), 0777) == 0);
    }
    offerUpdate({});

    LogCapture log;
    installLikeAPerson();
    QCOMPARE(child<QLabel>(openCard(settings::UpdateProgress), "statusLabel")->text(), shown);
    QVERIFY2(log.contains(reason), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // What another user made is left as it was; the update went to this user's runtime folder.
    if (kind == QLatin1String("file"))
        QCOMPARE(readFile(usual), QByteArray("someone else's"));
    else if (kind == QLatin1String("foreign"))
        QCOMPARE(QDir(usual).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // A folder of this user's own that is merely open to others is closed and used in place. For
    // the other three kinds the path must have moved to the runtime folder.
    if (kind != QLatin1String("open")) {
        QVERIFY(log.contains(QStringLiteral("Update folder instead")));
        QCOMPARE(folder(), qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/sentrel-update"));
    }
    // The third argument is the installer's path, so the updater is told the folder really used.
    // value() gives an empty string for a short list, so a missing argument fails the comparison
    // and does not end the program.
    QCOMPARE(m_updater->updaterArguments().value(2), installerPath());
    struct stat status = {};
    QCOMPARE(::stat(QFile::encodeName(folder()).constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, mode_t(0700));
    QVERIFY(readFile(installerPath()) == m_installer);
}

void TestUpdate::plantedUpdaterIsNotRun_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("in the temporary folder") << "temp";
    QTest::newRow("left in the update folder") << "update";
}

// Two recorders with different output files tell which program ran: the planted one writes
// "planted-ran", the shipped one "updater-ran". Both lie under the updater's file name, one where
// the updater might look, the other in the application folder.
void TestUpdate::plantedUpdaterIsNotRun()
{
    QFETCH(QString, where);
    const QString planted = m_tempDir->path() + QStringLiteral("/planted-ran");
    QString plantedPath = m_tempDir->path() + QLatin1Char('/') + AppUpdater::updaterFileName;
    if (where == QLatin1String("update")) {
        // Made with mode 0700 and owned by this user, the folder is accepted as it is, so the
        // planted file is still there when the update begins and has to be replaced.
        QVERIFY(::mkdir(QFile::encodeName(folder()).constData(), 0700) == 0);
        plantedPath = updaterCopy();
    }
    QVERIFY(writeRecorder(plantedPath, planted));
    offerUpdate({});

    installLikeAPerson();
    settings *progress = openCard(settings::UpdateProgress);
    QCOMPARE(child<QLabel>(progress, "statusLabel")->text(), QString());
    QTest::mouseClick(child<QPushButton>(progress, "UpdateOKButton"), Qt::LeftButton);
    const QString shipped = m_appDir->filePath(QStringLiteral("updater-ran"));
    // Waits for either file, so that a planted program that ran is reported at once and not after
    // the full time limit.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(shipped) || QFile::exists(planted), flowLimitMs);
    QVERIFY2(!QFile::exists(planted), "the planted program ran");
    QVERIFY(QFile::exists(shipped));
    QCOMPARE(m_exits, QList<bool> { false });
    // The copy that ran is the shipped updater, put in place by this update.
    QVERIFY(readFile(updaterCopy()) == readFile(appDir() + QLatin1Char('/') + AppUpdater::updaterFileName));
}

void TestUpdate::shortWriteIsRefused()
{
    offerUpdate({});
    // Writes stop a quarter of the way into the installer, as on a full disk.
    struct rlimit saved = {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit goes down. The hard limit stays as it was, which lets the process raise
    // the soft one again afterwards without a privilege.
    small.rlim_cur = m_installer.size() / 4;
    // A write past the limit sends SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, and that is what the updater has to handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // The limit holds for each file this process writes, so it is set after the offer has been
    // fetched and lifted before the results are checked.
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);

    LogCapture log;
    installLikeAPerson();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QCOMPARE(child<QLabel>(openCard(settings::UpdateProgress), "statusLabel")->text(),
        QStringLiteral("Filesystem error"));
    QVERIFY(log.contains(QStringLiteral("Could not write the update")));
    // Neither the short file nor a piece of it is left for anything to install.
    QCOMPARE(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QVERIFY(m_updater->updaterArguments().isEmpty());
}

void TestUpdate::closingProgressCardAbandonsUpdate()
{
    offerUpdate({});
    // The server holds its answer back for 1500 ms, which leaves the timer below, looking every 20
    // ms, ample time to close the card during the check.
    m_sandbox.control(
        "POST", QStringLiteral("/files/delay?path=/installers/%1&ms=1500&count=2").arg(installerName));

    // The person closes the card while the presence check waits: acted from a timer, since the
    // update runs in nested waits that the test's own code only sees once they are over.
    LogCapture log;
    QTimer closer;
    closer.setInterval(20);
    connect(&closer, &QTimer::timeout, this, [&] {
        if (!log.contains(QStringLiteral("Checking for update file on")))
            return;
        // Stopped before the click, so that events handled during the click cannot bring this
        // function in a second time and look for a card that is already gone.
        closer.stop();
        QTest::mouseClick(
            child<QPushButton>(openCard(settings::UpdateProgress), "btnCommonCancel"), Qt::LeftButton);
    });
    closer.start();
    m_updater->AppUpdate();
    QTest::mouseClick(child<QPushButton>(openCard(settings::UpdateOffer), "updateInstall"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Update abandoned")), flowLimitMs);
    QCOMPARE(visibleCards(), 0);
    // The presence check had gone out when the card was closed, so a HEAD is allowed here. The
    // download must not follow it.
    QVERIFY(!fileRequests().contains(QStringLiteral("GET /installers/") + installerName));
    QVERIFY(!QFileInfo::exists(installerPath()));
    QVERIFY(!QFileInfo::exists(updaterCopy()));
    QVERIFY(m_exits.isEmpty());
    // The person may ask again at the next offer.
    m_updater->AppUpdate();
    QVERIFY(openCard(settings::UpdateOffer));
}

// ---- Nothing is promised that the updater would refuse

void TestUpdate::refusedBeforeOk_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("not an archive") << "not an archive"
                                    << "Not an update archive"
                                    << "Update refused: the installer is not a readable archive";
    QTest::newRow("archive without the program")
        << "no program"
        << "No client in the archive"
        << "Update refused: the archive holds no program sentrel-client";
    // The folder "photos" is empty and still counts: an entry the manifest does not cover is
    // enough, and the log names both entries.
    QTest::newRow("other files in the folder") << "other files"
                                               << "Other files in the folder"
                                               << "holds files that are not the client's: photos, report.pdf";
    QTest::newRow("parent folder not writable") << "closed parent"
                                                << "Folder cannot be written"
                                                << "or the folder it is in";
    QTest::newRow("installation without a manifest") << "no manifest"
                                                     << "Installation not recognised"
                                                     << "Update refused: no readable manifest";
    // The next update would trust this manifest: it may name only the archive's own files.
    QTest::newRow("new manifest leaving the folder")
        << "manifest outside"
        << "Not an update archive"
        << "the manifest names ../../etc/passwd, outside the folder";
    // The updater would leave a person's folder under its name alone, and could not go on.
    QTest::newRow("a person's folder at .old") << "in the way"
                                               << "Something else is in the way"
                                               << "Update refused: in the way:";
}

void TestUpdate::refusedBeforeOk()
{
    QFETCH(QString, kind);
    QFETCH(QString, shown);
    QFETCH(QString, logLine);

    // Each branch spoils one thing before the offer is made, either the served installer, the
    // application folder or its surroundings. The rest stays as init left it, so the expected
    // reason is the only one there is.
    if (kind == QLatin1String("not an archive")) {
        QByteArray bytes(64 * 1024, '\0');
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        QVERIFY(writeFile(installerFile(), bytes));
    } else if (kind == QLatin1String("no program") || kind == QLatin1String("manifest outside")) {
        QVERIFY(writeFile(installerFile(), makeArchive(kind)));
    } else if (kind == QLatin1String("other files")) {
        QVERIFY(writeFile(appDir() + QStringLiteral("/report.pdf"), "%PDF the user's"));
        QVERIFY(QDir().mkpath(appDir() + QStringLiteral("/photos")));
    } else if (kind == QLatin1String("closed parent")) {
        QVERIFY(QFile::setPermissions(m_appDir->path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        if (::geteuid() == 0) {
            if (!setImmutable(m_appDir->path(), true))
                QSKIP("running as root on a file system without the immutable flag");
            m_immutable = m_appDir->path();
        }
    } else if (kind == QLatin1String("no manifest")) {
        QVERIFY(QFile::remove(appDir() + QStringLiteral("/Resources/manifest")));
    } else if (kind == QLatin1String("in the way")) {
        QVERIFY(QDir().mkpath(appDir() + QStringLiteral(".old")));
        QVERIFY(writeFile(appDir() + QStringLiteral(".old/notes.txt"), "the person's notes"));
    }
    // The offer comes after the served file was replaced, so it is made for the bytes now on the
    // server. The archive cases have to get past the hash check to reach the refusal they expect.
    offerUpdate({});

    LogCapture log;
    installLikeAPerson();
    settings *progress = openCard(settings::UpdateProgress);
    QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // The failure card says why, instead of "Downloaded! Press OK to install."
    QCOMPARE(child<QLabel>(progress, "statusLabel")->text(), shown);
    QVERIFY(child<QLabel>(progress, "UpdateFailLabel")->isVisible());
    QCOMPARE(child<QLabel>(progress, "updateDoneLabel")->text(),
        QStringLiteral(" Please contact your administrator."));
    QVERIFY(m_updater->updaterArguments().isEmpty());
    QVERIFY(!QFile::exists(updaterCopy()));
    if (kind == QLatin1String("other files"))
        QCOMPARE(readFile(appDir() + QStringLiteral("/report.pdf")), QByteArray("%PDF the user's"));
    if (kind == QLatin1String("in the way"))
        QCOMPARE(readFile(appDir() + QStringLiteral(".old/notes.txt")), QByteArray("the person's notes"));

    // OK closes the card; the client goes on, and this version is not offered again in this run.
    QTest::mouseClick(child<QPushButton>(progress, "UpdateOKButton"), Qt::LeftButton);
    QVERIFY(m_exits.isEmpty());
    QTRY_COMPARE(visibleCards(), 0);
    QVERIFY(!QFile::exists(m_appDir->filePath(QStringLiteral("updater-ran"))));
    // The same updater object still remembers the refusal, so it logs that and opens no card.
    // Asking again would only lead the person to the same failure.
    m_updater->AppUpdate();
    QCOMPARE(visibleCards(), 0);
    QVERIFY(log.contains(QStringLiteral("Update refused earlier in this run")));
}

// ---- The last update's outcome, at the next start

void TestUpdate::lastUpdateIsToldOnce_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("status");

    QTest::newRow("installed") << int(UpdateResult::Installed) << "Update installed."
                               << QStringLiteral("Now running version %1.").arg(appVersion);
    QTest::newRow("rolled back") << int(UpdateResult::RolledBack) << "Update not installed."
                                 << "The new version did not start";
    QTest::newRow("refused by the updater") << int(UpdateResult::Refused) << "Update not installed."
                                            << "Other files in the folder";
}

void TestUpdate::lastUpdateIsToldOnce()
{
    QFETCH(int, outcome);
    QFETCH(QString, title);
    QFETCH(QString, status);

    const bool installed = outcome == UpdateResult::Installed;
    QVERIFY(UpdateResult::write(
        appDir(), { UpdateResult::Outcome(outcome), status, QStringLiteral("why, in detail") }));
    // Only an installed version carries the pending mark, which says that it has not been judged
    // yet. The other two outcomes leave the old version in place and so have no mark to settle.
    if (installed)
        QVERIFY(writeFile(appDir() + QLatin1Char('/') + InstallSwap::pendingMark, "0\n"));

    LogCapture log;
    m_updater->checkInstallationAtStart();
    // For an update that did not install, the detailed reason must reach the log. The row for the
    // installed version passes without it.
    QVERIFY(log.contains(QStringLiteral("why, in detail")) || installed);
    QCOMPARE(visibleCards(), 0);
    // Once the client has started it notes that for the updater; with no updater left to judge, it
    // keeps the new version itself after the settling time; the person is told once the bar is up.
    m_updater->setSettleTime(300);
    m_updater->noteStart();
    QCOMPARE(visibleCards(), 0);
    if (installed) {
        // Right after the start both files are there: the note that the client came up and the
        // mark that the version is still on trial. The settling time of 300 ms leaves room to see
        // them together.
        QVERIFY(QFile::exists(appDir() + QLatin1Char('/') + InstallSwap::startedNote));
        QVERIFY(QFile::exists(appDir() + QLatin1Char('/') + InstallSwap::pendingMark));
    }
    // Once the settling time is over the client removes both files by itself. For the other
    // outcomes there was no mark, so this holds at the first look.
    QTRY_VERIFY(!QFile::exists(appDir() + QLatin1Char('/') + InstallSwap::pendingMark));
    QVERIFY(!QFile::exists(appDir() + QLatin1Char('/') + InstallSwap::startedNote));
    m_updater->tellLastResult();
    settings *notice = openCard(settings::UpdateProgress);
    QVERIFY(notice);
    QCOMPARE(child<QLabel>(notice, "label_15")->text(), title);
    QCOMPARE(child<QLabel>(notice, "statusLabel")->text(), status);
    QCOMPARE(child<QLabel>(notice, "UpdateFailLabel")->isVisible(), !installed);
    QVERIFY(!child<QProgressBar>(notice, "progressBar")->isVisible());
    QVERIFY(!QFile::exists(appDir() + QLatin1Char('/') + InstallSwap::pendingMark));
    // The result file is gone once the notice is shown. This is what makes the telling happen
    // once, also over a restart.
    QVERIFY(!QFile::exists(appDir() + QLatin1Char('/') + UpdateResult::fileName));
    QTest::mouseClick(child<QPushButton>(notice, "UpdateOKButton"), Qt::LeftButton);
    QVERIFY(m_exits.isEmpty());
    QTRY_COMPARE(visibleCards(), 0);

    // After an update that did not install, no offer in this run: it would fail the same way.
    offerUpdate({});
    m_updater->AppUpdate();
    QCOMPARE(visibleCards(), installed ? 1 : 0);
    // Closes the offer of the installed case so that the count at the end starts from zero. For
    // the other cases there is no card, and deleting null does nothing.
    delete openCard(settings::UpdateOffer);

    // Told once: the next start has nothing to tell.
    m_updater.reset(new AppUpdater(
        m_host.data(), m_session.data(), appDir(), programName, m_tempDir->path() + QLatin1Char('/'),
        [](int, int) { return QPoint(10, 10); }, [](bool) {}));
    // A new updater on the same folder stands for the next start of the client. It remembers
    // nothing from the first one, so only files left behind could make it show a notice.
    m_updater->checkInstallationAtStart();
    m_updater->noteStart();
    m_updater->tellLastResult();
    QCOMPARE(visibleCards(), 0);
}

// ---- A start while an updater holds the folder

void TestUpdate::startWaitsForARunningUpdate()
{
    // The notice is a label that is a window of its own, not a settings card, so it is found by
    // the start of its text among the top-level windows.
    const auto noticeVisible = [] {
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::any_of(windows.cbegin(), windows.cend(), [](QWidget *window) {
            auto *label = qobject_cast<QLabel *>(window);
            return label && label->isVisible()
                && label->text().startsWith(QStringLiteral("Updating Sentrel Client"));
        });
    };
    // The updater's lock, held here as another process would hold it (a lock of its own open file).
    UpdateLock updater(appDir());
    QVERIFY(updater.tryLock());
    // Both timers fire only if the wait below lets events run. The lock is released after 1500 ms,
    // and the look for the notice at 500 ms falls well within the wait.
    QTimer::singleShot(1500, [&updater] { updater.unlock(); });
    bool noticeShown = false;
    QTimer::singleShot(500, [&] { noticeShown = noticeVisible(); });
    const qint64 waited = UpdateWait::waitForRunningUpdate(appDir());
    // Less than 1500 ms would mean that the lock was not respected. The upper limit leaves a
    // second for noticing the release, so a wait that looks only rarely fails as well.
    QVERIFY2(waited >= 1500 && waited < 2500, qPrintable(QString::number(waited)));
    // The person saw why nothing else came up, and the notice went with the wait.
    QVERIFY(noticeShown);
    QVERIFY(!noticeVisible());

    // The client the updater starts goes on at once, while the updater holds the lock; a restart of
    // that client is the person's again.
    QVERIFY(updater.tryLock());
    // The variable marks a client started by the updater itself. Waiting would be pointless for
    // it, as the updater holds the lock while it watches that very client start.
    qputenv(Updater::startedByUpdater, "1");
    QCOMPARE(UpdateWait::waitForRunningUpdate(appDir()), qint64(0));
    // The wait removes the variable from the environment, so that a program this client starts
    // later does not inherit it and waits for a running update like any other.
    QVERIFY(!qEnvironmentVariableIsSet(Updater::startedByUpdater));
}

// This macro creates a full QApplication, which the cards, the mouse clicks and the main window
// need.
QTEST_MAIN(TestUpdate)
#include "tst_update.moc"
