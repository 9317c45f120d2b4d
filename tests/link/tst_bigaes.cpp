/*
 * Runs BigAES through data-driven tests: each slot ending in _data fills a table of rows, and Qt
 * Test then calls the slot of the same name once per row, which fetches the columns by name.
 * initTestCase() runs before them and looks up the openssl tool, whose path only
 * matchesOpensslCommand() uses. The helpers in the unnamed namespace make reference data without
 * going through BigAES: opensslEnc() in a separate process, encryptNoPadding() directly through
 * the library. The tests share no cipher state, since each builds its own BigAES object, and those
 * that check failures read what was logged through LogCapture.
 */
#include "link/BigAES.h"
#include "support/LogCapture.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <openssl/evp.h>

// The cipher against the published AES and CBC vectors, against the openssl command line tool (which
// shares nothing with BigAES but the library), and its own rules: chunking, padding, lenient
// unpadding and argument checks.
class TestBigAES : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void publishedVectors_data();
    void publishedVectors();
    void matchesOpensslCommand_data();
    void matchesOpensslCommand();
    void badArguments_data();
    void badArguments();
    void lenientUnpadding_data();
    void lenientUnpadding();
    void linkSizes();
    void wrongKeyGivesGarbage();

private:
    // Set once by initTestCase(); empty when the search finds no tool, and matchesOpensslCommand()
    // then skips its rows.
    QString m_openssl;
};

namespace {
// The characters themselves are the key bytes and are not decoded from hex: 32 of them select
// AES-256, and the 16 of the IV make one block. left(16) and left(24) of the key give the smaller
// AES sizes.
const QByteArray linkKey = QByteArrayLiteral("5E3A9C1F07B24D68A1E0C93F7B5D2E46");
const QByteArray linkIv = QByteArrayLiteral("9B1C4E7A2D6F0835");

// The openssl tool on raw bytes; empty on failure.
QByteArray opensslEnc(const QString &tool, const QStringList &args, const QByteArray &input)
{
    QProcess process;
    process.start(tool, QStringList { QStringLiteral("enc") } + args);
    if (!process.waitForStarted(10000))
        return QByteArray();
    process.write(input);
    // The tool reads its input to the end, so without closing the channel it would go on waiting
    // and the call would run into the 60-second limit.
    process.closeWriteChannel();
    // A failed run yields an empty array, which makes the caller's expected data too short, so its
    // comparison fails rather than passing unnoticed.
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return QByteArray();
    return process.readAllStandardOutput();
}

QStringList cipherArgs(const QByteArray &key, const QByteArray &iv)
{
    // The key length picks the cipher: 16 bytes give -aes-128-cbc, 32 give -aes-256-cbc. Passing
    // -K and -iv in hex makes the tool use exactly these bytes, with no password derivation and no
    // salt header before the output.
    return { QStringLiteral("-aes-%1-cbc").arg(key.size() * 8), QStringLiteral("-K"),
        QString::fromLatin1(key.toHex()), QStringLiteral("-iv"), QString::fromLatin1(iv.toHex()) };
}

// CBC without any padding, to build ciphertexts of chosen raw plaintexts.
QByteArray encryptNoPadding(const QByteArray &plain, const QByteArray &key, const QByteArray &iv)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray out(plain.size(), Qt::Uninitialized);
    int written = 0;
    // The cipher is fixed to AES-256, so the key must have 32 bytes and the IV 16; neither length
    // is checked here.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
        reinterpret_cast<const unsigned char *>(key.constData()),
        reinterpret_cast<const unsigned char *>(iv.constData()));
    // With padding off, the update call writes out whole blocks at once and no final call is
    // needed. The plaintext must therefore be a multiple of 16 bytes: of 20 bytes only the first
    // 16 would come out.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &written,
        reinterpret_cast<const unsigned char *>(plain.constData()), plain.size());
    EVP_CIPHER_CTX_free(ctx);
    out.truncate(written);
    return out;
}

