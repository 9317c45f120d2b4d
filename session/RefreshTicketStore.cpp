#include "session/RefreshTicketStore.h"

#include "core/ConfigStore.h"
#include "core/EventWait.h"

#include <QDebug>
#include <qt5keychain/keychain.h>

namespace {

const QString entryName = QStringLiteral("u_rt");

// Runs a keychain job to its end in a nested event loop; a keyring that never answers counts as
// unavailable after 15 s rather than holding the login forever.
bool runJob(QKeychain::Job &job)
{
    job.setAutoDelete(false);
    job.setKey(entryName);
    EventWait wait;
    wait.on(&job, &QKeychain::Job::finished);
    wait.timeout(15000);
    job.start();
    return wait.exec() && job.error() == QKeychain::NoError;
}

} // namespace

QString RefreshTicketStore::marker()
{
    return QStringLiteral("keychain:") + ApplicationName + QLatin1Char('/') + entryName;
}

QString RefreshTicketStore::load()
{
    const QString stored = userSettings->value(ConfigKey::RefreshTicket).toString();
    if (stored != marker())
        return stored; // empty, or a plain ticket from before the keychain was used

    QKeychain::ReadPasswordJob job(ApplicationName);
    if (!runJob(job)) {
        qDebug().noquote() << "Refresh ticket not readable from the keychain:" << job.errorString();
        return QString();
    }
    return job.textData();
}

bool RefreshTicketStore::store(const QString &ticket)
{
    if (ticket.isEmpty()) {
        QKeychain::DeletePasswordJob job(ApplicationName);
        runJob(job);
        userSettings->setValue(ConfigKey::RefreshTicket, QString());
        return true;
    }

    QKeychain::WritePasswordJob job(ApplicationName);
    job.setTextData(ticket);
    if (!runJob(job)) {
        qDebug().noquote() << "Refresh ticket not remembered, no keychain available:" << job.errorString();
        userSettings->setValue(ConfigKey::RefreshTicket, QString());
        return false;
    }
    userSettings->setValue(ConfigKey::RefreshTicket, marker());
    return true;
}
