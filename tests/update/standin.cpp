// Stands in for the client inside a fixture application folder. It appends "started VERSION FOLDER"
// to the file named by STANDIN_RECORD (FOLDER: its working folder), stays for the milliseconds of its
// first argument, then appends "ended VERSION". VERSION is the first line of Resources/version beside
// the program, read at start.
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
    QFile marker(QCoreApplication::applicationDirPath() + QStringLiteral("/Resources/version"));
    const QByteArray version = marker.open(QIODevice::ReadOnly) ? marker.readLine().trimmed() : "none";
    record("started " + version + ' ' + QDir::currentPath().toLocal8Bit());
    if (argc > 1)
        QThread::msleep(QByteArray(argv[1]).toULong());
    record("ended " + version);
    return 0;
}
