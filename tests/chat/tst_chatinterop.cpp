// Our chat client and the official JavaScript client on one channel of the sandbox's chat service:
// each reads what the other publishes, live and from the history.
#include "ChatFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

using namespace ChatFixture;

// Runs one conversation between two Qt clients and a Node script over a sandbox started for it,
// then checks it from three sides. The script has to report that it is subscribed, and the Qt
// reader has to hold a position, before the Qt writer publishes. The reader then collects that
// message and the script's answer, live and from the history. After that the script's own events
// are read to their end, and last the sandbox's request log shows which calls the script made.
class TestChatInterop : public QObject
{
    Q_OBJECT

private slots:
    void bothDirectionsOnOneChannel();

private:
    // The next JSON line the script writes, within the time limit; an empty object when none came.
    QJsonObject nextEvent(QProcess &node, int limitMs)
    {
        QElapsedTimer timer;
        timer.start();
        // Waits in slices of 100 ms so that the script's exit or the time limit ends the loop
        // soon. A line already buffered is taken without waiting, even when the script has exited.
        while (!node.canReadLine() && node.state() == QProcess::Running && timer.elapsed() < limitMs)
            node.waitForReadyRead(100);
        if (!node.canReadLine())
            return {};
        const QByteArray line = node.readLine();
        m_nodeLines.append(QString::fromUtf8(line.trimmed()));
        // A line that is not a JSON object also gives an empty object, which callers take for the
        // end of events; its text stays in m_nodeLines.
        return QJsonDocument::fromJson(line).object();
    }

    // The lines read so far, shown as the failure text if the script ends badly.
    QStringList m_nodeLines;
};

