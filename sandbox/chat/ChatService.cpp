/*
 * Answers a small publish/subscribe protocol over HTTP/1.1 from memory, with history and a log of
 * requests. Bytes gather per socket in readFrom(), takeRequest() cuts whole requests from them,
 * and handle() checks, dispatches and records each one. A subscribe with nothing to deliver is
 * kept as a poll until publishMessage() wakes it, its timer runs out or the socket goes. Buffers,
 * polls, channels and the log have no locks, so all of it runs on the object's thread and the
 * control routes hand their work over to it. loadSeed() supplies the auth keys without which only
 * time requests succeed.
 */
#include "sandbox/chat/ChatService.h"

#include "sandbox/SandboxControl.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <zlib.h>

namespace {

// Larger requests are refused; the hosted service takes messages of about 32 KiB.
constexpr int MaxRequestBytes = 1024 * 1024;
constexpr int MaxMessageBytes = 32 * 1024;
constexpr int MaxRecordedRequests = 50000;

// The scalar case wraps the value in an array, writes that and cuts off the two brackets: the
// string hi becomes ["hi"] and then "hi" with its quotes and escapes intact.
QByteArray jsonText(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    const QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// Any JSON text, scalars included; false when it is not exactly one JSON value.
bool parseJson(const QByteArray &text, QJsonValue *value)
{
    QJsonParseError error {};
    // The brackets let the parser take a bare scalar, and the size check then rejects what is not
    // one value: 5 becomes [5] and passes, 1,2 becomes an array of two and fails, empty text
    // becomes [] and fails.
    const QJsonDocument document = QJsonDocument::fromJson('[' + text + ']', &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        return false;
    *value = document.array().at(0);
    return true;
}

// False for empty text, so history() can treat a missing start or end as no bound without a
// separate test.
bool isDigits(const QString &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isDigit(); });
}

// A missing parameter reads as empty and so counts as false; the case of the value does not
// matter.
bool flag(const QUrlQuery &query, const char *name)
{
    const QString value = query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded).toLower();
    return value == QLatin1String("true") || value == QLatin1String("1");
}

// gzip, zlib or raw deflate; empty on failure.
QByteArray inflateBody(const QByteArray &data)
{
    // For zlib, adding 32 to the window bits means detecting a gzip or zlib header, and a negative
    // value means raw deflate without one. The second round runs only when the first did not reach
    // the end of a stream.
    for (const int windowBits : { 15 + 32, -15 }) {
        z_stream stream {};
        if (inflateInit2(&stream, windowBits) != Z_OK)
            return {};
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        stream.avail_in = uInt(data.size());
        QByteArray out;
        char chunk[16384];
        int rc = Z_OK;
        // The size is tested before each 16 KiB step, so the output passes the limit by one chunk
        // at most, and stopping there leaves rc short of Z_STREAM_END. Truncated input ends the
        // loop too, as inflate() returns Z_BUF_ERROR once it can make no progress.
        while (rc == Z_OK && out.size() <= MaxRequestBytes) {
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            rc = inflate(&stream, Z_NO_FLUSH);
            // avail_out is the unused tail of the chunk, so the difference is what this step
            // produced.
            out.append(chunk, int(sizeof chunk - stream.avail_out));
        }
        inflateEnd(&stream);
        if (rc == Z_STREAM_END)
            return out;
    }
    return {};
}

const char *reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    default:
        return "Error";
    }
}

QByteArray errorObject(int status, const char *message, const char *service)
{
    return QJsonDocument(
        QJsonObject { { QStringLiteral("status"), status }, { QStringLiteral("error"), true },
            { QStringLiteral("message"), QLatin1String(message) },
            { QStringLiteral("service"), QLatin1String(service) } })
        .toJson(QJsonDocument::Compact);
}

} // namespace

ChatService::ChatService(const QString &publishKey, const QString &subscribeKey, QObject *parent)
    : QObject(parent)
    , m_publishKey(publishKey)
    , m_subscribeKey(subscribeKey)
    , m_server(new QTcpServer(this))
{
    // startOutage() and inOutage() both measure on this clock, so it has to run before either is
    // called.
    m_clock.start();
    connect(m_server, &QTcpServer::newConnection, this, &ChatService::accept);
}

