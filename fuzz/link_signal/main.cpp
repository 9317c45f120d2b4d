// The server's signals (link/clientcomm parseSignal, records/AlertRecords): the deciphered text of one
// frame into a signal and, for an alert, the alert record. The input is that text; it goes through
// the link's own receive path as one whole frame behind the session key.
//
// An "alert" signal must be handed on once, as the record the alert's payload makes.
#define SENTREL_FUZZ_QT_LEAKS // the input reaches Qt's JSON reader

#include "link/clientcomm.h"
#include "support/FuzzSupport.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QByteArray linkKey = QByteArrayLiteral("3F2A9C41D07B6E58A1C3E9F0B2D4867A");
const QByteArray linkIv = QByteArrayLiteral("9E41B7C2D05A3F68");
const QByteArray sessionKey = QByteArrayLiteral("k0K1k2K3k4K5k6K7k8K9kaKbkcKdkeKf");

bool sameAlert(const alert_info &a, const alert_info &b)
{
    return a.alertid == b.alertid && a.initid == b.initid && a.messagetype == b.messagetype
        && a.clientid == b.clientid && a.clientname == b.clientname && a.message == b.message
        && a.confbridge == b.confbridge && a.sitename == b.sitename && a.locationid == b.locationid
        && a.locationname == b.locationname && a.alertgroupid == b.alertgroupid
        && a.alertgroupname == b.alertgroupname && a.chat == b.chat && a.time == b.time;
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
    const QByteArray text = FuzzSupport::bytes(data, size);

    BigAES cipher;
    const QByteArray body = cipher.Encrypt(text, sessionKey, linkIv);
    if (body.isEmpty())
        return 0; // nothing to send: an empty text enciphers to nothing
    const QByteArray stream
        = cipher.Encrypt(sessionKey, linkKey, linkIv) + QByteArray::number(body.size()) + body;

    auto *link = new clientcomm(nullptr, QStringLiteral("127.0.0.1:9"), linkKey, linkIv);
    link->setFramePause(0);
    link->setSmallPopupCheck([] { return true; });
    QList<alert_info> alerts;
    QObject::connect(link, &clientcomm::incomingAlert, [&alerts](const alert_info &alert, bool mini) {
        if (!mini)
            FuzzSupport::fail("an alert lost the small-popup choice");
        alerts << alert;
    });
    link->receiveBytes(stream);
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
    delete link;

    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    const QJsonObject signal = document.object();
    const bool alert = error.error == QJsonParseError::NoError && document.isObject()
        && signal.value(QLatin1String("signalType")).toString() == QLatin1String("alert");
    if (alert) {
        if (alerts.size() != 1)
            FuzzSupport::fail("an alert signal was not handed on once", QString::number(alerts.size()));
        if (!sameAlert(alerts.first(),
                alert_info::fromLinkPayload(signal.value(QLatin1String("payload")).toObject())))
            FuzzSupport::fail("the alert record differs from its payload");
    }
    return 0;
}
