// The chat service's answers (chat/pubnub_qt, chat/JsonSplit): one reply, with an HTTP status, as the
// answer to a subscribe, to a history and to a publish. The client's own transaction code takes them
// from a network manager that answers by itself.
//
// Input: one byte picks the status, one the history's count (and whether it asked for timetokens);
// the rest is the body. What the client relies on: a history never gives more messages than asked,
// every timetoken given is digits only, the subscribe position moves on only to a timetoken, and
// JsonSplit's pieces are the reply's own bytes, in order.
#define SENTREL_FUZZ_QT_LEAKS // the input reaches Qt's JSON reader

#include "chat/JsonSplit.h"
#include "chat/pubnub_qt.h"
#include "support/FuzzSupport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace {

// A finished reply with the status and body given, as the network would hand it over.
class CannedReply : public QNetworkReply
{
public:
    CannedReply(const QNetworkRequest &request, QNetworkAccessManager::Operation operation, int status,
        const QByteArray &body, QObject *parent)
        : QNetworkReply(parent)
        , m_body(body)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setFinished(true);
        // Never from inside the call that started the transaction, as the network does it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                emit readyRead();
                emit finished();
            },
            Qt::QueuedConnection);
    }

    void abort() override { }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_body.size() - m_read + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 length = qMin<qint64>(maxSize, m_body.size() - m_read);
        memcpy(data, m_body.constData() + m_read, size_t(length));
        m_read += length;
        return length;
    }

private:
    QByteArray m_body;
    qint64 m_read = 0;
};

class CannedNetwork : public QNetworkAccessManager
{
public:
    int status = 200;
    QByteArray body;

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request, QIODevice *) override
    {
        return new CannedReply(request, operation, status, body, this);
    }
};

pubnub_res finish(pubnub_qt &client, pubnub_res started)
{
    if (started != PNR_STARTED)
        FuzzSupport::fail("a transaction did not start");
    pubnub_res result = PNR_STARTED;
    QEventLoop loop;
    QObject::connect(&client, &pubnub_qt::outcome, &loop, [&](pubnub_res outcome) {
        result = outcome;
        loop.quit();
    });
    loop.exec();
    return result;
}

bool digitsOnly(const QString &text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

void checkTokens(const QVector<pubnub_message> &messages)
{
    for (const pubnub_message &message : messages) {
        if (!digitsOnly(message.timetoken))
            FuzzSupport::fail("a message came with a timetoken that is not digits", message.timetoken);
    }
}

// Each piece must be the next stretch of the reply's own bytes.
void checkPieces(const QByteArray &body, const QList<QByteArray> &pieces)
{
    int from = 0;
    for (const QByteArray &piece : pieces) {
        const int at = body.indexOf(piece, from);
        if (piece.isEmpty() || at < 0)
            FuzzSupport::fail("JsonSplit gave a piece that is not the reply's next bytes");
        from = at + piece.size();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::application<QCoreApplication>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::application<QCoreApplication>();
    if (size < 2)
        return 0;
    static const int statuses[] = { 200, 200, 200, 200, 400, 403, 413, 500 };
    CannedNetwork network;
    network.status = statuses[data[0] % 8];
    const unsigned count = data[1] % 128;
    const bool tokens = data[1] & 128;
    network.body = FuzzSupport::bytes(data + 2, size - 2);

    QList<QPair<QByteArray, QByteArray>> members;
    JsonSplit::members(network.body, &members);
    QList<QByteArray> values;
    for (const auto &member : qAsConst(members))
        values << member.second;
    checkPieces(network.body, values);
    QList<QByteArray> elements;
    JsonSplit::elements(network.body, &elements);
    checkPieces(network.body, elements);

    pubnub_qt client(QStringLiteral("pub-key"), QStringLiteral("sub-key"));
    client.set_network(&network);
    client.set_origin(QStringLiteral("http://chat.invalid"));
    client.set_uuid(QStringLiteral("fuzz"));

    // A handshake, then the subscribe that continues from it.
    for (int round = 0; round < 2; ++round) {
        const QString before = client.timetoken();
        const pubnub_res result = finish(client, client.subscribe(QStringLiteral("channel")));
        if (result != PNR_OK && client.timetoken() != before)
            FuzzSupport::fail("a failed subscribe moved the position");
        if (!digitsOnly(client.timetoken()) || client.timetoken().isEmpty())
            FuzzSupport::fail("the subscribe position is no timetoken", client.timetoken());
        checkTokens(client.get_all_with_tokens());
    }

    finish(client, client.history(QStringLiteral("channel"), QString(), count, tokens));
    const QVector<pubnub_message> history = client.get_all_with_tokens();
    if (history.size() > int(qBound(1U, count, 100U)))
        FuzzSupport::fail("a history gave more messages than were asked for");
    checkTokens(history);

    finish(client, client.publish(QStringLiteral("channel"), QStringLiteral("{\"text\":\"fuzz\"}")));
    return 0;
}
