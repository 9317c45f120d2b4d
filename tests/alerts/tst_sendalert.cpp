// The send-alert dialog driven like a person, against the sandbox's cloud service as a process:
// the message counter, the fitted title and location line, and what SEND leaves on screen and on
// the wire.
#include "BarFixture.h"
#include "alerts/sendalert.h"
#include "app/MainWindow.h"
#include "session/Session.h"
#include "support/SandboxProcess.h"

#include <QClipboard>
#include <QDateTime>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocument>
#include <QtTest>

namespace {

// The group that open() uses when a test passes none. Its id and name come back literally in the
// JSON that bodyOnTheWire() expects, so a change here has to be made there too.
alert_group lockdown()
{
    alert_group group;
    group.id = QStringLiteral("GRP-LOCKDOWN");
    group.name = QStringLiteral("Lockdown");
    group.icon = QStringLiteral("lockdown.png");
    return group;
}

// The font comes by value, so setting a size changes just this copy and callers can probe sizes
// the label does not use. A text exactly as wide as the limit still fits.
bool fits(QFont font, int pixelSize, const QString &text, int width)
{
    font.setPixelSize(pixelSize);
    return QFontMetrics(font).horizontalAdvance(text) <= width;
}

// What the label puts on screen, as characters.
QString shownText(const QLabel *label)
{
    // An AutoText label renders its text as HTML once Qt takes it for markup. For "<b>Fire</b>"
    // this then returns "Fire", which no longer equals text(), and that difference is how the
    // markup rows notice a label that interprets names instead of showing them.
    const Qt::TextFormat format = label->textFormat();
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(label->text())))
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

} // namespace

// One sandbox process and one logged-in main window serve the whole run, while each test gets its
// own dialog from open(), which cleanup() deletes. The location and the sandbox's record are set
// afresh in init(), so a test can count requests without regard to the tests before it.
class TestSendAlert : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void counter_data();
    void counter();
    void counterShowsEveryDigit_data();
    void counterShowsEveryDigit();
    void pasteBeyondTheLimitSendsWhatIsShown();
    void deleteWithoutCursorMoveUpdatesCounter();
    void title_data();
    void title();
    void locationLine_data();
    void locationLine();

    void send_data();
    void send();
    void bodyOnTheWire();
    void lateFailureKeepsSentPage();

private:
    sendalert *open(const alert_group &group = lockdown());
    // The raw bodies posted to the send-alert path, as strings in the order the sandbox lists
    // them.
    QJsonArray sentBodies();

    SessionState &state() { return m_window->session().state(); }

    // Declared before the window because members are destroyed in reverse order: the sandbox is
    // still there while the window is torn down.
    SandboxProcess m_sandbox;
    QScopedPointer<MainWindow> m_window;
    // Does not own the dialog. It turns null if the dialog is destroyed by other means, so the
    // delete in cleanup() cannot hit a dangling pointer.
    QPointer<sendalert> m_dialog;
};

// The sandbox has to be running before the login, which needs its base URL and certificate file. A
// failed QVERIFY here makes Qt Test skip all the test functions, so none of them has to check for
// a login.
void TestSendAlert::initTestCase()
{
    initConfigStores();
    m_window.reset(new MainWindow);
    QVERIFY(m_sandbox.start());
    QVERIFY(BarFixture::logIn(m_window->session(), m_sandbox.apiBaseUrl(), m_sandbox.caFile()));
}

void TestSendAlert::init()
{
    QVERIFY(BarFixture::useLocation(state(), BarFixture::frontOffice));
    // Several tests compare the number of recorded bodies with 1, so requests from an earlier test
    // must not remain.
    m_sandbox.control("POST", QStringLiteral("/cloud/reset"));
}

void TestSendAlert::cleanup()
{
    delete m_dialog;
}

