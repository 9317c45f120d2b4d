/*
 * Checks how a list of start arguments becomes option flags, positional values and log lines. Each
 * row leaves out the program path and the test puts it in front, so a row's first argument is
 * position 1 for the parser. The rows show two separate lookups: a letter counts wherever it
 * stands, while values come from fixed positions, 2 and 3 for flood and 3 to 5 for the supervision
 * test. The parsed result is flattened into a letter string and a list of five values, which are
 * compared with the row's columns.
 */
#include "app/StartOptions.h"
#include "support/LogCapture.h"

#include <QtTest>

class TestStartOptions : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

using Flags = QString; // the option letters that took effect, in "nlafpt" order

static QString flags(const StartOptions &o)
{
    // The letters are appended in a fixed order, whatever the order of the arguments: "f" before
    // "n" on the command line still gives "nf".
    QString s;
    if (o.skipInstanceCheck)
        s += QLatin1Char('n');
    if (o.autoRelog)
        s += QLatin1Char('l');
    if (o.ignoreAutoLogin)
        s += QLatin1Char('a');
    if (o.flood)
        s += QLatin1Char('f');
    if (o.suppressPopups)
        s += QLatin1Char('p');
    if (o.supervisionTest)
        s += QLatin1Char('t');
    return s;
}

void TestStartOptions::parse_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the program path
    QTest::addColumn<Flags>("expectedFlags");
    QTest::addColumn<QStringList>("values"); // floodUser, floodPassword, address, port, alwaysFail
    QTest::addColumn<QStringList>("logLines");

    // Stands for a row where no value was taken. A null and an empty QString compare equal, so
    // these rows do not tell an unset field from an empty one.
    const QStringList none { QString(), QString(), QString(), QString(), QString() };
    QTest::newRow("no arguments") << QStringList() << Flags() << none << QStringList();
    // The log lines are expected in the order of the arguments, unlike the flag letters, whose
    // order is fixed.
    QTest::newRow("restart without relog")
        << QStringList { QStringLiteral("n"), QStringLiteral("a") } << Flags(QStringLiteral("na")) << none
        << QStringList { QStringLiteral("Instance detection overrided!"),
               QStringLiteral("Ignoring auto login") };
    QTest::newRow("restart allowing relog")
        << QStringList { QStringLiteral("n"), QStringLiteral("l"), QStringLiteral("a") }
        << Flags(QStringLiteral("nla")) << none
        << QStringList { QStringLiteral("Instance detection overrided!"),
               QStringLiteral("Cancel button causes relog"), QStringLiteral("Ignoring auto login") };
    // Upper-case letters set no flag and are not logged either; the empty list of lines checks
    // that they pass in silence.
    QTest::newRow("upper case ignored")
        << QStringList { QStringLiteral("N"), QStringLiteral("F"), QStringLiteral("T") } << Flags() << none
        << QStringList();
    // "p" sets its flag without a log line, so only the flood line is expected. Since the log is
    // compared as a whole, the name and password must not show up there.
    QTest::newRow("flood with popups off")
        << QStringList { QStringLiteral("f"), QStringLiteral("alice"), QStringLiteral("secret"),
               QStringLiteral("p") }
        << Flags(QStringLiteral("fp"))
        << QStringList { QStringLiteral("alice"), QStringLiteral("secret"), QString(), QString(), QString() }
        << QStringList { QStringLiteral("Flood mode enabled") };
    QTest::newRow("p alone is only a flag")
        << QStringList { QStringLiteral("p") } << Flags(QStringLiteral("p")) << none << QStringList();
    // Values come from fixed positions wherever the letter stands.
    QTest::newRow("flood letter last")
        << QStringList { QStringLiteral("x"), QStringLiteral("bob"), QStringLiteral("pw"),
               QStringLiteral("f") }
        << Flags(QStringLiteral("f"))
        << QStringList { QStringLiteral("bob"), QStringLiteral("pw"), QString(), QString(), QString() }
        << QStringList { QStringLiteral("Flood mode enabled") };
    // "t" stands at position 2 here, directly before its address at 3, port at 4 and last value at
    // 5.
    QTest::newRow("supervision test after n")
        << QStringList { QStringLiteral("n"), QStringLiteral("t"), QStringLiteral("10.0.0.5"),
               QStringLiteral("4100"), QStringLiteral("false") }
        << Flags(QStringLiteral("nt"))
        << QStringList { QString(), QString(), QStringLiteral("10.0.0.5"), QStringLiteral("4100"),
               QStringLiteral("false") }
        << QStringList { QStringLiteral("Instance detection overrided!"),
               QStringLiteral("Server Supervision Test") };
    // Position 3 does not exist, so the password stays empty and a line names the gap. The flag is
    // still set: a missing value does not cancel the option.
    QTest::newRow("flood with too few values")
        << QStringList { QStringLiteral("f"), QStringLiteral("bob") } << Flags(QStringLiteral("f"))
        << QStringList { QStringLiteral("bob"), QString(), QString(), QString(), QString() }
        << QStringList { QStringLiteral("Flood mode enabled"),
               QStringLiteral("Missing flood password at position 3") };
    // With "t" at position 1, position 2 is not read for it, so "x" only fills the place and
    // "host" lands at 3 as the address. Positions 4 and 5 are each reported on a line of their
    // own.
    QTest::newRow("test with too few values")
        << QStringList { QStringLiteral("t"), QStringLiteral("x"), QStringLiteral("host") }
        << Flags(QStringLiteral("t"))
        << QStringList { QString(), QString(), QStringLiteral("host"), QString(), QString() }
        << QStringList { QStringLiteral("Server Supervision Test"),
               QStringLiteral("Missing test server port at position 4"),
               QStringLiteral("Missing test alwaysFail at position 5") };
    // A value that happens to equal a letter is taken as that option too.
    QTest::newRow("value equal to a letter")
        << QStringList { QStringLiteral("f"), QStringLiteral("n"), QStringLiteral("pw") }
        << Flags(QStringLiteral("nf"))
        << QStringList { QStringLiteral("n"), QStringLiteral("pw"), QString(), QString(), QString() }
        << QStringList { QStringLiteral("Flood mode enabled"),
               QStringLiteral("Instance detection overrided!") };
}

void TestStartOptions::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(Flags, expectedFlags);
    QFETCH(QStringList, values);
    QFETCH(QStringList, logLines);

    // Has to exist before the call to parse(), whose log lines it collects.
    LogCapture log;
    const StartOptions o
        = StartOptions::parse(QStringList { QStringLiteral("/opt/sentrel/sentrel-client") } + arguments);

    QCOMPARE(flags(o), expectedFlags);
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    QCOMPARE(
        (QStringList { o.floodUser, o.floodPassword, o.testAddress, o.testPort, o.testAlwaysFail }), values);
    // Comparing the full list makes a surplus line, a missing one or a changed order fail the row.
    QCOMPARE(log.lines(), logLines);
}

// Parsing needs no display, so a plain core application is enough.
QTEST_GUILESS_MAIN(TestStartOptions)
#include "tst_startoptions.moc"
