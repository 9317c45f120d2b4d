// The alert popup and the mini popup driven like a person: what the popup shows for an alert (colour,
// title, summary), how its flashing starts and stops, how it is dismissed and dragged, and what a
// click on a mini popup asks for.
#include "Gestures.h"
#include "alerts/alert_mini_popup.h"
#include "alerts/alert_popup.h"
#include "support/LogCapture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QtTest>
#include <ctime>

namespace {

// The record most tests start from; a test changes only the fields it is about. With the time zone
// set in initTestCase, its time of 14:05 UTC is shown as 03:05 PM.
alert_info sampleAlert()
{
    alert_info alert;
    alert.alertid = QStringLiteral("A-1");
    alert.initid = QStringLiteral("INIT-1");
    alert.clientname = QStringLiteral("Front Desk");
    alert.message = QStringLiteral("Suspicious person at the north entrance.");
    alert.sitename = QStringLiteral("North Campus");
    alert.locationname = QStringLiteral("Library");
    alert.alertgroupid = QStringLiteral("grp-lockdown");
    alert.alertgroupname = QStringLiteral("Lockdown");
    alert.time = QStringLiteral("2026-12-15T14:05:00Z");
    return alert;
}

// A grey icon whose only pixel in the group's colour sits where the popup reads it (x 8, half-way
// down), so reading anywhere else gives grey.
QPixmap probeIcon(int width, int height, const QColor &colour)
{
    // The icon must be wider than 8 pixels for the probe to lie inside it. At 64 x 64 the coloured
    // pixel is (8, 32).
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(0x80, 0x80, 0x80));
    image.setPixelColor(8, height / 2, colour);
    return QPixmap::fromImage(image);
}

// Its three channels differ, so a mix-up of red, green and blue would show. The tests look for it
// in style sheets as "#12ab34", which must be changed together with it.
const QColor fixtureColour(0x12, 0xab, 0x34);

// Finds a widget of the popup by object name at any depth. If there is none, or it has another
// type, the result is null and the warning tells which name was asked for.
template <typename T> T *part(QWidget *window, const char *name)
{
    T *widget = window->findChild<T *>(QString::fromLatin1(name));
    if (!widget)
        qWarning() << "no widget" << name;
    return widget;
}

// What the label puts on screen, as characters.
QString shownText(const QLabel *label)
{
    // Follows the label's own rule: with AutoText, Qt guesses from the text whether it is markup.
    // In the other cases the text is rendered, so that tags vanish and entities turn into
    // characters.
    if (label->textFormat() == Qt::PlainText
        || (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text())))
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// The text shown in bold in the colour, fragment by fragment.
QString textInColour(const QTextEdit *box, const QColor &colour)
{
    // A fragment is a run of characters with one format, so colour and weight are tested once per
    // fragment. Both must match. The pieces are joined with nothing between them, even across
    // blocks.
    QString found;
    for (QTextBlock block = box->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.foreground().color() == colour && format.fontWeight() >= QFont::Bold)
                found += it.fragment().text();
        }
    }
    return found;
}

} // namespace

using Gestures::deliverDeferredDeletes;
using Gestures::drag;

// The tests stand in for whoever creates the popups. open() and openMini() show a window without a
// parent and note it in m_windows, the test clicks, types or waits, and signal spies record what
// the window asks its creator for. A full popup asks through closed() and leaves only when
// finishDismiss() is called; a mini popup passes its record on through MiniAlertClosed() and
// deletes itself. cleanup() deletes the windows that are still there.
class TestAlertPopup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    // The popup's face
    void chatlessForm();
    void groupColour_data();
    void groupColour();
    void titleFit_data();
    void titleFit();
    void summary_data();
    void summary();
    void conferenceLine_data();
    void conferenceLine();

    // Flashing
    void firstTickLightsFrame();
    void pressWhileLitStopsForGood();
    void clickInAlertTextStops();
    void neverFlashes_data();
    void neverFlashes();

    // Dismissal and dragging
    void dismissAsksCreator_data();
    void dismissAsksCreator();
    void escapeKeepsPopup();
    void keysNeverDismiss();
    void finishDismissDeletes_data();
    void finishDismissDeletes();
    void dragKeepsPressPointUnderMouse();

    // Mini popup
    void miniClickAsksForFullPopup();
    void miniTwoPopupsKeepTheirRecords();
    void miniMessageMode();
    void miniClientName_data();
    void miniClientName();
    void miniEndsOnlyByClickOrClose();

