#include "link/clientcomm.h"

#include <QDebug>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QVarLengthArray>

const QByteArray clientcomm::pingText = QByteArrayLiteral("|*||||||");

namespace {
constexpr int connectWaitMs = 1000;
constexpr int firstPingSecs = 60;
constexpr int pulseWaitSecs = 5;
constexpr int dataTimeoutMs = 10000;
constexpr int forceLogoutPauseMs = 2000;
constexpr int keyMessageSize = 48; // the 32-byte session key, enciphered and padded
constexpr int maxHeaderDigits = 10; // more digits cannot be a 32-bit length

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

clientcomm::clientcomm(QObject *parent, const QString &address, const QByteArray &key, const QByteArray &iv)
    : QObject(parent)
    , linkKey(key)
    , linkIv(iv)
{
    qDebug() << "SENTREL MAINCOM";
    const QStringList parts = address.split(QLatin1Char(':'));
    serverAddress = parts.value(0);
    // An address without a port leaves 0, which AttemptConnect refuses.
    serverPort = parts.value(1).toInt();
    qDebug().noquote() << address;
    qDebug().noquote() << serverAddress << serverPort;

    // Without the right key and IV the handler's session key cannot be read and anything sent would
    // be garbage to it: say so once and let every connection attempt fail.
    linkKeysValid = linkKey.size() == 32 && linkIv.size() == 16;
    if (!linkKeysValid)
        qWarning() << "Link key or IV missing or of the wrong length: the link cannot open";

    socket = new QTcpSocket(this);
    dataTimer = new QTimer(this);
    dataTimer->setInterval(dataTimeoutMs);
    frameTimer = new QTimer(this);
    frameTimer->setSingleShot(true);
    frameTimer->setTimerType(Qt::PreciseTimer);
    frameClock.start();

    connect(socket, &QTcpSocket::readyRead, this, &clientcomm::IncomingData);
    connect(socket, &QTcpSocket::connected, this, &clientcomm::Connected);
    connect(socket, &QTcpSocket::errorOccurred, this, &clientcomm::Error);
    connect(dataTimer, &QTimer::timeout, this, &clientcomm::DataTimeout);
    connect(frameTimer, &QTimer::timeout, this, &clientcomm::deliverFrames);
}

clientcomm::~clientcomm() = default;

void clientcomm::setIdentity(const QString &clientId, const QString &instanceId)
{
    ownClientId = clientId;
    ownInstanceId = instanceId;
}

QString clientcomm::clientId() const
{
    return ownClientId;
}

void clientcomm::setSmallPopupCheck(std::function<bool()> check)
{
    smallPopupCheck = std::move(check);
}

void clientcomm::setClock(std::function<QDateTime()> c)
{
    clock = std::move(c);
}

void clientcomm::setNetworkCheck(std::function<bool()> check)
{
    networkCheck = std::move(check);
}

void clientcomm::setFramePause(int milliseconds)
{
    framePauseMs = qMax(0, milliseconds);
}

void clientcomm::setDataTimeout(int milliseconds)
{
    dataTimer->setInterval(qMax(1, milliseconds));
}

QDateTime clientcomm::now() const
{
    return clock ? clock() : QDateTime::currentDateTimeUtc();
}

// Only a session key accepted in the key exchange enciphers anything. A rejected one stays stored, as
// the receive side needs, but must not carry data out under a key the handler never agreed to.
QByteArray clientcomm::encipher(const QByteArray &plain) const
{
    return cipher.Encrypt(plain, sessionKey.size() == 32 ? sessionKey : QByteArray(), linkIv);
}

// ---- Sending

void clientcomm::sendJson(const QString &signalType, const QJsonObject &payload, bool DontExpectReply)
{
    const QJsonObject envelope { { QStringLiteral("clientID"), ownClientId },
        { QStringLiteral("instanceID"), ownInstanceId }, { QStringLiteral("signalType"), signalType },
        { QStringLiteral("payload"), payload } };
    const QByteArray json = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    qDebug() << json;
    const QByteArray ciphertext = encipher(json);
    if (!DontExpectReply) {
        qDebug() << "Load icon call - send signal off";
        emit setLoadIcon(false);
        qDebug() << "Load icon call - send signal on";
        emit setLoadIcon(true);
    }
    if (!ciphertext.isEmpty())
        socket->write(ciphertext);
    qDebug().noquote() << "Sent to server:" << QString::fromUtf8(json);
}

void clientcomm::badSignal()
{
    qDebug() << "Signal from server not understood!! Sending retry!";
    sendJson(QStringLiteral("retry"), QJsonObject());
}

// ---- Receiving

void clientcomm::IncomingData()
{
    receiveBytes(socket->readAll());
}

void clientcomm::receiveBytes(const QByteArray &bytes)
{
    qDebug() << "Incoming data!";
    // Between frames the buffer is empty, so this replaces it; while a frame is collected it appends.
    rxBuffer += bytes;
    if (rxBuffer.isEmpty()) {
        qWarning() << "DATA RECEIVE ERROR: Empty buffer!";
        badSignal();
        return;
    }

    if (sessionKey.isEmpty()) {
        // The key is one 48-byte message that TCP may cut like any other; bytes after it in the same
        // read already start a frame.
        if (rxBuffer.size() < keyMessageSize && !wholeShortKey(rxBuffer))
            return;
        qDebug() << "Received session AES key from server";
        const QByteArray keyMessage = rxBuffer.left(keyMessageSize);
        rxBuffer.remove(0, keyMessage.size());
        sessionKey = cipher.Decrypt(keyMessage, linkKey, linkIv);
        const QPointer<clientcomm> self(this);
        const quint32 connectionSeen = connection;
        if (sessionKey.size() == 32) {
            emit keyResult(0);
        } else {
            qDebug() << "Bad AES key";
            emit keyResult(2);
        }
        if (!stillOn(self, connectionSeen))
            return;
    }
    // The refused key stays stored so that nothing later is taken for a key, but what the handler
    // sends under it is nothing this client agreed to: it is dropped unread.
    if (sessionKey.size() != 32) {
        rxBuffer.clear();
        return;
    }
    if (!rxBuffer.isEmpty())
        takeFrames();
}

void clientcomm::takeFrames()
{
    int at = 0;
    while (at < rxBuffer.size()) {
        const int used = takeFrame(at);
        if (used == 0)
            break;
        at += used;
    }
    rxBuffer.remove(0, at);
}

// Takes one frame from rxBuffer at `at`; returns the bytes used, or 0 while the frame is incomplete.
//
// The handler sends each length header as a transmission of its own, but TCP may deliver it together
// with its body, or several frames in one read. So:
// - a header alone in the read (nothing announced yet) announces the frame as it always did;
// - otherwise the header is the leading digits, split where the length is a positive multiple of 16
//   and the body deciphers to valid padding and to the pulse or a JSON object. The digits of a header
//   that came alone stay at the front of the buffer: together with what follows they may turn out to
//   be the start of a longer header that was cut inside, or, when the read ended just after body bytes
//   that are digits or zeros, a shorter header and the start of its body;
// - when no split fits yet but one may once more bytes come (or the bytes so far are all digits), wait;
//   when none can, the frame is unreadable and is handed on as it is (it reaches parseSignal as an
//   empty object), with the announced length, or the whole rest of the read when nothing was
//   announced.
int clientcomm::takeFrame(int at)
{
    const char *data = rxBuffer.constData() + at;
    const int available = rxBuffer.size() - at;

    if (expectedSize == 0) {
        const int zero = rxBuffer.indexOf('\0', at);
        const int textLength = zero < 0 ? available : zero - at;
        bool onlyZerosAfter = true;
        for (int i = textLength; i < available && onlyZerosAfter; ++i)
            onlyZerosAfter = data[i] == '\0';
        const int value = onlyZerosAfter ? QByteArray(data, textLength).toInt() : 0;
        if (value > 0) {
            expectedSize = value;
            headerLength = available;
            qDebug() << "Expected buffer size" << expectedSize;
            dataTimer->start();
            return 0;
        }
    }

    struct Candidate
    {
        int header;
        int length;
    };
    QVarLengthArray<Candidate, maxHeaderDigits + 1> candidates;
    int digits = 0;
    while (digits < available && digits < maxHeaderDigits && isDigit(data[digits]))
        ++digits;
    for (int k = digits; k > 0; --k) {
        bool ok = false;
        const int length = QByteArray::fromRawData(data, k).toInt(&ok);
        if (ok && length > 0 && length % 16 == 0 && (k != headerLength || length != expectedSize))
            candidates.append({ k, length });
    }
    if (headerLength > 0)
        candidates.append({ headerLength, expectedSize });

    if (candidates.isEmpty()) {
        // Nothing announced and no header in front: the whole read is one frame.
        completeFrame(cipher.Decrypt(QByteArray(data, available), sessionKey, linkIv));
        return available;
    }

    const Candidate *incomplete = nullptr;
    const Candidate *unreadable = nullptr;
    for (const Candidate &c : candidates) {
        if (available - c.header < c.length) {
            if (!incomplete || c.header == headerLength || c.length < incomplete->length)
                incomplete = &c;
            continue;
        }
        QByteArray plain;
        if (readableFrame(QByteArray::fromRawData(data + c.header, c.length), &plain)) {
            if (c.length != expectedSize || c.header != headerLength) {
                qDebug() << "Expected buffer size" << c.length;
                dataTimer->start();
            }
            completeFrame(plain);
            return c.header + c.length;
        }
        unreadable = &c;
    }

    // Only digits so far, after a header that came alone: they may all be the header, cut once more,
    // and its body is still to come. Nothing can be told yet.
    if (!incomplete && digits == available && digits < maxHeaderDigits) {
        qDebug() << "Waiting for data " << expectedSize << 0;
        return 0;
    }

    if (incomplete) {
        const int bodyBytes = available - incomplete->header;
        if (expectedSize == 0) {
            expectedSize = incomplete->length;
            qDebug() << "Expected buffer size" << expectedSize;
            dataTimer->start();
        }
        qDebug() << "Waiting for data " << expectedSize << bodyBytes;
        return 0;
    }

    if (unreadable->length != expectedSize || unreadable->header != headerLength) {
        qDebug() << "Expected buffer size" << unreadable->length;
        dataTimer->start();
    }
    completeFrame(
        cipher.Decrypt(QByteArray(data + unreadable->header, unreadable->length), sessionKey, linkIv));
    return unreadable->header + unreadable->length;
}

// True when `body` deciphers to a well-padded pulse or JSON object (the plaintext goes to `plain`).
bool clientcomm::readableFrame(const QByteArray &body, QByteArray *plain) const
{
    if (body.isEmpty() || body.size() % 16 != 0)
        return false;
    *plain = cipher.Decrypt(body, sessionKey, linkIv);
    // The lenient unpadding hides a bad padding; enciphering the result again shows it.
    if (plain->isEmpty() || cipher.Encrypt(*plain, sessionKey, linkIv) != body)
        return false;
    if (*plain == pingText)
        return true;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*plain, &error);
    return error.error == QJsonParseError::NoError && document.isObject();
}

