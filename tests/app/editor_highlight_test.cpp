// The highlighter's span table against the lexer: equal to its tokens over a corpus of every
// flavour, still equal after edits anywhere, the colour rules of each flavour, and the formats
// the editor's document really carries.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTextBlock>
#include <QTextLayout>
#include <random>

#include "app/editor/sql_editor_view.h"
#include "app/editor/sql_highlight_spans.h"
#include "app/editor/sql_editor_colouring.h"
#include "core/base/unicode.h"
#include "core/sqltext/sql_lexer.h"

using namespace pelmar;
using namespace pelmar::app;

namespace {

// The highlight test joins these entries with nothing in between, so a quote or comment left open
// in one runs on into the next. The narrow literals are converted with toUTF16 first, and all
// offsets after that count UTF-16 units.
const char *const corpus[] = {
    "SELECT a, b AS \"Col\", 'it''s' FROM t WHERE x >= 10.5 -- note\nAND y <> 'a\\'b';\n",
    "CREATE FUNCTION f() RETURNS int AS $body$ SELECT 1; $body$ LANGUAGE sql;\n/* block\ncomment */ SELECT $1::int",
    "# hash comment\nSELECT `back``tick`, \"dq string\", E'esc\\'x' FROM t /*!50001 SELECT 2 */;",
    "SELECT [bracket name], N'unicode' FROM dbo.t WHERE id = @p; -- trailing",
    "SELECT 'unterminated\nstring FROM t; /* open comment\nSELECT 1",
    "SELECT é, \"naïve\", 'ünïcode 😀' FROM «t» WHERE x ~~ 'a' || 'b'\r\nORDER BY 1 DESC",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r;",
};

// The reference answer: a new lexer reads the whole text on every call, so nothing from an earlier
// edit can leak into it. The tuples hold kind, start and length in the same order as those of
// spansOf, which lets the two vectors be compared directly.
std::vector<std::tuple<SQLToken::Kind, std::int64_t, std::int64_t>> lexed(SQLFlavor flavor, const std::u16string &text)
{
    std::vector<std::tuple<SQLToken::Kind, std::int64_t, std::int64_t>> out;
    for (const SQLToken &token : SQLLexer{flavor}.tokenize(text))
        out.emplace_back(token.kind, token.location, token.range().length);
    return out;
}

// The table as the highlighter reads it, token by token, with the moves of earlier edits still
// owed; or, `settled`, the whole table at once after it has made them.
std::vector<std::tuple<SQLToken::Kind, std::int64_t, std::int64_t>> spansOf(const SQLHighlightSpans &spans,
                                                                            bool settled = false)
{
    std::vector<std::tuple<SQLToken::Kind, std::int64_t, std::int64_t>> out;
    if (settled) {
        for (const auto &token : spans.tokens())
            out.emplace_back(token.kind, static_cast<std::int64_t>(token.location),
                             static_cast<std::int64_t>(token.length));
        return out;
    }
    // This path must not touch tokens(): that call settles the owed moves, and the comparison
    // would then no longer exercise how token(i) works out a position that is still owed.
    for (std::size_t i = 0; i < spans.tokenCount(); ++i) {
        const auto token = spans.token(i);
        out.emplace_back(token.kind, static_cast<std::int64_t>(token.location),
                         static_cast<std::int64_t>(token.length));
    }
    return out;
}

TEST(EditorHighlight, SpansEqualTheLexerTokensBeforeAndAfterEdits)
{
    // Most pieces open or close a string, comment, quoted name or dollar body, so inserting one
    // can change the meaning of everything after it. The emoji takes two UTF-16 units, and since
    // edits fall on any unit, a later one may split the pair and leave half of it in the text.
    const char16_t *const pieces[] = {u"'", u"\"", u"--", u"/*", u"*/", u"$body$", u"$$",     u"\n", u" ", u"x",
                                      u"E", u"`",  u"#",  u"[",  u"]",  u"1.5",    u"SELECT", u"\\", u"😀", u"-"};
    // The seed is fixed so that a failing edit comes back on the next run. One generator serves
    // all flavours in turn, so leaving a flavour out or adding a draw changes every edit that
    // follows.
    std::mt19937 random(35);
    for (const SQLFlavor flavor : allSQLFlavors) {
        std::u16string whole;
        for (const char *text : corpus)
            whole += toUTF16(text);
        SQLHighlightSpans spans(flavor);
        spans.reset(whole);
        ASSERT_EQ(spansOf(spans), lexed(flavor, whole)) << rawValue(flavor);
        for (int round = 0; round < 400; ++round) {
            const std::size_t size = spans.text().size();
            // The upper bound is inclusive: a position equal to the size appends at the end of the
            // text.
            const std::size_t position = std::uniform_int_distribution<std::size_t>(0, size)(random);
            // The removal is cut to what is left after the position. With 300 units, position 295
            // and a draw of 12, only 5 are removed. Every fifth round may take up to 12 units,
            // enough to swallow several tokens; the others take at most 2.
            const std::size_t removed = std::min(
                size - position, std::uniform_int_distribution<std::size_t>(0, round % 5 == 0 ? 12 : 2)(random));
            // Every third round inserts nothing and is a pure deletion, or an edit that changes
            // nothing when the removal is 0 as well. Round 15 is divisible by both 3 and 5, so it
            // deletes up to 12 units and inserts none.
            const std::u16string inserted =
                round % 3 == 0 ? u""
                               : pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
            const UTF16Range changed = spans.edit(position, removed, inserted);
            // The test keeps its own copy of the text and applies the same edit to it. Comparing
            // the texts before the tokens tells a wrongly applied edit from a wrongly lexed one.
            whole.replace(position, removed, inserted);
            ASSERT_EQ(spans.text(), whole);
            ASSERT_EQ(spansOf(spans), lexed(flavor, whole))
                << rawValue(flavor) << ": edit at " << position << " removing " << removed << " inserting \""
                << toUTF8(inserted) << "\"";
            // The changed range may begin before the edit, because a token that started earlier
            // can change its kind or length, but it must not begin after it.
            EXPECT_LE(changed.location, static_cast<std::int64_t>(position));
            // Now and then the whole table is read at once, which settles the moves it owes.
            if (round % 7 == 6) {
                // This happens in rounds 6, 13, 20 and so on, after the unsettled read above, so
                // the moves of up to seven edits pile up between two settlings.
                ASSERT_EQ(spansOf(spans, true), lexed(flavor, whole)) << rawValue(flavor) << " round " << round;
            }
        }
        // The last settling inside the loop is in round 398, so the move owed by round 399 is
        // settled here.
        EXPECT_EQ(spansOf(spans, true), lexed(flavor, whole)) << rawValue(flavor);
    }
}

// Gives the style of the token that covers the first, case-sensitive match of the needle, which
// has to occur in the text. In "SELECT 'FROM' x" the needle FROM is found at 8; the string token
// runs from 7 to 13, so it is the first one ending after 8 and its style is returned.
HighlightStyle styleAt(const SQLHighlightSpans &spans, std::u16string_view needle)
{
    const std::size_t at = spans.text().find(needle);
    EXPECT_NE(at, std::u16string::npos) << toUTF8(needle);
    const std::size_t index = spans.firstTokenEndingAfter(at);
    return spans.styleOf(spans.tokens()[index]);
}

TEST(EditorHighlight, StylesPerFlavour)
{
    // The needle often lies inside a larger token, to show that the token decides and not the
    // word: SELECT within a dollar body, from within brackets and FROM after an unclosed quote are
    // not coloured as keywords.
    const struct {
        SQLFlavor flavor;
        const char16_t *text;
        const char16_t *needle;
        HighlightStyle style;
    } cases[] = {
        {SQLFlavor::postgresql, u"select x from t", u"from", HighlightStyle::keyword},
        {SQLFlavor::postgresql, u"SELECT 'FROM' x", u"FROM", HighlightStyle::string},
        {SQLFlavor::postgresql, u"SELECT 42.5", u"42", HighlightStyle::number},
        {SQLFlavor::postgresql, u"SELECT \"Order\"", u"Order", HighlightStyle::quotedIdentifier},
        {SQLFlavor::postgresql, u"SELECT users", u"users", HighlightStyle::plain},
        {SQLFlavor::postgresql, u"AS $f$ SELECT 1 $f$", u"SELECT", HighlightStyle::dollarBody},
        {SQLFlavor::mysql, u"# note\nSELECT 1", u"note", HighlightStyle::comment},
        {SQLFlavor::mysql, u"SELECT `order`", u"order", HighlightStyle::quotedIdentifier},
        {SQLFlavor::sqlite, u"SELECT 'open\nFROM t", u"FROM", HighlightStyle::string},
        {SQLFlavor::sqlserver, u"SELECT [from]", u"from", HighlightStyle::quotedIdentifier},
    };
    for (const auto &c : cases) {
        SQLHighlightSpans spans(c.flavor);
        spans.reset(c.text);
        EXPECT_EQ(static_cast<int>(styleAt(spans, c.needle)), static_cast<int>(c.style)) << toUTF8(c.text);
    }
    SQLHighlightSpans open(SQLFlavor::postgresql);
    open.reset(u"SELECT 1 /* open\nSELECT 2");
    // The open comment takes in the line break and the second SELECT, so it has to be the last
    // token of the table.
    EXPECT_EQ(open.styleOf(open.tokens().back()), HighlightStyle::comment) << "an open comment runs to the end";
    // Words the list holds in any case, and near misses: longer, shorter, beyond ASCII, empty,
    // longer than any keyword, odd units.
    const struct {
        // The long s in the seventh word turns into a plain S under Unicode upper-casing, so a
        // lookup that folds case beyond ASCII would wrongly accept it.
        const char16_t *word;
        bool keyword;
    } words[] = {
        {u"auto_increment", true},
        {u"users", false},
        {u"Select", true},
        {u"SELECTS", false},
        {u"SELEC", false},
        {u"materialized", true},
        {u"ſelect", false},
        {u"", false},
        {u"ATTACH", true},
        {u"attachx", false},
        {u"a", false},
        {u"IN", true},
        {u"\xD800IN", false},
        {u"transactiontransaction", false},
        {u"if\u0130", false},
    };
    for (const auto &w : words)
        EXPECT_EQ(SQLHighlightSpans::isHighlightKeyword(w.word), w.keyword) << toUTF8(w.word);
}

// The colours live in the additional formats of the block's layout, not in the characters' own
// formats, and their offsets count from the start of the block. In "SELECT 1\nFROM t", position 9
// is offset 0 of the second block. A position outside every range has the palette's text colour.
QColor colourAt(SQLEditorView &editor, int position)
{
    const QTextBlock block = editor.document()->findBlock(position);
    const int offset = position - block.position();
    for (const QTextLayout::FormatRange &range : block.layout()->formats())
        if (offset >= range.start && offset < range.start + range.length)
            return range.format.foreground().color();
    return editor.palette().color(QPalette::Text);
}

TEST(EditorHighlight, TheDocumentCarriesTheColoursAndFollowsEdits)
{
    SQLEditorView editor(SQLFlavor::postgresql);
    editor.setSql(QStringLiteral("SELECT 1\nFROM t\nWHERE x"));
    // The expected colours come from the editor itself, so the test holds in light and dark
    // appearance alike.
    const QColor keyword = editor.colouring()->formatFor(HighlightStyle::keyword).foreground().color();
    const QColor comment = editor.colouring()->formatFor(HighlightStyle::comment).foreground().color();
    EXPECT_EQ(colourAt(editor, 0), keyword);
    EXPECT_EQ(colourAt(editor, 9), keyword);
    // Opening a block comment on the first line recolours the lines below it.
    QTextCursor cursor(editor.document());
    cursor.setPosition(7);
    cursor.insertText(QStringLiteral("/* "));
    // Recolouring may reach the lines below only once the event loop runs, so pending events are
    // handled before the formats are read.
    QCoreApplication::processEvents();
    // The three inserted characters move FROM from 9 to 12 and WHERE from 16 to 19, so 12 and 20
    // both lie in words that were keywords before.
    EXPECT_EQ(colourAt(editor, 12), comment);
    EXPECT_EQ(colourAt(editor, 20), comment);
    cursor.setPosition(10);
    cursor.insertText(QStringLiteral("*/"));
    QCoreApplication::processEvents();
    // Closing the comment adds two more characters, which puts FROM at 14.
    EXPECT_EQ(colourAt(editor, 14), keyword);

    // The error range is underlined; one that ends beyond the text is not.
    editor.setErrorRange(UTF16Range{0, 6});
    const QTextBlock first = editor.document()->firstBlock();
    bool underlined = false;
    for (const auto &range : first.layout()->formats())
        underlined |= range.start == 0 && range.format.underlineStyle() == QTextCharFormat::DotLine;
    EXPECT_TRUE(underlined);
    // The text is 28 characters long by now, so this range is dropped as a whole rather than cut
    // to fit, and the underline set before goes with it.
    editor.setErrorRange(UTF16Range{0, 999});
    underlined = false;
    for (const auto &range : editor.document()->firstBlock().layout()->formats())
        underlined |= range.format.underlineStyle() == QTextCharFormat::DotLine;
    EXPECT_FALSE(underlined);
}

} // namespace
