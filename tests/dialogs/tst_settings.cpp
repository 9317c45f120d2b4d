// The settings dialog driven like a person: typing, clicks, Enter and Escape on the real widgets,
// offscreen. Runs inside a private D-Bus session with an unlocked keyring, so that the remembered
// refresh ticket really goes to a keychain.
#define QTEST_QPA_MOUSE_HANDLING

#include "alerts/AlertDispatch.h"
#include "core/ConfigStore.h"
#include "dialogs/DialogPrompts.h"
#include "dialogs/advanced_options.h"
#include "dialogs/settings.h"
#include "session/RefreshTicketStore.h"
#include "session/ScriptedPrompts.h"
#include "session/Session.h"
#include "support/LogCapture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

namespace {

// Finds a descendant by type and object name. A null result aborts the whole run, so callers may
// dereference what they get without a check. A name that exists with another widget class also
// counts as not found, because findChild matches both.
template <typename T> T *part(QWidget *dialog, const char *name)
{
    T *found = dialog->findChild<T *>(QString::fromLatin1(name));
    // QVERIFY cannot be used here: it expands to a plain return, which does not compile in a
    // function that returns a pointer. qFatal also names the widget that is missing.
    if (!found)
        qFatal("no widget %s", name);
    return found;
}

QString title(QWidget *dialog)
{
    return part<QLabel>(dialog, "lblTitle")->text();
}

// Identifies the visible page by the object name of the stack's current widget, so the tests
// depend neither on page indexes nor on the order of pages in the stack.
QString pageName(QWidget *dialog)
{
    return part<QStackedWidget>(dialog, "stackedWidget")->currentWidget()->objectName();
}

// A click where a person clicks a check box: on its indicator.
void clickBox(QCheckBox *box)
{
    // Without a position QTest clicks the middle of the widget. On a box wider than its label that
    // point can lie outside the area that toggles it. With a height of 20 the click lands at (8,
    // 10).
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
}

// deleteLater() only posts an event, and a test function does not return to the event loop between
// its steps. Sending the posted DeferredDelete events by hand makes the deletion happen now, so
// that a guarded pointer can be checked on the next line.
void runDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Both strings are compared with the field's whole style sheet, character for character. A change
// of spacing, letter case or colour in the dialog has to be repeated here.
const QString missingStyle = QStringLiteral("background-color:#ffff99;");
const QString normalStyle = QStringLiteral("background-color:#ffffff;");

} // namespace

// QtTest calls init() before and cleanup() after each test function, and for a data-driven test
// around each row. A test therefore starts with empty stores, a new Session and no dialog. The
// usual path is: prepare the stores and state(), call open(), act on widgets found with part(),
// then check signals, stores and m_dialog. Settings and state are prepared before open(), since
// several tests check what the dialog shows right after it opens.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void cardsKeepTheirNumbers_data();
    void cardsKeepTheirNumbers();
    void escapeLeavesDialogOpen_data();
    void escapeLeavesDialogOpen();
    void commonCrossEndsDialog_data();
    void commonCrossEndsDialog();
    void closeEndsDialog_data();
    void closeEndsDialog();
    void closedQuestionIsAnswered_data();
    void closedQuestionIsAnswered();
    void draggingOnlyOnDraggableCards_data();
    void draggingOnlyOnDraggableCards();

    void loginMarksEmptyFields_data();
    void loginMarksEmptyFields();
    void loginFailedThenRetried();
    void loginCancel_data();
    void loginCancel();
    void loginPreload_data();
    void loginPreload();
    void loginTabOrder();

    void userOptionsSave_data();
    void userOptionsSave();
    void allScreensOption_data();
    void allScreensOption();

    void locationPreselection_data();
    void locationPreselection();
    void locationChosenByKeyboard_data();
    void locationChosenByKeyboard();
    void locationOkRemembers_data();
    void locationOkRemembers();
    void locationChangedListNotice();
    void locationCancel();
    void locationPageAnswersOnce_data();
    void locationPageAnswersOnce();

    void exitCard_data();
    void exitCard();
    void fatalCardEndsModalRun();
    void autoLoginFailCard();
    void alreadyLoggedInCard();
    void forceLogoutFailureShownAsTyped_data();
    void forceLogoutFailureShownAsTyped();

    void advancedPasswordGate_data();
    void advancedPasswordGate();
    void advancedOptionsCloseEndsDialog();

    void updateOfferAndProgress();
    void updateFailure();
    void updateOfferPutOff();

private:
    // Creates and shows a dialog on the given card and remembers it in m_dialog. The plain pointer
    // it returns dangles once the dialog has been deleted, so after a possible deletion only
    // m_dialog may be asked.
    settings *open(int card);
    // Reaches into the session of the running test. The reference is valid only until m_session is
    // reset, so it must not be kept from one test to the next.
    SessionState &state() { return m_session->state(); }

    // Declared before m_session, which is constructed with it. Members are destroyed in reverse
    // order, so the session goes first and its prompts outlive it.
    ScriptedPrompts m_prompts;
    QScopedPointer<Session> m_session;
    // Becomes null by itself when the dialog is deleted. That is how the tests tell a deleted
    // dialog from one that is merely hidden.
    QPointer<settings> m_dialog;
};

void TestSettings::initTestCase()
{
    // Has to come first: init() already dereferences configSettings and userSettings before the
    // first test runs.
    initConfigStores();
    // The client's own text size, so that geometry and text fit as users see them.
    QFont font = QApplication::font();
    // A pixel size does not depend on the screen's resolution as a point size does, so text widths
    // come out alike on differing displays.
    font.setPixelSize(13);
    QApplication::setFont(font);
}

void TestSettings::init()
{
    // Rows that leave a key out rely on it being absent, not merely false. loginPreload and
    // allScreensOption both tell "never stored" from "stored as false".
    configSettings->clear();
    userSettings->clear();
    // A fresh session for every test: nothing of one test's passwords, lists or tickets leaks into the next.
    m_session.reset(new Session(m_prompts));
    // Tests pick sites by position as well as by id: at(0) is North Campus (12), at(1) is South
    // Campus (13). Reordering the list changes what the Down key selects in the keyboard tests.
    state().siteList
        = { { QStringLiteral("12"), QStringLiteral("North Campus"), QStringLiteral("10.0.12.5:4040") },
              { QStringLiteral("13"), QStringLiteral("South Campus"), QStringLiteral("10.0.13.5:4040") },
              { QStringLiteral("20"), QStringLiteral("District Office"), QStringLiteral("10.0.20.5:4040") } };
    // The last value ties a location to its site: 34 and 35 belong to site 12, 40 and 41 to site
    // 13, and site 20 has none. Position matters here too, as at(3) is expected to be Kitchen at
    // South Campus.
    state().locationList = { { QStringLiteral("34"), QStringLiteral("Library"), QStringLiteral("12") },
        { QStringLiteral("35"), QStringLiteral("Gymnasium"), QStringLiteral("12") },
        { QStringLiteral("40"), QStringLiteral("Cafeteria"), QStringLiteral("13") },
        { QStringLiteral("41"), QStringLiteral("Kitchen"), QStringLiteral("13") } };
}

void TestSettings::cleanup()
{
    // The dialog was given a raw pointer to the session, so it has to go before the session does.
    // When a test has already seen its dialog deleted, m_dialog is null and the delete does
    // nothing.
    delete m_dialog;
    // Clears deletions a test left pending, while the session those objects may refer to still
    // exists.
    runDeferredDeletes();
    m_session.reset();
}

// Takes a plain number rather than the enum so that data tables can list cards by number. It does
// not delete an earlier dialog: a test that opens a second one must get rid of the first, because
// m_dialog is overwritten and cleanup() would no longer reach it.
settings *TestSettings::open(int card)
{
    // No parent widget is passed, so the test owns the dialog. It ends either through its own
    // deferred deletion or through cleanup().
    m_dialog = new settings(nullptr, settings::Card(card), m_session.data());
    // A fixed place away from the screen's corner leaves room for the dragging test to move the
    // dialog.
    m_dialog->move(300, 300);
    m_dialog->show();
    // Keyboard focus belongs to the active window. Without this, QApplication::focusWidget() could
    // be null and the Tab order test would have nothing to follow.
    QApplication::setActiveWindow(m_dialog);
    // Mouse and key events are sent only once the window is really on screen. The function returns
    // a pointer, so a failure here has to be fatal instead of a QVERIFY.
    if (!QTest::qWaitForWindowExposed(m_dialog))
        qFatal("dialog not exposed");
    return m_dialog;
}

