#pragma once

#include "chat/AlertChat.h"
#include "records/AlertRecords.h"

#include <QDateTime>
#include <QDialog>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QScopedPointer>
#include <QStringList>

class ChatTranscript;
class QTimer;

namespace Ui {
class alert_popup;
}

// One received alert in a large frameless window that stays on top: the group's icon and name, who
// raised it where and when, and the message. Until the person touches it the frame flashes in the
// group's colour (when asked to). Its cross only asks to close: the creator updates its records and
// then calls finishDismiss, which tears the window down.
//
// An alert with chat carries a group chat with everybody else who shows it (an AlertChat, which the
// popup owns and only draws). The chat ends when the popup is dismissed or when the system closes
// the channel; after five failed first attempts the popup says it could not connect. Nothing
// restarts it.
//
// A popup may also show a chat it does not own (one alert shown on several screens shares one chat):
// it draws the chat as it stands and everything that comes later, sends what is typed in it, and
// leaves the chat running when it is torn down without a dismissal.
class alert_popup : public QDialog
{
    Q_OBJECT

public:
    alert_popup(QWidget *parent, alert_info alert, QPixmap icon, bool old, bool noFlash,
        const AlertChatSettings &chat = AlertChatSettings());
    // With the alert's chat owned elsewhere (none for an alert without chat).
    alert_popup(
        QWidget *parent, alert_info alert, QPixmap icon, bool old, bool noFlash, AlertChat *sharedChat);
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

    bool isChatEnded() const { return !m_chat || m_chat->isEnded(); }

signals:
    void closed(alert_popup *thisPopup);
    // The person touched the popup while it flashed; it flashes no more.
    void flashingStopped();

public slots:
    void dismiss();
    void finishDismiss();
    void stopFlashing();
    // Escape does nothing: a stray key press must not hide an alert; only the cross (by mouse) or a
    // close asked by the system dismisses. No button of the popup takes keyboard focus, so no typed
    // character can press one.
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

    void closeChat();
    void chatUnreachable(const QString &reason);
    void pnSendMessage();
    void on_replyButton_clicked();
    void on_replyTextBox_returnPressed();

private:
    // Everything but the chat.
    void build(const QPixmap &icon, bool noFlash);
    // Draws the chat into the transcript and sends what is typed here through it.
    void attachChat();
    // The chat's state so far, for a popup that opens on a shared chat already running.
    void showChatSoFar();
    // An alert without chat: the chat area goes.
    void withoutChat();
    void fitTitle();

    QPoint m_pressPosition;
    bool m_old = false;
    QString m_colour = QStringLiteral("#aa0000");
    QTimer *m_flasher = nullptr;
    bool m_lit = false;
    bool m_ready = false;
    bool m_finishing = false;
    alert_info m_alert;
    QScopedPointer<Ui::alert_popup> ui;

    // The chat; none for an alert without chat.
    QPointer<AlertChat> m_chat;
    bool m_ownsChat = false;
    ChatTranscript *m_transcript = nullptr;
};
