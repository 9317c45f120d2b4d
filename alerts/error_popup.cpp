#include "alerts/error_popup.h"
#include "ui_error_popup.h"

error_popup::error_popup(QWidget *parent, const QString &reason)
    : QDialog(parent)
    , ui(new Ui::error_popup)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);

    QFont title(QStringLiteral("Arial"));
    title.setPixelSize(18);
    title.setBold(true);
    ui->label->setFont(title);
    QFont body(QStringLiteral("Arial"));
    body.setPixelSize(12);
    body.setBold(false);
    ui->label_2->setFont(body);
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
