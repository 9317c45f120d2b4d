// Builds the bar of a MainWindow logged in to the sandbox, so that a test can watch from outside a
// build that ends the program. The fatal page is answered like a person would: its details are
// written to stdout ("FATAL <details>") and its EXIT button is clicked.
//
// Arguments: the cloud base URL, the sandbox's CA file, the location id.
#include "BarFixture.h"
#include "app/MainWindow.h"
#include "core/ConfigStore.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    initConfigStores();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4)
        return 2;

    MainWindow window;
    Session &session = window.session();
    if (!BarFixture::logIn(session, args.at(1), args.at(2))
        || !BarFixture::useLocation(session.state(), args.at(3)))
        return 3;
    session.state().firstConnect = false;

    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        const QLabel *details = modal->findChild<QLabel *>(QStringLiteral("errorDetails"));
        QPushButton *exit = modal->findChild<QPushButton *>(QStringLiteral("btnExitNo_2"));
        if (!details || !exit || !exit->isVisible())
            return;
        std::printf("FATAL %s\n", qPrintable(details->text()));
        std::fflush(stdout);
        exit->click();
    });
    answer.start(50);

    window.buildBar(BarFixture::fetchGroups(session));
    std::printf("BUILT\n");
    return 0;
}
