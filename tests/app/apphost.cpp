// Hosts a MainWindow and runs one of its exit or restart operations, so that a test can watch the
// process end from outside. Started again by a restart, it writes the arguments it got and ends.
#include "app/MainWindow.h"
#include "core/ConfigStore.h"
#include "dialogs/settings.h"
#include "session/Session.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    initConfigStores();
    const QStringList args = QCoreApplication::arguments();

    if (args.contains(QStringLiteral("n"))) {
        QFile out(QDir::tempPath() + QStringLiteral("/restarted-args.txt"));
        if (!out.open(QIODevice::WriteOnly))
            return 2;
        out.write(args.mid(1).join(QLatin1Char(' ')).toUtf8());
        return 0;
    }

    MainWindow window;
    QWidget otherWindow; // an open window must not keep the process alive
    otherWindow.show();

    const QString command = args.value(1);
    QTimer::singleShot(0, &window, [&] {
        if (command == QLatin1String("exit-fail"))
            window.AppExit(true);
        else if (command == QLatin1String("exit-ok"))
            window.AppExit(false);
        else if (command == QLatin1String("exit-menu"))
            window.menuExitClick();
        else if (command == QLatin1String("restart-norelog"))
            window.RebootApp_NoRelog();
        else if (command == QLatin1String("restart-allowrelog"))
            window.RebootApp_AllowRelog();
        else if (command == QLatin1String("change-user")) {
            window.session().state().firstConnect = false;
            window.changeLogin(true);
        } else if (command == QLatin1String("exit-dialog")) {
            // exit-dialog <exit password> <typed password> [escape]: confirm the exit card once.
            window.session().state().firstConnect = false;
            window.session().state().client.exitPassword = args.value(2);
            // The question waits for its answer; answer it from inside that wait.
            QTimer::singleShot(0, &window, [&window, args] {
                settings *card = window.findChild<settings *>();
                if (!card)
                    QCoreApplication::exit(4);
                if (args.value(4) == QLatin1String("escape")) {
                    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                    QCoreApplication::sendEvent(card, &escape);
                    if (!card->isVisible())
                        QCoreApplication::exit(5);
                }
                card->findChild<QLineEdit *>(QStringLiteral("txtPasswordBox"))->setText(args.value(3));
                card->findChild<QPushButton *>(QStringLiteral("btnExitYes"))->click();
                QTimer::singleShot(1000, [] { QCoreApplication::exit(3); }); // still running: not confirmed
            });
            window.menuExitClick();
        } else if (command == QLatin1String("change-user-before-login")) {
            window.changeLogin(false);
            QCoreApplication::exit(3); // changeLogin did nothing
        }
    });
    return app.exec();
}
