#include "sandbox/cloud/CloudService.h"

#include "sandbox/SandboxControl.h"
#include "sandbox/cloud/SandboxCertificates.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUuid>
#include <utility>

namespace {

QString param(const httplib::Request &req, const char *name)
{
    return QString::fromStdString(req.get_param_value(name));
}

// A value that is missing, null or not a string comes back as an empty text, so the callers'
// isEmpty() tests cover all of these cases at once.
QString text(const QJsonObject &object, const char *key)
{
    return object.value(QLatin1String(key)).toString();
}

// For codes, user names and initids, which may arrive in another letter case. Location, group and
// system ids are compared exactly instead.
bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The refresh-ticket body's content: {'name':'value',...} with \' and \\ escaped inside values.
bool parseQuotedObject(const QString &content, QHash<QString, QString> *fields)
{
    // For {'a':'b'} n is 9: the key leaves i at 4 on the colon, the value leaves it at 8, which is
    // n - 1, and the loop ends. Blanks between tokens are refused, {} gives no fields, and a
    // repeated key keeps its last value.
    int i = 0;
    const int n = content.size();
    // Reads one quoted text at i, appends it to out without its quotes and leaves i just behind
    // the closing quote. Both closures and the loop share i, so a failed read cannot be retried
    // from the same place.
    const auto quoted = [&](QString *out) {
        if (i >= n || content.at(i) != QLatin1Char('\''))
            return false;
        ++i;
        while (i < n && content.at(i) != QLatin1Char('\'')) {
            // Skipping the backslash makes the next character plain content, even a quote, which
            // would otherwise end the text.
            if (content.at(i) == QLatin1Char('\\') && i + 1 < n)
                ++i;
            *out += content.at(i++);
        }
        // The content ended inside the quotes. This also catches a text that swallowed the closing
        // brace.
        if (i >= n)
            return false;
        ++i;
        return true;
    };
    if (n < 2 || content.at(0) != QLatin1Char('{') || content.at(n - 1) != QLatin1Char('}'))
        return false;
    i = 1;
    while (i < n - 1) {
        QString key;
        QString value;
        if (!quoted(&key) || i >= n || content.at(i) != QLatin1Char(':'))
            return false;
        ++i;
        if (!quoted(&value))
            return false;
        fields->insert(key, value);
        // Between pairs a comma is required; at n - 1 stands the closing brace, already checked
        // above.
        if (i < n - 1) {
            if (content.at(i) != QLatin1Char(','))
                return false;
            ++i;
        }
    }
    return true;
}

// 24 random bytes from the system's generator, filled as six 32-bit words, become 48 hex digits.
// The byte count must stay a multiple of 4, or the last bytes would be left uninitialized.
QString newTicket()
{
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void replyError(httplib::Response &res, int status, const char *message)
{
    res.status = status;
    res.set_content(message, "text/plain");
}

} // namespace

CloudService::CloudService(const QString &dataDir, QObject *parent)
    : QObject(parent)
    , m_dataDir(dataDir)
{ }

CloudService::~CloudService()
{
    stop();
}

// The file is read and parsed before the lock is taken, and a failure returns with the earlier
// seed untouched. A missing "customers" or "update" is no error: it reads as empty.
bool CloudService::loadSeed(const QString &seedFile, QString *error)
{
    QFile file(seedFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the seed ") + seedFile;
        return false;
    }
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        *error = QStringLiteral("the seed is not a JSON object: ") + parseError.errorString();
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tickets hold positions in this array and in a customer's accounts, not ids, so the order of
    // the seed matters for as long as tickets are in use.
    m_customers = document.object().value(QLatin1String("customers")).toArray();
    m_update = document.object().value(QLatin1String("update")).toObject();
    return true;
}

// Returns the bound port, or -1 with the reason in error. Port 0 lets the system choose a free
// one.
int CloudService::start(int port, QString *error)
{
    SandboxCertificates tls;
    if (!SandboxCertificates::ensure(m_dataDir, &tls, error))
        return -1;
    m_server = std::make_unique<httplib::SSLServer>(
        tls.certificateFile.toLocal8Bit().constData(), tls.keyFile.toLocal8Bit().constData());
    if (!m_server->is_valid()) {
        *error = QStringLiteral("the TLS files in %1 cannot be used").arg(m_dataDir);
        return -1;
    }
    // A reply's head and body are written apart; without this, each reply on loopback waits for the
    // client's delayed acknowledgement (40 ms), a wait no real service adds to the client's figures.
    m_server->set_tcp_nodelay(true);
    // Recording, scripting and the routes are all set up before the thread below starts to listen,
    // so the server's handler tables do not change while requests are served.
    m_scripted.record(*m_server);
    m_scripted.scriptBeforeRouting(*m_server);
    addApiRoutes();

    int bound = port;
    if (port == 0)
        bound = m_server->bind_to_any_port("127.0.0.1");
    else if (!m_server->bind_to_port("127.0.0.1", port))
        bound = -1;
    if (bound < 0) {
        *error = QStringLiteral("port %1 is taken").arg(port);
        return -1;
    }
    // The port is already bound here, so the caller learns the real number at once; only the
    // accept loop, which blocks until stop(), runs on the thread.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return bound;
}

// Also runs from the destructor, so it has to cope with a start() that failed or never happened:
// then there is no server or no thread to join. The join must come after the server's stop, which
// ends the accept loop, and before members used by the handlers are destroyed.
void CloudService::stop()
{
    m_scripted.stop();
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// The ports become known only once the services are bound, so texts carry placeholders and the
// numbers are filled in when a reply is written.
void CloudService::setPorts(const QJsonObject &ports)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports = ports;
}

QString CloudService::withPorts(QString text) const
{
    for (auto it = m_ports.constBegin(); it != m_ports.constEnd(); ++it)
        text.replace(QLatin1String("${") + it.key() + QLatin1Char('}'), QString::number(it.value().toInt()));
    return text;
}

void CloudService::replyContent(httplib::Response &res, const QString &content) const
{
    const QByteArray body = jsonStringReply(content);
    res.status = 200;
    res.set_content(body.constData(), size_t(body.size()), "application/json");
}

// The ports are replaced in the serialized text rather than in single values, so a placeholder
// works at whatever depth of the seed it stands.
void CloudService::replyArray(httplib::Response &res, const QJsonArray &array) const
{
    replyContent(res, withPorts(QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact))));
}

