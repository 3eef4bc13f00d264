// Text views with a word of hundreds of thousands of characters in them (a base64 value, a model's
// runaway answer, a pasted blob): the word is wrapped within the view, its text kept exactly, and
// ordinary text still wraps between words.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include <functional>
#include <memory>

#include "app/editor/definition_view.h"
#include "app/editor/sql_editor_view.h"
#include "app/kit/long_words.h"
#include "app/table_browser/row_fields_view.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

struct ViewCase {
    const char *name;
    std::function<std::unique_ptr<QPlainTextEdit>()> make;
    // How the view's owner puts a whole text in it.
    std::function<void(QPlainTextEdit &, const QString &)> show;
};

void setWhole(QPlainTextEdit &view, const QString &text) { view.setPlainText(text); }

const ViewCase views[] = {
    {"a watched plain view",
     [] {
         auto view = std::make_unique<QPlainTextEdit>();
         wrapLongWordsAnywhere(view.get());
         return view;
     },
     setWhole},
    {"the SQL editor", [] { return std::make_unique<SQLEditorView>(); }, setWhole},
    {"the read-only SQL view", [] { return std::make_unique<ReadOnlySQLView>(); },
     [](QPlainTextEdit &view, const QString &text) {
         static_cast<ReadOnlySQLView &>(view).show(text, SQLFlavor::postgresql, 13);
     }},
    {"a row's field", [] { return std::make_unique<FieldTextBox>(); }, setWhole},
};

// The view of `c` on screen at a size of its own, showing `text` as its owner puts it there.
std::unique_ptr<QPlainTextEdit> shown(const ViewCase &c, const QString &text)
{
    auto view = c.make();
    view->resize(600, 400);
    view->show();
    c.show(*view, text);
    return view;
}

// Every line of the first block ends where the text has a space or at the block's end.
bool linesEndBetweenWords(const QPlainTextEdit &view)
{
    const QTextBlock block = view.document()->firstBlock();
    const QTextLayout *layout = block.layout();
    const QString text = block.text();
    for (int i = 0; i + 1 < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const int end = line.textStart() + line.textLength();
        if (end <= 0 || end >= text.size() || !text.at(end - 1).isSpace())
            return false;
    }
    return layout->lineCount() > 1;
}

TEST(LongWords, AWordOfManyThousandCharactersWrapsWithinTheViewAndKeepsItsText)
{
    const QString word = QString(200000, QLatin1Char('Q')) + QStringLiteral("==");
    const QString text = QStringLiteral("SELECT '") + word + QStringLiteral("' AS blob;\nSELECT 2;");
    for (const auto &c : views) {
        SCOPED_TRACE(c.name);
        auto view = shown(c, text);
        EXPECT_EQ(view->toPlainText(), text);
        EXPECT_EQ(view->wordWrapMode(), QTextOption::WrapAnywhere);
        EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << "the word is wrapped, not laid out as one line";
        EXPECT_GT(view->document()->firstBlock().layout()->lineCount(), 100);
    }
}

TEST(LongWords, OrdinaryTextStillWrapsBetweenWords)
{
    QString text;
    for (int i = 0; i < 400; ++i)
        text += QStringLiteral("colonna_%1, ").arg(i);
    ASSERT_FALSE(holdsLongWord(text));
    for (const auto &c : views) {
        SCOPED_TRACE(c.name);
        auto view = shown(c, text);
        EXPECT_EQ(view->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
        EXPECT_TRUE(linesEndBetweenWords(*view));
    }
}

// A streamed answer grows at its end: the word becomes long piece by piece, in a view that held
// ordinary text first.
TEST(LongWords, AWordThatGrowsLongAtTheEndSwitchesTheViewOnce)
{
    QPlainTextEdit view;
    wrapLongWordsAnywhere(&view);
    view.resize(600, 400);
    view.show();
    view.setPlainText(QStringLiteral("Ecco la risposta:\n"));
    QString expected = view.toPlainText();
    for (int i = 0; i < 60; ++i) {
        const QString piece(40, QLatin1Char('x'));
        QTextCursor end(view.document());
        end.movePosition(QTextCursor::End);
        end.insertText(piece);
        expected += piece;
        EXPECT_EQ(view.wordWrapMode() == QTextOption::WrapAnywhere, (i + 1) * 40 > longWordLength) << i;
    }
    EXPECT_EQ(view.toPlainText(), expected);
}

TEST(LongWords, ALongWordIsARunWithoutSpaces)
{
    const struct {
        QString text;
        bool long_;
    } cases[] = {
        {QString(1000, 'a'), false},
        {QString(1001, 'a'), true},
        {QString(600, 'a') + ' ' + QString(600, 'a'), false},
        {QString(600, 'a') + '\n' + QString(600, 'a'), false},
        {QString(600, 'a') + QChar(0x00A0) + QString(600, 'a'), false},
        {QString(2000, QChar(0x4E2D)), true},
        {QString(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(holdsLongWord(c.text), c.long_) << c.text.left(20).toStdString() << " (" << c.text.size() << ")";
}

} // namespace
