// What a person gets when an alert reaches a real MainWindow over a real link from the sandbox (run as a
// process, demo account): sounds, popups, mini popups, the red dot, the history window, the alerts file,
// and the check for alerts that arrived while the client was away.
#include "BarFixture.h"
#include "alerts/AlertBar.h"
#include "alerts/AlertDispatch.h"
#include "alerts/alert_mini_popup.h"
#include "alerts/alert_popup.h"
#include "alerts/history.h"
#include "app/MainWindow.h"
#include "link/clientcomm.h"
#include "records/AlertsFile.h"
#include "session/Session.h"
#include "support/LogCapture.h"
#include "support/SandboxProcess.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QMediaPlayer>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using BarFixture::group;

namespace {

const QString library = QStringLiteral("LOC-NORTH-LIBRARY");

// The groups the tests log in with: the demo's, and one without a sound.
QJsonArray testGroups()
{
    return { group(QStringLiteral("GRP-LOCKDOWN"), QStringLiteral("lockdown.png"), false, false,
                 QStringLiteral("lockdown.wav"), QStringLiteral("Lockdown")),
        group(QStringLiteral("GRP-FIRE"), QStringLiteral("fire.png"), false, false,
            QStringLiteral("fire.wav"), QStringLiteral("Fire")),
        group(QStringLiteral("GRP-SILENT"), QStringLiteral("silent.png"), true, false, QString(),
            QStringLiteral("Silent Panic")),
        group(QStringLiteral("GRP-WEATHER"), QStringLiteral("weather.png"), false, true,
            QStringLiteral("weather.wav"), QStringLiteral("Severe Weather")),
        group(QStringLiteral("GRP-QUIET"), QStringLiteral("medical.png"), false, false, QString(),
            QStringLiteral("Quiet Drill")) };
}

// Windows of this kind on screen, top to bottom (for cascaded popups: oldest first).
template <typename T> QList<T *> shown()
{
    QList<T *> list;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows) {
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible())
            list << t;
    }
    std::sort(list.begin(), list.end(),
        [](const T *a, const T *b) { return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x(); });
    return list;
}

QStringList initids(const QList<alert_popup *> &popups)
{
    QStringList ids;
    for (const alert_popup *p : popups)
        ids << p->alert().initid;
    return ids;
}

QImage dotImage(AlertBar *bar)
{
    const QLabel *dot = bar->findChild<QLabel *>(QStringLiteral("blinkingDot"));
    return dot ? dot->pixmap(Qt::ReturnByValue).toImage() : QImage();
}

// What a person does with the cross of a popup.
void clickCross(alert_popup *popup)
{
    QTest::mouseClick(popup->findChild<QPushButton *>(QStringLiteral("dismissButton")), Qt::LeftButton);
}

} // namespace

class TestDispatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dispatch_data();
    void dispatch();
    void cascade_data();
    void cascade();
    void closingFirstOfThreeGivesBackTheLastPlace();
    void nothingStaysBehindAnAlert();

    void oddAlertIds_data();
    void oddAlertIds();
    void silentAlertIsNotAnnouncedAgain();
    void sameIdTwiceAsStrip();
    void alertsBeforeTheGroupListAreHeld();

    void offlineCheck();
    void offlineAlertsAreShownOnce();
    void failedActiveAlertsRequestKeepsWhatIsKnown();
    void liveAlertWhileActiveAlertsAwaitedStays();
    void alertSentWhileAwayIsAnnouncedAfterLogin();

    void historyOpensOnceAndOnlyAfterSetup();
    void historyRowOpensOldAlert();

    void sound_data();
    void sound();
    void soundsAtOnceStayFew();

private:
    SessionState &state() { return m_window->session().state(); }
    AlertDispatch *dispatcher() const { return m_window->dispatch(); }
    void logInWindow(const QJsonArray &scriptedGroups);
    // A fresh main window, logged in at the Front Office, its setup not run yet; the group list the
    // service will give is scripted.
    void openWindow(const QJsonArray &scriptedGroups);
    // Sends an alert of this group over the link to the client (not waiting); returns its initid.
    QString sendLinkAlert(const QString &groupId, const QString &initid = QString());
    // The control request that sends such an alert.
    QByteArray linkAlertBody(const QString &groupId, const QString &initid = QString()) const;
    // The same with the initid as the handler gives it (null, a number, any text).
    void sendLinkAlertWithId(const QString &groupId, const QJsonValue &initid);
    // Sends the alerts and waits until the client has acknowledged each: it has dispatched them by then.
    void deliver(const QString &groupId, const QStringList &ids);
    int acks();
    QStringList activeAlertIds();
    QString addCloudAlert(const QString &message);
    void runOfflineCheck();
    // The ids in the alerts file, in file order (without the file's first, empty line).
    QStringList filed() const
    {
        QStringList ids = AlertsFile::load(m_window->alertsFile());
        ids.removeAll(QString());
        return ids;
    }

    SandboxProcess m_sandbox;
    QScopedPointer<MainWindow> m_window;
    int m_acksBefore = 0;
};

void TestDispatch::initTestCase()
{
    // A sink that needs no sound card, and keeps the test machine quiet.
    qputenv("QT_GSTREAMER_PLAYBIN_AUDIOSINK", "fakesink");
    initConfigStores();
    registerAlertRecordTypes();
    qRegisterMetaType<QMediaPlayer *>();
    QVERIFY(m_sandbox.start());
    logInWindow(testGroups());
}

