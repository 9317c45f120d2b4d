/*
 * Plays everyone around the client during a soak: it raises alerts, writes chat messages and
 * causes disturbances through HTTP requests to the sandbox, and closes popups as a person would.
 * start installs an application-wide event filter, through which each new popup reaches popupShown
 * and later closeWhenRead, which records what was shown, dismisses it and deletes the alert.
 * m_open, m_closeAt and m_closing, keyed by alert id, tell the chat sender which popups can still
 * take a message. stop ends the sending but lets the open popups finish before finished is
 * emitted.
 */
#include "SoakDriver.h"

#include "alerts/AlertDispatch.h"
#include "alerts/BarFixture.h"
#include "alerts/alert_mini_popup.h"
#include "alerts/alert_popup.h"
#include "app/MainWindow.h"
#include "chat/AlertChat.h"
#include "link/clientcomm.h"
#include "session/Session.h"
#include "support/SandboxProcess.h"

#include <QDateTime>
#include <QEvent>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <memory>

namespace {

constexpr int alertIntervalMs = 2000;
constexpr int chatIntervalMs = 5000;
// The key in SoakChart.cpp spells this length out as text, so the two have to change together.
constexpr double outageSeconds = 20;
// Before closing a popup its person reads what was said to it; a chat that lost its service may
// take this long to catch up (its retries back off to 30 s).
constexpr double readingLimitSeconds = 90;

const QString raisedBy = QStringLiteral("CLI-DEMO-0002");
const QString raisedByName = QStringLiteral("Demo Library Desk");

struct Group
{
    QString id;
    QString name;
    bool silent;
    bool chat;
    bool viaCloud; // raised through the cloud (at the Library); else written by the handler
};

// The demo's groups in turn; the silent group is not at the Library, so only the handler sends it.
const QVector<Group> &groups()
{
    // Six entries at one alert per 2 s repeat every 12 s: three go through the cloud and three
    // through the handler, and both Lockdown entries have chat, one by each route.
    static const QVector<Group> list {
        { QStringLiteral("GRP-LOCKDOWN"), QStringLiteral("Lockdown"), false, true, true },
        { QStringLiteral("GRP-MEDICAL"), QStringLiteral("Medical Emergency"), false, false, false },
        { QStringLiteral("GRP-FIRE"), QStringLiteral("Fire"), false, false, true },
        { QStringLiteral("GRP-LOCKDOWN"), QStringLiteral("Lockdown"), false, true, false },
        { QStringLiteral("GRP-SILENT"), QStringLiteral("Silent Panic"), true, false, false },
        { QStringLiteral("GRP-WEATHER"), QStringLiteral("Severe Weather"), false, false, true },
    };
    return list;
}

QString transcriptOf(alert_popup *popup)
{
    // Found by object name. Without the view the text is empty, so closeWhenRead sees no tag and
    // waits until its deadline.
    auto *view = popup->findChild<QTextBrowser *>(QStringLiteral("AppendBox"));
    return view ? view->toPlainText() : QString();
}

} // namespace

