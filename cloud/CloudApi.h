#pragma once

#include "cloud/ClientData.h"
#include "records/AlertGroup.h"
#include "records/AlertRecords.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

// The credentials of the current login: the client data is asked for this user and customer, and
// a rejected refresh ticket is replaced by logging in with them again.
struct CloudCredentials
{
    QString user;
    QString password;
    QString customerCode;
};

// The client of the cloud service: tickets, one synchronous request operation with a single retry
// and ticket renewal, and the five service operations. It keeps the tickets and the credentials
// that renew them; what the operations fetch goes back to the caller.
//
// Every request runs a nested event loop until its reply has finished or the time limit has
// passed, so other slots run meanwhile and may start requests of their own; those nest, and all
// of them share the two tickets. A nested request never carries the refresh ticket, and a reply
// that has finished is never timed out, however long a nested wait keeps its caller waiting.
class CloudApi
{
public:
    explicit CloudApi(const QString &baseUrl = QString());

    // Forms the endpoint URLs from the service's base URL (the installation key "s_api", ending in
    // "/api/").
    void setBaseUrl(const QString &url);
    QString baseUrl() const { return m_baseUrl; }

    // One request and at most one retry. A null body is a GET, any other body (also an empty one)
    // a POST. Returns the unwrapped reply body, or empty bytes on failure.
    QByteArray apiRequest(const QString &url, const std::optional<QString> &body, const QString &contentType,
        bool isTicketRequest, int attempt);

    void setCredentials(const CloudCredentials &credentials) { m_credentials = credentials; }
    const CloudCredentials &credentials() const { return m_credentials; }

    // On success refreshTicket holds the new ticket; on failure it keeps its value.
    bool getRefreshTicket(const QString &user, const QString &password, const QString &customerCode);
    // Exchanges refreshTicket for a new accessTicket; on failure accessTicket is unset.
    bool getAccessTicket();
    // Renews accessTicket, logging in again with the stored credentials when the refresh ticket
    // no longer works.
    bool getTickets();

    // The client data of credentials().user and .customerCode, then the update check when the
    // service names another version. True when the service knows the client; *data is left as it
    // was unless so.
    bool getClientData(ClientData *data);
    // Replaces both lists, also with empty ones when a request fails; always true.
    bool getSitesAndLocations(const QString &systemId, QList<site> *sites, QList<location> *locations);
    QList<alert_group> getAlertGroups(
        const QString &clientId, const QString &locationId, const QString &systemId, bool receiveOnlyClient);
    // At most the first five.
    // ok, when given, tells a list the service gave (perhaps empty) from a request that failed.
    QList<alert_info> getActiveAlerts(const QString &clientId, const QString &systemId, bool *ok = nullptr);
    // Sends the alert as coming from its clientid and clientname; true when the service answered.
    bool initAlertGroup(const alert_info &alert, const QString &systemId);

    // The service answers with a JSON string that holds the document or ticket; this returns the
    // string's content as UTF-8. A body that is not a JSON string is unwrapped the old way: every
    // backslash removed, "/" written as "\/", the first and the last byte cut.
    static QByteArray unwrapReply(const QByteArray &body);
    // The bytes up to the first zero byte, as UTF-8.
    static QString replyText(const QByteArray &reply);
    // The body of the refresh-ticket request for these credentials.
    static QString refreshTicketBody(
        const QString &userName, const QString &password, const QString &customerCode);

    // A request that has not finished after this long is a failure. 30 s; tests shorten it.
    void setTimeLimit(int milliseconds) { m_timeLimitMs = milliseconds; }
    int timeLimit() const { return m_timeLimitMs; }

    QString apiAddress;
    QString refreshTicket; // null: unset
    QString accessTicket; // null: unset (no authorization header); empty: "Bearer " alone

private:
    // What the log may show of one request.
    struct LogForm
    {
        std::optional<QString> body; // the body as logged; unset: the body as sent
        bool showReply = true;
    };

    // Which ticket a request carries as its bearer, read when it goes out (so a retry carries a
    // renewed one). Only the access-ticket request carries the refresh ticket.
    enum class Bearer { AccessTicket, RefreshTicket };

    QByteArray sendRequest(const QString &url, const std::optional<QString> &body, const QString &contentType,
        bool isTicketRequest, int attempt, const LogForm &logForm, Bearer bearer = Bearer::AccessTicket);
    // A GET of a list: the reply body for CloudReplies.
    QByteArray requestList(const QString &url);

    CloudCredentials m_credentials;
    QString m_baseUrl;
    QString m_refreshTicketUrl;
    QString m_accessTicketUrl;
    QString m_clientDataUrl;
    QString m_sitesUrl;
    QString m_locationsUrl;
    QString m_alertGroupsUrl;
    QString m_sendAlertUrl;
    QString m_clientUpdateUrl;
    QString m_activeAlertsUrl;
    int m_timeLimitMs = 30000;
};