// Finds who a request speaks for in the given ticket table; passing the table keeps refresh and
// access tickets from standing in for each other. On failure it returns a default Caller, which
// the routes recognise by a customer below 0.
CloudService::Caller CloudService::caller(
    const httplib::Request &req, const QHash<QString, Ticket> &tickets) const
{
    const QString authorization = QString::fromStdString(req.get_header_value("Authorization"));
    const QString prefix = QStringLiteral("Bearer ");
    if (!authorization.startsWith(prefix))
        return {};
    const auto found = tickets.constFind(authorization.mid(prefix.size()));
    // A ticket is dead from the very millisecond it expires, so one issued with a lifetime of 0 is
    // never accepted.
    if (found == tickets.constEnd() || found->expiresMs <= QDateTime::currentMSecsSinceEpoch())
        return {};
    return { found->customer, found->account };
}

// The expiry is fixed at issue: changing the lifetimes later affects new tickets only. The long
// long factor keeps the product out of int range trouble, as 3,000,000 seconds already make
// 3,000,000,000 ms.
QString CloudService::issueTicket(QHash<QString, Ticket> &tickets, const Caller &who, int lifetimeSeconds)
{
    QString ticket = newTicket();
    tickets.insert(ticket,
        { who.customer, who.account, QDateTime::currentMSecsSinceEpoch() + lifetimeSeconds * 1000LL });
    return ticket;
}

// An unknown id gives an empty object, which callers test with isEmpty(). The id must match
// exactly, letter case included.
QJsonObject CloudService::locationById(int customer, const QString &locationId) const
{
    const QJsonArray locations
        = m_customers.at(customer).toObject().value(QLatin1String("locations")).toArray();
    for (const QJsonValue &value : locations) {
        if (text(value.toObject(), "id") == locationId)
            return value.toObject();
    }
    return {};
}

// The groups that can be alerted from a location. A group without a "locations" array belongs to
// every location, while an empty array puts it nowhere.
QJsonArray CloudService::groupsAt(int customer, const QString &locationId) const
{
    QJsonArray result;
    const QJsonArray groups = m_customers.at(customer).toObject().value(QLatin1String("groups")).toArray();
    for (const QJsonValue &value : groups) {
        QJsonObject group = value.toObject();
        // Taken out rather than read, so that the list decides the match but does not appear in
        // the reply.
        const QJsonValue where = group.take(QLatin1String("locations"));
        if (where.isArray() && !where.toArray().contains(locationId))
            continue;
        result.append(group);
    }
    return result;
}