SoakDriver::SoakDriver(MainWindow &window, SandboxProcess &sandbox, SoakSampler &sampler,
    const Schedule &schedule, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_sandbox(sandbox)
    , m_sampler(sampler)
    , m_schedule(schedule)
    , m_random(schedule.seed)
    , m_net(new QNetworkAccessManager(this))
    , m_base(QStringLiteral("http://127.0.0.1:%1").arg(sandbox.port(QStringLiteral("control"))))
    , m_alertTimer(new QTimer(this))
    , m_chatTimer(new QTimer(this))
{
    m_alertTimer->setInterval(alertIntervalMs);
    // Qt's default coarse timers may be off by 5 %, here 100 ms a tick, which would let the alerts
    // drift into the disturbances placed between them.
    m_alertTimer->setTimerType(Qt::PreciseTimer);
    connect(m_alertTimer, &QTimer::timeout, this, &SoakDriver::sendAlert);
    m_chatTimer->setInterval(chatIntervalMs);
    m_chatTimer->setTimerType(Qt::PreciseTimer);
    connect(m_chatTimer, &QTimer::timeout, this, &SoakDriver::sendChatMessage);
}

void SoakDriver::start()
{
    // Installed before the first alert goes out, so that no popup is shown unseen.
    qApp->installEventFilter(this);
    m_clock.start();
    // Each disturbance falls between two alerts, away from the others.
    const int end = m_schedule.drivenSeconds;
    // Arms all shots in advance: a period of 60 in a run of 200 s gives 60, 120 and 180 s, each
    // plus the offset. A period of 0 turns the disturbance off.
    const auto every = [this, end](int period, int offsetMs, void (SoakDriver::*what)()) {
        for (int t = period; period > 0 && t < end; t += period)
            QTimer::singleShot(t * 1000 + offsetMs, Qt::PreciseTimer, this, what);
    };
    every(m_schedule.dropEverySeconds, 1000, &SoakDriver::dropLink);
    // Half a second before a drop due in the same second, so the 401 is already waiting when the
    // client reconnects.
    every(m_schedule.unauthorizedEverySeconds, 500, &SoakDriver::cloudUnauthorized);
    every(m_schedule.outageEverySeconds, 3000, &SoakDriver::chatOutage);
    QTimer::singleShot(end * 1000, Qt::PreciseTimer, this, &SoakDriver::stop);
    // The interval timer first fires after a full interval, so the first alert is sent by hand.
    sendAlert();
    m_alertTimer->start();
    m_chatTimer->start();
}

void SoakDriver::stop()
{
    // Also silences disturbances that are still armed: one due in the last second fires after the
    // end because of its offset.
    m_stopping = true;
    m_alertTimer->stop();
    m_chatTimer->stop();
    // Longer than a popup normally needs: under 20 s open plus 90 s of reading is 110 s. When the
    // limit passes, finished is emitted even with popups left.
    const double until = now() + 180;
    // The event filter stays until the wait is over, so popups that arrive late are still closed.
    auto *poll = new QTimer(this);
    poll->setInterval(500);
    connect(poll, &QTimer::timeout, this, [this, poll, until] {
        if (openPopups() == 0 || now() > until) {
            poll->stop();
            poll->deleteLater();
            qApp->removeEventFilter(this);
            emit finished();
        }
    });
    poll->start();
}

void SoakDriver::closeConnections()
{
    delete m_net;
    // request() checks for null, so later calls, such as the delete after a popup closes, do
    // nothing.
    m_net = nullptr;
}

int SoakDriver::openPopups() const
{
    return m_window.dispatch()->openPopups();
}

// Returns at once; done runs later from the event loop. Without an HTTP answer the status is 0,
// and a reply that is not a JSON object arrives as an empty object, so callers test for the values
// they need.
void SoakDriver::request(const QByteArray &verb, const QString &path, const QJsonObject &body,
    const std::function<void(int, const QJsonObject &)> &done)
{
    if (!m_net)
        return;
    QNetworkRequest request(QUrl(m_base + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray data
        = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = m_net->sendCustomRequest(request, verb, data);
    connect(reply, &QNetworkReply::finished, this, [reply, done] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        if (done)
            done(status, answer);
    });
}

bool SoakDriver::linkUp() const
{
    const Session &session = m_window.session();
    // A link object that does not exist yet counts as down, and so does a connected one while the
    // session reports an error.
    return session.link() && session.link()->isConnectedToServer() && !session.state().errorActive;
}

void SoakDriver::mark(const QString &kind)
{
    // Uses the sampler's clock, not this object's, so the marks line up with the samples on the
    // chart.
    m_events.append({ m_sampler.elapsedSeconds(), kind });
}

// ---- What the soak sends

void SoakDriver::sendAlert()
{
    if (m_stopping)
        return;
    if (m_linkPaused || !linkUp()) {
        // Nobody can reach a client without its link: the alert would come later through the offline
        // check, which is not what this soak measures.
        ++m_ticksHeld;
        return;
    }
    // Counts only alerts that are really tried, so a held tick does not skip a group. Number 7
    // takes entry 7 % 6 = 1.
    const int n = m_next++;
    const Group &group = groups().at(n % groups().size());
    const QString message
        = QStringLiteral("Soak alert %1: %2 drill, stay where you are.").arg(n).arg(group.name);
    Alert alert;
    alert.group = group.name;
    alert.silent = group.silent;
    alert.chat = group.chat;
    alert.viaCloud = group.viaCloud;
    // Stamped before the request leaves, so the time the request takes is part of any delay
    // counted from here.
    alert.sentAt = now();
    if (group.viaCloud) {
        const QJsonObject body { { QStringLiteral("locationid"), BarFixture::library },
            { QStringLiteral("alertgroupid"), group.id }, { QStringLiteral("clientid"), raisedBy },
            { QStringLiteral("clientname"), raisedByName }, { QStringLiteral("message"), message } };
        request("POST", QStringLiteral("/cloud/alerts?customer=DEMO&send=1"), body,
            [this, alert](int status, const QJsonObject &answer) mutable {
                // The cloud chooses the id, so it is known only now; the popup may already have
                // shown. That is why popupShown counts by id and does not look for the alert in
                // m_alerts.
                alert.initid = answer.value(QLatin1String("initid")).toString();
                if (status != 200 || alert.initid.isEmpty()) {
                    ++m_notDelivered;
                    return;
                }
                m_alerts.append(alert);
            });
        return;
    }
    // The handler route skips the cloud, so the id is made here: number 42 becomes SOAK-00042.
    alert.initid = QStringLiteral("SOAK-%1").arg(n, 5, 10, QLatin1Char('0'));
    const QJsonObject payload { { QStringLiteral("initid"), alert.initid },
        { QStringLiteral("alertgroupid"), group.id }, { QStringLiteral("alertgroupname"), group.name },
        { QStringLiteral("clientid"), raisedBy }, { QStringLiteral("clientname"), raisedByName },
        { QStringLiteral("message"), message }, { QStringLiteral("locationid"), BarFixture::library },
        { QStringLiteral("locationname"), QStringLiteral("Library") },
        { QStringLiteral("chat"), group.chat } };
    const QJsonObject body { { QStringLiteral("locations"), QJsonArray { BarFixture::frontOffice } },
        { QStringLiteral("payload"), payload } };
    request("POST", QStringLiteral("/link/alert"), body, [this, alert](int, const QJsonObject &answer) {
        // A missing "sent" reads as 0, so a failed request also counts as not delivered.
        if (answer.value(QLatin1String("sent")).toInt() < 1) {
            ++m_notDelivered;
            return;
        }
        m_alerts.append(alert);
    });
}

void SoakDriver::sendChatMessage()
{
    if (m_stopping)
        return;
    // Someone else writes in a chat that is open here and will stay open a while.
    QStringList candidates;
    for (auto it = m_closeAt.cbegin(); it != m_closeAt.cend(); ++it) {
        // Leaves out popups due within 3 s, or already being closed, where a new message would
        // only delay the closing.
        if (it.value() - now() < 3 || m_closing.contains(it.key()))
            continue;
        const QPointer<alert_popup> popup = m_open.value(it.key());
        auto *chat = popup ? popup->findChild<AlertChat *>() : nullptr;
        if (chat && chat->isLive() && !chat->isEnded())
            candidates << it.key();
    }
    if (candidates.isEmpty()) {
        ++m_chatTicksIdle;
        return;
    }
    // Sorted so that the pick depends on the ids and the random number, not on the order in which
    // the container yields them.
    std::sort(candidates.begin(), candidates.end());
    const QString channel = candidates.at(int(m_random.bounded(candidates.size())));
    const int n = m_nextMessage++;
    Message message;
    message.channel = channel;
    // Fixed width with a mark at both ends, as in #m000042#, so that closeWhenRead's text search
    // cannot take one tag for part of another.
    message.tag = QStringLiteral("#m%1#").arg(n, 6, 10, QLatin1Char('0'));
    message.sentAt = now();
    const QJsonObject body { { QStringLiteral("clientname"), QStringLiteral("Library Desk") },
        { QStringLiteral("messagetxt"),
            QStringLiteral("Checking in %1, all quiet on the second floor.").arg(message.tag) },
        { QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } };
    // Registered at once: the popup must not close before it had the chance to show it.
    m_messages.append(message);
    // The answer comes after further messages may have been appended and the storage moved, so the
    // callback keeps an index, not a reference. This holds as long as entries are only appended.
    const int index = m_messages.size() - 1;
    request("POST", QStringLiteral("/chat/publish?channel=%1&uuid=library-desk").arg(channel), body,
        [this, index](int status, const QJsonObject &) {
            if (status != 200)
                m_messages[index].shown = -2; // the service did not take it: nothing to show
        });
}

void SoakDriver::dropLink()
{
    if (m_stopping)
        return;
    mark(QStringLiteral("drop"));
    // Set before the request, so no alert goes out between the drop and the moment the client
    // notices it.
    m_linkPaused = true;
    request("POST", QStringLiteral("/link/drop"), {}, [this](int, const QJsonObject &) {
        m_droppedAt = now();
        // The link must be seen down (the client noticed) and then up again.
        auto *poll = new QTimer(this);
        poll->setInterval(100);
        // Just after the drop the link can still look up; without this flag the first poll would
        // record a reconnect of almost no time.
        auto seenDown = std::make_shared<bool>(false);
        connect(poll, &QTimer::timeout, this, [this, poll, seenDown] {
            if (!linkUp())
                *seenDown = true;
            const bool back = *seenDown && linkUp();
            // After 120 s the wait is given up without a reconnect time. Alerts may resume, though
            // sendAlert still holds them while the link is down.
            if (back || now() - m_droppedAt > 120) {
                if (back)
                    m_reconnectSeconds << now() - m_droppedAt;
                m_linkPaused = false;
                poll->stop();
                poll->deleteLater();
            }
        });
        poll->start();
    });
}

void SoakDriver::cloudUnauthorized()
{
    if (m_stopping)
        return;
    mark(QStringLiteral("401"));
    // The cloud's next answer to this client, whatever it asks, is a 401: the access ticket is
    // renewed and the request made again. The link drop that follows makes the client ask.
    request("POST", QStringLiteral("/cloud/fail?path=*&status=401&count=1"), {});
}

void SoakDriver::chatOutage()
{
    if (m_stopping)
        return;
    mark(QStringLiteral("outage"));
    request("POST", QStringLiteral("/chat/outage?seconds=%1").arg(outageSeconds), {});
}

// ---- What the client shows, and the person who closes it

bool SoakDriver::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        if (auto *popup = qobject_cast<alert_popup *>(watched)) {
            popupShown(popup);
        } else if (auto *notice = qobject_cast<alert_mini_popup *>(watched)) {
            // A widget gets a Show event each time it reappears; the property makes the first one
            // count alone.
            if (!notice->property("soakSeen").toBool()) {
                notice->setProperty("soakSeen", true);
                ++m_offlineNotices;
                // A person clicks it to see what came while the client was away.
                const QPointer<alert_mini_popup> guard(notice);
                QTimer::singleShot(2000, this, [guard] {
                    if (guard)
                        QTest::mouseClick(guard, Qt::LeftButton);
                });
            }
        }
    }
    // The filter only watches; returning true would keep the event from its widget.
    return false;
}

