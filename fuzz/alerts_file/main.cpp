// The alerts file as read at start (records/AlertsFile): the ids of the alerts already seen, one a
// line, in a file anything may have written. The input is the file.
//
// What the client relies on: every id it reads that it may file again is read back the same from a
// file it wrote, so an alert once seen is never announced again after a restart.
#include "records/AlertsFile.h"
#include "support/FuzzSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::application<QCoreApplication>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::application<QCoreApplication>();
    static QTemporaryDir dir;
    const QString read = dir.filePath(QStringLiteral("alerts.txt"));
    const QString written = dir.filePath(QStringLiteral("again.txt"));
    {
        QFile file(read);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            FuzzSupport::fail("cannot write the temporary file");
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    const QStringList lines = AlertsFile::load(read);

    QStringList ids;
    for (const QString &line : lines) {
        if (AlertsFile::isFileable(line))
            ids << line;
    }
    QFile::remove(written);
    AlertsFile::append(written, ids);
    const QStringList again = AlertsFile::load(written);
    // Each id is written after a line break; no id, nothing written.
    if (again != (ids.isEmpty() ? QStringList() : QStringList(QString()) + ids))
        FuzzSupport::fail("ids read from the file do not read back the same once filed",
            ids.join(QLatin1Char('|')) + QStringLiteral("\nread back: ") + again.join(QLatin1Char('|')));
    return 0;
}
