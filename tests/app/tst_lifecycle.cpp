/*
 * Starts a host program with a named scenario, or the client itself, as child processes and judges
 * them by exit code, output and what they leave on disk. A restart is recognised by
 * restarted-args.txt in the temporary directory, which restartedArgs() reads and then deletes so
 * that the next test starts without it. Settings pass between the test and a child through the
 * user store on disk, so the test has to sync before and after the child runs.
 */
#include "TestConfig.h"
#include "core/ConfigStore.h"

#include <QtTest>

// Exits, restarts and the single-instance guard, watched from outside the processes.
class TestLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void exitAndRestart_data();
    void exitAndRestart();
    void changeUserClearsAutoLogonAndRestarts();
    void exitConfirmation_data();
    void exitConfirmation();
    void secondStartHandsOverArguments();

private:
    QString restartedArgs();
};

static QString readAll(QProcess &p)
{
    // Joins the two streams one after the other, not in order of time, so callers should search
    // for single lines only. Reading also drains the buffers: a second call returns just what has
    // arrived since.
    return QString::fromUtf8(p.readAllStandardError() + p.readAllStandardOutput());
}

void TestLifecycle::initTestCase()
{
    initConfigStores();
}

QString TestLifecycle::restartedArgs()
{
    QFile file(QDir::tempPath() + QStringLiteral("/restarted-args.txt"));
    QElapsedTimer timer;
    timer.start();
    // The restart may outlive the host process, so the file is awaited for up to 10 s.
    while (!file.exists() && timer.elapsed() < 10000)
        QTest::qWait(50);
    // The file exists before its content is complete; the pause gives the writer time to finish.
    QTest::qWait(100);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<not restarted>");
    const QString args = QString::fromUtf8(file.readAll());
    file.close();
    // Without this, a later row that expects no restart would find the file and fail.
    file.remove();
    return args;
}

void TestLifecycle::exitAndRestart_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("restartedWith"); // empty: no restart
    QTest::addColumn<QString>("logLine");
    QTest::newRow("fatal exit") << QStringLiteral("exit-fail") << 1 << QString()
                                << QStringLiteral("Application is closing now");
    QTest::newRow("orderly exit") << QStringLiteral("exit-ok") << 0 << QString()
                                  << QStringLiteral("Application is closing now");
    QTest::newRow("exit before first login")
        << QStringLiteral("exit-menu") << 0 << QString() << QStringLiteral("Application is closing now");
    QTest::newRow("restart without relog") << QStringLiteral("restart-norelog") << 0 << QStringLiteral("n a")
                                           << QStringLiteral("Rebooting app with no relog allowed");
    // Differs from the row above by the extra "l" in the argument list, so the exact string is
    // compared.
    QTest::newRow("restart allowing relog")
        << QStringLiteral("restart-allowrelog") << 0 << QStringLiteral("n l a")
        << QStringLiteral("Rebooting app and allowing relog on cancel");
    // Before login no restart follows, unlike changeUserClearsAutoLogonAndRestarts(), which ends
    // with code 0 and a restart.
    QTest::newRow("change user before login") << QStringLiteral("change-user-before-login") << 3 << QString()
                                              << QStringLiteral("Could System Build");
}

void TestLifecycle::exitAndRestart()
{
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QFETCH(QString, restartedWith);
    QFETCH(QString, logLine);

    QProcess host;
    host.start(QStringLiteral(SENTREL_APPHOST_PATH), { command });
    QVERIFY(host.waitForFinished(20000));
    // Checked ahead of the exit code, which means nothing after a crash.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), exitCode);
    QVERIFY(readAll(host).contains(logLine));
    if (!restartedWith.isEmpty())
        QCOMPARE(restartedArgs(), restartedWith);
    else
        QVERIFY(!QFile::exists(QDir::tempPath() + QStringLiteral("/restarted-args.txt")));
}

void TestLifecycle::changeUserClearsAutoLogonAndRestarts()
{
    userSettings->setValue(ConfigKey::AutoLogon, true);
    // Writes the value to disk, where the child process can find it.
    userSettings->sync();

    QProcess host;
    host.start(QStringLiteral(SENTREL_APPHOST_PATH), { QStringLiteral("change-user") });
    QVERIFY(host.waitForFinished(20000));
    QCOMPARE(host.exitCode(), 0);
    QCOMPARE(restartedArgs(), QStringLiteral("n a"));

    // Takes in what the child wrote to the same file; the value set above would otherwise still be
    // the one in memory.
    userSettings->sync();
    // Pins the stored text as well as its meaning: "false" would also read as false but is not the
    // expected form.
    QCOMPARE(userSettings->value(ConfigKey::AutoLogon).toString(), QStringLiteral("0"));
    QVERIFY(!userSettings->value(ConfigKey::AutoLogon).toBool());
}

