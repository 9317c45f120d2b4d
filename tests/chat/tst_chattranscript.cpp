// The chat transcript as a person sees it: bubbles appended, the oldest dropped past the limit, long
// messages folded and unfolded, messages not sent kept until they are sent again.
#include "alerts/ChatTranscript.h"

#include <QSignalSpy>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QtTest>

namespace {

AlertChat::Entry entry(const QString &name, const QString &text, bool own = false)
{
    AlertChat::Entry made;
    made.message.clientName = name;
    made.message.message = text;
    made.message.localTime = QStringLiteral("12/15/26 03:05 PM");
    made.own = own;
    return made;
}

QStringList blockTexts(QTextBrowser &view)
{
    QStringList texts;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
        texts << block.text();
    return texts;
}

// Clicks the link with this text, where the person would.
bool clickLink(QTextBrowser &view, const QString &text)
{
    QTextCursor link = view.document()->find(text);
    if (link.isNull())
        return false;
    view.setTextCursor(link);
    view.ensureCursorVisible();
    link.setPosition(link.selectionStart() + 2);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.cursorRect(link).center());
    return true;
}

} // namespace

class TestChatTranscript : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void newestKeptInOrder_data();
    void newestKeptInOrder();
    void notSentStaysWhileOlderGo();
    void longMessageFoldsAndUnfolds();
    void textsStayText();
    void frameMarksStayInTheBubble();

private:
    QTextBrowser *m_view = nullptr;
    ChatTranscript *m_transcript = nullptr;
};

void TestChatTranscript::init()
{
    m_view = new QTextBrowser;
    m_view->resize(521, 181);
    m_view->show();
    m_transcript = new ChatTranscript(m_view);
    m_transcript->showLoading();
}

void TestChatTranscript::cleanup()
{
    delete m_view;
}

// However the messages come (the history at once, one by one), the transcript holds the newest
// 500 in order, each bubble on its sender's side.
void TestChatTranscript::newestKeptInOrder_data()
{
    QTest::addColumn<int>("batch");
    QTest::newRow("one at a time") << 1;
    QTest::newRow("in hundreds") << 100;
    QTest::newRow("all at once") << 520;
}

void TestChatTranscript::newestKeptInOrder()
{
    QFETCH(int, batch);
    QVector<AlertChat::Entry> pending;
    for (int i = 0; i < 520; ++i) {
        pending << entry(i % 2 ? QStringLiteral("Gym") : QStringLiteral("Front Office"),
            QStringLiteral("message %1").arg(i), i % 2 == 0);
        if (pending.size() == batch || i == 519) {
            m_transcript->appendMessages(pending);
            pending.clear();
        }
    }
    QCOMPARE(m_transcript->messageCount(), ChatTranscript::MaxMessages);
    const QStringList texts = blockTexts(*m_view);
    QCOMPARE(texts.size(), ChatTranscript::MaxMessages);
    QVERIFY2(texts.first().endsWith(QStringLiteral("message 20")), qPrintable(texts.first()));
    QVERIFY(texts.last().endsWith(QStringLiteral("message 519")));
    int i = 20;
    for (QTextBlock block = m_view->document()->begin(); block.isValid(); block = block.next(), ++i) {
        const bool right = block.blockFormat().alignment() & Qt::AlignRight;
        QCOMPARE(right, i % 2 == 0);
    }
}

// A message not sent is what a person typed: it stays while older messages go, and leaves when it
// is clicked to be sent again.
void TestChatTranscript::notSentStaysWhileOlderGo()
{
    QSignalSpy resend(m_transcript, &ChatTranscript::resendClicked);
    m_transcript->appendMessages({ entry(QStringLiteral("Gym"), QStringLiteral("first")) });
    m_transcript->appendNotSent(
        7, QStringLiteral("Bring the AED"), QStringLiteral("Publish failed (HTTP 413)"));
    for (int i = 0; i < ChatTranscript::MaxMessages; ++i)
        m_transcript->appendMessages({ entry(QStringLiteral("Gym"), QStringLiteral("later %1").arg(i)) });

    const QString shown = m_view->toPlainText();
    QVERIFY(!shown.contains(QStringLiteral("first")));
    QVERIFY(shown.contains(QStringLiteral("Not sent (Publish failed (HTTP 413)):\nBring the AED")));
    QVERIFY(clickLink(*m_view, QStringLiteral("Click here to send it again")));
    QCOMPARE(resend.size(), 1);
    QCOMPARE(resend.at(0).at(0).toInt(), 7);
    m_transcript->removeNotSent(7);
    QVERIFY(!m_view->toPlainText().contains(QStringLiteral("Bring the AED")));
    QCOMPARE(m_transcript->messageCount(), ChatTranscript::MaxMessages);
}