// Callers open cards by number; the numbers, pages and titles must stay together.
void TestSettings::cardsKeepTheirNumbers_data()
{
    QTest::addColumn<int>("card");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("title");
    // Expected visibility of lblVLogo; among these rows only card 17 shows it.
    QTest::addColumn<bool>("logo");
    // Expected visibility of btnCommonCancel. Cards 3, 9 and 12 hide it, so there a person has to
    // use the page's own buttons.
    QTest::addColumn<bool>("cross");

    QTest::newRow("0") << 0 << "userpage"
                       << "User Options" << false << true;
    QTest::newRow("3") << 3 << "adminlogin"
                       << "WARNING" << false << false;
    QTest::newRow("4") << 4 << "exitpage"
                       << "WARNING" << false << true;
    QTest::newRow("5") << 5 << "location"
                       << "Set Location" << false << true;
    QTest::newRow("6") << 6 << "fatalconfig"
                       << "WARNING" << false << true;
    QTest::newRow("7") << 7 << "alreadyLoggedIn"
                       << "Attention" << false << true;
    QTest::newRow("9") << 9 << "autoLoginFail"
                       << "Autologin Error" << false << false;
    QTest::newRow("11") << 11 << "NewUpdateNoPerms"
                        << "Software Update" << false << true;
    QTest::newRow("12") << 12 << "NewUpdate"
                        << "Software Update" << false << false;
    QTest::newRow("13") << 13 << "updateProg"
                        << "Software Update" << false << true;
    QTest::newRow("14") << 14 << "infoPage"
                        << "About" << false << true;
    QTest::newRow("15") << 15 << "advpasswordpage"
                        << "Advanced" << false << true;
    // The four leading spaces belong to the expected title, since the comparison is exact.
    QTest::newRow("17") << 17 << "cloud_login"
                        << "    Sentrel Login" << true << true;
}

void TestSettings::cardsKeepTheirNumbers()
{
    QFETCH(int, card);
    QFETCH(QString, page);
    QFETCH(QString, title);
    QFETCH(bool, logo);
    QFETCH(bool, cross);

    // Capturing starts before open(), because the line with the card number is expected to be
    // logged while the dialog is being opened.
    LogCapture log;
    settings *dialog = open(card);
    QCOMPARE(pageName(dialog), page);
    // The fetched column named title hides the helper function of the same name, hence the global
    // scope qualifier.
    QCOMPARE(::title(dialog), title);
    QCOMPARE(dialog->currentCardNumber(), card);
    QCOMPARE(part<QLabel>(dialog, "lblVLogo")->isVisible(), logo);
    QCOMPARE(part<QPushButton>(dialog, "btnCommonCancel")->isVisible(), cross);
    const QFont titleFont = part<QLabel>(dialog, "lblTitle")->font();
    // pixelSize() returns -1 for a font set in points, so this also checks that the title is sized
    // in pixels.
    QCOMPARE(titleFont.pixelSize(), 22);
    QVERIFY(titleFont.bold());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Sentrel Settings"));
    QVERIFY(dialog->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(log.contains(QStringLiteral("Card number %1").arg(card)));
}

void TestSettings::escapeLeavesDialogOpen_data()
{
    QTest::addColumn<int>("card");
    for (int card : { 0, 4, 5, 6, 7, 9, 12, 13, 15, 17 })
        QTest::newRow(qPrintable(QString::number(card))) << card;
}

// QDialog normally rejects itself on Escape, so the dialog has to hold that key back. The test
// checks that it stays alive, visible and on the same card, and that it gives no login answer.
void TestSettings::escapeLeavesDialogOpen()
{
    QFETCH(int, card);
    settings *dialog = open(card);
    QSignalSpy ended(dialog, &QObject::destroyed);
    QSignalSpy login(dialog, &settings::c_loginResult);

    // A person's key press goes to the widget with the focus and reaches the dialog only if that
    // widget leaves it unhandled. A card without a focused widget gets the key directly.
    QWidget *target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
    QTest::keyClick(target, Qt::Key_Escape);
    // A dialog that had called deleteLater() would still look alive without this. The guarded
    // pointer is then checked before the plain one is used.
    runDeferredDeletes();

    QVERIFY(m_dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->currentCardNumber(), card);
    QCOMPARE(ended.count(), 0);
    QCOMPARE(login.count(), 0);
}

// Card 17 is left out on purpose: its cross reports a cancelled login and leaves the dialog open,
// which loginCancel checks.
void TestSettings::commonCrossEndsDialog_data()
{
    QTest::addColumn<int>("card");
    for (int card : { 0, 4, 5, 6, 7, 11, 13, 15, 18 })
        QTest::newRow(qPrintable(QString::number(card))) << card;
}

void TestSettings::commonCrossEndsDialog()
{
    QFETCH(int, card);
    settings *dialog = open(card);
    QSignalSpy ended(dialog, &QObject::destroyed);

    QTest::mouseClick(part<QPushButton>(dialog, "btnCommonCancel"), Qt::LeftButton);
    // At least one, not exactly one: the dialog announces its end while still alive, and the
    // destructor of QObject emits the same signal again.
    QVERIFY(ended.count() >= 1);
    runDeferredDeletes();
    QVERIFY(!m_dialog);
}

// A close request (the window system's, or close() from the program) ends the dialog as its own
// buttons do: off the screen first, then announced, then deleted.
void TestSettings::closeEndsDialog_data()
{
    QTest::addColumn<int>("card");
    QTest::addColumn<bool>("byWindow"); // the window system asks, not the program

    for (int card : { 0, 4, 5, 6, 7, 13, 14, 15, 17 }) {
        QTest::addRow("%d, close()", card) << card << false;
        QTest::addRow("%d, window closed", card) << card << true;
    }
}

void TestSettings::closeEndsDialog()
{
    QFETCH(int, card);
    QFETCH(bool, byWindow);

    settings *dialog = open(card);
    // Counts notices so that visibility is sampled only at the first. By the last one the object
    // is being destroyed and its state no longer tells anything.
    int heard = 0;
    bool visibleWhenHeard = false;
    QObject listener; // drops the connection with this test's locals
    // The m_dialog check comes before isVisible(), so a first notice that came from the destructor
    // would not lead to a call through a null pointer.
    connect(dialog, &QObject::destroyed, &listener, [&] {
        // The first notice comes from the live dialog; the last one from its destructor.
        if (heard++ == 0)
            visibleWhenHeard = m_dialog && m_dialog->isVisible();
    });
    QSignalSpy login(dialog, &settings::c_loginResult);
    QSignalSpy exit(dialog, &settings::RequestExit);

    // QWindow::close() takes the route of a close request from the window system, while
    // QWidget::close() starts in the widget. Both have to end in the same way.
    if (byWindow)
        dialog->windowHandle()->close();
    else
        dialog->close();

    QVERIFY(heard >= 1);
    QVERIFY(!visibleWhenHeard);
    // The plain pointer may still be used here because the dialog is deleted later, not inside
    // close(). After runDeferredDeletes() only m_dialog is asked.
    QVERIFY(!dialog->isVisible());
    // Closing answers nothing on the dialog's behalf.
    QCOMPARE(login.count(), 0);
    QCOMPARE(exit.count(), 0);
    runDeferredDeletes();
    QVERIFY(!m_dialog);
}

// The questions the session waits on end with a "no" when their dialog is closed, instead of waiting
// on a dialog nobody sees.
void TestSettings::closedQuestionIsAnswered_data()
{
    // Chooses which DialogPrompts call the test makes: askForceLogout(), confirmExit() or, for
    // other text, askLogin().
    QTest::addColumn<QString>("question");
    QTest::addColumn<QString>("exitPassword");
    QTest::newRow("logged in elsewhere") << "forceLogout" << QString();
    QTest::newRow("exit") << "exit" << QString();
    QTest::newRow("exit with password") << "exit" << QStringLiteral("Fire-Drill-7");
    QTest::newRow("login") << "login" << QString();
}

// The three calls return only when the question has an answer, running events meanwhile. The
// closing therefore has to be scheduled beforehand with a timer, which then fires inside the call.
void TestSettings::closedQuestionIsAnswered()
{
    QFETCH(QString, question);
    QFETCH(QString, exitPassword);

    // Set before the question is asked, so that the exit card comes up with its password field in
    // the row that has a password.
    state().client.exitPassword = exitPassword;
    QWidget host;
    auto *prompts = new DialogPrompts(
        &host, [](int, int) { return QPoint(300, 300); }, [](int, int) { return QPoint(300, 300); });
    prompts->setSession(m_session.data());

    // Filled by the timer and still read after the call. Being guarded, it turns null when the
    // dialog is deleted.
    QPointer<settings> asked;
    bool stuck = false;
    QObject scope; // no timer outlives this test's locals
    // A zero timeout fires as soon as the call below starts to process events. The dialog is
    // looked up only then, because it does not exist before. A QVERIFY in the lambda records the
    // failure but leaves only the lambda.
    QTimer::singleShot(0, &scope, [&] {
        asked = host.findChild<settings *>();
        QVERIFY(asked);
        QVERIFY(asked->isVisible());
        asked->close();
    });
    // Should the close be ignored, the test fails instead of waiting for ever.
    QTimer::singleShot(5000, &scope, [&] {
        // Marks that the five seconds ran out, so that a call ended by the fallback is not
        // mistaken for one ended by close().
        stuck = true;
        if (asked)
            asked->comClose();
    });

    // Starts as true, so that only an answer from the call can turn it into the expected "no". For
    // the login the cancelled flag is inverted to fit: cancelled means no.
    bool yes = true;
    if (question == QLatin1String("forceLogout"))
        yes = prompts->askForceLogout();
    else if (question == QLatin1String("exit"))
        yes = prompts->confirmExit();
    else
        yes = !prompts->askLogin().cancelled;

    QVERIFY(!stuck);
    QVERIFY(!yes);
    runDeferredDeletes();
    QVERIFY(!asked);
    // What the session says next about a question that already went must not trip over it.
    prompts->forceLogoutFailed(QStringLiteral("Logout refused"));
    // Together with the calls around it, this reaches prompts whose dialog has just been deleted.
    // They have to cope with having no dialog, and afterwards no login box may be reported as
    // open.
    prompts->forceLogoutFinished();
    prompts->closeLoginBox();
    QVERIFY(!prompts->loginBoxOpen());
}

// Only cards 0 and 17 are expected to follow the pointer; the other listed cards must keep their
// position.
void TestSettings::draggingOnlyOnDraggableCards_data()
{
    QTest::addColumn<int>("card");
    QTest::addColumn<bool>("drags");
    QTest::newRow("options") << 0 << true;
    QTest::newRow("cloud login") << 17 << true;
    QTest::newRow("exit") << 4 << false;
    QTest::newRow("location") << 5 << false;
    QTest::newRow("fatal") << 6 << false;
    QTest::newRow("logged in elsewhere") << 7 << false;
    QTest::newRow("automatic login failed") << 9 << false;
    QTest::newRow("update offer") << 12 << false;
    QTest::newRow("advanced password") << 15 << false;
}

void TestSettings::draggingOnlyOnDraggableCards()
{
    QFETCH(int, card);
    QFETCH(bool, drags);
    settings *dialog = open(card);
    const QPoint start = dialog->pos();

    // Grabbed by the title, as a person would.
    QLabel *grip = part<QLabel>(dialog, "lblTitle");
    // Taken in screen coordinates before anything moves. Once the dialog has followed the pointer
    // by (50, 30), the same screen point is (60, 20) inside the label, which is where
    // mapFromGlobal() then puts the release.
    const QPoint to = grip->mapToGlobal(QPoint(110, 50));
    // The grab at (60, 20) and the move to (110, 50) differ by (50, 30). From (300, 300) a
    // draggable dialog should end at (350, 330).
    QTest::mousePress(grip, Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
    QTest::mouseMove(grip, QPoint(110, 50));
    // Released where the pointer stopped, wherever the dialog has gone meanwhile.
    QTest::mouseRelease(grip, Qt::LeftButton, Qt::NoModifier, grip->mapFromGlobal(to));

    // The start position is read back from the window instead of assumed, so a window placed
    // slightly elsewhere does not upset the result.
    QCOMPARE(dialog->pos(), drags ? start + QPoint(50, 30) : start);
}

// ---- Cloud login ----

void TestSettings::loginMarksEmptyFields_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("customer");
    // Any value other than "ok" is used directly as the object name of the field in which Return
    // is pressed, so it must match a QLineEdit of the page.
    QTest::addColumn<QString>("submit"); // "ok" or the field Enter is pressed in
    QTest::addColumn<QString>("marked"); // u, p, c for the fields marked as missing
    QTest::addColumn<bool>("sent");

    QTest::newRow("all empty") << ""
                               << ""
                               << ""
                               << "ok"
                               << "upc" << false;
    QTest::newRow("only customer ID empty") << "jordan"
                                            << "pw"
                                            << ""
                                            << "txtCCust"
                                            << "c" << false;
    QTest::newRow("only user empty") << ""
                                     << "pw"
                                     << "1001"
                                     << "txtCPass"
                                     << "u" << false;
    QTest::newRow("only password empty") << "jordan"
                                         << ""
                                         << "1001"
                                         << "ok"
                                         << "p" << false;
    QTest::newRow("user and password empty") << ""
                                             << ""
                                             << "1001"
                                             << "txtCUser"
                                             << "up" << false;
    // A single space counts as filled in: nothing is marked, and the spaces are sent on as typed
    // instead of being trimmed.
    QTest::newRow("spaces are text") << " "
                                     << " "
                                     << " "
                                     << "txtCPass"
                                     << "" << true;
    QTest::newRow("all given, OK") << "jordan.lee"
                                   << "Correct Horse 9"
                                   << "1001"
                                   << "ok"
                                   << "" << true;
    QTest::newRow("all given, Enter") << "jordan.lee"
                                      << "Correct Horse 9"
                                      << "1001"
                                      << "txtCUser"
                                      << "" << true;
}

// Types the row's values, submits, and then checks both outcomes with the same code. Incomplete
// input marks exactly the empty fields and sends nothing; complete input marks none, emits one
// result and shows the loading label.
void TestSettings::loginMarksEmptyFields()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, customer);
    QFETCH(QString, submit);
    QFETCH(QString, marked);
    QFETCH(bool, sent);

    LogCapture log;
    settings *dialog = open(settings::CloudLogin);
    QSignalSpy result(dialog, &settings::c_loginResult);
    // For an empty string keyClicks() sends no keys, so the field stays as the dialog opened it.
    // init() has cleared the stores, so no customer ID is preloaded either.
    QTest::keyClicks(part<QLineEdit>(dialog, "txtCUser"), user);
    QTest::keyClicks(part<QLineEdit>(dialog, "txtCPass"), password);
    QTest::keyClicks(part<QLineEdit>(dialog, "txtCCust"), customer);
    if (submit == QLatin1String("ok"))
        QTest::mouseClick(part<QPushButton>(dialog, "btnCLogOK"), Qt::LeftButton);
    else
        QTest::keyClick(part<QLineEdit>(dialog, submit.toLatin1().constData()), Qt::Key_Return);

    // Ties the letter used in the marked column to a field and to the label beside it. With "up",
    // the first two entries must be marked and txtCCust must keep the normal style.
    const struct
    {
        char mark;
        const char *field;
        const char *star;
    } fields[] = { { 'u', "txtCUser", "lblCUserNo" }, { 'p', "txtCPass", "lblCPassNo" },
        { 'c', "txtCCust", "lblCCustNo" } };
    for (const auto &field : fields) {
        const bool isMarked = marked.contains(QLatin1Char(field.mark));
        // The unmarked state is checked as well, so a field wrongly marked as missing fails the
        // row just as a forgotten mark does.
        QCOMPARE(part<QLineEdit>(dialog, field.field)->styleSheet(), isMarked ? missingStyle : normalStyle);
        QCOMPARE(part<QLabel>(dialog, field.star)->isVisible(), isMarked);
    }

    QCOMPARE(result.count(), sent ? 1 : 0);
    QCOMPARE(part<QLabel>(dialog, "LI_loadLabel_2")->isVisible(), sent);
    if (sent) {
        // The arguments are, in order: a code that is 0 for a submitted login and 1 for a
        // cancelled one, then user, password, customer ID and the remember choice.
        const QList<QVariant> args = result.first();
        QCOMPARE(args.at(0).toInt(), 0);
        QCOMPARE(args.at(1).toString(), user);
        QCOMPARE(args.at(2).toString(), password);
        QCOMPARE(args.at(3).toString(), customer);
        QCOMPARE(args.at(4).toBool(), false);
        QVERIFY(log.contains(QStringLiteral("No errors")));
    }
    // The dialog stays for the login loop to answer.
    QVERIFY(dialog->isVisible());
    // The password of a single space is skipped, since log lines contain spaces anyway. The other
    // passwords must not turn up in the captured log, whether the login was sent or not.
    if (password.trimmed().size() > 0)
        QVERIFY(!log.contains(password));
}

