// The advanced options window against a real installation file: what it shows, what "SAVE" writes and
// "CANCEL" leaves alone, and its warnings answered like a person would.
#include "core/ConfigStore.h"
#include "dialogs/advanced_options.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

namespace {

// Runs parallel to keyNames: index 3 pairs "chkStaticLocation_2" with "disable_loc". The digit
// strings in loadsSwitches_data() and the expected list in saveWritesAllSwitches() use the same
// order, and the loops count to 8, so a new switch must be added in all of these places.
const char *const boxNames[] = { "chkDefaultAutoLogin", "chkADLogin", "chkStaticLocation",
    "chkStaticLocation_2", "chkExitOnFailure", "chkRecvOnly", "chkNoRecvOnly", "chkNoConnFail" };
const char *const keyNames[] = { "auto_login", "ad_login", "stat_loc", "disable_loc", "ad_fail_exit",
    "receive_only", "no_receive_only", "no_conn_fail" };

// Searches nested children too. A wrong name ends the whole run through qFatal(), so callers may
// use the result without a null check; QVERIFY could not do this, as it returns without a value.
QCheckBox *box(QWidget *window, const char *name)
{
    auto *found = window->findChild<QCheckBox *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no check box %s", name);
    return found;
}

// Gives the same guarantee as box(): a button or the end of the run.
QPushButton *button(QWidget *window, const char *name)
{
    auto *found = window->findChild<QPushButton *>(QString::fromLatin1(name));
    if (!found)
        qFatal("no button %s", name);
    return found;
}

void clickBox(QCheckBox *checkBox)
{
    // Aims near the left edge, where the indicator is. The default is the middle of the widget,
    // which may lie beyond a short label where a click does not toggle the box.
    QTest::mouseClick(checkBox, Qt::LeftButton, Qt::NoModifier, QPoint(8, checkBox->height() / 2));
}

// The file as another reader (the next start of the client) sees it.
QMap<QString, QString> fileValues()
{
    // QSettings holds changes back for a while, so they are written out before the file is read.
    configSettings->sync();
    QSettings file(configSettings->fileName(), QSettings::IniFormat);
    QMap<QString, QString> values;
    // Values are compared as text, so a stored bool reads "true" or "false". A key that is not in
    // the file is not in the map either, and looking it up gives an empty string, which differs
    // from "false".
    for (const QString &key : file.allKeys())
        values.insert(key, file.value(key).toString());
    return values;
}

// Answers every message box that opens while it exists, and remembers what they said.
class MessageBoxAnswerer : public QObject
{
public:
    // A modal box runs its own event loop inside the click that opened it, so the test cannot go
    // on to answer it. The timer keeps firing in that loop and clicks the button from there. The
    // object must therefore exist before the click.
    explicit MessageBoxAnswerer(QMessageBox::StandardButton answer)
        : m_answer(answer)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *messageBox = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // No box yet, or one not shown so far: the next tick tries again.
            if (!messageBox || !messageBox->isVisible())
                return;
            // Recorded before the click, which closes the box.
            seen << messageBox->windowTitle() + QLatin1Char('|') + messageBox->text();
            // The box must offer m_answer, as button() returns null for a button it does not have.
            QTest::mouseClick(messageBox->button(m_answer), Qt::LeftButton);
        });
        m_timer.start(10);
    }

    // One entry per answered box, as title, bar and text, for example "Location not set|A location
    // for this client...". The tests also use its size to prove that no box opened.
    QStringList seen;

private:
    QMessageBox::StandardButton m_answer;
    QTimer m_timer;
};

} // namespace

class TestAdvancedOptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void loadsSwitches_data();
    void loadsSwitches();
    void saveWritesAllSwitches();
    void cancelWritesNothing();
    void uncheckingFixedLocationUnchecksHide();
    void exitOnFailureAsks_data();
    void exitOnFailureAsks();
    void hideLocationButtonWarns_data();
    void hideLocationButtonWarns();
};

