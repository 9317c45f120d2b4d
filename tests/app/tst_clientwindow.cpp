/*
 * Starts complete client windows against one sandbox process and compares what the user sees with
 * the session state, the settings stores, the log and what the sandbox received. A test writes its
 * configuration, creates a new MainWindow, scripts the answers to the dialogs it expects and then
 * calls start(). The order matters: the window already uses the configuration when it is
 * constructed, and login questions are answered while start() is still running, so their script
 * has to exist first. The session is reset before and after each test, while the sandbox keeps
 * running throughout.
 */
#include "TestConfig.h"
#include "alerts/AlertBar.h"
#include "alerts/AlertDispatch.h"
#include "alerts/error_popup.h"
#include "app/MainWindow.h"
#include "core/ConfigStore.h"
#include "dialogs/settings.h"
#include "session/RefreshTicketStore.h"
#include "session/Session.h"
#include "session/SessionFixture.h"
#include "support/LogCapture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>

// The whole client window against the sandbox as a process, driven like a person: the login card, the
// location card, the logged-in-elsewhere question, the bar and the connection-error popup.
class TestClientWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void floodLoginWithFixedLocationBuildsBar();
    void silentGroupNeedsBothClicksWithinOneTick();
    void loginBoxLikeAPerson();
    void rejectedStoredTicketShowsNotice();
    void locationCard_data();
    void locationCard();
    void alreadyLoggedIn_data();
    void alreadyLoggedIn();
    void failureEpisode_data();
    void failureEpisode();
    void locationButtonFollowsDisableLoc_data();
    void locationButtonFollowsDisableLoc();
    void receiveOnlyStartTrimsTrayMenu();
    void barMenuWithoutTray();

private:
    // Valid only while a window exists, so not after m_window.reset().
    const SessionState &state() const { return m_window->session().state(); }
    QList<QPushButton *> barButtons() const;
    QJsonArray received(const QString &type);
    void startFlood(const QMap<QString, QVariant> &extra);

    SandboxProcess m_sandbox;
    QScopedPointer<MainWindow> m_window;
};

// Looks through all top-level widgets for a visible settings dialog on the given card. Hidden ones
// are skipped, since an answered dialog may linger until its deletion runs. Null means "not open
// now", which the scripts use as their waiting condition. The cards used by number are 3 (location
// list changed), 5 (choose a location), 7 (logged in elsewhere), 9 (automatic login failed) and 17
// (login).
static settings *openDialog(int card)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<settings *>(w);
        if (dialog && dialog->isVisible() && dialog->currentCardNumber() == card)
            return dialog;
    }
    return nullptr;
}

// Accepts a null dialog and then returns null, so a waiting condition can ask for a label before
// its card is open. Code that uses the result directly has to know that the card is there.
template <typename T> static T *child(settings *dialog, const char *name)
{
    return dialog ? dialog->findChild<T *>(QString::fromLatin1(name)) : nullptr;
}

void TestClientWindow::initTestCase()
{
    initConfigStores();
    registerAlertRecordTypes();
    QVERIFY(m_sandbox.start());
}

void TestClientWindow::init()
{
    resetSession();
    // Tests compare the number of received entries with fixed values, so those of an earlier test
    // must go.
    m_sandbox.control("DELETE", QStringLiteral("/link/received"));
}

void TestClientWindow::cleanup()
{
    // Does nothing where the test has already dropped its window, as loginBoxLikeAPerson() does.
    m_window.reset();
    resetSession();
    QTest::qWait(50); // deferred deletions of the last test's dialogs
}

// The group buttons from left to right. findChildren() knows nothing of positions, so they are
// sorted by x, which lets callers use first() and last() and check the spacing by index. Buttons
// waiting for deletion are still children of the window, so after a rebuild the event loop has to
// run before they are counted.
QList<QPushButton *> TestClientWindow::barButtons() const
{
    QList<QPushButton *> buttons;
    for (QPushButton *b : m_window->findChildren<QPushButton *>()) {
        if (b->objectName() != QLatin1String("btnLocation"))
            buttons << b;
    }
    std::sort(buttons.begin(), buttons.end(), [](QPushButton *a, QPushButton *b) { return a->x() < b->x(); });
    return buttons;
}

