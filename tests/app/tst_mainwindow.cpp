/*
 * Tests the placement arithmetic on plain rectangles, then the linked icons, the main window, its
 * session and its error popup. Apart from the placement and icon tests they work on one
 * MainWindow, built once after the stores are open, so position, visibility, busy count and
 * session state carry over from test to test. Qt Test runs the slots in the order of their
 * declaration, and constructionSeedsConfiguration() has to stay ahead of the tests that show the
 * window, because it expects the window to be hidden.
 */
#include "TestConfig.h"
#include "alerts/AlertBar.h"
#include "alerts/error_popup.h"
#include "app/MainWindow.h"
#include "app/Placement.h"
#include "core/ConfigStore.h"
#include "session/Session.h"

#include <QLabel>
#include <QMenu>
#include <QMovie>
#include <QPushButton>
#include <QScreen>
#include <QToolTip>
#include <QtTest>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void relative_data();
    void relative();
    void center();
    void keepInside_data();
    void keepInside();
    void resetCorner();

    void iconsAreLinkedIn_data();
    void iconsAreLinkedIn();
    void constructionSeedsConfiguration();
    void trayMenu();
    void dragStartsOnlyInGrip_data();
    void dragStartsOnlyInGrip();
    void dragStartsOnTheNoSoundMark();
    void tooltipsShowOnTheInactiveBar();
    void releasingDragPullsBarOnScreen();
    void busyCounterNeverBelowZero();
    void testModeWritesServerAndGoesReceiveOnly();
    void installationSettingsChecked_data();
    void installationSettingsChecked();
    void connectionErrorReasonShownAsTyped();
    void connectionErrorReasonShownWhole();

private:
    // Owned by the test object, which QTEST_MAIN destroys before the QApplication, as widgets
    // require.
    QScopedPointer<MainWindow> m_window;
};

void TestMainWindow::initTestCase()
{
    initConfigStores();
    m_window.reset(new MainWindow);
}

void TestMainWindow::relative_data()
{
    QTest::addColumn<QRect>("bar");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("expected");
    const QRect screen(0, 0, 1920, 1080);
    // A 300 x 200 dialog opens beside the bar on the side that faces the screen's centre.
    QTest::newRow("upper left") << QRect(100, 100, 120, 37) << screen << QPoint(100, 137);
    // On the right half the right edges line up: 1500 + 120 - 300 = 1320. On the upper half the
    // dialog starts below the bar, at 100 + 37 = 137.
    QTest::newRow("upper right") << QRect(1500, 100, 120, 37) << screen << QPoint(1320, 137);
    // On the lower half the dialog ends where the bar begins: 900 - 200 = 700.
    QTest::newRow("lower left") << QRect(100, 900, 120, 37) << screen << QPoint(100, 700);
    QTest::newRow("lower right") << QRect(1500, 900, 120, 37) << screen << QPoint(1320, 700);
    // The half is judged within the bar's own screen: that screen runs from 1920 to 3839, so a bar
    // at 2000 is on its left half although 2000 is far beyond half of 1920.
    QTest::newRow("second screen, left half")
        << QRect(2000, 900, 120, 37) << QRect(1920, 0, 1920, 1080) << QPoint(2000, 700);
}

void TestMainWindow::relative()
{
    QFETCH(QRect, bar);
    QFETCH(QRect, screen);
    QFETCH(QPoint, expected);
    QCOMPARE(Placement::relative(bar, screen, 300, 200), expected);
}

void TestMainWindow::center()
{
    // QRect::center() of this screen is (959, 539), as the last pixel is 1919 by 1079. Taking off
    // half the dialog gives 959 - 150 = 809 and 539 - 100 = 439. For 301 x 201 the exact results
    // are 808.5 and 438.5, which become 808 and 438.
    QCOMPARE(Placement::center(QRect(0, 0, 1920, 1080), 300, 200), QPoint(809, 439));
    // Halves are cut towards zero.
    QCOMPARE(Placement::center(QRect(0, 0, 1920, 1080), 301, 201), QPoint(808, 438));
}

