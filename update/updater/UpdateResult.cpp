/*
 * Hands the outcome of an update over through a small INI file in the application folder: write
 * replaces the file, and take reads and then deletes it, so a result is normally delivered once.
 */
#include "update/updater/UpdateResult.h"

#include <QDir>
#include <QFile>
#include <QSettings>

namespace {
// Indexed by Outcome, so the order must follow the enum. The same words are stored in the file and
// matched by take.
const char *const names[] = { "none", "installed", "rolled back", "refused", "failed" };
}

QString UpdateResult::outcomeName(Outcome outcome)
{
    return QString::fromLatin1(names[outcome]);
}

bool UpdateResult::write(const QString &appDir, const UpdateResult &result)
{
    const QString path = QDir(appDir).filePath(fileName);
    QFile::remove(path);
    QSettings file(path, QSettings::IniFormat);
    file.setValue(QStringLiteral("outcome"), outcomeName(result.outcome));
    file.setValue(QStringLiteral("shown"), result.shown);
    file.setValue(QStringLiteral("detail"), result.detail);
    // Writes now, so that status() can report a failed write.
    file.sync();
    return file.status() == QSettings::NoError;
}

UpdateResult UpdateResult::take(const QString &appDir)
{
    const QString path = QDir(appDir).filePath(fileName);
    UpdateResult result;
    if (!QFile::exists(path))
        return result;
    {
        const QSettings file(path, QSettings::IniFormat);
        const QString outcome = file.value(QStringLiteral("outcome")).toString();
        // Text matching no name keeps the default outcome; "rolled back" matches names[2] and
        // gives Outcome(2).
        for (int i = Installed; i <= Failed; ++i) {
            if (outcome == QLatin1String(names[i]))
                result.outcome = Outcome(i);
        }
        result.shown = file.value(QStringLiteral("shown")).toString();
        result.detail = file.value(QStringLiteral("detail")).toString();
    }
    QFile::remove(path);
    return result;
}
