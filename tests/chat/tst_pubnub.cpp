// The chat client against the sandbox's chat service and against small peers that misbehave.
#include "ChatFixture.h"
#include "FixedPeer.h"
#include "cloud/NetworkAccess.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using namespace ChatFixture;

namespace {

QString newChannel()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString chatMessage(const QString &name, const QString &text)
{
    return QString::fromUtf8(QJsonDocument(
        QJsonObject { { QStringLiteral("clientname"), name }, { QStringLiteral("messagetxt"), text },
            { QStringLiteral("timestamp"), QStringLiteral("2026-12-15T14:05:00Z") } })
                                 .toJson(QJsonDocument::Compact));
}

} // namespace

class TestPubnub : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void conversation();
    void textsTravelAsTyped_data();
    void textsTravelAsTyped();
    void failures_data();
    void failures();
    void oneTransactionAtATime();
    void failedSubscribeKeepsPosition();
    void keysStayOutOfTheLog();
    void tlsTrustIsTheClients();
    void historyKeepsWhatWasAskedFor();

private:
    // A client of the sandbox with the installation's keys, a valid authorisation key and this id.
    void setUp(pubnub_qt &client, const QString &uuid)
    {
        client.set_origin(m_sandbox.chatOrigin());
        client.set_auth(authKey());
        client.set_uuid(uuid);
    }

    SandboxProcess m_sandbox;
};

void TestPubnub::initTestCase()
{
    QVERIFY(!publishKey().isEmpty() && !subscribeKey().isEmpty());
    QVERIFY(m_sandbox.start({ QStringLiteral("--chat-hold"), QStringLiteral("2") }));
}

// Handshake, long poll from its position, a message from another client received, history oldest
// first, leave, and a fresh handshake after it: what the service saw of each step.
void TestPubnub::conversation()
{
    const QString channel = newChannel();
    pubnub_qt reader(publishKey(), subscribeKey());
    pubnub_qt writer(publishKey(), subscribeKey());
    setUp(reader, QStringLiteral("reader-id"));
    setUp(writer, QStringLiteral("writer-id"));
    const int since = requestTotal(m_sandbox);

    QCOMPARE(finish(reader, reader.subscribe(channel)), PNR_OK);
    QVERIFY(reader.get_all().isEmpty());
    const QString position = reader.timetoken();
    QCOMPARE(position.size(), 17);

    // The long poll is held until the writer publishes.
    const QString first = chatMessage(QStringLiteral("Writer"), QStringLiteral("first"));
    QSignalSpy received(&reader, &pubnub_qt::outcome);
    QCOMPARE(reader.subscribe(channel), PNR_STARTED);
    QTest::qWait(300);
    QVERIFY(reader.in_progress());
    QCOMPARE(finish(writer, writer.publish(channel, first)), PNR_OK);
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).value<pubnub_res>(), PNR_OK);
    QCOMPARE(reader.get_all(), QStringList { first });
    QVERIFY(reader.get_all().isEmpty()); // taken once
    QVERIFY(reader.timetoken() > position);

    // Nothing published: the hold time ends with no message, the position stays usable.
    QCOMPARE(finish(reader, reader.subscribe(channel)), PNR_OK);
    QVERIFY(reader.get_all().isEmpty());

    const QString second = chatMessage(QStringLiteral("Writer"), QStringLiteral("second"));
    QCOMPARE(finish(writer, writer.publish(channel, second)), PNR_OK);
    QCOMPARE(finish(reader, reader.history(channel, QString(), 100)), PNR_OK);
    QCOMPARE(reader.get_all(), (QStringList { first, second }));
    QCOMPARE(finish(reader, reader.history(channel, QString(), 1)), PNR_OK);
    QCOMPARE(reader.get_all(), QStringList { second });

    QCOMPARE(finish(reader, reader.leave(channel)), PNR_OK);
    QCOMPARE(finish(reader, reader.subscribe(channel)), PNR_OK);

    QJsonArray seen;
    for (const QJsonValue &entry : requestsSince(m_sandbox, since)) {
        if (entry[QLatin1String("uuid")].toString() == QLatin1String("reader-id"))
            seen.append(entry);
    }
    const QStringList kinds { QStringLiteral("subscribe"), QStringLiteral("subscribe"),
        QStringLiteral("subscribe"), QStringLiteral("history"), QStringLiteral("history"),
        QStringLiteral("leave"), QStringLiteral("subscribe") };
    QCOMPARE(seen.size(), kinds.size());
    for (int i = 0; i < kinds.size(); ++i) {
        const QJsonObject entry = seen.at(i).toObject();
        QCOMPARE(entry[QLatin1String("kind")].toString(), kinds.at(i));
        QCOMPARE(entry[QLatin1String("channel")].toString(), channel);
        QVERIFY(entry[QLatin1String("authorized")].toBool());
        QVERIFY(!entry[QLatin1String("pnsdk")].toString().isEmpty());
        QCOMPARE(entry[QLatin1String("status")].toInt(), 200);
    }
    QVERIFY(!seen.at(0).toObject().contains(QLatin1String("tt"))); // handshake
    QCOMPARE(seen.at(1)[QLatin1String("tt")].toString(), position);
    QCOMPARE(seen.at(1)[QLatin1String("tr")].toString(), QStringLiteral("1"));
    QVERIFY(seen.at(2)[QLatin1String("tt")].toString() > position);
    QVERIFY(!seen.at(6).toObject().contains(QLatin1String("tt"))); // after the leave: a handshake

    const QJsonArray published = messagesOn(m_sandbox, channel);
    QCOMPARE(published.size(), 2);
    QCOMPARE(published.at(0)[QLatin1String("uuid")].toString(), QStringLiteral("writer-id"));
}