void TestAdvancedOptions::initTestCase()
{
    // Runs before the first init(), which already uses configSettings.
    initConfigStores();
}

// Qt Test calls this before each test function and again before each data row, so no row inherits
// switches from the one before. The API address is put back as a value the window has no switch
// for; saveWritesAllSwitches() checks that it survives.
void TestAdvancedOptions::init()
{
    configSettings->clear();
    configSettings->setValue(ConfigKey::Api, QStringLiteral("https://127.0.0.1:47143/api/"));
    configSettings->sync();
}

void TestAdvancedOptions::loadsSwitches_data()
{
    QTest::addColumn<QStringList>("stored"); // values of the eight keys, "-" for missing
    QTest::addColumn<QString>("checked"); // one 0/1 per box, in the order of the keys
    QTest::addColumn<bool>("noConnFailEnabled");
    QTest::addColumn<bool>("hideLocationEnabled");

    const QString f = QStringLiteral("false");
    const QString t = QStringLiteral("true");
    const QString missing = QStringLiteral("-");
    QTest::newRow("nothing stored") << QStringList { missing, missing, missing, missing, missing, missing,
        missing, missing } << "00000000"
                                    << false << false;
    // With receive_only and stat_loc both on, the two dependent boxes become available.
    QTest::newRow("all on") << QStringList { t, t, t, t, t, t, t, t } << "11111111" << true << true;
    // Checked and enabled are separate: a stored no_conn_fail is shown checked, yet the box stays
    // disabled while receive_only is off. The next row shows the same for disable_loc without
    // stat_loc.
    QTest::newRow("hidden failures without receive-only")
        << QStringList { f, f, f, f, f, f, f, t } << "00000001" << false << false;
    QTest::newRow("hide button without fixed location")
        << QStringList { f, f, f, t, f, f, f, f } << "00010000" << false << false;
    // Text is read by the rule of QVariant::toBool(): empty, "0" and "false" in any case are off,
    // other text is on. So "TRUE", "0", "yes", empty, missing, "FALSE", "2", missing give 1, 0, 1,
    // 0, 0, 0, 1, 0. The "yes" for stat_loc also enables the hide box, while "FALSE" for
    // receive_only keeps chkNoConnFail disabled.
    QTest::newRow("values written by hand") << QStringList { QStringLiteral("TRUE"), QStringLiteral("0"),
        QStringLiteral("yes"), QString(), missing, QStringLiteral("FALSE"), QStringLiteral("2"), missing }
                                            << "10100010" << false << true;
}

void TestAdvancedOptions::loadsSwitches()
{
    QFETCH(QStringList, stored);
    QFETCH(QString, checked);
    QFETCH(bool, noConnFailEnabled);
    QFETCH(bool, hideLocationEnabled);

    for (int i = 0; i < 8; ++i) {
        // Leaves the key out altogether, which is a different case from storing an empty value.
        if (stored.at(i) != QLatin1String("-"))
            configSettings->setValue(QString::fromLatin1(keyNames[i]), stored.at(i));
    }
    advanced_options window(nullptr);
    window.show();

    for (int i = 0; i < 8; ++i)
        QVERIFY2(box(&window, boxNames[i])->isChecked() == (checked.at(i) == QLatin1Char('1')), boxNames[i]);
    QCOMPARE(box(&window, "chkNoConnFail")->isEnabled(), noConnFailEnabled);
    QCOMPARE(box(&window, "chkStaticLocation_2")->isEnabled(), hideLocationEnabled);
    QVERIFY(box(&window, "chkADLogin")->isEnabled());
    QVERIFY(!window.findChild<QGroupBox *>(QStringLiteral("groupBox_3"))->isVisible());
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // On a 1920 by 1080 screen at the origin, center() is (959, 539), so the window must be at
    // (729, 399). It has no frame that could shift pos().
    QCOMPARE(window.pos(), screen.center() - QPoint(230, 140));
}