private:
    alert_popup *open(const alert_info &alert = sampleAlert(), bool old = false, bool noFlash = false,
        const QPixmap &icon = probeIcon(64, 64, fixtureColour));
    alert_mini_popup *openMini(const alert_info &alert = sampleAlert());

    // Guarded pointers, because some popups delete themselves during a test. Their entries turn
    // null, and deleting null in cleanup() does nothing.
    QList<QPointer<QWidget>> m_windows;
};

void TestAlertPopup::initTestCase()
{
    // Comes first, since the data rows and the signal spies below carry alert records and popup
    // pointers inside QVariant.
    registerAlertRecordTypes();
    // Times are shown in the local zone; this one is an hour ahead of UTC.
    qputenv("TZ", "UTC-01:00");
    // Makes the C library read TZ again. Otherwise a zone it had already loaded could stay in
    // force, and the expected "03:05 PM" would depend on the machine.
    tzset();
}

void TestAlertPopup::cleanup()
{
    for (const QPointer<QWidget> &window : qAsConst(m_windows))
        delete window.data();
    m_windows.clear();
}

alert_popup *TestAlertPopup::open(const alert_info &alert, bool old, bool noFlash, const QPixmap &icon)
{
    // Without a parent the popup is a window of its own and nothing else deletes it, so it is put
    // on the list at once.
    auto *popup = new alert_popup(nullptr, alert, icon, old, noFlash);
    m_windows << popup;
    // A fixed place on the screen, which dragKeepsPressPointUnderMouse takes as its starting
    // point.
    popup->move(100, 100);
    popup->show();
    return popup;
}

alert_mini_popup *TestAlertPopup::openMini(const alert_info &alert)
{
    auto *popup = new alert_mini_popup(nullptr, alert);
    m_windows << popup;
    popup->move(400, 20);
    popup->show();
    return popup;
}

// ---- The popup's face ----

void TestAlertPopup::chatlessForm()
{
    alert_info alert = sampleAlert();
    alert.chat = false;
    alert_popup *popup = open(alert);

    // Minimum and maximum are equal, so the height is fixed and the window cannot be stretched
    // back to make room for the chat that is not there.
    QCOMPARE(popup->height(), 230);
    QCOMPARE(popup->minimumHeight(), 230);
    QCOMPARE(popup->maximumHeight(), 230);
    QCOMPARE(popup->width(), 550);
    QCOMPARE(part<QLabel>(popup, "label_2")->pos(), QPoint(220, 190));
    // isVisible() is false for every child of a window that is not shown. These checks mean
    // something because open() has shown the popup, and the visible AlertBox further down confirms
    // it.
    QVERIFY(!part<QTextEdit>(popup, "AppendBox")->isVisible());
    QVERIFY(!part<QLineEdit>(popup, "replyTextBox")->isVisible());
    QVERIFY(!part<QPushButton>(popup, "replyButton")->isVisible());
    QVERIFY(part<QTextEdit>(popup, "AlertBox")->isVisible());

    // The frame with its border, the logo and the alert text stay inside the window.
    const QRect window = popup->rect();
    for (const char *name : { "frame", "label_2", "AlertBox", "alertLabel", "dismissButton" }) {
        QWidget *widget = part<QWidget>(popup, name);
        // A widget's own position is relative to its parent, which may be the frame and not the
        // window. mapTo() brings all five into the window's coordinates before they are compared.
        const QRect inWindow(widget->mapTo(popup, QPoint(0, 0)), widget->size());
        QVERIFY2(window.contains(inWindow), name);
    }
}

void TestAlertPopup::groupColour_data()
{
    QTest::addColumn<QPixmap>("icon");
    QTest::addColumn<QString>("colour");
    // The pixel read is (8, 32).
    QTest::newRow("64 x 64") << probeIcon(64, 64, fixtureColour) << QStringLiteral("#12ab34");
    // Half of an odd height rounds down: row 20 of 41, and x and y are not swapped.
    QTest::newRow("20 x 41") << probeIcon(20, 41, QColor(0xff, 0x33, 0x00)) << QStringLiteral("#ff3300");
    // With no pixel to read, the colour falls back to black instead of being left empty, so the
    // border always has a valid colour.
    QTest::newRow("no image") << QPixmap() << QStringLiteral("#000000");
}