void TestMainWindow::keepInside_data()
{
    QTest::addColumn<QRect>("bar");
    QTest::addColumn<QPoint>("expected");
    // Available area 1920 x 1040 (task bar below): right edge 1919, bottom edge 1039.
    QTest::newRow("inside") << QRect(500, 500, 120, 37) << QPoint(500, 500);
    QTest::newRow("off the left") << QRect(-50, 500, 120, 37) << QPoint(0, 500);
    QTest::newRow("off the top") << QRect(500, -10, 120, 37) << QPoint(500, 0);
    // Counted from the edge pixel: 1919 - 120 = 1799, and for the bottom 1039 - 37 = 1002.
    QTest::newRow("off the right") << QRect(1850, 500, 120, 37) << QPoint(1799, 500);
    QTest::newRow("off the bottom") << QRect(500, 1020, 120, 37) << QPoint(500, 1002);
    // A bar already at the limit does not move, so applying the function again changes nothing.
    QTest::newRow("touching the right") << QRect(1799, 500, 120, 37) << QPoint(1799, 500);
    QTest::newRow("off a corner") << QRect(-5, 1100, 120, 37) << QPoint(0, 1002);
}

void TestMainWindow::keepInside()
{
    QFETCH(QRect, bar);
    QFETCH(QPoint, expected);
    QCOMPARE(Placement::keepInside(bar, QRect(0, 0, 1920, 1040)), expected);
}

void TestMainWindow::resetCorner()
{
    // Counted from the size of the area and not from its last pixel: 1920 - 120 = 1800 and 1040 -
    // 37 = 1003, one pixel further each way than the limits of keepInside().
    QCOMPARE(Placement::resetCorner(QSize(120, 37), QRect(0, 0, 1920, 1040)), QPoint(1800, 1003));
}