// Poll timers are created without a parent, so those of polls still held must be freed here.
ChatService::~ChatService()
{
    for (const Poll &poll : qAsConst(m_polls))
        delete poll.timer;
}

// Only a file that cannot be opened counts as failure. Text that is not JSON, or has no customers
// array, gives true with no keys added, and requests that need a key then get 403.
bool ChatService::loadSeed(const QString &seedFile, QString *error)
{
    QFile file(seedFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the seed ") + seedFile;
        return false;
    }
    const QJsonArray customers
        = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("customers")).toArray();
    for (const QJsonValue &customer : customers) {
        const QString systemId = customer.toObject().value(QLatin1String("systemid")).toString();
        // An empty id is left out because a request without an auth parameter looks up the empty
        // string. Ids go in as lower case while handle() looks up the parameter as sent, so
        // clients must send it in lower case.
        if (!systemId.isEmpty())
            m_authKeys.insert(systemId.toLower());
    }
    return true;
}

void ChatService::setHoldSeconds(double seconds)
{
    // Fractions work down to a millisecond, 0.25 giving 250, and a negative value becomes 0. Polls
    // already held keep the timer they started with.
    m_holdMs = qMax(0, int(seconds * 1000));
}

int ChatService::listen(int port)
{
    // With port 0 the system picks a free port, which is why the result is read back from the
    // server.
    if (!m_server->listen(QHostAddress::LocalHost, quint16(port)))
        return -1;
    return m_server->serverPort();
}

// Two calls in the same millisecond, say 1700000000000, give 17000000000000000 and
// 17000000000000001. If the wall clock is set back, the count goes on from the last value.
// Subscribing relies on this order: a client's position must be lower than any message published
// after it.
qint64 ChatService::nextTimetoken()
{
    // Units of 100 ns since 1970, and never the same twice.
    m_lastTimetoken = qMax(QDateTime::currentMSecsSinceEpoch() * 10000, m_lastTimetoken + 1);
    return m_lastTimetoken;
}

// The comparison is strict, so an outage of 0 seconds is over at once, and setting one also cuts
// short an outage in progress.
bool ChatService::inOutage() const
{
    return m_outageEndsMs > m_clock.elapsed();
}

void ChatService::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // The entry in m_buffers marks the socket as live; readFrom() does nothing for a socket
        // without one.
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Walks backwards because endPoll() removes the entry at i. It is told not to answer,
            // since the peer is gone.
            for (int i = m_polls.size() - 1; i >= 0; --i) {
                if (m_polls.at(i).socket == socket)
                    endPoll(i, false);
            }
            m_buffers.remove(socket);
            m_busy.remove(socket);
            // Deferred because this runs inside a signal of the socket itself. The pointer has
            // left both containers by then, so a later socket at the same address starts fresh.
            socket->deleteLater();
        });
    }
}

void ChatService::readFrom(QTcpSocket *socket)
{
    // endPoll() schedules a late call here, which can arrive after the disconnect handler dropped
    // the buffer.
    if (!m_buffers.contains(socket))
        return;
    m_buffers[socket] += socket->readAll();
    // One read may hold several requests. The loop stops while a subscribe is held, so that
    // replies leave in the order of the requests. The buffer is looked up again on each pass
    // because handle() can abort the socket, which removes its entry, and operator[] would bring
    // it back.
    while (!m_busy.contains(socket) && m_buffers.contains(socket)) {
        Request request;
        bool malformed = false;
        if (!takeRequest(m_buffers[socket], &request, &malformed)) {
            if (malformed) {
                respond(socket, { 400, errorObject(400, "Invalid Arguments", "Balancer") });
                socket->disconnectFromHost();
            }
            return;
        }
        handle(socket, request);
    }
}

