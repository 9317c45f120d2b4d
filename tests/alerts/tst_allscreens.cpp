// Alert popups on every screen: a real MainWindow logged in to the sandbox (run as a process), alerts
// sent over the link, on an X server of our own whose monitors Qt sees as separate screens. Screens are
// plugged in and out with xrandr, as a person plugs in a monitor.
#include "BarFixture.h"
#include "alerts/AlertDispatch.h"
#include "alerts/AllScreensPopup.h"
#include "alerts/alert_popup.h"
#include "app/MainWindow.h"
#include "chat/AlertChat.h"
#include "link/clientcomm.h"
#include "session/Session.h"
#include "support/PopupChatView.h"
#include "support/SandboxProcess.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace PopupChatView;

namespace {

// The X server the whole test runs on, started before the application connects to a display.
struct XServer
{
    QByteArray display;
    pid_t pid = 0;
    QString failure; // why there is none
};
XServer xserver;

constexpr int monitors = 3;
const QSize monitorSize(1280, 1024);

void startXServer()
{
    const QByteArray command = QByteArrayLiteral(SENTREL_XSCREENS_SCRIPT " auto ")
        + QByteArray::number(monitors) + ' ' + QByteArray::number(monitorSize.width()) + 'x'
        + QByteArray::number(monitorSize.height()) + ' ' + QByteArray::number(getpid()) + " 2>&1";
    FILE *pipe = popen(command.constData(), "r");
    if (!pipe) {
        xserver.failure = QStringLiteral("cannot run ") + QStringLiteral(SENTREL_XSCREENS_SCRIPT);
        return;
    }
    QByteArray output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    const QList<QByteArray> lastLine = output.trimmed().split('\n').last().split(' ');
    if (status != 0 || lastLine.size() != 2 || !lastLine.first().startsWith(':')) {
        xserver.failure = QStringLiteral("the X server with several monitors did not start: ")
            + QString::fromLocal8Bit(output.trimmed());
        return;
    }
    xserver.display = lastLine.at(0);
    xserver.pid = lastLine.at(1).toInt();
}

const QString loadingText = QStringLiteral("Alert chat is loading, please wait");

QList<alert_popup *> shownPopups()
{
    QList<alert_popup *> list;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (auto *p = qobject_cast<alert_popup *>(w); p && p->isVisible())
            list << p;
    }
    return list;
}

QList<alert_popup *> shownPopupsOf(const QString &initid)
{
    QList<alert_popup *> list;
    for (alert_popup *p : shownPopups()) {
        if (p->alert().initid == initid)
            list << p;
    }
    return list;
}

// The screen a person sees the window on: the one under its middle, by the window system's geometry.
QScreen *screenShowing(const QWidget *window)
{
    return QGuiApplication::screenAt(window->frameGeometry().center());
}

QPoint centredOn(const QScreen *screen, const QSize &size)
{
    const QPoint c = screen->geometry().center();
    return QPoint(int(c.x() - 0.5 * size.width()), int(c.y() - 0.5 * size.height()));
}

void clickCross(alert_popup *popup)
{
    QTest::mouseClick(popup->findChild<QPushButton *>(QStringLiteral("dismissButton")), Qt::LeftButton);
}

bool xrandr(const QStringList &args)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(xserver.display));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("xrandr"), args);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

QString output(int i)
{
    return QStringLiteral("DUMMY%1").arg(i);
}

} // namespace

class TestAllScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void popupsOnEveryScreen_data();
    void popupsOnEveryScreen();
    void oneChatInEveryCopy_data();
    void oneChatInEveryCopy();
    void touchingOneCopyStopsEveryFlash();
    void screenPluggedInAndOut();

private:
    SessionState &state() { return m_window->session().state(); }
    AlertDispatch *dispatcher() const { return m_window->dispatch(); }
    // Exactly the first count monitors switched on, and Qt showing them as screens.
    bool useScreens(int count);
    // Sends an alert over the link and waits until the client has acknowledged it.
    void deliver(const QString &initid, const QString &groupId, bool chat);
    int acks();
    bool waitLive(const QList<alert_popup *> &popups);

    SandboxProcess m_sandbox;
    QScopedPointer<MainWindow> m_window;
};

