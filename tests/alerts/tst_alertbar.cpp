// The alert button bar of a real MainWindow against the sandbox as a process (demo account): what
// it builds from the groups, what it downloads, what a click does, and the builds that must end the
// program (watched from outside, in a host process).
#include "BarFixture.h"
#include "TestConfig.h"
#include "alerts/AlertBar.h"
#include "alerts/sendalert.h"
#include "app/MainWindow.h"
#include "cloud/FileDownloader.h"
#include "session/Session.h"
#include "support/SandboxProcess.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>
#include <algorithm>

using BarFixture::group;

namespace {

// The path comes from a macro set by the build. Expected bytes are read from this folder, so a
// test compares what was downloaded with the seed file itself instead of a copy kept here.
const QString seedDir = QStringLiteral(SENTREL_DEMO_SEED_DIR);
// Five icons but four sounds, since the silent group has no sound. barMatchesDemoGroups compares
// the number of file requests with the size of this list, so a file added to the demo groups must
// be added here too.
const QStringList demoFiles { QStringLiteral("lockdown.png"), QStringLiteral("medical.png"),
    QStringLiteral("fire.png"), QStringLiteral("silent.png"), QStringLiteral("weather.png"),
    QStringLiteral("lockdown.wav"), QStringLiteral("medical.wav"), QStringLiteral("fire.wav"),
    QStringLiteral("weather.wav") };

// A file that cannot be opened gives the same result as an empty one. A caller that uses the bytes
// as an expected value has to check that they are not empty, as downloader_data does.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a label with this text and format puts on screen, as characters.
QString shownText(const QString &text, Qt::TextFormat format)
{
    // The same decision a QLabel takes: plain text is shown as it is, and with AutoText the label
    // renders markup only if Qt guesses that the text is rich.
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    // Rendering resolves tags and entities, so "<b>Fire</b>" comes back as "Fire" and "&lt;b&gt;"
    // comes back as "<b>". The result can then be compared with the name as typed.
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The tool tip label Qt shows, if one is visible.
QLabel *shownToolTip()
{
    // Qt's tool tip is a private top-level widget without a public accessor, so it is found by the
    // object name Qt gives it. A tip that exists but is hidden does not count.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible())
            return qobject_cast<QLabel *>(w);
    }
    return nullptr;
}

} // namespace

// The tests share one logged-in window and one sandbox process, both set up in initTestCase.
// init() resets the sandbox's two services before each test, and cleanup() closes the dialog and
// disarms the silent group after it. Most tests call build() to put a location's groups on the
// bar, act on the buttons it produced, then ask the sandbox which requests arrived. Downloaded
// files stay in the window's configuration folder from one test to the next, so a test that needs
// a download removes the file first.
class TestAlertBar : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fileNamesFromTheService_data();
    void fileNamesFromTheService();
    void downloader_data();
    void downloader();

    void barMatchesDemoGroups();
    void layout_data();
    void layout();
    void rebuildLeavesNothingOfThePrevious();
    void presentFilesAreNotFetchedAgain();
    void failedDownloadIsRetried();

    void openDialogBlocksOtherClicks();
    void openDialogCheckedOnRebuild_data();
    void openDialogCheckedOnRebuild();
    void silentClicks_data();
    void silentClicks();
    void clickWhileSilentSendRunsDoesNotSendAgain();
    void namesFromTheServiceShownAsTyped_data();
    void namesFromTheServiceShownAsTyped();

    void fatalBuildEndsTheProgram_data();
    void fatalBuildEndsTheProgram();

private:
    // A reference into the live session, so an assignment through it changes what the window
    // itself works with.
    SessionState &state() { return m_window->session().state(); }
    void build(const QString &locationId, const QJsonArray &scriptedGroups = {});
    QList<QPushButton *> barButtons() const; // left to right
    QList<QLabel *> markers() const;
    QPushButton *button(const QString &toolTip) const;
    QStringList requestPaths(const QString &service, const QString &path = QString());
    QJsonArray sentAlerts();

    // Declared before the window, so it is destroyed after it: the window never outlives the
    // process it talks to.
    SandboxProcess m_sandbox;
    QScopedPointer<MainWindow> m_window;
};

void TestAlertBar::initTestCase()
{
    // The stores are set up before the window is created, so nothing in the window's construction
    // runs ahead of them. This is why the window is held by pointer and not as a plain member.
    initConfigStores();
    m_window.reset(new MainWindow);
    // The sandbox has to run before the login, which takes its address and certificate file from
    // it. A failure here ends initTestCase, and Qt Test then runs none of the tests.
    QVERIFY(m_sandbox.start());
    QVERIFY(BarFixture::logIn(m_window->session(), m_sandbox.apiBaseUrl(), m_sandbox.caFile()));
    // Icons and sounds are requested from the server named in the session. If that were not the
    // sandbox's file server, requestPaths("files") would see nothing of the downloads.
    QCOMPARE(state().client.webServer, m_sandbox.filesBaseUrl());
    state().firstConnect = false;
}

