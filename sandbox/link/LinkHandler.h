#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

class LinkConnection;
class QTcpServer;
class SandboxControl;

// The sandbox's client handler: a TCP server that speaks the client's link (session key first,
// length-announced frames, pulses answering pings, the JSON signals) and records what it receives.
// Lives on the sandbox's main thread. The control routes under "/link/..." and other parts of the
// sandbox reach it from other threads through QMetaObject::invokeMethod with
// Qt::BlockingQueuedConnection.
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

private:
    friend class LinkConnection;

    // Called by a connection for every signal it deciphered.
    void handleSignal(LinkConnection *connection, const QJsonObject &envelope);
    void record(LinkConnection *connection, const QJsonObject &entry);
    QList<LinkConnection *> select(const QString &selector) const;

    // Control operations, run on the handler's thread.
    QJsonObject burst(int count, const QStringList &locationIds, const QJsonObject &payload);
    QJsonArray clients() const;
    QJsonArray received(const QString &type) const;

    QTcpServer *m_server = nullptr;
    QByteArray m_linkKey;
    QByteArray m_linkIv;
    int m_nextId = 1;
    QHash<int, LinkConnection *> m_connections;
    QJsonArray m_received;
    bool m_answerPings = true;
    QJsonObject m_nextConnectReply; // {"type": ..., "clientID": ...}; empty: decide normally
    QString m_forceLogoutFailure;   // non-empty: the next "forceLogoutRequest" fails with it
};