void TestLifecycle::exitConfirmation_data()
{
    QTest::addColumn<QStringList>("arguments"); // exit password, typed password, [escape]
    QTest::addColumn<int>("exitCode"); // 0: the program ended; 3: it is still running
    QTest::newRow("no exit password") << QStringList { QString(), QString() } << 0;
    QTest::newRow("wrong exit password")
        << QStringList { QStringLiteral("s3cret"), QStringLiteral("guess") } << 3;
    QTest::newRow("right exit password")
        << QStringList { QStringLiteral("s3cret"), QStringLiteral("s3cret") } << 0;
    // The comparison heeds letter case: S3CRET does not open what s3cret locks.
    QTest::newRow("password of another case")
        << QStringList { QStringLiteral("s3cret"), QStringLiteral("S3CRET") } << 3;
    // The same passwords as in the accepted row plus an escape: the program must still end with 0,
    // so escape may not use up the dialog.
    QTest::newRow("escape leaves the card open")
        << QStringList { QStringLiteral("s3cret"), QStringLiteral("s3cret"), QStringLiteral("escape") } << 0;
}

void TestLifecycle::exitConfirmation()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QProcess host;
    // The scenario name goes first, followed by the row's arguments in their order.
    host.start(
        QStringLiteral(SENTREL_APPHOST_PATH), QStringList { QStringLiteral("exit-dialog") } + arguments);
    QVERIFY(host.waitForFinished(20000));
    QCOMPARE(host.exitCode(), exitCode);
    // Neither the exit password nor what was typed reaches the log.
    const QString log = readAll(host);
    // Skipped without a password, because every string contains the empty one and the check would
    // fail.
    if (!arguments.at(0).isEmpty()) {
        QVERIFY(!log.contains(arguments.at(0)));
        QVERIFY(!log.contains(arguments.at(1)));
    }
}

void TestLifecycle::secondStartHandsOverArguments()
{
    const QString client = QStringLiteral(SENTREL_CLIENT_PATH);
    QProcess first;
    // Merged so that readAll() delivers both output streams; read alone, it would return just
    // standard output.
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(client, QStringList());
    QString firstLog;
    // The macro evaluates its expression again and again, and += collects the output on each pass.
    // A message split over two reads is therefore still found, and earlier lines stay available
    // for the checks below.
    QTRY_VERIFY_WITH_TIMEOUT(
        (firstLog += QString::fromUtf8(first.readAll())).contains(QStringLiteral("Listening for:")), 20000);
    QVERIFY(firstLog.contains(QStringLiteral("*** SENTREL CLIENT ***")));
    QTRY_VERIFY_WITH_TIMEOUT(
        (firstLog += QString::fromUtf8(first.readAll())).contains(QStringLiteral("Flood? false")), 10000);

    // Only this user may reach the listener.
    const QFileInfo socket(QDir::tempPath() + QStringLiteral("/com.sentrel.sclient"));
    QVERIFY(socket.exists());
    // Masks out the four group and other bits for reading and writing; the result must be empty,
    // whatever the owner's bits are.
    QCOMPARE(
        socket.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions());

    // The first client is still running and listening, so this one should hand over its arguments
    // and end by itself.
    QProcess second;
    second.start(client, { QStringLiteral("extra"), QStringLiteral("x") });
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
    const QString secondLog = readAll(second);
    QVERIFY(secondLog.contains(QStringLiteral("Sending args to previous instance...")));
    QVERIFY(secondLog.contains(QStringLiteral("Previous instance detected!")));
    QVERIFY(!secondLog.contains(QStringLiteral("App Name"))); // no window was made

    // The listener got the program path and each argument, each followed by a line feed.
    const QByteArray expected = "Arg = " + client.toUtf8() + "\nextra\nx\n";
    // Looked for as one unbroken piece, which proves the order of the arguments and the line feed
    // after the last one.
    QTRY_VERIFY_WITH_TIMEOUT(
        (firstLog += QString::fromUtf8(first.readAll())).contains(QString::fromUtf8(expected)), 10000);

    // "n" skips the check and takes over the listening name.
    QProcess third;
    third.setProcessChannelMode(QProcess::MergedChannels);
    third.start(client, { QStringLiteral("n") });
    QString thirdLog;
    QTRY_VERIFY_WITH_TIMEOUT(
        (thirdLog += QString::fromUtf8(third.readAll())).contains(QStringLiteral("Listening for:")), 20000);
    QVERIFY(thirdLog.contains(QStringLiteral("Instance detection overrided!")));
    QVERIFY(!thirdLog.contains(QStringLiteral("Checking for previous instance...")));
    // Unlike the second start, this one must stay alive although the first client is still
    // running.
    QCOMPARE(third.state(), QProcess::Running);

    // The clients do not end on their own. Waiting after the kill collects both processes before
    // their QProcess objects are destroyed.
    third.kill();
    first.kill();
    third.waitForFinished();
    first.waitForFinished();
}

QTEST_GUILESS_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