// A long message shows its beginning and how long it is; a click shows it all, in its place.
void TestChatTranscript::longMessageFoldsAndUnfolds()
{
    QString longText = QStringLiteral("BEGIN ");
    while (longText.size() < 30000)
        longText += QStringLiteral("students accounted for in room 12; ");
    longText += QStringLiteral("THE END");
    m_transcript->appendMessages({ entry(QStringLiteral("Library"), longText),
        entry(QStringLiteral("Gym"), QStringLiteral("after the long one")) });

    QStringList texts = blockTexts(*m_view);
    QCOMPARE(texts.size(), 2);
    QVERIFY(texts.at(0).contains(QStringLiteral("BEGIN")));
    QVERIFY(!texts.at(0).contains(QStringLiteral("THE END")));
    QVERIFY(texts.at(0).size() < ChatTranscript::FoldAfter + 200);
    const QString link = QStringLiteral("Show the whole message (%1 characters)").arg(longText.size());
    QVERIFY(texts.at(0).endsWith(link));

    QVERIFY(clickLink(*m_view, link));
    texts = blockTexts(*m_view);
    QCOMPARE(texts.size(), 2);
    QVERIFY2(texts.at(0).endsWith(longText),
        qPrintable(texts.at(0).left(80) + QStringLiteral(" ... ") + texts.at(0).right(80)));
    QVERIFY(texts.at(0).startsWith(QStringLiteral("Library at 12/15/26 03:05 PM:")));
    QVERIFY(texts.at(1).endsWith(QStringLiteral("after the long one")));
}

// Names and texts are text: markup shows as typed and never becomes a link, and line breaks stay
// inside their bubble.
void TestChatTranscript::textsStayText()
{
    m_transcript->appendMessages({ entry(QStringLiteral("<b>Gym</b>"),
        QStringLiteral("<a href=\"resend:1\">click</a>\nsecond line\r\nthird"), false) });
    QCOMPARE(blockTexts(*m_view).size(), 1);
    QCOMPARE(m_view->toPlainText(),
        QStringLiteral(
            "<b>Gym</b> at 12/15/26 03:05 PM:\n<a href=\"resend:1\">click</a>\nsecond line\nthird"));
    QSignalSpy resend(m_transcript, &ChatTranscript::resendClicked);
    QVERIFY(clickLink(*m_view, QStringLiteral("click")));
    QVERIFY(resend.isEmpty());
}

// The two characters a text document keeps for its frames end a block like a line feed: typed into a
// message they would leave the rest of it outside the bubble, where dropping the oldest never reaches.
void TestChatTranscript::frameMarksStayInTheBubble()
{
    const QString marked
        = QStringLiteral("a") + QChar(0xfdd0) + QStringLiteral("b") + QChar(0xfdd1) + QStringLiteral("c");
    m_transcript->appendMessages({ entry(marked, marked) });
    const QString replaced = QStringLiteral("a") + QChar(QChar::ReplacementCharacter) + QStringLiteral("b")
        + QChar(QChar::ReplacementCharacter) + QStringLiteral("c");
    QCOMPARE(blockTexts(*m_view),
        QStringList {
            replaced + QStringLiteral(" at 12/15/26 03:05 PM:") + QChar(QChar::LineSeparator) + replaced });

    QVector<AlertChat::Entry> later;
    for (int i = 0; i < ChatTranscript::MaxMessages; ++i)
        later << entry(QStringLiteral("Desk"), QString::number(i));
    m_transcript->appendMessages(later);
    QCOMPARE(blockTexts(*m_view).size(), ChatTranscript::MaxMessages);
    QVERIFY(!m_view->toPlainText().contains(replaced));
}

QTEST_MAIN(TestChatTranscript)
#include "tst_chattranscript.moc"