void TestAdvancedOptions::saveWritesAllSwitches()
{
    // The receive-only switches are not offered, yet their stored values must survive a save.
    configSettings->setValue(ConfigKey::ReceiveOnly, false);
    configSettings->setValue(ConfigKey::NoReceiveOnly, true);
    configSettings->setValue(ConfigKey::NoConnFail, true);
    // Needed for the clicks below: with no location stored, checking chkStaticLocation_2 opens a
    // warning, and with no MessageBoxAnswerer here that modal box would block the test.
    configSettings->setValue(ConfigKey::StaticLocationGuid, QStringLiteral("12~North Campus~34~Library"));
    advanced_options window(nullptr);
    window.show();
    QSignalSpy closed(&window, &advanced_options::closed);

    clickBox(box(&window, "chkDefaultAutoLogin"));
    clickBox(box(&window, "chkADLogin"));
    // Has to come before the click on chkStaticLocation_2, which is disabled until this box is
    // checked and would ignore the mouse.
    clickBox(box(&window, "chkStaticLocation"));
    QVERIFY(box(&window, "chkStaticLocation_2")->isEnabled());
    clickBox(box(&window, "chkStaticLocation_2"));
    QTest::mouseClick(button(&window, "btnAdvOK"), Qt::LeftButton);

    QCOMPARE(closed.count(), 1);
    QVERIFY(!window.isVisible());
    const QMap<QString, QString> values = fileValues();
    // In the order of keyNames: four switches turned on by the clicks, ad_fail_exit off, then the
    // three stored above. ad_fail_exit was not in the file before, so its "false" proves that
    // unchecked boxes are written too.
    const QStringList expected = { QStringLiteral("true"), QStringLiteral("true"), QStringLiteral("true"),
        QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("false"), QStringLiteral("true"),
        QStringLiteral("true") };
    for (int i = 0; i < 8; ++i)
        QCOMPARE(values.value(QString::fromLatin1(keyNames[i])), expected.at(i));
    // Everything else in the file stays as it was.
    QCOMPARE(values.value(ConfigKey::Api), QStringLiteral("https://127.0.0.1:47143/api/"));
    QCOMPARE(values.value(ConfigKey::StaticLocationGuid), QStringLiteral("12~North Campus~34~Library"));
}

