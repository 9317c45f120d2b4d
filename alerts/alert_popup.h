#pragma once

#include "chat/pubnub_qt.h"
#include "cloud/ClientData.h"
#include "records/AlertRecords.h"

#include <QDateTime>
#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QScopedPointer>
#include <QStringList>

class QTimer;

namespace Ui {
class alert_popup;
}

// Who the popup's chat speaks as, given by its creator. The service fields left empty are read from
// the installation file ("s_chatorigin", "s_chatpub", "s_chatsub").
struct AlertChatSettings
{
    QString clientName; // on this client's messages
    QString clientId; // the user id towards the chat service
    QString systemId; // the customer's; in lower case it is the authorisation key
    QString origin;
    QString publishKey;
    QString subscribeKey;

    // The logged-in client's identity; the service fields from the installation.
    static AlertChatSettings forClient(const ClientData &client)
    {
        return { client.clientName, client.clientId, client.systemId, {}, {}, {} };
    }
};

// One chat message as the popup reads it; the texts as they were typed.
struct pn_message
{
    QString message;
    QDateTime timestamp;
    QString localTime; // the timestamp in local time, "MM/dd/yy hh:mm AP"
    QString clientName;
};

// One received alert in a large frameless window that stays on top: the group's icon and name, who
// raised it where and when, and the message. Until the person touches it the frame flashes in the
// group's colour (when asked to). Its cross only asks to close: the creator updates its records and
// then calls finishDismiss, which tears the window down.
//
// An alert with chat carries a group chat with everybody else who shows it, on the alert's own
// channel of the publish/subscribe service: the history first, then one subscription after another.
// The chat ends when the popup is dismissed, when the system closes the channel, or when five
// first attempts have failed; nothing restarts it. The waits between attempts are timers of the
// popup, so a popup that goes away while waiting simply stops.
class alert_popup : public QDialog
{
    Q_OBJECT

public:
    alert_popup(QWidget *parent, alert_info alert, QPixmap icon, bool old, bool noFlash,
        const AlertChatSettings &chat = AlertChatSettings());
    ~alert_popup() override;

    const alert_info &alert() const { return m_alert; }
    bool isOld() const { return m_old; }
    bool isLit() const { return m_lit; }
    bool isFlashing() const;
    // "#" and six lower-case hexadecimal digits, taken from the icon.
    QString groupColour() const { return m_colour; }

    // The alert's summary as rich text; every text of the alert is escaped, so it shows as typed.
    static QString summaryHtml(const alert_info &alert);
    // The group's colour: the icon's pixel at x 8, half-way down; black for an empty image.
    static QString colourOf(const QPixmap &icon);

    // A chat message from this client: compact JSON of "clientname", "messagetxt", "timestamp".
    QString makeJsonMessage(const QString &message, const QString &time) const;
    // Reads a chat message; missing members give empty texts and an invalid time.
    static pn_message messagetoStruct(const QString &message);
    bool isChatEnded() const { return m_chatEnded; }

signals:
    void closed(alert_popup *thisPopup);

public slots:
    void dismiss();
    void finishDismiss();
    // Escape does nothing: a stray key press must not hide an alert; only the cross dismisses.
    void reject() override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    // A close asked by the system is a dismissal like the cross; only finishDismiss tears it down.
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_dismissButton_clicked();
    void lightBackground(bool state);
    void flasherTimerTick();
    void tryStopFlashing();
    void on_AlertBox_cursorPositionChanged();

    void initPubnub();
    void endPubnub();
    void closeChat();
    void pnSubResponse(pubnub_res result);
    void pnMessage(pubnub_res result);
    void pnPubResponse(pubnub_res result);
    void pnSendMessage();
    void on_replyButton_clicked();
    void on_replyTextBox_returnPressed();

private:
    void fitTitle();
    void subscribeAgain();
    void publishNext();
    void showTranscript();

    QPoint m_pressPosition;
    bool m_old = false;
    QString m_colour = QStringLiteral("#aa0000");
    QTimer *m_flasher = nullptr;
    bool m_lit = false;
    bool m_ready = false;
    bool m_finishing = false;
    alert_info m_alert;
    QScopedPointer<Ui::alert_popup> ui;

    // The chat.
    QString m_transcript;
    QStringList m_pendingOwn; // messages expected back as this client's own
    QString m_publishKey;
    QString m_subscribeKey;
    QString m_channel;
    QPointer<pubnub_qt> m_publisher;
    QPointer<pubnub_qt> m_subscriber;
    int m_retryCount = 0; // failed first subscriptions
    bool m_chatEnded = false;
    bool m_chatStarted = false;
    AlertChatSettings m_chatSettings;
    QTimer *m_retryTimer = nullptr; // the next first subscription
    QTimer *m_resubscribeTimer = nullptr; // the next subscription after a failed one
    int m_subscribeFailures = 0; // failed subscriptions in a row since the chat went live
    QStringList m_outbox; // typed while the publisher was still busy
    bool m_transcriptShown = false;
};
