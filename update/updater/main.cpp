// The updater: SCUP2 APPLICATION_FOLDER PROGRAM_FILE_NAME INSTALLER_PATH
// Exit code 0 when the new version was installed and started properly, 1 when not, 2 for a wrong call.
//
// Test seams, from the environment: SENTREL_UPDATER_STOP_AFTER (unpacked, flushed, moved-out,
// moved-in, swapped) ends the process after that step as a crash would; SENTREL_UPDATER_SWAP=entries
// exchanges the folders' entries where the file system could exchange the folders; SENTREL_UPDATER_HEALTH_MS
// sets the time the new client has to note its start, SENTREL_UPDATER_SETTLE_MS the time it must then keep
// running, SENTREL_UPDATER_WAIT_MS the time running clients have to end by themselves,
// SENTREL_UPDATER_PAUSE_MS a pause before the swap.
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
    updater.setExchangeAllowed(qEnvironmentVariable("SENTREL_UPDATER_SWAP") != QLatin1String("entries"));
    const auto milliseconds = [](const char *name) {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue(name, &ok);
        return ok && value >= 0 ? value : -1;
    };
    if (milliseconds("SENTREL_UPDATER_HEALTH_MS") > 0)
        updater.setHealthLimit(milliseconds("SENTREL_UPDATER_HEALTH_MS"));
    if (milliseconds("SENTREL_UPDATER_SETTLE_MS") >= 0)
        updater.setSettleTime(milliseconds("SENTREL_UPDATER_SETTLE_MS"));
    if (milliseconds("SENTREL_UPDATER_WAIT_MS") >= 0)
        updater.setWaitLimit(milliseconds("SENTREL_UPDATER_WAIT_MS"));
    if (milliseconds("SENTREL_UPDATER_PAUSE_MS") > 0)
        updater.setPauseBeforeSwap(milliseconds("SENTREL_UPDATER_PAUSE_MS"));
    return updater.run() ? 0 : 1;
}