// Entries of one type that the sandbox's link has recorded since init(). If the reply has no
// "entries", the result is an empty array.
QJsonArray TestClientWindow::received(const QString &type)
{
    return m_sandbox.control("GET", QStringLiteral("/link/received?type=") + type)
        .json()
        .value(QStringLiteral("entries"))
        .toArray();
}

// Prepares a start without the login card but does not start: the caller still calls start(). In
// between, tests adjust what belongs to the new window, such as the supervision intervals or
// ignoreAutoLogin. The configuration is written first because the window reads it early: the
// location button is already enabled or disabled before start().
void TestClientWindow::startFlood(const QMap<QString, QVariant> &extra)
{
    writeClientConfig(m_sandbox, extra);
    m_window.reset(new MainWindow);
    m_window->session().setFloodLogin(demoUser, demoPassword, demoCustomer);
}

void TestClientWindow::floodLoginWithFixedLocationBuildsBar()
{
    LogCapture log;
    startFlood({ { ConfigKey::StaticLocation, true }, { ConfigKey::StaticLocationGuid, northFront } });
    m_window->start();

    // Checks that each step was logged, not in which order. The step's text is the failure
    // message, so the missing one is named.
    for (const char *step : { "1. Ask for locations", "Trying stored location", "Init Connection!",
             "3. Ask for groups", "dimUI complete", "Setup completed" })
        QVERIFY2(log.contains(QString::fromLatin1(step)), step);
    QVERIFY(!state().firstConnect);
    QCOMPARE(state().currentLocation.id, QStringLiteral("LOC-NORTH-FRONT"));
    QVERIFY(m_window->isVisible());

    // Front Office: Lockdown, Medical, Fire and the silent group; the receive-only group has no button.
    const QList<QPushButton *> buttons = barButtons();
    QCOMPARE(buttons.size(), 4);
    // Five groups give 23 + 200, less 40 for the one without a button: 183 pixels. The four
    // buttons start at 23, 63, 103 and 143 and are 35 wide, which leaves gaps of 5.
    QCOMPARE(m_window->width(), 23 + 40 * 5 - 40);
    for (int i = 0; i < buttons.size(); ++i) {
        QCOMPARE(buttons.at(i)->geometry(), QRect(23 + 40 * i, 0, 35, 35));
    }
    QCOMPARE(buttons.last()->toolTip(), QStringLiteral("Silent Panic"));
    QVERIFY(!m_window->findChildren<QLabel *>().isEmpty());

    // The handler was told who connected and from where.
    const QJsonArray connects = received(QStringLiteral("connect"));
    QVERIFY(!connects.isEmpty());
    QCOMPARE(connects.last()
                 .toObject()
                 .value(QStringLiteral("payload"))
                 .toObject()
                 .value(QStringLiteral("locationID"))
                 .toString(),
        QStringLiteral("LOC-NORTH-FRONT"));

    // A new location under the same handler is announced on the open link; the bar is rebuilt whole.
    log.clear();
    // The new site takes over the current sclih, which keeps the handler the same. With another
    // handler the client would have to connect anew, and the check below for a missing "Init
    // Connection!" would not hold. The log was cleared just before, so the line from the first
    // start does not count.
    m_window->session().locationPicked(
        site { QStringLiteral("SITE-NORTH"), QStringLiteral("North Campus"), state().currentSite.sclih },
        location {
            QStringLiteral("LOC-NORTH-LIBRARY"), QStringLiteral("Library"), QStringLiteral("SITE-NORTH") });
    QTest::qWait(50); // let the old buttons' scheduled deletion run
    // The announcement reaches the other process some time later, so this waits for it. Exactly
    // one is expected for one change.
    QTRY_COMPARE(received(QStringLiteral("location")).size(), 1);
    QCOMPARE(barButtons().size(), 3);
    // One group fewer than before: 23 + 160 - 40 = 143.
    QCOMPARE(m_window->width(), 23 + 40 * 4 - 40);
    QVERIFY(!log.contains(QStringLiteral("Init Connection!")));
    // Stored as four fields joined by "~": site id, site name, location id, location name. The
    // picked place replaces the configured one, so the next start would use the library.
    QCOMPARE(configSettings->value(ConfigKey::StaticLocationGuid).toString(),
        QStringLiteral("SITE-NORTH~North Campus~LOC-NORTH-LIBRARY~Library"));
}

