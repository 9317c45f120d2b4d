/*
 * Launches the sandbox, learns its ports from one JSON line on standard output, and builds
 * addresses and control requests from them. Until start() has succeeded, port() gives 0 and the
 * addresses lead nowhere. Control requests go either through Qt's network classes with a local
 * event loop, or over a blocking socket with hand-written HTTP.
 */
#include "support/SandboxProcess.h"

#include "TestConfig.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

SandboxProcess::~SandboxProcess()
{
    // Runs before the members are destroyed, so the process is stopped before m_tempDir deletes
    // the folder it works in.
    stop();
}

bool SandboxProcess::start(const QStringList &extraArgs, const QString &dataDir)
{
    m_dataDir = dataDir.isEmpty() ? m_tempDir.path() : dataDir;
    QStringList args { QStringLiteral("--data"), m_dataDir, QStringLiteral("--config"),
        QStringLiteral(SENTREL_DEFAULT_CONFIG), QStringLiteral("--control-port"), QStringLiteral("0") };
    args << QStringLiteral("--api-port") << QStringLiteral("0") << QStringLiteral("--files-port")
         << QStringLiteral("0") << QStringLiteral("--link-port") << QStringLiteral("0")
         << QStringLiteral("--chat-port") << QStringLiteral("0");
    args << extraArgs;
    // Errors go straight to the test's own stderr, leaving standard output for the search for
    // READY.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(SENTREL_SANDBOX_PATH), args);
    if (!m_process.waitForStarted(10000))
        return false;

    QElapsedTimer timer;
    timer.start();
    // Output may arrive in pieces, so it is gathered until the whole line is there. For READY
    // {"api":5} and a newline, at is 0 and end is 15, so the 9 bytes from offset 6 are parsed.
    QByteArray pending;
    while (timer.elapsed() < 30000 && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(200);
        pending += m_process.readAllStandardOutput();
        const int at = pending.indexOf("READY ");
        const int end = pending.indexOf('\n', at);
        if (at >= 0 && end > at) {
            m_ports = QJsonDocument::fromJson(pending.mid(at + 6, end - at - 6)).object();
            return !m_ports.isEmpty();
        }
    }
    // After a timeout the process may still be running; stop() or the destructor ends it.
    return false;
}

void SandboxProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The reply is ignored: what counts is whether the process ends within 5 s, otherwise it is
    // killed.
    control("POST", QStringLiteral("/shutdown"));
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString SandboxProcess::apiBaseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1/api/").arg(port(QStringLiteral("api")));
}

QString SandboxProcess::filesBaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port(QStringLiteral("files")));
}

QString SandboxProcess::chatOrigin() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port(QStringLiteral("chat")));
}

QString SandboxProcess::caFile() const
{
    return m_dataDir + QStringLiteral("/ca.pem");
}

QJsonObject SandboxProcess::Reply::json() const
{
    return QJsonDocument::fromJson(body).object();
}

SandboxProcess::Reply SandboxProcess::control(
    const QByteArray &verb, const QString &pathAndQuery, const QByteArray &body)
{
    QNetworkAccessManager manager;
    // The path is filled in last, so escapes such as %20 in it are not taken for place markers.
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port(QStringLiteral("control"))).arg(pathAndQuery)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    // Bound to the loop, so a timer still pending when this returns is dropped with it.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    Reply result;
    // Stays 0 when no response header arrived in time.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    reply->abort();
    reply->deleteLater();
    return result;
}

SandboxProcess::Reply SandboxProcess::controlHeld(
    const QByteArray &verb, const QString &pathAndQuery, const QByteArray &body)
{
    Reply result;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port(QStringLiteral("control"))));
    if (!socket.waitForConnected(10000))
        return result;
    socket.write(verb + ' ' + pathAndQuery.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        + "Content-Type: application/json\r\nConnection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    int headEnd = -1;
    qint64 length = -1;
    while (clock.elapsed() < 10000) {
        // Bytes already buffered are taken without waiting. A closed connection or the used-up
        // time ends the reading.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(10000 - clock.elapsed())))
            break;
        answer += socket.readAll();
        if (headEnd < 0 && (headEnd = answer.indexOf("\r\n\r\n")) >= 0) {
            for (const QByteArray &line : answer.left(headEnd).split('\n')) {
                // The name and its colon are 15 characters; trimmed() drops the space and the
                // trailing carriage return.
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            }
        }
        // The 4 bytes are the blank line's separator: with headEnd 80 and length 20, the answer is
        // complete at 104 bytes. Without a Content-Length, reading goes on until the connection
        // closes or time runs out.
        if (headEnd >= 0 && length >= 0 && answer.size() - headEnd - 4 >= length)
            break;
    }
    if (headEnd < 0)
        return result;
    // "HTTP/1.1 200 OK" gives 200; a malformed first line gives 0.
    result.status = answer.left(answer.indexOf('\r')).split(' ').value(1).toInt();
    result.body = answer.mid(headEnd + 4);
    return result;
}