void TestAllScreens::initTestCase()
{
    if (xserver.display.isEmpty())
        QSKIP(qPrintable(xserver.failure));
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    qputenv("QT_GSTREAMER_PLAYBIN_AUDIOSINK", "fakesink");
    initConfigStores();
    registerAlertRecordTypes();
    QVERIFY(m_sandbox.start());

    m_window.reset(new MainWindow);
    Session &session = m_window->session();
    session.setSupervisionIntervals(3600 * 1000, 3600 * 1000);
    QVERIFY(BarFixture::logIn(session, m_sandbox.apiBaseUrl(), m_sandbox.caFile()));
    QVERIFY(BarFixture::useLocation(state(), BarFixture::frontOffice));
    configSettings->setValue(ConfigKey::ChatOrigin, m_sandbox.chatOrigin());
    session.finishConnectScript();
    QVERIFY(session.link() && session.link()->isConnectedToServer());
    QVERIFY(!state().alertGroups.isEmpty());
}

void TestAllScreens::init()
{
    configSettings->setValue(ConfigKey::AllScreens, true);
    userSettings->remove(ConfigKey::UserAllScreens);
    userSettings->remove(ConfigKey::Flashing);
    QVERIFY(shownPopups().isEmpty());
}

void TestAllScreens::cleanup()
{
    // A cross closes every copy of its alert, so later ones in the list may be gone: guarded pointers.
    QList<QPointer<alert_popup>> popups;
    for (alert_popup *popup : shownPopups())
        popups << popup;
    for (const QPointer<alert_popup> &popup : qAsConst(popups)) {
        if (popup && popup->isVisible())
            clickCross(popup);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(shownPopups().isEmpty());
    QVERIFY(dispatcher()->onEveryScreen().isEmpty());
    QVERIFY(dispatcher()->popupPositions().isEmpty());
    for (QScreen *screen : QGuiApplication::screens())
        QVERIFY(dispatcher()->screenCascade(screen).isEmpty());
    configSettings->remove(ConfigKey::AllScreens);
    userSettings->remove(ConfigKey::UserAllScreens);
    userSettings->remove(ConfigKey::Flashing);
}

bool TestAllScreens::useScreens(int count)
{
    for (int i = 0; i < monitors; ++i) {
        QStringList args { QStringLiteral("--output"), output(i) };
        if (i >= count)
            args << QStringLiteral("--off");
        else if (i > 0)
            args << QStringLiteral("--auto") << QStringLiteral("--right-of") << output(i - 1);
        else
            args << QStringLiteral("--auto") << QStringLiteral("--pos") << QStringLiteral("0x0");
        if (!xrandr(args))
            return false;
    }
    // The server probes its outputs again and tells its clients what changed.
    if (!xrandr({ QStringLiteral("--verbose") }))
        return false;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        const QList<QScreen *> screens = QGuiApplication::screens();
        bool matches = screens.size() == count;
        for (QScreen *screen : screens)
            matches = matches && screen->geometry().size() == monitorSize;
        if (matches)
            return true;
        QTest::qWait(50);
    }
    for (QScreen *screen : QGuiApplication::screens())
        qWarning() << "Screen" << screen->name() << screen->geometry();
    return false;
}

int TestAllScreens::acks()
{
    return m_sandbox.control("GET", QStringLiteral("/link/received?type=alertack&limit=0"))
        .json()
        .value(QLatin1String("total"))
        .toInt();
}

void TestAllScreens::deliver(const QString &initid, const QString &groupId, bool chat)
{
    const int before = acks();
    QCOMPARE(m_sandbox
                 .control("POST", QStringLiteral("/link/alert"),
                     BarFixture::linkAlert(groupId, groupId.mid(4), initid, chat))
                 .status,
        200);
    QTRY_COMPARE(acks(), before + 1);
}

