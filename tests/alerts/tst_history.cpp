// The history window on its own: what its five rows show for a list of alerts, which row opens which
// alert, how times and group images are found, and how it goes away. Runs in a fixed time zone
// (UTC+1) and a Korean default locale, so a time read in the wrong zone or written in the wrong
// language shows.
#include "Gestures.h"
#include "alerts/history.h"
#include "support/LogCapture.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <time.h>

namespace {

// Builds the same alert for the same number each time, so a test can rebuild what a row should
// show from the row number alone. The number must be a single digit, because it completes the day
// in the date: 3 gives 2018-03-03, but 10 would give 2018-03-010. The group id is in lower case
// while the group list holds it in capitals, so a row gets its image only if case is ignored.
alert_info alertNumber(int n)
{
    alert_info alert;
    alert.initid = QStringLiteral("INIT-%1").arg(n);
    alert.clientname = QStringLiteral("Sender %1").arg(n);
    alert.alertgroupid = QStringLiteral("grp-lockdown");
    alert.alertgroupname = QStringLiteral("Group %1").arg(n);
    alert.time = QStringLiteral("2018-03-0%1T14:05:00").arg(n);
    return alert;
}

// Numbers start at 1 and follow list order, so alert n is the one expected in row n. A count of 0
// gives an empty list.
QList<alert_info> alerts(int count)
{
    QList<alert_info> list;
    for (int n = 1; n <= count; ++n)
        list << alertNumber(n);
    return list;
}

alert_group group(const char *id, const char *icon)
{
    alert_group g;
    g.id = QString::fromLatin1(id);
    g.name = g.id;
    g.icon = QString::fromLatin1(icon);
    return g;
}

// Searches by object name through all levels of child widgets. The warning names the widget that
// was not found, which the null pointer returned cannot do.
template <typename T> T *part(QWidget *window, const QString &name)
{
    T *widget = window->findChild<T *>(name);
    if (!widget)
        qWarning() << "no widget" << name;
    return widget;
}

// Row 3 and "detail" give "e3_detail"; rows count from 1.
QString rowPart(int row, const char *what)
{
    return QStringLiteral("e%1_%2").arg(row).arg(QLatin1String(what));
}

} // namespace

using Gestures::deliverDeferredDeletes;
using Gestures::drag;

class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void rows_data();
    void rows();
    void rowsShowTextAsTyped();
    void detailOpensItsRow_data();
    void detailOpensItsRow();
    void reformatTime_data();
    void reformatTime();
    void loadIcon_data();
    void loadIcon();
    void closes_data();
    void closes();
    void dragKeepsPressPointUnderMouse();

private:
    history *open();

    QTemporaryDir m_configDir;
    QList<alert_group> m_groups;
    // Turns null by itself when the window is destroyed, which lets closes() see that it is gone
    // and cleanup() delete whatever is left.
    QPointer<history> m_window;
};

void TestHistory::initTestCase()
{
    registerAlertRecordTypes();
    QLocale::setDefault(QLocale(QLocale::Korean, QLocale::SouthKorea));
    QVERIFY(m_configDir.isValid());
    // One flat colour, so that loadIcon() can recognise the picture from a single pixel.
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(m_configDir.filePath(QStringLiteral("lockdown.png"))));
    // The ids mix capitals and lower case to exercise the lookup both ways. GRP-MISSING names a
    // file that is never written, which gives the failed load its case.
    m_groups = { group("GRP-LOCKDOWN", "lockdown.png"), group("GRP-MISSING", "missing.png"),
        group("grp-medical", "lockdown.png") };
}

void TestHistory::cleanup()
{
    // Qt Test calls this after every data row, also a failed one, so no window reaches the next.
    // After closes() the pointer is already null, and deleting null does nothing.
    delete m_window.data();
}

history *TestHistory::open()
{
    // QTemporaryDir gives its path without a final slash, so one is added here. The window has no
    // parent; the test owns it through m_window.
    m_window = new history(nullptr, m_groups, m_configDir.path() + QLatin1Char('/'));
    m_window->move(100, 100);
    m_window->show();
    return m_window;
}

