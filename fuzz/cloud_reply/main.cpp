// The cloud service's replies (cloud/CloudApi, cloud/CloudReplies, records/): one reply body as the
// service sends it, unwrapped as every request does, read as a ticket and by every record reader.
//
// What the client relies on: the log form of the client data never shows a password the client
// takes from it, a receive-only client gets only receive-only groups, at most five active alerts,
// and a reply that lists no client leaves the client data as it was.
#define SENTREL_FUZZ_QT_LEAKS // the input reaches Qt's JSON reader

#include "cloud/CloudApi.h"
#include "cloud/CloudReplies.h"
#include "support/FuzzSupport.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// The passwords the log form shows, wherever the reader would find them.
bool logShowsPassword(const QString &logForm)
{
    const QJsonDocument document = QJsonDocument::fromJson(logForm.toUtf8());
    QJsonArray elements = document.array();
    if (document.isObject())
        elements.append(document.object());
    for (const QJsonValue &element : qAsConst(elements)) {
        const QJsonObject object = element.toObject();
        if (object.contains(QLatin1String("ClientOptPwd")) || object.contains(QLatin1String("exitPassword")))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = FuzzSupport::bytes(data, size);
    const QByteArray reply = CloudApi::unwrapReply(body);
    CloudApi::replyText(reply); // a ticket

    if (logShowsPassword(CloudReplies::clientDataForLog(reply)))
        FuzzSupport::fail("the client data's log form shows a password");

    ClientData before;
    before.clientId = QStringLiteral("kept");
    before.clientOptionsPassword = QStringLiteral("kept");
    ClientData fetched = before;
    const bool listed = CloudReplies::readClientData(reply, &fetched);
    if (!listed
        && (fetched.clientId != before.clientId
            || fetched.clientOptionsPassword != before.clientOptionsPassword))
        FuzzSupport::fail("a reply without a client changed the client data");
    CloudReplies::readUpdate(reply, &fetched);
    if (fetched.updateAvailable != !CloudReplies::arrayElements(reply).isEmpty())
        FuzzSupport::fail("an update is offered without one listed, or not offered with one");

    CloudReplies::readSites(reply);
    CloudReplies::readLocations(reply);
    for (const alert_group &group : CloudReplies::readAlertGroups(reply, true)) {
        if (!group.receiveonly || group.silent)
            FuzzSupport::fail("a receive-only client got a group it may send or that is silent");
    }
    CloudReplies::readAlertGroups(reply, false);
    bool ok = false;
    if (CloudReplies::readActiveAlerts(reply, &ok).size() > 5)
        FuzzSupport::fail("more than five active alerts");
    return 0;
}
