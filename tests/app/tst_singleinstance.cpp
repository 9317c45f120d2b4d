/*
 * Checks that a running instance logs the arguments of later starts whole and exactly once, with
 * flood credentials masked. Listener and senders live in the same process: senders push bytes with
 * blocking socket waits, and the QTRY_ macros then run the event loop in which the listener picks
 * them up. Expected log text is built from the argument lists with one shared joining rule, so a
 * test states arguments and never raw bytes. Each test opens its own listener under the socket
 * name that initTestCase() sets, which must therefore run first.
 */
#include "app/SingleInstance.h"
#include "support/LogCapture.h"

#include <QLocalSocket>
#include <QtTest>

// A real listener in this process, reached by real senders over the local socket: the guard's own
// second-start code, or raw sockets where the test needs to control how the bytes arrive.
class TestSingleInstance : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyMessageIsLoggedWhole_data();
    void everyMessageIsLoggedWhole();
    void secondStartsHandOverBackToBack();
    void floodCredentialsAreWithheld_data();
    void floodCredentialsAreWithheld();

private:
    QString m_key;
};

using Senders = QList<QStringList>;
// Makes the list type usable in a QVariant, which is how addColumn and QFETCH carry a row's value
// to the test.
Q_DECLARE_METATYPE(Senders)

static QByteArray messageOf(const QStringList &arguments)
{
    // Each argument ends in a newline, the last one too: "l" after the program path adds the two
    // bytes "l\n". An empty list gives an empty message.
    QByteArray message;
    for (const QString &argument : arguments)
        message += argument.toUtf8() + '\n';
    return message;
}

// Counts entries equal to the whole text, newlines included. A message that was cut short, or that
// ran together with another one, counts as 0.
static int argLinesWith(const LogCapture &log, const QByteArray &message)
{
    return log.lines().count(QStringLiteral("Arg = ") + QString::fromUtf8(message));
}

void TestSingleInstance::initTestCase()
{
    // The process id keeps test runs that overlap on one machine from meeting on the same socket
    // name.
    m_key = QStringLiteral("sentrel-test-%1").arg(QCoreApplication::applicationPid());
}

void TestSingleInstance::everyMessageIsLoggedWhole_data()
{
    QTest::addColumn<Senders>("senders");
    QTest::addColumn<bool>("pauseMidMessage"); // each sender's bytes arrive in two parts

    // The three lists differ in length and content, so a message credited to the wrong connection
    // or mixed with another cannot pass for the expected one.
    const QStringList first { QStringLiteral("/opt/sentrel/sentrel-client"), QStringLiteral("n"),
        QStringLiteral("a") };
    const QStringList second { QStringLiteral("/opt/sentrel/sentrel-client"), QStringLiteral("l") };
    const QStringList third { QStringLiteral("/opt/sentrel/sentrel-client") };

    QTest::newRow("one sender") << Senders { first } << false;
    QTest::newRow("two senders at once") << Senders { first, second } << false;
    QTest::newRow("three senders at once") << Senders { first, second, third } << false;
    QTest::newRow("message in two parts") << Senders { first } << true;
    QTest::newRow("two senders, parts interleaved") << Senders { first, second } << true;
}

// Each connection is read from its own socket until the sender hangs up, so neither a second
// connection nor a message that arrives in pieces loses anything.
void TestSingleInstance::everyMessageIsLoggedWhole()
{
    QFETCH(Senders, senders);
    QFETCH(bool, pauseMidMessage);

    SingleInstance listener;
    listener.listen(m_key);
    QSignalSpy announced(&listener, &SingleInstance::newInstance);
    LogCapture log;

    // QLocalSocket can be neither copied nor moved, so the vector holds pointers. They also clean
    // up when a failed check returns early.
    std::vector<std::unique_ptr<QLocalSocket>> sockets;
    for (int i = 0; i < senders.size(); ++i) {
        sockets.push_back(std::make_unique<QLocalSocket>());
        sockets.back()->connectToServer(m_key);
        QVERIFY(sockets.back()->waitForConnected(5000));
    }

    // All connections are made before the listener gets to run.
    for (int i = 0; i < senders.size(); ++i) {
        const QByteArray message = messageOf(senders.at(i));
        // For the first sender the message is 32 bytes, so a paused row sends 16 now, ending
        // inside the program path, and 16 later. Without a pause the split is the full size and
        // everything goes at once.
        const int split = pauseMidMessage ? message.size() / 2 : message.size();
        sockets.at(i)->write(message.left(split));
        QVERIFY(sockets.at(i)->waitForBytesWritten(5000));
    }
    if (pauseMidMessage) {
        // Waits for one read per sender before any second half is written. Otherwise both halves
        // could be waiting in the socket together and be read as one piece.
        QTRY_COMPARE(log.count(QStringLiteral("READ!!")), senders.size());
        for (int i = 0; i < senders.size(); ++i) {
            const QByteArray message = messageOf(senders.at(i));
            // Must use the same split point as the first write, or bytes would be repeated or
            // dropped.
            sockets.at(i)->write(message.mid(message.size() / 2));
            QVERIFY(sockets.at(i)->waitForBytesWritten(5000));
        }
    }
    // The message has no length or end mark, so hanging up is what completes it.
    for (auto &socket : sockets)
        socket->disconnectFromServer();

    for (const QStringList &sender : senders)
        QTRY_COMPARE(argLinesWith(log, messageOf(sender)), 1);
    // The exact matches above would not notice an additional entry, such as a fragment logged
    // beside the whole message; the total does.
    QCOMPARE(log.count(QStringLiteral("Arg =")), senders.size());
    QCOMPARE(announced.count(), senders.size());
}

