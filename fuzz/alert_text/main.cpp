// The texts senders and the service write, as the alert windows show them (alerts/): the popup's
// summary (rich text), its title, the history's rows, the small popup and the chat transcript.
//
// Input: the texts, separated by 0xFF bytes (no UTF-8 text holds one), each read as UTF-8: the
// sender's name, the group's name, the message, the site, the location, the conference line, the
// time, a chat reply's sender and a chat reply. Missing texts are empty.
//
// What a person must be able to rely on: what is shown as text is the text as typed, and no markup in
// it is ever rendered (no link, no picture, no table, no formatting of its own).
#include "alerts/ChatTranscript.h"
#include "alerts/alert_mini_popup.h"
#include "alerts/alert_popup.h"
#include "alerts/history.h"
#include "support/FuzzSupport.h"

#include <QApplication>
#include <QLabel>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFrame>
#include <memory>

namespace {

// The text as a document shows it in plain text: every kind of line break is one line feed, a
// no-break space is a space (as QTextDocument::toPlainText gives them), and the two characters the
// document keeps for its frames are the replacement character.
QString shown(QString text)
{
    text.replace(QChar(0xfdd0), QChar(QChar::ReplacementCharacter));
    text.replace(QChar(0xfdd1), QChar(QChar::ReplacementCharacter));
    text.replace(QLatin1String("\r\n"), QStringLiteral("\n"));
    for (const QChar c :
        { QChar(QLatin1Char('\r')), QChar(QChar::LineSeparator), QChar(QChar::ParagraphSeparator) })
        text.replace(c, QLatin1Char('\n'));
    text.replace(QChar(QChar::Nbsp), QLatin1Char(' '));
    return text;
}

// Nothing of the input's own is rendered: no link, picture, table or list, and no character format
// but the ones the windows set themselves.
void checkNoMarkup(const QTextDocument &document, const char *where)
{
    if (!document.rootFrame()->childFrames().isEmpty())
        FuzzSupport::fail("a table or frame from the input was rendered", QString::fromLatin1(where));
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.textList())
            FuzzSupport::fail("a list from the input was rendered", QString::fromLatin1(where));
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (format.isImageFormat() || format.objectType() != QTextFormat::NoObject)
                FuzzSupport::fail("a picture from the input was rendered", QString::fromLatin1(where));
            if (format.isAnchor() && !format.anchorHref().startsWith(QLatin1String("unfold:"))
                && !format.anchorHref().startsWith(QLatin1String("resend:")))
                FuzzSupport::fail("a link from the input was rendered", format.anchorHref());
        }
    }
}