void TestAlertBar::init()
{
    // The request lists start afresh, which counts such as sentAlerts().size() and
    // requestPaths().size() depend on.
    m_sandbox.control("POST", QStringLiteral("/cloud/reset"));
    m_sandbox.control("POST", QStringLiteral("/files/reset"));
}

void TestAlertBar::cleanup()
{
    // Qt Test calls cleanup() after a failed test as well, so a dialog can be open at any stage
    // here. One left open would block the button clicks of the next test.
    if (sendalert *dialog = m_window->sendDialog())
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btnCancel")), Qt::LeftButton);
    // rebuildLeavesNothingOfThePrevious ends with one click made on the silent button. If the
    // group stayed armed, the first click of a later test could count as the second one and send.
    m_window->disarmSilentGroup();
    // Objects released with deleteLater() live on until this event is handled. Handling it here
    // keeps a closed dialog out of the next test's findChildren() counts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Puts a location's groups on the bar through the same two steps each time: fetch them from the
// sandbox, then hand them to buildBar(). With scriptedGroups the sandbox answers with those
// instead of the location's own. An empty array means "not scripted", so an empty answer cannot be
// produced this way; fatalBuildEndsTheProgram scripts that itself.
void TestAlertBar::build(const QString &locationId, const QJsonArray &scriptedGroups)
{
    // The location is chosen before the fetch, because the fetch asks for the groups of the
    // session's current location.
    QVERIFY(BarFixture::useLocation(state(), locationId));
    if (!scriptedGroups.isEmpty())
        m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + BarFixture::alertGroupsPath,
            BarFixture::json(scriptedGroups));
    // The tests look at files and requests straight after build(), so they count on buildBar()
    // returning only once its downloads, retries included, are over.
    m_window->buildBar(BarFixture::fetchGroups(m_window->session()));
    // Buttons and lines of the previous bar that wait for deletion would otherwise still be
    // children of the bar and be counted by barButtons() and markers().
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QList<QPushButton *> TestAlertBar::barButtons() const
{
    // The bar sits at the window's origin: its coordinates are the window's.
    QList<QPushButton *> buttons;
    // Only direct children are taken, so a button nested in another widget of the bar is not
    // mistaken for a group's button.
    for (QPushButton *b :
        m_window->bar()->findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly)) {
        // The location button is on the bar too but belongs to no group.
        if (b != m_window->bar()->locationButton())
            buttons << b;
    }
    // findChildren() follows the order of the object tree, not the screen. Sorting by x is what
    // lets tests speak of the first and the last button.
    std::sort(buttons.begin(), buttons.end(), [](QPushButton *a, QPushButton *b) { return a->x() < b->x(); });
    return buttons;
}

QList<QLabel *> TestAlertBar::markers() const
{
    QList<QLabel *> result;
    for (QLabel *label : m_window->bar()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly)) {
        // A line has no name or type of its own and is recognised by its exact style sheet. If the
        // bar writes that string differently, even by a space, this list comes back empty.
        if (label->styleSheet() == QLatin1String("background-color:#000000;"))
            result << label;
    }
    std::sort(result.begin(), result.end(), [](QLabel *a, QLabel *b) { return a->x() < b->x(); });
    return result;
}

// Looks a button up by its tool tip, which equals the group's name only while the name holds no
// markup. namesFromTheServiceShownAsTyped therefore takes its button by position. Null when no
// button matches.
QPushButton *TestAlertBar::button(const QString &toolTip) const
{
    for (QPushButton *b : barButtons()) {
        if (b->toolTip() == toolTip)
            return b;
    }
    return nullptr;
}

// The paths requested from the cloud ("cloud") or the file server ("files"), oldest first;
// only those equal to `path` when it is given.
QStringList TestAlertBar::requestPaths(const QString &service, const QString &path)
{
    QStringList paths;
    // An answer that is not JSON parses to an empty array, so it looks the same as no requests.
    const QJsonArray requests = QJsonDocument::fromJson(
        m_sandbox.control("GET", QLatin1Char('/') + service + QLatin1String("/requests")).body)
                                    .array();
    for (const QJsonValue &request : requests) {
        const QString requested = request[QLatin1String("path")].toString();
        if (path.isEmpty() || requested == path)
            paths << requested;
    }
    return paths;
}

