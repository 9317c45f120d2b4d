#pragma once

#include "sandbox/cloud/ScriptedReplies.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <memory>
#include <mutex>
#include <thread>

class SandboxControl;
namespace httplib {
class SSLServer;
}

// The sandbox's cloud service: the ticket requests and the five operations over HTTPS, answering
// with JSON strings, on accounts, sites, locations and alert groups from a seed file.
//
// Seed (JSON): {"customers": [{"code", "systemid", "ad", "webserver", "apiaddress", "ClientOptPwd",
// "exitPassword", "AutoUpdateClient", "currentclientversion", "accounts": [{"username", "password",
// "id", "name"}], "sites": [{"id", "name", "sclih"}], "locations": [{"id", "name", "siteid"}],
// "groups": [{"id", "name", "icon", "audio", "silent", "receiveonly", "chat", "locations": [ids;
// absent: every location]}]}], "update": {"version", "file" (in the installers folder) or
// "windowsurl", "windowshash"}}. Texts may hold "${api}", "${files}", "${link}": the bound ports.
//
// Requests are served on the HTTP library's threads; the state is guarded by one mutex. A new alert
// leaves through alertCreated, which a queued connection hands to the client handler's thread.
//
// Control routes, besides those of ScriptedReplies under "/cloud":
//   POST /cloud/tickets?access=S&refresh=S   lifetimes of tickets issued from now on, in seconds
//   POST /cloud/tickets/expire?kind=K        ends the tickets issued so far (access, refresh, all)
//   POST /cloud/update                       the update to name; {} for none. {"version", "file"}:
//                                            an installer in the installers folder, at its address
//                                            on the file server, with the upper-case SHA-1 it has
//                                            now; "windowsurl" and "windowshash" given as well
//                                            replace those. "linuxurl" and "linuxhash" repeat the
//                                            Windows fields unless given. "damage": "missing", "corrupt" (one
//                                            byte changed), "truncated" (first half) or "empty"
//                                            then spoils the file, which keeps the intact hash.
//                                            Answers the record the client will be given.
//   GET  /cloud/alerts                       the active alerts, newest first: those created here
//                                            and those the link's control sent (POST /link/alert)
//   POST /cloud/alerts?customer=C[&send=1]   adds an alert (posted members over the seed's
//                                            defaults) as if sent elsewhere; send=1 also delivers
//                                            it over the link
//   DELETE /cloud/alerts/ID                  closes the alert with this initid (any letter case):
//                                            it leaves the active alerts (and alertClosed tells the
//                                            chat service); 404 when none is active
class CloudService : public QObject
{
    Q_OBJECT
public:
    CloudService(const QString &dataDir, QObject *parent = nullptr);
    ~CloudService() override;

    // Reads the seed; false (with a reason) when it is missing or unreadable.
    bool loadSeed(const QString &seedFile, QString *error);
    // Makes or reuses the TLS files in the data folder and listens on 127.0.0.1 (0: any free port).
    // Returns the bound port, or -1 with a reason.
    int start(int port, QString *error);
    void stop();
    void addRoutes(SandboxControl &control);
    // The bound ports of every part, for the seed's "${name}" placeholders.
    void setPorts(const QJsonObject &ports);
    // Lists an alert the link's control sent (its "alert" payload) among the active alerts of every
    // customer that has its location, or of every customer when none has it; once per initid. Any
    // thread.
    void recordLinkAlert(const QStringList &locationIds, const QJsonObject &payload);

signals:
    // An alert for the clients connected at these locations; payload as the link's "alert" signal.
    void alertCreated(const QStringList &locationIds, const QJsonObject &payload);
    // An alert was closed (DELETE /cloud/alerts/ID); its initid as the alert carries it.
    void alertClosed(const QString &initid);

private:
    struct Ticket
    {
        int customer = -1;
        int account = -1;
        qint64 expiresMs = 0;
    };
    // Who a request's bearer ticket belongs to; customer -1 when none or expired.
    struct Caller
    {
        int customer = -1;
        int account = -1;
    };

    void addApiRoutes();
    Caller caller(const httplib::Request &req, const QHash<QString, Ticket> &tickets) const;
    QString issueTicket(QHash<QString, Ticket> &tickets, const Caller &who, int lifetimeSeconds);
    QString withPorts(QString text) const;
    void replyContent(httplib::Response &res, const QString &content) const;
    void replyArray(httplib::Response &res, const QJsonArray &array) const;
    QJsonArray groupsAt(int customer, const QString &locationId) const;
    QJsonObject locationById(int customer, const QString &locationId) const;
    QJsonObject updateRecord() const;
    // Takes the update the control interface names and spoils its file as asked.
    bool setUpdate(QJsonObject update, QString *error);
    // The installer's path in the installers folder; empty unless the name is a plain file name.
    QString installerPath(const QString &file) const;
    // Upper-case hexadecimal SHA-1 of the installer; empty when there is none.
    QString installerHash(const QString &file) const;
    QJsonObject createAlert(int customer, const QJsonObject &request, QString *error);
    void deliver(int customer, const QJsonObject &alert);

    QString m_dataDir;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    ScriptedReplies m_scripted { true };

    mutable std::mutex m_mutex;
    QJsonArray m_customers;
    QJsonObject m_update;
    QJsonObject m_ports;
    QHash<QString, Ticket> m_refreshTickets;
    QHash<QString, Ticket> m_accessTickets;
    int m_accessLifetime = 3600;
    int m_refreshLifetime = 30 * 24 * 3600;
    QJsonArray m_alerts; // newest first, each with its "systemid"
};
