#pragma once

#include "records/AlertGroup.h"

#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QScopedPointer>

class Session;

namespace Ui {
class sendalert;
}

// The small window beside the bar that sends one alert of a group: an optional short message, then
// SEND, then one of three outcomes (sent, offline, no longer valid here). It never sends twice:
// SEND exists only on the first page. finished() is its end notification, however it was closed.
class sendalert : public QDialog
{
    Q_OBJECT

public:
    // Pages of alertDetail.
    enum Page { PrepSend = 0, Sending = 1, Received = 2, Failed = 3, NotValid = 4 };

    sendalert(QWidget *parent, const alert_group &group, const QPixmap &icon, Session &session);
    ~sendalert() override;

    static constexpr int maxLength = 115;
    // Sent when the user gives no message (here and by a silent group's button).
    static inline const QString noDetailsMessage = QStringLiteral("No additional details were provided.");

    int currentPage() const;

public slots:
    QString detailText() const;
    void setReceived();
    void setFailed();
    void resetLocation();
    QString getGroupID() const;
    void invalidAlertGroup();

signals:
    void RequestSetLoc();

private slots:
    void on_btnSend_clicked();
    void on_btnCancel_clicked();
    void on_btnDismiss_clicked();
    void on_btnDismiss2_clicked();
    void on_btnDismiss3_clicked();
    void on_btnSetLoc_clicked();
    void on_txtDetails_cursorPositionChanged();

private:
    void send();
    void dismiss();
    void enforceLength();
    void fitTitle();

    QScopedPointer<Ui::sendalert> ui;
    alert_group m_group;
    QPointer<Session> m_session;
};