// The alerts the cloud was asked to send, oldest first, as JSON objects. The sandbox records a
// request's body as a string, so the body is parsed a second time after the list itself. A body
// that is no object still adds an entry, which keeps the count equal to the number of send
// requests.
QJsonArray TestAlertBar::sentAlerts()
{
    QJsonArray bodies;
    const QJsonArray requests
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/requests")).body).array();
    for (const QJsonValue &request : requests) {
        if (request[QLatin1String("path")].toString() == BarFixture::sendAlertPath)
            bodies << QJsonDocument::fromJson(request[QLatin1String("body")].toString().toUtf8()).object();
    }
    return bodies;
}

// A plain name is one that stays inside the folder it is joined to. The backslash and drive rows
// are refused on every platform, although only Windows gives those characters a meaning in a path.
void TestAlertBar::fileNamesFromTheService_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("plain");
    QTest::newRow("plain") << QStringLiteral("fire.png") << true;
    QTest::newRow("spaces and dashes") << QStringLiteral("fire alarm-2.png") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("this folder") << QStringLiteral(".") << false;
    QTest::newRow("parent folder") << QStringLiteral("..") << false;
    QTest::newRow("up and out") << QStringLiteral("../x.png") << false;
    QTest::newRow("down into a folder") << QStringLiteral("icons/x.png") << false;
    QTest::newRow("backslash") << QStringLiteral("..\\x.png") << false;
    QTest::newRow("absolute") << QStringLiteral("/etc/x.png") << false;
    QTest::newRow("drive") << QStringLiteral("C:x.png") << false;
}

void TestAlertBar::fileNamesFromTheService()
{
    QFETCH(QString, name);
    QFETCH(bool, plain);
    QCOMPARE(FileDownloader::isPlainFileName(name), plain);
}

// Each row pairs a file server behaviour with the data the downloader should hold. All four kinds
// of failure, an empty body among them, come down to the same null array, so a caller needs a
// single test.
void TestAlertBar::downloader_data()
{
    QTest::addColumn<QString>("script"); // control route run first, empty for none
    QTest::addColumn<QString>("path"); // on the file server; empty: a port nobody listens on
    QTest::addColumn<QByteArray>("expected");
    const QByteArray fire = fileBytes(seedDir + QStringLiteral("/icons64x64/fire.png"));
    // Without this check an unreadable seed file would make the "file" row expect an empty array,
    // and the row would no longer tell a success from a failure.
    QVERIFY(!fire.isEmpty());
    QTest::newRow("file") << QString() << QStringLiteral("/icons64x64/fire.png") << fire;
    QTest::newRow("error page") << QStringLiteral("/files/fail?path=/icons64x64/fire.png&status=500")
                                << QStringLiteral("/icons64x64/fire.png") << QByteArray();
    QTest::newRow("missing file") << QString() << QStringLiteral("/icons64x64/nothing.png") << QByteArray();
    QTest::newRow("empty body") << QStringLiteral("/files/reply?path=/icons64x64/empty.png")
                                << QStringLiteral("/icons64x64/empty.png") << QByteArray();
    QTest::newRow("nobody listening") << QString() << QString() << QByteArray();
}

void TestAlertBar::downloader()
{
    QFETCH(QString, script);
    QFETCH(QString, path);
    QFETCH(QByteArray, expected);
    // A control route the sandbox does not accept would leave the file server unscripted, and the
    // row would then test something else than its name says.
    if (!script.isEmpty())
        QCOMPARE(m_sandbox.control("POST", script).status, 200);
    QUrl url(m_sandbox.filesBaseUrl() + path);
    // Listening on a port picked by the system and closing it at the end of the block gives a port
    // that was free a moment ago, so the connection is refused at once instead of timing out.
    if (path.isEmpty()) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        url = QUrl(QStringLiteral("http://127.0.0.1:%1/icons64x64/fire.png").arg(closed.serverPort()));
    }

    FileDownloader downloader(url, nullptr);
    // The downloader needs no start call and reports from the event loop. The spy is attached
    // before wait() runs that loop, so the signal cannot be missed.
    QSignalSpy done(&downloader, &FileDownloader::downloaded);
    // The signal is expected in every row: a failed download reports its end just as a successful
    // one does.
    QVERIFY(done.wait(10000));
    // Comparing byte arrays treats null and empty as equal, so this line alone would accept an
    // empty array that is not null.
    QCOMPARE(downloader.downloadedData(), expected);
    // Nothing at all is a null array, which is what the caller tests.
    QCOMPARE(downloader.downloadedData().isNull(), expected.isNull());
}