// Plays both sides of a login: the person through the widgets, and the login loop through
// clientloginWrong(). One dialog serves both attempts.
void TestSettings::loginFailedThenRetried()
{
    settings *dialog = open(settings::CloudLogin);
    QSignalSpy result(dialog, &settings::c_loginResult);
    auto *user = part<QLineEdit>(dialog, "txtCUser");
    auto *password = part<QLineEdit>(dialog, "txtCPass");
    auto *failed = part<QLabel>(dialog, "lblClientLoginFail_2");
    QTest::keyClicks(user, QStringLiteral("jordan.lee"));
    QTest::keyClicks(password, QStringLiteral("wrong one"));
    QTest::keyClicks(part<QLineEdit>(dialog, "txtCCust"), QStringLiteral("1001"));
    clickBox(part<QCheckBox>(dialog, "chkCRemLogin"));
    QTest::keyClick(password, Qt::Key_Enter);
    QCOMPARE(result.count(), 1);
    // Argument 4 is the remember choice; it has to follow the tick made just above.
    QCOMPARE(result.at(0).at(4).toBool(), true);

    // Stands for the login loop's refusal. It has to end the waiting state and show the message
    // without closing the dialog.
    dialog->clientloginWrong();
    QVERIFY(failed->isVisible());
    QCOMPARE(failed->text(), QStringLiteral("Login failed"));
    QCOMPARE(failed->styleSheet(), QStringLiteral("color:#ff0000;"));
    QVERIFY(!part<QLabel>(dialog, "LI_loadLabel_2")->isVisible());
    // The fields stay as typed, so only the password needs retyping.
    QCOMPARE(user->text(), QStringLiteral("jordan.lee"));

    // Selecting the old text lets the typing replace it. Otherwise the second attempt would send
    // both passwords joined together.
    password->selectAll();
    QTest::keyClicks(password, QStringLiteral("right one"));
    QTest::mouseClick(part<QPushButton>(dialog, "btnCLogOK"), Qt::LeftButton);
    // A new attempt takes the old failure message away at once, before an answer to it has
    // arrived.
    QVERIFY(!failed->isVisible());
    QCOMPARE(result.count(), 2);
    QCOMPARE(result.at(1).at(2).toString(), QStringLiteral("right one"));
}

void TestSettings::loginCancel_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("CANCEL") << "btnCLogCancel";
    QTest::newRow("close cross") << "btnCommonCancel";
}