// A fresh main window, logged in and through the whole setup at the Front Office: the link is open,
// the bar (with its images and sounds) is built and the first offline check has run.
void TestDispatch::openWindow(const QJsonArray &scriptedGroups)
{
    m_window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_window.reset(new MainWindow);
    Session &session = m_window->session();
    // No supervision tick during the tests: it would repaint the status dot.
    session.setSupervisionIntervals(3600 * 1000, 3600 * 1000);
    QVERIFY(BarFixture::logIn(session, m_sandbox.apiBaseUrl(), m_sandbox.caFile()));
    QVERIFY(BarFixture::useLocation(state(), BarFixture::frontOffice));
    if (!scriptedGroups.isEmpty())
        m_sandbox.control("POST", QStringLiteral("/cloud/reply?path=") + BarFixture::alertGroupsPath,
            BarFixture::json(scriptedGroups));
}

void TestDispatch::logInWindow(const QJsonArray &scriptedGroups)
{
    openWindow(scriptedGroups);
    Session &session = m_window->session();
    session.finishConnectScript();
    QVERIFY(!state().firstConnect);
    QVERIFY(session.link() && session.link()->isConnectedToServer());
    QCOMPARE(state().alertGroups.size(), scriptedGroups.isEmpty() ? 5 : scriptedGroups.size());
}

void TestDispatch::init()
{
    // Nothing active at the service, nothing left of the last test on screen.
    for (const QString &id : activeAlertIds())
        QCOMPARE(m_sandbox
                     .control("DELETE",
                         QStringLiteral("/cloud/alerts/") + QString::fromLatin1(QUrl::toPercentEncoding(id)))
                     .status,
            200);
    QVERIFY(activeAlertIds().isEmpty());
    m_acksBefore = acks();
    QVERIFY(shown<alert_popup>().isEmpty());
    QVERIFY(shown<alert_mini_popup>().isEmpty());
}

void TestDispatch::cleanup()
{
    if (!m_window)
        return;
    for (alert_popup *popup : shown<alert_popup>())
        clickCross(popup);
    for (alert_mini_popup *mini : shown<alert_mini_popup>())
        delete mini;
    if (history *window = dispatcher()->historyWindow())
        QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("pushButton")), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Popups opened by a mini popup's end, just now.
    for (alert_popup *popup : shown<alert_popup>())
        clickCross(popup);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(dispatcher()->popupPositions().isEmpty());
    userSettings->remove(ConfigKey::Muted);
    userSettings->remove(ConfigKey::SmallPopup);
    userSettings->remove(ConfigKey::Flashing);
    state().floodMode = false;
    state().suppressPopups = false;
    qputenv("QT_GSTREAMER_PLAYBIN_AUDIOSINK", "fakesink");
    qunsetenv("PULSE_SERVER");
}

QString TestDispatch::sendLinkAlert(const QString &groupId, const QString &initid)
{
    const SandboxProcess::Reply reply
        = m_sandbox.control("POST", QStringLiteral("/link/alert"), linkAlertBody(groupId, initid));
    return reply.json().value(QLatin1String("payload")).toObject().value(QLatin1String("initid")).toString();
}

QByteArray TestDispatch::linkAlertBody(const QString &groupId, const QString &initid) const
{
    QString groupName = groupId;
    for (const QJsonValue &g : testGroups()) {
        if (g[QLatin1String("id")].toString() == groupId)
            groupName = g[QLatin1String("name")].toString();
    }
    return BarFixture::linkAlert(groupId, groupName, initid);
}

void TestDispatch::sendLinkAlertWithId(const QString &groupId, const QJsonValue &initid)
{
    const QJsonObject payload { { QStringLiteral("alertgroupid"), groupId },
        { QStringLiteral("alertgroupname"), QStringLiteral("Fire") }, { QStringLiteral("initid"), initid },
        { QStringLiteral("clientid"), QStringLiteral("CLI-X") },
        { QStringLiteral("clientname"), QStringLiteral("Library Desk") },
        { QStringLiteral("message"), QStringLiteral("Smoke in room 12") }, { QStringLiteral("chat"), true },
        { QStringLiteral("locationid"), library },
        { QStringLiteral("locationname"), QStringLiteral("Library") } };
    const QJsonObject body { { QStringLiteral("locations"), QJsonArray { BarFixture::frontOffice } },
        { QStringLiteral("payload"), payload } };
    QCOMPARE(
        m_sandbox.control("POST", QStringLiteral("/link/alert"), QJsonDocument(body).toJson()).status, 200);
}

void TestDispatch::deliver(const QString &groupId, const QStringList &ids)
{
    const int before = acks();
    for (const QString &id : ids)
        sendLinkAlert(groupId, id);
    QTRY_COMPARE(acks(), before + ids.size());
}

int TestDispatch::acks()
{
    return m_sandbox.control("GET", QStringLiteral("/link/received?type=alertack&limit=0"))
        .json()
        .value(QLatin1String("total"))
        .toInt();
}

QStringList TestDispatch::activeAlertIds()
{
    QStringList ids;
    const QJsonArray alerts
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/alerts")).body).array();
    QSet<QString> seen;
    for (const QJsonValue &alert : alerts) {
        // The list is the whole sandbox's: an alert of two customers is there twice, and one id in
        // two letter cases names one alert.
        const QString id = alert[QLatin1String("initid")].toString();
        if (!seen.contains(id.toUpper()))
            ids << id;
        seen.insert(id.toUpper());
    }
    return ids;
}

// An alert raised elsewhere that reached nobody's link: only the service knows it.
QString TestDispatch::addCloudAlert(const QString &message)
{
    const QJsonObject request { { QStringLiteral("locationid"), library },
        { QStringLiteral("alertgroupid"), QStringLiteral("GRP-FIRE") },
        { QStringLiteral("clientname"), QStringLiteral("Library Desk") },
        { QStringLiteral("message"), message } };
    return m_sandbox
        .control("POST", QStringLiteral("/cloud/alerts?customer=DEMO"), QJsonDocument(request).toJson())
        .json()
        .value(QLatin1String("initid"))
        .toString();
}

