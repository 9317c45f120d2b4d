// The settings as read at start (core/ConfigStore, session/Session, records/StoredLocation): the
// user's copy of the installation file "sconfig.ini" and the per-user store, both files anything may
// have written, and the version marker beside the program. The input is the content of each.
//
// What the client relies on: whatever the files hold, the start reads every key, says what in the
// installation is unusable or accepts only a usable one, and takes a version only of the form it
// allows.
#include "cloud/NetworkAccess.h"
#include "core/ConfigStore.h"
#include "records/StoredLocation.h"
#include "session/Session.h"
#include "support/FuzzSupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

namespace {

QTemporaryDir &home()
{
    static QTemporaryDir dir;
    return dir;
}

// Every write gets a time of its own: the settings reader takes a file of the same size and time as
// unchanged, and the run must not depend on the clock.
void writeFile(const QString &path, const QByteArray &content)
{
    static qint64 writes = 0;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        FuzzSupport::fail("cannot write the temporary file", path);
    file.write(content);
    file.setFileTime(
        QDateTime::fromSecsSinceEpoch(1000000000 + ++writes, Qt::UTC), QFileDevice::FileModificationTime);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The stores find their files through the environment, read once: a private folder from the start.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home().path()));
    FuzzSupport::application<QCoreApplication>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LLVMFuzzerInitialize(nullptr, nullptr);
    const QByteArray content = FuzzSupport::bytes(data, size);
    writeFile(configDirPath() + ConfigFileName, content);
    writeFile(home().path() + QStringLiteral("/Sentrel/Sentrel Client.conf"), content);
    initConfigStores();

    for (QSettings *store : { configSettings, userSettings }) {
        for (const QString &key : store->allKeys()) {
            store->value(key).toString();
            store->value(key).toBool();
        }
    }
    const QString problem = Session::installationProblem();
    if (problem.isEmpty()) {
        static const QRegularExpression hex(QStringLiteral("^[0-9A-F]*$"));
        const QString key = configSettings->value(ConfigKey::LinkKey).toString();
        const QString iv = configSettings->value(ConfigKey::LinkIv).toString();
        if (key.size() != 32 || iv.size() != 16 || !hex.match(key + iv).hasMatch()
            || QUrl(configSettings->value(ConfigKey::Api).toString()).scheme() != QLatin1String("https"))
            FuzzSupport::fail("an unusable installation was accepted");
    }
    Session::locationChangeAllowed();
    StoredLocation::parse(configSettings->value(ConfigKey::StaticLocationGuid).toString()).toString();
    StoredLocation::parse(userSettings->value(ConfigKey::RememberedLocation).toString()).toLocation();
    NetworkAccess::resolveCaFile(
        configSettings->value(ConfigKey::CaFile).toString(), installationConfigFile());

    const QString marker = home().filePath(QStringLiteral("version"));
    writeFile(marker, content);
    static const QRegularExpression version(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z.+~-]{0,31}$"));
    if (!version.match(versionFromMarker(marker)).hasMatch())
        FuzzSupport::fail("a version marker gave a version of another form");
    return 0;
}