// A cancel travels through the same signal as a login, with code 1 and all other values empty.
// User and password are typed first to show that they are not passed along with the cancel.
void TestSettings::loginCancel()
{
    QFETCH(QString, button);
    settings *dialog = open(settings::CloudLogin);
    QSignalSpy result(dialog, &settings::c_loginResult);
    QSignalSpy ended(dialog, &QObject::destroyed);
    QTest::keyClicks(part<QLineEdit>(dialog, "txtCUser"), QStringLiteral("jordan.lee"));
    QTest::keyClicks(part<QLineEdit>(dialog, "txtCPass"), QStringLiteral("secret"));

    QTest::mouseClick(part<QPushButton>(dialog, button.toLatin1().constData()), Qt::LeftButton);

    QCOMPARE(result.count(), 1);
    const QList<QVariant> args = result.first();
    QCOMPARE(args.at(0).toInt(), 1);
    QCOMPARE(args.at(1).toString(), QString());
    QCOMPARE(args.at(2).toString(), QString());
    QCOMPARE(args.at(3).toString(), QString());
    QCOMPARE(args.at(4).toBool(), false);
    // The login loop decides what a cancel means; the dialog does not end itself.
    QCOMPARE(ended.count(), 0);
}

void TestSettings::loginPreload_data()
{
    // The three settings are QVariants so that an invalid one can stand for a key that is not
    // stored at all.
    QTest::addColumn<QVariant>("autologon");
    QTest::addColumn<QVariant>("loggedOnce");
    QTest::addColumn<QVariant>("autoLoginDefault");
    QTest::addColumn<bool>("checked");

    const QVariant none;
    QTest::newRow("nothing stored") << none << none << none << false;
    QTest::newRow("remembered before") << QVariant(true) << none << none << true;
    QTest::newRow("administrator default, new user")
        << QVariant(false) << QVariant(false) << QVariant(true) << true;
    // The administrator's default counts only until the user has logged in once. After that the
    // user's own stored choice, here false, wins.
    QTest::newRow("administrator default, user logged in once")
        << QVariant(false) << QVariant(true) << QVariant(true) << false;
    // Settings may hold the flag as text, so "TRUE" in capitals has to be understood as true.
    QTest::newRow("administrator default as text")
        << none << none << QVariant(QStringLiteral("TRUE")) << true;
}

void TestSettings::loginPreload()
{
    QFETCH(QVariant, autologon);
    QFETCH(QVariant, loggedOnce);
    QFETCH(QVariant, autoLoginDefault);
    QFETCH(bool, checked);

    // Writing an invalid QVariant is not the same as leaving the key out, so absent values are
    // skipped.
    if (autologon.isValid())
        userSettings->setValue(ConfigKey::AutoLogon, autologon);
    if (loggedOnce.isValid())
        userSettings->setValue(ConfigKey::LoggedOnce, loggedOnce);
    if (autoLoginDefault.isValid())
        configSettings->setValue(ConfigKey::AutoLogin, autoLoginDefault);
    configSettings->setValue(ConfigKey::CustomerId, QStringLiteral("1001"));

    settings *dialog = open(settings::CloudLogin);
    QCOMPARE(part<QCheckBox>(dialog, "chkCRemLogin")->isChecked(), checked);
    QCOMPARE(part<QLineEdit>(dialog, "txtCCust")->text(), QStringLiteral("1001"));

    // With the customer ID preloaded, typing the user and password is enough.
    QSignalSpy result(dialog, &settings::c_loginResult);
    QTest::keyClicks(part<QLineEdit>(dialog, "txtCUser"), QStringLiteral("jordan.lee"));
    QTest::keyClicks(part<QLineEdit>(dialog, "txtCPass"), QStringLiteral("pw"));
    QTest::keyClick(part<QLineEdit>(dialog, "txtCPass"), Qt::Key_Return);
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.first().at(3).toString(), QStringLiteral("1001"));
    // The box was not clicked, so the preloaded tick itself has to arrive in the login result.
    QCOMPARE(result.first().at(4).toBool(), checked);
}

