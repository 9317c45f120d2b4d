#include "core/ConfigStore.h"

#include "core/SettingsFileGuard.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

QSettings *configSettings = nullptr;
QSettings *userSettings = nullptr;
QString userConfigFile;
QString appVersion = QStringLiteral(SENTREL_VERSION);

QString configDirPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Sentrel_Client/");
}

QString installationConfigFile()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Resources/") + ConfigFileName;
}

QString tempDirPath()
{
    const QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::TempLocation);
    for (const QString &dir : dirs) {
        if (QFileInfo(dir).isDir())
            return QDir::fromNativeSeparators(dir) + QLatin1Char('/');
    }
    return QDir::tempPath() + QLatin1Char('/');
}

void initConfigStores()
{
    delete configSettings;
    delete userSettings;
    userConfigFile = configDirPath() + ConfigFileName;
    SettingsFileGuard::clean(userConfigFile);
    configSettings = new QSettings(userConfigFile, QSettings::IniFormat);
    // Where the user's store lives is the toolkit's to say (a file here, the registry on Windows, which
    // the guard leaves alone); it is asked, the file cleaned, and the store opened afresh on it.
    const QString userStore
        = QSettings(QSettings::NativeFormat, QSettings::UserScope, OrganisationName, ApplicationName)
              .fileName();
    SettingsFileGuard::clean(userStore);
    userSettings
        = new QSettings(QSettings::NativeFormat, QSettings::UserScope, OrganisationName, ApplicationName);
    appVersion
        = versionFromMarker(QCoreApplication::applicationDirPath() + QStringLiteral("/Resources/version"));
}

QString versionFromMarker(const QString &markerFile)
{
    const QString compiled = QStringLiteral(SENTREL_VERSION);
    QFile file(markerFile);
    if (!file.open(QIODevice::ReadOnly))
        return compiled;
    const QString version = QString::fromUtf8(file.readLine(64)).trimmed();
    static const QRegularExpression valid(QStringLiteral("^[0-9A-Za-z][0-9A-Za-z.+~-]{0,31}$"));
    if (!valid.match(version).hasMatch()) {
        qDebug() << "Version marker unusable" << markerFile;
        return compiled;
    }
    qDebug() << "Version marker" << markerFile << version;
    return version;
}

bool seedUserConfig(const QString &defaultFile, const QString &userFile)
{
    const QFileInfo user(userFile);
    const QFileInfo shipped(defaultFile);
    if (user.exists() && user.isFile() && user.lastModified() >= shipped.lastModified())
        return false;

    qDebug() << "Copied default settings";
    QFile::remove(userFile);
    if (!QFile::copy(defaultFile, userFile))
        return false; // not reported: the program runs with whatever the file then holds
    // QFile::copy keeps the read-only bit of a shipped default; the user's copy must stay writable.
    QFile::setPermissions(userFile, QFile::permissions(userFile) | QFile::WriteOwner | QFile::ReadOwner);
    SettingsFileGuard::clean(userFile);
    // A settings object already open on the file must see the copy, not what it read before.
    if (configSettings && configSettings->fileName() == userFile)
        configSettings->sync();
    return true;
}

bool QStringtoBool(const QString &text)
{
    const QString lower = text.toLower();
    return lower == QLatin1String("true") || lower == QLatin1String("1");
}
