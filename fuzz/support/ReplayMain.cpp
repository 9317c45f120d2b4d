// Runs a fuzz target without libFuzzer, as a test: every file named, and every file in a folder
// named, once, in name order. A folder that does not exist is skipped (a target has crashes/ only
// once something was found); no input at all is a failure.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Defined by the targets that set something up once.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);

    QStringList files;
    for (int i = 1; i < argc; ++i) {
        const QString path = QFile::decodeName(argv[i]);
        const QFileInfo info(path);
        if (info.isDir()) {
            const QDir dir(path);
            for (const QString &name : dir.entryList(QDir::Files, QDir::Name))
                files << dir.filePath(name);
        } else if (info.isFile()) {
            files << path;
        } else {
            std::printf("replay: %s not found, skipped\n", argv[i]);
        }
    }

    for (const QString &path : qAsConst(files)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::printf("replay: cannot read %s\n", QFile::encodeName(path).constData());
            return 1;
        }
        const QByteArray input = file.readAll();
        std::printf("replay: %s (%d bytes)\n", QFile::encodeName(path).constData(), int(input.size()));
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    }
    std::printf("replay: %d inputs, all passed\n", int(files.size()));
    return files.isEmpty() ? 1 : 0;
}
