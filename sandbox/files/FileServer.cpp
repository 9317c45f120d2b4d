/*
 * Serves folders from disk over HTTP on a thread of its own, with scripted answers put in front.
 * start() mounts the folders and installs the hooks before it binds and listens; stop(), also
 * called by the destructor, ends held replies, then the server, then joins the thread.
 */
#include "sandbox/files/FileServer.h"

#include <QDir>

FileServer::FileServer(const QString &seedDir, const QString &dataDir)
    : m_seedDir(seedDir)
    , m_dataDir(dataDir)
{ }

FileServer::~FileServer()
{
    stop();
}

int FileServer::start(int port, QString *error)
{
    const QString installers = QDir(m_dataDir).filePath(QStringLiteral("installers"));
    // Made before the loop below, which mounts only folders that exist at this moment.
    QDir().mkpath(installers);
    const struct
    {
        const char *mount;
        QString dir;
    } folders[] = { { "/icons64x64/", QDir(m_seedDir).filePath(QStringLiteral("icons64x64")) },
        { "/clientaudio/", QDir(m_seedDir).filePath(QStringLiteral("clientaudio")) },
        { "/installers/", installers } };
    for (const auto &folder : folders) {
        // A seed without sounds or images still serves the rest.
        if (QDir(folder.dir).exists())
            m_server.set_mount_point(folder.mount, folder.dir.toStdString());
    }
    m_server.set_tcp_nodelay(true); // as the cloud service: no delayed acknowledgement in the figures
    m_scripted.record(m_server);
    m_scripted.scriptBeforeRouting(m_server);

    // Binding apart from listening gives the caller the real port, or the failure, before the
    // thread starts.
    int bound = port;
    if (port == 0)
        bound = m_server.bind_to_any_port("127.0.0.1");
    else if (!m_server.bind_to_port("127.0.0.1", port))
        bound = -1;
    if (bound < 0) {
        *error = QStringLiteral("port %1 is taken").arg(port);
        return -1;
    }
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    return bound;
}

void FileServer::stop()
{
    // Held replies go first, since the listening thread ends only after its workers have finished.
    m_scripted.stop();
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
}

void FileServer::addRoutes(SandboxControl &control)
{
    m_scripted.addRoutes(control, "/files");
}