// False with *malformed unset means more bytes are needed. The buffer is cut only after a whole
// request was read, so each new attempt parses from the start and needs a fresh Request, as
// readFrom() gives it.
bool ChatService::takeRequest(QByteArray &buffer, Request *request, bool *malformed)
{
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        *malformed = buffer.size() > MaxRequestBytes;
        return false;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    // The request line needs method, target and version, as in "GET /time/0 HTTP/1.1".
    if (requestLine.size() < 3) {
        *malformed = true;
        return false;
    }
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            request->headers.insert(
                lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }

    int consumed = headerEnd + 4;
    // Each chunk is a hex size, CRLF, the data and CRLF. For 5, CRLF, hello, CRLF with consumed at
    // 0, lineEnd is 1, the data starts at 3 and consumed moves to 1 + 2 + 5 + 2 = 10. Anything
    // after a semicolon in the size line is ignored, and a size of 0 ends the body.
    if (request->headers.value("transfer-encoding").toLower().contains("chunked")) {
        for (;;) {
            const int lineEnd = buffer.indexOf("\r\n", consumed);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            const int size
                = buffer.mid(consumed, lineEnd - consumed).split(';').first().trimmed().toInt(&ok, 16);
            if (!ok || size < 0 || request->body.size() + size > MaxRequestBytes) {
                *malformed = true;
                return false;
            }
            if (buffer.size() < lineEnd + 2 + size + 2)
                return false;
            request->body += buffer.mid(lineEnd + 2, size);
            consumed = lineEnd + 2 + size + 2;
            if (size == 0)
                break;
        }
    } else {
        const int length = request->headers.value("content-length", "0").toInt();
        if (length < 0 || length > MaxRequestBytes) {
            *malformed = true;
            return false;
        }
        if (buffer.size() < consumed + length)
            return false;
        request->body = buffer.mid(consumed, length);
        consumed += length;
    }
    buffer.remove(0, consumed);

    request->method = requestLine.at(0);
    const QByteArray target = requestLine.at(1);
    const int question = target.indexOf('?');
    // Split before decoding: a "/" inside a channel or message travels as %2F.
    const QList<QByteArray> raw = target.left(question < 0 ? target.size() : question).split('/');
    // Starts at 1 because the target begins with a slash: "/time/0" splits into an empty piece,
    // "time" and "0", and the segments become "time" and "0".
    for (int i = 1; i < raw.size(); ++i)
        request->segments.append(QUrl::fromPercentEncoding(raw.at(i)));
    if (question >= 0)
        request->query.setQuery(QString::fromUtf8(target.mid(question + 1)));
    return true;
}

void ChatService::respond(QTcpSocket *socket, const Reply &reply)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    // The connection stays open after a reply, so the client finds the end of the body by
    // Content-Length, which counts bytes.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status)
        + "\r\nContent-Type: text/javascript; charset=\"UTF-8\"\r\nContent-Length: "
        + QByteArray::number(reply.body.size())
        + "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";
    socket->write(head + reply.body);
}

// The list drops its oldest entry when full while m_requestTotal keeps counting; requests() works
// out entry numbers from the difference.
void ChatService::record(const QJsonObject &entry)
{
    if (m_requests.size() >= MaxRecordedRequests)
        m_requests.removeFirst();
    QJsonObject numbered = entry;
    numbered.insert(QStringLiteral("atMs"), QDateTime::currentMSecsSinceEpoch());
    m_requests.append(numbered);
    ++m_requestTotal;
}

