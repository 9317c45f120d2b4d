/*
 * Plays the remote end of a clientcomm connection over a local TCP socket, so tests can feed it
 * enciphered frames and check what it sends back. Free functions build plaintext envelopes,
 * encipher them and turn captured log lines into short event names. A LinkPeer listens from
 * construction; a client must be accepted before anything is written, and connectKeyed does both,
 * accepting the link and then delivering the session key. Bytes coming back gather in m_incoming
 * until received can split them into whole messages.
 */
#include "LinkPeer.h"

#include "link/BigAES.h"
#include "link/clientcomm.h"
#include "support/LogCapture.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <openssl/evp.h>

// Key and IV are used as raw characters, not decoded from hex: 32 bytes for an AES-256 key, 16 for
// the IV.
const QByteArray testLinkKey = QByteArrayLiteral("5E3A9C1F07B24D68A1E0C93F7B5D2E46");
const QByteArray testLinkIv = QByteArrayLiteral("9B1C4E7A2D6F0835");
const QByteArray testSessionKey = QByteArrayLiteral("s3ss10n-k3y-0f-thirty-two-bytes!");

std::unique_ptr<clientcomm> newLink(const QString &address, const QByteArray &key, const QByteArray &iv)
{
    return std::make_unique<clientcomm>(nullptr, address, key, iv);
}

// The IV is the same for each call, so every result starts its own cipher chain, which received
// relies on for the opposite direction.
QByteArray sealed(const QByteArray &plain, const QByteArray &key)
{
    return BigAES().Encrypt(plain, key, testLinkIv);
}

QByteArray header(const QByteArray &frame)
{
    return QByteArray::number(frame.size());
}

QByteArray signalEnvelope(const QString &type, const QJsonObject &payload, const QString &clientId)
{
    const QJsonObject envelope { { QStringLiteral("clientID"), clientId },
        { QStringLiteral("instanceID"), QString() }, { QStringLiteral("signalType"), type },
        { QStringLiteral("payload"), payload } };
    return QJsonDocument(envelope).toJson(QJsonDocument::Compact);
}

// An empty groupName falls back to initid, so initid "7" alone gives alertid "a-7" and group name
// "7".
QByteArray alertEnvelope(const QString &initid, const QString &groupName)
{
    return signalEnvelope(QStringLiteral("alert"),
        QJsonObject { { QStringLiteral("alertid"), QString(QStringLiteral("a-") + initid) },
            { QStringLiteral("initid"), initid },
            { QStringLiteral("alertgroupname"), groupName.isEmpty() ? initid : groupName },
            { QStringLiteral("message"), QStringLiteral("Lockdown in effect") } });
}

QStringList handedOn(const QStringList &logLines)
{
    QStringList events;
    for (const QString &line : logLines) {
        if (line.startsWith(QLatin1String("Decrypted something")) && line.contains(QLatin1String("|*||||||")))
            events << QStringLiteral("pulse");
        else if (line.startsWith(QLatin1String("ALERT!!")))
            events << QStringLiteral("alert:") + line.mid(8);
        else if (line.startsWith(QLatin1String("SIGNAL TYPE (JSON):"))
            && line != QLatin1String("SIGNAL TYPE (JSON): alert"))
            events << QStringLiteral("signal:") + line.mid(20);
    }
    return events;
}

LinkPeer::LinkPeer()
{
    // Port 0 lets the system pick a free port, which address then reports.
    m_server.listen(QHostAddress::LocalHost, 0);
}

QString LinkPeer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

bool LinkPeer::waitForClient(int ms)
{
    // A connection already queued is taken at once; waiting first would block for a further one.
    if (!m_server.hasPendingConnections() && !m_server.waitForNewConnection(ms))
        return false;
    m_client = m_server.nextPendingConnection();
    // Bytes left from an earlier connection would shift the block boundaries of the new stream.
    m_incoming.clear();
    return m_client != nullptr;
}

bool LinkPeer::writeAlone(const QByteArray &bytes, LogCapture &log)
{
    // Counted before the write, so the wait ends only on a new read. Waiting here keeps TCP from
    // merging this write with the next one.
    const int before = log.count(QStringLiteral("Incoming data!"));
    m_client->write(bytes);
    m_client->flush();
    return QTest::qWaitFor([&] { return log.count(QStringLiteral("Incoming data!")) > before; }, 5000);
}

bool LinkPeer::connectKeyed(clientcomm &link, LogCapture &log)
{
    // The spy must exist before the key is sent, or the signal could be missed.
    QSignalSpy keys(&link, &clientcomm::keyResult);
    if (!link.AttemptConnect() || !waitForClient())
        return false;
    if (!writeAlone(BigAES().Encrypt(testSessionKey, testLinkKey, testLinkIv), log))
        return false;
    return keys.size() == 1 && keys.at(0).at(0).toInt() == 0;
}

QList<QByteArray> LinkPeer::received(const QByteArray &sessionKey)
{
    if (m_client)
        m_incoming += m_client->readAll();
    // Each message is enciphered from the IV on its own; deciphering the rest as one chain is right up
    // to the end of its first message, which ends at the first well-padded ping or JSON object.
    QList<QByteArray> messages;
    for (bool found = true; found;) {
        found = false;
        // A partial block waits for a later call: with 40 bytes buffered, 32 are deciphered and 8
        // stay.
        const int usable = m_incoming.size() / 16 * 16;
        QByteArray plain(usable, Qt::Uninitialized);
        int written = 0;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
            reinterpret_cast<const unsigned char *>(sessionKey.constData()),
            reinterpret_cast<const unsigned char *>(testLinkIv.constData()));
        // The buffer may end in mid-message, so padding is checked by hand below; with it enabled,
        // OpenSSL would also hold back the last block.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &written,
            reinterpret_cast<const unsigned char *>(m_incoming.constData()), usable);
        EVP_CIPHER_CTX_free(ctx);
        for (int end = 16; end <= written && !found; end += 16) {
            // The last byte gives the padding length: the 8-byte ping fills its block with eight
            // bytes of value 8, so end 16 and n 8 leave the ping text.
            const int n = static_cast<unsigned char>(plain.at(end - 1));
            if (n < 1 || n > 16 || plain.mid(end - n, n) != QByteArray(n, char(n)))
                continue;
            const QByteArray text = plain.left(end - n);
            if (text == QByteArrayLiteral("|*||||||") || QJsonDocument::fromJson(text).isObject()) {
                messages << text;
                // Removing the message puts the next one at the front, where the new pass
                // deciphers it from the IV. Bytes that form no complete message stay buffered and
                // end the loop.
                m_incoming.remove(0, end);
                found = true;
            }
        }
    }
    return messages;
}
