/*
 * Sends requests to the cloud service and waits for the answer, so that the caller gets the
 * reply's content as a return value. sendRequest() does the work: it adds a ticket, sends, waits
 * under a time limit, unwraps the reply, and repeats a failed first attempt once. When
 * authentication is demanded it calls getTickets(), which comes back to sendRequest() for the
 * tickets; isTicketRequest keeps that from going round. Events are handled during the wait, so
 * other slots may send requests and change the shared tickets meanwhile.
 */
#include "cloud/CloudApi.h"

#include "cloud/NetworkAccess.h"
#include "core/EventWait.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {

// Inside a single-quoted value: a backslash and a single quote must not end the field.
QString escapeQuotedValue(const QString &value)
{
    QString escaped = value;
    // Backslashes go first. In the other order, the backslash put before a quote would itself be
    // doubled and the quote would end the field again.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return escaped;
}

// The content written as a JSON string, quotes included.
QString jsonString(const QString &content)
{
    QString out;
    out.reserve(content.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : content) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
            out += c;
        } else if (c.unicode() < 0x20) {
            // Control characters cannot stand in a JSON string as they are.
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString credentialsBody(const QString &userName, const QString &password, const QString &customerCode)
{
    // Escaped at two levels, as the quoted fields stand inside a JSON string: a'b becomes a\'b in
    // its field and a\\'b in the body.
    return jsonString(QLatin1String("{'username':'") + escapeQuotedValue(userName)
        + QLatin1String("','password':'") + escapeQuotedValue(password) + QLatin1String("','customerCode':'")
        + escapeQuotedValue(customerCode) + QLatin1String("'}"));
}

} // namespace

CloudApi::CloudApi(const QString &baseUrl)
{
    setBaseUrl(baseUrl);
}

void CloudApi::setBaseUrl(const QString &url)
{
    // Plain concatenation: the base URL ends with "/".
    m_baseUrl = url;
    // The addresses are rebuilt together, so they share one base. Those ending in "=" still need
    // their value appended.
    m_refreshTicketUrl = url + QLatin1String("token/refresh");
    m_accessTicketUrl = url + QLatin1String("token");
    m_clientDataUrl = url + QLatin1String("client/GetClientID?username=");
    m_sitesUrl = url + QLatin1String("sites/GetSites?systemid=");
    m_locationsUrl = url + QLatin1String("locations/GetLocations?systemid=");
    m_alertGroupsUrl = url + QLatin1String("alertgroups/GetAlertgroups?clientid=");
    m_sendAlertUrl = url + QLatin1String("alertgroups/InitAlertGroup");
    m_clientUpdateUrl = url + QLatin1String("client/ClientUpdate?version=");
    m_activeAlertsUrl = url + QLatin1String("alertgroups/ActiveAlerts?clientid=");
}

QByteArray CloudApi::unwrapReply(const QByteArray &body)
{
    // A JSON string is decoded as one, so quotes and backslashes in the content survive. Qt reads
    // only arrays and objects at the top level, hence the array around it.
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson('[' + body + ']', &error);
    if (error.error == QJsonParseError::NoError && document.isArray()) {
        const QJsonArray array = document.array();
        // The body "{\"id\":7}", outer quotes included, comes back as {"id":7}. Two values side by
        // side would make an array of two and are not taken here.
        if (array.size() == 1 && array.first().isString())
            return array.first().toString().toUtf8();
    }

    QByteArray unwrapped = body;
    // Backslashes are removed before slashes get theirs, or the new ones would go too. Then the
    // first and last bytes are cut, whatever they are; an empty body stays empty.
    unwrapped.replace('\\', QByteArray());
    unwrapped.replace('/', QByteArrayLiteral("\\/"));
    unwrapped.remove(0, 1);
    unwrapped.chop(1);
    return unwrapped;
}

QString CloudApi::replyText(const QByteArray &reply)
{
    // Only the text before the first zero byte counts; a reply that begins with one gives an empty
    // text.
    const int zero = reply.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? reply : reply.left(zero));
}

QString CloudApi::refreshTicketBody(
    const QString &userName, const QString &password, const QString &customerCode)
{
    return credentialsBody(userName, password, customerCode);
}

QByteArray CloudApi::apiRequest(const QString &url, const std::optional<QString> &body,
    const QString &contentType, bool isTicketRequest, int attempt)
{
    LogForm logForm;
    // The reply to a ticket request is the ticket itself, so only its size is logged.
    logForm.showReply = !isTicketRequest;
    return sendRequest(url, body, contentType, isTicketRequest, attempt, logForm);
}