void ChatService::handle(QTcpSocket *socket, const Request &request)
{
    const QStringList &s = request.segments;
    // Gives an empty string past the end, so short paths can be tested without checking the size
    // first.
    const auto at = [&s](int i) { return i < s.size() ? s.at(i) : QString(); };
    // The kind picks the branch below and also goes into the log. For presence it is the last
    // segment; s.last() is reached only after two segments matched, so the list is not empty
    // there.
    QString kind = QStringLiteral("other");
    if (at(0) == QLatin1String("time"))
        kind = QStringLiteral("time");
    else if (at(0) == QLatin1String("publish"))
        kind = QStringLiteral("publish");
    else if (at(0) == QLatin1String("v2") && at(1) == QLatin1String("subscribe"))
        kind = QStringLiteral("subscribe");
    else if (at(0) == QLatin1String("v2") && at(1) == QLatin1String("history"))
        kind = QStringLiteral("history");
    else if (at(0) == QLatin1String("v2") && at(1) == QLatin1String("presence")
        && (s.last() == QLatin1String("leave") || s.last() == QLatin1String("heartbeat")))
        kind = s.last();

    const auto param = [&request](const char *name) {
        return request.query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    };
    QJsonObject entry { { QStringLiteral("kind"), kind }, { QStringLiteral("uuid"), param("uuid") },
        { QStringLiteral("pnsdk"), param("pnsdk") },
        { QStringLiteral("method"), QString::fromLatin1(request.method) } };
    if (request.query.hasQueryItem(QStringLiteral("tt")))
        entry.insert(QStringLiteral("tt"), param("tt"));
    if (request.query.hasQueryItem(QStringLiteral("tr")))
        entry.insert(QStringLiteral("tr"), param("tr"));
    // The auth key is removed from a copy, so it does not show in the log that /chat/requests
    // returns, while the request itself keeps it for the check below.
    QUrlQuery shown = request.query;
    shown.removeAllQueryItems(QStringLiteral("auth"));
    entry.insert(QStringLiteral("query"), shown.query(QUrl::FullyDecoded));
    const bool authorized = m_authKeys.contains(param("auth"));
    entry.insert(QStringLiteral("authorized"), authorized);

    if (inOutage()) {
        // As a service that is down: nothing comes back.
        entry.insert(QStringLiteral("status"), 0);
        record(entry);
        // abort() runs the disconnect handler at once, which drops the buffer and so ends the loop
        // in readFrom().
        socket->abort();
        return;
    }

    Reply reply;
    bool held = false;
    // The order decides which error a client sees: time needs neither uuid nor key, an unknown
    // path gets 404 even without them, and a missing uuid is reported before a bad key.
    if (kind == QLatin1String("time")) {
        reply.body = '[' + QByteArray::number(nextTimetoken()) + ']';
    } else if (kind == QLatin1String("other")) {
        reply = { 404, errorObject(404, "Not Found", "Balancer") };
    } else if (param("uuid").isEmpty()) {
        reply = { 400, errorObject(400, "Invalid UUID", "Access Manager") };
    } else if (!authorized) {
        reply = { 403, errorObject(403, "Forbidden", "Access Manager") };
    } else if (kind == QLatin1String("subscribe")) {
        held = subscribe(socket, request, &reply, &entry);
    } else if (kind == QLatin1String("publish")) {
        reply = publish(request, request.method == "POST" ? request.body : QByteArray(), &entry);
    } else if (kind == QLatin1String("history")) {
        reply = history(request, &entry);
    } else if (s.size() < 6 || at(2) != QLatin1String("sub-key") || at(4) != QLatin1String("channel")) {
        reply = { 400, errorObject(400, "Invalid Arguments", "Presence") };
    } else if (at(3) != m_subscribeKey) {
        reply = { 400, errorObject(400, "Invalid Subscribe Key", "Presence") };
    } else {
        // Leave and heartbeat are logged and acknowledged but change no state; a leave does not
        // end a held poll.
        entry.insert(QStringLiteral("channel"), at(5));
        reply.body = kind == QLatin1String("leave")
            ? QByteArrayLiteral(R"({"status":200,"message":"OK","action":"leave","service":"Presence"})")
            : QByteArrayLiteral(R"({"status":200,"message":"OK","service":"Presence"})");
    }
    // A held subscribe is logged as 200 when it arrives, not when its reply goes out.
    entry.insert(QStringLiteral("status"), held ? 200 : reply.status);
    record(entry);
    // Marking the socket busy makes readFrom() leave later requests in the buffer until endPoll()
    // clears the mark.
    if (held)
        m_busy.insert(socket);
    else
        respond(socket, reply);
}

