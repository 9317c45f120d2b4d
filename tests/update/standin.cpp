// Stands in for the client inside a fixture application folder. At start it does what the client
// does with an update: waits while an updater it was not started by holds the folder's update lock,
// finishes what an interrupted update left (and starts again when that put another program at its
// path), notes its start for the updater, and, when the updater
// that installed it is gone, keeps the new version after the settling time (STANDIN_SETTLE_MS, 0 by
// default). It appends "started VERSION FOLDER" to the file named by STANDIN_RECORD (FOLDER: its
// working folder), "waited MS" when it had to wait for an update, stays for the milliseconds of its
// first argument (or of STANDIN_STAY_MS), then appends "ended VERSION". VERSION is the first line of
// Resources/version beside the program, read at start.
//
// A version that cannot start: STANDIN_BROKEN_VERSION names one that ends at once with code 127,
// STANDIN_SILENT_VERSION one that runs but never notes its start, STANDIN_CRASH_VERSION one that
// notes its start and crashes STANDIN_CRASH_AFTER_MS (2000 by default) later.
#include "update/updater/InstallSwap.h"
#include "update/updater/UpdateLock.h"
#include "update/updater/Updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdlib>
#include <unistd.h>

static void record(const QByteArray &line)
{
    QFile file(QString::fromLocal8Bit(qgetenv("STANDIN_RECORD")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(line + '\n');
}

static int milliseconds(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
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

    if (!qEnvironmentVariableIsSet(Updater::startedByUpdater)) {
        UpdateLock lock(folder);
        QElapsedTimer clock;
        clock.start();
        bool waited = false;
        while (!lock.tryLock() && lock.heldElsewhere()) {
            waited = true;
            QThread::msleep(20);
        }
        if (waited)
            record("waited " + QByteArray::number(clock.elapsed()));
    }
    // An exchange of entries finished here may have put another program at this path: started again.
    if (InstallSwap::resolveAtStart(folder, ignore)) {
        ::execv(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(), argv);
        return 126;
    }
    if (version == qgetenv("STANDIN_SILENT_VERSION"))
        QThread::msleep(60000); // hangs before its start is complete
    if (InstallSwap::noteStarted(folder, QCoreApplication::applicationPid(), ignore)) {
        if (version == qgetenv("STANDIN_CRASH_VERSION")) {
            QThread::msleep(milliseconds("STANDIN_CRASH_AFTER_MS", 2000));
            std::abort();
        }
        if (!InstallSwap::processAlive(InstallSwap::pendingUpdater(folder))) {
            QThread::msleep(milliseconds("STANDIN_SETTLE_MS", 0));
            InstallSwap::settledWithoutUpdater(folder, ignore);
        }
    }
    const int stay = argc > 1 ? QByteArray(argv[1]).toInt() : milliseconds("STANDIN_STAY_MS", 0);
    if (stay > 0)
        QThread::msleep(stay);
    record("ended " + version);
    return 0;
}
