#pragma once

#include <QScopedPointer>
#include <QWidget>

namespace Ui {
class advanced_options;
}

// The administrator's window for the machine-wide login, location and receive-only switches of the
// installation file. Opened by the settings dialog once its password gate was passed; it writes all
// switches on "SAVE" and nothing on "CANCEL", and says closed() either way.
class advanced_options : public QWidget
{
    Q_OBJECT

public:
    explicit advanced_options(QWidget *parent);
    ~advanced_options() override;

signals:
    void closed();

private slots:
    void on_chkExitOnFailure_clicked(bool checked);
    void on_chkStaticLocation_clicked(bool checked);
    void on_chkStaticLocation_2_clicked(bool checked);
    void on_chkRecvOnly_clicked(bool checked);
    void on_chkNoRecvOnly_clicked(bool checked);
    void on_btnAdvBack_clicked();
    void on_btnAdvOK_clicked();

private:
    QScopedPointer<Ui::advanced_options> ui;
};