// Returns true when the request is held, with *reply left alone, and false when *reply is ready to
// send. The path has five segments: v2, subscribe, the key, the comma-separated channels and a
// last one that is not read.
bool ChatService::subscribe(QTcpSocket *socket, const Request &request, Reply *reply, QJsonObject *entry)
{
    const QStringList &s = request.segments;
    if (s.size() != 5) {
        *reply = { 400, errorObject(400, "Invalid Arguments", "Balancer") };
        return false;
    }
    if (s.at(2) != m_subscribeKey) {
        *reply = { 400, errorObject(400, "Invalid Subscribe Key", "Access Manager") };
        return false;
    }
    QStringList channels = s.at(3).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // A channel named twice would otherwise have each of its messages delivered twice by
    // subscribeReply().
    channels.removeDuplicates();
    const QString tt = request.query.queryItemValue(QStringLiteral("tt"));
    if (channels.isEmpty() || (!tt.isEmpty() && !isDigits(tt))) {
        *reply = { 400, errorObject(400, "Invalid Arguments", "Balancer") };
        return false;
    }
    entry->insert(QStringLiteral("channel"), channels.join(QLatin1Char(',')));

    // Messages already published have lower timetokens than this new position, so a client that
    // polls from it receives only later ones.
    if (tt.isEmpty() || tt == QLatin1String("0")) {
        // The handshake: a position, at once.
        const QJsonObject position { { QStringLiteral("t"), QString::number(nextTimetoken()) },
            { QStringLiteral("r"), 1 } };
        reply->body = QJsonDocument(
            QJsonObject { { QStringLiteral("t"), position }, { QStringLiteral("m"), QJsonArray() } })
                          .toJson(QJsonDocument::Compact);
        return false;
    }
    bool any = false;
    // Covers messages published between two polls of the client: they are answered now, as no
    // wake-up would come for them.
    const QByteArray ready = subscribeReply(channels, tt.toLongLong(), &any);
    if (any) {
        reply->body = ready;
        return false;
    }
    // The timer has no parent, so endPoll() or the destructor must free it.
    Poll poll { socket, channels, tt.toLongLong(), new QTimer };
    poll.timer->setSingleShot(true);
    // Finds the poll by its timer and not by an index, because indexes shift whenever another poll
    // ends.
    connect(poll.timer, &QTimer::timeout, this, [this, timer = poll.timer] {
        for (int i = 0; i < m_polls.size(); ++i) {
            if (m_polls.at(i).timer == timer) {
                endPoll(i, true);
                return;
            }
        }
    });
    poll.timer->start(m_holdMs);
    m_polls.append(poll);
    return true;
}

// Merges the messages of all the channels newer than the given timetoken into one reply, oldest
// first. It also includes messages published with store=0, which history() leaves out.
QByteArray ChatService::subscribeReply(const QStringList &channels, qint64 after, bool *any) const
{
    QVector<QPair<QString, Message>> found;
    for (const QString &channel : channels) {
        const QVector<Message> list = m_channels.value(channel);
        for (const Message &message : list) {
            // Strictly newer, since the client sends back the timetoken of the last message it was
            // given.
            if (message.timetoken > after)
                found.append({ channel, message });
        }
    }
    std::sort(found.begin(), found.end(),
        [](const auto &a, const auto &b) { return a.second.timetoken < b.second.timetoken; });
    // The returned position is that of the last message included, so the rest is not lost: with
    // 130 waiting, the first reply carries 100 and the next poll, from there, brings the other 30.
    // With none found the position stays at the one given.
    if (found.size() > 100)
        found.resize(100);
    *any = !found.isEmpty();

    QJsonArray envelopes;
    qint64 last = after;
    for (const auto &item : qAsConst(found)) {
        const QString tt = QString::number(item.second.timetoken);
        envelopes.append(QJsonObject { { QStringLiteral("a"), QStringLiteral("1") },
            { QStringLiteral("f"), 0 }, { QStringLiteral("i"), item.second.uuid },
            { QStringLiteral("p"), QJsonObject { { QStringLiteral("t"), tt }, { QStringLiteral("r"), 1 } } },
            { QStringLiteral("k"), m_subscribeKey }, { QStringLiteral("c"), item.first },
            { QStringLiteral("d"), item.second.data } });
        last = item.second.timetoken;
    }
    const QJsonObject position { { QStringLiteral("t"), QString::number(last) }, { QStringLiteral("r"), 1 } };
    return QJsonDocument(
        QJsonObject { { QStringLiteral("t"), position }, { QStringLiteral("m"), envelopes } })
        .toJson(QJsonDocument::Compact);
}

