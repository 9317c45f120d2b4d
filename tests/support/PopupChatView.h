#pragma once

#include "alerts/alert_popup.h"

#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

// What a person sees of an alert popup's chat: its transcript, its reply line and button, and which
// side the bubbles holding a text are on. Shared by the tests that read chats off the screen.
namespace PopupChatView {

inline QTextEdit *transcriptOf(alert_popup *popup)
{
    return popup->findChild<QTextEdit *>(QStringLiteral("AppendBox"));
}

inline QLineEdit *replyLineOf(alert_popup *popup)
{
    return popup->findChild<QLineEdit *>(QStringLiteral("replyTextBox"));
}

inline QPushButton *sendButtonOf(alert_popup *popup)
{
    return popup->findChild<QPushButton *>(QStringLiteral("replyButton"));
}

// The bubbles that show this text, as "you" (right-aligned: this client's own) or "them".
inline QStringList bubblesWith(alert_popup *popup, const QString &text)
{
    QStringList sides;
    for (QTextBlock block = transcriptOf(popup)->document()->begin(); block.isValid(); block = block.next()) {
        if (block.text().contains(text))
            sides << ((block.blockFormat().alignment() & Qt::AlignRight) ? QStringLiteral("you")
                                                                         : QStringLiteral("them"));
    }
    return sides;
}

} // namespace PopupChatView