void TestClientWindow::silentGroupNeedsBothClicksWithinOneTick()
{
    startFlood({ { ConfigKey::StaticLocation, true }, { ConfigKey::StaticLocationGuid, northFront } });
    m_window->start();
    QPushButton *silent = nullptr;
    // The buttons have no names to tell them apart here, so the silent one is found by its
    // tooltip.
    for (QPushButton *b : barButtons())
        silent = b->toolTip() == QLatin1String("Silent Panic") ? b : silent;
    QVERIFY(silent);
    auto alertsSent = [this] {
        return QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/alerts")).body)
            .array()
            .size();
    };
    // Alerts are compared as a difference, so any that the service already holds do not matter.
    const int before = alertsSent();

    // Two clicks within one tick send once, without a dialog.
    QTest::mouseClick(silent, Qt::LeftButton);
    // The first click arms the button and this one sends. There is no event loop run between them
    // in which a tick could come.
    QTest::mouseClick(silent, Qt::LeftButton);
    QTRY_COMPARE(alertsSent(), before + 1);
    const QJsonObject sent
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/alerts")).body)
              .array()
              .first()
              .toObject();
    QCOMPARE(sent.value(QStringLiteral("alertgroupid")).toString(), QStringLiteral("GRP-SILENT"));
    QVERIFY(!openDialog(17) && QApplication::activeModalWidget() == nullptr);

    // A tick between the clicks only arms the button twice.
    QTest::mouseClick(silent, Qt::LeftButton);
    // Ping() is the tick. It takes back the arming, so the next click counts as a first one again
    // and sends nothing.
    m_window->session().Ping();
    QTest::mouseClick(silent, Qt::LeftButton);
    // That something does not happen cannot be polled for. The fixed wait gives an unwanted alert
    // time to reach the service before the count is compared.
    QTest::qWait(300);
    QCOMPARE(alertsSent(), before + 1);
}

