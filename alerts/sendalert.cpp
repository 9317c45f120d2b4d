#include "alerts/sendalert.h"

#include "dialogs/FramelessWindow.h"
#include "session/Session.h"
#include "ui_sendalert.h"

#include <QDebug>
#include <QFontMetrics>
#include <QPointer>
#include <QTextCursor>

namespace {

using FramelessWindow::arial;

bool fits(const QFont &font, const QString &text, int width)
{
    return QFontMetrics(font).horizontalAdvance(text) <= width;
}

} // namespace

sendalert::sendalert(QWidget *parent, const alert_group &group, const QPixmap &icon, Session &session)
    : QDialog(parent)
    , ui(new Ui::sendalert)
    , m_group(group)
    , m_session(&session)
{
    ui->setupUi(this);
    FramelessWindow::setUp(this);
    // Group, site and location names come from the service: shown as typed, never as markup.
    ui->alertLabel->setTextFormat(Qt::PlainText);
    ui->currentLocationLabel->setTextFormat(Qt::PlainText);
    // One use only; the main window keeps a guarded pointer to the last one.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowOpacity(0.9);

    for (QLabel *label : { ui->lengthCounterLabel, ui->sendingLabel, ui->sentLabel, ui->warningLabel,
             ui->offlineLabel, ui->notValidLabel })
        label->setFont(arial(18));
    ui->currentLocationLabel->setFont(arial(14));
    ui->limitLabel->setFont(arial(12, true));
    ui->limitLabel->hide();
    ui->alertLabel->setFont(arial(30, true));
    for (QPushButton *button :
        { ui->btnCancel, ui->btnSetLoc, ui->btnSend, ui->btnDismiss, ui->btnDismiss2, ui->btnDismiss3 })
        button->setFont(arial(16, true));

    resetLocation();
    ui->alerticon->setPixmap(icon);
    ui->alertLabel->setText(m_group.name.toUpper());
    fitTitle();

    // A forward delete or a cut may change the text without moving the cursor.
    connect(ui->txtDetails, &QPlainTextEdit::textChanged, this, &sendalert::enforceLength);
    ui->alertDetail->setCurrentIndex(PrepSend);
}

sendalert::~sendalert() = default;

int sendalert::currentPage() const
{
    return ui->alertDetail->currentIndex();
}

void sendalert::fitTitle()
{
    QFont font = ui->alertLabel->font();
    while (!fits(font, ui->alertLabel->text(), ui->alertLabel->width()) && font.pixelSize() > 1) {
        font.setPixelSize(font.pixelSize() - 1);
        ui->alertLabel->setFont(font);
    }
}

QString sendalert::detailText() const
{
    return ui->txtDetails->toPlainText();
}

void sendalert::setReceived()
{
    ui->alertDetail->setCurrentIndex(Received);
}

void sendalert::setFailed()
{
    // A late failure report must not take back a confirmed send.
    if (ui->alertDetail->currentIndex() != Received)
        ui->alertDetail->setCurrentIndex(Failed);
}

void sendalert::resetLocation()
{
    if (!m_session)
        return;
    const SessionState &state = m_session->state();
    const QString text = state.currentSite.name + QLatin1String(", ") + state.currentLocation.name;
    ui->currentLocationLabel->setText(text);
    const int width = ui->currentLocationLabel->width();
    if (fits(arial(18), text, width))
        return;
    for (int size = 17; size >= 1; --size) {
        ui->currentLocationLabel->setFont(arial(size));
        if (fits(arial(size), text, width))
            break;
    }
}

QString sendalert::getGroupID() const
{
    return m_group.id;
}

void sendalert::invalidAlertGroup()
{
    ui->alertDetail->setCurrentIndex(NotValid);
}

void sendalert::send()
{
    ui->alertDetail->setCurrentIndex(Sending);
    QString message = ui->txtDetails->toPlainText();
    if (message.isEmpty())
        message = noDetailsMessage;

    // The request waits in a nested event loop; the cross may end this dialog meanwhile.
    const QPointer<sendalert> self(this);
    const bool sent = m_session && m_session->sendAlert(m_group, message);
    if (!self)
        return;
    if (sent)
        setReceived();
    else
        setFailed();
}

void sendalert::dismiss()
{
    done(QDialog::Rejected);
}

void sendalert::on_btnSend_clicked()
{
    send();
}

void sendalert::on_btnCancel_clicked()
{
    dismiss();
}

void sendalert::on_btnDismiss_clicked()
{
    dismiss();
}

void sendalert::on_btnDismiss2_clicked()
{
    dismiss();
}

void sendalert::on_btnDismiss3_clicked()
{
    dismiss();
}

void sendalert::on_btnSetLoc_clicked()
{
    emit RequestSetLoc();
}

void sendalert::on_txtDetails_cursorPositionChanged()
{
    qDebug() << "Typing";
    enforceLength();
}

// Keeps the message at most maxLength characters by taking back what was just entered (the
// characters before the cursor), and shows how many are left. What was not taken is said: the
// limit notice stays until the text is shorter than the limit again.
void sendalert::enforceLength()
{
    for (;;) {
        const int length = ui->txtDetails->toPlainText().length();
        const int excess = length - maxLength;
        if (excess <= 0)
            break;
        ui->limitLabel->show();
        QTextCursor cursor = ui->txtDetails->textCursor();
        cursor.clearSelection();
        const int position = cursor.position();
        if (position > 0) {
            cursor.setPosition(position - qMin(excess, position), QTextCursor::KeepAnchor);
        } else {
            // Text put in without typing leaves the cursor at the start: cut the end instead.
            cursor.movePosition(QTextCursor::End);
            cursor.movePosition(QTextCursor::PreviousCharacter, QTextCursor::KeepAnchor, excess);
        }
        // Removing edits the text again, which calls this again; the loop then finds it short enough.
        cursor.removeSelectedText();
        if (ui->txtDetails->toPlainText().length() >= length)
            break;
    }
    const int left = maxLength - ui->txtDetails->toPlainText().length();
    ui->lengthCounterLabel->setText(QString::number(left));
    if (left > 0)
        ui->limitLabel->hide();
}