// Records the focused widget's name before each Tab. Seven rounds give seven names, from the user
// field to the close cross; where the last Tab leads is not checked.
void TestSettings::loginTabOrder()
{
    settings *dialog = open(settings::CloudLogin);
    part<QLineEdit>(dialog, "txtCUser")->setFocus();
    QStringList visited;
    for (int i = 0; i < 7; ++i) {
        visited << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    QCOMPARE(visited,
        QStringList({ QStringLiteral("txtCUser"), QStringLiteral("txtCPass"), QStringLiteral("txtCCust"),
            QStringLiteral("chkCRemLogin"), QStringLiteral("btnCLogOK"), QStringLiteral("btnCLogCancel"),
            QStringLiteral("btnCommonCancel") }));
}

// ---- User options ----

void TestSettings::userOptionsSave_data()
{
    QTest::addColumn<bool>("rememberBefore");
    QTest::addColumn<bool>("remember");
    QTest::newRow("remember the login") << false << true;
    QTest::newRow("keep remembering") << true << true;
    QTest::newRow("stop remembering") << true << false;
}

// Saves the options page and then looks at four places: the user's settings, the keychain, the raw
// settings file and the log. Only a ticked remember box may replace the stored ticket and user
// name.
void TestSettings::userOptionsSave()
{
    QFETCH(bool, rememberBefore);
    QFETCH(bool, remember);

    const QString oldTicket = QStringLiteral("rt-old-5b1f0c2e");
    const QString newTicket = QStringLiteral("rt-new-9d47aa31-e2f8-4c61");
    // Puts a known ticket into the keychain first. The final comparison can then tell "left alone"
    // from "replaced", and a keychain that does not work shows up here instead of further down.
    QVERIFY(RefreshTicketStore::store(oldTicket));
    userSettings->setValue(ConfigKey::ClientName, QStringLiteral("previous.user"));
    userSettings->setValue(ConfigKey::AutoLogon, rememberBefore);
    userSettings->setValue(ConfigKey::SmallPopup, true);
    userSettings->setValue(ConfigKey::Flashing, true);
    // The session holds a newer ticket and user than the stores do. Saving with the box ticked has
    // to carry both over.
    m_session->cloud().refreshTicket = newTicket;
    state().loginUser = QStringLiteral("jordan.lee");

    LogCapture log;
    settings *dialog = open(settings::UserOptions);
    auto *small = part<QCheckBox>(dialog, "chkSmallNote");
    auto *rememberBox = part<QCheckBox>(dialog, "chkLoginRemember_2");
    auto *mute = part<QCheckBox>(dialog, "chkMuteSound");
    auto *flash = part<QCheckBox>(dialog, "chkFlash");
    // The page must first show what is stored: small popups and flashing on, and muting off
    // because that key was never written.
    QVERIFY(small->isChecked());
    QCOMPARE(rememberBox->isChecked(), rememberBefore);
    QVERIFY(!mute->isChecked());
    QVERIFY(flash->isChecked());

    // Each click flips a box: the small popup goes from on to off and muting from off to on.
    // Flashing is left alone to show that an untouched option keeps its value.
    clickBox(small);
    clickBox(mute);
    // A click toggles, so the box is clicked only when the wanted state differs from the shown
    // one.
    if (remember != rememberBefore)
        clickBox(rememberBox);
    QSignalSpy ended(dialog, &QObject::destroyed);
    QTest::mouseClick(part<QPushButton>(dialog, "btnUserOK"), Qt::LeftButton);

    QVERIFY(ended.count() >= 1);
    runDeferredDeletes();
    QVERIFY(!m_dialog);

    // Writes pending changes out, so that the file read further down holds what was saved.
    userSettings->sync();
    QCOMPARE(userSettings->value(ConfigKey::SmallPopup).toBool(), false);
    QCOMPARE(userSettings->value(ConfigKey::Muted).toBool(), true);
    QCOMPARE(userSettings->value(ConfigKey::Flashing).toBool(), true);
    QCOMPARE(userSettings->value(ConfigKey::AutoLogon).toBool(), remember);
    // The ticket sits in the keychain; the native store holds only the marker.
    QCOMPARE(userSettings->value(ConfigKey::RefreshTicket).toString(), RefreshTicketStore::marker());
    // Unticking does not erase the ticket: the keychain keeps the old one, and the client name
    // stays "previous.user".
    QCOMPARE(RefreshTicketStore::load(), remember ? newTicket : oldTicket);
    QCOMPARE(userSettings->value(ConfigKey::ClientName).toString(),
        remember ? QStringLiteral("jordan.lee") : QStringLiteral("previous.user"));
    // Reads the file's bytes directly, past the settings interface, so that a ticket written under
    // whatever key would be found.
    QFile native(userSettings->fileName());
    QVERIFY(native.open(QIODevice::ReadOnly));
    QVERIFY(!native.readAll().contains(newTicket.toUtf8()));
    QVERIFY(!log.contains(newTicket));
    QCOMPARE(log.contains(QStringLiteral("Saving auto login")), remember);
}

// The person's "every screen" choice: offered only where the installation turns popups on every
// screen on, ticked until unticked, and kept untouched while it is not offered.
void TestSettings::allScreensOption_data()
{
    QTest::addColumn<bool>("installation"); // s_allscreens
    QTest::addColumn<QVariant>("stored"); // u_allscreens before
    QTest::addColumn<bool>("click");
    QTest::addColumn<bool>("offered");
    // Compared only where the box is offered; in the "not offered" rows the value has no effect.
    QTest::addColumn<bool>("tickedBefore");
    QTest::addColumn<QVariant>("storedAfter");
    QTest::addColumn<bool>("wanted"); // popups on every screen afterwards

    // With the option hidden, pressing OK must not write the key: the value stays invalid instead
    // of becoming true or false.
    QTest::newRow("installation off: not offered")
        << false << QVariant() << false << false << true << QVariant() << false;
    QTest::newRow("installation off: an earlier choice kept")
        << false << QVariant(false) << false << false << false << QVariant(false) << false;
    // Pressing OK with the box ticked by default stores true, although the person never touched
    // it.
    QTest::newRow("installation on: ticked until unticked")
        << true << QVariant() << false << true << true << QVariant(true) << true;
    QTest::newRow("installation on: the person unticks")
        << true << QVariant() << true << true << true << QVariant(false) << false;
    QTest::newRow("installation on: the person ticks again")
        << true << QVariant(false) << true << true << false << QVariant(true) << true;
}

void TestSettings::allScreensOption()
{
    QFETCH(bool, installation);
    QFETCH(QVariant, stored);
    QFETCH(bool, click);
    QFETCH(bool, offered);
    QFETCH(bool, tickedBefore);
    QFETCH(QVariant, storedAfter);
    QFETCH(bool, wanted);

    configSettings->setValue(ConfigKey::AllScreens, installation);
    if (stored.isValid())
        userSettings->setValue(ConfigKey::UserAllScreens, stored);
    settings *dialog = open(settings::UserOptions);
    auto *box = part<QCheckBox>(dialog, "chkAllScreens");
    QCOMPARE(box->isVisible(), offered);
    if (offered) {
        QCOMPARE(box->isChecked(), tickedBefore);
        // Inside the page, clear of the other options and of the ADVANCED button.
        const QRect area = box->geometry();
        // geometry() is relative to a widget's own parent, so this comparison is meaningful as
        // long as the three widgets share one parent.
        for (const char *other : { "chkFlash", "btnAdvancedSettings" })
            QVERIFY(!area.intersects(part<QWidget>(dialog, other)->geometry()));
        QVERIFY(box->parentWidget()->rect().contains(area));
    }
    if (click)
        clickBox(box);
    QTest::mouseClick(part<QPushButton>(dialog, "btnUserOK"), Qt::LeftButton);
    runDeferredDeletes();
    QVERIFY(!m_dialog);

    const QVariant after = userSettings->value(ConfigKey::UserAllScreens);
    // Whether the key exists is checked apart from its value, because toBool() turns a missing key
    // into false as well.
    QCOMPARE(after.isValid(), storedAfter.isValid());
    if (storedAfter.isValid())
        QCOMPARE(after.toBool(), storedAfter.toBool());
    // The final effect combines both settings: popups go to every screen only when the
    // installation allows it and the person has not unticked it.
    QCOMPARE(AlertDispatch::allScreensWanted(), wanted);
}

// ---- Location ----

void TestSettings::locationPreselection_data()
{
    QTest::addColumn<QString>("siteId");
    QTest::addColumn<QString>("locationId");
    QTest::addColumn<bool>("forced");
    QTest::addColumn<QString>("shownSite");
    QTest::addColumn<QStringList>("locations");
    QTest::addColumn<QString>("shownLocation");
    QTest::addColumn<bool>("okEnabled");

    const QStringList south = { QStringLiteral("Cafeteria"), QStringLiteral("Kitchen") };
    const QStringList north = { QStringLiteral("Library"), QStringLiteral("Gymnasium") };
    QTest::newRow("current site and location")
        << "13"
        << "41" << false << "South Campus" << south << "Kitchen" << true;
    // Site 12 is known but location 99 is not. The site stays selected with its locations listed,
    // and OK waits for a new location.
    QTest::newRow("location no longer at its site")
        << "12"
        << "99" << false << "North Campus" << north << "" << false;
    // An unknown site selects nothing and lists no locations, although location 34 does exist at
    // another site.
    QTest::newRow("site no longer listed") << "99"
                                           << "34" << false << "" << QStringList() << "" << false;
    // A forced choice ignores the current site and location even though both are valid. The
    // locations given in this row are not compared, because the test skips that check when forced.
    QTest::newRow("forced choice") << "13"
                                   << "41" << true << "" << south << "" << false;
}

void TestSettings::locationPreselection()
{
    QFETCH(QString, siteId);
    QFETCH(QString, locationId);
    QFETCH(bool, forced);
    QFETCH(QString, shownSite);
    QFETCH(QStringList, locations);
    QFETCH(QString, shownLocation);
    QFETCH(bool, okEnabled);

    state().currentSite.id = siteId;
    state().currentLocation.id = locationId;
    settings *dialog = open(settings::Location);
    // The second argument forces a choice. The third, false here, asks for the notice about a
    // changed list, which locationChangedListNotice covers.
    dialog->populateDropDowns(siteId, forced, false);

    auto *sites = part<QComboBox>(dialog, "cmbSites");
    auto *locationBox = part<QComboBox>(dialog, "cmbLocations");
    QCOMPARE(sites->count(), 3);
    QCOMPARE(sites->currentText(), shownSite);
    // Collects the entries as shown, so their order is checked too and not only their number.
    QStringList listed;
    for (int i = 0; i < locationBox->count(); ++i)
        listed << locationBox->itemText(i);
    if (!forced)
        QCOMPARE(listed, locations);
    QCOMPARE(locationBox->isEnabled(), !forced);
    if (!forced)
        QCOMPARE(locationBox->currentText(), shownLocation);
    QCOMPARE(part<QPushButton>(dialog, "btnLocationOK")->isEnabled(), okEnabled);
    // A forced choice cannot be put off.
    QCOMPARE(part<QPushButton>(dialog, "btnLocationCancel")->isEnabled(), !forced);
    QCOMPARE(part<QPushButton>(dialog, "btnCommonCancel")->isVisible(), !forced);
    QCOMPARE(pageName(dialog), QStringLiteral("location"));
}

void TestSettings::locationChosenByKeyboard_data()
{
    QTest::addColumn<bool>("forced");
    QTest::addColumn<QString>("siteId");
    QTest::addColumn<QString>("locationName");
    QTest::newRow("unforced, from North Campus") << false << "13"
                                                 << "Cafeteria";
    QTest::newRow("forced, from no site") << true << "12"
                                          << "Library";
}

// The current location 99 is not in the list, so no location is preselected and OK starts from a
// site alone. Choosing a site must fill the second box, and only choosing a location may enable
// OK.
void TestSettings::locationChosenByKeyboard()
{
    QFETCH(bool, forced);
    QFETCH(QString, siteId);
    QFETCH(QString, locationName);

    state().currentSite = state().siteList.at(0);
    state().currentLocation
        = location { QStringLiteral("99"), QStringLiteral("Old Wing"), QStringLiteral("12") };
    settings *dialog = open(settings::Location);
    dialog->populateDropDowns(state().currentSite.id, forced, false);
    auto *sites = part<QComboBox>(dialog, "cmbSites");
    auto *locationBox = part<QComboBox>(dialog, "cmbLocations");
    auto *ok = part<QPushButton>(dialog, "btnLocationOK");

    // Unforced, the box stands on North Campus and Down leads to South Campus (13). Forced,
    // nothing is selected, so the same key lands on the first entry, North Campus (12).
    QTest::keyClick(sites, Qt::Key_Down);
    QCOMPARE(sites->currentData().toString(), siteId);
    QVERIFY(locationBox->isEnabled());
    QVERIFY(!ok->isEnabled()); // a site alone is not a choice
    // The new list starts with no selection, so Down takes its first entry: Cafeteria for site 13,
    // Library for site 12.
    QTest::keyClick(locationBox, Qt::Key_Down);
    QCOMPARE(locationBox->currentText(), locationName);
    QVERIFY(ok->isEnabled());

    QString chosenSite;
    QString chosenLocation;
    connect(dialog, &settings::LocationSet, this, [&](const site &s, const location &l) {
        chosenSite = s.id;
        chosenLocation = l.name;
    });
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(chosenSite, siteId);
    QCOMPARE(chosenLocation, locationName);
}

void TestSettings::locationOkRemembers_data()
{
    QTest::addColumn<QString>("rememberedBefore");
    QTest::addColumn<bool>("clickRemember");
    QTest::addColumn<QString>("remembered");

    // The stored text is site id, site name, location id and location name, joined by tildes.
    const QString choice = QStringLiteral("13~South Campus~41~Kitchen");
    QTest::newRow("remember ticked") << "" << true << choice;
    QTest::newRow("not remembered") << "" << false << "";
    // The remembered place differs from the current one, so the row shows that pressing OK
    // replaces it with the new choice and does not merely keep the old text.
    QTest::newRow("remembered before, kept") << "12~North Campus~34~Library" << false << choice;
    QTest::newRow("remembered before, unticked") << "12~North Campus~34~Library" << true << "";
}

void TestSettings::locationOkRemembers()
{
    QFETCH(QString, rememberedBefore);
    QFETCH(bool, clickRemember);
    QFETCH(QString, remembered);

    if (!rememberedBefore.isEmpty())
        userSettings->setValue(ConfigKey::RememberedLocation, rememberedBefore);
    // South Campus and Kitchen, the pair that the choice text in the data table describes.
    state().currentSite = state().siteList.at(1);
    state().currentLocation = state().locationList.at(3);
    settings *dialog = open(settings::Location);
    dialog->populateDropDowns(state().currentSite.id, false, false);
    auto *rememberBox = part<QCheckBox>(dialog, "chkLocationRemember");
    // A remembered location ticks the box beforehand, so the click in the last row unticks it.
    QCOMPARE(rememberBox->isChecked(), !rememberedBefore.isEmpty());
    if (clickRemember)
        clickBox(rememberBox);

    // One list for both signals keeps their order. Two separate counters could not show that the
    // choice came before the end.
    QStringList events;
    QObject listener; // drops the connection with this test's locals
    connect(dialog, &QObject::destroyed, &listener, [&] { events << QStringLiteral("ended"); });
    QList<QPair<site, location>> chosen;
    connect(dialog, &settings::LocationSet, this, [&](const site &s, const location &l) {
        events << QStringLiteral("chosen");
        chosen.append(qMakePair(s, l));
    });
    QTest::mouseClick(part<QPushButton>(dialog, "btnLocationOK"), Qt::LeftButton);

    QCOMPARE(chosen.size(), 1);
    QCOMPARE(chosen.first().first.id, QStringLiteral("13"));
    // The chosen site arrives complete: its third list value comes along in sclih, not only the id
    // and the name.
    QCOMPARE(chosen.first().first.sclih, QStringLiteral("10.0.13.5:4040"));
    QCOMPARE(chosen.first().second.id, QStringLiteral("41"));
    QCOMPARE(chosen.first().second.siteid, QStringLiteral("13"));
    // Gone or going: a nested wait after the choice may already have run its deferred deletion.
    QVERIFY(!m_dialog || !m_dialog->isVisible());
    // A chosen location must not also look like a dialog closed without a choice: the page goes only
    // after its choice was announced.
    runDeferredDeletes();
    QVERIFY(!m_dialog);
    QVERIFY(!events.isEmpty());
    QCOMPARE(events.first(), QStringLiteral("chosen"));
    QCOMPARE(events.count(QStringLiteral("chosen")), 1);
    QVERIFY(events.contains(QStringLiteral("ended")));

    userSettings->sync();
    // Choosing not to remember still writes the key, with an empty text. A cancelled page leaves
    // it absent, as locationCancel checks.
    QVERIFY(userSettings->contains(ConfigKey::RememberedLocation));
    QCOMPARE(userSettings->value(ConfigKey::RememberedLocation).toString(), remembered);
}

// With the third argument set, the dialog first shows the warning page although it was opened on
// the location card. btnResetLocation then leads on to the location page, where the choice is
// still forced and the cross stays hidden.
void TestSettings::locationChangedListNotice()
{
    settings *dialog = open(settings::Location);
    dialog->populateDropDowns(QString(), true, true);
    QCOMPARE(pageName(dialog), QStringLiteral("adminlogin"));
    QCOMPARE(title(dialog), QStringLiteral("WARNING"));
    QVERIFY(!part<QPushButton>(dialog, "btnCommonCancel")->isVisible());

    QTest::mouseClick(part<QPushButton>(dialog, "btnResetLocation"), Qt::LeftButton);
    QCOMPARE(pageName(dialog), QStringLiteral("location"));
    QCOMPARE(title(dialog), QStringLiteral("Set Location"));
    QCOMPARE(part<QComboBox>(dialog, "cmbSites")->count(), 3);
    QVERIFY(!part<QPushButton>(dialog, "btnCommonCancel")->isVisible());
}

void TestSettings::locationCancel()
{
    state().currentSite = state().siteList.at(0);
    state().currentLocation = state().locationList.at(0);
    settings *dialog = open(settings::Location);
    dialog->populateDropDowns(state().currentSite.id, false, false);
    QSignalSpy ended(dialog, &QObject::destroyed);
    int chosen = 0;
    // The lambda takes no arguments because only the number of choices matters here.
    connect(dialog, &settings::LocationSet, this, [&] { ++chosen; });

    QTest::mouseClick(part<QPushButton>(dialog, "btnLocationCancel"), Qt::LeftButton);
    QVERIFY(ended.count() >= 1);
    QCOMPARE(chosen, 0);
    QVERIFY(!userSettings->contains(ConfigKey::RememberedLocation));
}

// The location page as the session sees it: exactly one answer, and a choice is never also a refusal,
// although the page goes (and says so) right after it.
void TestSettings::locationPageAnswersOnce_data()
{
    QTest::addColumn<bool>("forced");
    QTest::addColumn<QString>("action"); // "ok", "cancel", "cross", "close" or "escape"
    QTest::addColumn<QString>("answer"); // "picked", "refused" or "" for none yet
    QTest::addColumn<bool>("stays");

    QTest::newRow("OK") << false << "ok"
                        << "picked" << false;
    QTest::newRow("CANCEL") << false << "cancel"
                            << "refused" << false;
    QTest::newRow("cross") << false << "cross"
                           << "refused" << false;
    QTest::newRow("closed") << false << "close"
                            << "refused" << false;
    QTest::newRow("Escape") << false << "escape"
                            << "" << true;
    // The person must choose: only OK ends a forced choice.
    QTest::newRow("forced, OK") << true << "ok"
                                << "picked" << false;
    QTest::newRow("forced, closed") << true << "close"
                                    << "" << true;
    QTest::newRow("forced, Escape") << true << "escape"
                                    << "" << true;
}

// Asks through DialogPrompts instead of opening the dialog itself, and records both callbacks in
// one list. A second answer, or one of the wrong kind, makes the list differ from the expected
// one.
void TestSettings::locationPageAnswersOnce()
{
    QFETCH(bool, forced);
    QFETCH(QString, action);
    QFETCH(QString, answer);
    QFETCH(bool, stays);

    state().currentSite = state().siteList.at(1);
    state().currentLocation = state().locationList.at(3);
    QWidget host;
    auto *prompts = new DialogPrompts(
        &host, [](int, int) { return QPoint(300, 300); }, [](int, int) { return QPoint(300, 300); });
    prompts->setSession(m_session.data());

    QStringList answers;
    SessionPrompts::LocationQuestion question;
    // Unforced rows start with site 13 and location 41 preselected, so OK can be pressed at once.
    question.currentSiteId = state().currentSite.id;
    question.forced = forced;
    prompts->askLocation(
        question,
        [&](const site &s, const location &l) {
            answers << QStringLiteral("picked:") + s.id + QLatin1Char('/') + l.id;
        },
        [&] { answers << QStringLiteral("refused"); });
    // askLocation() returns while the page is still open and answers later through the callbacks,
    // so the page can be looked up directly without a timer.
    QPointer<settings> page = host.findChild<settings *>();
    QVERIFY(page);
    QVERIFY(page->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(page));

    if (forced) {
        // A forced choice starts from nothing.
        QTest::keyClick(part<QComboBox>(page, "cmbSites"), Qt::Key_Down);
        // Each box starts without a selection and Down takes the first entry: site 12, then its
        // location 34. That is why the forced answer reads 12/34 and the unforced one 13/41.
        QTest::keyClick(part<QComboBox>(page, "cmbLocations"), Qt::Key_Down);
    }
    if (action == QLatin1String("ok"))
        QTest::mouseClick(part<QPushButton>(page, "btnLocationOK"), Qt::LeftButton);
    else if (action == QLatin1String("cancel"))
        QTest::mouseClick(part<QPushButton>(page, "btnLocationCancel"), Qt::LeftButton);
    else if (action == QLatin1String("cross"))
        QTest::mouseClick(part<QPushButton>(page, "btnCommonCancel"), Qt::LeftButton);
    else if (action == QLatin1String("close"))
        page->close();
    else
        QTest::keyClick(page->focusWidget() ? page->focusWidget() : page.data(), Qt::Key_Escape);
    // Finishes a deletion that has begun, because the page announces its end once more from its
    // destructor. Only now can a second, unwanted answer be ruled out.
    runDeferredDeletes();

    QStringList expected;
    if (answer == QLatin1String("picked"))
        expected << (forced ? QStringLiteral("picked:12/34") : QStringLiteral("picked:13/41"));
    else if (!answer.isEmpty())
        expected << answer;
    QCOMPARE(answers, expected);
    QCOMPARE(!page.isNull(), stays);
    if (stays) {
        QVERIFY(page->isVisible());
        // Used for pages that withstood closing or Escape. Deleting one from outside must still
        // give the waiting session its one answer.
        delete page;
        // Gone now without a choice: that is the refusal.
        QCOMPARE(answers, QStringList { QStringLiteral("refused") });
    }
}

// ---- Exit, fatal, notices ----

void TestSettings::exitCard_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("action"); // "yes", "enter" or "no"
    // RequestExit is expected. The dialog does not end itself in that case, so no row has both
    // exits and ends set.
    QTest::addColumn<bool>("exits");
    QTest::addColumn<bool>("ends");

    const QString password = QStringLiteral("Fire-Drill-7");
    QTest::newRow("no password, YES") << ""
                                      << ""
                                      << "yes" << true << false;
    QTest::newRow("no password, NO") << ""
                                     << ""
                                     << "no" << false << true;
    QTest::newRow("password, nothing typed") << password << ""
                                             << "yes" << false << false;
    QTest::newRow("password, wrong case") << password << "fire-drill-7"
                                          << "yes" << false << false;
    // The typed text begins with the right password, so comparing only the first characters would
    // let it pass.
    QTest::newRow("password, longer") << password << "Fire-Drill-77"
                                      << "enter" << false << false;
    QTest::newRow("password, OK") << password << password << "yes" << true << false;
    QTest::newRow("password, Enter") << password << password << "enter" << true << false;
    // CANCEL is not an exit even when the right password stands in the field.
    QTest::newRow("password, CANCEL") << password << password << "no" << false << true;
}