// Ends a held poll, and replies only if asked to. The entry is taken out of the list first, so
// callers that loop over m_polls must allow for the shift.
void ChatService::endPoll(int index, bool answer)
{
    const Poll poll = m_polls.takeAt(index);
    // Deferred because the call may come from this timer's own timeout signal.
    poll.timer->deleteLater();
    if (!poll.socket)
        return;
    m_busy.remove(poll.socket);
    if (!answer)
        return;
    bool any = false;
    // The reply is built anew from the poll's old position. After a wake-up it holds the new
    // message; after a timeout it is an empty batch with the same position, from which the client
    // can poll again.
    respond(poll.socket, { 200, subscribeReply(poll.channels, poll.timetoken, &any) });
    // A request that came in behind the held one is served now.
    const QPointer<QTcpSocket> socket = poll.socket;
    // Run from the event loop because readFrom() may add a new poll, which must not happen while
    // wakePolls() walks the list. The QPointer covers a socket deleted in the meantime.
    QTimer::singleShot(0, this, [this, socket] {
        if (socket)
            readFrom(socket);
    });
}

void ChatService::wakePolls(const QString &channel)
{
    // Backwards, so removing entry i does not move the entries still to be visited.
    for (int i = m_polls.size() - 1; i >= 0; --i) {
        if (m_polls.at(i).channels.contains(channel))
            endPoll(i, true);
    }
}

ChatService::Reply ChatService::publish(const Request &request, const QByteArray &posted, QJsonObject *entry)
{
    const QStringList &s = request.segments;
    const bool post = request.method == "POST";
    // A GET has seven segments: publish, the two keys, "0", the channel, one that is not read, and
    // the message. A POST carries the message in its body and has six.
    if (s.size() != (post ? 6 : 7) || s.at(3) != QLatin1String("0")) {
        return { 400, QByteArrayLiteral(R"([0,"Invalid Arguments"])") };
    }
    if (s.at(1) != m_publishKey || s.at(2) != m_subscribeKey)
        return { 400, QByteArrayLiteral(R"([0,"Invalid Key"])") };
    const QString channel = s.at(4);
    entry->insert(QStringLiteral("channel"), channel);
    QByteArray text = post ? posted : s.at(6).toUtf8();
    const QByteArray encoding = request.headers.value("content-encoding").toLower();
    if (post && (encoding == "gzip" || encoding == "deflate")) {
        text = inflateBody(posted);
        // Empty stands for a failed inflate as well as for an empty body; neither is valid JSON.
        if (text.isEmpty())
            return { 400, QByteArrayLiteral(R"([0,"Invalid JSON"])") };
    }
    // Measured after inflating and in UTF-8 bytes, not characters: 32768 bytes pass and 32769 do
    // not.
    if (text.size() > MaxMessageBytes)
        return { 413, QByteArrayLiteral(R"([0,"Message Too Large"])") };
    QJsonValue message;
    if (channel.isEmpty() || !parseJson(text, &message))
        return { 400, QByteArrayLiteral(R"([0,"Invalid JSON"])") };

    const QString store = request.query.queryItemValue(QStringLiteral("store"));
    const QString timetoken = publishMessage(
        channel, message, request.query.queryItemValue(QStringLiteral("uuid"), QUrl::FullyDecoded));
    // The message is kept so that clients between two polls still receive it, and only history()
    // skips it. last() is the right one as long as no slot on published() publishes to the same
    // channel.
    if (store == QLatin1String("0") || store == QLatin1String("false"))
        m_channels[channel].last().stored = false;
    return { 200, "[1,\"Sent\",\"" + timetoken.toLatin1() + "\"]" };
}

// The way in for client publishes, alerts, closings and the control route alike. The message must
// be in m_channels before wakePolls() runs, because the held replies are built from there.
// Subscribers are therefore answered before the publisher.
QString ChatService::publishMessage(const QString &channel, const QJsonValue &message, const QString &uuid)
{
    Message stored;
    stored.timetoken = nextTimetoken();
    stored.uuid = uuid;
    stored.data = message;
    m_channels[channel].append(stored);
    const QString timetoken = QString::number(stored.timetoken);
    qDebug() << "Chat published on" << channel << "at" << timetoken;
    emit published(channel, timetoken);
    wakePolls(channel);
    return timetoken;
}

// Closing is only a message that clients can recognise; the channel still accepts publishes
// afterwards.
QString ChatService::closeChannel(const QString &channel)
{
    const QJsonObject closing { { QStringLiteral("clientname"), QStringLiteral("Sentrel System") },
        { QStringLiteral("messagetxt"), QStringLiteral("Channel Closed") },
        { QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } };
    return publishMessage(channel, closing, QStringLiteral("sentrel-system"));
}

