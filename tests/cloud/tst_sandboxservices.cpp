// The sandbox's file server and TLS files as the client relies on them.
#include "CloudFixture.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTimer>

namespace {

// Carries what is kept of a reply once the reply object is gone. fetch() overwrites the defaults:
// without an HTTP answer the status becomes 0, and a reply with no Content-Length header gets
// length 0, not -1, because an invalid QVariant converts to 0.
struct Fetched
{
    int status = 0;
    QByteArray body;
    qint64 length = -1;
};

// Makes the asynchronous request look synchronous by spinning a local event loop until the reply
// finishes. A verb other than HEAD is sent as GET, so a new row with PUT, say, would not test what
// it names.
Fetched fetch(const QByteArray &verb, const QString &url)
{
    QNetworkAccessManager manager;
    const QNetworkRequest request { QUrl(url) };
    // As a custom verb, HEAD would wait for the body its length announces.
    QNetworkReply *reply = verb == "HEAD" ? manager.head(request) : manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A server that does not answer ends the loop after 10 seconds, and the caller's status check
    // then fails instead of the run hanging. With the loop as context, a timer still pending when
    // fetch() returns is dropped.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // Status, body and length must be copied out before the reply is deleted below.
    Fetched result { reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
        reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() };
    delete reply;
    return result;
}

// Steps down to customers[0].groups in the seed file. A file that cannot be read or parsed gives
// an empty array, since indexing an undefined JSON value stays undefined; the caller's check for
// five groups catches that.
QJsonArray demoGroups()
{
    QFile seed(QStringLiteral(SENTREL_DEMO_SEED));
    seed.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(seed.readAll())[QLatin1String("customers")][0][QLatin1String("groups")]
        .toArray();
}

} // namespace

// Qt Test runs the slots in the order declared here, not in the order of the definitions below.
// They share one running sandbox, so alerts and logged requests left by one slot are seen by the
// next: alertsAddedThroughControl() takes the first listed alert as its own, and no slot before it
// raises one.
class TestSandboxServices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void demoSeedFilesAreServed();
    void requests_data();
    void requests();
    void alertsAddedThroughControl();
    void readmeCommandsRunAsPrinted();
    void caIsKeptAcrossRestarts(); // last: it restarts the sandbox

private:
    SandboxProcess m_sandbox;
};

void TestSandboxServices::initTestCase()
{
    // If the sandbox does not start, Qt Test skips the test functions, so they may rely on a
    // running one.
    QVERIFY(CloudFixture::startSandbox(m_sandbox));
}

void TestSandboxServices::demoSeedFilesAreServed()
{
    const QJsonArray groups = demoGroups();
    // Keeps the loop below from passing on an empty list.
    QCOMPARE(groups.size(), 5);
    int silent = 0;
    int receiveOnly = 0;
    for (const QJsonValue &group : groups) {
        silent += group[QLatin1String("silent")].toBool() ? 1 : 0;
        receiveOnly += group[QLatin1String("receiveonly")].toBool() ? 1 : 0;
        const Fetched icon = fetch("GET",
            m_sandbox.filesBaseUrl() + QStringLiteral("/icons64x64/")
                + group[QLatin1String("icon")].toString());
        QCOMPARE(icon.status, 200);
        const QImage image = QImage::fromData(icon.body, "PNG");
        // Also covers decoding: data that is not a valid PNG gives a null image, whose size is 0
        // by 0.
        QCOMPARE(image.size(), QSize(64, 64));
        const QString audio = group[QLatin1String("audio")].toString();
        // A group may have no sound; an empty name would request the folder itself.
        if (audio.isEmpty())
            continue;
        const Fetched sound
            = fetch("GET", m_sandbox.filesBaseUrl() + QStringLiteral("/clientaudio/") + audio);
        QCOMPARE(sound.status, 200);
        QVERIFY(sound.body.startsWith("RIFF"));
        // A WAV file starts with "RIFF" in bytes 0 to 3 and a size in bytes 4 to 7, so the format
        // name is at offset 8.
        QCOMPARE(sound.body.mid(8, 4), QByteArray("WAVE"));
    }
    QCOMPARE(silent, 1);
    QCOMPARE(receiveOnly, 1);
}

void TestSandboxServices::requests_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("hasBody");
    QTest::newRow("GET icon") << QByteArray("GET") << QStringLiteral("/icons64x64/fire.png") << 200 << true;
    QTest::newRow("HEAD icon") << QByteArray("HEAD") << QStringLiteral("/icons64x64/fire.png") << 200
                               << false;
    // requests() writes setup.exe itself before it asks for it, so this row needs nothing from the
    // seed.
    QTest::newRow("GET installer") << QByteArray("GET") << QStringLiteral("/installers/setup.exe") << 200
                                   << true;
    QTest::newRow("HEAD installer") << QByteArray("HEAD") << QStringLiteral("/installers/setup.exe") << 200
                                    << false;
    QTest::newRow("HEAD missing installer")
        << QByteArray("HEAD") << QStringLiteral("/installers/none.exe") << 404 << false;
    QTest::newRow("missing icon") << QByteArray("GET") << QStringLiteral("/icons64x64/none.png") << 404
                                  << false;
    // "%2e%2e" is ".." percent-encoded, so the path leads out of the icon folder to demo.json
    // beside it. The expected answer is the same as for a missing file: 404 and no body.
    QTest::newRow("outside the folders")
        << QByteArray("GET") << QStringLiteral("/icons64x64/%2e%2e/demo.json") << 404 << false;
}