void TestMainWindow::iconsAreLinkedIn_data()
{
    QTest::addColumn<QString>("name");
    // One row per icon, so a failure names the icon that is missing.
    for (const char *name : { "redDot.png", "greenDot.png", "grip.png", "location.png", "menuicon_pc.png",
             "cm_settings.png", "cm_changeuser.png", "cm_history.png", "cm_reload.png", "cm_exit.png",
             "cm_x_gray.png", "cm_conn_settings.png", "cm_forward.png", "icon.png", "logo.png", "trouble.png",
             "ab_triangle.png", "loading.gif" })
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestMainWindow::iconsAreLinkedIn()
{
    // The icons live in a static library; a missing resource initialisation shows up as blank windows.
    QFETCH(QString, name);
    // A pixmap is null both when the resource is absent and when no image plugin can decode it,
    // which matters for the GIF.
    QVERIFY(!QPixmap(QStringLiteral(":/icons/") + name).isNull());
}

void TestMainWindow::constructionSeedsConfiguration()
{
    QVERIFY(QFileInfo(m_window->configDir()).isDir());
    QVERIFY(m_window->configDir().endsWith(QLatin1Char('/')));
    // The file exists because building the window has seeded it or found one there.
    QVERIFY(QFileInfo(userConfigFile).isFile());
    // The shipped default names the cloud service; the seeded store reads it.
    QVERIFY(configSettings->value(ConfigKey::Api).toString().endsWith(QStringLiteral("/api/")));
    const QString instanceId = m_window->session().state().instanceId;
    // The braces are part of the stored identifier, in the form QUuid::toString() gives by
    // default.
    QVERIFY(instanceId.startsWith(QLatin1Char('{')) && instanceId.endsWith(QLatin1Char('}')));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Sentrel"));
    QCOMPARE(m_window->size(), QSize(120, 37));
    QVERIFY(m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(m_window->windowFlags().testFlag(Qt::FramelessWindowHint));
    // Construction alone must not show the bar; later tests call show() themselves.
    QVERIFY(!m_window->isVisible());
}

void TestMainWindow::trayMenu()
{
    QStringList texts;
    for (QAction *action : m_window->trayMenu()->actions()) {
        texts << action->text();
        // The message carries the action's text, since the loop would otherwise not tell which
        // entry lacks its icon.
        QVERIFY2(!action->icon().isNull(), qPrintable(action->text()));
    }
    // Compares the whole list, so the order and the number of entries are fixed too. The
    // parentheses keep the commas of the initialiser from being taken as macro arguments.
    QCOMPARE(texts,
        (QStringList { QStringLiteral("Options"), QStringLiteral("Change User"),
            QStringLiteral("History Log"), QStringLiteral("Reset button bar location"),
            QStringLiteral("Exit Application") }));
    // Its first line; a second says when alerts cannot be heard.
    QCOMPARE(m_window->trayIcon()->toolTip().section(QLatin1Char('\n'), 0, 0),
        QStringLiteral("Sentrel Emergency Notification System"));
    QVERIFY(!m_window->trayIcon()->icon().isNull());
}

void TestMainWindow::dragStartsOnlyInGrip_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<bool>("drags");
    QTest::newRow("grip at 0") << 0 << true;
    // The last column of a grip 16 pixels wide, 0 to 15; x = 16 is the first one outside.
    QTest::newRow("grip at 15") << 15 << true;
    QTest::newRow("past the grip at 16") << 16 << false;
}

void TestMainWindow::dragStartsOnlyInGrip()
{
    QFETCH(int, x);
    QFETCH(bool, drags);

    m_window->show();
    // Far enough from the edges that a shift of 40 by 25 keeps the bar on the screen.
    m_window->move(200, 200);
    QVERIFY(QTest::qWaitForWindowExposed(m_window.data()));
    const QPoint start = m_window->pos();

    const QPoint press(x, 30); // only x decides; y is well inside the bar
    QMouseEvent down(QEvent::MouseButtonPress, press, m_window->mapToGlobal(press), Qt::LeftButton,
        Qt::LeftButton, Qt::NoModifier);
    // sendEvent() delivers at once, so the drag state can be checked without running the event
    // loop.
    QApplication::sendEvent(m_window.data(), &down);
    QCOMPARE(m_window->isDragging(), drags);

    // Worked out before the move, because mapToGlobal() gives other results once the window has
    // shifted.
    const QPoint to = m_window->mapToGlobal(press) + QPoint(40, 25);
    // A move reports no button of its own, only the left button as held down, as the window system
    // would do.
    QMouseEvent move(
        QEvent::MouseMove, press + QPoint(40, 25), to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.data(), &move);
    // With x = 16 the same move must leave the bar where it was: the press decides, not the
    // movement.
    QCOMPARE(m_window->pos(), drags ? start + QPoint(40, 25) : start);

    QMouseEvent up(QEvent::MouseButtonRelease, press, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.data(), &up);
    QVERIFY(!m_window->isDragging());
}

// The mark sits on the grip: a press on it still moves the bar.
void TestMainWindow::dragStartsOnTheNoSoundMark()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.data()));
    // Brings up the mark, which is looked up by object name below.
    m_window->findChild<AlertBar *>()->showHeard(false);
    QLabel *mark = m_window->findChild<QLabel *>(QStringLiteral("noSoundMark"));
    QVERIFY(mark && mark->isVisible());
    QVERIFY(!mark->toolTip().isEmpty());
    // The press is aimed at the label, in its own coordinates, and has to reach the window's drag
    // handling from there.
    QTest::mousePress(mark, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QVERIFY(m_window->isDragging());
    QTest::mouseRelease(mark, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    QVERIFY(!m_window->isDragging());
}

// The bar is never the active window: its tooltips (the "no sound" mark's among them) show all the same.
void TestMainWindow::tooltipsShowOnTheInactiveBar()
{
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.data()));
    // A second window takes the focus, as a widget in an inactive window does not show tooltips by
    // default.
    QWidget elsewhere;
    elsewhere.setGeometry(50, 50, 200, 100);
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    QVERIFY(!m_window->isActiveWindow());

    m_window->findChild<AlertBar *>()->showHeard(false);
    QLabel *mark = m_window->findChild<QLabel *>(QStringLiteral("noSoundMark"));
    QVERIFY(mark && mark->isVisible());
    // Two different points, so that the pointer really moves within the mark.
    QTest::mouseMove(mark, QPoint(4, 4));
    QTest::mouseMove(mark, QPoint(5, 5));
    // Tooltips appear after a delay, hence the repeated check.
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), mark->toolTip());
    // The tooltip is global to the application and would otherwise remain for the next test.
    QToolTip::hideText();
}

