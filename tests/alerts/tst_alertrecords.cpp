/*
 * Checks how alert ids are kept in a text file and how JSON objects become alert, site and
 * location records. The file tests write through AlertsFile::append to a path in a fresh temporary
 * directory, then look at the raw bytes and at what AlertsFile::load returns, so writer and reader
 * are pinned separately. The record tests parse short JSON literals and compare single fields,
 * including missing or mistyped ones. The last test sends a record through a queued signal, which
 * needs the record types registered first.
 */
#include "records/AlertRecords.h"
#include "records/AlertsFile.h"

#include <QJsonDocument>
#include <QtTest>

class TestAlertRecords : public QObject
{
    Q_OBJECT

private slots:
    void alertsFile_data();
    void alertsFile();
    void missingFileReadsEmpty();
    void emptyListCreatesFile();
    void fromLinkPayload();
    void fromActiveAlert();
    void siteAndLocation();
    void carriedByQueuedSignal();
};

#ifdef Q_OS_WIN
// The expected bytes depend on the platform's line end, as the test compares the file exactly as
// it lies on disk.
static const QByteArray eol("\r\n");
#else
static const QByteArray eol("\n");
#endif

void TestAlertRecords::alertsFile_data()
{
    // Each inner list is the argument of one append call, so a row with two inner lists makes two
    // writes to the same file.
    QTest::addColumn<QList<QStringList>>("writes");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("loaded");

    // The line end goes before each id, not after it. The file therefore begins with an empty
    // line, and line end, A, line end, B loads as three entries: an empty string, A and B.
    QTest::newRow("two ids in one write")
        << QList<QStringList> { { QStringLiteral("A"), QStringLiteral("B") } }
        << QByteArray(eol + "A" + eol + "B")
        << QStringList { QString(), QStringLiteral("A"), QStringLiteral("B") };
    QTest::newRow("two writes equal one")
        << QList<QStringList> { { QStringLiteral("A") }, { QStringLiteral("B") } }
        << QByteArray(eol + "A" + eol + "B")
        << QStringList { QString(), QStringLiteral("A"), QStringLiteral("B") };
    QTest::newRow("same id twice stays twice")
        << QList<QStringList> { { QStringLiteral("A") }, { QStringLiteral("A") } }
        << QByteArray(eol + "A" + eol + "A")
        << QStringList { QString(), QStringLiteral("A"), QStringLiteral("A") };
    QTest::newRow("uuid ids")
        << QList<QStringList> { { QStringLiteral("6f1c2a9e-0b3d-4e8f-9a71-5c2d8e4b0f13") } }
        << QByteArray(eol + "6f1c2a9e-0b3d-4e8f-9a71-5c2d8e4b0f13")
        << QStringList { QString(), QStringLiteral("6f1c2a9e-0b3d-4e8f-9a71-5c2d8e4b0f13") };
    // A half of a surrogate pair (a JSON escape may give one) cannot be written as UTF-8: it would read
    // back as another id, never matching the alert it stands for.
    QTest::newRow("lone surrogate not filed") << QList<QStringList> {
        { QStringLiteral("A") + QChar(0xdda9), QStringLiteral("B") + QChar(0xd83d), QStringLiteral("C") }
    } << QByteArray(eol + "C") << QStringList { QString(), QStringLiteral("C") };
    // The four bytes are one character that QString holds as two surrogate halves. This row keeps
    // the filter for lone halves from also dropping ids with a complete pair.
    QTest::newRow("whole pair filed") << QList<QStringList> { { QString::fromUtf8("fire\xf0\x9f\x94\xa5") } }
                                      << QByteArray(eol + "fire\xf0\x9f\x94\xa5")
                                      << QStringList { QString(), QString::fromUtf8("fire\xf0\x9f\x94\xa5") };
}

void TestAlertRecords::alertsFile()
{
    QFETCH(QList<QStringList>, writes);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, loaded);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alerts.txt"));
    for (const QStringList &ids : writes)
        AlertsFile::append(path, ids);

    QFile file(path);
    // Opened without QIODevice::Text, so that Qt does not turn "\r\n" into "\n" before the
    // comparison.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), bytes);
    QCOMPARE(AlertsFile::load(path), loaded);
}

void TestAlertRecords::missingFileReadsEmpty()
{
    QTemporaryDir dir;
    // A missing file gives a list with no entries, unlike a file with ids, whose list starts with
    // an empty string.
    QCOMPARE(AlertsFile::load(dir.filePath(QStringLiteral("alerts.txt"))), QStringList());
}