void TestClientWindow::loginBoxLikeAPerson()
{
    writeClientConfig(
        m_sandbox, { { ConfigKey::StaticLocation, true }, { ConfigKey::StaticLocationGuid, northFront } });
    m_window.reset(new MainWindow);

    // Both steps are registered before start(), which returns after the login is over: finished()
    // is checked directly afterwards, without a wait.
    UiScript person;
    person.when([] { return openDialog(17) != nullptr; },
        [] {
            settings *d = openDialog(17);
            QTest::keyClicks(child<QLineEdit>(d, "txtCUser"), demoUser);
            QTest::keyClicks(child<QLineEdit>(d, "txtCPass"), QStringLiteral("wrong-password"));
            // The customer field may come filled from the configuration, and typed keys would be
            // added to what is there.
            child<QLineEdit>(d, "txtCCust")->clear();
            QTest::keyClicks(child<QLineEdit>(d, "txtCCust"), demoCustomer);
            QTest::keyClick(child<QLineEdit>(d, "txtCCust"), Qt::Key_Return);
        });
    person.when(
        [] {
            // Waits for the failure label and not for the card, which is open all along and would
            // match at once. Just the password is typed again, so the user and customer must have
            // survived the failed attempt.
            return child<QLabel>(openDialog(17), "lblClientLoginFail_2")
                && child<QLabel>(openDialog(17), "lblClientLoginFail_2")->isVisible();
        },
        [] {
            settings *d = openDialog(17);
            QCOMPARE(child<QLabel>(d, "lblClientLoginFail_2")->text(), QStringLiteral("Login failed"));
            child<QLineEdit>(d, "txtCPass")->clear();
            QTest::keyClicks(child<QLineEdit>(d, "txtCPass"), demoPassword);
            child<QCheckBox>(d, "chkCRemLogin")->setChecked(true);
            QTest::mouseClick(child<QPushButton>(d, "btnCLogOK"), Qt::LeftButton);
        });
    LogCapture log;
    m_window->start();
    QVERIFY(person.finished());
    QVERIFY(log.contains(QStringLiteral("Setup completed")));
    // Neither the accepted nor the rejected password may turn up in the log.
    QVERIFY(!log.contains(demoPassword));
    QVERIFY(!log.contains(QStringLiteral("wrong-password")));

    // Remembered: automatic login is on, and the ticket sits in the keyring, not in the store.
    userSettings->sync();
    QVERIFY(userSettings->value(ConfigKey::AutoLogon).toBool());
    QCOMPARE(userSettings->value(ConfigKey::RefreshTicket).toString(), RefreshTicketStore::marker());
    // Compared with the session's present ticket, so a stale one left in the keyring would fail.
    QCOMPARE(RefreshTicketStore::load(), m_window->session().cloud().refreshTicket);
    QCOMPARE(userSettings->value(ConfigKey::ClientName).toString(), demoUser);
    QCOMPARE(configSettings->value(ConfigKey::CustomerId).toString(), demoCustomer);
    // The next client is a separate process and reads the settings from storage, so pending
    // changes have to be written out first.
    configSettings->sync();
    m_window.reset();

    // The next start logs in by itself with the remembered ticket.
    QProcess next;
    next.setProcessChannelMode(QProcess::MergedChannels);
    next.start(QStringLiteral(SENTREL_CLIENT_PATH), { QStringLiteral("n") });
    QString nextLog;
    // readAll() empties the buffer, and a line may arrive in two pieces, so the output is
    // collected and the whole of it is searched on each try. The same text then serves the checks
    // below.
    QTRY_VERIFY_WITH_TIMEOUT(
        (nextLog += QString::fromUtf8(next.readAll())).contains(QStringLiteral("Setup completed")), 60000);
    QVERIFY(nextLog.contains(QStringLiteral("Login type chosen 1")));
    QVERIFY(!nextLog.contains(QStringLiteral("API login failure!!")));
    // The client keeps running after its setup, so it is ended here. Waiting for the end avoids
    // destroying a QProcess that is still running.
    next.kill();
    next.waitForFinished();
}

void TestClientWindow::rejectedStoredTicketShowsNotice()
{
    writeClientConfig(m_sandbox,
        { { ConfigKey::StaticLocation, true }, { ConfigKey::StaticLocationGuid, northFront },
            { ConfigKey::CustomerId, demoCustomer } });
    userSettings->setValue(ConfigKey::AutoLogon, true);
    // The ticket is put into the store in plain form, where a remembered login would leave just
    // the marker. At the end the marker must have taken its place.
    userSettings->setValue(ConfigKey::RefreshTicket, QStringLiteral("a-ticket-the-service-never-issued"));
    userSettings->setValue(ConfigKey::ClientName, demoUser);
    m_window.reset(new MainWindow);

    UiScript person;
    // The notice comes first and the login card after it: the user learns why a password is wanted
    // although the login was remembered.
    person.when([] { return openDialog(9) != nullptr; },
        [] {
            QTest::mouseClick(child<QPushButton>(openDialog(9), "autoLoginFail_Dismiss"), Qt::LeftButton);
        });
    person.when([] { return openDialog(17) != nullptr; },
        [] {
            settings *d = openDialog(17);
            // The customer is filled in from the configuration, so just user and password are
            // typed. The user field has to be empty although a name is stored, or the typed name
            // would be appended to it.
            QCOMPARE(child<QLineEdit>(d, "txtCCust")->text(), demoCustomer);
            QTest::keyClicks(child<QLineEdit>(d, "txtCUser"), demoUser);
            QTest::keyClicks(child<QLineEdit>(d, "txtCPass"), demoPassword);
            QTest::mouseClick(child<QPushButton>(d, "btnCLogOK"), Qt::LeftButton);
        });
    LogCapture log;
    m_window->start();
    QVERIFY(person.finished());
    // Exactly one failure: the rejected ticket is tried once and then given up.
    QCOMPARE(log.count(QStringLiteral("API login failure!!")), 1);
    QVERIFY(log.contains(QStringLiteral("Setup completed")));
    // "Remember Login" stayed checked from before: the new ticket replaces the rejected one, protected.
    QVERIFY(userSettings->value(ConfigKey::AutoLogon).toBool());
    QCOMPARE(userSettings->value(ConfigKey::RefreshTicket).toString(), RefreshTicketStore::marker());
    QCOMPARE(RefreshTicketStore::load(), m_window->session().cloud().refreshTicket);
}

