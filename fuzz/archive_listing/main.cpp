// The updater's check of an update archive's member listings (update/updater/ArchiveCheck): tar's
// list of names and its verbose list, of an archive that came over the network. The input is both,
// separated by the first zero byte (tar prints none).
//
// What the updater relies on: an archive accepted lists only files inside the one top folder, none
// that leaves it, and among them the program and the manifest.
#include "support/FuzzSupport.h"
#include "update/updater/ArchiveCheck.h"
#include "update/updater/InstallManifest.h"

#include <QList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input = FuzzSupport::bytes(data, size);
    const int zero = input.indexOf('\0');
    const QByteArray names = zero < 0 ? input : input.left(zero);
    const QByteArray details = zero < 0 ? QByteArray() : input.mid(zero + 1);
    const QString program = QStringLiteral("sentrel-client");

    ArchiveCheck check;
    if (!check.parse(names, details, program)) {
        if (check.reason().isEmpty() || check.shown().isEmpty() || !check.files().isEmpty())
            FuzzSupport::fail("a refused archive without a reason, or with files");
        return 0;
    }
    const QStringList files = check.files();
    if (!files.contains(program) || !files.contains(InstallManifest::fileName))
        FuzzSupport::fail("an archive accepted without its program or manifest");
    for (const QString &file : files) {
        if (file.isEmpty()
            || !InstallManifest::isInsidePath(ArchiveCheck::topFolder + QLatin1Char('/') + file)
            || !InstallManifest::isInsidePath(file))
            FuzzSupport::fail("an archive accepted with a member outside its folder", file);
    }
    return 0;
}