bool TestAllScreens::waitLive(const QList<alert_popup *> &popups)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        bool live = true;
        for (alert_popup *popup : popups)
            live = live && !transcriptOf(popup)->toPlainText().contains(loadingText);
        if (live)
            return true;
        QTest::qWait(50);
    }
    return false;
}

void TestAllScreens::popupsOnEveryScreen_data()
{
    QTest::addColumn<int>("screens");
    QTest::addColumn<bool>("installation"); // s_allscreens
    QTest::addColumn<bool>("person"); // u_allscreens, when the installation offers it
    QTest::addColumn<bool>("everyScreen");
    QTest::newRow("1 screen") << 1 << true << true << true;
    QTest::newRow("2 screens") << 2 << true << true << true;
    QTest::newRow("3 screens") << 3 << true << true << true;
    // Off: one popup, centred on the primary screen, as without the key.
    QTest::newRow("3 screens, installation off") << 3 << false << true << false;
    QTest::newRow("3 screens, person turned it off") << 3 << true << false << false;
}

// A popup per screen, centred there; a second alert cascades on each screen; the cross of one copy
// closes every copy of its alert and only those.
void TestAllScreens::popupsOnEveryScreen()
{
    QFETCH(int, screens);
    QFETCH(bool, installation);
    QFETCH(bool, person);
    QFETCH(bool, everyScreen);
    QVERIFY(useScreens(screens));
    configSettings->setValue(ConfigKey::AllScreens, installation);
    userSettings->setValue(ConfigKey::UserAllScreens, person);
    const QList<QScreen *> all = QGuiApplication::screens();
    const QList<QScreen *> expected
        = everyScreen ? all : QList<QScreen *> { QGuiApplication::primaryScreen() };

    // Fresh ids for every row: an id seen before is a duplicate, and shows nothing.
    static int row = 0;
    ++row;
    const QString first = QStringLiteral("every-%1-a").arg(row);
    const QString second = QStringLiteral("every-%1-b").arg(row);
    deliver(first, QStringLiteral("GRP-FIRE"), false);
    deliver(second, QStringLiteral("GRP-FIRE"), false);

    QHash<QScreen *, QRect> firstPlace;
    for (const QString &id : { first, second }) {
        const QList<alert_popup *> copies = shownPopupsOf(id);
        QCOMPARE(copies.size(), expected.size());
        QSet<QScreen *> seen;
        for (alert_popup *copy : copies) {
            QScreen *screen = nullptr;
            QTRY_VERIFY((screen = screenShowing(copy)) != nullptr);
            QVERIFY2(expected.contains(screen), qPrintable(id));
            seen.insert(screen);
            const QPoint step = id == first ? QPoint() : QPoint(25, 25);
            // What the window system shows, on the screen it is on.
            QTRY_COMPARE(copy->frameGeometry().topLeft(), centredOn(screen, copy->size()) + step);
            QVERIFY(screen->geometry().contains(copy->frameGeometry()));
            if (id == first)
                firstPlace.insert(screen, copy->frameGeometry());
        }
        QCOMPARE(seen.size(), expected.size());
    }

    // Any copy's cross: here the one on the last screen. The alert goes from every screen.
    alert_popup *last = nullptr;
    for (alert_popup *copy : shownPopupsOf(first)) {
        if (screenShowing(copy) == expected.last())
            last = copy;
    }
    QVERIFY(last);
    clickCross(last);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(shownPopupsOf(first).isEmpty());
    QCOMPARE(shownPopupsOf(second).size(), expected.size());
    QCOMPARE(shownPopups().size(), expected.size());
    // Once, not once per copy: each screen gave back one place.
    if (everyScreen) {
        for (QScreen *screen : expected)
            QCOMPARE(dispatcher()->screenCascade(screen).size(), 1);
    } else {
        QCOMPARE(dispatcher()->popupPositions().size(), 1);
    }
}

