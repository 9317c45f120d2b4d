/*
 * Lets tests decide how an HTTP service answers and read back what it was asked. Control routes
 * append rules to one list; apply() looks a request up there and either writes the scripted answer
 * or lets the request go on to its real route. Requests without a body meet apply() before
 * routing, those with one inside a handler wrapped by scripted(), so a request uses up one rule at
 * most. Rules, record and stop flag are shared between worker threads and control routes under one
 * mutex.
 */
#include "sandbox/cloud/ScriptedReplies.h"

#include "sandbox/SandboxControl.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <utility>

QByteArray jsonStringReply(const QString &content)
{
    // A QJsonDocument holds an array or an object but no bare string, so the string is written
    // inside an array and the brackets are cut off: ab becomes ["ab"], 6 bytes, and mid(1, 4)
    // leaves "ab" with its quotes and escapes.
    const QByteArray array = QJsonDocument(QJsonArray { content }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

ScriptedReplies::ScriptedReplies(bool wrapReplies)
    : m_wrapReplies(wrapReplies)
{ }

void ScriptedReplies::record(httplib::Server &server)
{
    // Runs after routing and before the reply is written, so a test that has its answer also
    // finds the request in the record.
    server.set_post_routing_handler(
        [this](const httplib::Request &req, httplib::Response &res) { recordRequest(req, res); });
}

namespace {

// Before routing, a request's body has not been read; a request that has one is scripted in its
// route instead, so the record holds the body and the connection stays in step.
bool carriesBody(const httplib::Request &req)
{
    // A chunked body announces no length, hence the first test. A missing Content-Length reads as
    // an empty text, which atoll turns into 0: no body.
    return req.has_header("Transfer-Encoding")
        || std::atoll(req.get_header_value("Content-Length").c_str()) > 0;
}

} // namespace

void ScriptedReplies::scriptBeforeRouting(httplib::Server &server)
{
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        return carriesBody(req) ? httplib::Server::HandlerResponse::Unhandled : apply(req, res);
    });
}

httplib::Server::Handler ScriptedReplies::scripted(httplib::Server::Handler handler)
{
    // A request without a body has already been through apply() before routing; asking again here
    // would use up a second count of the rule.
    return [this, handler = std::move(handler)](const httplib::Request &req, httplib::Response &res) {
        if (!carriesBody(req) || apply(req, res) == httplib::Server::HandlerResponse::Unhandled)
            handler(req, res);
    };
}

// Runs on the server's worker threads. The mutex is held throughout, except while a delay waits.
httplib::Server::HandlerResponse ScriptedReplies::apply(const httplib::Request &req, httplib::Response &res)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The oldest matching rule wins, whether it names the path or "*": a "*" rule added first
    // hides a later one for the exact path until it is used up.
    auto rule = m_rules.begin();
    while (rule != m_rules.end() && rule->path != req.path && rule->path != "*")
        ++rule;
    if (rule == m_rules.end())
        return httplib::Server::HandlerResponse::Unhandled;

    // A copy, because the rule may be erased on the next line, and because /reset can clear the
    // list while a delay waits with the mutex released.
    const Rule applied = *rule;
    if (--rule->remaining <= 0)
        m_rules.erase(rule);

    // A delay rule only holds the request and then lets the real route answer. No second rule is
    // looked up for it, so a /fail scripted after a /delay with count 1 hits the following
    // request.
    if (applied.delayMs > 0) {
        // Held on this worker thread; stop() ends the wait so the sandbox can shut down.
        m_wake.wait_for(lock, std::chrono::milliseconds(applied.delayMs), [this] { return m_stopping; });
        if (m_stopping) {
            res.status = 503;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }
    // A status above 0 comes from /fail or /redirect, and only /redirect fills in a location.
    if (applied.status > 0) {
        res.status = applied.status;
        if (!applied.location.empty())
            res.set_header("Location", applied.location);
        res.set_content(applied.location.empty() ? "scripted failure" : "scripted redirect", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    }
    // What is left is a rule from /reply, the one route that sets neither status nor delay and
    // always sets a body, even an empty one; so the optional can be read unchecked.
    res.status = 200;
    res.set_content(*applied.body, m_wrapReplies ? "application/json" : "application/octet-stream");
    return httplib::Server::HandlerResponse::Handled;
}

void ScriptedReplies::recordRequest(const httplib::Request &req, const httplib::Response &res)
{
    QJsonObject query;
    // Inserting a name again replaces its value, so of a repeated parameter or header only the
    // last one stays here; "target" still shows the query as it was sent.
    for (const auto &param : req.params)
        query.insert(QString::fromStdString(param.first), QString::fromStdString(param.second));
    QJsonObject headers;
    for (const auto &header : req.headers)
        headers.insert(QString::fromStdString(header.first).toLower(), QString::fromStdString(header.second));
    QJsonObject entry { { QStringLiteral("method"), QString::fromStdString(req.method) },
        { QStringLiteral("path"), QString::fromStdString(req.path) },
        { QStringLiteral("target"), QString::fromStdString(req.target) }, { QStringLiteral("query"), query },
        { QStringLiteral("headers"), headers }, { QStringLiteral("body"), QString::fromStdString(req.body) },
        { QStringLiteral("status"), res.status } };
    // The entry is built before locking, so other requests wait only for the append.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.append(entry);
}

// Completes a rule with the path and count that the scripting routes share, stores it and answers
// the control request. Without a path nothing is stored.
void ScriptedReplies::addRule(const httplib::Request &req, Rule rule, httplib::Response &res)
{
    rule.path = req.has_param("path") ? req.get_param_value("path") : std::string();
    if (rule.path.empty()) {
        replyJson(res, QByteArrayLiteral("{\"error\":\"path missing\"}"), 400);
        return;
    }
    // A count of 0, a negative one or one that is no number becomes 1, so a stored rule applies at
    // least once.
    rule.remaining
        = req.has_param("count") ? std::max(1, std::atoi(req.get_param_value("count").c_str())) : 1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules.push_back(rule);
    }
    replyJson(res, QByteArrayLiteral("{\"ok\":true}"));
}