// True when `bytes`, shorter than a key message, are a whole key message themselves: that of a 16- or
// 24-byte key, which is refused at once rather than waited on. The padding of 8 bytes or more such a
// message ends in shows in the cut start of a 32-byte key about once in 2^64.
bool clientcomm::wholeShortKey(const QByteArray &bytes) const
{
    if (bytes.isEmpty() || bytes.size() % 16 != 0)
        return false;
    const QByteArray plain = cipher.Decrypt(bytes, linkKey, linkIv);
    return !plain.isEmpty() && plain.size() <= bytes.size() - 8
        && cipher.Encrypt(plain, linkKey, linkIv) == bytes;
}

void clientcomm::completeFrame(const QByteArray &plain)
{
    qDebug() << "Done waiting for data";
    dataTimer->stop();
    expectedSize = 0;
    headerLength = 0;
    missedBeats = 0;
    readyFrames.enqueue({ frameClock.elapsed() + framePauseMs, plain });
    if (readyFrames.size() == 1)
        scheduleFrames();
}

void clientcomm::scheduleFrames()
{
    if (readyFrames.isEmpty()) {
        frameTimer->stop();
        return;
    }
    frameTimer->start(int(qMax<qint64>(0, readyFrames.head().due - frameClock.elapsed())));
}