// Whatever a person types reaches the service and comes back unchanged, in one path segment.
void TestPubnub::textsTravelAsTyped_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("URL delimiters") << QStringLiteral("a/b?c=d&e#f %41 +g;h,i:j@k");
    QTest::newRow("markup and quotes") << QStringLiteral("<b>\"bold\"</b> 'x' \\ back");
    QTest::newRow("beyond ASCII") << QStringLiteral("Grüße – 日本語 \U0001F600");
    QTest::newRow("control characters") << QStringLiteral("line1\nline2\ttab");
}

void TestPubnub::textsTravelAsTyped()
{
    QFETCH(QString, text);
    const QString channel = newChannel();
    const QString message = chatMessage(QStringLiteral("Name / with ? marks"), text);
    pubnub_qt reader(publishKey(), subscribeKey());
    pubnub_qt writer(publishKey(), subscribeKey());
    setUp(reader, QStringLiteral("reader-id"));
    setUp(writer, QStringLiteral("writer / id?"));

    QCOMPARE(finish(reader, reader.subscribe(channel)), PNR_OK);
    QCOMPARE(finish(writer, writer.publish(channel, message)), PNR_OK);
    QCOMPARE(finish(reader, reader.subscribe(channel)), PNR_OK);
    QCOMPARE(reader.get_all(), QStringList { message });

    const QJsonArray published = messagesOn(m_sandbox, channel);
    QCOMPARE(published.size(), 1);
    QCOMPARE(published.at(0)[QLatin1String("message")][QLatin1String("messagetxt")].toString(), text);
    QCOMPARE(published.at(0)[QLatin1String("uuid")].toString(), QStringLiteral("writer / id?"));
}

// Each way a transaction can fail, and the result the caller gets for it.
void TestPubnub::failures_data()
{
    QTest::addColumn<QString>("peer"); // sandbox, reply (FixedPeer with the bytes), silent, refused
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("publishKey"); // empty: the installation's
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("httpStatus");

    const QString ok = authKey();
    const QString sandbox = QStringLiteral("sandbox");
    const QString replying = QStringLiteral("reply");
    const QString refused = QStringLiteral("refused");
    const QString silent = QStringLiteral("silent");
    const QString subscribe = QStringLiteral("subscribe");
    const QString history = QStringLiteral("history");
    const QString publish = QStringLiteral("publish");
    const QString wrongAuth = QStringLiteral("sys-other-0009");
    for (const char *op : { "subscribe", "history", "publish", "leave" }) {
        QTest::addRow("wrong authorisation key, %s", op)
            << sandbox << QByteArray() << QString() << wrongAuth << QString::fromLatin1(op)
            << int(PNR_HTTP_ERROR) << 403;
    }
    QTest::newRow("upper-case system id as authorisation key")
        << sandbox << QByteArray() << QString() << QStringLiteral("SYS-DEMO-0001") << subscribe
        << int(PNR_HTTP_ERROR) << 403;
    QTest::newRow("wrong publish key")
        << sandbox << QByteArray() << QStringLiteral("pub-c-00000000-0000-0000-0000-000000000000") << ok
        << publish << int(PNR_PUBLISH_FAILED) << 400;
    QTest::newRow("unparsable subscribe body")
        << replying << FixedPeer::http("200 OK", "{\"t\":{\"t\":\"1797") << QString() << ok << subscribe
        << int(PNR_FORMAT_ERROR) << 200;
    QTest::newRow("subscribe body without a timetoken")
        << replying << FixedPeer::http("200 OK", "{\"m\":[]}") << QString() << ok << subscribe
        << int(PNR_FORMAT_ERROR) << 200;
    QTest::newRow("unparsable history body") << replying << FixedPeer::http("200 OK", "<html>busy</html>")
                                             << QString() << ok << history << int(PNR_FORMAT_ERROR) << 200;
    QTest::newRow("unparsable publish body") << replying << FixedPeer::http("200 OK", "Sent") << QString()
                                             << ok << publish << int(PNR_FORMAT_ERROR) << 200;
    QTest::newRow("refused connection, subscribe")
        << refused << QByteArray() << QString() << ok << subscribe << int(PNR_CONNECT_FAILED) << 0;
    QTest::newRow("refused connection, publish")
        << refused << QByteArray() << QString() << ok << publish << int(PNR_CONNECT_FAILED) << 0;
    QTest::newRow("no answer to a subscribe")
        << silent << QByteArray() << QString() << ok << subscribe << int(PNR_TIMEOUT) << 0;
    QTest::newRow("no answer to a publish")
        << silent << QByteArray() << QString() << ok << publish << int(PNR_TIMEOUT) << 0;
}

