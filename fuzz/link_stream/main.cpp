// The link's receive path (link/clientcomm, link/BigAES): bytes from the client handler, delivered
// in any split, through the key exchange, the frame reader and the cipher into frames handed on.
//
// Input: one byte of options, one byte N, N split lengths (each byte + 1), then the payload.
// - Raw (option bit 0 clear): the payload is what the handler sends after the session key message
//   (bit 1 set) or instead of it. Only crashes, leaks and undefined behaviour count.
// - Frames (bit 0 set): the payload, cut at line feeds, is the texts of frames as the handler sends
//   them: an empty text is the pulse, any other a JSON signal carrying the text and its position.
//   Each is enciphered under the session key and sent behind its length header. Every frame must be
//   handed on once, in order, and nothing else: none twice, none made of the bytes of two others.
// Bit 2 lets the event loop run after each read, so frames are handed on while others still arrive.
#define SENTREL_FUZZ_QT_LEAKS // the input reaches Qt's JSON reader

#include "link/clientcomm.h"
#include "support/FuzzSupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

const QByteArray linkKey = QByteArrayLiteral("3F2A9C41D07B6E58A1C3E9F0B2D4867A");
const QByteArray linkIv = QByteArrayLiteral("9E41B7C2D05A3F68");
const QByteArray sessionKey = QByteArrayLiteral("k0K1k2K3k4K5k6K7k8K9kaKbkcKdkeKf");

QByteArray frameText(int position, const QByteArray &text)
{
    const QJsonObject signal { { QStringLiteral("signalType"), QStringLiteral("alreadyLoggedIn") },
        { QStringLiteral("clientID"),
            QString(QString::number(position) + QLatin1Char(':') + QString::fromLatin1(text)) } };
    return QJsonDocument(signal).toJson(QJsonDocument::Compact);
}

// The frame timer runs with no pause: a turn of the loop hands on what is due, a few turns everything.
void runEvents(int turns)
{
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents();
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
    const QByteArray input = FuzzSupport::bytes(data, size);
    if (input.size() < 2)
        return 0;
    const int options = quint8(input.at(0));
    const bool framed = options & 1;
    const bool sendKey = framed || (options & 2);
    const bool runBetweenReads = options & 4;
    const int splitCount = qMin(int(quint8(input.at(1))), input.size() - 2);
    QVector<int> splits;
    for (int i = 0; i < splitCount; ++i)
        splits << int(quint8(input.at(2 + i))) + 1;
    const QByteArray payload = input.mid(2 + splitCount);

    BigAES cipher;
    QByteArray stream = sendKey ? cipher.Encrypt(sessionKey, linkKey, linkIv) : QByteArray();
    QStringList sent;
    if (framed) {
        const QList<QByteArray> texts = payload.split('\n');
        for (int i = 0; i < texts.size(); ++i) {
            const bool pulse = texts.at(i).isEmpty();
            const QByteArray body = cipher.Encrypt(
                pulse ? clientcomm::pingText : frameText(i, texts.at(i)), sessionKey, linkIv);
            stream += QByteArray::number(body.size()) + body;
            sent << (pulse
                    ? QStringLiteral("pulse")
                    : QString(QString::number(i) + QLatin1Char(':') + QString::fromLatin1(texts.at(i))));
        }
    } else {
        stream += payload;
    }

    auto *link = new clientcomm(nullptr, QStringLiteral("127.0.0.1:9"), linkKey, linkIv);
    link->setFramePause(0);
    QStringList handed;
    QObject::connect(link, &clientcomm::clientIdChanged, [&handed](const QString &id) { handed << id; });
    QObject::connect(link, &clientcomm::clearError, [&handed] { handed << QStringLiteral("pulse"); });

    int at = 0;
    for (int i = 0; at < stream.size(); ++i) {
        const int length = splits.isEmpty() ? stream.size() : splits.at(i % splits.size());
        link->receiveBytes(stream.mid(at, length));
        at += length;
        if (runBetweenReads)
            runEvents(1);
    }
    runEvents(4);
    delete link;

    if (framed && handed != sent) {
        FuzzSupport::fail("the frames handed on are not those sent, each once and in order",
            QStringLiteral("sent:   ") + sent.join(QStringLiteral(" | ")) + QStringLiteral("\nhanded: ")
                + handed.join(QStringLiteral(" | ")));
    }
    return 0;
}
