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
const QString resendScheme = QStringLiteral("resend");

const QColor ownBackground(0xe0, 0xe8, 0xfc);
const QColor theirBackground(0xff, 0xf3, 0xdd);
const QColor notSentBackground(0xfd, 0xe2, 0xe2);
const QColor warningColour(0xcc, 0x00, 0x00);
constexpr int bubbleGap = 5;
constexpr int bubbleIndent = 25; // on the side away from the sender
constexpr int smallPixels = 10;

// A sender's text stays in its bubble: line breaks become breaks inside the paragraph.
QString inOneBlock(QString text)
{
    text.replace(QLatin1String("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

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

ChatTranscript::ChatTranscript(QTextBrowser *view)
    : QObject(view)
    , m_view(view)
    , m_document(view->document())
{
    m_view->setOpenLinks(false);
    // A transcript is only ever appended to: no undo history to grow with every message.
    m_document->setUndoRedoEnabled(false);
    connect(m_view, &QTextBrowser::anchorClicked, this, [this](const QUrl &link) {
        if (link.scheme() == resendScheme)
            emit resendClicked(link.path().toInt());
    });
}

void ChatTranscript::showLoading()
{
    m_view->setHtml(loadingHtml);
    m_live = false;
    m_messages = 0;
}

void ChatTranscript::showLive()
{
    if (m_live)
        return;
    m_live = true;
    m_document->clear();
}

void ChatTranscript::showUnreachable(const QString &reason)
{
    m_view->setHtml(
        QLatin1String("<div style=\"text-align:center;color:#ff0000;\"><br /><b>Unable to "
                      "connect to alert chat.</b><br /><small><div style=\"color:#999999;\">Error: ")
        + reason.toHtmlEscaped() + QLatin1String("</small></div></div>"));
    m_messages = 0;
}

QTextCursor ChatTranscript::newBlock(const QTextBlockFormat &format, int kind)
{
    showLive();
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
    QTextCharFormat plain;
    QTextCharFormat name;
    name.setFontWeight(QFont::Bold);
    QTextCharFormat small;
    QFont smallFont = m_view->font();
    smallFont.setPixelSize(smallPixels);
    small.setFont(smallFont, QTextCharFormat::FontPropertiesSpecifiedOnly);

    QTextCursor cursor(m_document);
    cursor.beginEditBlock();
    for (const AlertChat::Entry &entry : entries) {
        cursor = newBlock(bubbleFormat(entry.own, entry.own ? ownBackground : theirBackground), Message);
        cursor.insertText(inOneBlock(entry.message.clientName), name);
        cursor.insertText(QStringLiteral(" at ") + entry.message.localTime, small);
        cursor.insertText(
            QStringLiteral(":") + QChar(QChar::LineSeparator) + inOneBlock(entry.message.message), plain);
        ++m_messages;
    }
    // The oldest go; a message not sent stays until it is sent again.
    while (m_messages > MaxMessages) {
        removeBlock(findBlock(Message));
        --m_messages;
    }
    cursor.endEditBlock();
    scrollToEnd();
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
    QTextCursor cursor = newBlock(centred, Notice);
    cursor.insertText(closedText, closed);
    scrollToEnd();
}

QTextBlock ChatTranscript::findBlock(int kind) const
{
    for (QTextBlock block = m_document->begin(); block.isValid(); block = block.next()) {
        if (block.userState() == kind)
            return block;
    }
    return QTextBlock();
}

// Takes one bubble out. The block after it keeps its own look: which format survives the merge of
// two blocks is the document's choice, so it is set again.
void ChatTranscript::removeBlock(const QTextBlock &block)
{
    if (!block.isValid())
        return;
    QTextCursor cursor(m_document);
    const QTextBlock next = block.next();
    if (next.isValid()) {
        const QTextBlockFormat format = next.blockFormat();
        const int kind = next.userState();
        cursor.setPosition(block.position());
        cursor.setPosition(next.position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        cursor.setBlockFormat(format);
        cursor.block().setUserState(kind);
    } else if (block.previous().isValid()) {
        cursor.setPosition(block.position() - 1);
        cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.block().setUserState(-1);
    }
}

void ChatTranscript::scrollToEnd()
{
    m_view->moveCursor(QTextCursor::End);
    m_view->ensureCursorVisible();
}
