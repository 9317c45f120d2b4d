#pragma once

#include "link/BigAES.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class QTcpSocket;

// One client on the sandbox's client handler. Sends the session key first, then every message as an
// ASCII length header (a write of its own) and the ciphertext under the session key. Reads the
// client's signals and pings, which come without any framing: one ciphertext per signal, split here
// at the block boundary where the plaintext is a well-padded ping or JSON object.
class LinkConnection : public QObject
{
    Q_OBJECT
public:
    LinkConnection(int id, QTcpSocket *socket, const QByteArray &linkKey, const QByteArray &linkIv,
        QObject *parent = nullptr);

    int id() const { return m_id; }

    // What the client announced about itself.
    QString clientId;
    QString instanceId;
    QString locationId;
    QString version;
    bool loggedIn = false;

    // Sends one signal in the envelope; the envelope's "clientID" is given by the caller.
    void sendSignal(const QString &signalType, const QJsonObject &payload, const QString &envelopeClientId);
    void sendPulse();
    // Ends the connection at once (a reset, as a crashed or unplugged handler would).
    void drop();
    // Goes silent without a word, as a handler that lost the client while its machine slept: nothing
    // more is read or sent and neither a FIN nor a reset goes out; the socket stays open as long as
    // this object lives.
    void vanish();
    QJsonObject describe() const;

signals:
    void signalReceived(LinkConnection *connection, const QJsonObject &envelope);
    void pingReceived(LinkConnection *connection);
    void closed(LinkConnection *connection);

private:
    void readIncoming();
    int nextMessageLength(QByteArray *text) const;
    void writeFrame(const QByteArray &plain);

    int m_id;
    QTcpSocket *m_socket;
    BigAES m_cipher;
    QByteArray m_linkIv;
    QByteArray m_sessionKey;
    QByteArray m_incoming;
    bool m_vanished = false;
};