// Two real second starts, one right after the other, while the running instance is busy.
void TestSingleInstance::secondStartsHandOverBackToBack()
{
    SingleInstance listener;
    listener.listen(m_key);
    LogCapture log;

    const QStringList first { QStringLiteral("/opt/sentrel/sentrel-client"), QStringLiteral("first") };
    const QStringList second { QStringLiteral("/opt/sentrel/sentrel-client"), QStringLiteral("second") };
    SingleInstance firstStart;
    SingleInstance secondStart;
    // Nothing here runs the event loop between the two calls, so the second start has to get
    // through while the first message may still be unread.
    QVERIFY(firstStart.hasPrevious(m_key, first));
    QVERIFY(secondStart.hasPrevious(m_key, second));

    QTRY_COMPARE(argLinesWith(log, messageOf(first)), 1);
    QTRY_COMPARE(argLinesWith(log, messageOf(second)), 1);
}

void TestSingleInstance::floodCredentialsAreWithheld_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QString>("secret"); // never in the log

    const QString program = QStringLiteral("/opt/sentrel/sentrel-client");
    const QString withheld = QStringLiteral("<withheld>");
    const QString user = QStringLiteral("flood.user");
    const QString password = QStringLiteral("Pa55-w0rd!");
    const QString f = QStringLiteral("f");
    const QString p = QStringLiteral("p");
    const QString a = QStringLiteral("a");

    // Positions count from the program path at 0. With "f" at 1, the arguments after it are also
    // positions 2 and 3, so both ways of finding the credentials agree.
    QTest::newRow("flood test") << QStringList { program, f, user, password, p }
                                << QStringList { program, f, withheld, withheld, p } << password;
    QTest::newRow("no flood option") << QStringList { program, QStringLiteral("extra"), user, password }
                                     << QStringList { program, QStringLiteral("extra"), user, password }
                                     << QString();
    QTest::newRow("options are case-sensitive")
        << QStringList { program, QStringLiteral("F"), user, password }
        << QStringList { program, QStringLiteral("F"), user, password } << QString();
    // Only position 2 exists, so one marker is logged and none is added for the absent password.
    // The user name serves as the secret here.
    QTest::newRow("password missing")
        << QStringList { program, f, user } << QStringList { program, f, withheld } << user;
    // The start-up reads the flood credentials at positions 2 and 3 wherever "f" stands, while a
    // person types them after it: both are withheld.
    QTest::newRow("flood option later")
        << QStringList { program, a, f, user, password, p }
        << QStringList { program, a, withheld, withheld, withheld, p } << password;
    // With "f" at 3, nothing follows it, and positions 2 and 3 cover the password and the letter
    // itself. The name at position 1 stays readable.
    QTest::newRow("flood option last") << QStringList { program, user, password, f }
                                       << QStringList { program, user, withheld, withheld } << password;
    // Arguments are separated by newlines, not spaces, so the password is one argument and gets
    // one marker.
    QTest::newRow("password with a space")
        << QStringList { program, f, user, QStringLiteral("two words") }
        << QStringList { program, f, withheld, withheld } << QStringLiteral("two words");
}

void TestSingleInstance::floodCredentialsAreWithheld()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, logged);
    QFETCH(QString, secret);

    SingleInstance listener;
    listener.listen(m_key);
    LogCapture log;

    SingleInstance secondStart;
    QVERIFY(secondStart.hasPrevious(m_key, arguments));
    QTRY_COMPARE(argLinesWith(log, messageOf(logged)), 1);
    // An empty secret marks the rows in which nothing is withheld, so there is nothing to search
    // for.
    if (!secret.isEmpty())
        QVERIFY(!log.contains(secret));
}

// The sockets need an application object and its event loop, but no display.
QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
