// The updater: SCUP2 APPLICATION_FOLDER PROGRAM_FILE_NAME INSTALLER_PATH
// Exit code 0 when the new version was installed and started properly, 1 when not, 2 for a wrong call.
//
// Test seams, from the environment: SENTREL_UPDATER_STOP_AFTER (unpacked, flushed, first-rename,
// swapped) ends the process after that step as a crash would; SENTREL_UPDATER_SWAP=renames swaps by
// two renames; SENTREL_UPDATER_HEALTH_MS sets the time the new client has to report a healthy start.
#include "update/updater/Updater.h"

#include <QCoreApplication>
#include <QDebug>
#include <QStringList>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        qDebug() << "Usage: SCUP2 APPLICATION_FOLDER PROGRAM_FILE_NAME INSTALLER_PATH";
        return 2;
    }
    Updater updater(arguments.at(1), arguments.at(2), arguments.at(3));
    updater.setStopAfter(Updater::stepNamed(qEnvironmentVariable("SENTREL_UPDATER_STOP_AFTER")));
    updater.setExchangeAllowed(qEnvironmentVariable("SENTREL_UPDATER_SWAP") != QLatin1String("renames"));
    bool ok = false;
    const int healthMs = qEnvironmentVariableIntValue("SENTREL_UPDATER_HEALTH_MS", &ok);
    if (ok && healthMs > 0)
        updater.setHealthLimit(healthMs);
    return updater.run() ? 0 : 1;
}
