/*
 * Draws an alert chat into a text browser, one text block per bubble, and finds bubbles again by
 * the number kept as the block's user state. Bubbles are added through newBlock() at the
 * document's end, after showLive() has cleared the loading text. A long message is kept whole in
 * m_folded until unfold() writes it out or trimming drops it. Clicked links return through
 * anchorClicked: one scheme unfolds a message here, the other is passed on as resendClicked().
 */
#include "alerts/ChatTranscript.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>

namespace {

const QString loadingHtml
    = QStringLiteral("<div style=\"text-align:center;margin-top:50%;margin-bottom:50%;\">"
                     "<b>Alert chat is loading, please wait</b></div>");
const QString closedText = QStringLiteral("This chat is closed.");
// The links are made and read here alone: the number follows the colon, as in resend:7, and QUrl
// gives it back as the path.
const QString resendScheme = QStringLiteral("resend");
const QString unfoldScheme = QStringLiteral("unfold");

const QColor ownBackground(0xe0, 0xe8, 0xfc);
const QColor theirBackground(0xff, 0xf3, 0xdd);
const QColor notSentBackground(0xfd, 0xe2, 0xe2);
const QColor warningColour(0xcc, 0x00, 0x00);
constexpr int bubbleGap = 5;
constexpr int bubbleIndent = 25; // on the side away from the sender
constexpr int smallPixels = 10;

QTextBlockFormat bubbleFormat(bool own, const QColor &background)
{
    QTextBlockFormat format;
    format.setAlignment(own ? Qt::AlignRight : Qt::AlignLeft);
    format.setBackground(background);
    format.setBottomMargin(bubbleGap);
    if (own)
        format.setLeftMargin(bubbleIndent);
    else
        format.setRightMargin(bubbleIndent);
    return format;
}

} // namespace