void TestAlertBar::barMatchesDemoGroups()
{
    // With the files gone, each one found afterwards must have been fetched by this build and not
    // by an earlier test.
    for (const QString &file : demoFiles)
        QFile::remove(m_window->configDir() + file);

    build(BarFixture::frontOffice);

    QVERIFY(m_window->isVisible());
    // Five groups, the last receive-only: four buttons.
    QCOMPARE(m_window->width(), 23 + 40 * 5 - 40);
    // Position, size and look are checked button by button, and the names are gathered on the way.
    // Comparing the names also proves that there are four buttons, so at(0) and at(3) below are
    // within range.
    const QList<QPushButton *> buttons = barButtons();
    QStringList names;
    for (QPushButton *b : buttons) {
        names << b->toolTip();
        QCOMPARE(b->y(), 0);
        QCOMPARE(b->size(), QSize(35, 35));
        QCOMPARE(b->iconSize(), QSize(35, 35));
        QVERIFY(b->isFlat());
        QVERIFY(!b->icon().isNull());
        QVERIFY(b->isVisible());
    }
    QCOMPARE(names,
        (QStringList { QStringLiteral("Lockdown"), QStringLiteral("Medical Emergency"),
            QStringLiteral("Fire"), QStringLiteral("Silent Panic") }));
    QCOMPARE(buttons.at(0)->x(), 23);
    // The fourth button: 23 + 3 * 40.
    QCOMPARE(buttons.at(3)->x(), 143);

    // The silent group's line sits centred under its button, at the bottom of the bar.
    const QList<QLabel *> lines = markers();
    QCOMPARE(lines.size(), 1);
    // The button starts at 143 and is 35 wide, the line is 15 wide: (35 - 15) / 2 = 10, so the
    // line starts at 153. Its y of 35 is the first row below the button.
    QCOMPARE(lines.first()->geometry(), QRect(153, 35, 15, 1));

    // Every file is fetched, the receive-only group's too; a group without a sound asks for none.
    for (const QString &file : demoFiles)
        QCOMPARE(fileBytes(m_window->configDir() + file),
            fileBytes(seedDir
                + (file.endsWith(QLatin1String(".png")) ? QStringLiteral("/icons64x64/")
                                                        : QStringLiteral("/clientaudio/"))
                + file));
    // Nine requests for nine files, so none was asked for twice. Asking for the sound of a group
    // that has none would show as the bare folder path, which is what the last check rules out.
    const QStringList fetched = requestPaths(QStringLiteral("files"));
    QCOMPARE(fetched.size(), demoFiles.size());
    QVERIFY(!fetched.contains(QStringLiteral("/clientaudio/")));
}

// Scripted groups, written as id, icon, silent, receive-only. The width is 23 plus 40 for each
// group that gets a button, buttons stand 40 apart from x 23, and a silent group's line starts 10
// to the right of its button.
void TestAlertBar::layout_data()
{
    QTest::addColumn<QJsonArray>("groups");
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("buttons"); // left to right
    QTest::addColumn<QList<int>>("buttonX");
    QTest::addColumn<QList<int>>("markerX");
    const QString a = QStringLiteral("lockdown.png"), b = QStringLiteral("medical.png"),
                  c = QStringLiteral("fire.png");

    // A receive-only group leaves no gap: C moves up to 23 + 40 = 63, the place B would have had,
    // and the window is 103 wide.
    QTest::newRow("second of three receive-only") << QJsonArray { group(QStringLiteral("A"), a),
        group(QStringLiteral("B"), b, false, true),
        group(QStringLiteral("C"), c) } << 23 + 80 << QStringList { QStringLiteral("A"), QStringLiteral("C") }
                                                  << QList<int> { 23, 63 } << QList<int> {};
    // B is second in the list but first on the bar, so its line starts at 23 + 10 = 33. Counting
    // by place in the list would put it at 73.
    QTest::newRow("silent after receive-only")
        << QJsonArray { group(QStringLiteral("A"), a, false, true), group(QStringLiteral("B"), b, true),
               group(QStringLiteral("C"), c) }
        << 23 + 80 << QStringList { QStringLiteral("B"), QStringLiteral("C") } << QList<int> { 23, 63 }
        << QList<int> { 33 };
    // Receive-only decides over silent: the group gets neither a button nor a line.
    QTest::newRow("silent and receive-only")
        << QJsonArray { group(QStringLiteral("A"), a, true, true), group(QStringLiteral("B"), b) } << 23 + 40
        << QStringList { QStringLiteral("B") } << QList<int> { 23 } << QList<int> {};
    QTest::newRow("only group, silent")
        << QJsonArray { group(QStringLiteral("A"), a, true) } << 23 + 40
        << QStringList { QStringLiteral("A") } << QList<int> { 23 } << QList<int> { 33 };
}