void TestMainWindow::releasingDragPullsBarOnScreen()
{
    m_window->show();
    const QRect available = m_window->screen()->availableGeometry();
    m_window->move(available.right() - 20, available.bottom() - 10); // mostly off the lower right
    // No press comes first: the release alone has to bring the bar back. The global position is
    // left at its default because the result depends only on where the window stands.
    QMouseEvent up(
        QEvent::MouseButtonRelease, QPoint(5, 5), QPoint(), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(m_window.data(), &up);
    // Both lower right limits apply at once. If the available area ends at pixel 1919, the bar
    // goes from x = 1899 back to 1919 - 120 = 1799.
    QCOMPARE(m_window->pos(),
        QPoint(available.right() - m_window->width(), available.bottom() - m_window->height()));
}

void TestMainWindow::busyCounterNeverBelowZero()
{
    auto *loadLabel = m_window->findChild<QLabel *>(QStringLiteral("loadLabel"));
    QVERIFY(loadLabel);
    m_window->show();
    // The count may be above zero from earlier work on the shared window, so it is brought down to
    // a known start.
    while (m_window->busyCount() > 0)
        m_window->setLoadIcon(false);

    // One call too many at zero. If the count went to -1, the next piece of work would bring it
    // only to 0 and the icon would stay hidden.
    m_window->setLoadIcon(false);
    QCOMPARE(m_window->busyCount(), 0);
    QVERIFY(loadLabel->isHidden());

    m_window->setLoadIcon(true);
    m_window->setLoadIcon(true);
    m_window->setLoadIcon(false);
    // Two up and one down leave one piece of work open, so the icon must still be shown and
    // running.
    QCOMPARE(m_window->busyCount(), 1);
    QVERIFY(!loadLabel->isHidden());
    QVERIFY(loadLabel->movie() && loadLabel->movie()->state() == QMovie::Running);

    m_window->setLoadIcon(false);
    // The first of these calls reaches zero, the second must have no effect.
    m_window->setLoadIcon(false);
    QCOMPARE(m_window->busyCount(), 0);
    QVERIFY(loadLabel->isHidden());
}

void TestMainWindow::testModeWritesServerAndGoesReceiveOnly()
{
    Session &session = m_window->session();
    // Cleared beforehand, so that the true value checked below can only come from setTestMode().
    session.state().receiveOnlyMode = false;
    session.setTestMode(QStringLiteral("127.0.0.1"), QStringLiteral("4100"), QStringLiteral("TRUE"));
    QVERIFY(session.state().testMode);
    QVERIFY(session.state().testAlwaysFail);
    QVERIFY(session.state().receiveOnlyMode);
    QCOMPARE(configSettings->value(ConfigKey::ServerIp).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(configSettings->value(ConfigKey::ServerPort).toString(), QStringLiteral("4100"));
    // "yes" does not count as true for this flag, while "TRUE" above does. The call also shows
    // that the flag is set anew each time and does not stick.
    session.setTestMode(QStringLiteral("h"), QStringLiteral("1"), QStringLiteral("yes"));
    QVERIFY(!session.state().testAlwaysFail);
}

void TestMainWindow::installationSettingsChecked_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value"); // invalid: the key is removed
    QTest::addColumn<QString>("problem");
    // An empty key changes nothing: the shipped values must pass as they are, with an empty text
    // for "no problem".
    QTest::newRow("shipped values") << QString() << QVariant() << QString();
    QTest::newRow("no service address")
        << QStringLiteral("s_api") << QVariant() << QStringLiteral("setting s_api");
    QTest::newRow("address without /api/")
        << QStringLiteral("s_api") << QVariant(QStringLiteral("https://cloud.example"))
        << QStringLiteral("setting s_api");
    QTest::newRow("plain http would carry the password in clear")
        << QStringLiteral("s_api") << QVariant(QStringLiteral("http://cloud.example/api/"))
        << QStringLiteral("setting s_api");
    QTest::newRow("address without host")
        << QStringLiteral("s_api") << QVariant(QStringLiteral("/api/")) << QStringLiteral("setting s_api");
    QTest::newRow("no link key") << QStringLiteral("s_linkkey") << QVariant()
                                 << QStringLiteral("setting s_linkkey");
    // 31 characters, one fewer than in the lower-case row below, which has the length of 32 and is
    // refused for its letters.
    QTest::newRow("short link key") << QStringLiteral("s_linkkey")
                                    << QVariant(QStringLiteral("5E3A9C1F07B24D68A1E0C93F7B5D2E4"))
                                    << QStringLiteral("setting s_linkkey");
    QTest::newRow("lower-case link key")
        << QStringLiteral("s_linkkey") << QVariant(QStringLiteral("5e3a9c1f07b24d68a1e0c93f7b5d2e46"))
        << QStringLiteral("setting s_linkkey");
    QTest::newRow("no link IV") << QStringLiteral("s_linkiv") << QVariant()
                                << QStringLiteral("setting s_linkiv");
    // 17 characters, refused for being too long although each is a valid upper-case hexadecimal
    // digit.
    QTest::newRow("long link IV") << QStringLiteral("s_linkiv")
                                  << QVariant(QStringLiteral("9B1C4E7A2D6F08350"))
                                  << QStringLiteral("setting s_linkiv");
}

void TestMainWindow::installationSettingsChecked()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QString, problem);

    const QSettings shipped(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat);
    // Puts back every shipped value first, because the rows write to the one process-wide store.
    // Otherwise s_api, removed in one row, would still be missing in the rows about the link key
    // and hide their result.
    for (const QString &k : shipped.allKeys())
        configSettings->setValue(k, shipped.value(k));
    if (!key.isEmpty()) {
        // An invalid QVariant stands for "no such key", which is a different case from a key with
        // an empty value.
        if (value.isValid())
            configSettings->setValue(key, value);
        else
            configSettings->remove(key);
    }
    // Takes no arguments and needs no session object: it judges the process-wide store as the row
    // has left it.
    QCOMPARE(Session::installationProblem(), problem);
}