void ChatService::alertRaised(const QStringList &, const QJsonObject &payload)
{
    // The alert's initid becomes the channel name, and the alert text its opening message. Alerts
    // whose chat field is not a JSON true start no chat.
    const QString channel = payload.value(QLatin1String("initid")).toString();
    if (!payload.value(QLatin1String("chat")).toBool() || channel.isEmpty())
        return;
    const QJsonObject seed { { QStringLiteral("clientname"), payload.value(QLatin1String("clientname")) },
        { QStringLiteral("messagetxt"), payload.value(QLatin1String("message")) },
        { QStringLiteral("timestamp"), payload.value(QLatin1String("time")) } };
    publishMessage(channel, seed, payload.value(QLatin1String("clientid")).toString());
}

ChatService::Reply ChatService::history(const Request &request, QJsonObject *entry)
{
    const QStringList &s = request.segments;
    if (s.size() != 6 || s.at(2) != QLatin1String("sub-key") || s.at(4) != QLatin1String("channel"))
        return { 400, errorObject(400, "Invalid Arguments", "Storage") };
    if (s.at(3) != m_subscribeKey)
        return { 400, errorObject(400, "Invalid Subscribe Key", "Storage") };
    const QString channel = s.at(5);
    entry->insert(QStringLiteral("channel"), channel);

    const QUrlQuery &query = request.query;
    bool counted = false;
    int count = query.queryItemValue(QStringLiteral("count")).toInt(&counted);
    // A missing, unreadable, zero or negative count, or one above 100, becomes 100.
    if (!counted || count <= 0 || count > 100)
        count = 100;
    const QString start = query.queryItemValue(QStringLiteral("start"));
    const QString end = query.queryItemValue(QStringLiteral("end"));
    // start is exclusive, end inclusive.
    QVector<Message> range;
    const QVector<Message> list = m_channels.value(channel);
    for (const Message &message : list) {
        // start is the newer bound and end the older one. With timetokens 10, 20, 30 and 40,
        // start=40 and end=20 keep 20 and 30.
        if (!message.stored || (isDigits(start) && message.timetoken >= start.toLongLong())
            || (isDigits(end) && message.timetoken < end.toLongLong()))
            continue;
        range.append(message);
    }
    // The newest `count`, unless reverse asks for the oldest; oldest first either way.
    if (range.size() > count)
        range = flag(query, "reverse") ? range.mid(0, count) : range.mid(range.size() - count);

    const bool withTokens = flag(query, "include_token");
    QByteArrayList items;
    for (const Message &message : qAsConst(range)) {
        // Timetokens do not fit a double: written as digits, not through QJsonValue.
        items.append(withTokens ? "{\"message\":" + jsonText(message.data)
                    + ",\"timetoken\":" + QByteArray::number(message.timetoken) + '}'
                                : jsonText(message.data));
    }
    // The ends of this page let a client go further back: after a page of 30 and 40, start=30
    // gives 10 and 20. An empty page reads [[],0,0].
    const QByteArray first = range.isEmpty() ? "0" : QByteArray::number(range.first().timetoken);
    const QByteArray last = range.isEmpty() ? "0" : QByteArray::number(range.last().timetoken);
    return { 200, "[[" + items.join(',') + "]," + first + ',' + last + ']' };
}

void ChatService::startOutage(double seconds)
{
    // Set before the sockets are dropped, so a client that reconnects at once already meets the
    // outage in handle().
    m_outageEndsMs = m_clock.elapsed() + qint64(seconds * 1000);
    qDebug() << "Chat outage for" << seconds << "s";
    // Connections and held polls go down with the service.
    const QList<QTcpSocket *> sockets = m_buffers.keys();
    // abort() runs the disconnect handler straight away, which ends the socket's polls unanswered
    // and removes it from m_buffers, so the loop goes over a copy of the keys.
    for (QTcpSocket *socket : sockets) {
        const QPointer<QTcpSocket> guard(socket);
        if (guard)
            guard->abort();
    }
}

