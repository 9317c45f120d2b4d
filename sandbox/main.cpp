// sentrel-sandbox: a local stand-in for the services the client talks to, for tests and the demo.
#include "sandbox/SandboxControl.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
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
                                       QStringLiteral("Installation sconfig.ini to take the link key and IV from."),
                                       QStringLiteral("file"));
    const QCommandLineOption controlOpt(QStringLiteral("control-port"),
                                        QStringLiteral("Control interface port (0: any free port)."),
                                        QStringLiteral("port"), QStringLiteral("47190"));
    parser.addOptions({dataOpt, configOpt, controlOpt});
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

    const int controlPort = control.start(parser.value(controlOpt).toInt());
    if (controlPort < 0) {
        std::fprintf(stderr, "sandbox: control port %s is taken\n", qPrintable(parser.value(controlOpt)));
        return 1;
    }
    ports.insert(QStringLiteral("control"), controlPort);

    // One line that tests and scripts wait for: the ports actually bound.
    std::printf("READY %s\n", QJsonDocument(ports).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);

    const int rc = app.exec();
    control.stop();
    return rc;
}