void TestHistory::rows_data()
{
    // The counts cover an empty list, a partly filled window, an exactly full one, and two alerts
    // more than there are rows.
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 0;
    QTest::newRow("two") << 2;
    QTest::newRow("five") << 5;
    QTest::newRow("seven") << 7;
}

void TestHistory::rows()
{
    QFETCH(int, count);
    LogCapture log;
    history *window = open();
    window->populate(alerts(count));

    // With a count of 2, rows 1 and 2 must match their alerts, while rows 3 to 5 must show dashes,
    // a disabled button and no image. The tooltip is expected on unfilled rows too.
    for (int row = 1; row <= 5; ++row) {
        const bool filled = row <= count;
        const alert_info alert = alertNumber(row);
        auto *type = part<QLabel>(window, rowPart(row, "type"));
        auto *client = part<QLabel>(window, rowPart(row, "client"));
        auto *time = part<QLabel>(window, rowPart(row, "time"));
        auto *icon = part<QLabel>(window, rowPart(row, "icon"));
        auto *detail = part<QPushButton>(window, rowPart(row, "detail"));
        QCOMPARE(type->text(), filled ? alert.alertgroupname : QStringLiteral("-"));
        QCOMPARE(client->text(), filled ? alert.clientname : QStringLiteral("-"));
        QCOMPARE(time->text(), filled ? QStringLiteral("03/0%1/18 02:05 PM").arg(row) : QStringLiteral("-"));
        QCOMPARE(detail->isEnabled(), filled);
        QCOMPARE(detail->toolTip(), QStringLiteral("More details"));
        QCOMPARE(!icon->pixmap(Qt::ReturnByValue).isNull(), filled);
        // An unfilled row must still answer, with a record whose id is empty.
        QCOMPARE(window->row(row).initid, filled ? alert.initid : QString());
    }
    // Every alert is logged, also those past the fifth.
    for (int n = 1; n <= count; ++n)
        QVERIFY(log.contains(QStringLiteral("INIT-%1").arg(n)));
    QVERIFY(log.contains(QStringLiteral("End")));
}

void TestHistory::rowsShowTextAsTyped()
{
    alert_info alert = alertNumber(1);
    alert.clientname = QStringLiteral("<b>X</b>");
    alert.alertgroupname = QStringLiteral("<img src=\"y\">Fire");
    history *window = open();
    window->populate({ alert });
    // The format needs its own check: a QLabel returns the same text() whether it draws the tags
    // as markup or as plain characters.
    for (const char *what : { "type", "client", "time" })
        QCOMPARE(part<QLabel>(window, rowPart(1, what))->textFormat(), Qt::PlainText);
    QCOMPARE(part<QLabel>(window, rowPart(1, "client"))->text(), alert.clientname);
    QCOMPARE(part<QLabel>(window, rowPart(1, "type"))->text(), alert.alertgroupname);
}

void TestHistory::detailOpensItsRow_data()
{
    QTest::addColumn<int>("row");
    for (int row = 1; row <= 5; ++row)
        QTest::addRow("row %d", row) << row;
}

void TestHistory::detailOpensItsRow()
{
    QFETCH(int, row);
    history *window = open();
    window->populate(alerts(7));
    // Attached after populate(), so only what the click emits is counted.
    QSignalSpy opened(window, &history::oldAlert);
    QTest::mouseClick(part<QPushButton>(window, rowPart(row, "detail")), Qt::LeftButton);
    QCOMPARE(opened.count(), 1);
    const alert_info alert = opened.at(0).at(0).value<alert_info>();
    QCOMPARE(alert.initid, alertNumber(row).initid);
    QCOMPARE(alert.clientname, alertNumber(row).clientname);
    QVERIFY(window->isVisible());
}