QJsonObject ChatService::requests(int since) const
{
    // Entries are numbered from 0 over the whole run. With a total of 50010 and 50000 kept, the
    // first kept is number 10, so since=25 starts at index 15 and since=5 at index 0. Passing the
    // last total as since returns only newer entries.
    const int firstNumber = m_requestTotal - m_requests.size();
    QJsonArray entries;
    for (int i = qMax(0, since - firstNumber); i < m_requests.size(); ++i)
        entries.append(m_requests.at(i));
    return { { QStringLiteral("total"), m_requestTotal }, { QStringLiteral("entries"), entries } };
}

// Lists everything published on the channel, without the limit of 100 and including messages
// marked as not stored.
QJsonArray ChatService::messages(const QString &channel) const
{
    QJsonArray result;
    const QVector<Message> list = m_channels.value(channel);
    for (const Message &message : list) {
        result.append(QJsonObject { { QStringLiteral("timetoken"), QString::number(message.timetoken) },
            { QStringLiteral("uuid"), message.uuid }, { QStringLiteral("message"), message.data } });
    }
    return result;
}

void ChatService::addRoutes(SandboxControl &control)
{
    httplib::Server &routes = control.routes();
    // Runs the work on the service's thread and waits for it, which is why capturing locals by
    // reference is sound here. That thread must be running its event loop, and calling this from
    // the thread itself would deadlock.
    const auto onThread = [this](auto work) {
        QByteArray result;
        QMetaObject::invokeMethod(
            this, [&] { result = work(); }, Qt::BlockingQueuedConnection);
        return result;
    };
    const auto compact = [](const auto &json) { return QJsonDocument(json).toJson(QJsonDocument::Compact); };

    // Captures by value, because onThread and compact are locals that are gone when the handler
    // runs. The copied this pointer means the service must outlive the serving of routes. Without
    // since, the value is 0 and the whole kept log is returned.
    routes.Get("/chat/requests", [=](const httplib::Request &req, httplib::Response &res) {
        const int since = queryParam(req, "since").toInt();
        replyJson(res, onThread([&] { return compact(requests(since)); }));
    });
    routes.Get("/chat/messages", [=](const httplib::Request &req, httplib::Response &res) {
        const QString channel = queryParam(req, "channel");
        replyJson(res, onThread([&] { return compact(messages(channel)); }));
    });
    routes.Post("/chat/publish", [=](const httplib::Request &req, httplib::Response &res) {
        const QString channel = queryParam(req, "channel");
        const QString uuid = req.has_param("uuid") ? queryParam(req, "uuid") : QStringLiteral("sandbox");
        QJsonValue message;
        // Parsing touches no service state, so it stays on the HTTP thread and bad input is
        // refused without a hop.
        if (channel.isEmpty() || !parseJson(QByteArray::fromStdString(req.body), &message)) {
            replyJson(res, QByteArrayLiteral("{\"error\":\"a channel and a JSON body are needed\"}"), 400);
            return;
        }
        replyJson(res, onThread([&] {
            return compact(
                QJsonObject { { QStringLiteral("timetoken"), publishMessage(channel, message, uuid) } });
        }));
    });
    routes.Post("/chat/close", [=](const httplib::Request &req, httplib::Response &res) {
        const QString channel = queryParam(req, "channel");
        if (channel.isEmpty()) {
            replyJson(res, QByteArrayLiteral("{\"error\":\"no channel\"}"), 400);
            return;
        }
        replyJson(res, onThread([&] {
            return compact(QJsonObject { { QStringLiteral("timetoken"), closeChannel(channel) } });
        }));
    });
    routes.Post("/chat/outage", [=](const httplib::Request &req, httplib::Response &res) {
        // A missing or unreadable value gives 0, which ends a running outage but still drops the
        // open connections.
        const double seconds = queryParam(req, "seconds").toDouble();
        replyJson(res, onThread([&] {
            startOutage(seconds);
            return compact(QJsonObject { { QStringLiteral("seconds"), seconds } });
        }));
    });
    routes.Post("/chat/hold", [=](const httplib::Request &req, httplib::Response &res) {
        const double seconds = queryParam(req, "seconds").toDouble();
        replyJson(res, onThread([&] {
            setHoldSeconds(seconds);
            return compact(QJsonObject { { QStringLiteral("seconds"), seconds } });
        }));
    });
}