void TestSandboxServices::requests()
{
    QFETCH(QByteArray, verb);
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(bool, hasBody);
    // QFile creates the file but not its folder, so the sandbox must already have made
    // "installers" in its data folder.
    QFile installer(m_sandbox.dataDir() + QStringLiteral("/installers/setup.exe"));
    QVERIFY(installer.open(QIODevice::WriteOnly));
    installer.write("MZ installer");
    // Closing flushes the 12 bytes to disk; without it the server could still see an empty file.
    installer.close();

    const Fetched reply = fetch(verb, m_sandbox.filesBaseUrl() + path);
    QCOMPARE(reply.status, status);
    QCOMPARE(!reply.body.isEmpty(), hasBody);
    // HEAD brings no body, so the announced length is the sole sign of the file's size; a missing
    // header would read as 0 here.
    if (status == 200 && verb == "HEAD")
        QVERIFY(reply.length > 0);
    const QJsonArray requests
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/files/requests")).body).array();
    // The newest log entry must be the file request just made. The HEAD rows also show that the
    // control call reading the log, itself a GET, is not what is logged last.
    QCOMPARE(requests.last()[QLatin1String("method")].toString(), QString::fromLatin1(verb));
}

void TestSandboxServices::alertsAddedThroughControl()
{
    // An alert raised elsewhere (say, while a client was off) is listed with the seed's names.
    const auto added = m_sandbox.control("POST", QStringLiteral("/cloud/alerts?customer=DEMO"),
        R"({"locationid":"LOC-SOUTH-CLINIC","alertgroupid":"GRP-MEDICAL",
                                             "message":"Room 4","clientname":"Nurse"})");
    QCOMPARE(added.status, 200);
    const QJsonObject listed
        = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/alerts")).body)
              .array()
              .first()
              .toObject();
    // The id answered to the POST must be the one in the list, which ties the entry to this alert.
    // The names checked next were not posted: the body held only the location and group ids.
    QCOMPARE(listed.value(QLatin1String("initid")), added.json().value(QLatin1String("initid")));
    QCOMPARE(listed.value(QLatin1String("locationname")).toString(), QStringLiteral("Clinic Reception"));
    QCOMPARE(listed.value(QLatin1String("sitename")).toString(), QStringLiteral("South Clinic"));
    QCOMPARE(listed.value(QLatin1String("alertgroupname")).toString(), QStringLiteral("Medical Emergency"));
    QCOMPARE(listed.value(QLatin1String("message")).toString(), QStringLiteral("Room 4"));

    // An unknown customer gives 404 even though the empty body would also lack its fields.
    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/cloud/alerts?customer=NOPE"), "{}").status, 404);
    // The customer exists here, but the body has neither message nor clientname, unlike the
    // accepted one above.
    QCOMPARE(m_sandbox
                 .control("POST", QStringLiteral("/cloud/alerts?customer=DEMO"),
                     R"({"locationid":"LOC-NORTH-LIBRARY","alertgroupid":"GRP-SILENT"})")
                 .status,
        400);
}

void TestSandboxServices::caIsKeptAcrossRestarts()
{
    // The installation's "s_cafile" names the CA once; a restart must not replace it.
    QFile ca(m_sandbox.caFile());
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QByteArray before = ca.readAll();
    ca.close();
    const QList<QSslCertificate> server
        = QSslCertificate::fromPath(m_sandbox.dataDir() + QStringLiteral("/server.pem"));
    // Must come before server[0] is used below, since an empty list has no first element.
    QCOMPARE(server.size(), 1);
    // A client that connects by address needs the IP entry, one that uses the name needs the DNS
    // entry; the certificate must list exactly these two.
    QCOMPARE(server[0].subjectAlternativeNames().values(QSsl::IpAddressEntry),
        QStringList { QStringLiteral("127.0.0.1") });
    QCOMPARE(server[0].subjectAlternativeNames().values(QSsl::DnsEntry),
        QStringList { QStringLiteral("localhost") });

    // The copy the demo's installation names beside its settings is that same CA, made anew each
    // start (an older copy from another data folder is replaced).
    const QString dataDir = m_sandbox.dataDir();
    // The second process gets the same data folder, so the first is stopped before it starts. The
    // path was fetched beforehand and does not depend on the stopped object.
    m_sandbox.stop();
    QTemporaryDir installation;
    QVERIFY(installation.isValid());
    const QString copy = installation.filePath(QStringLiteral("sandbox-ca.pem"));
    QFile stale(copy);
    // Old content is put where the copy goes, so that a start which left an existing file alone
    // would fail the last comparison.
    QVERIFY(stale.open(QIODevice::WriteOnly) && stale.write("a CA from another data folder\n") > 0);
    stale.close();
    SandboxProcess again;
    // The copy is read right after this, so it must be complete by the time start() returns.
    QVERIFY(again.start({ QStringLiteral("--ca-copy"), copy }, dataDir));
    QVERIFY(ca.open(QIODevice::ReadOnly));
    // Compares bytes, so a new CA with the same names would still fail.
    QCOMPARE(ca.readAll(), before);
    QVERIFY(stale.open(QIODevice::ReadOnly));
    QCOMPARE(stale.readAll(), before);
}

