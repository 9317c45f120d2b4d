/*
 * Plays the server end of the client link, so that tests can watch and steer a client. Each
 * accepted socket becomes a LinkConnection whose signals and pings arrive in onSignal() and
 * onPing(), are recorded, and are answered by the login rules or by a reply scripted for one
 * occasion. Control routes run on HTTP threads, but connections, record and scripted replies
 * belong to the handler's thread and have no lock; the routes therefore pass their work to that
 * thread and wait. Its event loop must be running for as long as the routes can be called.
 */
#include "sandbox/link/LinkHandler.h"

#include "sandbox/SandboxControl.h"
#include "sandbox/link/LinkConnection.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <chrono>

namespace {
// A body that is missing, broken or not an object gives an empty object, so the routes fall back
// to their defaults instead of failing.
QJsonObject bodyObject(const httplib::Request &req)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
}

// Anything but an array gives an empty list, which recipients() takes as no restriction on the
// location.
QStringList textList(const QJsonValue &value)
{
    QStringList list;
    const QJsonArray items = value.toArray();
    for (const QJsonValue &item : items)
        list << item.toString();
    return list;
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString utcNow()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// The wall clock in microseconds, comparable with the same clock read in another process on this machine.
qint64 wallClockUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

LinkHandler::LinkHandler(const QByteArray &linkKey, const QByteArray &linkIv, QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_linkKey(linkKey)
    , m_linkIv(linkIv)
{
    connect(m_server, &QTcpServer::newConnection, this, &LinkHandler::accept);
}

LinkHandler::~LinkHandler() = default;

// Port 0 lets the system choose. The port really bound is kept, so that setListening() can later
// open the same one again for clients that reconnect.
int LinkHandler::listen(int port)
{
    if (!m_server->listen(QHostAddress::LocalHost, quint16(port)))
        return -1;
    m_port = m_server->serverPort();
    return m_port;
}

QJsonObject LinkHandler::setListening(bool on)
{
    // Closing the server frees the port, so new connections are refused as by a handler that is down;
    // open connections stay until dropped.
    if (!on)
        m_server->close();
    else if (!m_server->isListening())
        m_server->listen(QHostAddress::LocalHost, quint16(m_port));
    // Reports the state reached, not the one asked for: when the port cannot be opened again,
    // "listening" is false and the route answers 500.
    return QJsonObject { { QStringLiteral("listening"), m_server->isListening() },
        { QStringLiteral("port"), m_port } };
}

void LinkHandler::accept()
{
    // One newConnection signal may stand for several waiting sockets, so the queue is emptied. The
    // handler owns the connection and the connection its socket. Ids only count up, so an id in
    // the record keeps pointing to one connection.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *connection = new LinkConnection(m_nextId++, socket, m_linkKey, m_linkIv, this);
        m_connections.insert(connection->id(), connection);
        connect(connection, &LinkConnection::signalReceived, this, &LinkHandler::onSignal);
        connect(connection, &LinkConnection::pingReceived, this, &LinkHandler::onPing);
        connect(connection, &LinkConnection::closed, this, [this](LinkConnection *closed) {
            // This can run in the middle of the connection's own code, for instance when
            // onSignal() calls drop(). It leaves the map at once, but the object must live until
            // control is back in the event loop, hence deleteLater().
            m_connections.remove(closed->id());
            closed->deleteLater();
        });
    }
}

void LinkHandler::record(LinkConnection *connection, const QString &signalType, const QJsonObject &envelope)
{
    // Milliseconds since 1970 are far below 2^53, so the double holds them exactly.
    QJsonObject entry { { QStringLiteral("connection"), connection->id() },
        { QStringLiteral("signalType"), signalType },
        { QStringLiteral("atMs"), double(QDateTime::currentMSecsSinceEpoch()) } };
    // Pings come with an empty envelope, and their entries lack these three keys.
    if (!envelope.isEmpty()) {
        entry.insert(QStringLiteral("clientID"), envelope.value(QLatin1String("clientID")));
        entry.insert(QStringLiteral("instanceID"), envelope.value(QLatin1String("instanceID")));
        entry.insert(QStringLiteral("payload"), envelope.value(QLatin1String("payload")));
    }
    m_received.append(entry);
}

// Pings are recorded even while answering is switched off, so a test can see that the client still
// sends them.
void LinkHandler::onPing(LinkConnection *connection)
{
    record(connection, QStringLiteral("ping"), QJsonObject());
    if (m_answerPings)
        connection->sendPulse();
}

// Records first and acts afterwards, so that a "connect" answered by a drop is in the record too.
void LinkHandler::onSignal(LinkConnection *connection, const QJsonObject &envelope)
{
    const QString type = envelope.value(QLatin1String("signalType")).toString();
    const QJsonObject payload = envelope.value(QLatin1String("payload")).toObject();
    record(connection, type, envelope);

    if (type == QLatin1String("connect")) {
        connection->clientId = envelope.value(QLatin1String("clientID")).toString();
        connection->instanceId = envelope.value(QLatin1String("instanceID")).toString();
        connection->locationId = payload.value(QLatin1String("locationID")).toString();
        connection->version = payload.value(QLatin1String("version")).toString();

        QString reply = QStringLiteral("connect");
        QString replyClientId = connection->clientId;
        // A scripted reply serves one "connect" and goes before the check for a second login: a
        // scripted "connect" lets a client in although its account is in use. Without a "clientID"
        // in the script the client's own is sent back.
        if (!m_nextConnectReply.isEmpty()) {
            reply = m_nextConnectReply.value(QLatin1String("type")).toString();
            replyClientId = m_nextConnectReply.value(QLatin1String("clientID")).toString(replyClientId);
            m_nextConnectReply = QJsonObject();
        } else if (!connection->clientId.isEmpty()) {
            // Only sessions that are logged in count. If connection 1 is logged in as "7" and
            // connection 2 connects as "7", connection 2 gets "alreadyLoggedIn" and stays logged
            // out until it forces the other one out.
            for (const LinkConnection *other : qAsConst(m_connections)) {
                if (other != connection && other->loggedIn && other->clientId == connection->clientId)
                    reply = QStringLiteral("alreadyLoggedIn");
            }
        }
        if (reply == QLatin1String("drop")) {
            // A handler that goes away while the client waits for its answer.
            connection->drop();
            // The socket is closed by now and the connection is waiting for its deletion, so
            // nothing more may be sent on it.
            return;
        }
        // Any other reply leaves the client connected but logged out, so recipients() passes it
        // over and it gets no alerts.
        connection->loggedIn = reply == QLatin1String("connect");
        connection->sendSignal(reply, QJsonObject(), replyClientId);
    } else if (type == QLatin1String("location")) {
        // Takes effect with the next alert; the client gets no answer.
        connection->locationId = payload.value(QLatin1String("locationID")).toString();
    } else if (type == QLatin1String("forceLogoutRequest")) {
        // An empty result means success. A scripted failure serves one request and changes no
        // session: the other one stays logged in and this one logged out.
        QString result;
        if (!m_forceLogoutFailure.isEmpty()) {
            result = m_forceLogoutFailure;
            m_forceLogoutFailure.clear();
        } else {
            logOutOthers(connection);
            connection->loggedIn = true;
        }
        connection->sendSignal(QStringLiteral("forceLogoutDone"),
            QJsonObject { { QStringLiteral("result"), result } }, connection->clientId);
    } else if (type == QLatin1String("forceLogout")) {
        // A reconnecting client found its account logged in elsewhere: end the other session so that
        // its next "connect" is accepted.
        logOutOthers(connection);
    }
    // "alertack", "retry" and anything else are only recorded.
}

// Ends the other sessions of the same client id, but leaves their sockets open and does not touch
// the caller's own flag: "forceLogoutRequest" sets that itself, while after "forceLogout" it takes
// a new "connect".
void LinkHandler::logOutOthers(LinkConnection *connection)
{
    for (LinkConnection *other : qAsConst(m_connections)) {
        if (other == connection || !other->loggedIn || other->clientId != connection->clientId)
            continue;
        other->loggedIn = false;
        other->sendSignal(QStringLiteral("forceLogout"), QJsonObject(), other->clientId);
    }
}

// The logged-in clients at the given locations, or at any location when the list is empty. A
// client is matched by the location it announced last.
QList<LinkConnection *> LinkHandler::recipients(const QStringList &locationIds) const
{
    QList<LinkConnection *> list;
    for (LinkConnection *connection : m_connections) {
        if (connection->loggedIn && (locationIds.isEmpty() || locationIds.contains(connection->locationId)))
            list << connection;
    }
    return list;
}

// Returns the number of clients written to, 0 when nobody matches. Each envelope carries its
// receiver's own client id.
int LinkHandler::sendAlert(const QStringList &locationIds, const QJsonObject &payload)
{
    const QList<LinkConnection *> to = recipients(locationIds);
    for (LinkConnection *connection : to)
        connection->sendSignal(QStringLiteral("alert"), payload, connection->clientId);
    return to.size();
}

QJsonObject LinkHandler::burst(int count, const QStringList &locationIds, const QJsonObject &payload)
{
    // Chosen once for the whole burst. The loop does not go back to the event loop, so signals
    // from clients are handled only after the last alert is written.
    const QList<LinkConnection *> to = recipients(locationIds);
    const QString prefix = payload.value(QLatin1String("initid")).toString(QStringLiteral("burst"));
    QJsonObject alert = payload;
    for (int n = 0; n < count; ++n) {
        // Each round gets ids of its own: with "initid" x and a count of 2 the alerts are
        // x-alert-0 with x-0 and x-alert-1 with x-1. An "alertid" in the payload is overwritten.
        alert.insert(
            QStringLiteral("alertid"), QString(prefix + QStringLiteral("-alert-") + QString::number(n)));
        alert.insert(QStringLiteral("initid"), QString(prefix + QLatin1Char('-') + QString::number(n)));
        for (LinkConnection *connection : to) {
            // Stamped anew for each client, directly before its write, so the time does not
            // include the writes before it.
            alert.insert(QStringLiteral("time"), utcNow());
            connection->sendSignal(QStringLiteral("alert"), alert, connection->clientId);
        }
    }
    return QJsonObject { { QStringLiteral("clients"), to.size() },
        { QStringLiteral("sent"), count * to.size() } };
}

// An empty key selects all connections. Unlike recipients(), this includes clients that are not
// logged in. Ids are compared as text, so "07" does not find connection 7.
QList<LinkConnection *> LinkHandler::select(const QString &key, const QString &value) const
{
    QList<LinkConnection *> list;
    for (LinkConnection *connection : m_connections) {
        if (key.isEmpty() || (key == QLatin1String("id") && QString::number(connection->id()) == value)
            || (key == QLatin1String("client") && connection->clientId == value)
            || (key == QLatin1String("location") && connection->locationId == value))
            list << connection;
    }
    return list;
}

QJsonArray LinkHandler::clients() const
{
    QJsonArray list;
    for (const LinkConnection *connection : m_connections)
        list.append(connection->describe());
    return list;
}

// `since` and `total` count the entries of the wanted type, not places in the whole record. With 5
// pings, since 2 and limit 2 return the third and fourth and a total of 5. Without a limit, the
// total is the `since` for the next call.
QJsonObject LinkHandler::received(const QString &type, int since, int limit) const
{
    QJsonArray entries;
    int total = 0;
    for (const QJsonValue &entry : m_received) {
        if (!type.isEmpty() && entry.toObject().value(QLatin1String("signalType")).toString() != type)
            continue;
        if (total >= since && (limit < 0 || entries.size() < limit))
            entries.append(entry);
        ++total;
    }
    return QJsonObject { { QStringLiteral("total"), total }, { QStringLiteral("entries"), entries } };
}

void LinkHandler::addRoutes(SandboxControl &control)
{
    httplib::Server &routes = control.routes();

    // Runs `work` on the handler's thread and answers with the object it returns.
    auto onThread = [this](httplib::Response &res, const std::function<QJsonObject()> &work) {
        QJsonObject result;
        // Blocking keeps `result` and `work` alive while the other thread uses them by reference.
        // Called from the handler's own thread it would wait for itself forever.
        QMetaObject::invokeMethod(
            this, [&] { result = work(); }, Qt::BlockingQueuedConnection);
        replyJson(res, QJsonDocument(result).toJson(QJsonDocument::Compact));
    };
    // The connection selector of a request: ?id=, ?client= or ?location=; none selects all.
    auto selector = [](const httplib::Request &req) {
        // The first parameter present in this order decides; the others are ignored.
        for (const char *key : { "id", "client", "location" }) {
            if (req.has_param(key))
                return qMakePair(QString::fromLatin1(key), queryParam(req, key));
        }
        return qMakePair(QString(), QString());
    };

    // The routes capture by value because onThread and selector are locals, gone when the first
    // request comes in. The handler itself is captured as a pointer and must outlive the routes.
    routes.Get("/link/clients", [=](const httplib::Request &, httplib::Response &res) {
        onThread(res, [this] { return QJsonObject { { QStringLiteral("clients"), clients() } }; });
    });
    routes.Get("/link/received", [=](const httplib::Request &req, httplib::Response &res) {
        const QString type = queryParam(req, "type");
        const int since = queryParam(req, "since").toInt();
        bool limited = false;
        // A limit that is missing or no number means no limit, while limit=0 returns the total
        // without entries.
        const int limit = queryParam(req, "limit").toInt(&limited);
        onThread(res, [=] { return received(type, since, limited ? limit : -1); });
    });
    routes.Delete("/link/received", [=](const httplib::Request &, httplib::Response &res) {
        onThread(res, [this] {
            // Counting starts again at 0, so a `since` from before this call no longer fits.
            m_received = QJsonArray();
            return QJsonObject { { QStringLiteral("ok"), true } };
        });
    });
    routes.Post("/link/alert", [=](const httplib::Request &req, httplib::Response &res) {
        const QJsonObject body = bodyObject(req);
        QJsonObject payload = body.value(QLatin1String("payload")).toObject();
        // Ids and time given by the test are kept; missing ones are filled in, and the reply
        // returns the payload so that the test knows what to look for.
        for (const char *key : { "alertid", "initid" }) {
            if (!payload.contains(QLatin1String(key)))
                payload.insert(QLatin1String(key), newId());
        }
        if (!payload.contains(QLatin1String("time")))
            payload.insert(QStringLiteral("time"), utcNow());
        const QStringList locations = textList(body.value(QLatin1String("locations")));
        onThread(res, [=] {
            const int sent = sendAlert(locations, payload);
            // Read before anything else runs: a benchmark measures the client's latency from here.
            const qint64 writtenUs = wallClockUs();
            emit controlAlertSent(locations, payload);
            // Microseconds since 1970 are about 1.7e15, still below 2^53 (about 9.0e15), so the
            // double loses nothing.
            return QJsonObject { { QStringLiteral("sent"), sent }, { QStringLiteral("payload"), payload },
                { QStringLiteral("writtenUs"), double(writtenUs) } };
        });
    });
    routes.Post("/link/burst", [=](const httplib::Request &req, httplib::Response &res) {
        const QJsonObject body = bodyObject(req);
        const int count = body.value(QLatin1String("count")).toInt();
        const QStringList locations = textList(body.value(QLatin1String("locations")));
        const QJsonObject payload = body.value(QLatin1String("payload")).toObject();
        onThread(res, [=] { return burst(count, locations, payload); });
    });
    routes.Post("/link/pings", [=](const httplib::Request &req, httplib::Response &res) {
        // Anything but "0", a missing parameter included, switches the answers on.
        const bool answer = queryParam(req, "answer") != QLatin1String("0");
        onThread(res, [=] {
            m_answerPings = answer;
            return QJsonObject { { QStringLiteral("answer"), answer } };
        });
    });
    routes.Post("/link/listen", [=](const httplib::Request &req, httplib::Response &res) {
        // Without "on" in the body the handler listens again. This route does not use onThread
        // because its status depends on the result.
        const bool on = bodyObject(req).value(QLatin1String("on")).toBool(true);
        QJsonObject result;
        QMetaObject::invokeMethod(
            this, [&] { result = setListening(on); }, Qt::BlockingQueuedConnection);
        replyJson(res, QJsonDocument(result).toJson(QJsonDocument::Compact),
            result.value(QLatin1String("listening")).toBool() == on ? 200 : 500);
    });
    routes.Post("/link/drop", [=](const httplib::Request &req, httplib::Response &res) {
        const auto which = selector(req);
        // "silent": the handler forgets the connections without a word (the client's machine slept).
        const bool silent = bodyObject(req).value(QLatin1String("silent")).toBool();
        onThread(res, [=] {
            // A list of its own, since drop() removes the connection from m_connections while the
            // loop runs.
            const QList<LinkConnection *> list = select(which.first, which.second);
            for (LinkConnection *connection : list) {
                if (silent) {
                    connection->vanish();
                    // vanish() cuts the socket's signals, so closed() will not come and the entry
                    // must be removed here. The object is not deleted: as a child of the handler
                    // it keeps the socket open.
                    m_connections.remove(connection->id());
                } else {
                    connection->drop();
                }
            }
            return QJsonObject { { QStringLiteral("dropped"), list.size() } };
        });
    });
    routes.Post("/link/next-connect", [=](const httplib::Request &req, httplib::Response &res) {
        const QJsonObject body = bodyObject(req);
        const QString type = body.value(QLatin1String("type")).toString();
        // Checked before anything is stored, so a stored reply always has a type and an empty
        // object can stand for "nothing scripted".
        if (type != QLatin1String("connect") && type != QLatin1String("connectError")
            && type != QLatin1String("alreadyLoggedIn") && type != QLatin1String("drop")) {
            replyJson(res,
                QByteArrayLiteral(
                    "{\"error\":\"type must be connect, connectError, alreadyLoggedIn or drop\"}"),
                400);
            return;
        }
        onThread(res, [=] {
            m_nextConnectReply = body;
            return QJsonObject { { QStringLiteral("ok"), true } };
        });
    });
    routes.Post("/link/next-force-logout", [=](const httplib::Request &req, httplib::Response &res) {
        const QString result = bodyObject(req).value(QLatin1String("result")).toString();
        onThread(res, [=] {
            // An empty or missing result takes back a scripted failure.
            m_forceLogoutFailure = result;
            return QJsonObject { { QStringLiteral("ok"), true } };
        });
    });
    routes.Post("/link/signal", [=](const httplib::Request &req, httplib::Response &res) {
        const auto which = selector(req);
        const QJsonObject body = bodyObject(req);
        onThread(res, [=] {
            const QList<LinkConnection *> list = select(which.first, which.second);
            for (LinkConnection *connection : list) {
                // Sends whatever type is given and leaves the handler's own state alone: a
                // "forceLogout" sent this way does not clear loggedIn, as the route below does.
                connection->sendSignal(body.value(QLatin1String("type")).toString(),
                    body.value(QLatin1String("payload")).toObject(),
                    body.value(QLatin1String("clientID")).toString(connection->clientId));
            }
            return QJsonObject { { QStringLiteral("sent"), list.size() } };
        });
    });
    routes.Post("/link/force-logout", [=](const httplib::Request &req, httplib::Response &res) {
        const auto which = selector(req);
        onThread(res, [=] {
            const QList<LinkConnection *> list = select(which.first, which.second);
            for (LinkConnection *connection : list) {
                // Cleared so that alerts stop and the same client id can connect again without
                // being told "alreadyLoggedIn".
                connection->loggedIn = false;
                connection->sendSignal(QStringLiteral("forceLogout"), QJsonObject(), connection->clientId);
            }
            return QJsonObject { { QStringLiteral("sent"), list.size() } };
        });
    });
}
