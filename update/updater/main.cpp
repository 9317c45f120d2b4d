// The updater: SCUP2 APPLICATION_FOLDER PROGRAM_FILE_NAME INSTALLER_PATH
// Exit code 0 when the new version was installed and started, 1 when not, 2 for a wrong call.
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
    return updater.run() ? 0 : 1;
}
