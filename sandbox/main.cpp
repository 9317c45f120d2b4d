// sentrel-sandbox: a local stand-in for the services the client talks to, for tests and the demo.
#include "sandbox/SandboxControl.h"
#include "sandbox/chat/ChatService.h"
#include "sandbox/cloud/CloudService.h"
#include "sandbox/cloud/SandboxCertificates.h"
#include "sandbox/files/FileServer.h"
#include "sandbox/link/LinkHandler.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSocketNotifier>
#include <QTextStream>
#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sentrel-sandbox"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the Sentrel services."));
    parser.addHelpOption();
    const QCommandLineOption dataOpt(QStringLiteral("data"), QStringLiteral("Folder for generated state."),
        QStringLiteral("dir"), QDir::currentPath() + QStringLiteral("/sandbox-data"));
    const QCommandLineOption configOpt(QStringLiteral("config"),
        QStringLiteral("Installation sconfig.ini to take the link key and IV from."), QStringLiteral("file"));
    const QCommandLineOption controlOpt(QStringLiteral("control-port"),
        QStringLiteral("Control interface port (0: any free port)."), QStringLiteral("port"),
        QStringLiteral("27190"));
    const QCommandLineOption apiOpt(QStringLiteral("api-port"),
        QStringLiteral("Cloud service (HTTPS) port (0: any free port)."), QStringLiteral("port"),
        QStringLiteral("27143"));
    const QCommandLineOption filesOpt(QStringLiteral("files-port"),
        QStringLiteral("File server port (0: any free port)."), QStringLiteral("port"),
        QStringLiteral("27180"));
    const QCommandLineOption seedOpt(QStringLiteral("seed"),
        QStringLiteral(
            "Accounts, sites, locations, alert groups (JSON), beside icons64x64/ and clientaudio/."),
        QStringLiteral("file"), QStringLiteral(SENTREL_DEMO_SEED));
    const QCommandLineOption linkOpt(QStringLiteral("link-port"),
        QStringLiteral("Client handler (link) port (0: any free port)."), QStringLiteral("port"),
        QStringLiteral("27100"));
    const QCommandLineOption chatOpt(QStringLiteral("chat-port"),
        QStringLiteral("Chat service port (0: any free port)."), QStringLiteral("port"),
        QStringLiteral("27181"));
    const QCommandLineOption chatHoldOpt(QStringLiteral("chat-hold"),
        QStringLiteral("How long the chat service holds a long poll."), QStringLiteral("seconds"),
        QStringLiteral("280"));
    const QCommandLineOption caCopyOpt(QStringLiteral("ca-copy"),
        QStringLiteral("Also write the cloud service's CA certificate here, where a client installation "
                       "names it (the demo's: Resources/sandbox-ca.pem)."),
        QStringLiteral("file"));
    parser.addOptions({ dataOpt, configOpt, controlOpt, apiOpt, filesOpt, seedOpt, linkOpt, chatOpt,
        chatHoldOpt, caCopyOpt });
    parser.process(app);

    QDir().mkpath(parser.value(dataOpt));

    QJsonObject ports;
    SandboxControl control;

    control.routes().Post("/shutdown", [](const httplib::Request &, httplib::Response &res) {
        replyJson(res, QByteArrayLiteral("{\"ok\":true}"));
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });

    // Parts of the sandbox register their routes and start their servers here, before the control
    // interface starts serving.

    const QString dataDir = parser.value(dataOpt);
    const QString seedFile = parser.value(seedOpt);
    QString error;
    FileServer files(QFileInfo(seedFile).absolutePath(), dataDir);
    files.addRoutes(control);
    const int filesPort = files.start(parser.value(filesOpt).toInt(), &error);
    CloudService cloud(dataDir);
    cloud.addRoutes(control);
    const int apiPort = filesPort < 0 || !cloud.loadSeed(seedFile, &error)
        ? -1
        : cloud.start(parser.value(apiOpt).toInt(), &error);
    if (filesPort < 0 || apiPort < 0) {
        std::fprintf(stderr, "sandbox: %s\n", qPrintable(error));
        return 1;
    }
    ports.insert(QStringLiteral("api"), apiPort);
    ports.insert(QStringLiteral("files"), filesPort);
    // The demo's installation names the CA beside its own settings, so neither the checkout's path nor
    // the data folder is written into them.
    if (parser.isSet(caCopyOpt) && !SandboxCertificates::copyCa(dataDir, parser.value(caCopyOpt), &error)) {
        std::fprintf(stderr, "sandbox: %s\n", qPrintable(error));
        return 1;
    }

    // The client handler shares the link key and IV with the clients' installation file.
    const QSettings installation(parser.value(configOpt), QSettings::IniFormat);
    const QByteArray linkKey = installation.value(QStringLiteral("s_linkkey")).toString().toUtf8();
    const QByteArray linkIv = installation.value(QStringLiteral("s_linkiv")).toString().toUtf8();
    if (linkKey.size() != 32 || linkIv.size() != 16) {
        std::fprintf(
            stderr, "sandbox: --config must name an sconfig.ini with s_linkkey (32) and s_linkiv (16)\n");
        return 1;
    }
    LinkHandler link(linkKey, linkIv);
    link.addRoutes(control);
    const int linkPort = link.listen(parser.value(linkOpt).toInt());
    if (linkPort < 0) {
        std::fprintf(stderr, "sandbox: link port %s is taken\n", qPrintable(parser.value(linkOpt)));
        return 1;
    }
    ports.insert(QStringLiteral("link"), linkPort);
    // An alert sent through the cloud service goes out to the clients connected at its site.
    QObject::connect(
        &cloud, &CloudService::alertCreated, &link, &LinkHandler::sendAlert, Qt::QueuedConnection);
    // An alert the link's control sent is active too: a client that was away finds it at its next login.
    QObject::connect(
        &link, &LinkHandler::controlAlertSent, &cloud, &CloudService::recordLinkAlert, Qt::DirectConnection);

    // The chat service takes the clients' keys from the installation file and the customers' system
    // ids as authorisation keys.
    const QString chatPub = installation.value(QStringLiteral("s_chatpub")).toString();
    const QString chatSub = installation.value(QStringLiteral("s_chatsub")).toString();
    if (chatPub.isEmpty() || chatSub.isEmpty()) {
        std::fprintf(stderr, "sandbox: --config must name an sconfig.ini with s_chatpub and s_chatsub\n");
        return 1;
    }
    ChatService chat(chatPub, chatSub);
    chat.setHoldSeconds(parser.value(chatHoldOpt).toDouble());
    chat.addRoutes(control);
    const int chatPort = chat.loadSeed(seedFile, &error) ? chat.listen(parser.value(chatOpt).toInt()) : -1;
    if (chatPort < 0) {
        std::fprintf(stderr, "sandbox: chat port %s is taken\n", qPrintable(parser.value(chatOpt)));
        return 1;
    }
    ports.insert(QStringLiteral("chat"), chatPort);
    QObject::connect(
        &cloud, &CloudService::alertCreated, &chat, &ChatService::alertRaised, Qt::QueuedConnection);
    // Closing an alert closes its chat for everybody in it.
    QObject::connect(
        &cloud, &CloudService::alertClosed, &chat, &ChatService::closeChannel, Qt::QueuedConnection);

    const int controlPort = control.start(parser.value(controlOpt).toInt());
    if (controlPort < 0) {
        std::fprintf(stderr, "sandbox: control port %s is taken\n", qPrintable(parser.value(controlOpt)));
        return 1;
    }
    ports.insert(QStringLiteral("control"), controlPort);

    cloud.setPorts(ports);

    // One line that tests and scripts wait for: the ports actually bound.
    std::printf("READY %s\n", QJsonDocument(ports).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);

    const int rc = app.exec();
    control.stop();
    return rc;
}