// The check of setup step 4, with the service's answer of now.
void TestDispatch::runOfflineCheck()
{
    Session &session = m_window->session();
    dispatcher()->HistoryLogQuery(
        session.cloud().getActiveAlerts(state().client.clientId, state().client.systemId));
}

void TestDispatch::dispatch_data()
{
    QTest::addColumn<QString>("groupId");
    QTest::addColumn<QStringList>("ids"); // delivered in this order
    QTest::addColumn<QStringList>("settings"); // user settings switched on
    QTest::addColumn<int>("flood"); // 0 normal, 1 flood test, 2 flood test with "p"
    QTest::addColumn<int>("popups");
    QTest::addColumn<int>("sounds");
    QTest::addColumn<QStringList>("recorded"); // in the history list and the alerts file
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<bool>("redDot");
    QTest::addColumn<bool>("flashes");

    const QString fire = QStringLiteral("GRP-FIRE");
    QTest::newRow("full popup") << fire << QStringList { QStringLiteral("full-1") } << QStringList() << 0 << 1
                                << 1 << QStringList { QStringLiteral("full-1") }
                                << QStringLiteral("Playing Sound") << false << false;
    QTest::newRow("flashing wanted") << fire << QStringList { QStringLiteral("flash-1") }
                                     << QStringList { ConfigKey::Flashing } << 0 << 1 << 1
                                     << QStringList { QStringLiteral("flash-1") } << QString() << false
                                     << true;
    QTest::newRow("duplicate in another letter case")
        << fire << QStringList { QStringLiteral("dup-a1"), QStringLiteral("DUP-A1") } << QStringList() << 0
        << 1 << 1 << QStringList { QStringLiteral("dup-a1") } << QString() << false << false;
    QTest::newRow("unknown group") << QStringLiteral("GRP-NOPE") << QStringList { QStringLiteral("nope-1") }
                                   << QStringList() << 0 << 0 << 0 << QStringList()
                                   << QStringLiteral("Invalid Alert Type") << false << false;
    QTest::newRow("silent group") << QStringLiteral("grp-silent")
                                  << QStringList { QStringLiteral("silent-1") } << QStringList() << 0 << 0
                                  << 0 << QStringList { QStringLiteral("silent-1") }
                                  << QStringLiteral("Silent alert received") << true << false;
    QTest::newRow("receive-only group")
        << QStringLiteral("GRP-WEATHER") << QStringList { QStringLiteral("wx-1") } << QStringList() << 0 << 1
        << 1 << QStringList { QStringLiteral("wx-1") } << QStringLiteral("weather.wav") << false << false;
    QTest::newRow("muted") << fire << QStringList { QStringLiteral("muted-1") }
                           << QStringList { ConfigKey::Muted } << 0 << 1 << 0
                           << QStringList { QStringLiteral("muted-1") } << QString() << false << false;
    QTest::newRow("empty sound") << QStringLiteral("GRP-QUIET") << QStringList { QStringLiteral("quiet-1") }
                                 << QStringList() << 0 << 1 << 0 << QStringList { QStringLiteral("quiet-1") }
                                 << QString() << false << false;
    // Before the click: the mini popup and one sound, nothing recorded; the click plays it again.
    QTest::newRow("small popup, clicked")
        << fire << QStringList { QStringLiteral("mini-1") } << QStringList { ConfigKey::SmallPopup } << 0 << 1
        << 2 << QStringList { QStringLiteral("mini-1") } << QString() << false << false;
    QTest::newRow("flood test: no flashing, killed with the others")
        << fire << QStringList { QStringLiteral("flood-1") } << QStringList { ConfigKey::Flashing } << 1 << 1
        << 1 << QStringList { QStringLiteral("flood-1") } << QString() << false << false;
    QTest::newRow("flood test with p: recorded, filed, sounded, no popup")
        << fire << QStringList { QStringLiteral("floodp-1"), QStringLiteral("floodp-2") } << QStringList()
        << 2 << 0 << 2 << QStringList { QStringLiteral("floodp-1"), QStringLiteral("floodp-2") } << QString()
        << false << false;
}