void TestAlertBar::layout()
{
    QFETCH(QJsonArray, groups);
    QFETCH(int, width);
    QFETCH(QStringList, buttons);
    QFETCH(QList<int>, buttonX);
    QFETCH(QList<int>, markerX);

    build(BarFixture::frontOffice, groups);

    QCOMPARE(m_window->width(), width);
    QStringList names;
    QList<int> xs;
    for (QPushButton *b : barButtons()) {
        names << b->toolTip();
        xs << b->x();
    }
    QCOMPARE(names, buttons);
    QCOMPARE(xs, buttonX);
    QList<int> lines;
    for (QLabel *line : markers()) {
        lines << line->x();
        // The line leaves one free row of pixels under it: at y 35, as in barMatchesDemoGroups,
        // the window is 37 high.
        QCOMPARE(line->y(), m_window->height() - 2);
    }
    QCOMPARE(lines, markerX);
}

void TestAlertBar::rebuildLeavesNothingOfThePrevious()
{
    build(BarFixture::frontOffice);
    // The second location has fewer buttons and no silent group, so a button or line left over
    // from the first would show in the names or in markers().
    build(BarFixture::library);

    QStringList names;
    for (QPushButton *b : barButtons())
        names << b->toolTip();
    QCOMPARE(names,
        (QStringList {
            QStringLiteral("Lockdown"), QStringLiteral("Medical Emergency"), QStringLiteral("Fire") }));
    // The third button stands at 23 + 2 * 40 = 103. The width of 143 is that of four groups with
    // one of them receive-only.
    QCOMPARE(barButtons().last()->x(), 103);
    QCOMPARE(m_window->width(), 23 + 40 * 4 - 40);
    QVERIFY(markers().isEmpty());

    // Back again: still one button per group, and one click is still one click (a second
    // connection would arm and send with a single click on the silent button).
    build(BarFixture::frontOffice);
    QCOMPARE(barButtons().size(), 4);
    QCOMPARE(markers().size(), 1);
    QTest::mouseClick(button(QStringLiteral("Silent Panic")), Qt::LeftButton);
    QCOMPARE(sentAlerts().size(), 0);
    QTest::mouseClick(button(QStringLiteral("Lockdown")), Qt::LeftButton);
    // Counting the children, instead of asking sendDialog(), also catches a second dialog opened
    // by the same click.
    QCOMPARE(m_window->findChildren<sendalert *>().size(), 1);
}

void TestAlertBar::presentFilesAreNotFetchedAgain()
{
    // The first build makes sure that the files are there. The reset after it clears the request
    // list, so the comparison sees the second build alone.
    build(BarFixture::frontOffice);
    m_sandbox.control("POST", QStringLiteral("/files/reset"));

    build(BarFixture::frontOffice);
    QCOMPARE(requestPaths(QStringLiteral("files")), QStringList());

    // With one file missing, the build asks for exactly that one, not for the whole set.
    QVERIFY(QFile::remove(m_window->configDir() + QStringLiteral("fire.png")));
    build(BarFixture::frontOffice);
    QCOMPARE(requestPaths(QStringLiteral("files")), QStringList { QStringLiteral("/icons64x64/fire.png") });
    QCOMPARE(barButtons().size(), 4);
}

void TestAlertBar::failedDownloadIsRetried()
{
    // Two error pages, then the file: the error pages must not end up as the image.
    QVERIFY(QFile::remove(m_window->configDir() + QStringLiteral("fire.png")));
    m_sandbox.control("POST", QStringLiteral("/files/fail?path=/icons64x64/fire.png&status=500&count=2"));

    build(BarFixture::frontOffice);

    // Two failures and one success within a single build, so three requests. The comparison of the
    // bytes then shows that the file written is the third answer.
    QCOMPARE(requestPaths(QStringLiteral("files"), QStringLiteral("/icons64x64/fire.png")).size(), 3);
    QCOMPARE(fileBytes(m_window->configDir() + QStringLiteral("fire.png")),
        fileBytes(seedDir + QStringLiteral("/icons64x64/fire.png")));
    QCOMPARE(barButtons().size(), 4);
}

