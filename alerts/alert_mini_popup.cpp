#include "alerts/alert_mini_popup.h"

#include "dialogs/FramelessWindow.h"
#include "ui_alert_mini_popup.h"

#include <QCloseEvent>
#include <QDebug>
#include <QPointer>

alert_mini_popup::alert_mini_popup(QWidget *parent, alert_info info)
    : QDialog(parent)
    , m_info(std::move(info))
    , ui(new Ui::alert_mini_popup)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // One use: the first click ends it, and its destroyed() tells whoever waits for that.
    setAttribute(Qt::WA_DeleteOnClose);
    ui->messageFromLabel->setFont(FramelessWindow::arial(14, true));
    // The sender's name and the message are shown as typed, never as markup.
    ui->messageFromLabel->setTextFormat(Qt::PlainText);
    ui->clientName->setTextFormat(Qt::PlainText);
    ui->clientName->setText(m_info.clientname);
}

alert_mini_popup::~alert_mini_popup() = default;

void alert_mini_popup::messageOnly(QString message)
{
    m_messageOnly = true;
    ui->messageFromLabel->setText(message);
    ui->clientName->hide();
}

void alert_mini_popup::reject() { }

void alert_mini_popup::mousePressEvent(QMouseEvent *)
{
    close();
}

void alert_mini_popup::closeEvent(QCloseEvent *event)
{
    if (!m_ended) {
        m_ended = true;
        if (!m_messageOnly) {
            qDebug() << "Mini alert closed!";
            const QPointer<alert_mini_popup> self(this);
            emit MiniAlertClosed(m_info, false);
            if (!self)
                return;
        }
    }
    event->accept();
}