QString inOneBlock(QString text)
{
    text.replace(QChar(0xfdd0), QChar(QChar::ReplacementCharacter));
    text.replace(QChar(0xfdd1), QChar(QChar::ReplacementCharacter));
    // The pair goes first: replaced one by one, a carriage return and its line feed would show as
    // two breaks instead of one.
    text.replace(QLatin1String("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

ChatTranscript::ChatTranscript(QTextBrowser *view)
    : QObject(view)
    , m_view(view)
    , m_document(view->document())
{
    // Otherwise the browser would try to load a clicked link as a page in place of the transcript.
    // anchorClicked is still emitted.
    m_view->setOpenLinks(false);
    // A transcript is only ever appended to: no undo history to grow with every message.
    m_document->setUndoRedoEnabled(false);
    connect(m_view, &QTextBrowser::anchorClicked, this, [this](const QUrl &link) {
        if (link.scheme() == resendScheme)
            emit resendClicked(link.path().toInt());
        else if (link.scheme() == unfoldScheme)
            unfold(link.path().toInt());
    });
}

void ChatTranscript::showLoading()
{
    m_view->setHtml(loadingHtml);
    // Makes the next showLive() clear this text. m_lastFold is not reset, so fold numbers are not
    // used twice.
    m_live = false;
    m_messages = 0;
    m_folded.clear();
}

void ChatTranscript::showLive()
{
    // Each append calls this, so it must do nothing once live, or the transcript would be wiped by
    // every message. m_messages needs no reset below, since it is 0 whenever m_live is false.
    if (m_live)
        return;
    m_live = true;
    m_document->clear();
    m_folded.clear();
}

void ChatTranscript::showUnreachable(const QString &reason)
{
    // The reason is escaped because this text, unlike the bubbles, is parsed as HTML.
    m_view->setHtml(
        QLatin1String("<div style=\"text-align:center;color:#ff0000;\"><br /><b>Unable to "
                      "connect to alert chat.</b><br /><small><div style=\"color:#999999;\">Error: ")
        + reason.toHtmlEscaped() + QLatin1String("</small></div></div>"));
    m_messages = 0;
    m_folded.clear();
}

// The returned cursor stands in the new block, ready for the caller to write. The empty character
// format passed to insertBlock() keeps the bold or link style that ended the last bubble from
// running into this one.
QTextCursor ChatTranscript::newBlock(const QTextBlockFormat &format, int kind)
{
    QTextCursor cursor(m_document);
    cursor.movePosition(QTextCursor::End);
    // An empty transcript already has its one empty block: the first bubble takes it.
    if (m_document->isEmpty())
        cursor.setBlockFormat(format);
    else
        cursor.insertBlock(format, QTextCharFormat());
    cursor.block().setUserState(kind);
    return cursor;
}

void ChatTranscript::appendMessages(const QVector<AlertChat::Entry> &entries)
{
    showLive();
    // One edit for the whole batch: the document lays the new bubbles out once.
    QTextCursor cursor(m_document);
    cursor.beginEditBlock();
    for (const AlertChat::Entry &entry : entries) {
        // A message of exactly 2000 characters still shows whole; one of 2001 is folded.
        const bool whole = entry.message.message.size() <= FoldAfter;
        int kind = Message;
        if (!whole) {
            // The first fold gets number 1 and state -11, the second number 2 and state -12.
            // Subtracting the state from FoldedBase gives the number back, which is the key in
            // m_folded.
            kind = FoldedBase - ++m_lastFold;
            m_folded.insert(m_lastFold, entry);
        }
        cursor = newBlock(bubbleFormat(entry.own, entry.own ? ownBackground : theirBackground), kind);
        writeMessage(cursor, entry, whole);
        ++m_messages;
    }
    // The edit block belongs to the document, not to a cursor, so it can be closed through the
    // cursor that newBlock() put in place of the first one.
    cursor.endEditBlock();
    // The oldest go, each on its own: a change at the top in the same edit as one at the end would
    // lay the whole transcript out again. A message not sent stays until it is sent again.
    while (m_messages > MaxMessages) {
        // This may not be the document's first block, as not-sent bubbles and notices are passed
        // over and not counted. With 498 messages shown, a batch of 5 makes 503, and the three
        // oldest go.
        const QTextBlock oldest = firstBlock(isMessage);
        // The stored text of a folded message goes with its bubble: state -12 gives key 2.
        if (oldest.userState() <= FoldedBase)
            m_folded.remove(FoldedBase - oldest.userState());
        removeBlock(oldest);
        --m_messages;
    }
    scrollToEnd();
}

// A message's text at the cursor: who, when, and what, or its beginning and a link to the rest.
void ChatTranscript::writeMessage(QTextCursor &cursor, const AlertChat::Entry &entry, bool whole)
{
    QTextCharFormat plain;
    QTextCharFormat name;
    name.setFontWeight(QFont::Bold);
    QTextCharFormat small;
    QFont smallFont = m_view->font();
    smallFont.setPixelSize(smallPixels);
    small.setFont(smallFont, QTextCharFormat::FontPropertiesSpecifiedOnly);

    const QString &text = entry.message.message;
    // Name and text must stay within one block. A paragraph break in either would leave part of
    // the message in a second block, which unfolding and trimming would not find.
    cursor.insertText(inOneBlock(entry.message.clientName), name);
    cursor.insertText(QStringLiteral(" at ") + entry.message.localTime, small);
    cursor.insertText(
        QStringLiteral(":") + QChar(QChar::LineSeparator) + inOneBlock(whole ? text : text.left(FoldAfter)),
        plain);
    if (whole)
        return;
    QTextCharFormat link;
    link.setAnchor(true);
    // The number is read from the block's state, so newBlock() must have set it before a folded
    // message is written: state -11 makes unfold:1.
    link.setAnchorHref(
        unfoldScheme + QLatin1Char(':') + QString::number(FoldedBase - cursor.block().userState()));
    link.setFontUnderline(true);
    link.setForeground(m_view->palette().link());
    cursor.insertText(QString(QChar(0x2026)) + QChar(QChar::LineSeparator), plain);
    cursor.insertText(QStringLiteral("Show the whole message (%1 characters)").arg(text.size()), link);
}

// A folded message shows all it holds, where it is.
void ChatTranscript::unfold(int number)
{
    const QTextBlock block = findBlock(FoldedBase - number);
    if (!block.isValid() || !m_folded.contains(number))
        return;
    // Copied out of m_folded before the block is rewritten, as writeMessage() needs the entry and
    // the message no longer counts as folded.
    const AlertChat::Entry entry = m_folded.take(number);
    QTextCursor cursor(m_document);
    cursor.setPosition(block.position());
    // length() includes the block's closing separator, hence the -1. A block at 40 with length 11
    // is selected from 40 to 50; one further would join the next bubble to this one.
    cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // Now a whole message, which trimming removes without looking in m_folded. m_messages stays as
    // it is, since the bubble was counted when it was added.
    cursor.block().setUserState(Message);
    writeMessage(cursor, entry, true);
}

void ChatTranscript::appendNotSent(int id, const QString &text, const QString &reason)
{
    QTextCharFormat plain;
    QTextCharFormat warning;
    warning.setFontWeight(QFont::Bold);
    warning.setForeground(warningColour);
    QTextCharFormat link;
    link.setAnchor(true);
    link.setAnchorHref(resendScheme + QLatin1Char(':') + QString::number(id));
    link.setFontUnderline(true);
    link.setForeground(m_view->palette().link());

    showLive();
    // The id becomes the block's state, so it must be above 0 to stay apart from messages, notices
    // and folds. The bubble is left out of m_messages, which is why trimming neither counts nor
    // removes it.
    QTextCursor cursor = newBlock(bubbleFormat(true, notSentBackground), id);
    cursor.insertText(QStringLiteral("Not sent"), warning);
    cursor.insertText(QStringLiteral(" (") + inOneBlock(reason) + QStringLiteral("):")
            + QChar(QChar::LineSeparator) + inOneBlock(text) + QChar(QChar::LineSeparator),
        plain);
    cursor.insertText(QStringLiteral("Click here to send it again"), link);
    scrollToEnd();
}

void ChatTranscript::removeNotSent(int id)
{
    // An id of 0 would match the state of a whole message and take out the first one in the
    // transcript.
    if (id > 0)
        removeBlock(findBlock(id));
}

void ChatTranscript::appendClosed()
{
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    centred.setTopMargin(m_view->fontMetrics().height());
    QTextCharFormat closed;
    closed.setFontWeight(QFont::Bold);
    closed.setForeground(QColor(0xff, 0x00, 0x00));
    showLive();
    QTextCursor cursor = newBlock(centred, Notice);
    cursor.insertText(closedText, closed);
    scrollToEnd();
}

// Scans from the top, so the oldest match wins. A block whose state was never set has -1, which is
// none of the kinds in use.
QTextBlock ChatTranscript::firstBlock(const std::function<bool(int)> &kindMatches) const
{
    for (QTextBlock block = m_document->begin(); block.isValid(); block = block.next()) {
        if (kindMatches(block.userState()))
            return block;
    }
    return QTextBlock();
}

QTextBlock ChatTranscript::findBlock(int kind) const
{
    return firstBlock([kind](int state) { return state == kind; });
}

// Takes one bubble out: from its start to the next one's, so the next keeps its own look.
void ChatTranscript::removeBlock(const QTextBlock &block)
{
    if (!block.isValid())
        return;
    QTextCursor cursor(m_document);
    const QTextBlock next = block.next();
    if (next.isValid()) {
        cursor.setPosition(block.position());
        cursor.setPosition(next.position(), QTextCursor::KeepAnchor);
    } else if (block.previous().isValid()) {
        // The last bubble has no next one to select up to, so the separator before it goes
        // instead. For a block at 40 with length 11 that is 39 to 50, which leaves no empty block
        // at the end.
        cursor.setPosition(block.position() - 1);
        cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
    } else {
        // A document cannot have fewer than one block, so here just the text goes and the block
        // stays.
        cursor.select(QTextCursor::Document);
    }
    cursor.removeSelectedText();
    // The remaining block would otherwise keep the removed bubble's colour and state, and a search
    // could take it for a message. -1 is Qt's value for a state not set.
    if (m_document->isEmpty()) {
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.block().setUserState(-1);
    }
}

void ChatTranscript::scrollToEnd()
{
    // Bubbles are written through separate cursors on the document, which do not move the view, so
    // the view's own cursor has to be sent to the end.
    m_view->moveCursor(QTextCursor::End);
    m_view->ensureCursorVisible();
}