void TestAlertBar::openDialogBlocksOtherClicks()
{
    build(BarFixture::frontOffice);
    QTest::mouseClick(button(QStringLiteral("Lockdown")), Qt::LeftButton);
    // A guarded pointer turns null if the dialog is deleted, so the comparison after the clicks
    // cannot match a new dialog that happens to get the same address.
    const QPointer<sendalert> first = m_window->sendDialog();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QCOMPARE(first->getGroupID(), QStringLiteral("GRP-LOCKDOWN"));
    QCOMPARE(first->pos(), m_window->positionRelative(first->width(), first->height()));

    // While it is open, no other button does anything, the silent one included.
    QTest::mouseClick(button(QStringLiteral("Medical Emergency")), Qt::LeftButton);
    QTest::mouseClick(button(QStringLiteral("Silent Panic")), Qt::LeftButton);
    // Two clicks, because one on the silent button only arms it. A single click would prove
    // nothing about sending.
    QTest::mouseClick(button(QStringLiteral("Silent Panic")), Qt::LeftButton);
    QCOMPARE(m_window->sendDialog(), first.data());
    QCOMPARE(m_window->findChildren<sendalert *>().size(), 1);
    QCOMPARE(sentAlerts().size(), 0);

    // Closed by its cross, the next click opens a new one.
    QTest::mouseClick(first->findChild<QPushButton *>(QStringLiteral("btnCancel")), Qt::LeftButton);
    // The closed dialog is destroyed before the next click, so sendDialog() afterwards can only
    // mean the new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::mouseClick(button(QStringLiteral("Medical Emergency")), Qt::LeftButton);
    QVERIFY(m_window->sendDialog());
    QCOMPARE(m_window->sendDialog()->getGroupID(), QStringLiteral("GRP-MEDICAL"));
}

// The location changes in every row, so what decides is whether the dialog's group is among the
// new groups. Its place in the list must not matter, which is why it comes last in one row and
// alone in another.
void TestAlertBar::openDialogCheckedOnRebuild_data()
{
    QTest::addColumn<QJsonArray>("groups"); // of the location the rebuild fetches
    QTest::addColumn<int>("page");
    const QJsonObject lockdown = group(QStringLiteral("GRP-LOCKDOWN"), QStringLiteral("lockdown.png"));
    const QJsonObject medical = group(QStringLiteral("GRP-MEDICAL"), QStringLiteral("medical.png"));
    const QJsonObject fire = group(QStringLiteral("GRP-FIRE"), QStringLiteral("fire.png"));
    QTest::newRow("group gone") << QJsonArray { medical, fire } << int(sendalert::NotValid);
    QTest::newRow("group last") << QJsonArray { medical, fire, lockdown } << int(sendalert::PrepSend);
    QTest::newRow("group alone") << QJsonArray { lockdown } << int(sendalert::PrepSend);
}

void TestAlertBar::openDialogCheckedOnRebuild()
{
    QFETCH(QJsonArray, groups);
    QFETCH(int, page);
    build(BarFixture::frontOffice);
    QTest::mouseClick(button(QStringLiteral("Lockdown")), Qt::LeftButton);
    QVERIFY(m_window->sendDialog());

    // The dialog stays open across the rebuild. If its group is gone it changes to the NotValid
    // page instead of closing.
    build(BarFixture::library, groups);
    QVERIFY(m_window->sendDialog());
    QCOMPARE(m_window->sendDialog()->currentPage(), page);
}

// The silent button sends on its second click, provided no tick came in between. The test calls
// disarmSilentGroup() in place of the tick, so it does not depend on timing.
void TestAlertBar::silentClicks_data()
{
    QTest::addColumn<bool>("tickBetween");
    QTest::addColumn<int>("sent");
    QTest::newRow("both clicks within one tick") << false << 1;
    QTest::newRow("a tick between the clicks") << true << 0;
}

void TestAlertBar::silentClicks()
{
    QFETCH(bool, tickBetween);
    QFETCH(int, sent);
    build(BarFixture::frontOffice);
    QLabel *dot = m_window->findChild<QLabel *>(QStringLiteral("blinkingDot"));
    QVERIFY(dot);
    // The dot is set to green first, so a red dot afterwards comes from this test's send and not
    // from an earlier one.
    dot->setPixmap(QPixmap(QStringLiteral(":/icons/greenDot.png")));

    QPushButton *silent = button(QStringLiteral("Silent Panic"));
    QTest::mouseClick(silent, Qt::LeftButton);
    if (tickBetween)
        m_window->disarmSilentGroup();
    QTest::mouseClick(silent, Qt::LeftButton);

    const QJsonArray alerts = sentAlerts();
    QCOMPARE(alerts.size(), sent);
    QVERIFY(m_window->findChildren<sendalert *>().isEmpty());
    // The pixmaps are turned into images because QImage can be compared pixel by pixel, while
    // QPixmap has no such comparison.
    const bool red
        = dot->pixmap(Qt::ReturnByValue).toImage() == QPixmap(QStringLiteral(":/icons/redDot.png")).toImage();
    QCOMPARE(red, sent == 1);
    if (sent == 1) {
        const QJsonObject alert = alerts.first().toObject();
        QCOMPARE(alert[QLatin1String("alertgroupid")].toString(), QStringLiteral("GRP-SILENT"));
        // A silent send opens no dialog, so nobody can type a message and this default text goes
        // out.
        QCOMPARE(alert[QLatin1String("message")].toString(),
            QStringLiteral("No additional details were provided."));
        QCOMPARE(alert[QLatin1String("locationid")].toString(), BarFixture::frontOffice);
    }
}