sendalert *TestSendAlert::open(const alert_group &group)
{
    m_dialog = new sendalert(
        m_window.data(), group, QPixmap(QStringLiteral(":/icons/ab_triangle.png")), m_window->session());
    // Shown with show() and not run modally, so control returns to the test. The dialog must
    // really be visible: later checks use isVisible() and visibleRegion(), which are false or
    // empty for a child of a hidden window.
    m_dialog->show();
    return m_dialog;
}

// Asks the sandbox what arrived instead of trusting the client. Bodies stay unparsed strings so
// that bodyOnTheWire() can compare them character by character; the other tests parse them
// themselves.
QJsonArray TestSendAlert::sentBodies()
{
    QJsonArray bodies;
    const QJsonArray requests
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/requests")).body).array();
    for (const QJsonValue &request : requests) {
        if (request[QLatin1String("path")].toString() == BarFixture::sendAlertPath)
            bodies << request[QLatin1String("body")].toString();
    }
    return bodies;
}

void TestSendAlert::counter_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("thenAtStart"); // move the cursor to the start, then type `more`
    QTest::addColumn<QString>("more");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("limited"); // the dialog says that the rest was not taken

    // 115 letters that cycle through the alphabet: four rounds of 26 plus 11, ending in "k".
    // Unlike a run of one letter, this shows in the comparison if a character was shifted or
    // swapped.
    QString full;
    for (int i = 0; i < 115; ++i)
        full += QChar('a' + i % 26);
    // 115 + 36 = 151 characters, of which the last 36 must not get in.
    const QString tooLong = full + QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");

    QTest::newRow("ten characters") << QStringLiteral("Smoke seen") << false << QString() << QString()
                                    << QStringLiteral("Smoke seen") << QStringLiteral("105") << false;
    QTest::newRow("115 characters") << full << false << QString() << QString() << full << QStringLiteral("0")
                                    << false;
    QTest::newRow("116th character") << full + QLatin1Char('!') << false << QString() << QString() << full
                                     << QStringLiteral("0") << true;
    // With no room left, new characters are refused even at the front. The text stays as it was,
    // and its end is not pushed out to make space for "XY".
    QTest::newRow("typed at the start of a full text")
        << full << true << QStringLiteral("XY") << QString() << full << QStringLiteral("0") << true;
    QTest::newRow("pasted past the limit")
        << QString() << false << QString() << tooLong << full << QStringLiteral("0") << true;
    // "Help: " takes 6 of the 115 characters, so 109 of the pasted ones fit: a paste is cut to the
    // room that is left and not refused as a whole.
    QTest::newRow("pasted into a text")
        << QStringLiteral("Help: ") << false << QString() << tooLong
        << QStringLiteral("Help: ") + tooLong.left(109) << QStringLiteral("0") << true;
}

// Applies the row's input in a fixed order: typed keys, then keys at the start, then an insertion.
// Typing arrives one character at a time and insertPlainText() in one piece, so the limit has to
// hold for both. Text, counter and limit label are compared after the last step.
void TestSendAlert::counter()
{
    QFETCH(QString, typed);
    QFETCH(bool, thenAtStart);
    QFETCH(QString, more);
    QFETCH(QString, pasted);
    QFETCH(QString, text);
    QFETCH(QString, left);
    QFETCH(bool, limited);

    sendalert *dialog = open();
    auto *editor = dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtDetails"));
    auto *counter = dialog->findChild<QLabel *>(QStringLiteral("lengthCounterLabel"));
    QCOMPARE(counter->text(), QStringLiteral("115"));

    QTest::keyClicks(editor, typed);
    if (thenAtStart) {
        QTest::keyClick(editor, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClicks(editor, more);
    }
    if (!pasted.isEmpty())
        editor->insertPlainText(pasted);

    QCOMPARE(dialog->detailText(), text);
    QCOMPARE(counter->text(), left);
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("limitLabel"))->isVisible(), limited);
}

