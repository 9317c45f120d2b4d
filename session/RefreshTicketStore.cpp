#include "session/RefreshTicketStore.h"

#include "core/ConfigStore.h"
#include "core/EventWait.h"

#include <QDebug>
#include <memory>
#include <qt5keychain/keychain.h>

#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

namespace {

const QString entryName = QStringLiteral("u_rt");
int timeLimit = 15000;
QString secretServiceName = QStringLiteral("org.freedesktop.secrets");

// What a keychain job answered. The job fills it in from its own connection, so an answer that
// comes after the caller stopped waiting lands in an object that still exists.
struct JobOutcome
{
    bool answered = false;
    bool abandoned = false; // the caller gave up; a later answer is only logged
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QString text;
};

// Runs a keychain job in a nested event loop; a keyring that never answers counts as unavailable
// after the time limit rather than holding the login forever. The job lives on the heap and deletes
// itself once it has answered: the keyring may still call back into it after the caller has moved
// on, so nobody else may destroy it.
JobOutcome runJob(QKeychain::Job *job)
{
    job->setAutoDelete(true);
    job->setKey(entryName);

    auto outcome = std::make_shared<JobOutcome>();
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job *finished) {
        if (outcome->abandoned) {
            if (finished->error() == QKeychain::NoError)
                qDebug() << "Keychain answered after the time limit, ignored";
            else
                qDebug().noquote() << "Keychain answered after the time limit, ignored:"
                                   << finished->errorString();
            return;
        }
        outcome->answered = true;
        outcome->error = finished->error();
        outcome->errorString = finished->errorString();
        if (const auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            outcome->text = read->textData();
    });

    EventWait wait;
    wait.on(job, &QKeychain::Job::finished);
    wait.timeout(timeLimit);
    job->start();
    wait.exec();

    if (!outcome->answered) {
        outcome->abandoned = true;
        outcome->errorString = QStringLiteral("no answer within %1 ms").arg(timeLimit);
    }
    return *outcome;
}

bool succeeded(const JobOutcome &outcome)
{
    return outcome.answered && outcome.error == QKeychain::NoError;
}

} // namespace

QString RefreshTicketStore::marker()
{
    return QStringLiteral("keychain:") + ApplicationName + QLatin1Char('/') + entryName;
}

void RefreshTicketStore::setTimeLimit(int milliseconds)
{
    timeLimit = milliseconds;
}

void RefreshTicketStore::setSecretServiceName(const QString &name)
{
    secretServiceName = name;
}

bool RefreshTicketStore::keychainReachable()
{
#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QStringList activatable = bus.interface()->activatableServiceNames().value();
    for (const QString &name :
        { secretServiceName, QStringLiteral("org.kde.kwalletd5"), QStringLiteral("org.kde.kwalletd6") }) {
        if (bus.interface()->isServiceRegistered(name).value() || activatable.contains(name))
            return true;
    }
    return false;
#else
    return true;
#endif
}

QString RefreshTicketStore::load()
{
    const QString stored = userSettings->value(ConfigKey::RefreshTicket).toString();
    if (stored != marker())
        return stored; // empty, or a plain ticket from before the keychain was used

    if (!keychainReachable()) {
        qDebug() << "Refresh ticket not readable: no keychain on the session bus";
        return QString();
    }
    const JobOutcome read = runJob(new QKeychain::ReadPasswordJob(ApplicationName));
    if (!succeeded(read)) {
        qDebug().noquote() << "Refresh ticket not readable from the keychain:" << read.errorString;
        return QString();
    }
    return read.text;
}

bool RefreshTicketStore::store(const QString &ticket)
{
    if (ticket.isEmpty()) {
        const JobOutcome deleted = runJob(new QKeychain::DeletePasswordJob(ApplicationName));
        if (!succeeded(deleted) && deleted.error != QKeychain::EntryNotFound)
            qDebug().noquote() << "Refresh ticket not removed from the keychain:" << deleted.errorString;
        // Without the marker the entry is never read again, so the ticket counts as forgotten.
        userSettings->setValue(ConfigKey::RefreshTicket, QString());
        return true;
    }

    if (!keychainReachable()) {
        qDebug() << "Refresh ticket not remembered: no keychain on the session bus";
        userSettings->setValue(ConfigKey::RefreshTicket, QString());
        return false;
    }
    auto *job = new QKeychain::WritePasswordJob(ApplicationName);
    job->setTextData(ticket);
    const JobOutcome written = runJob(job);
    if (!succeeded(written)) {
        qDebug().noquote() << "Refresh ticket not remembered, no keychain available:" << written.errorString;
        userSettings->setValue(ConfigKey::RefreshTicket, QString());
        return false;
    }
    userSettings->setValue(ConfigKey::RefreshTicket, marker());
    return true;
}
