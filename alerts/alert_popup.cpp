#include "alerts/alert_popup.h"

#include "core/ConfigStore.h"
#include "dialogs/FramelessWindow.h"
#include "ui_alert_popup.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFontMetrics>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

// The icons are compiled into the GUI library; a popup may be the first window that needs them.
static void initIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace {

using FramelessWindow::arial;

const QString frameStyleHead
    = QStringLiteral("#frame {border-width:1px;border-style: solid;border-radius:0px;");
const QString frameBackground
    = QStringLiteral("background: qlineargradient(x1:0 y1:0, x2:0 y2:2, stop:0 #FFFFFF, stop:1 #dddddd);");

constexpr int flashInterval = 500;
constexpr int chatlessHeight = 230;
const QPoint chatlessLogoPosition(220, 190);

const QString bubbleStyle = QStringLiteral(
    "<style>.bubble-them, .bubble-you {line-height: 100%; display: block; position: relative; "
    "border: #eeeeee solid 1px; margin-bottom: 5px; clear: both; max-width: 50%;} "
    ".bubble-them {background: #fff3dd; margin-right: 25%;} "
    ".bubble-you {background: #e0e8fc; margin-left: 25%; text-align: right;}</style>");
const QString chatLoadingHtml
    = QStringLiteral("<div style=\"text-align:center;margin-top:50%;margin-bottom:50%;\">"
                     "<b>Alert chat is loading, please wait</b></div>");
const QString chatClosedHtml = QStringLiteral(
    "<div style=\"text-align:center;color:#ff0000;\"><br /><b>This chat is closed.</b></br /></div>");
const QString systemClientName = QStringLiteral("Sentrel System");
const QString channelClosedText = QStringLiteral("Channel Closed");

constexpr int firstAttempts = 5;
constexpr int attemptPauseMs = 2000;
// After a failed subscription the next waits 2 s, then twice as long each time, at most 30 s.
constexpr int resubscribeFirstMs = 2000;
constexpr int resubscribeMaxMs = 30000;

// Texts from other people go into rich text: every character with a meaning there is escaped.
QString asRichText(const QString &text)
{
    return text.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br />"));
}

// Ends a chat client's part: a held subscription is cancelled at once, the channel left, and the
// client deleted once the leave is over. A publish under way is let finish first. The client no
// longer belongs to the popup, so the leave still goes out when the popup is gone.
void leaveAndRelease(pubnub_qt *client, const QString &channel, bool cancelFirst)
{
    if (!client)
        return;
    QObject::disconnect(client, &pubnub_qt::outcome, nullptr, nullptr);
    client->setParent(nullptr);
    if (cancelFirst)
        client->cancel();
    const auto leave = [client, channel] {
        QObject::disconnect(client, &pubnub_qt::outcome, nullptr, nullptr);
        QObject::connect(client, &pubnub_qt::outcome, client, &QObject::deleteLater);
        if (client->leave(channel) != PNR_STARTED)
            client->deleteLater();
    };
    if (client->in_progress())
        QObject::connect(client, &pubnub_qt::outcome, client, leave);
    else
        leave();
}

} // namespace

