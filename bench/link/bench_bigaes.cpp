// Throughput of BigAES for a pulse-sized, a frame-sized and a large input, encrypt and decrypt, next to
// a plain use of OpenSSL's EVP (AES-256-CBC with its own PKCS #7 padding) on the same buffers.
#include "link/BigAES.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <cstdio>
#include <functional>
#include <openssl/evp.h>

namespace {
const QByteArray key = QByteArrayLiteral("5E3A9C1F07B24D68A1E0C93F7B5D2E46");
const QByteArray iv = QByteArrayLiteral("9B1C4E7A2D6F0835");

QByteArray evp(const QByteArray &in, bool encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray out(in.size() + 16, Qt::Uninitialized);
    int written = 0;
    int tail = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
        reinterpret_cast<const unsigned char *>(key.constData()),
        reinterpret_cast<const unsigned char *>(iv.constData()), encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &written,
        reinterpret_cast<const unsigned char *>(in.constData()), in.size());
    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + written, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.truncate(written + tail);
    return out;
}

// Input bytes per second over at least `seconds`.
double rate(
    const QByteArray &input, const std::function<QByteArray(const QByteArray &)> &run, double seconds = 0.7)
{
    volatile int sink = 0;
    for (int i = 0; i < 3; ++i)
        sink = sink + run(input).size();
    QElapsedTimer timer;
    timer.start();
    qint64 rounds = 0;
    do {
        for (int i = 0; i < 16; ++i)
            sink = sink + run(input).size();
        rounds += 16;
    } while (timer.nsecsElapsed() < qint64(seconds * 1e9));
    return double(rounds) * input.size() / (double(timer.nsecsElapsed()) / 1e9);
}

} // namespace

int main()
{
    const BigAES aes;
    std::printf("%-8s %-8s %14s %14s %8s\n", "input", "op", "BigAES", "EVP", "ratio");
    for (const int size : { 16, 1024, 1024 * 1024 }) {
        QByteArray plain(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            plain[i] = char(i * 7 + 3);
        const QByteArray cipher = aes.Encrypt(plain, key, iv);
        const char *label = size == 16 ? "16 B" : size == 1024 ? "1 KiB" : "1 MiB";

        const double ourEncrypt = rate(plain, [&](const QByteArray &in) { return aes.Encrypt(in, key, iv); });
        const double evpEncrypt = rate(plain, [](const QByteArray &in) { return evp(in, true); });
        // Decrypt is rated by ciphertext bytes, the same for both.
        const double ourDecrypt
            = rate(cipher, [&](const QByteArray &in) { return aes.Decrypt(in, key, iv); });
        // Past 500,000 bytes our ciphertext restarts the chain per chunk; EVP deciphers its own.
        const QByteArray evpCipher = size > BigAES::chunkSize ? evp(plain, true) : cipher;
        const double evpDecrypt = rate(evpCipher, [](const QByteArray &in) { return evp(in, false); });

        std::printf("%-8s %-8s %9.1f MB/s %9.1f MB/s %8.2f\n", label, "encrypt", ourEncrypt / 1e6,
            evpEncrypt / 1e6, ourEncrypt / evpEncrypt);
        std::printf("%-8s %-8s %9.1f MB/s %9.1f MB/s %8.2f\n", label, "decrypt", ourDecrypt / 1e6,
            evpDecrypt / 1e6, ourDecrypt / evpDecrypt);
    }
    return 0;
}
