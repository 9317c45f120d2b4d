#include "alerts/alert_popup.h"

#include "alerts/ChatTranscript.h"
#include "dialogs/FramelessWindow.h"
#include "ui_alert_popup.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QPointer>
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

// A text of the alert as rich text that shows it as typed inside the summary (whose spaces are kept):
// markup escaped, every kind of line break one line break inside the paragraph.
QString asTyped(const QString &text)
{
    QString html = inOneBlock(text).toHtmlEscaped();
    html.replace(QChar(QChar::LineSeparator), QLatin1String("<br />"));
    return html;
}

constexpr int flashInterval = 500;
constexpr int chatlessHeight = 230;
const QPoint chatlessLogoPosition(220, 190);

} // namespace

alert_popup::alert_popup(
    QWidget *parent, alert_info alert, QPixmap icon, bool old, bool noFlash, const AlertChatSettings &chat)
    : QDialog(parent)
    , m_old(old)
    , m_alert(std::move(alert))
    , ui(new Ui::alert_popup)
{
    build(icon, noFlash);
    if (!m_alert.chat) {
        withoutChat();
        return;
    }
    m_chat = new AlertChat(m_alert.initid, chat, this);
    m_ownsChat = true;
    // The alert's own message comes back as this client's when this client raised it.
    m_chat->expectOwn(m_chat->makeJsonMessage(m_alert.message, m_alert.time));
    attachChat();
    m_chat->initPubnub();
}

alert_popup::alert_popup(
    QWidget *parent, alert_info alert, QPixmap icon, bool old, bool noFlash, AlertChat *sharedChat)
    : QDialog(parent)
    , m_old(old)
    , m_alert(std::move(alert))
    , ui(new Ui::alert_popup)
{
    build(icon, noFlash);
    if (!m_alert.chat || !sharedChat) {
        withoutChat();
        return;
    }
    m_chat = sharedChat;
    attachChat();
    showChatSoFar();
}

void alert_popup::build(const QPixmap &icon, bool noFlash)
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

    m_transcript = new ChatTranscript(ui->AppendBox);
    m_transcript->showLoading();
}

void alert_popup::attachChat()
{
    connect(m_chat, &AlertChat::live, m_transcript, &ChatTranscript::showLive);
    connect(m_chat, &AlertChat::messagesArrived, m_transcript, &ChatTranscript::appendMessages);
    connect(m_chat, &AlertChat::notSent, m_transcript, &ChatTranscript::appendNotSent);
    // Wherever it was clicked: every popup of the chat takes its "Not sent" away.
    connect(m_chat, &AlertChat::resent, m_transcript, &ChatTranscript::removeNotSent);
    connect(m_chat, &AlertChat::closedByService, this, &alert_popup::closeChat);
    connect(m_chat, &AlertChat::unreachable, this, &alert_popup::chatUnreachable);
    connect(m_transcript, &ChatTranscript::resendClicked, this, [this](int id) {
        if (m_chat)
            m_chat->resend(id);
    });
    ui->AppendBox->setFont(arial(14));
}

void alert_popup::showChatSoFar()
{
    const AlertChat::Shown &shown = m_chat->shown();
    if (shown.unreachable) {
        chatUnreachable(shown.unreachableReason);
        return;
    }
    if (shown.live)
        m_transcript->showLive();
    if (!shown.entries.isEmpty())
        m_transcript->appendMessages(shown.entries);
    for (const AlertChat::NotSent &item : shown.notSent)
        m_transcript->appendNotSent(item.id, item.text, item.reason);
    if (shown.closedByService)
        closeChat();
}

void alert_popup::withoutChat()
{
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
    // A popup torn down without a dismissal still leaves its channel; a shared chat goes on in the
    // other popups of its alert.
    if (m_chat && m_ownsChat)
        m_chat->endPubnub();
}

bool alert_popup::isFlashing() const
{
    return m_flasher->isActive();
}

QString alert_popup::summaryHtml(const alert_info &alert)
{
    // "Fire Alert" reads "Fire alert!" in the sentence, not "Fire Alert alert!"; the words left are
    // joined by single spaces.
    QString groupName = alert.alertgroupname;
    groupName = groupName.remove(QStringLiteral("alert"), Qt::CaseInsensitive).simplified();

    // In local time, as the history shows it; a time that cannot be read shows as it came.
    QString shownTime = localTimeText(alert.time);
    if (shownTime.isEmpty())
        shownTime = alert.time;

    QString conference;
    if (!alert.confbridge.isEmpty())
        conference = QLatin1String("<b><span style=\"color:#ff3300;\">") + asTyped(alert.confbridge)
            + QLatin1String("</span></b><br />");

    // What people typed keeps its spaces and line breaks: a message of several lines reads as written.
    return QLatin1String("<span style=\"white-space:pre-wrap;\"><b>") + asTyped(alert.clientname)
        + QLatin1String("</b> initiated a <b>") + asTyped(groupName)
        + QLatin1String("</b> alert!<br /><b>From:</b> ") + asTyped(alert.sitename) + QLatin1String(", ")
        + asTyped(alert.locationname) + QLatin1String("<br /><b>Initiated at:</b> ") + asTyped(shownTime)
        + QLatin1String("<br />") + conference + QLatin1String("<b>Message: </b>") + asTyped(alert.message)
        + QLatin1String("</span>");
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
    if (m_chat)
        m_chat->endPubnub();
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
    emit flashingStopped();
}

void alert_popup::stopFlashing()
{
    tryStopFlashing();
}

void alert_popup::on_AlertBox_cursorPositionChanged()
{
    // Filling the text moves the cursor too; only the person's clicks count.
    if (m_ready)
        tryStopFlashing();
}

// ---- The chat ----

void alert_popup::chatUnreachable(const QString &reason)
{
    // An old alert's chat is over anyway: it just reads closed.
    if (m_old) {
        closeChat();
        return;
    }
    m_transcript->showUnreachable(reason);
    ui->replyTextBox->clear();
    ui->replyTextBox->setPlaceholderText(QStringLiteral("Unable to connect to alert chat."));
    ui->replyTextBox->setEnabled(false);
    ui->replyButton->setEnabled(false);
}

void alert_popup::pnSendMessage()
{
    const QString text = ui->replyTextBox->text();
    qDebug() << "Send" << text;
    if (text.isEmpty() || !m_chat || m_chat->isEnded())
        return;
    // The message shows when it comes back through the subscription; if the service does not
    // take it, it comes back as a "Not sent" bubble to click.
    m_chat->send(text);
    ui->replyTextBox->clear();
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
    m_transcript->appendClosed();
    ui->replyTextBox->clear();
    // The line says so itself: a disabled line still inviting a reply reads like a fault.
    ui->replyTextBox->setPlaceholderText(QStringLiteral("This chat is closed."));
    ui->replyTextBox->setEnabled(false);
    ui->replyButton->setEnabled(false);
    if (m_chat)
        m_chat->endPubnub();
}