void TestMainWindow::connectionErrorReasonShownAsTyped()
{
    // The reason comes from the network stack or the handler; markup in it must not render.
    const QString reason = QStringLiteral("<b>Host</b> <img src=\"x\"> unreachable");
    m_window->errorPopup()->setReason(reason);
    auto *label = m_window->errorPopup()->findChild<QLabel *>(QStringLiteral("lblErrorCode"));
    QVERIFY(label);
    // The format is the telling check: text() returns the string unchanged even when the label
    // would render it as markup.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), reason);
}

// However long the reason, all of it shows: wrapped inside the popup, above its button.
void TestMainWindow::connectionErrorReasonShownWhole()
{
    error_popup *popup = m_window->errorPopup();
    auto *label = popup->findChild<QLabel *>(QStringLiteral("lblErrorCode"));
    auto *button = popup->findChild<QPushButton *>(QStringLiteral("pushButton"));
    QVERIFY(label && button);
    QString reason = QStringLiteral("The remote host closed the connection");
    // Grows the text in whole phrases until it has at least 200 characters, enough to need several
    // lines.
    while (reason.size() < 200)
        reason += QStringLiteral(" while the handler restarted");
    // The short text follows on the same popup, so the layout must also cope with going from many
    // lines to one.
    for (const QString &text : { reason, QStringLiteral("Connection refused") }) {
        popup->setReason(text);
        popup->show();
        // Measures the wrapped text at the label's real width, with a height of 10000 that sets no
        // limit. The measured width can still exceed the label's if a single word is too long to
        // wrap, so both dimensions are checked.
        const QRect needed
            = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 10000), Qt::TextWordWrap, text);
        QVERIFY2(needed.width() <= label->width() && needed.height() <= label->height(), qPrintable(text));
        // Converted to the popup's coordinates, so the check holds even if the label lies inside
        // another widget.
        const QRect shown = QRect(label->mapTo(popup, QPoint(0, 0)), label->size());
        QVERIFY(popup->rect().contains(shown));
        // geometry() is relative to the parent widget, so this comparison relies on the label and
        // the button having the same parent.
        QVERIFY(button->geometry().top() > label->geometry().bottom());
        QVERIFY(popup->rect().contains(QRect(button->mapTo(popup, QPoint(0, 0)), button->size())));
    }
    popup->hide();
}

// Needs a full QApplication, as the tests create widgets and pixmaps.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