// Returns an empty text for a refused name, and setUpdate() turns that into an error. The file
// itself need not exist.
QString CloudService::installerPath(const QString &file) const
{
    // Only a plain name: the control interface must not reach files outside the installers folder.
    if (file.isEmpty() || file == QLatin1String(".") || file == QLatin1String("..")
        || file.contains(QLatin1Char('/')) || file.contains(QLatin1Char('\\')))
        return QString();
    return QDir(m_dataDir).filePath(QStringLiteral("installers/") + file);
}

// Hashes the file as it is on disk at this moment, read through the device instead of loaded
// whole. A refused name or an unreadable file gives an empty text.
QString CloudService::installerHash(const QString &file) const
{
    QFile installer(installerPath(file));
    if (installerPath(file).isEmpty() || !installer.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(&installer);
    // The service names the hash in upper case.
    return QString::fromLatin1(hash.result().toHex().toUpper());
}

// Builds what clients are told about the update from m_update. Without a version there is no
// update, and the empty object says so to the callers. The address may still hold ${files}, so a
// reply that includes it has to pass through withPorts().
QJsonObject CloudService::updateRecord() const
{
    if (text(m_update, "version").isEmpty())
        return {};
    QJsonObject record { { QStringLiteral("version"), text(m_update, "version") },
        { QStringLiteral("windowsurl"), text(m_update, "windowsurl") },
        { QStringLiteral("windowshash"), text(m_update, "windowshash") } };
    const QString file = text(m_update, "file");
    if (!file.isEmpty()) {
        // An installer in the installers folder: its address on the file server and its SHA-1,
        // unless the update names them itself.
        if (!m_update.contains(QLatin1String("windowsurl")))
            record.insert(QStringLiteral("windowsurl"),
                QString(QStringLiteral("http://127.0.0.1:${files}/installers/") + file));
        // An update that came through setUpdate() with a file already carries its hash, so this
        // computes one only for an update taken from the seed.
        if (!m_update.contains(QLatin1String("windowshash")))
            record.insert(QStringLiteral("windowshash"), installerHash(file));
    }
    // The sandbox's installers are archives for every platform: the Linux fields name the same file
    // unless the update names them itself.
    for (const char *field : { "linuxurl", "linuxhash" }) {
        const QString key = QString::fromLatin1(field);
        const QString windowsKey
            = key == QLatin1String("linuxurl") ? QStringLiteral("windowsurl") : QStringLiteral("windowshash");
        // Must follow the steps above, because it copies the Windows values in their final form,
        // filled in or given.
        record.insert(key, m_update.contains(key) ? m_update.value(key) : record.value(windowsKey));
    }
    return record;
}

// Replaces the announced update and, on request, damages its installer on disk so that a client's
// checks can be tried out. The assignment to m_update comes last, so a refused update leaves the
// earlier one announced. An empty object is accepted and withdraws the update, since it has no
// version. The caller holds m_mutex.
bool CloudService::setUpdate(QJsonObject update, QString *error)
{
    const QString file = text(update, "file");
    const QString damage = text(update, "damage");
    if (!file.isEmpty() && installerPath(file).isEmpty()) {
        *error = QStringLiteral("not a plain file name: ") + file;
        return false;
    }
    if (!damage.isEmpty() && file.isEmpty()) {
        *error = QStringLiteral("damage needs a file");
        return false;
    }
    // The service names the intact file: its hash is taken before any damage.
    if (!file.isEmpty() && !update.contains(QLatin1String("windowshash")))
        update.insert(QStringLiteral("windowshash"), installerHash(file));

    const QString path = installerPath(file);
    // The file goes away but the update stays announced, so its address leads to an installer that
    // is no longer there.
    if (damage == QLatin1String("missing")) {
        QFile::remove(path);
    } else if (!damage.isEmpty()) {
        QFile installer(path);
        if (!installer.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("no installer to damage: ") + file;
            return false;
        }
        // The damage is done in memory. Of 10 bytes, "corrupt" changes the one at index 5 and
        // keeps the size, "truncated" keeps the first 5, and "empty" keeps none. XOR with a value
        // other than zero is certain to change the byte.
        QByteArray bytes = installer.readAll();
        installer.close();
        if (damage == QLatin1String("corrupt") && !bytes.isEmpty())
            bytes[bytes.size() / 2] = static_cast<char>(bytes.at(bytes.size() / 2) ^ 0x5a);
        else if (damage == QLatin1String("truncated"))
            bytes.truncate(bytes.size() / 2);
        else if (damage == QLatin1String("empty"))
            bytes.clear();
        else {
            *error = QStringLiteral("unknown damage: ") + damage;
            return false;
        }
        // Reopening with truncation drops the old content, without which a shorter result would
        // keep the old tail. Comparing the count catches a partial write.
        if (!installer.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || installer.write(bytes) != bytes.size()) {
            *error = QStringLiteral("cannot write ") + path;
            return false;
        }
    }
    m_update = update;
    return true;
}

// Checks the place and the group against the seed, stores the alert as active and returns it; an
// empty object means failure, with the reason in error. It neither announces the alert nor looks
// at "receiveonly": both are left to the routes that call it.
QJsonObject CloudService::createAlert(int customer, const QJsonObject &request, QString *error)
{
    const QJsonObject seed = m_customers.at(customer).toObject();
    const QString locationId = text(request, "locationid");
    const QJsonObject place = locationById(customer, locationId);
    if (place.isEmpty()) {
        *error = QStringLiteral("unknown location");
        return {};
    }
    QJsonObject group;
    const QJsonArray groups = groupsAt(customer, locationId);
    for (const QJsonValue &value : groups) {
        // Only groups offered at this location are searched, so a group that exists elsewhere for
        // the same customer is refused too.
        if (text(value.toObject(), "id") == text(request, "alertgroupid"))
            group = value.toObject();
    }
    if (group.isEmpty()) {
        *error = QStringLiteral("no such alert group at this location");
        return {};
    }
    QString siteName;
    const QJsonArray sites = seed.value(QLatin1String("sites")).toArray();
    for (const QJsonValue &value : sites) {
        if (text(value.toObject(), "id") == text(place, "siteid"))
            siteName = text(value.toObject(), "name");
    }

    const QString time = QDateTime::currentDateTime().toString(Qt::ISODate);
    // Names of site, location and group come from the seed, never from the request; the client's
    // id, its name and the message are taken as sent. "systemid" marks the owner, as one list
    // holds the alerts of all customers.
    QJsonObject alert { { QStringLiteral("alertid"), newId() }, { QStringLiteral("initid"), newId() },
        { QStringLiteral("clientid"), text(request, "clientid") },
        { QStringLiteral("clientname"), text(request, "clientname") },
        { QStringLiteral("message"), text(request, "message") }, { QStringLiteral("sitename"), siteName },
        { QStringLiteral("locationid"), locationId }, { QStringLiteral("locationname"), text(place, "name") },
        { QStringLiteral("alertgroupid"), text(group, "id") },
        { QStringLiteral("alertgroupname"), text(group, "name") },
        { QStringLiteral("chat"), group.value(QLatin1String("chat")).toBool() },
        { QStringLiteral("inittime"), time }, { QStringLiteral("systemid"), text(seed, "systemid") } };
    // Newest first, which is also the order in which ActiveAlerts lists them.
    m_alerts.prepend(alert);
    return alert;
}

// Enters an alert that was raised elsewhere, so that it shows up among the active ones and can be
// closed by its initid. It emits nothing. Each customer concerned gets a copy of its own under its
// own system id.
void CloudService::recordLinkAlert(const QStringList &locationIds, const QJsonObject &payload)
{
    // An alert without an initid text (missing, null, a number) could never be named or closed here.
    if (text(payload, "initid").isEmpty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    QStringList wanted = locationIds;
    if (!text(payload, "locationid").isEmpty())
        wanted.prepend(text(payload, "locationid"));
    // A customer is concerned if it has at least one of the locations. If A has L1 and B has L9,
    // an alert for L1 is stored for A alone.
    QList<int> customers;
    for (int c = 0; c < m_customers.size(); ++c) {
        for (const QString &locationId : qAsConst(wanted)) {
            if (!locationById(c, locationId).isEmpty()) {
                customers << c;
                // One match is enough; going on would list the customer twice.
                break;
            }
        }
    }
    // Locations that no customer knows must not lose the alert: it is then stored for all of them.
    if (customers.isEmpty()) {
        for (int c = 0; c < m_customers.size(); ++c)
            customers << c;
    }

    for (const int c : qAsConst(customers)) {
        const QJsonObject seed = m_customers.at(c).toObject();
        // A second delivery of an active alert (its initid, in any letter case) is the same alert.
        bool active = false;
        for (const QJsonValue &value : qAsConst(m_alerts)) {
            // The system id belongs to the test because the copies for several customers share one
            // initid; without it, the first copy would keep the others out.
            active = active
                || (sameText(text(value.toObject(), "initid"), text(payload, "initid"))
                    && text(value.toObject(), "systemid") == text(seed, "systemid"));
        }
        if (active)
            continue;
        const QJsonObject place = locationById(c, text(payload, "locationid"));
        QString siteName;
        const QJsonArray sites = seed.value(QLatin1String("sites")).toArray();
        for (const QJsonValue &value : sites) {
            // The place is empty when the customer matched only through locationIds. Without this
            // test, a site that lacks an id would then equal the missing site id and lend its
            // name.
            if (!place.isEmpty() && text(value.toObject(), "id") == text(place, "siteid"))
                siteName = text(value.toObject(), "name");
        }
        QJsonObject alert;
        for (const char *key : { "alertid", "initid", "clientid", "clientname", "message", "locationid",
                 "locationname", "alertgroupid", "alertgroupname", "chat" })
            alert.insert(QLatin1String(key), payload.value(QLatin1String(key)));
        if (text(alert, "locationname").isEmpty() && !place.isEmpty())
            alert.insert(QStringLiteral("locationname"), text(place, "name"));
        alert.insert(QStringLiteral("sitename"), siteName);
        // deliver() sends this field as "time" while stored alerts call it "inittime"; this is the
        // same mapping in reverse.
        alert.insert(QStringLiteral("inittime"), payload.value(QLatin1String("time")));
        alert.insert(QStringLiteral("systemid"), text(seed, "systemid"));
        m_alerts.prepend(alert);
    }
}

// Registers the client's side of the service on m_server, so it needs the server to exist already.
// Control flows from /api/token/refresh through /api/token to the operations, each step demanding
// the ticket of the step before.
void CloudService::addApiRoutes()
{
    // Requests with a body are scripted in their route (ScriptedReplies::scripted).
    struct Routes
    {
        httplib::Server &server;
        ScriptedReplies &scripted;
        void Get(const char *path, httplib::Server::Handler handler)
        {
            server.Get(path, scripted.scripted(std::move(handler)));
        }
        void Post(const char *path, httplib::Server::Handler handler)
        {
            server.Post(path, scripted.scripted(std::move(handler)));
        }
    } api { *m_server, m_scripted };

    // QJsonDocument takes only an object or an array at the top level, so the bare string is put
    // in brackets and read as the first element.
    api.Post("/api/token/refresh", [this](const httplib::Request &req, httplib::Response &res) {
        // The body is a JSON string holding {'username':'..','password':'..','customerCode':'..'}.
        const QJsonArray wrapped
            = QJsonDocument::fromJson('[' + QByteArray::fromStdString(req.body) + ']').array();
        QHash<QString, QString> fields;
        // The size test refuses a body such as "a","b", which the added brackets would turn into a
        // valid array of two.
        if (wrapped.size() != 1 || !wrapped.first().isString()
            || !parseQuotedObject(wrapped.first().toString(), &fields)) {
            replyError(res, 400, "malformed credentials");
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int c = 0; c < m_customers.size(); ++c) {
            const QJsonObject customer = m_customers.at(c).toObject();
            if (!sameText(text(customer, "code"), fields.value(QStringLiteral("customerCode"))))
                continue;
            const QJsonArray accounts = customer.value(QLatin1String("accounts")).toArray();
            for (int a = 0; a < accounts.size(); ++a) {
                const QJsonObject account = accounts.at(a).toObject();
                // The password must match exactly, the user name in any letter case. A mismatch
                // does not end the search: further accounts, and further customers with the same
                // code, are still tried.
                if (sameText(text(account, "username"), fields.value(QStringLiteral("username")))
                    && text(account, "password") == fields.value(QStringLiteral("password"))) {
                    replyContent(res, issueTicket(m_refreshTickets, { c, a }, m_refreshLifetime));
                    return;
                }
            }
        }
        replyError(res, 401, "unknown user or wrong password");
    });

    // The refresh ticket is not used up: it can buy access tickets until it expires or is cleared.
    api.Get("/api/token", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Caller who = caller(req, m_refreshTickets);
        if (who.customer < 0) {
            replyError(res, 401, "refresh ticket missing, unknown or expired");
            return;
        }
        replyContent(res, issueTicket(m_accessTickets, who, m_accessLifetime));
    });

    // The operations: a valid access ticket, and a system id that is the caller's own.
    const auto operation = [this](auto handler) {
        return [this, handler](const httplib::Request &req, httplib::Response &res) {
            // Held until the handler has returned, so handlers may use the seed, the alerts and
            // the ticket tables directly but must not lock again.
            std::lock_guard<std::mutex> lock(m_mutex);
            const Caller who = caller(req, m_accessTickets);
            if (who.customer < 0) {
                replyError(res, 401, "access ticket missing, unknown or expired");
                return;
            }
            const QJsonObject customer = m_customers.at(who.customer).toObject();
            const QJsonObject account
                = customer.value(QLatin1String("accounts")).toArray().at(who.account).toObject();
            handler(req, res, who, customer, account);
        };
    };
    using Req = const httplib::Request &;
    using Res = httplib::Response &;

    api.Get("/api/client/GetClientID",
        operation([this](Req req, Res res, const Caller &, const QJsonObject &customer,
                      const QJsonObject &account) {
            QJsonArray result;
            // A user name or code that is not the ticket's own is answered with status 200 and an
            // empty array, not with an error.
            if (sameText(param(req, "username"), text(account, "username"))
                && sameText(param(req, "code"), text(customer, "code"))) {
                QJsonObject data { { QStringLiteral("id"), text(account, "id") },
                    { QStringLiteral("name"), text(account, "name") },
                    { QStringLiteral("systemid"), text(customer, "systemid") } };
                for (const char *key : { "ad", "webserver", "ClientOptPwd", "exitPassword",
                         "AutoUpdateClient", "currentclientversion", "apiaddress" })
                    data.insert(QLatin1String(key), customer.value(QLatin1String(key)));
                // An announced update takes precedence over the version in the seed, so that this
                // reply and ClientUpdate agree on the version.
                const QJsonObject update = updateRecord();
                if (!update.isEmpty())
                    data.insert(
                        QStringLiteral("currentclientversion"), update.value(QLatin1String("version")));
                result.append(data);
            }
            replyArray(res, result);
        }));

    api.Get("/api/client/ClientUpdate",
        operation([this](Req, Res res, const Caller &, const QJsonObject &, const QJsonObject &) {
            QJsonArray result;
            const QJsonObject update = updateRecord();
            if (!update.isEmpty())
                result.append(update);
            replyArray(res, result);
        }));

    // As in the queries below, a foreign system id gives an empty array with status 200, not an
    // error.
    api.Get("/api/sites/GetSites",
        operation([this](Req req, Res res, const Caller &, const QJsonObject &customer, const QJsonObject &) {
            replyArray(res,
                param(req, "systemid") == text(customer, "systemid")
                    ? customer.value(QLatin1String("sites")).toArray()
                    : QJsonArray());
        }));

    api.Get("/api/locations/GetLocations",
        operation([this](Req req, Res res, const Caller &, const QJsonObject &customer, const QJsonObject &) {
            replyArray(res,
                param(req, "systemid") == text(customer, "systemid")
                    ? customer.value(QLatin1String("locations")).toArray()
                    : QJsonArray());
        }));

    api.Get("/api/alertgroups/GetAlertgroups",
        operation(
            [this](Req req, Res res, const Caller &who, const QJsonObject &customer, const QJsonObject &) {
                const bool mine = param(req, "systemid") == text(customer, "systemid");
                replyArray(res, mine ? groupsAt(who.customer, param(req, "locationid")) : QJsonArray());
            }));

    api.Get("/api/alertgroups/ActiveAlerts",
        operation([this](Req req, Res res, const Caller &, const QJsonObject &customer, const QJsonObject &) {
            QJsonArray result;
            if (param(req, "systemid") == text(customer, "systemid")) {
                for (const QJsonValue &value : qAsConst(m_alerts)) {
                    QJsonObject alert = value.toObject();
                    // take() serves both needs: it reads the owner for the comparison and removes
                    // the field from the reply.
                    if (alert.take(QLatin1String("systemid")).toString() == text(customer, "systemid"))
                        result.append(alert);
                }
            }
            replyArray(res, result);
        }));

    api.Post("/api/alertgroups/InitAlertGroup",
        operation([this](Req req, Res res, const Caller &who, const QJsonObject &customer,
                      const QJsonObject &account) {
            const QJsonObject request = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
            // An alert can be raised only in the caller's own name: both ids must be those of the
            // ticket's account. A body that is no JSON object reads as one without fields.
            if (text(request, "systemid") != text(customer, "systemid")
                || text(request, "clientid") != text(account, "id")) {
                replyError(res, 403, "not this client's system or id");
                return;
            }
            // This check has to come before createAlert(), which would already have stored the
            // alert. A group not found here is left for createAlert() to refuse with status 400.
            const QJsonArray groups = groupsAt(who.customer, text(request, "locationid"));
            for (const QJsonValue &value : groups) {
                const QJsonObject group = value.toObject();
                if (text(group, "id") == text(request, "alertgroupid")
                    && group.value(QLatin1String("receiveonly")).toBool()) {
                    replyError(res, 403, "this alert group is receive-only");
                    return;
                }
            }
            QString error;
            const QJsonObject alert = createAlert(who.customer, request, &error);
            if (alert.isEmpty()) {
                res.status = 400;
                res.set_content(error.toStdString(), "text/plain");
                return;
            }
            // The caller gets only the two ids back; the full alert travels through the
            // alertCreated signal.
            deliver(who.customer, alert);
            const QJsonObject accepted { { QStringLiteral("alertid"), alert.value(QLatin1String("alertid")) },
                { QStringLiteral("initid"), alert.value(QLatin1String("initid")) } };
            replyContent(res, QString::fromUtf8(QJsonDocument(accepted).toJson(QJsonDocument::Compact)));
        }));
}

// Widens the alert from its location to the whole site. With L1 and L2 at one site and L3 at
// another, an alert from L1 goes to L1 and L2, the sender's own location included.
void CloudService::deliver(int customer, const QJsonObject &alert)
{
    // Every client connected at the alert's site.
    const QString siteId = text(locationById(customer, text(alert, "locationid")), "siteid");
    QStringList locationIds;
    const QJsonArray locations
        = m_customers.at(customer).toObject().value(QLatin1String("locations")).toArray();
    for (const QJsonValue &value : locations) {
        if (text(value.toObject(), "siteid") == siteId)
            locationIds << text(value.toObject(), "id");
    }
    QJsonObject payload;
    // The owner's system id and the site name stay behind, since only these fields are passed on.
    for (const char *key : { "alertid", "initid", "clientid", "clientname", "message", "locationid",
             "locationname", "alertgroupid", "alertgroupname", "chat" })
        payload.insert(QLatin1String(key), alert.value(QLatin1String(key)));
    payload.insert(QStringLiteral("messagetype"), 0);
    payload.insert(QStringLiteral("confbridge"), QString());
    payload.insert(QStringLiteral("time"), alert.value(QLatin1String("inittime")));
    qDebug() << "Cloud alert" << text(alert, "alertgroupname") << "for" << locationIds;
    // Runs on the thread of the HTTP request with m_mutex still held by the caller. A slot
    // connected directly must not call back into setPorts() or recordLinkAlert(), which would wait
    // for that lock forever.
    emit alertCreated(locationIds, payload);
}

// Registers the control side on another server than the client's routes. Its handlers share the
// same state, hence the lock in each of them.
void CloudService::addRoutes(SandboxControl &control)
{
    m_scripted.addRoutes(control, "/cloud");
    httplib::Server &routes = control.routes();

    // A parameter left out keeps its value, so a call without parameters just reads both. A
    // negative number or one that cannot be read becomes 0, and tickets issued from then on are
    // expired at birth.
    routes.Post("/cloud/tickets", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (req.has_param("access"))
            m_accessLifetime = std::max(0, param(req, "access").toInt());
        if (req.has_param("refresh"))
            m_refreshLifetime = std::max(0, param(req, "refresh").toInt());
        replyJson(res,
            QJsonDocument(QJsonObject { { QStringLiteral("access"), m_accessLifetime },
                              { QStringLiteral("refresh"), m_refreshLifetime } })
                .toJson(QJsonDocument::Compact));
    });
    // Emptying a table makes its tickets unknown, which clients see as the same 401 as an expired
    // one. Clearing only "access" lets a client recover with its refresh ticket; clearing both
    // forces a new login.
    routes.Post("/cloud/tickets/expire", [this](const httplib::Request &req, httplib::Response &res) {
        const QString kind = req.has_param("kind") ? param(req, "kind") : QStringLiteral("all");
        std::lock_guard<std::mutex> lock(m_mutex);
        if (kind == QLatin1String("access") || kind == QLatin1String("all"))
            m_accessTickets.clear();
        if (kind == QLatin1String("refresh") || kind == QLatin1String("all"))
            m_refreshTickets.clear();
        replyJson(res, QByteArrayLiteral("{\"ok\":true}"));
    });
    routes.Post("/cloud/update", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        QString error;
        if (!setUpdate(QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object(), &error)) {
            replyJson(res,
                QJsonDocument(QJsonObject { { QStringLiteral("error"), error } })
                    .toJson(QJsonDocument::Compact),
                400);
            return;
        }
        // Answers with the record as clients will see it, ports filled in, rather than with the
        // body that was sent.
        replyJson(res,
            withPorts(QString::fromUtf8(QJsonDocument(updateRecord()).toJson(QJsonDocument::Compact)))
                .toUtf8());
    });
    routes.Get("/cloud/alerts", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        replyJson(res,
            withPorts(QString::fromUtf8(QJsonDocument(m_alerts).toJson(QJsonDocument::Compact))).toUtf8());
    });
    // Closes an alert for every customer that holds it, as copies from recordLinkAlert() share one
    // initid. The id in the path may be in any letter case.
    routes.Delete(R"(/cloud/alerts/([^/]+))", [this](const httplib::Request &req, httplib::Response &res) {
        const QString initid = QString::fromStdString(req.matches[1]);
        std::unique_lock<std::mutex> lock(m_mutex);
        int closed = 0;
        QStringList channels;
        // Backwards, because removeAt() shifts the later elements down: after removing index 2,
        // indexes 1 and 0 are still where the loop expects them.
        for (int i = m_alerts.size() - 1; i >= 0; --i) {
            if (sameText(text(m_alerts.at(i).toObject(), "initid"), initid)) {
                // The initid as stored, not as typed in the path, so receivers of the signal get
                // the spelling under which the alert was raised.
                channels << text(m_alerts.at(i).toObject(), "initid");
                m_alerts.removeAt(i);
                ++closed;
            }
        }
        // Released before the signals, so a slot called directly may use functions that lock. The
        // texts were copied to channels for this, and a signal is emitted for each removed copy.
        lock.unlock();
        for (const QString &channel : qAsConst(channels))
            emit alertClosed(channel);
        replyJson(res,
            QJsonDocument(QJsonObject { { QStringLiteral("closed"), closed } })
                .toJson(QJsonDocument::Compact),
            closed ? 200 : 404);
    });
    // Raises an alert for the customer whose code is given, without a ticket and without the
    // receive-only check that clients meet.
    routes.Post("/cloud/alerts", [this](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int customer = -1;
        for (int c = 0; c < m_customers.size(); ++c) {
            if (sameText(text(m_customers.at(c).toObject(), "code"), param(req, "customer")))
                customer = c;
        }
        if (customer < 0) {
            replyJson(res, QByteArrayLiteral("{\"error\":\"unknown customer\"}"), 404);
            return;
        }
        QString error;
        const QJsonObject alert = createAlert(
            customer, QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object(), &error);
        if (alert.isEmpty()) {
            replyJson(res, QJsonDocument(QJsonObject { { QStringLiteral("error"), error } }).toJson(), 400);
            return;
        }
        // Without send=1 the alert is only stored: clients find it through ActiveAlerts but
        // nothing is announced.
        if (param(req, "send") == QLatin1String("1"))
            deliver(customer, alert);
        replyJson(res, QJsonDocument(alert).toJson(QJsonDocument::Compact));
    });
}