// Repeatable test data: bytes 7, 138, 18 and so on, with a period of 251. As 500,000 leaves
// remainder 8 when divided by 251, a second chunk starts with 51 instead of 7, so mixed-up or
// repeated chunks show in the comparison.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + 7) % 251);
    return data;
}
} // namespace

void TestBigAES::initTestCase()
{
    m_openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

void TestBigAES::publishedVectors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("cipher"); // the expected leading blocks; padding follows

    // FIPS-197 appendix C: one block, so CBC from a zero IV is the bare cipher.
    const QByteArray zeroIv(16, '\0');
    const QByteArray fipsPlain = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    QTest::newRow("FIPS-197 C.1 AES-128")
        << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f") << zeroIv << fipsPlain
        << QByteArray::fromHex("69c4e0d86a7b0430d8cdb78070b4c55a");
    QTest::newRow("FIPS-197 C.2 AES-192")
        << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f1011121314151617") << zeroIv << fipsPlain
        << QByteArray::fromHex("dda97ca4864cdfe06eaf70a0ec0d7191");
    QTest::newRow("FIPS-197 C.3 AES-256")
        << QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f") << zeroIv
        << fipsPlain << QByteArray::fromHex("8ea2b7ca516745bfeafc49904b496089");

    // SP 800-38A F.2: four chained blocks.
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain
        = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                              "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    QTest::newRow("SP 800-38A F.2.1 CBC-AES128")
        << QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c") << iv << plain
        << QByteArray::fromHex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                               "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    QTest::newRow("SP 800-38A F.2.3 CBC-AES192")
        << QByteArray::fromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b") << iv << plain
        << QByteArray::fromHex("4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                               "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd");
    QTest::newRow("SP 800-38A F.2.5 CBC-AES256")
        << QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4") << iv
        << plain
        << QByteArray::fromHex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                               "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
}

void TestBigAES::publishedVectors()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, cipher);

    BigAES aes;
    // The vectors cover unpadded blocks only, so the result is compared up to the length of the
    // expected cipher text: 64 bytes of plaintext give 80 here, of which the first 64 are checked.
    // Decrypting the whole then shows that the extra block is removed again.
    const QByteArray encrypted = aes.Encrypt(plain, key, iv);
    // Whole blocks in: a full block of padding is added after them.
    QCOMPARE(encrypted.size(), plain.size() + 16);
    QCOMPARE(encrypted.left(cipher.size()).toHex(), cipher.toHex());
    QCOMPARE(aes.Decrypt(encrypted, key, iv).toHex(), plain.toHex());
}

void TestBigAES::matchesOpensslCommand_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("key");

    QTest::newRow("1 byte") << 1 << linkKey;
    QTest::newRow("one block") << 16 << linkKey;
    QTest::newRow("31 bytes") << 31 << linkKey;
    QTest::newRow("a frame") << 600 << linkKey;
    QTest::newRow("AES-128") << 100 << linkKey.left(16);
    QTest::newRow("AES-192") << 100 << linkKey.left(24);
    // Each 500,000-byte chunk is chained from the caller's IV anew.
    QTest::newRow("chunk less one") << BigAES::chunkSize - 1 << linkKey;
    QTest::newRow("exactly a chunk") << BigAES::chunkSize << linkKey;
    QTest::newRow("chunk and one") << BigAES::chunkSize + 1 << linkKey;
    QTest::newRow("two chunks and a bit") << 2 * BigAES::chunkSize + 40 << linkKey;
}