// Hands on every frame whose pause is over, oldest first. The timer is armed for the next frame before
// each hand-off, so a receiver that waits in a nested event loop does not hold the later frames back.
void clientcomm::deliverFrames()
{
    const QPointer<clientcomm> self(this);
    while (!readyFrames.isEmpty() && readyFrames.head().due <= frameClock.elapsed()) {
        const QByteArray plain = readyFrames.dequeue().text;
        scheduleFrames();
        handFrame(plain);
        if (!self)
            return;
    }
    scheduleFrames();
}

void clientcomm::handFrame(const QByteArray &plain)
{
    qDebug() << "Decrypted something" << plain;
    emit setLoadIcon(false);
    qDebug() << "DATA RECEIVE STATUS: Signal type is"
             << "true";
    if (plain == pingText) {
        pulseReceived();
        return;
    }
    qDebug() << "Number of strings in buffer" << QString::fromUtf8(plain).count(QLatin1String("\r\n"));
    parseSignal(QJsonDocument::fromJson(plain).object());
}

void clientcomm::DataTimeout()
{
    // Keeps firing every 10 s (the data timeout) until a frame completes.
    qDebug() << "BUFFER TIMEOUT!";
    rxBuffer.clear();
    expectedSize = 0;
    headerLength = 0;
    emit ForceReconnect();
}

