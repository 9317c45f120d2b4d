#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QString>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class SandboxControl;

// Steering shared by the sandbox's HTTP services: tests script the next answers of a path (an
// error status, a delay, a given body) and read back every request the service received.
//
// Control routes, under the service's prefix ("/cloud", "/files"):
//   POST <prefix>/fail?path=P&status=S&count=N    answer the next N requests of P with status S
//   POST <prefix>/redirect?path=P&to=U&status=S&count=N
//                                                 send the next N requests of P to U with status S
//                                                 (300-399, 302 when not given)
//   POST <prefix>/delay?path=P&ms=M&count=N       hold the next N replies of P for M ms
//   POST <prefix>/reply?path=P&count=N[&raw=1]    answer the next N requests of P with the posted
//                                                 body (the cloud wraps it in a JSON string
//                                                 unless raw=1)
//   GET  <prefix>/requests                        the requests received, oldest first
//   POST <prefix>/reset                           forget the scripted answers and the requests
// P is the request's path without the query, or "*" for every path; N defaults to 1.
class ScriptedReplies
{
public:
    // wrapReplies: a scripted body goes out as a JSON string holding it, as the cloud answers.
    explicit ScriptedReplies(bool wrapReplies);

    // Records every request of the server, just before its reply goes out.
    void record(httplib::Server &server);
    // Scripted answers before the server's routes, for requests without a body (any path).
    void scriptBeforeRouting(httplib::Server &server);
    // A route handler that gives scripted answers first to requests with a body (read by then).
    httplib::Server::Handler scripted(httplib::Server::Handler handler);
    void addRoutes(SandboxControl &control, const std::string &prefix);
    // Wakes and ends every held reply; call before stopping the server.
    void stop();

private:
    struct Rule
    {
        std::string path;
        int remaining = 1;
        int status = 0; // 0: not an error or redirect rule
        std::string location; // a redirect's target
        int delayMs = 0; // 0: no delay
        std::optional<std::string> body;
    };

    // Handled: the scripted answer is in res. Unhandled: the request goes on (after a delay).
    httplib::Server::HandlerResponse apply(const httplib::Request &req, httplib::Response &res);
    void recordRequest(const httplib::Request &req, const httplib::Response &res);
    void addRule(const httplib::Request &req, Rule rule, httplib::Response &res);

    const bool m_wrapReplies;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<Rule> m_rules;
    QJsonArray m_requests;
};

// The content as a JSON string, quotes included: how the cloud service answers.
QByteArray jsonStringReply(const QString &content);