void TestBigAES::matchesOpensslCommand()
{
    QFETCH(int, size);
    QFETCH(QByteArray, key);
    if (m_openssl.isEmpty())
        QSKIP("the openssl command is not installed");

    const QByteArray input = pattern(size);
    // openssl chains everything, so it is fed chunk by chunk: whole chunks unpadded, the rest padded.
    QByteArray expected;
    int at = 0;
    // Each run of the tool starts from linkIv again, which is what restarts the chain per chunk.
    // For 1,000,040 bytes the loop runs twice and leaves 40 for the padded call below.
    for (; size - at >= BigAES::chunkSize; at += BigAES::chunkSize)
        expected += opensslEnc(
            m_openssl, cipherArgs(key, linkIv) << QStringLiteral("-nopad"), input.mid(at, BigAES::chunkSize));
    // Runs even when nothing is left: for an input of exactly one chunk the tool pads empty input
    // to one block of 16 bytes.
    expected += opensslEnc(m_openssl, cipherArgs(key, linkIv), input.mid(at));

    BigAES aes;
    const QByteArray encrypted = aes.Encrypt(input, key, linkIv);
    // The sizes are compared first because a failure then prints two numbers; the contents, up to
    // a megabyte, are only tested for equality.
    QCOMPARE(encrypted.size(), expected.size());
    QVERIFY(encrypted == expected);
    QVERIFY(aes.Decrypt(encrypted, key, linkIv) == input);

    // The tool deciphers its input as one chain, so it can only read back a result that has a
    // single chunk. From a full chunk on, the part after it starts from the IV again and would
    // come out wrong in its first block.
    if (size < BigAES::chunkSize) {
        const QByteArray back
            = opensslEnc(m_openssl, cipherArgs(key, linkIv) << QStringLiteral("-d"), encrypted);
        QVERIFY(back == input);
    }
}

void TestBigAES::badArguments_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::addColumn<QString>("logLine");

    // 32 bytes are two whole blocks, so in the rows that use it only the key or the IV can be the
    // cause of the refusal.
    const QByteArray block(32, 'x');
    // Decryption is expected to log the same two texts, Encrypt() included, so the rows for both
    // directions share them.
    const QString keySize = QStringLiteral("BigAES::Encrypt(): INVALID KEYSIZE");
    const QString ivSize = QStringLiteral("BigAES::Encrypt(): INVALID IVSIZE");
    QTest::newRow("encrypt empty") << true << QByteArray() << linkKey << linkIv
                                   << QStringLiteral("BigAES::Encrypt(...): cannot encrypt empty input");
    QTest::newRow("encrypt 20-byte key") << true << block << linkKey.left(20) << linkIv << keySize;
    QTest::newRow("encrypt no key") << true << block << QByteArray() << linkIv << keySize;
    QTest::newRow("encrypt 15-byte IV") << true << block << linkKey << linkIv.left(15) << ivSize;
    QTest::newRow("decrypt empty") << false << QByteArray() << linkKey << linkIv
                                   << QStringLiteral("BigAES::Decrypt(...): cannot decrypt empty input");
    QTest::newRow("decrypt 20-byte key") << false << block << linkKey.left(20) << linkIv << keySize;
    QTest::newRow("decrypt 17-byte IV") << false << block << linkKey << (linkIv + 'x') << ivSize;
    QTest::newRow("decrypt partial block") << false << QByteArray(33, 'x') << linkKey << linkIv
                                           << QStringLiteral("BigAES::Decrypt(): input is not whole blocks");
}

void TestBigAES::badArguments()
{
    QFETCH(bool, encrypt);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    QFETCH(QString, logLine);

    LogCapture log;
    BigAES aes;
    const QByteArray result = encrypt ? aes.Encrypt(input, key, iv) : aes.Decrypt(input, key, iv);
    QVERIFY(result.isEmpty());
    QCOMPARE(log.count(logLine), 1);
    // Together with the count above this allows the one expected line and no other: the first bad
    // argument ends the call.
    QCOMPARE(log.lines().size(), 1);
}

