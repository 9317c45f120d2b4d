/*
 * Enciphers and deciphers byte arrays with a key and IV passed on every call, keeping no state
 * between calls but the fetched ciphers. Encrypt pads, checks key and IV, then hands the data to
 * chunked, which runs cbc once per chunk into one output buffer; Decrypt checks first, takes the
 * same path the other way and unpads last. Callers see a failure only as an empty result.
 */
#include "link/BigAES.h"

#include <QDebug>
#include <memory>
#include <openssl/evp.h>

// OpenSSL's padding is off, so a chunk ending inside a block would fail in cbc. 500,000 is 31,250
// blocks of 16.
static_assert(BigAES::chunkSize % 16 == 0, "every chunk but the last must hold whole blocks");

namespace {

// Fetched once: an implicit fetch on every call costs more than enciphering a small frame.
const EVP_CIPHER *cipherForKey(int keyLength)
{
    static const auto fetch = [](const char *name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); };
    static const EVP_CIPHER *aes128 = fetch("AES-128-CBC");
    static const EVP_CIPHER *aes192 = fetch("AES-192-CBC");
    static const EVP_CIPHER *aes256 = fetch("AES-256-CBC");
    switch (keyLength) {
    case 16:
        return aes128;
    case 24:
        return aes192;
    case 32:
        return aes256;
    default:
        return nullptr;
    }
}

struct ContextFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

// Sizes are in bytes and must match the cases of cipherForKey, or a key accepted here finds no
// cipher in cbc.
bool BigAES::validKey(const QByteArray &key)
{
    return key.size() == 16 || key.size() == 24 || key.size() == 32;
}

void BigAES::pad(QByteArray &data)
{
    // Adds 1 to 16 bytes: 20 bytes gain 12 of value 12, and 32 gain a full 16, so the last byte is
    // a pad count whatever the length.
    const int r = 16 - data.size() % 16;
    data.append(r, char(r));
}

void BigAES::unpad(QByteArray &data)
{
    if (data.isEmpty())
        return;
    // Read as a signed byte: 0 and 128..255 remove nothing.
    const int n = static_cast<signed char>(data.back());
    if (n < 1)
        return;
    // Stops shrinking at the first differing byte: an ending of 5, 5, 3 loses only the 3, although
    // n is 3.
    for (int i = 0; i < n; ++i) {
        if (!data.isEmpty() && data.back() == char(n))
            data.chop(1);
    }
}

// CBC over whole blocks with OpenSSL's own padding off; the chain starts from `iv`.
bool BigAES::cbc(
    const char *in, int length, const QByteArray &key, const QByteArray &iv, bool encrypt, char *out)
{
    const std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER *cipher = cipherForKey(key.size());
    if (!ctx || !cipher)
        return false;
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *ivBytes = reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, keyBytes, ivBytes, encrypt ? 1 : 0) != 1)
        return false;
    // pad() has already filled the last block. With padding on, enciphering would add a block to
    // each chunk and write past its share of `out`.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int written = 0;
    int tail = 0;
    auto *outBytes = reinterpret_cast<unsigned char *>(out);
    if (EVP_CipherUpdate(ctx.get(), outBytes, &written, reinterpret_cast<const unsigned char *>(in), length)
        != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), outBytes + written, &tail) != 1)
        return false;
    return written + tail == length;
}

// The link's key and IV checks; both directions log them under the same label.
bool BigAES::usable(const QByteArray &key, const QByteArray &iv)
{
    if (!validKey(key)) {
        qDebug() << "BigAES::Encrypt(): INVALID KEYSIZE";
        return false;
    }
    // OpenSSL takes the IV as a bare pointer and reads 16 bytes from it, so a shorter array must
    // stop here.
    if (iv.size() != 16) {
        qDebug() << "BigAES::Encrypt(): INVALID IVSIZE";
        return false;
    }
    return true;
}

// Each chunk restarts the chain from the caller's IV.
QByteArray BigAES::chunked(const QByteArray &input, const QByteArray &key, const QByteArray &iv, bool encrypt)
{
    QByteArray output(input.size(), Qt::Uninitialized);
    // 1,200,016 padded bytes go as 500,000, 500,000 and 200,016.
    for (int at = 0; at < input.size(); at += chunkSize) {
        const int length = qMin(chunkSize, input.size() - at);
        if (!cbc(input.constData() + at, length, key, iv, encrypt, output.data() + at)) {
            qDebug() << (encrypt ? "BigAES::Encrypt(): cipher failure" : "BigAES::Decrypt(): cipher failure");
            return QByteArray();
        }
    }
    return output;
}

QByteArray BigAES::Encrypt(QByteArray input, QByteArray key, QByteArray iv) const
{
    if (input.isEmpty()) {
        qDebug() << "BigAES::Encrypt(...): cannot encrypt empty input";
        return QByteArray();
    }
    pad(input);
    if (!usable(key, iv))
        return QByteArray();
    return chunked(input, key, iv, true);
}

QByteArray BigAES::Decrypt(QByteArray input, QByteArray key, QByteArray iv) const
{
    if (input.isEmpty()) {
        qDebug() << "BigAES::Decrypt(...): cannot decrypt empty input";
        return QByteArray();
    }
    if (!usable(key, iv))
        return QByteArray();
    // A ciphertext of partial blocks was never made by Encrypt: nothing in it can be trusted.
    if (input.size() % 16 != 0) {
        qDebug() << "BigAES::Decrypt(): input is not whole blocks" << input.size();
        return QByteArray();
    }
    // A cipher failure arrives here as an empty array, which unpad leaves alone.
    QByteArray output = chunked(input, key, iv, false);
    unpad(output);
    return output;
}
