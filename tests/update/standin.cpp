// Stands in for the client inside a fixture application folder. At start it does what the client
// does with an update: finishes what an interrupted one left, then reports its healthy start. It
// appends "started VERSION FOLDER" to the file named by STANDIN_RECORD (FOLDER: its working folder),
// stays for the milliseconds of its first argument, then appends "ended VERSION". VERSION is the first
// line of Resources/version beside the program, read at start.
//
// A version that cannot start: STANDIN_BROKEN_VERSION names one that ends at once with code 127,
// STANDIN_SILENT_VERSION one that runs but never reports a healthy start.
#include "update/updater/InstallSwap.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

static void record(const QByteArray &line)
{
    QFile file(QString::fromLocal8Bit(qgetenv("STANDIN_RECORD")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString folder = QCoreApplication::applicationDirPath();
    QFile marker(folder + QStringLiteral("/Resources/version"));
    const QByteArray version = marker.open(QIODevice::ReadOnly) ? marker.readLine().trimmed() : "none";
    record("started " + version + ' ' + QDir::currentPath().toLocal8Bit());
    if (version == qgetenv("STANDIN_BROKEN_VERSION"))
        return 127;
    const auto ignore = [](const QString &) {};
    InstallSwap(folder, ignore).resolveLeftovers();
    if (version == qgetenv("STANDIN_SILENT_VERSION"))
        QThread::msleep(60000); // hangs before its start is complete
    InstallSwap::reportHealthyStart(folder, ignore);
    if (argc > 1)
        QThread::msleep(QByteArray(argv[1]).toULong());
    record("ended " + version);
    return 0;
}