alert_popup::alert_popup(
    QWidget *parent, alert_info alert, QPixmap icon, bool old, bool noFlash, const AlertChatSettings &chat)
    : QDialog(parent)
    , m_old(old)
    , m_alert(std::move(alert))
    , ui(new Ui::alert_popup)
{
    initIconResources();
    ui->setupUi(this);
    FramelessWindow::setUp(this);

    ui->oldLabel->setFont(arial(17, true));
    ui->label_2->setFont(arial(17, true));
    ui->dismissButton->setFont(arial(16, true));
    ui->alertLabel->setFont(arial(35, true));
    ui->AlertBox->setFont(arial(15));
    // The group's name comes from the service: shown as typed, never as markup.
    ui->alertLabel->setTextFormat(Qt::PlainText);
    ui->alertLabel->setText(m_alert.alertgroupname.toUpper());
    ui->alertIcon->setPixmap(icon);

    if (!m_old)
        ui->oldLabel->hide();

    m_colour = colourOf(icon);
    ui->frame->setStyleSheet(frameStyleHead + QLatin1String("border-color:") + m_colour
        + QLatin1String(";background-color:#ffffff;") + frameBackground + QLatin1Char('}'));

    ui->AlertBox->setHtml(summaryHtml(m_alert));
    fitTitle();

    m_flasher = new QTimer(this);
    m_flasher->setInterval(flashInterval);
    connect(m_flasher, &QTimer::timeout, this, &alert_popup::flasherTimerTick);
    // An alert from the history is old news: it never flashes.
    if (!noFlash && !m_old)
        m_flasher->start();
    m_ready = true;

    // The chat.
    m_chatSettings = chat;
    if (configSettings) {
        if (m_chatSettings.origin.isEmpty())
            m_chatSettings.origin = configSettings->value(ConfigKey::ChatOrigin).toString();
        if (m_chatSettings.publishKey.isEmpty())
            m_chatSettings.publishKey = configSettings->value(ConfigKey::ChatPub).toString();
        if (m_chatSettings.subscribeKey.isEmpty())
            m_chatSettings.subscribeKey = configSettings->value(ConfigKey::ChatSub).toString();
    }
    m_publishKey = m_chatSettings.publishKey;
    m_subscribeKey = m_chatSettings.subscribeKey;
    m_transcript = bubbleStyle;
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(attemptPauseMs);
    connect(m_retryTimer, &QTimer::timeout, this, &alert_popup::initPubnub);
    m_resubscribeTimer = new QTimer(this);
    m_resubscribeTimer->setSingleShot(true);
    connect(m_resubscribeTimer, &QTimer::timeout, this, &alert_popup::subscribeAgain);

    m_pendingOwn.append(makeJsonMessage(m_alert.message, m_alert.time));
    ui->AppendBox->setHtml(chatLoadingHtml);
    if (m_alert.chat) {
        initPubnub();
        return;
    }
    closeChat();
    // Without chat the popup shows only the header, the alert text and the logo.
    ui->AppendBox->hide();
    ui->replyTextBox->hide();
    ui->replyButton->hide();
    setFixedHeight(chatlessHeight);
    // The frame keeps its margin, so its border shows below the logo too.
    ui->frame->resize(ui->frame->width(), chatlessHeight - 2 * ui->frame->y());
    ui->label_2->move(chatlessLogoPosition);
}

alert_popup::~alert_popup()
{
    // A popup torn down without a dismissal still leaves its channel.
    endPubnub();
}

bool alert_popup::isFlashing() const
{
    return m_flasher->isActive();
}

QString alert_popup::summaryHtml(const alert_info &alert)
{
    // "Fire Alert" reads "Fire alert!" in the sentence, not "Fire Alert alert!".
    QString groupName = alert.alertgroupname;
    groupName.remove(QStringLiteral("alert"), Qt::CaseInsensitive);

    QString conference;
    if (!alert.confbridge.isEmpty())
        conference = QLatin1String("<b><span style=\"color:#ff3300;\">") + alert.confbridge.toHtmlEscaped()
            + QLatin1String("</span></b><br />");

    return QLatin1String("<b>") + alert.clientname.toHtmlEscaped() + QLatin1String("</b> initiated a <b>")
        + groupName.toHtmlEscaped() + QLatin1String("</b> alert!<br /><b>From:</b> ")
        + alert.sitename.toHtmlEscaped() + QLatin1String(", ") + alert.locationname.toHtmlEscaped()
        + QLatin1String("<br /><b>Initiated at:</b> ") + alert.time.toHtmlEscaped() + QLatin1String("<br />")
        + conference + QLatin1String("<b>Message: </b>") + alert.message.toHtmlEscaped();
}