// ---- Signals from the handler

void clientcomm::parseSignal(const QJsonObject &obj)
{
    const QString envelopeClientId = obj.value(QLatin1String("clientID")).toString();
    const QString signalType = obj.value(QLatin1String("signalType")).toString();
    const QJsonObject payload = obj.value(QLatin1String("payload")).toObject();
    qDebug().noquote() << "SIGNAL TYPE (JSON):" << signalType;

    const QPointer<clientcomm> self(this);
    const quint32 connectionSeen = connection;
    if (signalType == QLatin1String("alert")) {
        qDebug().noquote() << "ALERT!!" << payload.value(QLatin1String("alertgroupname")).toString();
        const alert_info alert = alert_info::fromLinkPayload(payload);
        qDebug().noquote() << "Incoming Alert" << signalType;
        const bool mini = smallPopupCheck && smallPopupCheck();
        emit incomingAlert(alert, mini);
        if (!self)
            return;
        ++alertsSincePing;
        sendJson(QStringLiteral("alertack"), QJsonObject { { QStringLiteral("initid"), alert.initid } });
    } else if (signalType == QLatin1String("connect")) {
        networkRestored = false;
        // A receiver may wait in a nested loop; if the link went down meanwhile, the rest of the
        // acceptance would clear the failure that followed it.
        emit LoginSuccess();
        if (!stillOn(self, connectionSeen))
            return;
        emit clearError();
        if (!stillOn(self, connectionSeen))
            return;
        qDebug() << "Connection accepted by the server";
        // The id to remember is the one this link sends with, now accepted; the envelope's only says
        // whether the handler knows the client by an id at all.
        if (!envelopeClientId.isEmpty()) {
            emit clientIdConfirmed(ownClientId);
            if (!stillOn(self, connectionSeen))
                return;
        }
        emit res_login(0);
    } else if (signalType == QLatin1String("alreadyLoggedIn")) {
        qDebug() << "Already logged in!!!";
        emit res_login(2);
        if (!self)
            return;
        ownClientId = envelopeClientId;
        emit clientIdChanged(ownClientId);
    } else if (signalType == QLatin1String("connectError")) {
        emit UserPassError();
        if (!stillOn(self, connectionSeen))
            return;
        emit res_login(1);
    } else if (signalType == QLatin1String("forceLogout")) {
        emit ForceLogout();
    } else if (signalType == QLatin1String("forceLogoutDone")) {
        // A scheduled continuation rather than a nested wait: frames and supervision go on meanwhile,
        // and a deleted link simply never continues.
        const QString result = payload.value(QLatin1String("result")).toString();
        QTimer::singleShot(
            forceLogoutPauseMs, Qt::PreciseTimer, this, [this, result] { finishForceLogout(result); });
    }
}

void clientcomm::finishForceLogout(const QString &result)
{
    qDebug() << "Network restoration state " << networkRestored;
    if (!networkRestored)
        emit ForceLogoutDone(result);
    else
        emit ConnOpen();
}

// ---- Connection

bool clientcomm::AttemptConnect()
{
    qDebug().noquote() << "Attempting connect" << serverAddress << serverPort;
    if (!linkKeysValid || serverPort <= 0 || serverPort > 65535)
        return false;
    // A reconnect reuses this object: whatever is left of the previous connection (one that stayed
    // open after a refused or missing key, say) must not pass for the new one.
    sessionKey.clear();
    forgetConnection();

    socket->connectToHost(
        serverAddress, quint16(serverPort), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket->waitForConnected(connectWaitMs)) {
        socket->abort();
        return false;
    }
    return true;
}