// Every count from 115 down to 0 shows in full in the counter, in the dialog's own font.
void TestSendAlert::counterShowsEveryDigit_data()
{
    QTest::addColumn<int>("length");
    // 116 rows, both ends included. Each is named after what the counter shows: length 0 is "115
    // left" and length 115 is "0 left".
    for (int length = 0; length <= 115; ++length)
        QTest::newRow(qPrintable(QStringLiteral("%1 left").arg(115 - length))) << length;
}

void TestSendAlert::counterShowsEveryDigit()
{
    QFETCH(int, length);
    sendalert *dialog = open();
    auto *editor = dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtDetails"));
    auto *counter = dialog->findChild<QLabel *>(QStringLiteral("lengthCounterLabel"));
    editor->insertPlainText(QString(length, QLatin1Char('m')));
    QCOMPARE(counter->text(), QString::number(115 - length));
    // A label clips text that is too wide without changing text(), so the comparison above cannot
    // notice a lost digit. The width is measured with the label's own font against the area inside
    // its margins.
    QVERIFY2(counter->fontMetrics().horizontalAdvance(counter->text()) <= counter->contentsRect().width(),
        qPrintable(counter->text()));
    // The whole label is on screen: not cut by the page it sits in.
    QCOMPARE(counter->visibleRegion().boundingRect(), counter->rect());
}

// A paste of 200 characters: the dialog says the message is limited, and what is sent is the first 115.
void TestSendAlert::pasteBeyondTheLimitSendsWhatIsShown()
{
    sendalert *dialog = open();
    auto *editor = dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtDetails"));
    QString pasted;
    // The sentence has 41 characters, so five rounds give 205 and the cut below leaves exactly
    // 200.
    while (pasted.size() < 200)
        pasted += QStringLiteral("Bring the AED kit to room 12 now please. ");
    pasted.truncate(200);
    // Goes through the clipboard and Ctrl+V, as a user would, where counter() inserts the text
    // directly.
    QApplication::clipboard()->setText(pasted);
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(dialog->detailText(), pasted.left(115));
    auto *limit = dialog->findChild<QLabel *>(QStringLiteral("limitLabel"));
    QVERIFY(limit->isVisible());
    QCOMPARE(limit->text(), QStringLiteral("Limited to 115 characters"));

    // Nothing waits between the click and the query: the test relies on the request having reached
    // the sandbox by the time mouseClick() returns.
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btnSend")), Qt::LeftButton);
    const QJsonArray bodies = sentBodies();
    QCOMPARE(bodies.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(bodies.first().toString().toUtf8())
                 .object()[QLatin1String("message")]
                 .toString(),
        pasted.left(115));
}

// After Home the cursor is at position 0, and Delete removes the "S" without moving it. A counter
// that listened just to cursor moves would stay at 105; with nine characters left it must show 115
// - 9 = 106.
void TestSendAlert::deleteWithoutCursorMoveUpdatesCounter()
{
    sendalert *dialog = open();
    auto *editor = dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtDetails"));
    QTest::keyClicks(editor, QStringLiteral("Smoke seen"));
    QTest::keyClick(editor, Qt::Key_Home);
    QTest::keyClick(editor, Qt::Key_Delete);
    QCOMPARE(
        dialog->findChild<QLabel *>(QStringLiteral("lengthCounterLabel"))->text(), QStringLiteral("106"));
}

void TestSendAlert::title_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("full"); // stays at 30 px
    QTest::newRow("short") << QStringLiteral("Fire") << true;
    QTest::newRow("long") << QStringLiteral("Medical emergency on the second floor") << false;
    // Must shrink because all 22 characters are shown literally. Rendered as markup, the title
    // would be a bare "FIRE", as short as the first row.
    QTest::newRow("markup") << QStringLiteral("<b>Fire</b><img src=x>") << false;
}