QString alert_popup::colourOf(const QPixmap &icon)
{
    const QImage image = icon.toImage();
    const QPoint probe(8, image.height() / 2);
    if (image.isNull() || !image.rect().contains(probe))
        return QStringLiteral("#000000");
    return image.pixelColor(probe).name();
}

// Shrinks the title one pixel at a time until the group's name fits the label.
void alert_popup::fitTitle()
{
    QLabel *label = ui->alertLabel;
    const QString text = label->text();
    qDebug() << "Alert title resize start" << QFontMetrics(label->font()).horizontalAdvance(text)
             << label->width();
    QFont font = label->font();
    if (QFontMetrics(font).horizontalAdvance(text) <= label->width())
        return;
    for (int size = font.pixelSize() - 1; size >= 1; --size) {
        font.setPixelSize(size);
        label->setFont(font);
        qDebug() << "FM" << size << label->width();
        if (QFontMetrics(font).horizontalAdvance(text) <= label->width())
            break;
    }
}

void alert_popup::dismiss()
{
    qDebug() << "Alert popup dismiss";
    if (m_alert.chat)
        endPubnub();
    emit closed(this);
}

void alert_popup::finishDismiss()
{
    qDebug() << "Alert popup dismiss finish";
    m_finishing = true;
    close();
    deleteLater();
}

void alert_popup::reject() { }

void alert_popup::closeEvent(QCloseEvent *event)
{
    if (!m_finishing) {
        // The creator may answer at once with finishDismiss, or even delete the popup.
        const QPointer<alert_popup> self(this);
        dismiss();
        if (!self)
            return;
    }
    event->setAccepted(m_finishing);
}

void alert_popup::mousePressEvent(QMouseEvent *event)
{
    m_pressPosition = event->localPos().toPoint();
    tryStopFlashing();
}

void alert_popup::mouseMoveEvent(QMouseEvent *event)
{
    // Without mouse tracking, moves arrive only while a button is held.
    move(event->screenPos().toPoint() - m_pressPosition);
}

void alert_popup::on_dismissButton_clicked()
{
    dismiss();
}

void alert_popup::lightBackground(bool state)
{
    if (state)
        ui->frame->setStyleSheet(frameStyleHead + QLatin1String("border-color:") + m_colour
            + QLatin1String(";background-color:") + m_colour + QLatin1String(";}"));
    else
        ui->frame->setStyleSheet(frameStyleHead + QLatin1String("border-color:") + m_colour + QLatin1Char(';')
            + frameBackground + QLatin1Char('}'));
    m_lit = state;
}

void alert_popup::flasherTimerTick()
{
    lightBackground(!m_lit);
}

void alert_popup::tryStopFlashing()
{
    if (!m_flasher || !m_flasher->isActive())
        return;
    if (m_lit)
        lightBackground(false);
    m_flasher->stop();
}

void alert_popup::on_AlertBox_cursorPositionChanged()
{
    // Filling the text moves the cursor too; only the person's clicks count.
    if (m_ready)
        tryStopFlashing();
}

// ---- The chat ----

QString alert_popup::makeJsonMessage(const QString &message, const QString &time) const
{
    const QJsonObject json { { QStringLiteral("clientname"), m_chatSettings.clientName },
        { QStringLiteral("messagetxt"), message }, { QStringLiteral("timestamp"), time } };
    return QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
}

pn_message alert_popup::messagetoStruct(const QString &message)
{
    const QJsonObject json = QJsonDocument::fromJson(message.toUtf8()).object();
    pn_message parsed;
    parsed.message = json.value(QLatin1String("messagetxt")).toString();
    parsed.timestamp = QDateTime::fromString(json.value(QLatin1String("timestamp")).toString(), Qt::ISODate);
    // The C locale: AM and PM read the same in every system language.
    parsed.localTime
        = QLocale::c().toString(parsed.timestamp.toLocalTime(), QStringLiteral("MM/dd/yy hh:mm AP"));
    parsed.clientName = json.value(QLatin1String("clientname")).toString();
    return parsed;
}