void TestPubnub::failures()
{
    QFETCH(QString, peer);
    QFETCH(QByteArray, reply);
    QFETCH(QString, publishKey);
    QFETCH(QString, auth);
    QFETCH(QString, operation);
    QFETCH(int, expected);
    QFETCH(int, httpStatus);

    FixedPeer fixed(reply);
    QString origin = m_sandbox.chatOrigin();
    if (peer == QLatin1String("reply") || peer == QLatin1String("silent")) {
        origin = fixed.origin();
    } else if (peer == QLatin1String("refused")) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        origin = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    }

    pubnub_qt client(publishKey.isEmpty() ? ChatFixture::publishKey() : publishKey, subscribeKey());
    client.set_origin(origin);
    client.set_auth(auth);
    client.set_uuid(QStringLiteral("failing-id"));
    // Short limits: a silent peer ends the transaction soon, by the subscribe's limit or the others'.
    client.set_transaction_timeouts(2000, 700);
    const QString channel = newChannel();
    const QString message = chatMessage(QStringLiteral("Someone"), QStringLiteral("hello"));

    QElapsedTimer timer;
    timer.start();
    pubnub_res started = PNR_OK;
    if (operation == QLatin1String("subscribe"))
        started = client.subscribe(channel);
    else if (operation == QLatin1String("history"))
        started = client.history(channel);
    else if (operation == QLatin1String("publish"))
        started = client.publish(channel, message);
    else
        started = client.leave(channel);
    QCOMPARE(started, PNR_STARTED);
    QCOMPARE(int(finish(client, started)), expected);
    QCOMPARE(client.last_http_code(), httpStatus);
    QVERIFY(!client.in_progress());
    if (peer == QLatin1String("silent")) {
        QCOMPARE(fixed.requests(), 1);
        // Each by its own limit (timers may fire a little early).
        if (operation == QLatin1String("subscribe"))
            QVERIFY2(timer.elapsed() >= 1800, qPrintable(QString::number(timer.elapsed())));
        else
            QVERIFY2(timer.elapsed() >= 600 && timer.elapsed() < 1800,
                qPrintable(QString::number(timer.elapsed())));
    }
    // Nothing got through to the service's channel.
    QVERIFY(messagesOn(m_sandbox, channel).isEmpty());
}

// While a transaction runs every other call is refused; a cancel ends it at once, and the client
// can go on.
void TestPubnub::oneTransactionAtATime()
{
    FixedPeer silent;
    pubnub_qt client(publishKey(), subscribeKey());
    client.set_origin(silent.origin());
    client.set_auth(authKey());
    client.set_uuid(QStringLiteral("busy-id"));
    const QString channel = newChannel();

    QCOMPARE(client.subscribe(channel), PNR_STARTED);
    QCOMPARE(client.subscribe(channel), PNR_IN_PROGRESS);
    QCOMPARE(client.history(channel), PNR_IN_PROGRESS);
    QCOMPARE(client.publish(channel, QStringLiteral("{}")), PNR_IN_PROGRESS);
    QCOMPARE(client.leave(channel), PNR_IN_PROGRESS);
    QTRY_COMPARE(silent.requests(), 1);

    QList<pubnub_res> outcomes;
    connect(&client, &pubnub_qt::outcome, this, [&outcomes](pubnub_res res) { outcomes.append(res); });
    client.cancel();
    QCOMPARE(outcomes, QList<pubnub_res> { PNR_CANCELLED }); // reported before cancel returns
    QVERIFY(!client.in_progress());

    client.set_origin(m_sandbox.chatOrigin());
    QCOMPARE(finish(client, client.subscribe(channel)), PNR_OK);
    QTest::qWait(100);
    QCOMPARE(outcomes.size(), 2); // the cancelled transaction reported only once
}

