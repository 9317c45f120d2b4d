/*
 * Checks how settings files are read, seeded from a shipped default, cleared of serialized values,
 * and how a version is taken from a marker file. Most tests are table-driven: a _data function
 * fills the rows, and the function of the same name runs once per row. Fixtures are written as raw
 * bytes, so the exact INI text is under the test's control. configSettings, userSettings and
 * userConfigFile are process-wide and used after initConfigStores(), which initTestCase() calls
 * before any other test runs.
 */
#include "core/ConfigStore.h"
#include "core/SettingsFileGuard.h"

#include <QtTest>

class TestConfigStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void booleanReading_data();
    void booleanReading();
    void stringToBool_data();
    void stringToBool();
    void seeding_data();
    void seeding();
    void seededContentIsReadAtOnce();
    void versionMarker_data();
    void versionMarker();
    void serializedValues_data();
    void serializedValues();
    void storesOpenPastSerializedValues();

private:
    // Shared by several tests and by all rows of a table, so a file written by one row is still
    // there for the next. Each user truncates or removes its own file first.
    QTemporaryDir m_dir;
};

void TestConfigStore::initTestCase()
{
    QVERIFY(m_dir.isValid());
    initConfigStores();
    QVERIFY(userConfigFile.endsWith(QStringLiteral("/Sentrel_Client/sconfig.ini")));
    // Ties the store to the configuration directory of the test run, since later tests overwrite
    // userConfigFile.
    QVERIFY(userConfigFile.startsWith(QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"))));
}

void TestConfigStore::booleanReading_data()
{
    QTest::addColumn<QByteArray>("stored"); // the raw INI line, or empty for a missing key
    QTest::addColumn<bool>("expected");

    // Empty bytes leave only a blank line under [General], so value() returns an invalid QVariant,
    // which reads as false.
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray("receive_only=") << false;
    QTest::newRow("false") << QByteArray("receive_only=false") << false;
    QTest::newRow("FALSE") << QByteArray("receive_only=FALSE") << false;
    QTest::newRow("False") << QByteArray("receive_only=False") << false;
    QTest::newRow("0") << QByteArray("receive_only=0") << false;
    QTest::newRow("true") << QByteArray("receive_only=true") << true;
    QTest::newRow("yes") << QByteArray("receive_only=yes") << true;
    QTest::newRow("2") << QByteArray("receive_only=2") << true;
    // QVariant turns a string into false only when it is empty, "0" or "false" in any case. All
    // other text is true, even "no".
    QTest::newRow("no is true") << QByteArray("receive_only=no") << true;
}

void TestConfigStore::booleanReading()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, expected);

    const QString path = m_dir.filePath(QStringLiteral("bool.ini"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[General]\n" + stored + '\n');
    // Closing flushes the bytes to disk; QSettings opens the file by its path and would otherwise
    // find it incomplete.
    file.close();

    QSettings settings(path, QSettings::IniFormat);
    QCOMPARE(settings.value(ConfigKey::ReceiveOnly).toBool(), expected);
}

void TestConfigStore::stringToBool_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::newRow("true") << QStringLiteral("true") << true;
    QTest::newRow("TRUE") << QStringLiteral("TRUE") << true;
    QTest::newRow("1") << QStringLiteral("1") << true;
    // Stricter than the QVariant reading above: "yes" and "2" are true there and false here. Only
    // "1" and "true" in any letter case count, and blanks are not trimmed, so " true" is false.
    QTest::newRow("yes") << QStringLiteral("yes") << false;
    QTest::newRow("2") << QStringLiteral("2") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("false") << QStringLiteral("false") << false;
    QTest::newRow("padded") << QStringLiteral(" true") << false;
}

void TestConfigStore::stringToBool()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QCOMPARE(QStringtoBool(text), expected);
}

// State of the user's file relative to the shipped default. The metatype declaration below lets
// the value travel through a test data column.
enum class UserCopy { Missing, Older, Equal, Newer, Directory };
Q_DECLARE_METATYPE(UserCopy)

static void writeFile(const QString &path, const QByteArray &content, const QDateTime &modified)
{
    // A failing QVERIFY in this helper records the failure but returns from the helper only; the
    // calling test goes on.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.flush(); // a write at close would move the time again
    // setFileTime() needs the file to be open, so it comes after the flush and before the close.
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    file.close();
}

void TestConfigStore::seeding_data()
{
    QTest::addColumn<UserCopy>("userCopy");
    QTest::addColumn<bool>("copied");
    QTest::newRow("no user copy") << UserCopy::Missing << true;
    QTest::newRow("default newer") << UserCopy::Older << true;
    // Equal times keep the user's copy: the default must be strictly newer to replace it.
    QTest::newRow("same time") << UserCopy::Equal << false;
    QTest::newRow("user copy newer") << UserCopy::Newer << false;
    QTest::newRow("user path is a directory") << UserCopy::Directory << false;
}

