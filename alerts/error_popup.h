#pragma once

#include <QDialog>
#include <QScopedPointer>

namespace Ui {
class error_popup;
}

// Tells the user beside the bar that the connection to the server is lost, and why: the latest
// reason, all of it. One instance lives for the whole run; the connection supervision sets its
// reason, shows and hides it.
class error_popup : public QDialog
{
    Q_OBJECT

public:
    error_popup(QWidget *parent, const QString &reason);
    ~error_popup() override;

    QString reason() const;

public slots:
    void setReason(QString in);

private slots:
    void on_pushButton_clicked();

private:
    void fitReason();

    QScopedPointer<Ui::error_popup> ui;
};