void TestBigAES::lenientUnpadding_data()
{
    QTest::addColumn<QByteArray>("plain"); // raw deciphered bytes, padding included
    QTest::addColumn<QByteArray>("expected");

    const QByteArray text = QByteArrayLiteral("0123456789");
    // The last byte gives the most bytes to remove, and removal stops at the first byte that
    // differs from it. Here the last byte is 6 and six of them match, so the ten characters of
    // text remain.
    QTest::newRow("valid padding") << text + QByteArray(6, 6) << text;
    QTest::newRow("full padding block") << QByteArray(16, 'a') + QByteArray(16, 16) << QByteArray(16, 'a');
    // The last byte allows six removals, but the byte before it is 5, so only one byte goes.
    QTest::newRow("short run removes what matches") << text + QByteArrayLiteral("\x01\x02\x03\x04\x05\x06")
                                                    << text + QByteArrayLiteral("\x01\x02\x03\x04\x05");
    // Six bytes of value 3: three are removed and three stay, although they match as well.
    QTest::newRow("longer run than its value") << text + QByteArray(6, 3) << text + QByteArray(3, 3);
    QTest::newRow("zero removes nothing") << text + QByteArray(6, '\0') << text + QByteArray(6, '\0');
    QTest::newRow("high byte removes nothing")
        << text + QByteArray(6, char(0x90)) << text + QByteArray(6, char(0x90));
    // A space has the value 32, more than a block holds, yet it is not rejected: up to 32 spaces
    // may go, and the 13 present do. Text that ends in spaces therefore loses them if no real
    // padding follows.
    QTest::newRow("value above a block strips its own kind")
        << QByteArrayLiteral("abc") + QByteArray(13, ' ') << QByteArrayLiteral("abc");
    // An empty result is valid here, so emptiness alone does not tell a caller that deciphering
    // failed.
    QTest::newRow("everything is padding") << QByteArray(16, 16) << QByteArray();
}

void TestBigAES::lenientUnpadding()
{
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, expected);

    // Encrypt() would add padding of its own, and Decrypt() would strip that instead of the bytes
    // under test. Each row's plaintext has 16 or 32 bytes, as the helper needs.
    const QByteArray cipher = encryptNoPadding(plain, linkKey, linkIv);
    QCOMPARE(BigAES().Decrypt(cipher, linkKey, linkIv).toHex(), expected.toHex());
}

// The sizes the link depends on: the 32-byte session key travels in 48 bytes, a 30-byte signal in 32.
void TestBigAES::linkSizes()
{
    BigAES aes;
    const QByteArray sessionKey(32, 'k');
    const QByteArray keyMessage = aes.Encrypt(sessionKey, linkKey, linkIv);
    // Padding adds 1 to 16 bytes: 32 becomes 48 with a full extra block, 30 becomes 32, and the 8
    // characters of the ping become 16.
    QCOMPARE(keyMessage.size(), 48);
    QCOMPARE(aes.Decrypt(keyMessage, linkKey, linkIv), sessionKey);
    QCOMPARE(aes.Encrypt(QByteArray(30, 's'), sessionKey, linkIv).size(), 32);
    QCOMPARE(aes.Encrypt(QByteArrayLiteral("|*||||||"), sessionKey, linkIv).size(), 16);
    // Same key, IV and text: same ciphertext, every time.
    QCOMPARE(aes.Encrypt(QByteArrayLiteral("{\"a\":1}"), sessionKey, linkIv),
        aes.Encrypt(QByteArrayLiteral("{\"a\":1}"), sessionKey, linkIv));
}

// CBC carries no check of the key, so a wrong one yields bytes rather than an error or a log line.
// Callers have to judge the deciphered content themselves.
void TestBigAES::wrongKeyGivesGarbage()
{
    LogCapture log;
    BigAES aes;
    const QByteArray plain = QByteArrayLiteral("{\"signalType\":\"alert\",\"payload\":{}}");
    const QByteArray cipher = aes.Encrypt(plain, linkKey, linkIv);
    QByteArray wrongKey = linkKey;
    // The key starts with another character, so this changes one byte and keeps the length valid;
    // a wrong length would be refused before deciphering.
    wrongKey[0] = '0';
    const QByteArray garbage = aes.Decrypt(cipher, wrongKey, linkIv);
    QVERIFY(!garbage.isEmpty());
    QVERIFY(garbage != plain);
    QVERIFY(log.lines().isEmpty());
}

// Starts a QCoreApplication without any GUI. The include after it brings in the meta-object code,
// which a Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(TestBigAES)
#include "tst_bigaes.moc"