void TestAdvancedOptions::cancelWritesNothing()
{
    configSettings->setValue(ConfigKey::StaticLocation, true);
    // Brings the file up to date first, so that the bytes read next are the true starting point.
    configSettings->sync();
    QFile file(configSettings->fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Whole bytes are compared, not values, so even a default added for a missing key would show.
    const QByteArray before = file.readAll();
    file.close();

    advanced_options window(nullptr);
    window.show();
    QSignalSpy closed(&window, &advanced_options::closed);
    // One switch is turned on and the other off, so a write in either direction would change the
    // file.
    clickBox(box(&window, "chkDefaultAutoLogin"));
    clickBox(box(&window, "chkStaticLocation"));
    QTest::mouseClick(button(&window, "btnAdvBack"), Qt::LeftButton);

    QCOMPARE(closed.count(), 1);
    QVERIFY(!window.isVisible());
    // Forces out changes that cancelling might have left waiting in memory; without it they could
    // go unnoticed.
    configSettings->sync();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
}

// Clearing the hide box belongs to the click. A file that merely holds disable_loc without
// stat_loc is shown checked but disabled, as a row of loadsSwitches_data() expects.
void TestAdvancedOptions::uncheckingFixedLocationUnchecksHide()
{
    configSettings->setValue(ConfigKey::StaticLocation, true);
    configSettings->setValue(ConfigKey::DisableLocation, true);
    advanced_options window(nullptr);
    window.show();
    auto *hide = box(&window, "chkStaticLocation_2");
    QVERIFY(hide->isChecked());
    QVERIFY(hide->isEnabled());

    clickBox(box(&window, "chkStaticLocation"));
    QVERIFY(!hide->isChecked());
    QVERIFY(!hide->isEnabled());
    QTest::mouseClick(button(&window, "btnAdvOK"), Qt::LeftButton);

    const QMap<QString, QString> values = fileValues();
    QCOMPARE(values.value(ConfigKey::StaticLocation), QStringLiteral("false"));
    // The stored "true" must be overwritten, so the box cleared by the window is saved like one
    // cleared by hand.
    QCOMPARE(values.value(ConfigKey::DisableLocation), QStringLiteral("false"));
}

void TestAdvancedOptions::exitOnFailureAsks_data()
{
    QTest::addColumn<bool>("before");
    // Holds a QMessageBox::StandardButton as int; the test casts it back.
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("after");

    QTest::newRow("checking, Yes") << false << int(QMessageBox::Yes) << true << true;
    QTest::newRow("checking, No") << false << int(QMessageBox::No) << true << false;
    // The answer is not used in this row, since no box may open.
    QTest::newRow("unchecking asks nothing") << true << int(QMessageBox::No) << false << false;
}

void TestAdvancedOptions::exitOnFailureAsks()
{
    QFETCH(bool, before);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, after);

    configSettings->setValue(ConfigKey::AdFailExit, before);
    advanced_options window(nullptr);
    window.show();
    // Must be in place before the click, which returns only once the question is answered.
    MessageBoxAnswerer answerer(static_cast<QMessageBox::StandardButton>(answer));
    clickBox(box(&window, "chkExitOnFailure"));

    // Counts the boxes, so a question asked twice fails as well.
    QCOMPARE(answerer.seen.size(), asked ? 1 : 0);
    if (asked) {
        QVERIFY(answerer.seen.first().startsWith(
            QStringLiteral("Advanced Setting|Warning: If an auto login fails")));
        QVERIFY(answerer.seen.first().endsWith(QStringLiteral("reinstalled! \n Do you wish to continue? ")));
    }
    // The click itself has already checked the box, so after "No" the window must have taken the
    // check back.
    QCOMPARE(box(&window, "chkExitOnFailure")->isChecked(), after);
    QTest::mouseClick(button(&window, "btnAdvOK"), Qt::LeftButton);
    QCOMPARE(
        fileValues().value(ConfigKey::AdFailExit), after ? QStringLiteral("true") : QStringLiteral("false"));
}

void TestAdvancedOptions::hideLocationButtonWarns_data()
{
    QTest::addColumn<QVariant>("fixedLocation");
    QTest::addColumn<bool>("warns");
    // An invalid QVariant means the key is not written at all, while the next row stores an empty
    // value. Both count as no location.
    QTest::newRow("no fixed location stored") << QVariant() << true;
    QTest::newRow("stored empty") << QVariant(QString()) << true;
    QTest::newRow("fixed location stored") << QVariant(QStringLiteral("12~North Campus~34~Library")) << false;
}

void TestAdvancedOptions::hideLocationButtonWarns()
{
    QFETCH(QVariant, fixedLocation);
    QFETCH(bool, warns);

    // Without a fixed location switched on, the hide box would be disabled and the clicks would do
    // nothing.
    configSettings->setValue(ConfigKey::StaticLocation, true);
    if (fixedLocation.isValid())
        configSettings->setValue(ConfigKey::StaticLocationGuid, fixedLocation);
    advanced_options window(nullptr);
    window.show();
    MessageBoxAnswerer answerer(QMessageBox::Ok);
    auto *hide = box(&window, "chkStaticLocation_2");

    clickBox(hide);
    QCOMPARE(answerer.seen.size(), warns ? 1 : 0);
    if (warns)
        QVERIFY(
            answerer.seen.first().startsWith(QStringLiteral("Location not set|A location for this client")));
    // It is a warning only: the box keeps what the user gave it.
    QVERIFY(hide->isChecked());
    clickBox(hide);
    QVERIFY(!hide->isChecked());
    // The list is not reset between the clicks, so an unchanged count shows that unchecking asked
    // nothing.
    QCOMPARE(answerer.seen.size(), warns ? 1 : 0);
}

// Creates a QApplication, which the widgets and the message boxes need.
QTEST_MAIN(TestAdvancedOptions)
#include "tst_advancedoptions.moc"