// The control commands the README gives for the demo, read from the README and run as printed: only
// the control port and the alert id placeholder are this sandbox's. Each must succeed.
void TestSandboxServices::readmeCommandsRunAsPrinted()
{
    QFile readme(QStringLiteral(SENTREL_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(readme.readAll());
    const int from = text.indexOf(QStringLiteral("## The demo, from a second terminal"));
    QVERIFY(from >= 0);
    // Looks for a line starting with two hashes and a space, so "### " subheadings stay within the
    // section.
    const int to = text.indexOf(QStringLiteral("\n## "), from + 1);
    QStringList commands;
    QString pending;
    const QStringList lines = text.mid(from, to - from).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // A command begins at the start of a line with one of these two prefixes; prose, code
        // fences and indented lines are passed over. While a command is pending, the next line is
        // taken whatever it holds.
        if (!pending.isEmpty() || line.startsWith(QLatin1String("curl "))
            || line.startsWith(QLatin1String("scripts/send-alert.sh"))) {
            pending += line;
            // Joins continued lines as the shell would: "curl -X POST \" followed by "  URL"
            // becomes "curl -X POST   URL". A space after the backslash would end the command
            // early.
            if (pending.endsWith(QLatin1Char('\\'))) {
                pending.chop(1);
                continue;
            }
            commands << pending;
            pending.clear();
        }
    }
    // Without a minimum, a README whose layout no longer fits the parser would pass with nothing
    // run.
    QVERIFY2(commands.size() >= 12, qPrintable(commands.join(QLatin1Char('\n'))));

    const QString port = QString::number(m_sandbox.port(QStringLiteral("control")));
    QString initid;
    for (QString command : qAsConst(commands)) {
        if (command.contains(QLatin1String("INITID"))) {
            // The id is looked up at the first command that needs it, after the earlier ones have
            // run, and then kept for the later ones.
            if (initid.isEmpty()) {
                const QJsonArray alerts
                    = QJsonDocument::fromJson(m_sandbox.control("GET", QStringLiteral("/cloud/alerts")).body)
                          .array();
                QVERIFY(!alerts.isEmpty());
                initid = alerts.first()[QLatin1String("initid")].toString();
            }
            command.replace(QLatin1String("INITID"), initid);
        }
        command.replace(QLatin1String("127.0.0.1:27190"), QStringLiteral("127.0.0.1:") + port);
        QProcess shell;
        shell.setWorkingDirectory(QStringLiteral(SENTREL_SOURCE_DIR));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Commands whose text holds no address cannot be changed by the replacement above, so the
        // port is also passed through the environment.
        environment.insert(QStringLiteral("SENTREL_CONTROL_PORT"), port);
        shell.setProcessEnvironment(environment);
        // The status too: a command that prints nothing may still have been refused.
        const bool curl = command.startsWith(QLatin1String("curl "));
        // curl exits with 0 on an HTTP error, so it is made to print the status on a line of its
        // own after the body: "[]" becomes "[]", then "200". The option goes at the very end, so a
        // README curl command ending in a pipe would hand it to the wrong program.
        shell.start(QStringLiteral("bash"),
            { QStringLiteral("-c"), curl ? command + QStringLiteral(" -w '\\n%{http_code}'") : command });
        QVERIFY(shell.waitForFinished(15000));
        const QString output = QString::fromUtf8(shell.readAllStandardOutput());
        QVERIFY2(shell.exitCode() == 0,
            qPrintable(command + QStringLiteral("\n") + QString::fromUtf8(shell.readAllStandardError())));
        if (curl) {
            // Takes the last line of the output; text that is no number converts to 0 and fails
            // the range check.
            const int status = output.section(QLatin1Char('\n'), -1).toInt();
            QVERIFY2(status >= 200 && status < 300, qPrintable(command + QStringLiteral(" -> ") + output));
        }
    }
}

// No window system is needed: QImage decodes without a GUI application.
QTEST_GUILESS_MAIN(TestSandboxServices)
#include "tst_sandboxservices.moc"
