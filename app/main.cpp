// The entry point: options, the single-instance guard, the main window, then the event loop.
#include "app/MainWindow.h"
#include "app/SingleInstance.h"
#include "app/StartOptions.h"
#include "core/ConfigStore.h"
#include "records/AlertRecords.h"
#include "session/Session.h"
#include "update/UpdateWait.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QSettings>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    initConfigStores();
    registerAlertRecordTypes();

    // The program ends through MainWindow::AppExit, never because a dialog was the last window.
    QApplication::setQuitOnLastWindowClosed(false);
    SingleInstance instance;
    qDebug() << "*** SENTREL CLIENT ***";

    // Before anything else of the installation is read: an update of it may be under way, or have
    // stopped half-way.
    UpdateWait::waitForRunningUpdate(QCoreApplication::applicationDirPath());
    UpdateWait::resolveLeftovers(QCoreApplication::applicationDirPath(), argv);

    const QStringList arguments = QCoreApplication::arguments();
    const StartOptions options = StartOptions::parse(arguments);

    if (!options.skipInstanceCheck && instance.hasPrevious(singleInstanceKey, arguments)) {
        qDebug() << "Previous instance detected!";
        return 0;
    }
    instance.listen(singleInstanceKey);

    QFont font = QApplication::font();
    font.setPixelSize(13);
    QApplication::setFont(font);

    if (options.supervisionTest) {
        QSettings testConfig(userConfigFile, QSettings::IniFormat);
        testConfig.setValue(ConfigKey::ServerIp, options.testAddress);
        testConfig.setValue(ConfigKey::ServerPort, options.testPort);
        testConfig.setValue(ConfigKey::DogTest, 1);
    }

    MainWindow window;
    Session &session = window.session();
    if (options.autoRelog)
        session.setAutoRelog();
    if (options.ignoreAutoLogin)
        session.setIgnoreAutoLogin();

    qDebug() << "Flood?" << options.flood;
    if (options.flood) {
        session.setFloodLogin(options.floodUser, options.floodPassword,
            configSettings->value(ConfigKey::CustomerId).toString());
        qDebug() << "Flood Test Mode!";
        if (options.suppressPopups) {
            qDebug() << "Not showing any alert popups";
            session.state().suppressPopups = true;
        }
    }
    if (options.supervisionTest)
        session.setTestMode(options.testAddress, options.testPort, options.testAlwaysFail);

    window.start();
    return app.exec();
}
