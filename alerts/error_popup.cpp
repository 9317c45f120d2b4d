#include "alerts/error_popup.h"

#include "dialogs/FramelessWindow.h"
#include "ui_error_popup.h"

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
    ui->lblErrorCode->setText(reason);
}

error_popup::~error_popup() = default;

QString error_popup::reason() const
{
    return ui->lblErrorCode->text();
}

void error_popup::setReason(QString in)
{
    ui->lblErrorCode->setText(in);
}

void error_popup::on_pushButton_clicked()
{
    close(); // the object stays; the next failure episode shows it again
}