void checkLabel(QWidget *window, const char *name, const QString &expected)
{
    const QLabel *label = window->findChild<QLabel *>(QLatin1String(name));
    if (!label || label->textFormat() != Qt::PlainText || label->text() != expected)
        FuzzSupport::fail("a label does not show its text as typed", QString::fromLatin1(name));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::application<QApplication>();
    // The font library sets itself up, once and for good, at the first text laid out: before the
    // first input, so that leak detection sees only what an input leaves behind.
    const QByteArray sample = QByteArrayLiteral("Desk\xff<b>Fire</b>\xffSmoke\nroom 12");
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(sample.constData()), size_t(sample.size()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::application<QApplication>();
    QStringList texts;
    for (const QByteArray &piece : FuzzSupport::bytes(data, size).split('\xff'))
        texts << QString::fromUtf8(piece);
    while (texts.size() < 9)
        texts << QString();

    alert_info alert;
    alert.clientname = texts.at(0);
    alert.alertgroupname = texts.at(1);
    alert.message = texts.at(2);
    alert.sitename = texts.at(3);
    alert.locationname = texts.at(4);
    alert.confbridge = texts.at(5);
    alert.time = texts.at(6);
    alert.alertgroupid = QStringLiteral("GRP");
    alert.initid = QStringLiteral("INIT");

    // The popup's summary, as its text box shows it.
    QTextDocument summary;
    summary.setHtml(alert_popup::summaryHtml(alert));
    checkNoMarkup(summary, "popup summary");
    // The group's name without the word "alert", its words joined by single spaces.
    QString groupName = alert.alertgroupname;
    groupName = groupName.remove(QStringLiteral("alert"), Qt::CaseInsensitive).simplified();
    QString time = localTimeText(alert.time);
    if (time.isEmpty())
        time = alert.time;
    const QString expected = shown(alert.clientname) + QStringLiteral(" initiated a ") + shown(groupName)
        + QStringLiteral(" alert!\nFrom: ") + shown(alert.sitename) + QStringLiteral(", ")
        + shown(alert.locationname) + QStringLiteral("\nInitiated at: ") + shown(time) + QLatin1Char('\n')
        + (alert.confbridge.isEmpty() ? QString() : shown(alert.confbridge) + QLatin1Char('\n'))
        + QStringLiteral("Message: ") + shown(alert.message);
    if (summary.toPlainText() != expected)
        FuzzSupport::fail("the popup does not show the alert's texts as typed",
            QStringLiteral("expected: ") + expected + QStringLiteral("\nshown:    ") + summary.toPlainText());

    // The history's first row and the small popup: labels that show plain text.
    static history *rows = new history(nullptr, {}, QString());
    rows->populate({ alert });
    checkLabel(rows, "e1_type", alert.alertgroupname);
    checkLabel(rows, "e1_client", alert.clientname);
    checkLabel(rows, "e1_time", localTimeText(alert.time));
    {
        alert_mini_popup mini(nullptr, alert);
        checkLabel(&mini, "clientName", alert.clientname);
        mini.messageOnly(alert.message);
        checkLabel(&mini, "messageFromLabel", alert.message);
    }

    // The chat: the alert's message as this client's, a reply as somebody else's, one not sent.
    // One view for the run (a widget is costly to make); a transcript of its own for each input.
    static QTextBrowser &view = *new QTextBrowser;
    ChatTranscript &transcript = *new ChatTranscript(&view);
    const std::unique_ptr<ChatTranscript> ownTranscript(&transcript);
    AlertChat::Entry own;
    own.message = { alert.message, QDateTime(), QStringLiteral("12/15/26 02:05 PM"), alert.clientname };
    own.own = true;
    AlertChat::Entry reply;
    // The chat's own time text, as AlertChat makes it from a message's timestamp.
    reply.message = { texts.at(8), QDateTime(), localTimeText(alert.time), texts.at(7) };
    transcript.appendMessages({ own, reply });
    transcript.appendNotSent(1, texts.at(8), texts.at(7));
    checkNoMarkup(*view.document(), "chat");
    const QString chat = view.document()->toPlainText();
    for (const AlertChat::Entry &entry : { own, reply }) {
        const QString &message = entry.message.message;
        const bool whole = message.size() <= ChatTranscript::FoldAfter;
        const QString bubble = shown(entry.message.clientName) + QStringLiteral(" at ")
            + entry.message.localTime + QStringLiteral(":\n")
            + shown(whole ? message : message.left(ChatTranscript::FoldAfter));
        if (!chat.contains(bubble))
            FuzzSupport::fail("the chat does not show a message as typed",
                QStringLiteral("expected: ") + bubble + QStringLiteral("\nshown:    ") + chat);
    }
    const QString notSent = QStringLiteral("Not sent (") + shown(texts.at(7)) + QStringLiteral("):\n")
        + shown(texts.at(8)) + QStringLiteral("\nClick here to send it again");
    if (!chat.contains(notSent))
        FuzzSupport::fail("the chat does not show a message not sent as typed",
            QStringLiteral("expected: ") + notSent + QStringLiteral("\nshown:    ") + chat);
    if (transcript.messageCount() != 2 || view.document()->blockCount() != 3)
        FuzzSupport::fail("a message did not stay in one bubble of its own",
            QString::number(view.document()->blockCount()));
    return 0;
}