void TestAlertPopup::groupColour()
{
    QFETCH(QPixmap, icon);
    QFETCH(QString, colour);
    // Opened without flashing, so a tick cannot swap the gradient for the plain group colour
    // before the style sheet is read.
    alert_popup *popup = open(sampleAlert(), false, true, icon);
    QCOMPARE(popup->groupColour(), colour);
    const QString style = part<QFrame>(popup, "frame")->styleSheet();
    QVERIFY2(style.contains(QLatin1String("border-color:") + colour), qPrintable(style));
    QVERIFY2(style.contains(QLatin1String("qlineargradient")), qPrintable(style));
}

// The title is the group's name in capitals. It starts at 35 pixels and shrinks only if it is too
// wide for the label, so the short names must keep the full size.
void TestAlertPopup::titleFit_data()
{
    QTest::addColumn<QString>("groupName");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("shrunk");
    QTest::newRow("short") << QStringLiteral("Lockdown ALERT") << QStringLiteral("LOCKDOWN ALERT") << false;
    QTest::newRow("long") << QStringLiteral("Hazardous material spill in the science wing")
                          << QStringLiteral("HAZARDOUS MATERIAL SPILL IN THE SCIENCE WING") << true;
    // Capitals are made of the name as typed, tags included, and the tags are shown rather than
    // applied.
    QTest::newRow("markup") << QStringLiteral("<b>Fire</b>") << QStringLiteral("<B>FIRE</B>") << false;
}

void TestAlertPopup::titleFit()
{
    QFETCH(QString, groupName);
    QFETCH(QString, title);
    QFETCH(bool, shrunk);
    // Started before the popup is opened, because the title is fitted while it opens and its log
    // lines would otherwise be missed.
    LogCapture log;
    alert_info alert = sampleAlert();
    alert.alertgroupname = groupName;
    auto *label = part<QLabel>(open(alert), "alertLabel");

    QCOMPARE(shownText(label), title);
    QCOMPARE(label->width(), 451);
    const QFont font = label->font();
    QVERIFY(font.bold());
    // Measured with the label's own font, bold included: a bold title is wider than the same text
    // in normal weight.
    QVERIFY(QFontMetrics(font).horizontalAdvance(title) <= 451);
    QVERIFY(log.contains(QStringLiteral("Alert title resize start")));
    if (!shrunk) {
        QCOMPARE(font.pixelSize(), 35);
        // One "FM " line is logged for each pixel taken off the size, so a title that fits from
        // the start logs none.
        QCOMPARE(log.count(QStringLiteral("FM ")), 0);
        return;
    }
    QVERIFY(font.pixelSize() < 35);
    // The largest size that fits: one pixel more would not.
    QFont larger = font;
    larger.setPixelSize(font.pixelSize() + 1);
    QVERIFY(QFontMetrics(larger).horizontalAdvance(title) > 451);
    // A title that ends at 20 pixels, for example, must have logged 35 - 20 = 15 steps. A search
    // that skipped sizes or went on after the title fitted would give another count.
    QCOMPARE(log.count(QStringLiteral("FM ")), 35 - font.pixelSize());
}

