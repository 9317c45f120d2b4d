#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QStringList>

class LinkConnection;
class QTcpServer;
class SandboxControl;

// The sandbox's client handler: a TCP server that speaks the client's link (session key first,
// length-announced frames, pulses answering pings, the JSON signals) and records what it receives.
//
// Lives on the sandbox's main thread. The control routes under "/link/..." and other parts of the
// sandbox reach it from other threads through QMetaObject::invokeMethod with
// Qt::BlockingQueuedConnection (or a queued signal).
//
// Control routes (a connection selector is ?id=N, ?client=ID or ?location=ID; none: all):
//   GET  /link/clients                     the connections and what each announced
//   GET  /link/received?type=T&since=N&limit=M
//                                          what the clients sent, oldest first ("ping" for pings):
//                                          {"total", "entries": [{"connection", "signalType",
//                                          "clientID", "instanceID", "payload", "atMs"}]}
//   DELETE /link/received                  forgets it
//   POST /link/alert                       {"locations": [...], "payload": {...}}: an "alert" to the
//                                          logged-in clients of those locations ([]: all); missing
//                                          "alertid", "initid" and "time" are filled in. The cloud
//                                          lists it among the active alerts, sent to anyone or not.
//                                          Answers {"sent", "payload", "writtenUs"}: writtenUs is the
//                                          wall clock (microseconds since the epoch) once the frame
//                                          was handed to the system (to the last of several clients)
//   POST /link/burst                       {"count", "locations", "payload"}: that many alerts back
//                                          to back, "initid" "<prefix>-<n>" (prefix from the
//                                          payload's "initid", else "burst"), "time" the moment of
//                                          each write (UTC, milliseconds)
//   POST /link/pings?answer=0|1            stop or resume answering pings
//   POST /link/listen                      {"on": false|true}: stop accepting connections (they are
//                                          refused, as by a handler that is down) or accept again
//   POST /link/drop                        resets the selected connections
//   POST /link/next-connect                {"type": "connect"|"connectError"|"alreadyLoggedIn",
//                                          "clientID": optional}: the answer to the next "connect"
//   POST /link/next-force-logout           {"result": text}: the next "forceLogoutRequest" fails
//                                          with this text
//   POST /link/force-logout                sends "forceLogout" to the selected connections
//   POST /link/signal                      {"type", "payload", "clientID": optional}: any signal,
//                                          as it is, to the selected connections
class LinkHandler : public QObject
{
    Q_OBJECT
public:
    LinkHandler(const QByteArray &linkKey, const QByteArray &linkIv, QObject *parent = nullptr);
    ~LinkHandler() override;

    // Listens on 127.0.0.1 (port 0: any free port). Returns the bound port, or -1.
    int listen(int port);

    // Adds the "/link/..." control routes; call before the control interface starts.
    void addRoutes(SandboxControl &control);

    // Sends an "alert" signal with this payload to every logged-in client whose announced
    // "locationID" is in the list (an empty list: every logged-in client). Returns how many
    // clients it was sent to.
    Q_INVOKABLE int sendAlert(const QStringList &locationIds, const QJsonObject &payload);

signals:
    // The control interface raised this alert (POST /link/alert), whether a client got it or not.
    void controlAlertSent(const QStringList &locationIds, const QJsonObject &payload);

private:
    void accept();
    QJsonObject setListening(bool on);
    void onSignal(LinkConnection *connection, const QJsonObject &envelope);
    void onPing(LinkConnection *connection);
    void record(LinkConnection *connection, const QString &signalType, const QJsonObject &envelope);
    void logOutOthers(LinkConnection *connection);
    QList<LinkConnection *> recipients(const QStringList &locationIds) const;
    QList<LinkConnection *> select(const QString &key, const QString &value) const;

    QJsonObject burst(int count, const QStringList &locationIds, const QJsonObject &payload);
    QJsonObject received(const QString &type, int since, int limit) const;
    QJsonArray clients() const;

    QTcpServer *m_server = nullptr;
    int m_port = 0;
    QByteArray m_linkKey;
    QByteArray m_linkIv;
    int m_nextId = 1;
    QMap<int, LinkConnection *> m_connections;
    QJsonArray m_received;
    bool m_answerPings = true;
    QJsonObject m_nextConnectReply; // {"type", "clientID"}; empty: answer as the state says
    QString m_forceLogoutFailure; // not empty: the next "forceLogoutRequest" fails with it
};