void SoakDriver::popupShown(alert_popup *popup)
{
    if (popup->property("soakSeen").toBool())
        return;
    popup->setProperty("soakSeen", true);
    const QString id = popup->alert().initid;
    ++m_popupsShown[id];
    // Stored in upper case, unlike the keys of the other containers here, so a lookup has to
    // convert the id too.
    if (popup->isOld())
        m_shownAsEarlier.insert(id.toUpper());
    // A glance at an alert without chat; a while longer in a chat, where people talk.
    const bool chat = popup->alert().chat;
    // 8 to under 20 s with chat, 1 to under 6 s without.
    const int delayMs = chat ? 8000 + int(m_random.bounded(12000)) : 1000 + int(m_random.bounded(5000));
    const QPointer<alert_popup> guard(popup);
    m_open.insert(id, guard);
    // Only chats are entered, which limits sendChatMessage to popups that have one.
    if (chat)
        m_closeAt.insert(id, now() + delayMs / 1000.0);
    // The deadline is worked out when the timer fires, so the reading limit starts at the first
    // attempt to close, not at the showing.
    QTimer::singleShot(delayMs, this, [this, guard] { closeWhenRead(guard, now() + readingLimitSeconds); });
}

// Calls itself every 500 ms until each message for this popup is in its transcript or the deadline
// has passed. The guarded pointer ends the chain if the popup disappears in between.
void SoakDriver::closeWhenRead(QPointer<alert_popup> popup, double deadline)
{
    if (!popup)
        return;
    const QString id = popup->alert().initid;
    // Stops new messages to this chat; otherwise each could add to the wait.
    m_closing.insert(id);
    const QString transcript = transcriptOf(popup);
    bool allShown = true;
    for (const Message &message : qAsConst(m_messages)) {
        // A message whose request is still unanswered is waited for too; only a refused one,
        // marked -2, is left out.
        if (message.channel == id && message.shown != -2 && !transcript.contains(message.tag))
            allShown = false;
    }
    if (!allShown && now() < deadline) {
        QTimer::singleShot(500, this, [this, popup, deadline] { closeWhenRead(popup, deadline); });
        return;
    }
    for (Message &message : m_messages) {
        // Keeps how often the tag appears: 0 is a message that never showed, 1 is the normal case
        // and 2 or more a repeat.
        if (message.channel == id && message.shown != -2)
            message.shown = transcript.count(message.tag);
    }
    if (auto *chat = popup->findChild<AlertChat *>()) {
        if (!chat->isLive())
            m_chatsUnreachable.insert(id);
    }
    auto *cross = popup->findChild<QPushButton *>(QStringLiteral("dismissButton"));
    if (cross)
        QTest::mouseClick(cross, Qt::LeftButton);
    ++m_popupsClosed;
    // Uses the id copied at the top, because the click may have destroyed the popup.
    m_closeAt.remove(id);
    m_closing.remove(id);
    m_open.remove(id);
    // The alert is over: it leaves the service's active alerts (and its chat closes).
    request("DELETE", QStringLiteral("/cloud/alerts/%1").arg(id), {});
}