void alert_popup::initPubnub()
{
    ui->AppendBox->setFont(arial(14));
    if (m_chatEnded)
        return;
    m_channel = m_alert.initid;
    qDebug() << "CHANNEL -> " << m_channel;
    // The lower-cased system id is the chat's authorisation key: only whether it is there is logged.
    qDebug() << "SYSTEM ID ->" << (m_chatSettings.systemId.isEmpty() ? "missing" : "set");

    const auto makeClient = [this](QPointer<pubnub_qt> &client) {
        if (client) {
            client->disconnect(this);
            client->deleteLater();
        }
        client = new pubnub_qt(m_publishKey, m_subscribeKey, this);
        client->set_origin(m_chatSettings.origin);
        client->set_auth(m_chatSettings.systemId.toLower());
        client->set_uuid(m_chatSettings.clientId);
    };
    makeClient(m_publisher);
    connect(m_publisher, &pubnub_qt::outcome, this, &alert_popup::pnPubResponse);
    makeClient(m_subscriber);
    connect(m_subscriber, &pubnub_qt::outcome, this, &alert_popup::pnSubResponse);

    const pubnub_res started = m_subscriber->subscribe(m_channel);
    m_chatStarted = true;
    qDebug() << "AUTH ID ->" << (m_subscriber->auth().isEmpty() ? "missing" : "set");
    if (started != PNR_STARTED) {
        // Refused before any request (no service address, say): an attempt that failed.
        QTimer::singleShot(0, m_subscriber, [this, started] {
            if (!m_chatEnded)
                pnSubResponse(started);
        });
    }
}

void alert_popup::pnSubResponse(pubnub_res result)
{
    if (result == PNR_OK) {
        disconnect(m_subscriber, &pubnub_qt::outcome, this, &alert_popup::pnSubResponse);
        connect(m_subscriber, &pubnub_qt::outcome, this, &alert_popup::pnMessage);
        qDebug() << "Doing PN history request";
        const pubnub_res started = m_subscriber->history(m_channel, QString(), 100);
        if (started != PNR_STARTED)
            QTimer::singleShot(0, m_subscriber, [this, started] {
                if (!m_chatEnded)
                    pnMessage(started);
            });
        return;
    }
    qDebug() << "Subscribe failed! 1" << pubnub_res_2_string(result);
    if (m_retryCount < firstAttempts - 1) {
        ++m_retryCount;
        if (m_chatEnded)
            return;
        qDebug() << "Pubnub init failed, attempt " << m_retryCount;
        m_retryTimer->start();
        return;
    }
    qDebug() << "Failed to connect to chat!!";
    if (m_old) {
        closeChat();
        return;
    }
    ui->AppendBox->setHtml(
        QLatin1String("<div style=\"text-align:center;color:#ff0000;\"><br /><b>Unable to "
                      "connect to alert chat.</b><br /><small><div style=\"color:#999999;\">Error: ")
        + pubnub_res_2_string(result).toHtmlEscaped() + QLatin1String("</small></div></div>"));
    ui->replyTextBox->clear();
    ui->replyTextBox->setEnabled(false);
    ui->replyButton->setEnabled(false);
}