// Covers the card in both forms: a plain question with YES and NO, and a password check with OK
// and CANCEL. The session's exit password alone decides which form appears.
void TestSettings::exitCard()
{
    QFETCH(QString, password);
    QFETCH(QString, typed);
    QFETCH(QString, action);
    QFETCH(bool, exits);
    QFETCH(bool, ends);

    state().client.exitPassword = password;
    LogCapture log;
    settings *dialog = open(settings::Exit);
    auto *box = part<QLineEdit>(dialog, "txtPasswordBox");
    auto *yes = part<QPushButton>(dialog, "btnExitYes");
    auto *no = part<QPushButton>(dialog, "btnExitNo");
    QCOMPARE(box->isVisible(), !password.isEmpty());
    QCOMPARE(yes->text(), password.isEmpty() ? QStringLiteral("YES") : QStringLiteral("OK"));
    QCOMPARE(no->text(), password.isEmpty() ? QStringLiteral("NO") : QStringLiteral("CANCEL"));
    QCOMPARE(box->echoMode(), QLineEdit::Password);

    QSignalSpy exit(dialog, &settings::RequestExit);
    QSignalSpy ended(dialog, &QObject::destroyed);
    // Rows without a password type nothing, so no keys are sent to the hidden field.
    QTest::keyClicks(box, typed);
    if (action == QLatin1String("enter"))
        QTest::keyClick(box, Qt::Key_Return);
    else
        QTest::mouseClick(action == QLatin1String("yes") ? yes : no, Qt::LeftButton);

    QCOMPARE(exit.count(), exits ? 1 : 0);
    if (exits)
        QCOMPARE(exit.first().first().toBool(), false);
    QCOMPARE(ended.count() > 0, ends);
    // Neither exit nor end means the password was refused: the card has to stay open for another
    // try.
    if (!exits && !ends) {
        QVERIFY(dialog->isVisible());
        QCOMPARE(pageName(dialog), QStringLiteral("exitpage"));
        // A refused password is said under the field, which is cleared; typing again clears the line.
        auto *wrong = part<QLabel>(dialog, "lblExitPasswordWrong");
        QCOMPARE(wrong->isVisible(), !password.isEmpty());
        if (!password.isEmpty()) {
            QVERIFY(box->text().isEmpty());
            QTest::keyClicks(box, QStringLiteral("F"));
            QVERIFY(!wrong->isVisible());
        }
    }
    if (!password.isEmpty())
        QVERIFY(!log.contains(password));
    // Wrong entries are kept out of the log too, since a near miss such as "fire-drill-7" would
    // give much of the password away.
    if (!typed.isEmpty())
        QVERIFY(!log.contains(typed));
}