void TestConfigStore::seeding()
{
    QFETCH(UserCopy, userCopy);
    QFETCH(bool, copied);

    // A fresh directory for each row, as the "no user copy" row depends on user.ini being absent.
    QTemporaryDir dir;
    const QString shipped = dir.filePath(QStringLiteral("default.ini"));
    const QString user = dir.filePath(QStringLiteral("user.ini"));
    // An hour back, so that even the newer user copy, at base plus 60 s, lies in the past. For
    // UserCopy::Older the user file is 3660 s old against 3600 s for the default, and the default
    // wins.
    const QDateTime base = QDateTime::currentDateTime().addSecs(-3600);
    writeFile(shipped, "[General]\ncust_id=SHIPPED\n", base);

    switch (userCopy) {
    case UserCopy::Missing:
        break;
    case UserCopy::Older:
        writeFile(user, "[General]\ncust_id=USER\n", base.addSecs(-60));
        break;
    case UserCopy::Equal:
        writeFile(user, "[General]\ncust_id=USER\n", base);
        break;
    case UserCopy::Newer:
        writeFile(user, "[General]\ncust_id=USER\n", base.addSecs(60));
        break;
    case UserCopy::Directory:
        QVERIFY(QDir().mkpath(user));
        break;
    }

    // The return value tells whether a copy was made, not whether a usable user file exists: it is
    // false both for a newer user copy and for a directory in its place.
    const bool result = seedUserConfig(shipped, user);
    QCOMPARE(result, copied);
    if (userCopy == UserCopy::Directory) {
        // A directory where the file should be cannot be replaced; the program then runs on defaults.
        QVERIFY(QFileInfo(user).isDir());
        return;
    }
    QSettings settings(user, QSettings::IniFormat);
    QCOMPARE(settings.value(ConfigKey::CustomerId).toString(),
        copied ? QStringLiteral("SHIPPED") : QStringLiteral("USER"));
    // The user's copy must stay writable after a copy.
    QVERIFY(QFileInfo(user).isWritable());
}

void TestConfigStore::seededContentIsReadAtOnce()
{
    // A newer default replaces the user's values, and the process-wide store sees the copy at once.
    QDir().mkpath(configDirPath());
    const QString shipped = m_dir.filePath(QStringLiteral("shipped.ini"));
    writeFile(userConfigFile, "[General]\ncust_id=OLD\n", QDateTime::currentDateTime().addSecs(-120));
    // The store is already open, so it has to sync to take in the file written behind its back.
    configSettings->sync();
    QCOMPARE(configSettings->value(ConfigKey::CustomerId).toString(), QStringLiteral("OLD"));
    writeFile(shipped, "[General]\ncust_id=NEW\nstat_loc=true\n", QDateTime::currentDateTime().addSecs(-60));

    QVERIFY(seedUserConfig(shipped, userConfigFile));
    // No sync() stands between seeding and this read. Getting OLD here would mean that seeding had
    // left the open store with its earlier values.
    QCOMPARE(configSettings->value(ConfigKey::CustomerId).toString(), QStringLiteral("NEW"));
    QVERIFY(configSettings->value(ConfigKey::StaticLocation).toBool());
}

void TestConfigStore::versionMarker_data()
{
    QTest::addColumn<QByteArray>("marker"); // null: no marker file
    QTest::addColumn<QString>("version"); // empty: the compiled version
    QTest::newRow("no marker") << QByteArray() << QString();
    QTest::newRow("next version") << QByteArray("5.0.0.2\n") << QStringLiteral("5.0.0.2");
    // Compared with the service's version as it stands: line ends and blanks must not count.
    QTest::newRow("written on Windows") << QByteArray(" 5.1.0.0 \r\nnotes\n") << QStringLiteral("5.1.0.0");
    // Not the same as the first row: QByteArray("") is empty but not null, so versionMarker()
    // writes a marker file of zero bytes.
    QTest::newRow("empty marker") << QByteArray("") << QString();
    QTest::newRow("not a version") << QByteArray("../../etc\n") << QString();
    // Forty digits hold no forbidden character, so it is the length that has to rule this one out.
    QTest::newRow("too long") << QByteArray(40, '9') << QString();
}

