#pragma once

#include "records/AlertRecords.h"

#include <QDialog>
#include <QScopedPointer>

namespace Ui {
class alert_mini_popup;
}

// A small yellow strip beside the bar. In alert mode it names the sender of one alert, and a click
// asks for that alert's full popup (MiniAlertClosed). In message mode it shows one line of text and
// a click only ends it. Either way the first click tears it down (it is deleted; its destroyed()
// is the end notification).
class alert_mini_popup : public QDialog
{
    Q_OBJECT

public:
    alert_mini_popup(QWidget *parent, alert_info info);
    ~alert_mini_popup() override;

    const alert_info &alert() const { return m_info; }
    bool isMessageOnly() const { return m_messageOnly; }

public slots:
    void messageOnly(QString message);
    // Escape does nothing: in alert mode that would drop the alert unseen; only a click ends it.
    void reject() override;

signals:
    void MiniAlertClosed(alert_info info, bool mini);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    // Any close (the click's, or one asked by the system) ends it the way a click does.
    void closeEvent(QCloseEvent *event) override;

private:
    alert_info m_info;
    bool m_messageOnly = false;
    bool m_ended = false;
    QScopedPointer<Ui::alert_mini_popup> ui;
};