void TestDispatch::dispatch()
{
    QFETCH(QString, groupId);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, settings);
    QFETCH(int, flood);
    QFETCH(int, popups);
    QFETCH(int, sounds);
    QFETCH(QStringList, recorded);
    QFETCH(QString, logLine);
    QFETCH(bool, redDot);
    QFETCH(bool, flashes);

    for (const QString &key : settings)
        userSettings->setValue(key, true);
    state().floodMode = flood > 0;
    state().suppressPopups = flood == 2;
    // The dot as a tick leaves it: green.
    m_window->bar()->blink(false, false);
    const QImage red = QPixmap(QStringLiteral(":/icons/redDot.png")).toImage();
    QVERIFY(dotImage(m_window->bar()) != red);

    const QStringList fileBefore = filed();
    const int historyBefore = dispatcher()->historyAlerts().size();
    QSignalSpy played(dispatcher(), &AlertDispatch::soundStarted);
    LogCapture log;
    deliver(groupId, ids);

    if (settings.contains(ConfigKey::SmallPopup)) {
        const QList<alert_mini_popup *> minis = shown<alert_mini_popup>();
        QCOMPARE(minis.size(), 1);
        QCOMPARE(minis.first()->alert().initid, ids.first());
        QVERIFY(!minis.first()->isMessageOnly());
        QCOMPARE(minis.first()->pos(),
            m_window->positionRelative(minis.first()->width(), minis.first()->height()));
        QVERIFY(shown<alert_popup>().isEmpty());
        QCOMPARE(played.size(), 1);
        QCOMPARE(filed(), fileBefore);
        QTest::mouseClick(minis.first(), Qt::LeftButton);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(shown<alert_mini_popup>().isEmpty());
    } else {
        QVERIFY(shown<alert_mini_popup>().isEmpty());
    }

    const QList<alert_popup *> onScreen = shown<alert_popup>();
    QCOMPARE(onScreen.size(), popups);
    QCOMPARE(dispatcher()->openPopups(), popups);
    for (alert_popup *popup : onScreen) {
        QVERIFY(!popup->isOld());
        // The site of the alert's location, from the session's lists.
        QCOMPARE(popup->alert().sitename, QStringLiteral("North Campus"));
        QCOMPARE(popup->isFlashing(), flashes);
    }
    QCOMPARE(played.size(), sounds);
    for (const QList<QVariant> &sound : qAsConst(played))
        QVERIFY(sound.at(1).toString().startsWith(m_window->configDir()));

    QCOMPARE(filed().mid(fileBefore.size()), recorded);
    QStringList history;
    for (const alert_info &alert : dispatcher()->historyAlerts().mid(historyBefore))
        history << alert.initid;
    QCOMPARE(history, recorded);

    if (!logLine.isEmpty())
        QVERIFY2(log.contains(logLine), qPrintable(logLine));
    QCOMPARE(dotImage(m_window->bar()) == red, redDot);

    if (flood == 1) {
        // The flood test's reset dismisses every popup at once.
        emit m_window->KillPopups();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(shown<alert_popup>().isEmpty());
        QVERIFY(dispatcher()->popupPositions().isEmpty());
    }
    // Received again later: still a duplicate.
    if (!recorded.isEmpty()) {
        const int shownBefore = shown<alert_popup>().size();
        deliver(groupId, { recorded.first().toUpper() });
        QCOMPARE(shown<alert_popup>().size(), shownBefore);
        QCOMPARE(filed().mid(fileBefore.size()), recorded);
    }
}

void TestDispatch::cascade_data()
{
    QTest::addColumn<QSize>("screen"); // available width and height
    QTest::addColumn<QList<QPoint>>("places"); // of successive 550 x 230 popups

    QTest::newRow("centre") << QSize(1920, 1080) << QList<QPoint> { { 685, 425 } };
    QTest::newRow("each 25 right and down")
        << QSize(1920, 1080) << QList<QPoint> { { 685, 425 }, { 710, 450 }, { 735, 475 } };
    QTest::newRow("just fits at the right") << QSize(599, 1080) << QList<QPoint> { { 24, 425 }, { 49, 450 } };
    QTest::newRow("wraps at the right edge")
        << QSize(598, 1080) << QList<QPoint> { { 24, 425 }, { 0, 0 }, { 25, 25 } };
    QTest::newRow("just fits at the bottom")
        << QSize(1920, 279) << QList<QPoint> { { 685, 24 }, { 710, 49 } };
    QTest::newRow("wraps at the bottom edge")
        << QSize(1920, 278) << QList<QPoint> { { 685, 24 }, { 0, 0 }, { 25, 25 } };
}

void TestDispatch::cascade()
{
    QFETCH(QSize, screen);
    QFETCH(QList<QPoint>, places);
    QWidget host;
    // A screen whose available area starts at the origin; the first popup goes to its centre.
    const PopupPlacement placement { [screen](int w, int h) {
                                        return QPoint((screen.width() - w) / 2, (screen.height() - h) / 2);
                                    },
        [](int, int) { return QPoint(); }, [screen] { return QRect(QPoint(0, 0), screen); } };
    AlertDispatch cascading(
        &host, m_window->session(), nullptr, m_window->configDir(), m_window->alertsFile(), placement);
    QList<QPoint> given;
    for (int i = 0; i < places.size(); ++i)
        given << cascading.cascadeAlertPopup(QRect(0, 0, 550, 230));
    QCOMPARE(given, places);
    QCOMPARE(cascading.popupPositions(), places);
}

void TestDispatch::closingFirstOfThreeGivesBackTheLastPlace()
{
    deliver(QStringLiteral("GRP-LOCKDOWN"),
        { QStringLiteral("three-1"), QStringLiteral("three-2"), QStringLiteral("three-3") });
    const QList<alert_popup *> popups = shown<alert_popup>();
    QCOMPARE(initids(popups),
        (QStringList { QStringLiteral("three-1"), QStringLiteral("three-2"), QStringLiteral("three-3") }));
    const QPoint first = popups.at(0)->pos();
    QCOMPARE(first, m_window->positionCenter(popups.at(0)->width(), popups.at(0)->height()));
    QCOMPARE(popups.at(1)->pos(), first + QPoint(25, 25));
    QCOMPARE(popups.at(2)->pos(), first + QPoint(50, 50));

    const QPointer<alert_popup> closing = popups.at(0);
    clickCross(closing);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(closing.isNull()); // deleted once torn down
    QCOMPARE(dispatcher()->popupPositions(), (QList<QPoint> { first, first + QPoint(25, 25) }));

    // The next one takes the third's place again.
    deliver(QStringLiteral("GRP-LOCKDOWN"), { QStringLiteral("three-4") });
    QCOMPARE(shown<alert_popup>().last()->pos(), first + QPoint(50, 50));
}

