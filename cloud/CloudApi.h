#pragma once

#include "records/AlertRecords.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

// The client of the cloud service: tickets, one synchronous request operation with a single retry
// and ticket renewal, and the five service operations. One process-wide instance (CloudGlobals.h).
//
// Every request runs a nested event loop until its reply has finished or the time limit has
// passed, so other slots run meanwhile and may start requests of their own; those nest, and all
// of them share the two tickets.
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

    bool getRefreshTicket(const QString &userName, const QString &password, const QString &customerCode);
    bool getAccessTicket();
    bool getTickets();

    bool getClientData();
    bool getSitesAndLocations();
    void getAlertGroups();
    QList<alert_info> getActiveAlerts();
    bool initAlertGroup(const alert_info &alert);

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

    QByteArray sendRequest(const QString &url, const std::optional<QString> &body, const QString &contentType,
        bool isTicketRequest, int attempt, const LogForm &logForm);
    QList<QJsonObject> requestArray(const QString &url);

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