void TestAlertBar::clickWhileSilentSendRunsDoesNotSendAgain()
{
    build(BarFixture::frontOffice);
    QPushButton *silent = button(QStringLiteral("Silent Panic"));
    // The answer is held back for 1500 ms, so the extra click at 300 ms falls well inside the wait
    // for it.
    m_sandbox.control("POST",
        QStringLiteral("/cloud/delay?path=") + BarFixture::sendAlertPath + QStringLiteral("&ms=1500"));

    // A third click lands while the second one's request is under way.
    QTimer::singleShot(300, silent, [silent] { QTest::mouseClick(silent, Qt::LeftButton); });
    QTest::mouseClick(silent, Qt::LeftButton);
    QTest::mouseClick(silent, Qt::LeftButton);
    // Longer than the 300 ms timer, so the extra click has happened before the count even if the
    // second click returned at once.
    QTest::qWait(500);
    QCOMPARE(sentAlerts().size(), 1);
}

// Qt guesses a tool tip's format, so a name that looks like markup has to be escaped, which makes
// the tip rich text. A name that does not look like markup must stay untouched, or its entities
// would be shown literally.
void TestAlertBar::namesFromTheServiceShownAsTyped_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("richTip"); // the tool tip must be rich text to show the name as typed
    QTest::addColumn<QString>("escaped"); // what a rich tool tip holds in place of the markup
    QTest::newRow("tags") << QStringLiteral("<b>Fire</b><img src=x>") << true << QStringLiteral("&lt;b&gt;");
    // Qt also takes "&lt;" as a sign of rich text, so this name needs escaping although it holds
    // no tag. Each "&" becomes "&amp;", and the reader sees the entities as typed.
    QTest::newRow("escaped tags") << QStringLiteral("Drill &lt;b&gt; &amp; more") << true
                                  << QStringLiteral("&amp;lt;b&amp;gt;");
    QTest::newRow("table after text") << QStringLiteral("Fire <table><tr><td>x</td></tr></table>") << true
                                      << QStringLiteral("&lt;table&gt;");
    // There is no HTML element called "2", so Qt takes this as plain text in spite of the angle
    // brackets.
    QTest::newRow("angles that are no tag") << QStringLiteral("Zone <2> & exit") << false << QString();
    QTest::newRow("ampersand") << QStringLiteral("Fire & Rescue") << false << QString();
}

// A person reads a group's name exactly as the service spelled it, on the button's tool tip and on
// the send dialog that the button opens: markup in a name is never rendered.
void TestAlertBar::namesFromTheServiceShownAsTyped()
{
    QFETCH(QString, name);
    QFETCH(bool, richTip);
    QFETCH(QString, escaped);
    build(BarFixture::frontOffice,
        { group(QStringLiteral("GRP-LOCKDOWN"), QStringLiteral("lockdown.png")),
            group(QStringLiteral("GRP-NAMED"), QStringLiteral("fire.png"), false, false, QString(), name) });
    const QList<QPushButton *> buttons = barButtons();
    QCOMPARE(buttons.size(), 2);
    QPushButton *named = buttons.last();

    // The tool tip as Qt shows it: a label that guesses the format.
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), named->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(named, &help);
    QTRY_VERIFY(shownToolTip());
    QLabel *tip = shownToolTip();
    QCOMPARE(tip->text(), named->toolTip());
    QCOMPARE(shownText(tip->text(), tip->textFormat()), name);
    QCOMPARE(Qt::mightBeRichText(named->toolTip()), richTip);
    if (richTip)
        QVERIFY2(named->toolTip().contains(escaped), qPrintable(named->toolTip()));
    else
        QCOMPARE(named->toolTip(), name); // a plain name stays as it is
    QToolTip::hideText();

    QTest::mouseClick(named, Qt::LeftButton);
    sendalert *dialog = m_window->sendDialog();
    QVERIFY(dialog);
    QCOMPARE(dialog->getGroupID(), QStringLiteral("GRP-NAMED"));
    const QLabel *title = dialog->findChild<QLabel *>(QStringLiteral("alertLabel"));
    // The title is the name in capitals, markup included: "<b>Fire</b>" must read "<B>FIRE</B>"
    // and not appear as a bold FIRE.
    QCOMPARE(shownText(title->text(), title->textFormat()), name.toUpper());
}