// Each row gives an alert, the texts its summary must show in that order, and texts that must not
// appear. The last column looks at the HTML source instead, to show how the group's name was
// written there.
void TestAlertPopup::summary_data()
{
    QTest::addColumn<alert_info>("alert");
    QTest::addColumn<QStringList>("shown"); // in this order
    QTest::addColumn<QStringList>("notShown");
    QTest::addColumn<QString>("groupInSource"); // the shortened name as written into the summary

    alert_info plain = sampleAlert();
    // The summary adds the word "alert" itself, so the name loses its own: "Lockdown ALERT" gives
    // "a Lockdown alert!". The search is case-sensitive, which is why that lower-case word does
    // not break the ban on "ALERT".
    plain.alertgroupname = QStringLiteral("Lockdown ALERT");
    QTest::newRow("alert removed from the group name")
        << plain
        << QStringList { QStringLiteral("Front Desk initiated a Lockdown alert!"),
               QStringLiteral("From: North Campus, Library"),
               QStringLiteral("Initiated at: 12/15/26 03:05 PM"),
               QStringLiteral("Message: Suspicious person at the north entrance.") }
        << QStringList { QStringLiteral("ALERT") } << QStringLiteral("<b>Lockdown</b>");

    alert_info mixedCase = sampleAlert();
    // Taking both words out leaves " Fire ", and the spaces around it must go too, or the sentence
    // would show gaps.
    mixedCase.alertgroupname = QStringLiteral("aLeRt Fire Alert");
    QTest::newRow("any letter case, every occurrence")
        << mixedCase << QStringList { QStringLiteral("initiated a Fire alert!") }
        << QStringList { QStringLiteral("aLeRt"), QStringLiteral("Alert") } << QStringLiteral("<b>Fire</b>");

    alert_info markup = sampleAlert();
    markup.clientname = QStringLiteral("<b>X</b>");
    markup.alertgroupname = QStringLiteral("<i>Fire</i>");
    markup.sitename = QStringLiteral("A & B");
    markup.locationname = QStringLiteral("Room <12>");
    // Not a time that can be converted, so it is shown as it came, and escaped like the other
    // texts.
    markup.time = QStringLiteral("<br>noon");
    markup.confbridge = QStringLiteral("<span>dial 5</span>");
    markup.message = QStringLiteral("<a href=\"http://example.invalid\">click</a> &amp;");
    QTest::newRow("markup in every text shown as typed")
        << markup
        << QStringList { QStringLiteral("<b>X</b> initiated a <i>Fire</i> alert!"),
               QStringLiteral("From: A & B, Room <12>"), QStringLiteral("Initiated at: <br>noon"),
               QStringLiteral("<span>dial 5</span>"),
               QStringLiteral("Message: <a href=\"http://example.invalid\">click</a> &amp;") }
        << QStringList {} << QStringLiteral("<b>&lt;i&gt;Fire&lt;/i&gt;</b>");

    // A message typed on several lines, with its own spacing, reads as it was written.
    alert_info lines = sampleAlert();
    lines.clientname = QStringLiteral("Front  Desk");
    lines.sitename = QStringLiteral("North Campus\n");
    // Three ways to break a line: carriage return with line feed, carriage return alone, and the
    // Unicode line separator. Each must come out as exactly one break, so the pair must not count
    // as two. The double space in "east  stairs" must also survive, although HTML normally folds
    // it into one.
    lines.message = QStringLiteral("Evacuate now\r\nUse the east  stairs\rnot the lift")
        + QChar(QChar::LineSeparator) + QStringLiteral("Wait outside");
    lines.confbridge = QStringLiteral("Dial 555-0100\ncode  42");
    QTest::newRow("spaces and line breaks kept")
        << lines
        << QStringList { QStringLiteral("Front  Desk initiated"),
               QStringLiteral("\nDial 555-0100\ncode  42\n"),
               QStringLiteral("Message: Evacuate now\nUse the east  stairs\nnot the lift\nWait outside") }
        << QStringList {} << QString();

    // The characters a text document keeps for its frames would break the line: they show replaced.
    alert_info frameMarks = sampleAlert();
    // QTextDocument uses these two code points to mark where a frame begins and ends. Each is
    // replaced one for one, so the letters around them stay in place on the same line.
    frameMarks.message
        = QStringLiteral("a") + QChar(0xfdd0) + QStringLiteral("b") + QChar(0xfdd1) + QStringLiteral("c");
    const QString replaced = QStringLiteral("Message: a") + QChar(QChar::ReplacementCharacter)
        + QStringLiteral("b") + QChar(QChar::ReplacementCharacter) + QStringLiteral("c");
    QTest::newRow("frame marks shown replaced")
        << frameMarks << QStringList { replaced } << QStringList {} << QString();
}

void TestAlertPopup::summary()
{
    QFETCH(alert_info, alert);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, notShown);
    QFETCH(QString, groupInSource);
    QVERIFY(alert_popup::summaryHtml(alert).contains(groupInSource));
    // Read back from the box, so the comparison is with the characters on screen after rendering
    // and not with the HTML.
    const QString text = part<QTextEdit>(open(alert), "AlertBox")->toPlainText();
    // The search for each text starts where the one before ended. A text that is present but
    // stands too early is therefore not found, which is how the order is checked.
    int from = 0;
    for (const QString &expected : qAsConst(shown)) {
        const int at = text.indexOf(expected, from);
        QVERIFY2(at >= 0, qPrintable(expected + QLatin1String(" not in: ") + text));
        from = at + expected.size();
    }
    for (const QString &absent : qAsConst(notShown))
        QVERIFY2(!text.contains(absent), qPrintable(absent + QLatin1String(" in: ") + text));
}