void TestClientWindow::locationCard_data()
{
    QTest::addColumn<QString>("stored"); // "u_remloc" at start
    QTest::addColumn<bool>("noticeExpected"); // the changed-list notice (card 3) comes first
    QTest::addColumn<bool>("rememberChoice");
    QTest::newRow("nothing stored") << QString() << false << true;
    // A remembered location needs four fields. This one lacks the location name, so it is treated
    // as if nothing were stored, without a notice.
    QTest::newRow("three fields ignored")
        << QStringLiteral("SITE-NORTH~North Campus~LOC-NORTH-FRONT") << false << false;
    // Well formed, but neither id exists any more. This row has to be tried, found invalid and
    // announced before the user chooses again.
    QTest::newRow("stored location gone")
        << QStringLiteral("SITE-GONE~Old Site~LOC-GONE~Old Room") << true << false;
}

void TestClientWindow::locationCard()
{
    QFETCH(QString, stored);
    QFETCH(bool, noticeExpected);
    QFETCH(bool, rememberChoice);

    // Written before the window is created, and startFlood() gets no static location, so the
    // remembered value is the only one that could spare the user the choice.
    userSettings->setValue(ConfigKey::RememberedLocation, stored);
    startFlood({});

    UiScript person;
    if (noticeExpected) {
        person.when([] { return openDialog(3) != nullptr; },
            [] { QTest::mouseClick(child<QPushButton>(openDialog(3), "btnResetLocation"), Qt::LeftButton); });
    }
    person.when([] { return openDialog(5) != nullptr; },
        [rememberChoice] {
            settings *d = openDialog(5);
            // A forced choice: no way out, and no site chosen for the user.
            QVERIFY(!child<QPushButton>(d, "btnLocationCancel")->isEnabled());
            QCOMPARE(child<QComboBox>(d, "cmbSites")->currentIndex(), -1);
            QVERIFY(!child<QPushButton>(d, "btnLocationOK")->isEnabled());
            auto *sites = child<QComboBox>(d, "cmbSites");
            // Choosing the site fills the second list, which is why the locations are looked at
            // afterwards. The clinic has a single one, and the test still selects it explicitly.
            sites->setCurrentIndex(sites->findText(QStringLiteral("South Clinic")));
            auto *locations = child<QComboBox>(d, "cmbLocations");
            QCOMPARE(locations->count(), 1);
            locations->setCurrentIndex(0);
            child<QCheckBox>(d, "chkLocationRemember")->setChecked(rememberChoice);
            QTest::mouseClick(child<QPushButton>(d, "btnLocationOK"), Qt::LeftButton);
        });

    LogCapture log;
    m_window->start(); // returns once the location page is open; the choice finishes the setup
    QTRY_VERIFY_WITH_TIMEOUT(person.finished(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Setup completed")), 20000);
    // The log separates the rows: just the four-field value is ever tried. The incomplete one must
    // not even get as far as being called invalid.
    QCOMPARE(log.contains(QStringLiteral("Trying stored location")), noticeExpected);
    QCOMPARE(log.contains(QStringLiteral("Current location invalid")), noticeExpected);
    QCOMPARE(state().currentLocation.id, QStringLiteral("LOC-SOUTH-CLINIC"));
    QVERIFY(log.contains(QStringLiteral("Setup completed")));
    // Without the tick the stored value ends up empty, so an incomplete or outdated entry is
    // removed too and does not bring its notice back at the next start.
    QCOMPARE(userSettings->value(ConfigKey::RememberedLocation).toString(),
        rememberChoice ? QStringLiteral("SITE-SOUTH~South Clinic~LOC-SOUTH-CLINIC~Clinic Reception")
                       : QString());

    // Answered pages go, with their busy animation: none is left hidden behind.
    QTRY_VERIFY(m_window->findChildren<settings *>().isEmpty());
}

void TestClientWindow::alreadyLoggedIn_data()
{
    QTest::addColumn<QString>("answer"); // "YES", "NO", or empty: no question under directory login
    QTest::newRow("log the other device out") << QStringLiteral("YES");
    QTest::newRow("keep the other device") << QStringLiteral("NO");
    QTest::newRow("directory login forces it") << QString();
}

// The sandbox is told to answer the next connect with "alreadyLoggedIn", and the client has to
// resolve that before its setup can complete. YES and directory login both force the other device
// out; the latter does so without asking. NO sends no request and logs in once more.
void TestClientWindow::alreadyLoggedIn()
{
    QFETCH(QString, answer);
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/next-connect"), R"({"type":"alreadyLoggedIn"})")
                .status
        == 200);
    QMap<QString, QVariant> extra { { ConfigKey::StaticLocation, true },
        { ConfigKey::StaticLocationGuid, northFront } };
    if (answer.isEmpty()) {
        extra.insert(ConfigKey::AdLogin, true);
        extra.insert(ConfigKey::AdFailExit, true);
    }
    startFlood(extra);
    if (answer.isEmpty())
        m_window->session().state().ignoreAutoLogin
            = true; // the flood login, not the directory one; the answer still counts

    UiScript person;
    // For directory login no step is scripted. If the question appeared all the same, nobody would
    // answer it.
    if (!answer.isEmpty()) {
        person.when([] { return openDialog(7) != nullptr; },
            [answer] {
                QTest::mouseClick(child<QPushButton>(openDialog(7),
                                      answer == QLatin1String("YES") ? "alreadyLoggedIn_Logout"
                                                                     : "alreadyLoggedIn_Dismiss"),
                    Qt::LeftButton);
            });
    }
    LogCapture log;
    m_window->start();
    QVERIFY(person.finished());
    QVERIFY(log.contains(QStringLiteral("Setup completed")));
    const bool forced = answer != QLatin1String("NO");
    QCOMPARE(log.contains(QStringLiteral("Attempting force logout")), forced);
    // Counted at the sandbox: a forced logout is requested once and not repeated, and a declined
    // one is not requested at all.
    QCOMPARE(received(QStringLiteral("forceLogoutRequest")).size(), forced ? 1 : 0);
    if (!forced) {
        // Declined: the login starts over, and this time the handler lets the client in.
        QVERIFY(log.contains(QStringLiteral("Force logout declined!")));
        QVERIFY(log.contains(QStringLiteral("Restart login procedure")));
    }
    // The question does not linger once answered.
    QTRY_VERIFY(!openDialog(7));
    // Puts the sandbox's answer back to a normal connect, since the process is shared with the
    // tests that follow.
    m_sandbox.control("POST", QStringLiteral("/link/next-connect"), R"({"type":"connect"})");
}

// The setting hides just the popup. Reconnecting, the single episode and the recovery must be the
// same in both rows.
void TestClientWindow::failureEpisode_data()
{
    QTest::addColumn<bool>("noConnFail");
    QTest::newRow("popup after the third failed attempt") << false;
    QTest::newRow("popup hidden by the administrator") << true;
}

void TestClientWindow::failureEpisode()
{
    QFETCH(bool, noConnFail);
    startFlood({ { ConfigKey::StaticLocation, true }, { ConfigKey::StaticLocationGuid, northFront },
        { ConfigKey::NoConnFail, noConnFail } });
    // Set before start(), so the supervision runs on these intervals from its beginning.
    m_window->session().setSupervisionIntervals(2500, 300);
    m_window->start();
    QVERIFY(!state().firstConnect);
    // Taken after the first setup, as the baseline for the check that recovering announces no new
    // location.
    const int locationsBefore = received(QStringLiteral("location")).size();

    // The handler goes away: the link fails, and one episode starts with attempts every interval.
    LogCapture log;
    // Listening is switched off before the link is dropped. The other way round, the client could
    // reconnect in between and the episode would not begin. The log capture starts after the first
    // setup, so the one "Setup completed" expected below belongs to the recovery.
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/listen"), R"({"on":false})").status == 200);
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/drop"), "{}").status == 200);
    // The popup is due after the third failed attempt. Waiting for the fourth makes sure that
    // moment has passed, so a popup that is absent here is really hidden and not just late.
    QTRY_VERIFY_WITH_TIMEOUT(state().reconnectAttempts >= 4, 20000);
    // Four attempts but one logged error: further failures belong to the same episode and do not
    // open a new one.
    QCOMPARE(log.count(QStringLiteral("Active error")), 1);
    QVERIFY(state().errorActive);
    QCOMPARE(m_window->errorPopup()->isVisible(), !noConnFail);

    // The handler is back: the next attempt succeeds and the setup runs again on the same link.
    QVERIFY(m_sandbox.control("POST", QStringLiteral("/link/listen"), R"({"on":true})").status == 200);
    QTRY_VERIFY_WITH_TIMEOUT(log.count(QStringLiteral("Setup completed")) == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!state().errorActive, 10000);
    QVERIFY(!m_window->errorPopup()->isVisible());
    QCOMPARE(received(QStringLiteral("location")).size(), locationsBefore);
    m_window->errorPopup()->hide();
}

void TestClientWindow::locationButtonFollowsDisableLoc_data()
{
    QTest::addColumn<bool>("disabled");
    QTest::newRow("location may change") << false;
    QTest::newRow("disable_loc fixes it") << true;
}

void TestClientWindow::locationButtonFollowsDisableLoc()
{
    QFETCH(bool, disabled);
    startFlood({ { ConfigKey::StaticLocation, true }, { ConfigKey::StaticLocationGuid, northFront },
        { ConfigKey::DisableLocation, disabled } });
    auto *pin = m_window->findChild<QPushButton *>(QStringLiteral("btnLocation"));
    QVERIFY(pin);
    // Checked before and after start(), because the setup must not enable a button that the
    // configuration has disabled.
    QCOMPARE(pin->isEnabled(), !disabled);
    m_window->start();
    QCOMPARE(pin->isEnabled(), !disabled);
    // A disabled button ignores the click, so the same action serves both rows and just the result
    // differs: the location card opens or stays away.
    QTest::mouseClick(pin, Qt::LeftButton);
    QTest::qWait(100);
    QCOMPARE(openDialog(5) != nullptr, !disabled);
}

// Uses no flood login and no script, since start() has to get through without credentials and
// without a question.
void TestClientWindow::receiveOnlyStartTrimsTrayMenu()
{
    // A display that nobody logs in to: no user to change, no history to show, and its bar stays put.
    writeClientConfig(
        m_sandbox, { { ConfigKey::ReceiveOnly, true }, { ConfigKey::StaticLocationGuid, northFront } });
    m_window.reset(new MainWindow);
    m_window->start();
    QVERIFY(state().receiveOnlyMode);
    QVERIFY(!state().firstConnect);
    QStringList entries;
    for (QAction *action : m_window->trayMenu()->actions())
        entries << action->text();
    // Compares the whole list in order, so an extra entry fails the test as well as a missing one.
    QCOMPARE(entries, (QStringList { QStringLiteral("Options"), QStringLiteral("Exit Application") }));
    // Every group is receive-only there: no buttons on the bar.
    QVERIFY(barButtons().isEmpty());
}

// Without a system tray (as here) the bar carries the tray's menu, opened by a right-click anywhere
// on it or by the menu key; Options, History Log and Exit work from it.
void TestClientWindow::barMenuWithoutTray()
{
    // A precondition: where a system tray exists the rest would test something else, so the test
    // stops here.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    LogCapture log;
    startFlood({ { ConfigKey::StaticLocation, true }, { ConfigKey::StaticLocationGuid, northFront } });
    m_window->start();
    AlertBar *bar = m_window->bar();
    QVERIFY(bar->toolTip().contains(QStringLiteral("Right-click")));
    // The capture begins before the window is created, so the message is counted wherever in the
    // start it is logged, and it may come just once.
    QCOMPARE(log.count(QStringLiteral("No system tray")), 1);
    QVERIFY(!barButtons().isEmpty());

    // Sends the event straight to the given widget and returns the popup that is open afterwards,
    // or null. The menu therefore has to open without blocking, or sendEvent() would not return.
    const auto openMenu = [](QWidget *on, QContextMenuEvent::Reason reason) {
        QContextMenuEvent event(reason, QPoint(3, 3), on->mapToGlobal(QPoint(3, 3)));
        QApplication::sendEvent(on, &event);
        return qobject_cast<QMenu *>(QApplication::activePopupWidget());
    };
    // Clicks the middle of the entry's rectangle instead of calling trigger(), so the menu has to
    // react and close as it does for a user. The result tells whether an entry with that text was
    // found, not what it did.
    const auto choose = [](QMenu *menu, const QString &text) {
        for (QAction *action : menu->actions()) {
            if (action->text() == text) {
                QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
                return true;
            }
        }
        return false;
    };

    // On a group's button too: the click reaches the bar.
    QMenu *menu = openMenu(barButtons().first(), QContextMenuEvent::Mouse);
    QVERIFY(menu);
    // These are the same QAction objects as in the tray menu and not copies, so both menus offer
    // the same entries in the same state.
    QCOMPARE(menu->actions(), m_window->trayMenu()->actions());
    QVERIFY(choose(menu, QStringLiteral("History Log")));
    QTRY_VERIFY(m_window->dispatch()->isHistoryOpen());

    menu = openMenu(bar, QContextMenuEvent::Mouse);
    QVERIFY(menu);
    QVERIFY(choose(menu, QStringLiteral("Options")));
    QTRY_VERIFY(openDialog(settings::UserOptions));
    openDialog(settings::UserOptions)->close();
    QTest::qWait(50);

    // The exit card runs modally: it is seen, and closed, from inside its own wait.
    menu = openMenu(bar, QContextMenuEvent::Keyboard);
    QVERIFY(menu);
    bool exitShown = false;
    QTimer closer;
    // Looks for the exit card every 50 ms and answers No, which keeps the test process alive. The
    // timer has to run before the entry is chosen: that click may not return until the card is
    // answered, and no later line of the test could answer it.
    connect(&closer, &QTimer::timeout, this, [&exitShown] {
        if (settings *exitCard = openDialog(settings::Exit)) {
            exitShown = true;
            exitCard->findChild<QPushButton *>(QStringLiteral("btnExitNo"))->click();
        }
    });
    closer.start(50);
    QVERIFY(choose(menu, QStringLiteral("Exit Application")));
    QTRY_VERIFY(exitShown);
}

QTEST_MAIN(TestClientWindow)
#include "tst_clientwindow.moc"