// The title is shown in upper case, and the fit is measured on that wider text, not on the group's
// name. Whatever the name, the label stays 301 pixels wide and the font gives way.
void TestSendAlert::title()
{
    QFETCH(QString, name);
    QFETCH(bool, full);
    alert_group group = lockdown();
    group.name = name;
    auto *label = open(group)->findChild<QLabel *>(QStringLiteral("alertLabel"));

    QCOMPARE(label->text(), name.toUpper());
    QCOMPARE(shownText(label), name.toUpper());
    const QFont font = label->font();
    QVERIFY(font.bold());
    QCOMPARE(label->width(), 301);
    QVERIFY(fits(font, font.pixelSize(), label->text(), 301));
    if (full) {
        QCOMPARE(font.pixelSize(), 30);
    } else {
        // The largest size that fits.
        QVERIFY(font.pixelSize() < 30);
        // One pixel more would overflow. Together with the check that the present size fits, this
        // pins the size exactly, without a font-dependent number in the test.
        QVERIFY(!fits(font, font.pixelSize() + 1, label->text(), 301));
    }
}

// fitsAt18 speaks of the joined line, "site, location", and not of either name alone.
void TestSendAlert::locationLine_data()
{
    QTest::addColumn<QString>("siteName");
    QTest::addColumn<QString>("locationName");
    QTest::addColumn<bool>("fitsAt18");
    QTest::newRow("fits at 18 px") << QStringLiteral("North Campus") << QStringLiteral("Front Office")
                                   << true;
    QTest::newRow("too wide at 18 px")
        << QStringLiteral("North Campus Administration") << QStringLiteral("Front Office") << false;
    QTest::newRow("markup") << QStringLiteral("<i>North</i>") << QStringLiteral("<b>Hall</b>") << true;
}

void TestSendAlert::locationLine()
{
    QFETCH(QString, siteName);
    QFETCH(QString, locationName);
    QFETCH(bool, fitsAt18);
    // The names are changed just while the dialog is built, and put back before the first
    // comparison: a failing QCOMPARE returns at once and would skip a restore at the end. The
    // checks below therefore also need the label to keep the text it got at construction.
    const site keptSite = state().currentSite;
    const location keptLocation = state().currentLocation;
    state().currentSite.name = siteName;
    state().currentLocation.name = locationName;
    auto *label = open()->findChild<QLabel *>(QStringLiteral("currentLocationLabel"));
    state().currentSite = keptSite;
    state().currentLocation = keptLocation;

    const QString text = siteName + QStringLiteral(", ") + locationName;
    QCOMPARE(label->text(), text);
    QCOMPARE(shownText(label), text);
    const QFont font = label->font();
    // 18 px is a threshold and not a size in use. A line that would fit at 18 is shown at 14; a
    // wider one gets the largest size that fits, which can be 17 at most since 18 is already known
    // to be too wide.
    QCOMPARE(fits(font, 18, text, label->width()), fitsAt18);
    if (fitsAt18) {
        QCOMPARE(font.pixelSize(), 14);
    } else {
        QVERIFY(font.pixelSize() <= 17);
        QVERIFY(fits(font, font.pixelSize(), text, label->width()));
        QVERIFY(!fits(font, font.pixelSize() + 1, text, label->width()));
    }
}

void TestSendAlert::send_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("failStatus"); // 0: the service accepts
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("message"); // as sent
    QTest::newRow("sent") << QStringLiteral("Intruder at the north door") << 0 << int(sendalert::Received)
                          << QStringLiteral("Intruder at the north door");
    // An empty message is still sent, with a fixed sentence in its place, so the receiver never
    // gets a blank text.
    QTest::newRow("empty message") << QString() << 0 << int(sendalert::Received)
                                   << QStringLiteral("No additional details were provided.");
    QTest::newRow("service fails") << QStringLiteral("Flooding") << 500 << int(sendalert::Failed)
                                   << QStringLiteral("Flooding");
}