void TestSettings::fatalCardEndsModalRun()
{
    // The fatal-error procedure runs the card modally and ends the program when it returns.
    m_dialog = new settings(nullptr, settings::Fatal, m_session.data());
    // open() is not used, because it would show the dialog without blocking; here exec() shows it.
    // Setting m_dialog by hand still lets cleanup() remove it.
    settings *dialog = m_dialog;
    dialog->setFatalError(QStringLiteral("No Groups Assigned"));
    QCOMPARE(part<QLabel>(dialog, "errorDetails")->text(), QStringLiteral("No Groups Assigned"));
    QSignalSpy ended(dialog, &QObject::destroyed);

    bool clicked = false;
    // Runs once exec() has started its event loop. With the dialog as context, the timer is
    // dropped if the dialog goes first.
    QTimer::singleShot(0, dialog, [&] {
        // Escape first: it must not end the run.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::mouseClick(part<QPushButton>(dialog, "btnExitNo_2"), Qt::LeftButton);
        clicked = true;
    });
    // Ends a run that the button failed to end. The value 42 serves as a mark, so the check after
    // exec() can tell this way out from the button's.
    QTimer::singleShot(5000, dialog, [dialog] { dialog->done(42); });
    const int result = dialog->exec();

    QVERIFY(clicked);
    QVERIFY(result != 42);
    QVERIFY(ended.count() >= 1);
}

void TestSettings::autoLoginFailCard()
{
    // The login loop turns its open login box into the notice.
    settings *dialog = open(settings::CloudLogin);
    // Switches the card on the living dialog. Title, logo, cross and dragging all have to follow,
    // or the notice would keep parts of the login box.
    dialog->setCard(settings::AutoLoginFail);
    QCOMPARE(title(dialog), QStringLiteral("Autologin Error"));
    QVERIFY(!part<QLabel>(dialog, "lblVLogo")->isVisible());
    QVERIFY(!part<QPushButton>(dialog, "btnCommonCancel")->isVisible());
    QVERIFY(!dialog->isDraggable());
    QVERIFY(!part<QLabel>(dialog, "recvOnlyLabel")->isVisible());

    QSignalSpy ack(dialog, &settings::comAck);
    QSignalSpy exit(dialog, &settings::RequestExit);
    QSignalSpy ended(dialog, &QObject::destroyed);
    // Dismissing only acknowledges the notice. It neither asks to exit nor ends the dialog, which
    // is needed again for the manual login below.
    QTest::mouseClick(part<QPushButton>(dialog, "autoLoginFail_Dismiss"), Qt::LeftButton);
    QCOMPARE(ack.count(), 1);
    QCOMPARE(exit.count(), 0);
    QCOMPARE(ended.count(), 0);

    // Back to the login box for the manual login.
    dialog->setCard(settings::CloudLogin);
    QVERIFY(part<QLabel>(dialog, "lblVLogo")->isVisible());
    QVERIFY(dialog->isDraggable());
}

void TestSettings::alreadyLoggedInCard()
{
    settings *dialog = open(settings::AlreadyLoggedIn);
    QSignalSpy answer(dialog, &settings::forceLogoutResult);
    auto *loading = part<QLabel>(dialog, "aL_loadLabel");
    auto *failed = part<QLabel>(dialog, "lblLogoutLoginFail");

    QTest::mouseClick(part<QPushButton>(dialog, "alreadyLoggedIn_Logout"), Qt::LeftButton);
    QCOMPARE(answer.count(), 1);
    QCOMPARE(answer.at(0).at(0).toBool(), true);
    QVERIFY(loading->isVisible());

    // An empty text takes the loading sign away without showing an empty message line.
    dialog->forceLogoutFailed(QString());
    QVERIFY(!loading->isVisible());
    QVERIFY(!failed->isVisible());

    QTest::mouseClick(part<QPushButton>(dialog, "alreadyLoggedIn_Logout"), Qt::LeftButton);
    dialog->forceLogoutFailed(QStringLiteral("Logout refused by the server"));
    QVERIFY(!loading->isVisible());
    QVERIFY(failed->isVisible());
    QCOMPARE(failed->text(), QStringLiteral("Logout refused by the server"));

    QTest::mouseClick(part<QPushButton>(dialog, "alreadyLoggedIn_Dismiss"), Qt::LeftButton);
    // Three answers in all: two clicks on the logout button, each true, and the dismissal, which
    // is false.
    QCOMPARE(answer.count(), 3);
    QCOMPARE(answer.at(2).at(0).toBool(), false);
}

// The handler's answer is shown as it came: a person sees its characters, not markup rendered from it.
void TestSettings::forceLogoutFailureShownAsTyped_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("words") << QStringLiteral("Logout refused by the server");
    QTest::newRow("bold markup") << QStringLiteral("<b>Refused</b> by policy");
    QTest::newRow("link") << QStringLiteral("<a href=\"https://127.0.0.1/\">details</a>");
    // Shown as typed, this takes 15 characters; rendered as markup it would shrink to the 11 of
    // "Tom & Jerry". The width check in the test relies on that difference.
    QTest::newRow("entity") << QStringLiteral("Tom &amp; Jerry");
    QTest::newRow("image") << QStringLiteral("<img src=\":/icons/loading.gif\">");
}

void TestSettings::forceLogoutFailureShownAsTyped()
{
    QFETCH(QString, text);

    settings *dialog = open(settings::AlreadyLoggedIn);
    auto *failed = part<QLabel>(dialog, "lblLogoutLoginFail");
    QTest::mouseClick(part<QPushButton>(dialog, "alreadyLoggedIn_Logout"), Qt::LeftButton);
    dialog->forceLogoutFailed(text);

    QVERIFY(failed->isVisible());
    // A QLabel's default format guesses whether a text is markup, so the format has to be set to
    // plain text explicitly.
    QCOMPARE(failed->textFormat(), Qt::PlainText);
    QCOMPARE(failed->text(), text);
    // Laid out as the characters given: rendered markup would need less room than its source.
    QVERIFY(failed->sizeHint().width() >= failed->fontMetrics().horizontalAdvance(text));
    QVERIFY(!part<QLabel>(dialog, "aL_loadLabel")->isVisible());
}

// ---- Advanced options gate ----