void TestAlertRecords::emptyListCreatesFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alerts.txt"));
    // With no ids no line end is written either, yet the file must exist afterwards, with size 0.
    AlertsFile::append(path, {});
    QVERIFY(QFileInfo::exists(path));
    QCOMPARE(QFileInfo(path).size(), 0);
}

static QJsonObject json(const char *text)
{
    // Text that does not parse gives an empty object, so a typo in a literal shows up as empty
    // fields in the test, not as a parse error.
    return QJsonDocument::fromJson(text).object();
}

void TestAlertRecords::fromLinkPayload()
{
    const alert_info full = alert_info::fromLinkPayload(json(R"({"alertid":"a1","initid":"i1","messagetype":3,
        "clientid":"c1","clientname":"Front Desk","message":"Room 12","confbridge":"555-0100","locationid":"l1",
        "locationname":"Main Hall","alertgroupid":"g1","alertgroupname":"Lockdown","chat":true,"time":"2026-12-16T07:00:00"})"));
    QCOMPARE(full.alertid, QStringLiteral("a1"));
    QCOMPARE(full.initid, QStringLiteral("i1"));
    QCOMPARE(full.messagetype, 3);
    QCOMPARE(full.clientname, QStringLiteral("Front Desk"));
    QCOMPARE(full.confbridge, QStringLiteral("555-0100"));
    QCOMPARE(full.sitename, QString());
    QCOMPARE(full.alertgroupname, QStringLiteral("Lockdown"));
    QVERIFY(full.chat);
    QCOMPARE(full.time, QStringLiteral("2026-12-16T07:00:00"));

    // Missing members and values of the wrong kind read as empty, 0 and false.
    const alert_info sparse
        = alert_info::fromLinkPayload(json(R"({"initid":"i2","message":42,"clientname":null})"));
    QCOMPARE(sparse.initid, QStringLiteral("i2"));
    QCOMPARE(sparse.messagetype, 0);
    QVERIFY(!sparse.chat);
    // The number 42 is not converted to the text "42".
    QCOMPARE(sparse.message, QString());
    QCOMPARE(sparse.clientname, QString());
}

void TestAlertRecords::fromActiveAlert()
{
    const alert_info a = alert_info::fromActiveAlert(json(R"({"alertid":"a1","initid":"i1","clientid":"c1",
        "clientname":"Nurse Station","message":"Bed 4","sitename":"North Campus","locationid":"l1",
        "locationname":"Ward B","alertgroupid":"g1","alertgroupname":"Medical","chat":true,
        "inittime":"2026-12-15T22:10:05","time":"ignored","confbridge":"ignored"})"));
    QCOMPARE(a.sitename, QStringLiteral("North Campus"));
    // The time comes from "inittime"; the payload's own "time" and "confbridge" are there to prove
    // that they are not read.
    QCOMPARE(a.time, QStringLiteral("2026-12-15T22:10:05"));
    QCOMPARE(a.confbridge, QString());
    QCOMPARE(a.messagetype, 0);
    QVERIFY(a.chat);
}

void TestAlertRecords::siteAndLocation()
{
    const site s = site::fromJson(json(R"({"id":"s1","name":"North Campus","sclih":"127.0.0.1:47100"})"));
    QCOMPARE(s.sclih, QStringLiteral("127.0.0.1:47100"));
    const location l = location::fromJson(json(R"({"id":"l1","name":"Ward B","siteid":"s1"})"));
    QCOMPARE(l.siteid, QStringLiteral("s1"));
    // A numeric id reads as empty, not as "7".
    QCOMPARE(location::fromJson(json(R"({"id":7})")).id, QString());
}

class AlertEmitter : public QObject
{
    Q_OBJECT
signals:
    void alert(alert_info info, bool mini);
};

void TestAlertRecords::carriedByQueuedSignal()
{
    // Must come before the emit: a queued connection copies the arguments through Qt's metatype
    // system, which has to know alert_info by then.
    registerAlertRecordTypes();
    AlertEmitter emitter;
    alert_info received;
    connect(
        &emitter, &AlertEmitter::alert, this, [&](const alert_info &info, bool) { received = info; },
        Qt::QueuedConnection);
    alert_info sent;
    sent.initid = QStringLiteral("queued");
    emit emitter.alert(sent, false);
    // The emit only posts an event, so the received record is still empty here; QTRY_COMPARE runs
    // the event loop until the lambda has filled it or the wait times out.
    QTRY_COMPARE(received.initid, QStringLiteral("queued"));
}

QTEST_GUILESS_MAIN(TestAlertRecords)
#include "tst_alertrecords.moc"