// Each row is an answer that the bar cannot be built from. The last two columns are the traces it
// must not leave: a file on disk and a request to the file server.
void TestAlertBar::fatalBuildEndsTheProgram_data()
{
    QTest::addColumn<QJsonArray>("groups"); // the service's answer
    QTest::addColumn<QString>("script"); // file server steering, empty for none
    QTest::addColumn<QString>("details");
    QTest::addColumn<QString>("forbidden"); // relative to the configuration folder; must not exist after
    QTest::addColumn<QString>("unrequested"); // no file server path may contain this

    QTest::newRow("no groups") << QJsonArray {} << QString() << QStringLiteral("No Groups Assigned")
                               << QString() << QString();
    // Joined to the configuration folder, this name would land one level above it. The unrequested
    // part is the bare file name, so a request under any folder would be noticed.
    QTest::newRow("icon name leaving the folder")
        << QJsonArray { group(QStringLiteral("G"), QStringLiteral("../x.png")) } << QString()
        << QStringLiteral("Image download error") << QStringLiteral("../x.png") << QStringLiteral("x.png");
    QTest::newRow("sound name leaving the folder") << QJsonArray { group(
        QStringLiteral("G"), QStringLiteral("fire.png"), false, false, QStringLiteral("..\\..\\evil.wav")) }
                                                   << QString() << QStringLiteral("Sound download error")
                                                   << QStringLiteral("..\\..\\evil.wav")
                                                   << QStringLiteral("evil.wav");
    // The download itself succeeds, with a body that is no image, so the request is allowed. The
    // file must not remain, or a later build would find it present and not fetch it again.
    QTest::newRow("icon that is no image")
        << QJsonArray { group(QStringLiteral("G"), QStringLiteral("broken.png")) }
        << QStringLiteral("/files/reply?path=/icons64x64/broken.png") << QStringLiteral("Image load error")
        << QStringLiteral("broken.png") << QString();
}

// A fatal build ends the process it runs in, which would take the test down with it. The bar is
// therefore built in a host program, and the test judges it by exit code, output, files and
// requests.
void TestAlertBar::fatalBuildEndsTheProgram()
{
    QFETCH(QJsonArray, groups);
    QFETCH(QString, script);
    QFETCH(QString, details);
    QFETCH(QString, forbidden);
    QFETCH(QString, unrequested);

    // An empty list is scripted too: the demo location has groups.
    m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + BarFixture::alertGroupsPath,
        groups.isEmpty() ? QByteArray("[]") : BarFixture::json(groups));
    if (!script.isEmpty())
        m_sandbox.control("POST", script, "<html>Not an image</html>");

    // A folder of its own for each row, so the host finds no icons or sounds from earlier runs and
    // the real configuration is not touched. It is removed when the test function ends.
    QTemporaryDir configHome;
    QVERIFY(configHome.isValid());
    QProcess host;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome.path());
    host.setProcessEnvironment(environment);
    // Keeps what the host writes to standard error out of the text that is searched below.
    host.setProcessChannelMode(QProcess::SeparateChannels);
    host.start(QStringLiteral(SENTREL_BARHOST_PATH),
        { m_sandbox.apiBaseUrl(), m_sandbox.caFile(), BarFixture::frontOffice });
    QVERIFY(host.waitForFinished(60000));
    const QString output = QString::fromUtf8(host.readAllStandardOutput());

    // Tells an orderly exit from a crash. The exit code on the next line has a meaning only after
    // a normal exit.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 1);
    QVERIFY2(output.contains(QStringLiteral("FATAL ") + details), qPrintable(output));
    QVERIFY(!output.contains(QStringLiteral("BUILT")));

    const QString configDir = configHome.path() + QStringLiteral("/Sentrel_Client/");
    if (!forbidden.isEmpty())
        QVERIFY2(!QFileInfo::exists(configDir + forbidden), qPrintable(forbidden));
    if (!unrequested.isEmpty()) {
        for (const QString &path : requestPaths(QStringLiteral("files")))
            QVERIFY2(!path.contains(unrequested), qPrintable(path));
    }
}

QTEST_MAIN(TestAlertBar)
#include "tst_alertbar.moc"