void TestDispatch::nothingStaysBehindAnAlert()
{
    const int objectsBefore = m_window->findChildren<QObject *>().size();
    userSettings->setValue(ConfigKey::SmallPopup, true);
    deliver(QStringLiteral("GRP-FIRE"), { QStringLiteral("gone-1"), QStringLiteral("gone-2") });
    userSettings->remove(ConfigKey::SmallPopup);
    deliver(QStringLiteral("GRP-WEATHER"), { QStringLiteral("gone-3") });
    for (alert_mini_popup *mini : shown<alert_mini_popup>())
        QTest::mouseClick(mini, Qt::LeftButton);
    QCOMPARE(shown<alert_popup>().size(), 3);
    for (alert_popup *popup : shown<alert_popup>())
        clickCross(popup);
    QTRY_COMPARE(dispatcher()->playingSounds(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(m_window->findChildren<QObject *>().size(), objectsBefore);
}

// ---- Alerts the filter cannot tell apart, strips, and alerts before the groups

void TestDispatch::oddAlertIds_data()
{
    QTest::addColumn<QJsonArray>("ids"); // the initids as the handler sends them
    QTest::addColumn<int>("popups");
    QTest::addColumn<QString>("logLine");

    // Each of these used to leave "" in the filter (and the file), which hid every later one.
    QTest::newRow("two without an id")
        << QJsonArray { QJsonValue(), QJsonValue() } << 2 << "Alert without an id";
    QTest::newRow("two with numeric ids") << QJsonArray { 12345, 67890 } << 2 << "Alert without an id";
    QTest::newRow("two with empty ids") << QJsonArray { QString(), QString() } << 2 << "Alert without an id";
    // A line break would make one id two lines of the alerts file.
    QTest::newRow("an id with a line break")
        << QJsonArray { QStringLiteral("line\nbreak-1") } << 1 << "Alert id not filed";
}

void TestDispatch::oddAlertIds()
{
    QFETCH(QJsonArray, ids);
    QFETCH(int, popups);
    QFETCH(QString, logLine);

    const QStringList fileBefore = filed();
    QSignalSpy played(dispatcher(), &AlertDispatch::soundStarted);
    LogCapture log;
    const int before = acks();
    for (const QJsonValue &id : qAsConst(ids))
        sendLinkAlertWithId(QStringLiteral("GRP-FIRE"), id);
    QTRY_COMPARE(acks(), before + ids.size());

    // Shown and sounded like any other alert, without a chat when nothing names its channel.
    const QList<alert_popup *> onScreen = shown<alert_popup>();
    QCOMPARE(onScreen.size(), popups);
    QCOMPARE(played.size(), popups);
    for (const alert_popup *popup : onScreen)
        QCOMPARE(popup->alert().chat, !popup->alert().initid.isEmpty());
    QVERIFY2(log.contains(logLine), qPrintable(logLine));
    // Nothing the file cannot hold one a line.
    QCOMPARE(filed(), fileBefore);
    QFile file(m_window->alertsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("break-1"));

    // The next alert is not hidden by them.
    const QString after = QStringLiteral("after-odd-%1").arg(QDateTime::currentMSecsSinceEpoch());
    deliver(QStringLiteral("GRP-FIRE"), { after });
    QCOMPARE(shown<alert_popup>().size(), popups + 1);
    QCOMPARE(filed().mid(fileBefore.size()), QStringList { after });
}

// A silent alert received live stays silent, and a later offline check does not announce it as
// received while offline.
void TestDispatch::silentAlertIsNotAnnouncedAgain()
{
    QSignalSpy played(dispatcher(), &AlertDispatch::soundStarted);
    deliver(QStringLiteral("grp-silent"), { QStringLiteral("silent-live-1") });
    QVERIFY(shown<alert_popup>().isEmpty());
    QVERIFY(played.isEmpty());
    QVERIFY(activeAlertIds().contains(QStringLiteral("silent-live-1")));
    runOfflineCheck();
    QVERIFY(dispatcher()->offlineAlerts().isEmpty());
    QVERIFY(shown<alert_mini_popup>().isEmpty());
}

void TestDispatch::sameIdTwiceAsStrip()
{
    userSettings->setValue(ConfigKey::SmallPopup, true);
    QSignalSpy played(dispatcher(), &AlertDispatch::soundStarted);
    deliver(QStringLiteral("GRP-FIRE"), { QStringLiteral("strip-1"), QStringLiteral("strip-1") });
    // One strip and one sound for one alert.
    QCOMPARE(shown<alert_mini_popup>().size(), 1);
    QCOMPARE(played.size(), 1);

    // The service lists it as active; while its strip waits, it is not "received while offline".
    QVERIFY(activeAlertIds().contains(QStringLiteral("strip-1")));
    runOfflineCheck();
    const QList<alert_mini_popup *> minis = shown<alert_mini_popup>();
    QCOMPARE(minis.size(), 1);
    QVERIFY(!minis.first()->isMessageOnly());
    QVERIFY(dispatcher()->offlineAlerts().isEmpty());

    // The click opens it, once.
    QTest::mouseClick(minis.first(), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(initids(shown<alert_popup>()), QStringList { QStringLiteral("strip-1") });
    deliver(QStringLiteral("GRP-FIRE"), { QStringLiteral("strip-1") });
    QCOMPARE(shown<alert_popup>().size(), 1);
    QVERIFY(shown<alert_mini_popup>().isEmpty());
}

void TestDispatch::alertsBeforeTheGroupListAreHeld()
{
    // A fresh start whose group list comes late: alerts reach the open link before it.
    openWindow(testGroups());
    Session &session = m_window->session();
    m_sandbox.control(
        "POST", QStringLiteral("/cloud/delay?path=%1&ms=1500").arg(BarFixture::alertGroupsPath));
    const QStringList fileBefore = filed();
    const int before = acks();
    bool sent = false;
    QTimer early;
    early.setInterval(20);
    connect(&early, &QTimer::timeout, this, [&] {
        if (sent || !session.link() || !session.link()->isConnectedToServer()
            || !state().alertGroups.isEmpty())
            return;
        sent = true;
        sendLinkAlert(QStringLiteral("GRP-FIRE"), QStringLiteral("early-1"));
        sendLinkAlert(QStringLiteral("GRP-LOCKDOWN"), QStringLiteral("early-2"));
        QTRY_COMPARE(acks(), before + 2);
    });
    early.start();
    LogCapture log;
    session.finishConnectScript();
    early.stop();
    QVERIFY(sent);

    // Shown as live alerts once the groups were known, in the order they came, and filed.
    QVERIFY(!log.contains(QStringLiteral("Invalid Alert Type")));
    QCOMPARE(
        initids(shown<alert_popup>()), QStringList({ QStringLiteral("early-1"), QStringLiteral("early-2") }));
    for (const alert_popup *popup : shown<alert_popup>())
        QVERIFY(!popup->isOld());
    QCOMPARE(filed().mid(fileBefore.size()),
        QStringList({ QStringLiteral("early-1"), QStringLiteral("early-2") }));
    QVERIFY(dispatcher()->offlineAlerts().isEmpty());
    cleanup();
    logInWindow(testGroups());
}

void TestDispatch::failedActiveAlertsRequestKeepsWhatIsKnown()
{
    deliver(QStringLiteral("GRP-FIRE"), { QStringLiteral("kept-1") });
    QCOMPARE(dispatcher()->historyAlerts().last().initid, QStringLiteral("kept-1"));
    const int historyBefore = dispatcher()->historyAlerts().size();
    clickCross(shown<alert_popup>().first());

    // The service fails every try of the request: nothing is replaced by an empty answer.
    m_sandbox.control(
        "POST", QStringLiteral("/cloud/fail?path=/api/alertgroups/ActiveAlerts&status=500&count=10"));
    LogCapture log;
    m_window->session().fetchActiveAlerts();
    m_sandbox.control("POST", QStringLiteral("/cloud/reset"));
    QVERIFY(log.contains(QStringLiteral("Active alerts not fetched")));
    QCOMPARE(dispatcher()->historyAlerts().size(), historyBefore);
    QCOMPARE(dispatcher()->historyAlerts().last().initid, QStringLiteral("kept-1"));
    // Still a duplicate.
    deliver(QStringLiteral("GRP-FIRE"), { QStringLiteral("kept-1") });
    QVERIFY(shown<alert_popup>().isEmpty());
}

void TestDispatch::liveAlertWhileActiveAlertsAwaitedStays()
{
    // The service's answer is made 1.5 s after it is asked; meanwhile an alert arrives live and is
    // closed at the service before the answer is made, so the answer does not list it.
    m_sandbox.control("POST", QStringLiteral("/cloud/delay?path=/api/alertgroups/ActiveAlerts&ms=1500"));
    const int before = acks();
    QTimer::singleShot(200, this, [&] {
        sendLinkAlert(QStringLiteral("GRP-FIRE"), QStringLiteral("live-1"));
        QTRY_COMPARE(acks(), before + 1);
        m_sandbox.control("DELETE", QStringLiteral("/cloud/alerts/live-1"));
    });
    m_window->session().fetchActiveAlerts();
    QCOMPARE(acks(), before + 1);

    QStringList history;
    for (const alert_info &alert : dispatcher()->historyAlerts())
        history << alert.initid;
    QVERIFY2(history.contains(QStringLiteral("live-1")), qPrintable(history.join(QLatin1Char(','))));
    QCOMPARE(shown<alert_popup>().size(), 1);
    deliver(QStringLiteral("GRP-FIRE"), { QStringLiteral("live-1") });
    QCOMPARE(shown<alert_popup>().size(), 1);
}

void TestDispatch::offlineCheck()
{
    const QString a = addCloudAlert(QStringLiteral("first"));
    const QString b = addCloudAlert(QStringLiteral("second"));
    const QString c = addCloudAlert(QStringLiteral("third"));
    AlertsFile::append(m_window->alertsFile(), { b.toLower() }); // seen before, in another letter case
    const QStringList before = filed();

    LogCapture log;
    runOfflineCheck();
    const QList<alert_mini_popup *> notices = shown<alert_mini_popup>();
    QCOMPARE(notices.size(), 1);
    QVERIFY(notices.first()->isMessageOnly());
    QCOMPARE(notices.first()->findChild<QLabel *>(QStringLiteral("messageFromLabel"))->text(),
        QStringLiteral("Alerts received while offline"));
    QCOMPARE(notices.first()->pos(),
        m_window->positionRelative(notices.first()->width(), notices.first()->height()));
    QVERIFY(shown<alert_popup>().isEmpty());
    // The service lists the newest first; the two not seen are filed in that order.
    QCOMPARE(filed(), (before + QStringList { c, a }));
    QStringList history;
    for (const alert_info &alert : dispatcher()->historyAlerts())
        history << alert.initid;
    QCOMPARE(history, (QStringList { c, b, a }));
    QVERIFY(log.contains(QStringLiteral("Comparing alerts with history")));
    // The list that replaced the history is the duplicate filter now: the link's copy of an active
    // alert (in any letter case) opens nothing.
    deliver(QStringLiteral("GRP-FIRE"), { a.toLower() });
    QVERIFY(shown<alert_popup>().isEmpty());
    QCOMPARE(filed(), (before + QStringList { c, a }));

    QTest::mouseClick(notices.first(), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<alert_popup *> old = shown<alert_popup>();
    QCOMPARE(initids(old), (QStringList { c, a }));
    for (alert_popup *popup : old)
        QVERIFY(popup->isOld());
    QCOMPARE(old.at(1)->pos(), old.at(0)->pos() + QPoint(25, 25));

    // Every one filed now: nothing shown, nothing written, the list replaced all the same.
    const QString d = sendLinkAlert(QStringLiteral("GRP-FIRE")); // received on the link: filed at once
    QTRY_COMPARE(dispatcher()->historyAlerts().size(), 4);
    QTRY_COMPARE(activeAlertIds().size(), 4);
    const QByteArray fileBytes = [this] {
        QFile file(m_window->alertsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    runOfflineCheck();
    QVERIFY(shown<alert_mini_popup>().isEmpty());
    QCOMPARE(shown<alert_popup>().size(), 3);
    QFile file(m_window->alertsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), fileBytes);
    QCOMPARE(dispatcher()->historyAlerts().first().initid, d);
    QCOMPARE(dispatcher()->historyAlerts().size(), 4);
}

void TestDispatch::offlineAlertsAreShownOnce()
{
    addCloudAlert(QStringLiteral("first"));
    addCloudAlert(QStringLiteral("second"));
    runOfflineCheck();
    QTest::mouseClick(shown<alert_mini_popup>().value(0), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(shown<alert_popup>().size(), 2);
    for (alert_popup *popup : shown<alert_popup>())
        clickCross(popup);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A later check that finds one new alert announces that one only.
    const QString later = addCloudAlert(QStringLiteral("later"));
    runOfflineCheck();
    QCOMPARE(shown<alert_mini_popup>().size(), 1);
    QTest::mouseClick(shown<alert_mini_popup>().first(), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(initids(shown<alert_popup>()), QStringList { later });
    QVERIFY(dispatcher()->offlineAlerts().isEmpty());

    // Two checks before the person clicks: one notice, and its click shows both finds once.
    const QString x = addCloudAlert(QStringLiteral("x"));
    runOfflineCheck();
    const QString y = addCloudAlert(QStringLiteral("y"));
    runOfflineCheck();
    QCOMPARE(shown<alert_mini_popup>().size(), 1);
    QTest::mouseClick(shown<alert_mini_popup>().first(), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(initids(shown<alert_popup>()), (QStringList { later, x, y }));
}

void TestDispatch::alertSentWhileAwayIsAnnouncedAfterLogin()
{
    // The client is gone: its link is closed.
    m_window.reset();
    QTRY_COMPARE(m_sandbox.control("GET", QStringLiteral("/link/clients"))
                     .json()
                     .value(QLatin1String("clients"))
                     .toArray()
                     .size(),
        0);
    const QString missed = sendLinkAlert(QStringLiteral("GRP-FIRE"));
    const QString closed = sendLinkAlert(QStringLiteral("GRP-LOCKDOWN"));
    QCOMPARE(activeAlertIds(), (QStringList { closed, missed }));
    // Closed at the service before the client is back: not announced.
    QCOMPARE(m_sandbox.control("DELETE", QStringLiteral("/cloud/alerts/") + closed.toUpper()).status, 200);
    QCOMPARE(m_sandbox.control("DELETE", QStringLiteral("/cloud/alerts/") + closed).status, 404);
    QCOMPARE(activeAlertIds(), QStringList { missed });

    // Back: the setup's own check announces it.
    logInWindow(QJsonArray());
    QCOMPARE(shown<alert_mini_popup>().size(), 1);
    QVERIFY(filed().contains(missed));
    QVERIFY(!filed().contains(closed));
    QTest::mouseClick(shown<alert_mini_popup>().first(), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<alert_popup *> old = shown<alert_popup>();
    QCOMPARE(initids(old), QStringList { missed });
    QVERIFY(old.first()->isOld());
    QCOMPARE(old.first()->alert().message, QStringLiteral("Smoke in room 12"));
    QCOMPARE(old.first()->alert().sitename, QStringLiteral("North Campus"));
}

void TestDispatch::historyOpensOnceAndOnlyAfterSetup()
{
    state().firstConnect = true;
    dispatcher()->showHistory();
    state().firstConnect = false;
    QVERIFY(shown<history>().isEmpty());
    QVERIFY(!dispatcher()->isHistoryOpen());

    // From the tray menu, as the person opens it.
    QAction *entry = nullptr;
    for (QAction *action : m_window->trayMenu()->actions())
        entry = action->text() == QLatin1String("History Log") ? action : entry;
    QVERIFY(entry);
    entry->trigger();
    QCOMPARE(shown<history>().size(), 1);
    history *window = shown<history>().first();
    QCOMPARE(window->pos(), m_window->positionRelative(window->width(), window->height()));
    entry->trigger();
    QCOMPARE(shown<history>().size(), 1);
    QCOMPARE(dispatcher()->historyWindow(), window);

    // Closed by its button: it may open again, as a new window.
    const QPointer<history> first = window;
    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("pushButton")), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    QVERIFY(!dispatcher()->isHistoryOpen());
    entry->trigger();
    QCOMPARE(shown<history>().size(), 1);
}

void TestDispatch::historyRowOpensOldAlert()
{
    const QString older = addCloudAlert(QStringLiteral("older"));
    const QString newer = addCloudAlert(QStringLiteral("newer"));
    AlertsFile::append(m_window->alertsFile(), { older, newer });
    runOfflineCheck();
    QVERIFY(shown<alert_mini_popup>().isEmpty());

    dispatcher()->showHistory();
    history *window = dispatcher()->historyWindow();
    QVERIFY(window);
    QCOMPARE(window->row(1).initid, newer);
    QCOMPARE(window->row(2).initid, older);
    // An alert received while it is open joins the list it shows.
    const QString live = sendLinkAlert(QStringLiteral("GRP-FIRE"));
    QTRY_COMPARE(window->row(3).initid, live);

    QTest::mouseClick(window->findChild<QPushButton *>(QStringLiteral("e2_detail")), Qt::LeftButton);
    QList<alert_popup *> popups = shown<alert_popup>();
    QCOMPARE(popups.size(), 2); // the live one, then the old one
    alert_popup *old = popups.last();
    QCOMPARE(old->alert().initid, older);
    QVERIFY(old->isOld());
    QVERIFY(old->findChild<QLabel *>(QStringLiteral("oldLabel"))->isVisible());
    QCOMPARE(old->pos(), popups.first()->pos() + QPoint(25, 25));
    QVERIFY(!old->isFlashing());
    QTest::qWait(700);
    QVERIFY(!old->isLit());
}

void TestDispatch::sound_data()
{
    QTest::addColumn<QByteArray>("sink"); // for the media framework
    QTest::addColumn<bool>("fileThere");
    QTest::addColumn<QString>("failure"); // what the log says, once; empty when it plays to the end

    QTest::newRow("plays to its end") << QByteArray("fakesink") << true << QString();
    // A sink that cannot open its device, as on a machine without sound.
    QTest::newRow("no sound device") << QByteArray("pulsesink") << true << QStringLiteral("Sound failed");
    QTest::newRow("sound file missing") << QByteArray("fakesink") << false << QStringLiteral("Sound failed");
}

void TestDispatch::sound()
{
    QFETCH(QByteArray, sink);
    QFETCH(bool, fileThere);
    QFETCH(QString, failure);
    qputenv("QT_GSTREAMER_PLAYBIN_AUDIOSINK", sink);
    qputenv("PULSE_SERVER", "unix:/nonexistent/pulse-socket");
    const QString wav = m_window->configDir() + QStringLiteral("fire.wav");
    QVERIFY(QFile::exists(wav));
    if (!fileThere)
        QVERIFY(QFile::rename(wav, wav + QStringLiteral(".away")));
    const auto putBack = qScopeGuard([&] {
        if (!fileThere)
            QFile::rename(wav + QStringLiteral(".away"), wav);
    });

    QPointer<QMediaPlayer> player;
    int started = 0;
    QList<QMediaPlayer::MediaStatus> statuses;
    connect(dispatcher(), &AlertDispatch::soundStarted, this, [&](QMediaPlayer *p, const QString &path) {
        ++started;
        player = p;
        QCOMPARE(path, wav);
        QCOMPARE(p->volume(), 100);
        QCOMPARE(p->media().request().url(), QUrl::fromLocalFile(wav));
        connect(p, &QMediaPlayer::mediaStatusChanged, this,
            [&](QMediaPlayer::MediaStatus status) { statuses << status; });
    });
    const auto disconnectSpy
        = qScopeGuard([this] { disconnect(dispatcher(), &AlertDispatch::soundStarted, this, nullptr); });
    LogCapture log;
    const QString id = sendLinkAlert(QStringLiteral("GRP-FIRE"));
    QTRY_COMPARE(started, 1);
    QVERIFY(log.contains(QStringLiteral("Playing Sound ") + wav));

    // The popup does not wait for the sound, whatever becomes of it.
    QCOMPARE(initids(shown<alert_popup>()), QStringList { id });

    QTRY_VERIFY_WITH_TIMEOUT(player.isNull(), 15000);
    QCOMPARE(dispatcher()->playingSounds(), 0);
    if (failure.isEmpty()) {
        QCOMPARE(statuses.last(), QMediaPlayer::EndOfMedia);
        QCOMPARE(log.count(QStringLiteral("Sound failed")), 0);
    } else {
        QVERIFY(!statuses.contains(QMediaPlayer::EndOfMedia));
        QCOMPARE(log.count(failure + QLatin1Char(' ') + wav), 1);
    }
    QCOMPARE(shown<alert_popup>().size(), 1);
}

// A burst of alerts whose sounds overlap: each starts at once, on a player of a small pool, and the
// oldest still playing gives way, so that the players stay few however many alerts arrive. The burst is
// written while this thread waits for the control's answers, so the link hands every alert on before
// any sound can end.
void TestDispatch::soundsAtOnceStayFew()
{
    QSet<QMediaPlayer *> players;
    int started = 0;
    int most = 0;
    connect(dispatcher(), &AlertDispatch::soundStarted, this, [&](QMediaPlayer *p, const QString &) {
        ++started;
        players.insert(p);
        most = qMax(most, dispatcher()->playingSounds());
    });
    const auto disconnectSpy
        = qScopeGuard([this] { disconnect(dispatcher(), &AlertDispatch::soundStarted, this, nullptr); });
    LogCapture log;
    const int extra = 4;
    const int count = AlertDispatch::maxSounds + extra;
    // All of them on the link before the client reads any: a sound may end as soon as the loop runs
    // (the test's sink does not keep time), so alerts sent one by one need not overlap at all.
    for (int i = 0; i < count; ++i)
        QCOMPARE(
            m_sandbox
                .controlHeld("POST", QStringLiteral("/link/alert"), linkAlertBody(QStringLiteral("GRP-FIRE")))
                .status,
            200);

    QTRY_COMPARE(started, count);
    QCOMPARE(most, AlertDispatch::maxSounds);
    QCOMPARE(log.count(QStringLiteral("Sound cut short")), extra);
    QCOMPARE(log.count(QStringLiteral("Playing Sound")), count);
    QVERIFY(players.size() <= AlertDispatch::maxSounds);
    QTRY_COMPARE_WITH_TIMEOUT(dispatcher()->playingSounds(), 0, 20000);
    QCOMPARE(log.count(QStringLiteral("Sound failed")), 0);
    QCOMPARE(shown<alert_popup>().size(), count);
    // Silence: the players are gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(dispatcher()->findChildren<QMediaPlayer *>().isEmpty());
}

QTEST_MAIN(TestDispatch)
#include "tst_dispatch.moc"