// A subscription that fails in an outage keeps its position: what was published meanwhile comes
// with the next successful one.
void TestPubnub::failedSubscribeKeepsPosition()
{
    const QString channel = newChannel();
    pubnub_qt reader(publishKey(), subscribeKey());
    setUp(reader, QStringLiteral("outage-reader"));
    QCOMPARE(finish(reader, reader.subscribe(channel)), PNR_OK);
    const QString position = reader.timetoken();

    QSignalSpy outcomes(&reader, &pubnub_qt::outcome);
    QCOMPARE(reader.subscribe(channel), PNR_STARTED);
    QTest::qWait(300); // held at the service
    QCOMPARE(m_sandbox.control("POST", QStringLiteral("/chat/outage?seconds=1.5")).status, 200);
    QTRY_COMPARE(outcomes.size(), 1);
    const auto dropped = outcomes.at(0).at(0).value<pubnub_res>();
    QVERIFY2(dropped != PNR_OK && dropped != PNR_STARTED, qPrintable(pubnub_res_2_string(dropped)));
    const QString missed = chatMessage(QStringLiteral("Control"), QStringLiteral("during the outage"));
    QCOMPARE(
        m_sandbox.control("POST", QStringLiteral("/chat/publish?channel=") + channel, missed.toUtf8()).status,
        200);
    QCOMPARE(reader.timetoken(), position);

    QTest::qWait(1600);
    QCOMPARE(finish(reader, reader.subscribe(channel)), PNR_OK);
    QCOMPARE(reader.get_all(), QStringList { missed });
}

// A service that answers a history with far more than was asked: only the newest asked for are kept.
void TestPubnub::historyKeepsWhatWasAskedFor()
{
    // Joined once: appending through the string builder reserves the exact size each time, which
    // copies the whole list at every step under the address sanitizer's allocator.
    QByteArrayList parts;
    parts.reserve(100000);
    for (int i = 0; i < 100000; ++i)
        parts << "{\"n\":" + QByteArray::number(i) + '}';
    const QByteArray items = parts.join(',');
    FixedPeer peer(FixedPeer::http("200 OK", "[[" + items + "],1,2]"));
    pubnub_qt client(publishKey(), subscribeKey());
    client.set_origin(peer.origin());
    client.set_auth(authKey());
    QCOMPARE(finish(client, client.history(QStringLiteral("many"), QString(), 100)), PNR_OK);
    const QStringList kept = client.get_all();
    QCOMPARE(kept.size(), 100);
    QCOMPARE(kept.first(), QStringLiteral("{\"n\":99900}"));
    QCOMPARE(kept.last(), QStringLiteral("{\"n\":99999}"));
}

// The keys and the authorisation key travel, but never into the log, also when a request fails.
void TestPubnub::keysStayOutOfTheLog()
{
    LogCapture log;
    const QString channel = newChannel();
    pubnub_qt client(publishKey(), subscribeKey());
    setUp(client, QStringLiteral("logging-id"));
    QCOMPARE(finish(client, client.subscribe(channel)), PNR_OK);
    QCOMPARE(finish(client, client.publish(channel, QStringLiteral("{\"a\":1}"))), PNR_OK);
    QCOMPARE(finish(client, client.history(channel)), PNR_OK);
    client.set_auth(QStringLiteral("sys-wrong-secret"));
    QCOMPARE(finish(client, client.publish(channel, QStringLiteral("{\"a\":2}"))), PNR_HTTP_ERROR);
    QCOMPARE(finish(client, client.subscribe(channel)), PNR_HTTP_ERROR);

    QVERIFY(log.contains(QStringLiteral("PN"))); // failures are logged
    for (const QString &secret :
        { publishKey(), subscribeKey(), authKey(), QStringLiteral("sys-wrong-secret") })
        QVERIFY2(!log.contains(secret), qPrintable(secret));
}

// Over HTTPS the peer is verified with the client's trust: the system's CAs plus the installation's
// CA file. The sandbox's cloud port stands in for a TLS peer (it answers 404 to chat paths).
void TestPubnub::tlsTrustIsTheClients()
{
    const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(m_sandbox.port(QStringLiteral("api")));
    for (const bool trusted : { false, true }) {
        NetworkAccess::setCaFile(trusted ? m_sandbox.caFile() : QString());
        pubnub_qt client(publishKey(), subscribeKey());
        setUp(client, QStringLiteral("tls-id"));
        client.set_origin(origin);
        QCOMPARE(
            finish(client, client.subscribe(newChannel())), trusted ? PNR_HTTP_ERROR : PNR_CONNECT_FAILED);
        QCOMPARE(client.last_http_code(), trusted ? 404 : 0);
    }
    NetworkAccess::setCaFile(QString());
}

QTEST_GUILESS_MAIN(TestPubnub)
#include "tst_pubnub.moc"