// The conference line is optional. Without it no empty line may remain, so the message moves up by
// one.
void TestAlertPopup::conferenceLine_data()
{
    QTest::addColumn<QString>("confbridge");
    QTest::newRow("none") << QString();
    QTest::newRow("bridge") << QStringLiteral("Bridge 555-0100 code 42");
}

void TestAlertPopup::conferenceLine()
{
    QFETCH(QString, confbridge);
    alert_info alert = sampleAlert();
    alert.confbridge = confbridge;
    auto *box = part<QTextEdit>(open(alert), "AlertBox");

    // Nothing else in the summary is bold in this colour, so without a bridge the result is empty.
    QCOMPARE(textInColour(box, QColor(0xff, 0x33, 0x00)), confbridge);
    const QStringList lines = box->toPlainText().split(QLatin1Char('\n'));
    // Lines count from 0: who initiated the alert, where from, when, then the message at 3. A
    // bridge takes 3 and pushes the message to 4.
    const int message = lines.indexOf(QRegularExpression(QStringLiteral("^Message: .*")));
    QVERIFY2(message >= 0, qPrintable(box->toPlainText()));
    if (confbridge.isEmpty()) {
        QCOMPARE(message, 3);
    } else {
        QCOMPARE(message, 4);
        QCOMPARE(lines.at(3), confbridge); // just above the message
    }
}

// ---- Flashing ----

void TestAlertPopup::firstTickLightsFrame()
{
    QElapsedTimer clock;
    // The clock starts before the popup exists, so the time read can only be longer than the
    // popup's own wait. A reading under 450 ms would mean that the frame lit up too early.
    clock.start();
    alert_popup *popup = open();
    auto *frame = part<QFrame>(popup, "frame");
    QVERIFY(popup->isFlashing());
    // Flashing and lit are two states. The popup is flashing from the moment it opens, but the
    // frame keeps its gradient until the first tick.
    QVERIFY(!popup->isLit());
    QVERIFY(!frame->styleSheet().contains(QLatin1String("background-color:#12ab34")));

    // The macro keeps running the event loop while it polls, which is what lets the popup's timer
    // fire.
    QTRY_VERIFY_WITH_TIMEOUT(popup->isLit(), 2000);
    QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(frame->styleSheet().contains(QLatin1String("background-color:#12ab34")),
        qPrintable(frame->styleSheet()));

    // The next tick brings the gradient back.
    QTRY_VERIFY_WITH_TIMEOUT(!popup->isLit(), 2000);
    QVERIFY(frame->styleSheet().contains(QLatin1String("qlineargradient")));
    QVERIFY(!frame->styleSheet().contains(QLatin1String("background-color:#12ab34")));
}

void TestAlertPopup::pressWhileLitStopsForGood()
{
    alert_popup *popup = open();
    auto *frame = part<QFrame>(popup, "frame");
    // The press must come while the frame is lit, since that is the case where stopping alone
    // would leave it in the plain colour.
    QTRY_VERIFY_WITH_TIMEOUT(popup->isLit(), 2000);

    // On the frame's background, which passes the press to the window.
    QTest::mousePress(frame, Qt::LeftButton, Qt::NoModifier, QPoint(400, 212));
    QTest::mouseRelease(frame, Qt::LeftButton, Qt::NoModifier, QPoint(400, 212));
    // Checked with no wait in between: the press itself puts the gradient back and does not leave
    // that to a later tick.
    QVERIFY(!popup->isLit());
    QVERIFY(!popup->isFlashing());
    QVERIFY(frame->styleSheet().contains(QLatin1String("qlineargradient")));
    QVERIFY(!frame->styleSheet().contains(QLatin1String("background-color:#12ab34")));

    // Gives a timer that was still running the time to light the frame again.
    QTest::qWait(1200);
    QVERIFY(!popup->isLit());
    QVERIFY(!popup->isFlashing());
}

