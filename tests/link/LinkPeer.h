#pragma once

#include "link/BigAES.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

class LogCapture;
class clientcomm;

// The link key and IV of the build's default installation file, as the tests' clients and peers use them.
extern const QByteArray testLinkKey;
extern const QByteArray testLinkIv;
// A fixed session key, so that test data can be enciphered before any connection exists.
extern const QByteArray testSessionKey;

// A link to `address` with the test link key and IV.
std::unique_ptr<clientcomm> newLink(
    const QString &address, const QByteArray &key = testLinkKey, const QByteArray &iv = testLinkIv);

// Helpers that build what a client handler sends.
QByteArray sealed(const QByteArray &plain, const QByteArray &key = testSessionKey);
QByteArray header(const QByteArray &frame);
QByteArray alertEnvelope(const QString &initid, const QString &groupName = QString());
QByteArray signalEnvelope(const QString &type, const QJsonObject &payload = {}, const QString &clientId = {});

// What the link handed on, in order, read from the log: "pulse", "alert:<initid>" (the initid is
// also the alert group name in alertEnvelope), or "signal:<type>" for any other frame ("signal:" for
// an unreadable one).
QStringList handedOn(const QStringList &logLines);

// A client handler played by the test: a real loopback server with one client connection, whose
// writes it controls byte for byte.
class LinkPeer : public QObject
{
    Q_OBJECT
public:
    LinkPeer();

    quint16 port() const { return m_server.serverPort(); }
    QString address() const;
    bool waitForClient(int ms = 5000);
    QTcpSocket *client() const { return m_client; }

    // Writes the bytes as one transmission and waits until the client has read (its "Incoming data!"
    // line), so that the next write reaches it in a read of its own.
    bool writeAlone(const QByteArray &bytes, LogCapture &log);

    // Connects the link to this peer and hands it the test session key; true when the link took it.
    bool connectKeyed(clientcomm &link, LogCapture &log);

    // Everything the client sent since the last call, deciphered with the session key and split
    // into messages ("|*||||||" for pings).
    QList<QByteArray> received(const QByteArray &sessionKey = testSessionKey);

private:
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    QByteArray m_incoming;
};