void TestConfigStore::versionMarker()
{
    QFETCH(QByteArray, marker);
    QFETCH(QString, version);
    // Asking for a marker that does not exist yields the compiled version, so the test needs no
    // version number of its own.
    const QString compiled = versionFromMarker(m_dir.filePath(QStringLiteral("no-such-marker")));
    QVERIFY(!compiled.isEmpty());
    const QString file = m_dir.filePath(QStringLiteral("version"));
    // Rows share this path; a marker left by an earlier row would be read in a row that expects
    // none.
    QFile::remove(file);
    if (!marker.isNull())
        writeFile(file, marker, QDateTime::currentDateTime());
    QCOMPARE(versionFromMarker(file), version.isEmpty() ? compiled : version);
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestConfigStore)
void TestConfigStore::serializedValues_data()
{
    QTest::addColumn<QByteArray>("value"); // after "key="
    QTest::addColumn<bool>("serialized");
    // The doubled backslashes are C++ escapes: the value under test holds \0 and \x7f as text,
    // just as an INI file would.
    QTest::newRow("plain") << QByteArray("@Variant(\\0\\0\\0\\x7f)") << true;
    QTest::newRow("quoted") << QByteArray("\"@Variant(\\0)\"") << true;
    QTest::newRow("blank before") << QByteArray("  @Variant(\\0)") << true;
    // Hexadecimal 40 and octal 100 are both 64, the code of '@'. QSettings resolves such escapes
    // before it looks for the @Variant prefix, so the guard must see through them too.
    QTest::newRow("at sign escaped in hex") << QByteArray("\\x40Variant(\\0)") << true;
    QTest::newRow("at sign escaped in octal") << QByteArray("\\100Variant(\\0)") << true;
    QTest::newRow("a letter escaped") << QByteArray("@\\x56\\x61riant(\\0)") << true;
    // An unquoted comma makes a list, and each item is decoded by itself, so the prefix counts
    // after a comma as well. Inside quotes the comma is plain text and starts no new item.
    QTest::newRow("second item of a list") << QByteArray("a, @Variant(\\0)") << true;
    // QSettings writes a string that begins with '@' as "@@", so this is ordinary text.
    QTest::newRow("a text starting with an at sign") << QByteArray("@@Variant(x)") << false;
    QTest::newRow("comma inside quotes") << QByteArray("\"a, @Variant(x)\"") << false;
    QTest::newRow("an address") << QByteArray("someone@school.example") << false;
    // @ByteArray and @Point are parsed from their text and not through a data stream, so they may
    // stay.
    QTest::newRow("bytes") << QByteArray("@ByteArray(abc)") << false;
    QTest::newRow("a point") << QByteArray("@Point(10 20)") << false;
    QTest::newRow("a location") << QByteArray("SITE-NORTH~North Campus~LOC-NORTH-FRONT~Front Office")
                                << false;
}

void TestConfigStore::serializedValues()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, serialized);
    QCOMPARE(SettingsFileGuard::holdsSerializedValue(value), serialized);
}

// A value the toolkit would read as a binary stream, one whose counts ask for more memory than exists
// among them, is taken out of both stores before they are read; everything else stays as it was.
void TestConfigStore::storesOpenPastSerializedValues()
{
    // A full line with its line feed, placed in both files, so that taking it out must leave the
    // neighbouring lines whole.
    const QByteArray poisoned("u_remloc=@Variant(\\0\\0\\0\\v\\xff\\xff\\xff\\xff)\n");
    const QByteArray installation(
        "[General]\ns_api=\"https://service.example/api/\"\n" + poisoned + "u_smallpopup=true\n");
    QFile config(userConfigFile);
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(installation);
    config.close();
    const QString userStore = userSettings->fileName();
    // The directory of the user store may not exist yet, and opening a QFile does not create it.
    QVERIFY(QDir().mkpath(QFileInfo(userStore).absolutePath()));
    QFile user(userStore);
    QVERIFY(user.open(QIODevice::WriteOnly | QIODevice::Truncate));
    user.write("[General]\nu_clientname=someone@school.example\n" + poisoned);
    user.close();

    // A second call in the same process: the stores are opened again, now over the files prepared
    // above.
    initConfigStores();
    QCOMPARE(configSettings->value(QStringLiteral("s_api")).toString(),
        QStringLiteral("https://service.example/api/"));
    QVERIFY(configSettings->value(QStringLiteral("u_smallpopup")).toBool());
    QVERIFY(!configSettings->contains(QStringLiteral("u_remloc")));
    QCOMPARE(userSettings->value(QStringLiteral("u_clientname")).toString(),
        QStringLiteral("someone@school.example"));
    QVERIFY(!userSettings->contains(QStringLiteral("u_remloc")));
    // Compares bytes instead of values: only the poisoned line is gone, while the quotes and the
    // order of the keys are kept.
    QVERIFY(config.open(QIODevice::ReadOnly));
    QCOMPARE(config.readAll(),
        QByteArray("[General]\ns_api=\"https://service.example/api/\"\nu_smallpopup=true\n"));
}

#include "tst_configstore.moc"