void TestAlertPopup::clickInAlertTextStops()
{
    alert_popup *popup = open();
    // Filling the text at construction moved its cursor; that did not count.
    QVERIFY(popup->isFlashing());

    auto *box = part<QTextEdit>(popup, "AlertBox");
    // A text edit takes its mouse events on the viewport, so the click goes there and not to the
    // box itself.
    QTest::mouseClick(box->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(120, 30));
    // The cursor has left the start of the text, which proves that the click landed in the text
    // and not beside it.
    QVERIFY(box->textCursor().position() > 0);
    QVERIFY(!popup->isFlashing());
    QTest::qWait(700);
    QVERIFY(!popup->isLit());
}

// Either flag is enough to keep the popup from flashing. Only "old" brings up the label about the
// earlier event.
void TestAlertPopup::neverFlashes_data()
{
    QTest::addColumn<bool>("old");
    QTest::addColumn<bool>("noFlash");
    QTest::newRow("no flash") << false << true;
    QTest::newRow("old") << true << false;
    QTest::newRow("old, no flash") << true << true;
}

void TestAlertPopup::neverFlashes()
{
    QFETCH(bool, old);
    QFETCH(bool, noFlash);
    alert_popup *popup = open(sampleAlert(), old, noFlash);
    auto *oldLabel = part<QLabel>(popup, "oldLabel");
    QCOMPARE(oldLabel->isVisible(), old);
    // The text is in place whether or not the label is shown; only its visibility follows the
    // flag.
    QCOMPARE(oldLabel->text(), QStringLiteral("Event happened earlier"));

    QVERIFY(!popup->isFlashing());
    // Longer than the wait for a first tick, so a popup that was flashing after all would be
    // caught lit.
    QTest::qWait(700);
    QVERIFY(!popup->isLit());
    QVERIFY(!part<QFrame>(popup, "frame")->styleSheet().contains(QLatin1String("background-color:#12ab34")));
}

// ---- Dismissal and dragging ----

void TestAlertPopup::dismissAsksCreator_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("cross") << QStringLiteral("cross");
    QTest::newRow("dismiss()") << QStringLiteral("slot");
    QTest::newRow("closed by the system") << QStringLiteral("close");
}

void TestAlertPopup::dismissAsksCreator()
{
    QFETCH(QString, how);
    LogCapture log;
    QPointer<alert_popup> popup = open();
    QSignalSpy closed(popup.data(), &alert_popup::closed);

    if (how == QLatin1String("cross"))
        QTest::mouseClick(part<QPushButton>(popup, "dismissButton"), Qt::LeftButton);
    else if (how == QLatin1String("slot"))
        popup->dismiss();
    else
        popup->close();

    // Exactly one signal, and its argument is the popup itself, so a creator with several popups
    // open knows which one is meant.
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).value<alert_popup *>(), popup.data());
    QVERIFY(log.contains(QStringLiteral("Alert popup dismiss")));
    // Still on screen until the creator has updated its records.
    deliverDeferredDeletes();
    QVERIFY(popup);
    // Holds for close() too: the popup turns the request down and stays on screen until
    // finishDismiss() is called.
    QVERIFY(popup->isVisible());
}

// Escape must neither hide the popup nor emit closed(). Hidden without the signal, it would vanish
// from the screen while its creator still counted it as open.
void TestAlertPopup::escapeKeepsPopup()
{
    alert_popup *popup = open();
    QSignalSpy closed(popup, &alert_popup::closed);
    popup->activateWindow();
    QTest::keyClick(popup, Qt::Key_Escape);
    QVERIFY(popup->isVisible());
    QCOMPARE(closed.count(), 0);
}