void TestHistory::reformatTime_data()
{
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("shown");
    QTest::newRow("local afternoon") << QStringLiteral("2018-03-01T14:05:00")
                                     << QStringLiteral("03/01/18 02:05 PM");
    QTest::newRow("local just after midnight")
        << QStringLiteral("2018-03-01T00:30:00") << QStringLiteral("03/01/18 12:30 AM");
    // The zone is an hour ahead of UTC, so 14:05Z becomes 03:05 PM. In the cases below, 23:30Z on
    // 31 December moves into the next year, and 14:05+03:00 is 11:05 UTC, hence 12:05 PM.
    QTest::newRow("UTC") << QStringLiteral("2026-12-15T14:05:00Z") << QStringLiteral("12/15/26 03:05 PM");
    QTest::newRow("UTC across midnight")
        << QStringLiteral("2026-12-31T23:30:00Z") << QStringLiteral("01/01/27 12:30 AM");
    QTest::newRow("offset") << QStringLiteral("2026-12-15T14:05:00+03:00")
                            << QStringLiteral("12/15/26 12:05 PM");
    // Text that is no time must give an empty string, not a wrong date.
    QTest::newRow("garbage") << QStringLiteral("yesterday at noon") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestHistory::reformatTime()
{
    QFETCH(QString, time);
    QFETCH(QString, shown);
    QCOMPARE(history::reformatTime(time), shown);
}

void TestHistory::loadIcon_data()
{
    QTest::addColumn<QString>("groupID");
    QTest::addColumn<bool>("found");
    QTest::addColumn<bool>("logged");
    QTest::newRow("known, lower case") << QStringLiteral("grp-lockdown") << true << false;
    QTest::newRow("known") << QStringLiteral("GRP-LOCKDOWN") << true << false;
    QTest::newRow("group listed in lower case") << QStringLiteral("GRP-MEDICAL") << true << false;
    QTest::newRow("file missing") << QStringLiteral("grp-missing") << false << true;
    // A group that is not listed yields a null image silently; only a listed group whose file
    // cannot be read is logged.
    QTest::newRow("unknown group") << QStringLiteral("grp-fire") << false << false;
}

void TestHistory::loadIcon()
{
    QFETCH(QString, groupID);
    QFETCH(bool, found);
    QFETCH(bool, logged);
    LogCapture log;
    const QPixmap image = open()->loadIcon(groupID);
    QCOMPARE(!image.isNull(), found);
    if (found)
        QCOMPARE(image.toImage().pixelColor(8, 32), QColor(Qt::red));
    QCOMPARE(log.contains(QStringLiteral("Unable to load image")), logged);
    if (logged)
        QVERIFY(log.contains(m_configDir.filePath(QStringLiteral("missing.png"))));
}

void TestHistory::closes_data()
{
    QTest::addColumn<bool>("byButton");
    QTest::newRow("close button") << true;
    QTest::newRow("Escape") << false;
}

void TestHistory::closes()
{
    QFETCH(bool, byButton);
    history *window = open();
    // Closing must hide the window at once but destroy it only when deferred deletes are
    // delivered. No event loop runs inside the test function to do that, so they are delivered by
    // hand before the pointer and this count are checked.
    QSignalSpy destroyed(window, &QObject::destroyed);
    if (byButton)
        QTest::mouseClick(part<QPushButton>(window, QStringLiteral("pushButton")), Qt::LeftButton);
    else
        QTest::keyClick(window, Qt::Key_Escape);
    QVERIFY(!window->isVisible());
    deliverDeferredDeletes();
    QVERIFY(!m_window);
    QCOMPARE(destroyed.count(), 1);
}

void TestHistory::dragKeepsPressPointUnderMouse()
{
    history *window = open();
    auto *title = part<QLabel>(window, QStringLiteral("title"));
    const QPoint start = window->pos();
    drag(title, QPoint(60, 20), QPoint(50, 30));
    // The window must travel exactly as far as the mouse: from (100, 100) it would end at (150,
    // 130).
    QCOMPARE(window->pos(), start + QPoint(50, 30));
}

int main(int argc, char *argv[])
{
    // Times are shown in local time: fix the zone before anything reads it.
    qputenv("TZ", "UTC-1");
    // POSIX counts zone offsets westward, so "UTC-1" means one hour ahead of UTC. This call makes
    // the C library take up the changed variable.
    tzset();
    QApplication app(argc, argv);
    TestHistory test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_history.moc"