void TestSendAlert::send()
{
    QFETCH(QString, typed);
    QFETCH(int, failStatus);
    QFETCH(int, page);
    QFETCH(QString, message);
    // The failure has to be scripted before the click.
    if (failStatus)
        m_sandbox.control("POST",
            QStringLiteral("/cloud/fail?path=%1&status=%2&count=5")
                .arg(BarFixture::sendAlertPath)
                .arg(failStatus));
    sendalert *dialog = open();
    // Set up before anything is clicked, so that no finished() signal can slip by uncounted.
    QSignalSpy finished(dialog, &QDialog::finished);
    QTest::keyClicks(dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtDetails")), typed);

    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btnSend")), Qt::LeftButton);

    QCOMPARE(dialog->currentPage(), page);
    const QJsonArray bodies = sentBodies();
    // A failing run must have reached the service at least once, with no upper bound. Exactly one
    // request is demanded just for an accepted alert.
    QVERIFY(!bodies.isEmpty());
    // A scripted failure answers before the body is read, so only an accepted alert shows it.
    if (!failStatus) {
        QCOMPARE(bodies.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(bodies.first().toString().toUtf8()).object();
        QCOMPARE(body[QLatin1String("message")].toString(), message);
    }

    // The page's CLOSE ends the dialog, which tells the main window.
    const QString close
        = page == sendalert::Received ? QStringLiteral("btnDismiss") : QStringLiteral("btnDismiss2");
    // The two result pages have separate close buttons. That the right one is visible shows that
    // the page is really on screen, beyond the number currentPage() reports.
    QPushButton *closeButton = dialog->findChild<QPushButton *>(close);
    QVERIFY(closeButton->isVisible());
    QTest::mouseClick(closeButton, Qt::LeftButton);
    QCOMPARE(finished.size(), 1);
    QVERIFY(!dialog->isVisible());
}

// Compares the body as one string, so key order, spacing and escaping are all fixed, not just the
// values. The quotes around "east" are there to exercise the escaping.
void TestSendAlert::bodyOnTheWire()
{
    sendalert *dialog = open();
    QTest::keyClicks(dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtDetails")),
        QStringLiteral("Fire in room 12, \"east\" wing"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btnSend")), Qt::LeftButton);
    QCOMPARE(dialog->currentPage(), int(sendalert::Received));

    const QJsonArray bodies = sentBodies();
    QCOMPARE(bodies.size(), 1);
    const QString body = bodies.first().toString();
    // The time cannot be known in advance. It is read from the body, checked on its own for format
    // and age, and then put into the expected string.
    const QString inittime
        = QJsonDocument::fromJson(body.toUtf8()).object()[QLatin1String("inittime")].toString();
    const QDateTime sentAt = QDateTime::fromString(inittime, Qt::TextDate);
    QVERIFY2(sentAt.isValid(), qPrintable(inittime));
    // Accepts up to a minute in either direction; a time off by a whole time zone would fail.
    QVERIFY(qAbs(sentAt.secsTo(QDateTime::currentDateTime())) < 60);
    QCOMPARE(body,
        QStringLiteral(
            "{\"alertgroupid\":\"GRP-LOCKDOWN\",\"alertgroupname\":\"Lockdown\","
            "\"clientid\":\"CLI-DEMO-0001\",\"clientname\":\"Demo Front Desk\",\"inittime\":\"%1\","
            "\"locationid\":\"LOC-NORTH-FRONT\",\"locationname\":\"Front Office\","
            "\"message\":\"Fire in room 12, \\\"east\\\" wing\",\"systemid\":\"SYS-DEMO-0001\"}")
            .arg(inittime));
}

// Sets the pages directly, without any request. Success may replace a failure, but a failure that
// arrives after success is ignored, so a user who was told the alert went out is not told
// otherwise.
void TestSendAlert::lateFailureKeepsSentPage()
{
    sendalert *dialog = open();
    dialog->setFailed();
    QCOMPARE(dialog->currentPage(), int(sendalert::Failed));
    dialog->setReceived();
    dialog->setFailed();
    QCOMPARE(dialog->currentPage(), int(sendalert::Received));
    // A rebuild that drops the group replaces any page.
    dialog->invalidAlertGroup();
    QCOMPARE(dialog->currentPage(), int(sendalert::NotValid));
}

// The generated .moc file is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestSendAlert)
#include "tst_sendalert.moc"
