// What an update costs the person, with this build's client in an application folder of its own
// (receive-only, its cloud unreachable: nothing but its own start decides) and the same program packed
// as the next version. Each run prints:
//   installed   the updater's start to the new version's noted start and to its judgement as healthy
//               (after the shipped settling time), and the updater's whole run;
//   crash       a next version that notes its start and crashes 2 s later: its start to the old
//               version back;
//   wait        a client the person starts while the updater watches the new version: how long it
//               waits before it goes on.
//
//   bench_update [--runs N]     (default 3)
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

QTemporaryDir *root = nullptr;

QString path(const QString &relative)
{
    return root->filePath(relative);
}

QString appDir()
{
    return path(QStringLiteral("app/sentrel-client"));
}

bool writeFile(const QString &file, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(content) == content.size();
}

QByteArray readFile(const QString &file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

bool run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(120000) && process.exitCode() == 0;
}

// A version of the client: the program (or a script in its place), its settings and manifest.
bool putVersion(const QString &folder, const QByteArray &version, const QByteArray &script = QByteArray())
{
    QDir(folder).removeRecursively();
    const QString program = folder + QStringLiteral("/sentrel-client");
    QDir().mkpath(folder + QStringLiteral("/Resources"));
    const bool made = script.isEmpty() ? QFile::copy(QStringLiteral(SENTREL_CLIENT_PATH), program)
                                       : writeFile(program, script);
    return made
        && QFile::setPermissions(program,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                | QFile::ReadOther | QFile::ExeOther)
        && writeFile(folder + QStringLiteral("/Resources/version"), version + '\n')
        && writeFile(folder + QStringLiteral("/Resources/sconfig.ini"),
            "[General]\ns_api=https://127.0.0.1:9/api/\nreceive_only=true\n")
        && writeFile(folder + QStringLiteral("/Resources/manifest"),
            "sentrel-client\nResources/manifest\nResources/sconfig.ini\nResources/version\n");
}

bool packNext(const QByteArray &script)
{
    return putVersion(path(QStringLiteral("next/sentrel-client")), "next", script)
        && run(QStringLiteral("tar"),
            { QStringLiteral("--create"), QStringLiteral("--gzip"),
                QStringLiteral("--file=") + path(QStringLiteral("update/next.tar.gz")),
                QStringLiteral("--directory=") + path(QStringLiteral("next")),
                QStringLiteral("sentrel-client") });
}

QString updaterLog()
{
    return QString::fromUtf8(readFile(path(QStringLiteral("update/SCUP2.log"))));
}

// The milliseconds a log line gives after its label, -1 when it is not there.
double figure(const QString &text, const QString &label)
{
    const QRegularExpressionMatch match
        = QRegularExpression(QRegularExpression::escape(label) + QStringLiteral(" (\\d+) ms")).match(text);
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

// Every client the updater started, and any the person did, ended before the next run.
void endClients(QProcess *person = nullptr)
{
    const QRegularExpression started(QStringLiteral("\\(process (\\d+)\\)"));
    auto it = started.globalMatch(updaterLog());
    while (it.hasNext())
        ::kill(pid_t(it.next().captured(1).toLongLong()), SIGKILL);
    if (person) {
        person->kill();
        person->waitForFinished(5000);
    }
    QThread::msleep(300);
}

QProcess *startUpdater()
{
    auto *updater = new QProcess;
    updater->setStandardOutputFile(path(QStringLiteral("updater-output.txt")), QIODevice::Append);
    updater->setStandardErrorFile(path(QStringLiteral("updater-output.txt")), QIODevice::Append);
    updater->start(path(QStringLiteral("update/SCUP2")),
        { appDir(), QStringLiteral("sentrel-client"), path(QStringLiteral("update/next.tar.gz")) });
    return updater;
}

bool prepare(const QByteArray &nextScript)
{
    QFile::remove(path(QStringLiteral("update/SCUP2.log")));
    QDir(path(QStringLiteral("app"))).removeRecursively();
    return putVersion(appDir(), "installed") && packNext(nextScript);
}

double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? -1 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int runs = 3;
    const QStringList args = app.arguments();
    const int at = args.indexOf(QStringLiteral("--runs"));
    if (at > 0 && at + 1 < args.size())
        runs = std::max(1, args.at(at + 1).toInt());

    QTemporaryDir scratch;
    root = &scratch;
    // The clients' own settings, sockets and temporary files stay in here.
    for (const char *name : { "XDG_CONFIG_HOME", "HOME", "TMPDIR", "XDG_RUNTIME_DIR" }) {
        const QString folder = path(QString::fromLatin1(name));
        QDir().mkpath(folder);
        qputenv(name, QFile::encodeName(folder));
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QDir().mkpath(path(QStringLiteral("update")));
    QFile::copy(QStringLiteral(SENTREL_UPDATER_PATH), path(QStringLiteral("update/SCUP2")));

    // Notes its start as the client does once it has read its configuration, then crashes.
    const QByteArray crashing = "#!/bin/sh\ncd \"$(dirname \"$0\")\"\n"
                                "[ -f Resources/update-pending ] && echo $$ > Resources/update-started\n"
                                "sleep 2\nkill -SEGV $$\n";
    QVector<double> noted, healthy, whole, rollback, waited;
    for (int i = 1; i <= runs; ++i) {
        if (!prepare(QByteArray()))
            return 1;
        QElapsedTimer clock;
        clock.start();
        QScopedPointer<QProcess> updater(startUpdater());
        updater->waitForFinished(180000);
        const double run = clock.elapsed();
        const QString log = updaterLog();
        endClients();
        noted << figure(log, QStringLiteral("The new version noted its start after"));
        healthy << figure(log, QStringLiteral("Healthy start of the new version after"));
        whole << run;

        if (!prepare(crashing))
            return 1;
        updater.reset(startUpdater());
        updater->waitForFinished(180000);
        rollback << figure(updaterLog(), QStringLiteral("Rolled back to the old version after"));
        endClients();

        // The person starts the client as soon as the new version runs, during its settling time.
        if (!prepare(QByteArray()))
            return 1;
        updater.reset(startUpdater());
        clock.restart();
        while (!updaterLog().contains(QStringLiteral("Started ")) && clock.elapsed() < 120000)
            QThread::msleep(20);
        QProcess person;
        person.setProcessChannelMode(QProcess::MergedChannels);
        person.setWorkingDirectory(appDir());
        person.start(appDir() + QStringLiteral("/sentrel-client"), QStringList());
        clock.restart();
        QByteArray said;
        while (!said.contains("Waited for the update") && clock.elapsed() < 120000) {
            person.waitForReadyRead(200);
            said += person.readAll();
        }
        waited << figure(QString::fromUtf8(said), QStringLiteral("Waited for the update"));
        updater->waitForFinished(180000);
        endClients(&person);

        std::printf("run %d: installed: start noted %.0f ms, healthy %.0f ms, updater %.0f ms; crash at 2 s: "
                    "old version back %.0f ms; a client started meanwhile waited %.0f ms\n",
            i, noted.last(), healthy.last(), whole.last(), rollback.last(), waited.last());
        std::fflush(stdout);
    }
    std::printf("median of %d: start noted %.0f ms, healthy %.0f ms, updater %.0f ms; old version back after "
                "a crash at 2 s %.0f ms; a client started meanwhile waited %.0f ms\n",
        runs, median(noted), median(healthy), median(whole), median(rollback), median(waited));
    return 0;
}
