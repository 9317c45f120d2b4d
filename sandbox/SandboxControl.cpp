/*
 * Runs an HTTP server on loopback for its owner. start() binds on the caller's thread, so the port
 * or a failure is known on return, and only then starts the listening thread that stop() ends and
 * joins.
 */
#include "sandbox/SandboxControl.h"

SandboxControl::SandboxControl()
{
    m_server.set_tcp_nodelay(true); // tests drive the sandbox through here; each call would wait 40 ms
    m_server.Get("/health", [](const httplib::Request &, httplib::Response &res) {
        replyJson(res, QByteArrayLiteral("{\"ok\":true}"));
    });
}

SandboxControl::~SandboxControl()
{
    stop();
}

int SandboxControl::start(int port)
{
    int bound = port;
    if (port == 0)
        bound = m_server.bind_to_any_port("127.0.0.1");
    else if (!m_server.bind_to_port("127.0.0.1", port))
        bound = -1;
    if (bound < 0)
        return -1;
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    return bound;
}

void SandboxControl::stop()
{
    m_server.stop();
    // Not joinable when start() failed or stop() already ran, so the destructor may call stop() a
    // second time.
    if (m_thread.joinable())
        m_thread.join();
}

void replyJson(httplib::Response &res, const QByteArray &json, int status)
{
    res.status = status;
    res.set_content(json.constData(), size_t(json.size()), "application/json");
}

QString queryParam(const httplib::Request &req, const char *name)
{
    return req.has_param(name) ? QString::fromStdString(req.get_param_value(name)) : QString();
}
