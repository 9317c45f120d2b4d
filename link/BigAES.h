#pragma once

#include <QByteArray>

// AES in CBC mode with PKCS #7 padding over byte arrays, for the server link. Keys of 16, 24 or 32
// raw bytes (AES-128/192/256), a 16-byte IV. Inputs are processed in chunks of at most 500,000 bytes,
// each chained from the caller's IV. Every failure gives an empty array and one log line.
//
// The block cipher is OpenSSL's (constant time, processor AES instructions where present); the
// padding is ours, so that unpadding stays lenient: a malformed padding is never an error, only
// trailing bytes equal to the last byte are removed.
class BigAES
{
public:
    QByteArray Encrypt(QByteArray input, QByteArray key, QByteArray iv) const;
    QByteArray Decrypt(QByteArray input, QByteArray key, QByteArray iv) const;

    static constexpr int chunkSize = 500000;

private:
    static bool validKey(const QByteArray &key);
    static bool usable(const QByteArray &key, const QByteArray &iv);
    static QByteArray chunked(
        const QByteArray &input, const QByteArray &key, const QByteArray &iv, bool encrypt);
    static bool cbc(
        const char *in, int length, const QByteArray &key, const QByteArray &iv, bool encrypt, char *out);
    static void pad(QByteArray &data);
    static void unpad(QByteArray &data);
};
