#include "alerts/error_popup.h"

#include "dialogs/FramelessWindow.h"
#include "ui_error_popup.h"

namespace {
constexpr int margin = 8;
constexpr int minimumReasonHeight = 20;
constexpr int buttonTop = 100; // where the form puts it for a one-line reason
} // namespace

error_popup::error_popup(QWidget *parent, const QString &reason)
    : QDialog(parent)
    , ui(new Ui::error_popup)
{
    ui->setupUi(this);
    FramelessWindow::setUp(this);
    ui->label->setFont(FramelessWindow::arial(18, true));
    ui->label_2->setFont(FramelessWindow::arial(12));
    // The reason may come from the network; shown as typed.
    ui->lblErrorCode->setTextFormat(Qt::PlainText);
    ui->lblErrorCode->setWordWrap(true);
    setReason(reason);
}

error_popup::~error_popup() = default;

QString error_popup::reason() const
{
    return ui->lblErrorCode->text();
}

void error_popup::setReason(QString in)
{
    ui->lblErrorCode->setText(in);
    fitReason();
}

// The whole reason shows, wrapped beside "Reason:"; the popup grows downwards to hold it and its
// button stays below it.
void error_popup::fitReason()
{
    QLabel *reason = ui->lblErrorCode;
    const int width = ui->frame->width() - reason->x() - margin;
    reason->resize(width, qMax(minimumReasonHeight, reason->heightForWidth(width)));
    QPushButton *button = ui->pushButton;
    button->move(button->x(), qMax(buttonTop, reason->geometry().bottom() + margin));
    ui->frame->resize(ui->frame->width(), button->geometry().bottom() + margin + 1);
    setFixedHeight(ui->frame->geometry().bottom() + ui->frame->y() + 1);
}

void error_popup::on_pushButton_clicked()
{
    close(); // the object stays; the next failure episode shows it again
}