void alert_popup::pnMessage(pubnub_res result)
{
    qDebug() << "Response from PN";
    if (!m_subscriber)
        return;
    const QStringList messages = m_subscriber->get_all();
    for (const QString &text : messages) {
        if (text.isEmpty() || text == QLatin1String("null"))
            continue;
        qDebug().noquote() << QStringLiteral("--> ") + text + QStringLiteral(" <--");
        const pn_message message = messagetoStruct(text);

        int pending = -1;
        for (int i = 0; i < m_pendingOwn.size() && pending < 0; ++i) {
            const pn_message candidate = messagetoStruct(m_pendingOwn.at(i));
            if (candidate.clientName == message.clientName && candidate.message == message.message)
                pending = i;
        }
        const bool own = pending >= 0 || message.clientName == m_chatSettings.clientName;

        if (message.clientName == systemClientName && message.message == channelClosedText) {
            closeChat();
            continue;
        }
        if (pending >= 0)
            m_pendingOwn.removeAt(pending);
        m_transcript += (own ? QLatin1String("<div class=\"bubble-you\">")
                             : QLatin1String("<div class=\"bubble-them\">"))
            + QLatin1String("<b>") + asRichText(message.clientName) + QLatin1String("</b> <small><small> at ")
            + asRichText(message.localTime) + QLatin1String("</small></small>:<br />")
            + asRichText(message.message) + QLatin1String("</div>");
        showTranscript();
    }
    if (!m_transcriptShown && !m_chatEnded)
        showTranscript(); // an empty chat is live too, not loading
    if (m_chatEnded)
        return;

    if (result == PNR_OK) {
        m_subscribeFailures = 0;
        subscribeAgain();
        return;
    }
    // The service did not answer as it should: ask again later, from the same position, so that an
    // outage costs a few requests and loses nothing published meanwhile.
    ++m_subscribeFailures;
    const int delay = qMin(resubscribeFirstMs << qMin(m_subscribeFailures - 1, 8), resubscribeMaxMs);
    qDebug() << "Subscribe failed! 2" << pubnub_res_2_string(result) << "next in" << delay << "ms";
    m_resubscribeTimer->start(delay);
}

void alert_popup::subscribeAgain()
{
    if (m_chatEnded || !m_subscriber)
        return;
    const pubnub_res started = m_subscriber->subscribe(m_channel);
    if (started != PNR_STARTED) {
        qDebug() << "Subscribe failed! 2" << pubnub_res_2_string(started);
        QTimer::singleShot(0, m_subscriber, [this, started] {
            if (!m_chatEnded)
                pnMessage(started);
        });
    }
}

void alert_popup::showTranscript()
{
    m_transcriptShown = true;
    ui->AppendBox->setHtml(m_transcript);
    ui->AppendBox->moveCursor(QTextCursor::End);
    ui->AppendBox->ensureCursorVisible();
}

void alert_popup::pnSendMessage()
{
    const QString text = ui->replyTextBox->text();
    qDebug() << "Send" << text;
    if (text.isEmpty())
        return;
    const QString json = makeJsonMessage(text, QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    m_pendingOwn.append(json);
    m_outbox.append(json);
    publishNext();
    ui->replyTextBox->clear();
}

// One publish at a time: a message typed while the last one is still on its way waits its turn.
void alert_popup::publishNext()
{
    if (!m_publisher || m_publisher->in_progress() || m_outbox.isEmpty())
        return;
    const QString json = m_outbox.takeFirst();
    if (m_publisher->publish(m_channel, json) != PNR_STARTED)
        qDebug() << "Publish failed!";
}

void alert_popup::pnPubResponse(pubnub_res result)
{
    qDebug() << "Published." << pubnub_res_2_string(result);
    publishNext();
}

void alert_popup::on_replyButton_clicked()
{
    pnSendMessage();
}

void alert_popup::on_replyTextBox_returnPressed()
{
    pnSendMessage();
}

void alert_popup::closeChat()
{
    m_transcript += chatClosedHtml;
    ui->replyTextBox->clear();
    ui->replyTextBox->setEnabled(false);
    ui->replyButton->setEnabled(false);
    showTranscript();
    endPubnub();
}

void alert_popup::endPubnub()
{
    qDebug() << "Chat dispose";
    if (m_chatEnded)
        return;
    m_chatEnded = true;
    m_retryTimer->stop();
    m_resubscribeTimer->stop();
    if (!m_chatStarted)
        return;
    // The subscriber's held long poll is cancelled first: a client does one thing at a time, so
    // the leave would otherwise wait for the service's hold time.
    leaveAndRelease(m_subscriber, m_channel, true);
    leaveAndRelease(m_publisher, m_channel, false);
    m_subscriber = nullptr;
    m_publisher = nullptr;
}
