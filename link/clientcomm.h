#pragma once

#include "link/BigAES.h"
#include "records/AlertRecords.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <functional>

class QTcpSocket;
class QTimer;

// The enciphered TCP link to the site's client handler.
//
// On the wire: the handler first sends the session key enciphered with the installation's link key;
// after that every message is an ASCII length header followed by that many bytes of ciphertext under
// the session key. The client sends one ciphertext per signal (no header) and a ping that the handler
// answers with a pulse. Supervision runs one step per runConnTest() call (every 2.5 s from the main
// window): a ping 60 s after connecting and 15 s after each pulse, three missed pulses end the link.
//
// Everything runs on the GUI thread. A received frame is handed on 125 ms after it completed, on a
// timer rather than in a nested event loop, so that a burst of frames neither nests without bound nor
// changes their order; other events, further frames among them, keep running meanwhile.
class clientcomm : public QObject
{
    Q_OBJECT

public:
    // `address` is host, colon, port: a site's client handler address. linkKey: the 32 ASCII characters
    // of "s_linkkey"; linkIv: the 16 of "s_linkiv".
    clientcomm(QObject *parent, const QString &address, const QByteArray &linkKey, const QByteArray &linkIv);
    ~clientcomm() override;

    // The envelope's "clientID" and "instanceID" of every signal sent. Set before AttemptConnect.
    void setIdentity(const QString &clientId, const QString &instanceId);
    QString clientId() const;
    // Read at each incoming "alert" to fill incomingAlert's `mini` argument; without it `mini` is false.
    void setSmallPopupCheck(std::function<bool()> check);

    // Seams for tests: the clock supervision reads, and the check for a usable network.
    void setClock(std::function<QDateTime()> clock);
    void setNetworkCheck(std::function<bool()> check);
    // An interface other than loopback is up with an address (or what the check set above says).
    bool isConnectedToNetwork();
    // Seam for fuzzing: the pause before a completed frame is handed on (125 ms), so that a run can
    // see frames handed on without waiting on the clock.
    void setFramePause(int milliseconds);
    // Seam for tests: how long a frame that has started may take to complete (10 s), so that a test
    // of the timeout need not wait 10 s for each one.
    void setDataTimeout(int milliseconds);

    // What the socket's readyRead handler does with the bytes it read. Public so that fuzzing can
    // feed the receive path bytes in any split without a socket.
    void receiveBytes(const QByteArray &bytes);

    static const QByteArray pingText;

public slots:
    void sendJson(const QString &signalType, const QJsonObject &payload, bool DontExpectReply = false);
    bool AttemptConnect();
    void Disconnect();
    void runConnTest();
    bool isConnectedToServer();

signals:
    void keyResult(int result);
    void setLoadIcon(bool state);
    void ForceReconnect();
    void clearError();
    void incomingAlert(alert_info info, bool mini);
    void LoginSuccess();
    void res_login(int result);
    void UserPassError();
    void ForceLogout();
    void ForceLogoutDone(QString result);
    void ConnOpen();
    void ConnGeneralFail(QString code);
    void ConnGeneralFailN();
    void Pulse();
    // "alreadyLoggedIn": the handler named the client id of this account; the link now sends with it.
    void clientIdChanged(QString clientId);
    // "connect" accepted and its envelope carried a client id: the caller remembers this id ("c_id").
    void clientIdConfirmed(QString clientId);

private slots:
    void IncomingData();
    void DataTimeout();
    void badSignal();
    void parseSignal(const QJsonObject &obj);
    void Connected();
    void Error();
    void ConnFail(const QString &reason);

private:
    struct ReadyFrame
    {
        qint64 due; // on frameClock
        QByteArray text; // deciphered
    };

    QDateTime now() const;
    QByteArray encipher(const QByteArray &plain) const;
    void takeFrames();
    int takeFrame(int at);
    bool readableFrame(const QByteArray &body, QByteArray *plain) const;
    bool wholeShortKey(const QByteArray &bytes) const;
    void completeFrame(const QByteArray &plain);
    void scheduleFrames();
    void deliverFrames();
    void handFrame(const QByteArray &plain);
    void pulseReceived();
    void finishForceLogout(const QString &result);
    void forgetConnection();
    // Whether the link still exists and is on the same connection. Static: after a receiver deleted
    // the link, nothing may be reached through `this`, not even to call a member.
    static bool stillOn(const QPointer<clientcomm> &self, quint32 connectionSeen);

    // Framing
    BigAES cipher;
    QByteArray linkKey;
    QByteArray linkIv;
    bool linkKeysValid = false;
    QByteArray sessionKey;
    QByteArray rxBuffer;
    qint32 expectedSize = 0;
    int headerLength = 0; // digits of a header that came alone, kept at the front of rxBuffer
    QTimer *dataTimer = nullptr;
    QQueue<ReadyFrame> readyFrames;
    QTimer *frameTimer = nullptr;
    QElapsedTimer frameClock;
    int framePauseMs = 125;
    // Counts the connections this link has dropped, so that a receiver that waits in a nested loop
    // while the link goes down can be told apart from one whose connection still stands.
    quint32 connection = 0;

    // Connection and supervision
    QString serverAddress;
    qint32 serverPort = 0;
    QTcpSocket *socket = nullptr;
    QDateTime nextPing;
    QDateTime pongDeadline;
    bool awaitingPong = false;
    qint32 pingInterval = 15;
    qint32 missedBeats = 0;
    qint32 maxMissedBeats = 2;
    bool linkDown = false;
    bool networkLost = false;
    bool socketFailed = false;
    bool networkRestored = false;

    // Alerts received since the last ping; logged and reset with every ping.
    qint32 alertsSincePing = 0;

    QString ownClientId;
    QString ownInstanceId;
    std::function<bool()> smallPopupCheck;
    std::function<QDateTime()> clock;
    std::function<bool()> networkCheck;
};