void TestChatInterop::bothDirectionsOnOneChannel()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        QSKIP("node is not installed, so the official JavaScript client cannot run: interop not checked");
    // Set by scripts/test.sh when npm could not install the client (no registry): a stated gap,
    // never a silent one.
    const QByteArray unavailable = qgetenv("SENTREL_CHAT_INTEROP_SKIP");
    // Unset and set but empty count the same here; any other value is shown as the reason for
    // skipping.
    if (!unavailable.isEmpty())
        QSKIP(unavailable.constData());
    const QDir interop(QStringLiteral(SENTREL_INTEROP_DIR));
    QVERIFY2(QFileInfo::exists(interop.filePath(QStringLiteral("node_modules/pubnub/package.json"))),
        "the official client is not installed: run 'npm ci' in tests/chat/interop (scripts/test.sh does)");

    SandboxProcess sandbox;
    QVERIFY(sandbox.start({ QStringLiteral("--chat-hold"), QStringLiteral("5") }));
    // A new channel for each run, so that the history can be expected to hold exactly two
    // messages.
    const QString channel = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const int since = requestTotal(sandbox);

    QProcess script;
    script.setWorkingDirectory(interop.path());
    // Only standard output is parsed as events; the script's error output goes straight to the
    // test's own.
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(node,
        { interop.filePath(QStringLiteral("interop.js")),
            QStringLiteral("127.0.0.1:%1").arg(sandbox.port(QStringLiteral("chat"))), publishKey(),
            subscribeKey(), authKey(), channel });
    QVERIFY(script.waitForStarted(10000));
    QCOMPARE(nextEvent(script, 30000)[QLatin1String("event")].toString(), QStringLiteral("subscribed"));

    pubnub_qt reader(publishKey(), subscribeKey());
    pubnub_qt writer(publishKey(), subscribeKey());
    for (auto *client : { &reader, &writer }) {
        client->set_origin(sandbox.chatOrigin());
        client->set_auth(authKey());
    }
    reader.set_uuid(QStringLiteral("qt-reader"));
    // The script's events are later filtered by this publisher id, which keeps its own answer out
    // of `received`.
    writer.set_uuid(QStringLiteral("qt-writer"));
    // The first subscribe only fixes the reader's position and brings no messages. Done after the
    // publish, it could place the reader behind the message.
    QCOMPARE(finish(reader, reader.subscribe(channel)), PNR_OK);

    // The slash, the markup characters and the non-ASCII text must survive a publish that carries
    // the message in the URL path.
    const QJsonObject ours { { QStringLiteral("clientname"), QStringLiteral("Qt Desk / Front") },
        { QStringLiteral("messagetxt"), QStringLiteral("Door 3 is <locked> & safe – ✓") },
        { QStringLiteral("timestamp"), QStringLiteral("2026-12-15T14:05:00Z") } };
    const QString oursText = QString::fromUtf8(QJsonDocument(ours).toJson(QJsonDocument::Compact));
    QCOMPARE(finish(writer, writer.publish(channel, oursText)), PNR_OK);

    // Our reader follows the channel until the JavaScript client's answer comes by.
    QStringList live;
    QElapsedTimer timer;
    timer.start();
    // A poll may bring no message, one or both, so polls repeat until two are in. The 30 s are
    // checked only between polls; one begun just before the limit can add its own 20 s.
    while (live.size() < 2 && timer.elapsed() < 30000) {
        QCOMPARE(finish(reader, reader.subscribe(channel), 20000), PNR_OK);
        live += reader.get_all();
    }
    QCOMPARE(live.size(), 2);
    QCOMPARE(live.at(0), oursText);
    const QJsonObject answer = QJsonDocument::fromJson(live.at(1).toUtf8()).object();
    QCOMPARE(answer[QLatin1String("clientname")].toString(), QStringLiteral("Node Client"));
    QCOMPARE(answer[QLatin1String("messagetxt")].toString(),
        QStringLiteral("answer to ") + ours[QLatin1String("messagetxt")].toString());

    QCOMPARE(finish(reader, reader.history(channel)), PNR_OK);
    QCOMPARE(reader.get_all(), (QStringList { oursText, live.at(1) }));

    // What the JavaScript client saw: our message live, then both in the history, oldest first.
    QJsonObject received;
    QJsonObject history;
    for (QJsonObject event = nextEvent(script, 30000); !event.isEmpty(); event = nextEvent(script, 30000)) {
        const QString kind = event[QLatin1String("event")].toString();
        if (kind == QLatin1String("message")
            && event[QLatin1String("publisher")].toString() == QLatin1String("qt-writer"))
            received = event;
        else if (kind == QLatin1String("history"))
            history = event;
        else if (kind == QLatin1String("done") || kind == QLatin1String("error"))
            break;
    }
    QVERIFY(script.waitForFinished(15000));
    QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0,
        qPrintable(m_nodeLines.join(QLatin1Char('\n'))));
    // Compared as objects, so the script may write the keys in another order; the reader's copy
    // above had to match as text.
    QCOMPARE(received[QLatin1String("message")].toObject(), ours);
    QCOMPARE(received[QLatin1String("channel")].toString(), channel);
    const QJsonArray read = history[QLatin1String("messages")].toArray();
    QCOMPARE(read.size(), 2);
    QCOMPARE(read.at(0).toObject(), ours);
    QCOMPARE(read.at(1).toObject(), answer);

    // The JavaScript client took the same path through the service as ours: a handshake, long polls
    // from the position given, a heartbeat, the history and a leave.
    QStringList kinds;
    // "none" means no subscribe was seen, which an empty `tt` could not tell apart, and it fails
    // the check after the loop.
    QString firstPosition = QStringLiteral("none");
    bool longPoll = false;
    for (const QJsonValue &entry : requestsSince(sandbox, since)) {
        if (entry[QLatin1String("uuid")].toString() != QLatin1String("node-interop"))
            continue;
        QCOMPARE(entry[QLatin1String("status")].toInt(), 200);
        const QString kind = entry[QLatin1String("kind")].toString();
        kinds.append(kind);
        if (kind != QLatin1String("subscribe"))
            continue;
        // The first subscribe gives firstPosition; each later one with a nonzero position sets
        // longPoll anew, so the last decides. With `tt` "0" and then a 17-digit `tt` with `tr`
        // "1", the results are "0" and true.
        const QString tt = entry[QLatin1String("tt")].toString();
        if (firstPosition == QLatin1String("none"))
            firstPosition = tt;
        else if (!tt.isEmpty() && tt != QLatin1String("0"))
            longPoll = entry[QLatin1String("tr")].toString() == QLatin1String("1");
    }
    QVERIFY2(firstPosition.isEmpty() || firstPosition == QLatin1String("0"), qPrintable(firstPosition));
    QVERIFY2(longPoll, qPrintable(kinds.join(QLatin1Char(' '))));
    for (const char *kind : { "heartbeat", "publish", "history", "leave" })
        QVERIFY2(kinds.contains(QLatin1String(kind)), kind);
}

QTEST_GUILESS_MAIN(TestChatInterop)
#include "tst_chatinterop.moc"