void TestSettings::advancedPasswordGate_data()
{
    QTest::addColumn<QString>("expected"); // the options password the service set
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("enter");
    QTest::addColumn<bool>("opens");

    const QString password = QStringLiteral("Adm1n Only");
    QTest::newRow("nothing typed") << password << "" << false << false;
    QTest::newRow("wrong") << password << "admin" << true << false;
    // The entry is compared as typed, without trimming, so one trailing space is enough to refuse
    // it.
    QTest::newRow("right but one space more") << password << "Adm1n Only " << false << false;
    QTest::newRow("right, OK") << password << "Adm1n Only" << false << true;
    QTest::newRow("right, Enter") << password << "Adm1n Only" << true << true;
    // No password set by the service opens nothing, not even for an empty entry.
    QTest::newRow("none set, nothing typed") << QString() << "" << false << false;
}

// Goes to the password page through the ADVANCED button, as a person would, then checks one of two
// outcomes: the options window replaces the dialog on screen, or the page stays with an error line
// and a cleared field.
void TestSettings::advancedPasswordGate()
{
    QFETCH(QString, expected);
    QFETCH(QString, typed);
    QFETCH(bool, enter);
    QFETCH(bool, opens);

    state().client.clientOptionsPassword = expected;
    LogCapture log;
    settings *dialog = open(settings::UserOptions);
    QTest::mouseClick(part<QPushButton>(dialog, "btnAdvancedSettings"), Qt::LeftButton);
    QCOMPARE(pageName(dialog), QStringLiteral("advpasswordpage"));
    QCOMPARE(title(dialog), QStringLiteral("Advanced"));

    auto *box = part<QLineEdit>(dialog, "txtPasswordBox2");
    QCOMPARE(box->echoMode(), QLineEdit::Password);
    QTest::keyClicks(box, typed);
    if (enter)
        QTest::keyClick(box, Qt::Key_Return);
    else
        QTest::mouseClick(part<QPushButton>(dialog, "btnPasswordOk"), Qt::LeftButton);

    // The options window is searched for among the dialog's children, so a null result means that
    // it was not created at all.
    auto *options = dialog->findChild<advanced_options *>();
    QCOMPARE(options != nullptr, opens);
    QCOMPARE(dialog->advancedOptionsOpen(), opens);
    // While the options are open the settings dialog is hidden, not ended;
    // advancedOptionsCloseEndsDialog covers how it ends.
    QCOMPARE(dialog->isVisible(), !opens);
    if (opens) {
        QVERIFY(options->isVisible());
        // Although it is a child of the dialog, it has to be a window of its own. An embedded
        // child would be hidden together with its parent.
        QVERIFY(options->isWindow());
    } else {
        QCOMPARE(pageName(dialog), QStringLiteral("advpasswordpage"));
        QVERIFY(log.contains(QStringLiteral("Password error")));
        auto *wrong = part<QLabel>(dialog, "lblOptionsPasswordWrong");
        QVERIFY(wrong->isVisible());
        QVERIFY(box->text().isEmpty());
        // The error line belongs to the last attempt, so the first new character takes it away.
        QTest::keyClicks(box, QStringLiteral("A"));
        QVERIFY(!wrong->isVisible());
        // BACK returns to the options.
        QTest::mouseClick(part<QPushButton>(dialog, "btnPasswordBack"), Qt::LeftButton);
        QCOMPARE(pageName(dialog), QStringLiteral("userpage"));
        QCOMPARE(title(dialog), QStringLiteral("User Options"));
    }
    if (!expected.isEmpty())
        QVERIFY(!log.contains(state().client.clientOptionsPassword));
    if (!typed.isEmpty())
        QVERIFY(!log.contains(typed));
}

// Leaving the advanced options does not lead back to the password page: the button in the options
// window ends the hidden settings dialog, and its child window goes with it.
void TestSettings::advancedOptionsCloseEndsDialog()
{
    state().client.clientOptionsPassword = QStringLiteral("Adm1n Only");
    settings *dialog = open(settings::AdvancedPassword);
    QTest::keyClicks(part<QLineEdit>(dialog, "txtPasswordBox2"), state().client.clientOptionsPassword);
    QTest::keyClick(part<QLineEdit>(dialog, "txtPasswordBox2"), Qt::Key_Return);
    // Guarded, because the options window is deleted together with its parent and is asked about
    // once more at the end.
    QPointer<advanced_options> options = dialog->findChild<advanced_options *>();
    QVERIFY(options);
    QSignalSpy ended(dialog, &QObject::destroyed);

    QTest::mouseClick(part<QPushButton>(options, "btnAdvBack"), Qt::LeftButton);
    QVERIFY(ended.count() >= 1);
    // Destroyed already: only the guarded pointer may be asked.
    QVERIFY(!m_dialog || !m_dialog->advancedOptionsOpen());
    runDeferredDeletes();
    QVERIFY(!m_dialog);
    QVERIFY(!options);
}

// ---- Updates ----

void TestSettings::updateOfferAndProgress()
{
    settings *dialog = open(settings::UpdateOffer);
    QVERIFY(!part<QPushButton>(dialog, "btnCommonCancel")->isVisible());
    QString pageWhenInstalling;
    // Notes the page at the moment of the signal. The dialog has to switch to the progress page
    // before it announces the update, and a check after the click would come too late to show
    // that.
    connect(dialog, &settings::doUpdate, this, [&] { pageWhenInstalling = pageName(dialog); });
    QSignalSpy ended(dialog, &QObject::destroyed);
    QTest::mouseClick(part<QPushButton>(dialog, "updateInstall"), Qt::LeftButton);
    QCOMPARE(pageWhenInstalling, QStringLiteral("updateProg"));
    QVERIFY(ended.count() >= 1);
    // Removes the first dialog before open() puts the next one into m_dialog.
    runDeferredDeletes();

    // The download drives a fresh progress card.
    dialog = open(settings::UpdateProgress);
    auto *ok = part<QPushButton>(dialog, "UpdateOKButton");
    // OK stays disabled until the update has either finished or failed, so the card cannot be
    // confirmed halfway.
    QVERIFY(!ok->isEnabled());
    dialog->setProgress(40, QStringLiteral("Downloading"));
    QCOMPARE(part<QProgressBar>(dialog, "progressBar")->value(), 40);
    QCOMPARE(part<QLabel>(dialog, "statusLabel")->text(), QStringLiteral("Downloading"));
    // Reaching 100 is not taken as success by this test: updateOK() is called separately, and only
    // after it are the done label and the button checked.
    dialog->setProgress(100, QString());
    dialog->updateOK();
    QVERIFY(part<QLabel>(dialog, "updateDoneLabel")->isVisible());
    QVERIFY(!part<QLabel>(dialog, "UpdateFailLabel")->isVisible());
    QVERIFY(ok->isEnabled());

    QSignalSpy reboot(dialog, &settings::RequestReboot);
    QSignalSpy closed(dialog, &QObject::destroyed);
    QTest::mouseClick(ok, Qt::LeftButton);
    // Confirming a finished update asks for a restart once and then ends the card.
    QCOMPARE(reboot.count(), 1);
    QVERIFY(closed.count() >= 1);
}

// A failure replaces the status line with the reason, sets the bar back to 0 and enables OK. The
// label otherwise used for success then carries the advice to the person, including its leading
// space.
void TestSettings::updateFailure()
{
    settings *dialog = open(settings::UpdateProgress);
    dialog->setProgress(70, QStringLiteral("Verifying"));
    dialog->updateNotOK(QStringLiteral("Checksum mismatch"));
    QVERIFY(part<QLabel>(dialog, "UpdateFailLabel")->isVisible());
    QCOMPARE(part<QLabel>(dialog, "statusLabel")->text(), QStringLiteral("Checksum mismatch"));
    QCOMPARE(part<QLabel>(dialog, "updateDoneLabel")->text(),
        QStringLiteral(" Please contact your administrator."));
    QVERIFY(part<QLabel>(dialog, "updateDoneLabel")->isVisible());
    QCOMPARE(part<QProgressBar>(dialog, "progressBar")->value(), 0);
    QVERIFY(part<QPushButton>(dialog, "UpdateOKButton")->isEnabled());
}

// The two cards end differently. Putting an offer off only hides the dialog and leaves its
// deletion to the caller, while dismissing the notice about missing permission ends the dialog
// itself.
void TestSettings::updateOfferPutOff()
{
    settings *dialog = open(settings::UpdateOffer);
    QSignalSpy ended(dialog, &QObject::destroyed);
    QSignalSpy install(dialog, &settings::doUpdate);
    QTest::mouseClick(part<QPushButton>(dialog, "updateNotNow"), Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(install.count(), 0);
    QCOMPARE(ended.count(), 0);
    // Takes the caller's part, since the hidden dialog does not delete itself. It also has to
    // happen before open() overwrites m_dialog.
    delete dialog;

    dialog = open(settings::UpdateNoPermission);
    QSignalSpy noticeEnded(dialog, &QObject::destroyed);
    QTest::mouseClick(part<QPushButton>(dialog, "NewUpdateNo_dismiss"), Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
    // Exactly one, because deferred deletions have not been run yet: this is the live dialog's own
    // notice, without the second one from its destructor.
    QCOMPARE(noticeEnded.count(), 1);
}

// Creates the QApplication and runs the private slots. The moc output is included below because
// the class with Q_OBJECT is declared in a source file rather than in a header.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
