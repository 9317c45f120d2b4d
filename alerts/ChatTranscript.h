#pragma once

#include "chat/AlertChat.h"

#include <QHash>
#include <QObject>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <functional>

class QTextBlock;
class QTextBrowser;
class QTextDocument;

// An alert chat's transcript as its popup shows it: one bubble per message, this client's own on
// the right, everybody else's on the left. Bubbles are appended as messages come; the transcript is
// never rebuilt, and it keeps the newest MaxMessages messages. A message longer than FoldAfter
// characters shows its beginning and a link that shows the rest: laying out pages of text costs
// time on every screen that opens the chat, and a person reads the beginning first. A message the
// service did not take stays as a bubble of its own, marked "Not sent" with the reason, until the
// person clicks it to send it again.
//
// Texts go into the document as text, never as markup: whatever a sender typed shows as typed.
// A sender's text as a text document shows it within one paragraph: every kind of line break becomes
// a break inside the paragraph (QChar::LineSeparator), and the two characters the document keeps for
// its own frames (which would end the paragraph as a line feed does) become the replacement character.
QString inOneBlock(QString text);

class ChatTranscript : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxMessages = 500;
    static constexpr int FoldAfter = 2000;

    // Draws into this view, and belongs to it.
    explicit ChatTranscript(QTextBrowser *view);

    void showLoading();
    // The chat is live: the loading text gives way to the messages, even when there are none.
    void showLive();
    void showUnreachable(const QString &reason);
    void appendMessages(const QVector<AlertChat::Entry> &entries);
    void appendNotSent(int id, const QString &text, const QString &reason);
    void removeNotSent(int id);
    void appendClosed();
    int messageCount() const { return m_messages; }

signals:
    void resendClicked(int id);

private:
    // Each block's user state says what it is: a message; a folded message (FoldedBase less its
    // number); a notice; a not-sent bubble (its number, above 0).
    enum BlockKind { Message = 0, Notice = -2, FoldedBase = -10 };
    static bool isMessage(int kind) { return kind == Message || kind <= FoldedBase; }

    void writeMessage(QTextCursor &cursor, const AlertChat::Entry &entry, bool whole);
    void unfold(int number);
    QTextBlock firstBlock(const std::function<bool(int)> &kindMatches) const;
    QTextBlock findBlock(int kind) const;
    void removeBlock(const QTextBlock &block);
    // A new block at the end of the transcript, with this format and kind.
    QTextCursor newBlock(const QTextBlockFormat &format, int kind);
    void scrollToEnd();

    QTextBrowser *m_view;
    QTextDocument *m_document;
    bool m_live = false;
    int m_messages = 0;
    QHash<int, AlertChat::Entry> m_folded; // by number: what the folded messages hold
    int m_lastFold = 0;
};