void clientcomm::Connected()
{
    nextPing = now().addSecs(firstPingSecs);
    qDebug().noquote() << "Connection opened to server" << serverAddress;
    linkDown = false;
    networkLost = false;
    socketFailed = false;
    missedBeats = 0;
    // A ping left unanswered by the previous connection is no miss of this one.
    awaitingPong = false;
}

void clientcomm::Disconnect()
{
    qDebug() << "Disconnected from server";
    sessionKey.clear();
    forgetConnection();
}

void clientcomm::Error()
{
    const QString reason = socket->errorString();
    // All of the connection goes before the failure is reported: a receiver may reconnect at once.
    linkDown = true;
    socketFailed = true;
    sessionKey.clear();
    forgetConnection();
    const QPointer<clientcomm> self(this);
    ConnFail(reason);
    if (!self)
        return;
    qDebug() << "** CONNECTION INTERRUPTED **";
    qDebug().noquote() << "Error: " << reason;
}

// Ends the socket's connection without reading another byte of it, and drops everything it brought
// that is not handed on yet: a frame waiting for its pause, a frame or key cut off. Any of it handed on
// later would pass for the next connection's (a pulse or "connect" clears the failure being handled) or
// time out against it.
void clientcomm::forgetConnection()
{
    ++connection;
    // What was written still goes out; nothing more comes in.
    if (socket->state() == QAbstractSocket::ConnectedState)
        socket->flush();
    socket->abort();
    rxBuffer.clear();
    expectedSize = 0;
    headerLength = 0;
    dataTimer->stop();
    readyFrames.clear();
    frameTimer->stop();
}

bool clientcomm::stillOn(const QPointer<clientcomm> &self, quint32 connectionSeen)
{
    return self && self->connection == connectionSeen;
}

void clientcomm::ConnFail(const QString &reason)
{
    const QPointer<clientcomm> self(this);
    emit ConnGeneralFail(reason);
    if (!self)
        return;
    emit ConnGeneralFailN();
    if (!self)
        return;
    emit res_login(3);
}

bool clientcomm::isConnectedToServer()
{
    return !socketFailed && !linkDown;
}

bool clientcomm::isConnectedToNetwork()
{
    if (networkCheck)
        return networkCheck();
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) && !flags.testFlag(QNetworkInterface::IsLoopBack)
            && !iface.addressEntries().isEmpty())
            return true;
    }
    return false;
}

// ---- Supervision

void clientcomm::runConnTest()
{
    qDebug() << "Conn test";
    const QPointer<clientcomm> self(this);

    if (!isConnectedToNetwork()) {
        networkLost = true;
        if (!linkDown) {
            linkDown = true;
            sessionKey.clear();
            forgetConnection();
            ConnFail(QStringLiteral("Network Lost"));
            if (!self)
                return;
            qDebug() << "** NETWORK LOST **";
        }
        linkDown = true;
        emit Pulse();
        return;
    }

    if (networkLost) {
        qDebug() << "Network restored! Attempting reconnect";
        networkLost = false;
        networkRestored = true;
        nextPing = now().addSecs(pingInterval);
        missedBeats = 0;
    }

    if (!awaitingPong) {
        if (now() < nextPing) {
            emit Pulse();
            return;
        }
        qDebug() << "Sent ping - alerts" << alertsSincePing;
        alertsSincePing = 0;
        const QByteArray ping = encipher(pingText);
        if (!ping.isEmpty())
            socket->write(ping);
        pongDeadline = now().addSecs(pulseWaitSecs);
        awaitingPong = true;
    }

    if (now() < pongDeadline) {
        emit Pulse();
        return;
    }

    awaitingPong = false;
    if (missedBeats == maxMissedBeats) {
        const bool wasDown = linkDown;
        linkDown = true;
        sessionKey.clear();
        forgetConnection();
        if (!wasDown) {
            ConnFail(QStringLiteral("Connection Timeout"));
            if (!self)
                return;
            qDebug() << "** CONNECTION TIMED OUT **";
        }
        nextPing = now();
        linkDown = true;
    } else {
        nextPing = now().addSecs(pingInterval);
    }
    ++missedBeats;
    qDebug() << "Missed beat... " << missedBeats;
    emit Pulse();
}

void clientcomm::pulseReceived()
{
    nextPing = now().addSecs(pingInterval);
    awaitingPong = false;
    emit clearError();
}