// Keys never dismiss an alert: with the chat closed while its line had the focus, and while Tab
// moves through the popup, letters, space, Enter and Escape leave it open; no button takes focus.
void TestAlertPopup::keysNeverDismiss()
{
    alert_info alert = sampleAlert();
    alert.chat = true; // no chat service here: the chat stays starting until it is closed
    alert_popup *popup = open(alert);
    QSignalSpy closed(popup, &alert_popup::closed);
    popup->activateWindow();
    // Keyboard focus belongs to the active window, so without this wait setFocus() might not take
    // effect and the keys would not reach the reply line.
    QVERIFY(QTest::qWaitForWindowActive(popup));
    auto *line = part<QLineEdit>(popup, "replyTextBox");
    line->setFocus();
    // Called by name through the meta-object system. The result is false if there is no such slot,
    // so a renamed closeChat fails here and does not silently leave the chat open.
    QVERIFY(QMetaObject::invokeMethod(popup, "closeChat"));
    QVERIFY(!line->isEnabled());
    QVERIFY(!part<QPushButton>(popup, "replyButton")->isEnabled());
    QCOMPARE(line->placeholderText(), QStringLiteral("This chat is closed."));

    // The focused widget is looked up again in each round, because Tab at the end of the round
    // moves it on. With no focused widget the popup itself gets the keys.
    for (int round = 0; round < 6; ++round) {
        QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : popup;
        // Space presses a focused button, so a button that could take focus would let ordinary
        // typing dismiss the alert.
        QVERIFY2(!qobject_cast<QPushButton *>(focus), focus->objectName().toLatin1());
        QTest::keyClicks(focus, QStringLiteral("ok go "));
        for (const Qt::Key key : { Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape })
            QTest::keyClick(focus, key);
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    QVERIFY(popup->isVisible());
    QCOMPARE(closed.count(), 0);
}

void TestAlertPopup::finishDismissDeletes_data()
{
    QTest::addColumn<bool>("byCross");
    QTest::newRow("cross") << true;
    QTest::newRow("closed by the system") << false;
}

// The second half of a dismissal: once the creator has answered, the popup hides at once and is
// deleted later.
void TestAlertPopup::finishDismissDeletes()
{
    QFETCH(bool, byCross);
    LogCapture log;
    QPointer<alert_popup> popup = open();
    QSignalSpy destroyed(popup.data(), &QObject::destroyed);
    // The creator answers at once, as the dispatch does.
    connect(popup.data(), &alert_popup::closed, popup.data(), &alert_popup::finishDismiss);
    if (byCross)
        QTest::mouseClick(part<QPushButton>(popup, "dismissButton"), Qt::LeftButton);
    else
        popup->close();

    QVERIFY(log.contains(QStringLiteral("Alert popup dismiss finish")));
    // Still alive but hidden: the deletion has been queued and not carried out. Running the queue
    // on the lines below is what ends it.
    QVERIFY(popup);
    QVERIFY(!popup->isVisible());
    deliverDeferredDeletes();
    QVERIFY(!popup);
    QCOMPARE(destroyed.count(), 1);
}

void TestAlertPopup::dragKeepsPressPointUnderMouse()
{
    // Flashing is off, so the press has only the drag to start.
    alert_popup *popup = open(sampleAlert(), false, true);
    auto *frame = part<QFrame>(popup, "frame");
    const QPoint start = popup->pos();
    QCOMPARE(start, QPoint(100, 100));

    // Grabbed by the frame's background, as a person would.
    drag(frame, QPoint(400, 212), QPoint(50, 30));

    // The window moves by exactly as much as the mouse, from (100, 100) to (150, 130). A jump when
    // the drag begins would show as a different offset.
    QCOMPARE(popup->pos(), start + QPoint(50, 30));
}

// ---- Mini popup ----

void TestAlertPopup::miniClickAsksForFullPopup()
{
    LogCapture log;
    QPointer<alert_mini_popup> mini = openMini();
    QSignalSpy asked(mini.data(), &alert_mini_popup::MiniAlertClosed);
    QSignalSpy destroyed(mini.data(), &QObject::destroyed);

    // On the sender's name, which passes the click to the strip.
    QTest::mouseClick(part<QLabel>(mini, "clientName"), Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    QCOMPARE(asked.count(), 1);
    // The signal carries the whole record, not just an id, so the receiver can open the full popup
    // after the mini one is gone.
    const alert_info record = asked.at(0).at(0).value<alert_info>();
    QCOMPARE(record.initid, QStringLiteral("INIT-1"));
    QCOMPARE(record.clientname, QStringLiteral("Front Desk"));
    QCOMPARE(record.message, sampleAlert().message);
    QCOMPARE(asked.at(0).at(1).toBool(), false);
    QVERIFY(log.contains(QStringLiteral("Mini alert closed!")));

    // Unlike the full popup, the mini popup does not wait for an answer: after the click it
    // deletes itself.
    deliverDeferredDeletes();
    QVERIFY(!mini);
    QCOMPARE(destroyed.count(), 1);
}

void TestAlertPopup::miniTwoPopupsKeepTheirRecords()
{
    alert_info second = sampleAlert();
    second.initid = QStringLiteral("INIT-2");
    second.clientname = QStringLiteral("Gym Office");
    alert_mini_popup *first = openMini();
    alert_mini_popup *other = openMini(second);
    QSignalSpy firstAsked(first, &alert_mini_popup::MiniAlertClosed);
    QSignalSpy otherAsked(other, &alert_mini_popup::MiniAlertClosed);

    // The right button counts as a click as well. The newer popup is clicked first, so a record
    // shared between the two would show up as the wrong initid in one of the signals.
    QTest::mouseClick(other, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    QTest::mouseClick(first, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    QCOMPARE(otherAsked.count(), 1);
    QCOMPARE(otherAsked.at(0).at(0).value<alert_info>().initid, QStringLiteral("INIT-2"));
    QCOMPARE(firstAsked.count(), 1);
    QCOMPARE(firstAsked.at(0).at(0).value<alert_info>().initid, QStringLiteral("INIT-1"));
}

void TestAlertPopup::miniMessageMode()
{
    LogCapture log;
    // Built from an empty record, because in this mode the popup stands for no single alert and
    // shows only the text given to messageOnly().
    QPointer<alert_mini_popup> mini = openMini(alert_info());
    QSignalSpy asked(mini.data(), &alert_mini_popup::MiniAlertClosed);
    QSignalSpy destroyed(mini.data(), &QObject::destroyed);
    mini->messageOnly(QStringLiteral("Alerts received while offline"));

    auto *message = part<QLabel>(mini, "messageFromLabel");
    QCOMPARE(shownText(message), QStringLiteral("Alerts received while offline"));
    QVERIFY(message->font().bold());
    QVERIFY(!part<QLabel>(mini, "clientName")->isVisible());
    QVERIFY(part<QLabel>(mini, "label_2")->isVisible());
    QCOMPARE(part<QLabel>(mini, "label_2")->text(), QStringLiteral("Click this popup to view"));
    QVERIFY(mini->isMessageOnly());

    QTest::mouseClick(mini.data(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
    // There is no record to open, so the click removes the popup without emitting the signal or
    // writing the log line.
    QCOMPARE(asked.count(), 0);
    QVERIFY(!log.contains(QStringLiteral("Mini alert closed!")));
    deliverDeferredDeletes();
    QVERIFY(!mini);
    QCOMPARE(destroyed.count(), 1);
}

void TestAlertPopup::miniClientName_data()
{
    QTest::addColumn<QString>("clientname");
    QTest::newRow("plain") << QStringLiteral("Front Desk");
    QTest::newRow("empty") << QString();
    QTest::newRow("markup") << QStringLiteral("<b>X</b><img src=\"y\">");
}

void TestAlertPopup::miniClientName()
{
    QFETCH(QString, clientname);
    alert_info alert = sampleAlert();
    alert.clientname = clientname;
    alert_mini_popup *mini = openMini(alert);
    auto *name = part<QLabel>(mini, "clientName");
    QCOMPARE(shownText(part<QLabel>(mini, "messageFromLabel")), QStringLiteral("Message from:"));
    QCOMPARE(shownText(name), clientname);
    // The label stays visible even when the name is empty; it is message mode that hides it.
    QVERIFY(name->isVisible());
    // Set to plain text outright, so the label does not have to guess and no name can be taken for
    // markup.
    QCOMPARE(name->textFormat(), Qt::PlainText);
}

// The record exists only in the mini popup until it is handed over, so each way of ending it has
// to emit the signal. Escape is not one of them.
void TestAlertPopup::miniEndsOnlyByClickOrClose()
{
    QPointer<alert_mini_popup> mini = openMini();
    QSignalSpy asked(mini.data(), &alert_mini_popup::MiniAlertClosed);

    // A stray Escape must not drop the alert unseen.
    mini->activateWindow();
    QTest::keyClick(mini.data(), Qt::Key_Escape);
    deliverDeferredDeletes();
    QVERIFY(mini);
    QVERIFY(mini->isVisible());
    QCOMPARE(asked.count(), 0);

    // A close asked by the system still opens the alert, once.
    mini->close();
    QCOMPARE(asked.count(), 1);
    QCOMPARE(asked.at(0).at(0).value<alert_info>().initid, QStringLiteral("INIT-1"));
    deliverDeferredDeletes();
    QVERIFY(!mini);
    // Counted again after the deletion, so a second signal sent while the popup was being
    // destroyed would be noticed.
    QCOMPARE(asked.count(), 1);
}

QTEST_MAIN(TestAlertPopup)
#include "tst_alertpopup.moc"
