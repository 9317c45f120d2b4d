#include "sandbox/link/LinkConnection.h"

#include <QDebug>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <memory>
#include <openssl/evp.h>

namespace {
const QByteArray pingText = QByteArrayLiteral("|*||||||");

// No client message comes near this; a buffer that grows past it without a message is garbage.
constexpr int maxMessageSize = 64 * 1024;

// CBC decryption without removing any padding, so that every block boundary can be examined.
QByteArray rawDecrypt(const QByteArray &cipher, const QByteArray &key, const QByteArray &iv)
{
    struct Free
    {
        void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
    };
    const std::unique_ptr<EVP_CIPHER_CTX, Free> ctx(EVP_CIPHER_CTX_new());
    QByteArray plain(cipher.size(), Qt::Uninitialized);
    int written = 0;
    if (!ctx || key.size() != 32
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
               reinterpret_cast<const unsigned char *>(key.constData()),
               reinterpret_cast<const unsigned char *>(iv.constData()))
            != 1)
        return QByteArray();
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &written,
            reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size())
        != 1)
        return QByteArray();
    plain.truncate(written);
    return plain;
}
} // namespace

LinkConnection::LinkConnection(
    int id, QTcpSocket *socket, const QByteArray &linkKey, const QByteArray &linkIv, QObject *parent)
    : QObject(parent)
    , m_id(id)
    , m_socket(socket)
    , m_linkIv(linkIv)
{
    m_socket->setParent(this);
    // Headers and bodies are small writes that must go out at once, not wait for the client's ACK.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QTcpSocket::readyRead, this, &LinkConnection::readIncoming);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] { emit closed(this); });

    m_sessionKey.resize(32);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(m_sessionKey.data()),
        reinterpret_cast<quint32 *>(m_sessionKey.data() + m_sessionKey.size()));
    m_socket->write(m_cipher.Encrypt(m_sessionKey, linkKey, m_linkIv));
    m_socket->flush();
}

void LinkConnection::sendSignal(
    const QString &signalType, const QJsonObject &payload, const QString &envelopeClientId)
{
    const QJsonObject envelope { { QStringLiteral("clientID"), envelopeClientId },
        { QStringLiteral("instanceID"), instanceId }, { QStringLiteral("signalType"), signalType },
        { QStringLiteral("payload"), payload } };
    writeFrame(QJsonDocument(envelope).toJson(QJsonDocument::Compact));
}

void LinkConnection::sendPulse()
{
    writeFrame(pingText);
}

void LinkConnection::writeFrame(const QByteArray &plain)
{
    if (m_vanished)
        return;
    const QByteArray body = m_cipher.Encrypt(plain, m_sessionKey, m_linkIv);
    // The header is a transmission of its own, as the client expects; the flush hands it to the
    // system before the body is queued.
    m_socket->write(QByteArray::number(body.size()));
    m_socket->flush();
    m_socket->write(body);
    m_socket->flush();
}

void LinkConnection::drop()
{
    m_socket->abort();
}

void LinkConnection::vanish()
{
    m_vanished = true;
    disconnect(m_socket, nullptr, this, nullptr);
}

QJsonObject LinkConnection::describe() const
{
    return QJsonObject { { QStringLiteral("id"), m_id }, { QStringLiteral("clientID"), clientId },
        { QStringLiteral("instanceID"), instanceId }, { QStringLiteral("locationID"), locationId },
        { QStringLiteral("version"), version }, { QStringLiteral("loggedIn"), loggedIn },
        { QStringLiteral("peerPort"), int(m_socket->peerPort()) } };
}

void LinkConnection::readIncoming()
{
    m_incoming += m_socket->readAll();
    for (;;) {
        QByteArray text;
        const int length = nextMessageLength(&text);
        if (length == 0)
            break;
        m_incoming.remove(0, length);
        if (text == pingText) {
            emit pingReceived(this);
            continue;
        }
        emit signalReceived(this, QJsonDocument::fromJson(text).object());
    }
    if (m_incoming.size() > maxMessageSize) {
        qWarning() << "link: connection" << m_id << "sent" << m_incoming.size()
                   << "bytes without a message; dropped";
        m_incoming.clear();
    }
}

// The length of the first complete message in m_incoming (its plaintext to `text`), or 0. Each message
// is enciphered from the IV on its own, so deciphering the buffer as one chain is right up to the end
// of the first message: the first block boundary with a valid padding in front of the ping or a JSON
// object ends it.
int LinkConnection::nextMessageLength(QByteArray *text) const
{
    const int usable = qMin(m_incoming.size(), maxMessageSize) / 16 * 16;
    // Messages are small: look at a short window first and widen it only when it holds none.
    int checked = 0;
    for (int window = qMin(usable, 1024); window > checked; window = qMin(usable, window * 4)) {
        const QByteArray plain = rawDecrypt(m_incoming.left(window), m_sessionKey, m_linkIv);
        for (int end = checked + 16; end <= plain.size(); end += 16) {
            const int n = static_cast<unsigned char>(plain.at(end - 1));
            if (n < 1 || n > 16)
                continue;
            bool padded = true;
            for (int i = end - n; i < end && padded; ++i)
                padded = static_cast<unsigned char>(plain.at(i)) == n;
            if (!padded)
                continue;
            const QByteArray candidate = plain.left(end - n);
            if (candidate == pingText) {
                *text = candidate;
                return end;
            }
            if (!candidate.startsWith('{') || !candidate.endsWith('}'))
                continue;
            QJsonParseError error;
            if (QJsonDocument::fromJson(candidate, &error).isObject()
                && error.error == QJsonParseError::NoError) {
                *text = candidate;
                return end;
            }
        }
        checked = window;
    }
    return 0;
}