void TestAllScreens::oneChatInEveryCopy_data()
{
    QTest::addColumn<int>("screens");
    QTest::newRow("1 screen") << 1;
    QTest::newRow("2 screens") << 2;
    QTest::newRow("3 screens") << 3;
}

// One chat for the alert: every message shows once in every copy, a reply typed in any copy goes
// out once and shows once in each, as this client's own.
void TestAllScreens::oneChatInEveryCopy()
{
    QFETCH(int, screens);
    QVERIFY(useScreens(screens));
    const QString id = QStringLiteral("chat-%1-screens").arg(screens);
    deliver(id, QStringLiteral("GRP-LOCKDOWN"), true);
    const QList<alert_popup *> copies = shownPopupsOf(id);
    QCOMPARE(copies.size(), screens);
    QVERIFY(waitLive(copies));
    // One set of chat clients for the alert.
    QCOMPARE(m_window->findChildren<AlertChat *>().size(), 1);

    const QString said = QStringLiteral("Police on site, stay inside");
    const QJsonObject message { { QStringLiteral("clientname"), QStringLiteral("Control Desk") },
        { QStringLiteral("messagetxt"), said },
        { QStringLiteral("timestamp"), QStringLiteral("2026-12-15T14:05:00Z") } };
    QCOMPARE(m_sandbox
                 .control("POST", QStringLiteral("/chat/publish?uuid=control&channel=") + id,
                     QJsonDocument(message).toJson(QJsonDocument::Compact))
                 .status,
        200);
    for (alert_popup *copy : copies)
        QTRY_COMPARE(bubblesWith(copy, said), QStringList { QStringLiteral("them") });

    // Typed in the last copy.
    const QString reply = QStringLiteral("Doors locked in the front office");
    alert_popup *typing = copies.last();
    QTest::keyClicks(replyLineOf(typing), reply);
    QTest::mouseClick(sendButtonOf(typing), Qt::LeftButton);
    for (alert_popup *copy : copies)
        QTRY_COMPARE(bubblesWith(copy, reply), QStringList { QStringLiteral("you") });
    // Long enough for a second sending or a second delivery to show.
    QTest::qWait(500);
    const QByteArray channel = m_sandbox.control("GET", QStringLiteral("/chat/messages?channel=") + id).body;
    const int published = channel.count(reply.toUtf8());
    QCOMPARE(published, 1);
    for (alert_popup *copy : copies) {
        QCOMPARE(bubblesWith(copy, said).size(), 1);
        QCOMPARE(bubblesWith(copy, reply).size(), 1);
    }
}

void TestAllScreens::touchingOneCopyStopsEveryFlash()
{
    QVERIFY(useScreens(2));
    userSettings->setValue(ConfigKey::Flashing, true);
    const QString id = QStringLiteral("flash-two-screens");
    deliver(id, QStringLiteral("GRP-FIRE"), false);
    const QList<alert_popup *> copies = shownPopupsOf(id);
    QCOMPARE(copies.size(), 2);
    for (alert_popup *copy : copies)
        QTRY_VERIFY(copy->isLit());
    QTest::mousePress(copies.first(), Qt::LeftButton, {}, QPoint(300, 20));
    QTest::mouseRelease(copies.first(), Qt::LeftButton, {}, QPoint(300, 20));
    for (alert_popup *copy : copies) {
        QVERIFY(!copy->isFlashing());
        QVERIFY(!copy->isLit());
    }
}

