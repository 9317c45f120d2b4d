/*
 * Holds a starting client back while an updater works on its folder, then settles what an
 * interrupted update left. waitForRunningUpdate polls the lock behind the window from notice;
 * resolveLeftovers may then replace this process with the program now at its path. The wait comes
 * first, so that a running update is not mistaken for leftovers.
 */
#include "update/UpdateWait.h"

#include "core/EventWait.h"
#include "update/updater/InstallSwap.h"
#include "update/updater/UpdateLock.h"
#include "update/updater/Updater.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

// The label has no parent, so the caller owns it.
QWidget *UpdateWait::notice()
{
    auto *label = new QLabel(
        QStringLiteral("Updating Sentrel Client\u2026\nIt starts as soon as the update is done."));
    label->setWindowTitle(QStringLiteral("Sentrel Client"));
    label->setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    label->setAttribute(Qt::WA_ShowWithoutActivating);
    label->setAlignment(Qt::AlignCenter);
    label->setMargin(16);
    label->adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        label->move(screen->availableGeometry().center() - label->rect().center());
    return label;
}

qint64 UpdateWait::waitForRunningUpdate(const QString &appDir)
{
    // Read once: a restart of this client is not the updater's start.
    const bool byUpdater = qEnvironmentVariableIsSet(Updater::startedByUpdater);
    qunsetenv(Updater::startedByUpdater);
    if (byUpdater) {
        qDebug() << "Started by the updater";
        return 0;
    }
    UpdateLock lock(appDir);
    // A lock that cannot be taken although nobody else holds it would not come free by waiting, so
    // the client goes on.
    if (lock.tryLock() || !lock.heldElsewhere())
        return 0;

    qDebug() << "Waiting for the update to finish" << lock.path();
    QElapsedTimer clock;
    clock.start();
    const std::unique_ptr<QWidget> shown(notice());
    shown->show();
    // pause keeps the window painted between attempts, which come about five times a second.
    while (!lock.tryLock() && lock.heldElsewhere() && clock.elapsed() < waitLimitMs)
        EventWait::pause(200);
    const qint64 waited = clock.elapsed();
    qDebug() << "Waited for the update" << waited << "ms";
    return waited;
}

void UpdateWait::resolveLeftovers(const QString &appDir, char *argv[])
{
    const auto log = [](const QString &line) { qDebug().noquote() << "Update:" << line; };
    if (!InstallSwap::resolveAtStart(appDir, log))
        return;
#ifdef Q_OS_UNIX
    const QByteArray program = QFile::encodeName(QCoreApplication::applicationFilePath());
    qDebug() << "Starting again from" << program;
    ::execv(program.constData(), argv);
    // Reached only when execv failed; the client then continues in this process.
    qDebug() << "Could not start again";
#else
    Q_UNUSED(argv)
#endif
}