QByteArray CloudApi::sendRequest(const QString &url, const std::optional<QString> &body,
    const QString &contentType, bool isTicketRequest, int attempt, const LogForm &logForm, Bearer bearer)
{
    const QString loggedBody = logForm.body ? *logForm.body : body.value_or(QString());
    qDebug() << "Making API request:" << url << loggedBody << contentType << attempt;

    // Lives for this one attempt and owns the reply, which is deleted with it on return.
    // Everything needed from the reply must be read before that.
    QNetworkAccessManager manager;
    NetworkAccess::useSystemProxy(manager);

    QNetworkRequest request { QUrl(url) };
    NetworkAccess::applyTrust(request);
    request.setRawHeader("cache-control", "no-cache");
    // Looked up anew on each attempt, so a retry carries the ticket that getTickets() has just
    // fetched. A null ticket sends no authorization header.
    const QString &ticket = bearer == Bearer::RefreshTicket ? refreshTicket : accessTicket;
    if (!ticket.isNull())
        request.setRawHeader("authorization", "Bearer " + ticket.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);

    // Names only, because the value of the authorization header is the ticket.
    QStringList headerNames;
    for (const QByteArray &name : request.rawHeaderList())
        headerNames << QString::fromLatin1(name);
    qDebug() << "Request headers" << headerNames << request.rawHeader("cache-control") << contentType;

    QNetworkReply *reply = nullptr;
    // A missing body, not an empty one, makes this a GET: an empty string is still posted.
    if (!body) {
        qDebug() << "GET";
        reply = manager.get(request);
    } else {
        qDebug() << "POST";
        reply = manager.post(request, body->toUtf8());
    }

    // A service that accepts the connection and never answers must not hold the caller for good.
    // The limit is for the service's answer only: it stops the moment the reply finishes, since
    // another request's nested wait may keep this one from returning for much longer.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer); // a coarse timer may fire a little early
    QObject::connect(&limit, &QTimer::timeout, reply, [reply, &timedOut] {
        if (reply->isFinished())
            return;
        // Set before abort(), which ends the wait through finished(). The flag then tells a
        // run-out limit from other errors in the log.
        timedOut = true;
        reply->abort();
    });
    // A reply that has already finished will not emit finished() again, and waiting for it would
    // end only with the limit.
    if (!reply->isFinished()) {
        EventWait wait;
        wait.on(reply, &QNetworkReply::finished, [&limit] { limit.stop(); });
        limit.start(m_timeLimitMs);
        wait.exec();
    }

    if (reply->error() == QNetworkReply::NoError) {
        qDebug() << "Success";
        const QByteArray unwrapped = unwrapReply(reply->readAll());
        if (logForm.showReply)
            qDebug() << replyText(unwrapped);
        else
            qDebug() << "Reply withheld from the log," << unwrapped.size() << "bytes";
        return unwrapped;
    }

    if (timedOut)
        qDebug() << "Error: " << QStringLiteral("no answer within %1 ms").arg(m_timeLimitMs);
    else
        qDebug() << "Error: " << reply->errorString();
    const bool authenticationRequired = reply->error() == QNetworkReply::AuthenticationRequiredError;
    // Ticket requests are left out because getTickets() sends them through this method, and a
    // refused one would call it again without end.
    if (!isTicketRequest && authenticationRequired) {
        qDebug() << "Attempt get tickets";
        getTickets();
    }
    // Attempt 0 is followed by attempt 1, which is the last, so a silent service can hold the
    // caller for two time limits. Failure then returns an empty array, the same as an empty reply.
    if (attempt <= 0) {
        qDebug() << "WEB REQUEST FAILED - Count" << attempt + 1;
        return sendRequest(url, body, contentType, isTicketRequest, attempt + 1, logForm, bearer);
    }
    qDebug() << "WEB REQUEST FAILED - Retries unsuccessful";
    return {};
}

bool CloudApi::getRefreshTicket(const QString &user, const QString &password, const QString &customerCode)
{
    LogForm logForm;
    // The log gets this copy with a placeholder, while the request below carries the real
    // password.
    logForm.body = credentialsBody(user, QStringLiteral("<password withheld>"), customerCode);
    logForm.showReply = false;
    const QString ticket = replyText(sendRequest(m_refreshTicketUrl,
        credentialsBody(user, password, customerCode), QStringLiteral("application/json"), true, 0, logForm));
    if (ticket.isEmpty()) {
        qDebug() << "Failed to get refresh ticket";
        return false;
    }
    refreshTicket = ticket;
    return true;
}

bool CloudApi::getAccessTicket()
{
    // This request alone carries the refresh ticket; requests started meanwhile from other slots
    // keep carrying the access ticket.
    LogForm logForm;
    logForm.showReply = false;
    const QString ticket = replyText(sendRequest(m_accessTicketUrl, std::nullopt,
        QStringLiteral("text/plain"), true, 0, logForm, Bearer::RefreshTicket));
    if (ticket.isEmpty()) {
        qDebug() << "Failed to get access ticket";
        // Cleared to null, not just emptied, so that later requests go out without an
        // authorization header. A failed getRefreshTicket(), in contrast, keeps the old refresh
        // ticket.
        accessTicket = QString();
        return false;
    }
    accessTicket = ticket;
    return true;
}

bool CloudApi::getTickets()
{
    qDebug() << "Get tickets!";
    // The refresh ticket at hand is tried first. Only when it fails are the stored credentials
    // sent for a new one, which is then exchanged for an access ticket.
    if (getAccessTicket())
        return true;
    if (!getRefreshTicket(m_credentials.user, m_credentials.password, m_credentials.customerCode))
        return false;
    return getAccessTicket();
}