// A monitor plugged in while alerts are up gets a copy of each, cascaded there in the order they
// opened, with the chat as it stands; a monitor taken away takes its copies, never an alert.
void TestAllScreens::screenPluggedInAndOut()
{
    QVERIFY(useScreens(2));
    const QString fire = QStringLiteral("plug-fire");
    const QString lockdown = QStringLiteral("plug-lockdown");
    deliver(fire, QStringLiteral("GRP-FIRE"), false);
    deliver(lockdown, QStringLiteral("GRP-LOCKDOWN"), true);
    QVERIFY(waitLive(shownPopupsOf(lockdown)));
    const QString said = QStringLiteral("Said before the monitor came");
    const QJsonObject message { { QStringLiteral("clientname"), QStringLiteral("Control Desk") },
        { QStringLiteral("messagetxt"), said },
        { QStringLiteral("timestamp"), QStringLiteral("2026-12-15T14:05:00Z") } };
    QCOMPARE(m_sandbox
                 .control("POST", QStringLiteral("/chat/publish?uuid=control&channel=") + lockdown,
                     QJsonDocument(message).toJson(QJsonDocument::Compact))
                 .status,
        200);
    for (alert_popup *copy : shownPopupsOf(lockdown))
        QTRY_COMPARE(bubblesWith(copy, said).size(), 1);

    QVERIFY(useScreens(3));
    QScreen *added = QGuiApplication::screens().last();
    QTRY_COMPARE(shownPopupsOf(fire).size(), 3);
    QTRY_COMPARE(shownPopupsOf(lockdown).size(), 3);
    // In the order they opened: the first in the middle, the next a step from it.
    QPoint expected;
    for (const QString &id : { fire, lockdown }) {
        alert_popup *onAdded = nullptr;
        for (alert_popup *copy : shownPopupsOf(id)) {
            if (screenShowing(copy) == added)
                onAdded = copy;
        }
        QVERIFY2(onAdded, qPrintable(id));
        expected = id == fire ? centredOn(added, onAdded->size()) : expected + QPoint(25, 25);
        QTRY_COMPARE(onAdded->frameGeometry().topLeft(), expected);
        if (id == lockdown) {
            QVERIFY(!transcriptOf(onAdded)->toPlainText().contains(loadingText));
            QCOMPARE(bubblesWith(onAdded, said), QStringList { QStringLiteral("them") });
        }
    }
    QCOMPARE(m_window->findChildren<AlertChat *>().size(), 1);

    // The second monitor goes: the alerts stay on the first and the third.
    QVERIFY(xrandr({ QStringLiteral("--output"), output(1), QStringLiteral("--off") }));
    QTRY_COMPARE(QGuiApplication::screens().size(), 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_COMPARE(shownPopupsOf(fire).size(), 2);
    QTRY_COMPARE(shownPopupsOf(lockdown).size(), 2);
    QCOMPARE(dispatcher()->onEveryScreen().size(), 2);
    for (alert_popup *copy : shownPopups())
        QVERIFY(QGuiApplication::screens().contains(screenShowing(copy)));
    // The chat goes on in the copies that are left.
    const QString later = QStringLiteral("Said after the monitor went");
    const QJsonObject laterMessage { { QStringLiteral("clientname"), QStringLiteral("Control Desk") },
        { QStringLiteral("messagetxt"), later },
        { QStringLiteral("timestamp"), QStringLiteral("2026-12-15T14:06:00Z") } };
    QCOMPARE(m_sandbox
                 .control("POST", QStringLiteral("/chat/publish?uuid=control&channel=") + lockdown,
                     QJsonDocument(laterMessage).toJson(QJsonDocument::Compact))
                 .status,
        200);
    for (alert_popup *copy : shownPopupsOf(lockdown))
        QTRY_COMPARE(bubblesWith(copy, later).size(), 1);

    // Down to one monitor: every alert still shows once.
    QVERIFY(useScreens(1));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTRY_COMPARE(shownPopupsOf(fire).size(), 1);
    QTRY_COMPARE(shownPopupsOf(lockdown).size(), 1);
}

int main(int argc, char **argv)
{
    startXServer();
    if (!xserver.display.isEmpty()) {
        // This test alone needs the real window system; the others run offscreen.
        qputenv("DISPLAY", xserver.display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        app.setAttribute(Qt::AA_Use96Dpi, true);
        TestAllScreens test;
        result = QTest::qExec(&test, argc, argv);
    }
    if (xserver.pid > 0)
        kill(xserver.pid, SIGTERM);
    return result;
}

#include "tst_allscreens.moc"