void ScriptedReplies::addRoutes(SandboxControl &control, const std::string &prefix)
{
    httplib::Server &routes = control.routes();
    routes.Post(prefix + "/fail", [this](const httplib::Request &req, httplib::Response &res) {
        Rule rule;
        // Text that is no number gives 0 and is refused by the range check below.
        rule.status = req.has_param("status") ? std::atoi(req.get_param_value("status").c_str()) : 500;
        if (rule.status < 400 || rule.status > 599) {
            replyJson(res, QByteArrayLiteral("{\"error\":\"status must be 400-599\"}"), 400);
            return;
        }
        addRule(req, rule, res);
    });
    routes.Post(prefix + "/redirect", [this](const httplib::Request &req, httplib::Response &res) {
        Rule rule;
        rule.status = req.has_param("status") ? std::atoi(req.get_param_value("status").c_str()) : 302;
        rule.location = req.get_param_value("to");
        if (rule.status < 300 || rule.status > 399 || rule.location.empty()) {
            replyJson(res, QByteArrayLiteral("{\"error\":\"status must be 300-399, to is needed\"}"), 400);
            return;
        }
        addRule(req, rule, res);
    });
    routes.Post(prefix + "/delay", [this](const httplib::Request &req, httplib::Response &res) {
        Rule rule;
        rule.delayMs = req.has_param("ms") ? std::atoi(req.get_param_value("ms").c_str()) : 0;
        if (rule.delayMs <= 0) {
            replyJson(res, QByteArrayLiteral("{\"error\":\"ms must be positive\"}"), 400);
            return;
        }
        addRule(req, rule, res);
    });
    routes.Post(prefix + "/reply", [this](const httplib::Request &req, httplib::Response &res) {
        Rule rule;
        // Only raw=1 switches the wrapping off; it changes nothing for a service that does not
        // wrap.
        const bool raw = req.has_param("raw") && req.get_param_value("raw") == "1";
        if (m_wrapReplies && !raw) {
            const QByteArray wrapped = jsonStringReply(QString::fromStdString(req.body));
            rule.body = std::string(wrapped.constData(), size_t(wrapped.size()));
        } else {
            rule.body = req.body;
        }
        addRule(req, rule, res);
    });
    routes.Get(prefix + "/requests", [this](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> lock(m_mutex);
        replyJson(res, QJsonDocument(m_requests).toJson(QJsonDocument::Compact));
    });
    routes.Post(prefix + "/reset", [this](const httplib::Request &, httplib::Response &res) {
        {
            // Requests being held at this moment go on waiting: they work on their own copy of the
            // rule.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_rules.clear();
            m_requests = QJsonArray();
        }
        replyJson(res, QByteArrayLiteral("{\"ok\":true}"));
    });
}

void ScriptedReplies::stop()
{
    {
        // Set under the mutex so that a worker between testing the flag and falling asleep cannot
        // miss the wake-up. The flag is not cleared again: later delay rules answer 503 at once.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
}
