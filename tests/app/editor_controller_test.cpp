// The completion controller as scenarios over a plain text buffer and an in-memory catalogue:
// typing, caret moves, Escape, accepting with Tab and Return, aliases, CTE names, quoted names,
// keyword prefixes, the added space and the list's placement.
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include "app/editor/completion_controller.h"
#include "app/editor/sql_completer.h"
#include "core/base/unicode.h"

using namespace pelmar;
using namespace pelmar::app;

namespace {

// A text buffer that reports its edits to the controller the way the editor does.
class PlainBuffer : public CompletionBuffer {
public:
    std::u16string content;
    UTF16Range selected;
    CompletionController *controller = nullptr;
    // Tells the controller it hears of every edit, as the editor does.
    bool tellsEveryEdit = false;

    std::u16string_view text() const override { return content; }
    UTF16Range selection() const override { return selected; }
    bool hasMarkedText() const override { return false; }
    bool isShown() const override { return true; }
    bool reportsEveryEdit() const override { return tellsEveryEdit; }
    QRect caretRect(std::int64_t offset) const override
    {
        return QRect(100 + 7 * static_cast<int>(offset), 200, 1, 16);
    }
    QRect screenArea() const override { return QRect(0, 0, 1600, 1000); }
    void insert(UTF16Range range, const std::u16string &text) override
    {
        UTF16Range at = range;
        std::u16string typed = text;
        if (const auto space = controller->autoSpaceToReplace(text, range))
            at = {*space, 1};
        controller->noteProposedChange(at, typed.size());
        content.replace(static_cast<std::size_t>(at.location), static_cast<std::size_t>(at.length), typed);
        selected = {at.location + static_cast<std::int64_t>(typed.size()), 0};
        controller->selectionChanged();
        controller->scheduleCompletion();
    }
    void setCaret(std::int64_t offset) override
    {
        selected = {offset, 0};
        controller->selectionChanged();
    }
    // Types unit by unit at the caret.
    void type(std::u16string_view text)
    {
        for (const char16_t unit : text)
            insert(selected, std::u16string(1, unit));
    }
    // The unit before the caret, as Backspace erases it.
    void erase() { insert({selected.location - 1, 1}, u""); }
};

DBObject object(const std::string &schema, const std::string &name, DBObjectKind kind = DBObjectKind::table)
{
    return DBObject{DBObjectRef{schema, name, kind}, std::nullopt};
}

ColumnInfo column(const std::string &name, const std::string &type)
{
    ColumnInfo info;
    info.name = name;
    info.dataType = type;
    return info;
}

CompletionCatalogue shopCatalogue(SQLFlavor flavor = SQLFlavor::postgresql)
{
    CompletionCatalogue catalogue;
    catalogue.flavor = flavor;
    catalogue.hasSchemas = flavor == SQLFlavor::postgresql;
    catalogue.schemas = {"public", "sales"};
    catalogue.currentSchema = "public";
    catalogue.objects["public"] = {object("public", "users"), object("public", "orders"),
                                   object("public", "active_users", DBObjectKind::view), object("public", "Order")};
    catalogue.columns["public.users"] = {column("id", "integer"), column("email", "text"), column("Order", "text")};
    catalogue.columns["public.orders"] = {column("id", "bigint"), column("user_id", "integer"),
                                          column("total", "numeric"), column("order", "integer")};
    return catalogue;
}

struct Fixture {
    explicit Fixture(SQLFlavor flavor = SQLFlavor::postgresql)
        : catalog(shopCatalogue(flavor)), completer(catalog), controller(buffer)
    {
        buffer.controller = &controller;
        controller.setCompleter(&completer);
    }
    std::vector<std::string> labels()
    {
        std::vector<std::string> out;
        for (const auto &c : controller.list().items())
            out.push_back(toUTF8(c.label));
        return out;
    }
    std::string text() const { return toUTF8(buffer.content); }
    // Types, lets a waiting trigger run, and tells whether the list is open.
    bool typeAndWait(std::u16string_view text)
    {
        buffer.type(text);
        controller.firePendingTrigger();
        return controller.isVisible();
    }

    PlainBuffer buffer;
    MemoryCompletionCatalog catalog;
    SQLCompleter completer;
    CompletionController controller;
};

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(CompletionController, TypingOpensTheListAfterTheDelayAndAcceptingInsertsTheName)
{
    const struct {
        const char16_t *typed;
        int key;
        const char *first;      // expected first candidate
        const char *afterwards; // text after accepting
    } cases[] = {
        {u"SELECT * FROM us", Qt::Key_Tab, "users", "SELECT * FROM users "},
        {u"SELECT * FROM act", Qt::Key_Return, "active_users", "SELECT * FROM active_users "},
        {u"SELECT * FROM users u WHERE u.em", Qt::Key_Tab, "email", "SELECT * FROM users u WHERE u.email "},
        {u"SEL", Qt::Key_Tab, "SELECT", "SELECT "},
        {u"sel", Qt::Key_Tab, "select", "select "},
        {u"WITH recent AS (SELECT 1) SELECT * FROM rec", Qt::Key_Tab, "recent",
         "WITH recent AS (SELECT 1) SELECT * FROM recent "},
        {u"SELECT * FROM \"us", Qt::Key_Tab, "users", "SELECT * FROM \"users\" "},
        {u"SELECT * FROM sa", Qt::Key_Tab, "sales", "SELECT * FROM sales."},
    };
    for (const auto &c : cases) {
        Fixture f;
        f.buffer.type(c.typed);
        EXPECT_TRUE(f.controller.hasPendingTrigger()) << toUTF8(c.typed);
        EXPECT_FALSE(f.controller.isVisible());
        f.controller.firePendingTrigger();
        ASSERT_TRUE(f.controller.isVisible()) << toUTF8(c.typed);
        ASSERT_FALSE(f.labels().empty());
        EXPECT_EQ(f.labels().front(), c.first) << toUTF8(c.typed);
        EXPECT_TRUE(f.controller.handleKey(c.key, Qt::NoModifier));
        EXPECT_EQ(f.text(), c.afterwards);
        EXPECT_FALSE(f.controller.isVisible());
        EXPECT_FALSE(f.controller.context().has_value());
    }
}

TEST(CompletionController, ColumnsOfAnAliasAndTheDetailOfTwoTables)
{
    Fixture f;
    f.buffer.content = u"SELECT  FROM users u JOIN orders o ON o.user_id = u.id";
    f.buffer.selected = {7, 0};
    f.controller.updateCompletion(true, false);
    ASSERT_TRUE(f.controller.isVisible());
    std::vector<std::string> details;
    for (const auto &c : f.controller.list().items())
        if (c.kind == CompletionCandidate::Kind::column && c.label == u"total")
            details.push_back(toUTF8(c.detail.value_or(u"")));
    EXPECT_EQ(details, std::vector<std::string>{"numeric · o"});
    EXPECT_TRUE(contains(f.labels(), "u"));

    // One table: the data type alone; a qualified column lists that table's columns only.
    Fixture one;
    one.buffer.content = u"SELECT u. FROM users u";
    one.buffer.selected = {9, 0};
    one.controller.updateCompletion(false, false);
    ASSERT_TRUE(one.controller.isVisible());
    const auto &items = one.controller.list().items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items.front().detail, std::optional<std::u16string>(u"integer"));
    // Order fails the lower-case pattern, order is a keyword: both quoted.
    std::vector<std::string> insertions;
    for (const auto &c : items)
        insertions.push_back(toUTF8(c.insertion));
    EXPECT_TRUE(contains(insertions, "\"Order\""));
    Fixture keyword;
    keyword.buffer.content = u"SELECT o.ord FROM orders o";
    keyword.buffer.selected = {12, 0};
    keyword.controller.updateCompletion(true, false);
    ASSERT_TRUE(keyword.controller.isVisible());
    EXPECT_EQ(toUTF8(keyword.controller.list().items().front().insertion), "\"order\"");
}

TEST(CompletionController, CaretMovesEscapeAndSelectionsCloseTheList)
{
    Fixture f;
    ASSERT_TRUE(f.typeAndWait(u"SELECT * FROM u"));
    f.buffer.setCaret(3); // far from the word being completed
    EXPECT_FALSE(f.controller.isVisible());

    f.buffer.setCaret(static_cast<std::int64_t>(f.buffer.content.size()));
    ASSERT_TRUE(f.typeAndWait(u"s"));
    EXPECT_TRUE(f.controller.handleKey(Qt::Key_Escape, Qt::NoModifier));
    EXPECT_FALSE(f.controller.isVisible());
    EXPECT_FALSE(f.controller.handleKey(Qt::Key_Escape, Qt::NoModifier)) << "a hidden list takes no key";

    Fixture s;
    ASSERT_TRUE(s.typeAndWait(u"SELECT * FROM u"));
    s.buffer.selected = {0, 6};
    s.controller.selectionChanged();
    EXPECT_FALSE(s.controller.isVisible());
}

TEST(CompletionController, KeysWhileTheListIsOpen)
{
    Fixture f;
    ASSERT_TRUE(f.typeAndWait(u"SELECT * FROM "));
    const int count = f.controller.list().rowCount();
    ASSERT_GE(count, 3);
    EXPECT_TRUE(f.controller.handleKey(Qt::Key_Up, Qt::NoModifier));
    EXPECT_EQ(f.controller.list().selectedRow(), 0);
    EXPECT_TRUE(f.controller.handleKey(Qt::Key_Down, Qt::NoModifier));
    EXPECT_EQ(f.controller.list().selectedRow(), 1);
    EXPECT_FALSE(f.controller.handleKey(Qt::Key_Down, Qt::ShiftModifier)) << "Shift+Down moves the caret";
    EXPECT_TRUE(f.controller.handleKey(Qt::Key_PageDown, Qt::ShiftModifier));
    EXPECT_EQ(f.controller.list().selectedRow(), count - 1);
    EXPECT_FALSE(f.controller.handleKey(Qt::Key_Tab, Qt::ShiftModifier));
    EXPECT_FALSE(f.controller.handleKey(Qt::Key_Return, Qt::ControlModifier));
    EXPECT_FALSE(f.controller.handleKey(Qt::Key_A, Qt::NoModifier));

    // A refresh that still holds the chosen candidate keeps it selected.
    f.controller.list().moveSelection(-10);
    f.controller.list().moveSelection(1);
    const auto chosen = f.controller.list().items()[1].identity();
    f.controller.updateCompletion(false, false);
    EXPECT_EQ(f.controller.list().items()[static_cast<std::size_t>(f.controller.list().selectedRow())].identity(),
              chosen);

    // Return only closes when it may not accept; the editor then breaks the line.
    Fixture r;
    r.controller.setSettings({CompletionSettings::Mode::automatic, false, true});
    ASSERT_TRUE(r.typeAndWait(u"SELECT * FROM us"));
    EXPECT_FALSE(r.controller.handleKey(Qt::Key_Return, Qt::NoModifier));
    EXPECT_FALSE(r.controller.isVisible());
    EXPECT_EQ(r.text(), "SELECT * FROM us");
}

TEST(CompletionController, TheAddedSpaceGivesWayToPunctuation)
{
    Fixture f;
    ASSERT_TRUE(f.typeAndWait(u"SELECT * FROM us"));
    f.controller.acceptCompletion();
    EXPECT_EQ(f.text(), "SELECT * FROM users ");
    EXPECT_FALSE(f.controller.hasPendingTrigger()) << "the accepted insertion triggers nothing";
    f.buffer.type(u",");
    EXPECT_EQ(f.text(), "SELECT * FROM users,");

    Fixture letter;
    ASSERT_TRUE(letter.typeAndWait(u"SELECT * FROM us"));
    letter.controller.acceptCompletion();
    letter.buffer.type(u"u");
    EXPECT_EQ(letter.text(), "SELECT * FROM users u");

    // A typed space takes the added one's place: one space, not two; a second one is typed.
    Fixture space;
    ASSERT_TRUE(space.typeAndWait(u"SELECT * FROM us"));
    space.controller.acceptCompletion();
    space.buffer.type(u" ");
    EXPECT_EQ(space.text(), "SELECT * FROM users ");
    EXPECT_EQ(space.buffer.selected, (UTF16Range{20, 0}));
    space.buffer.type(u" ");
    EXPECT_EQ(space.text(), "SELECT * FROM users  ");
    // Once the caret has left it, the added space is the user's own.
    Fixture moved;
    ASSERT_TRUE(moved.typeAndWait(u"SELECT * FROM us"));
    moved.controller.acceptCompletion();
    moved.buffer.setCaret(19);
    moved.buffer.setCaret(20);
    moved.buffer.type(u" ");
    EXPECT_EQ(moved.text(), "SELECT * FROM users  ");

    // A function: parentheses, the caret between them, no space.
    Fixture function;
    function.buffer.content = u"SELECT coal FROM users";
    function.buffer.selected = {11, 0};
    function.controller.updateCompletion(true, false);
    ASSERT_TRUE(function.controller.isVisible());
    EXPECT_EQ(function.labels().front(), "coalesce");
    function.controller.acceptCompletion();
    EXPECT_EQ(function.text(), "SELECT coalesce() FROM users");
    EXPECT_EQ(function.buffer.selected, (UTF16Range{16, 0}));

    // Before a following comma no space is added.
    Fixture before;
    before.buffer.content = u"SELECT em, id FROM users";
    before.buffer.selected = {9, 0};
    before.controller.updateCompletion(true, false);
    ASSERT_TRUE(before.controller.isVisible());
    before.controller.acceptCompletion();
    EXPECT_EQ(before.text(), "SELECT email, id FROM users");
}

TEST(CompletionController, WhenNoListOpens)
{
    // Inside a string literal nothing is expected, even on request.
    Fixture literal;
    literal.buffer.content = u"SELECT 'us";
    literal.buffer.selected = {10, 0};
    literal.controller.updateCompletion(true, false);
    EXPECT_FALSE(literal.controller.isVisible());

    // The only candidate typed out in full shows no list unless asked for.
    Fixture exact;
    EXPECT_FALSE(exact.typeAndWait(u"SELECT * FROM active_users"));
    exact.controller.updateCompletion(true, false);
    EXPECT_TRUE(exact.controller.isVisible());

    // A space after a trigger keyword opens the list; after any other word it does not.
    Fixture keyword;
    EXPECT_TRUE(keyword.typeAndWait(u"SELECT * FROM "));
    Fixture other;
    EXPECT_FALSE(other.typeAndWait(u"SELECT 1 "));

    // Manual mode waits for Ctrl+Space, then follows the typing.
    Fixture manual;
    manual.controller.setSettings({CompletionSettings::Mode::manual, true, true});
    EXPECT_FALSE(manual.typeAndWait(u"SELECT * FROM u"));
    EXPECT_FALSE(manual.controller.hasPendingTrigger());
    manual.controller.updateCompletion(true, false);
    ASSERT_TRUE(manual.controller.isVisible());
    manual.buffer.type(u"s");
    EXPECT_TRUE(manual.controller.isVisible());
    EXPECT_EQ(manual.labels().front(), "users");

    // Off: an explicit request still shows it, the next refresh closes it.
    Fixture off;
    off.controller.setSettings({CompletionSettings::Mode::off, true, true});
    off.buffer.type(u"SELECT * FROM u");
    off.controller.updateCompletion(true, false);
    ASSERT_TRUE(off.controller.isVisible());
    off.buffer.type(u"s");
    EXPECT_FALSE(off.controller.isVisible());
}

TEST(CompletionController, InsertionNamesPerFlavour)
{
    const struct {
        SQLFlavor flavor;
        const char16_t *name;
        bool quoted;
        const char *expected;
    } cases[] = {
        {SQLFlavor::postgresql, u"users", false, "users"},
        {SQLFlavor::postgresql, u"Order", false, "\"Order\""},
        {SQLFlavor::postgresql, u"order", false, "\"order\""},
        {SQLFlavor::postgresql, u"users", true, "\"users\""},
        {SQLFlavor::mysql, u"2fa", false, "2fa"},
        {SQLFlavor::mysql, u"123", false, "`123`"},
        {SQLFlavor::mysql, u"Users", false, "Users"},
        {SQLFlavor::sqlite, u"Users", false, "Users"},
        {SQLFlavor::sqlite, u"a-b", false, "\"a-b\""},
        {SQLFlavor::sqlserver, u"a b", false, "[a b]"},
        {SQLFlavor::cql, u"Users", false, "\"Users\""},
    };
    for (const auto &c : cases) {
        MemoryCompletionCatalog catalog(shopCatalogue(c.flavor));
        SQLCompleter completer(catalog);
        CompletionContext context;
        context.isQuoted = c.quoted;
        EXPECT_EQ(toUTF8(completer.insertionName(c.name, context)), c.expected) << toUTF8(c.name);
    }
}

// One completer keeps the candidates of its last request for the keystrokes that follow: it
// answers each text as a new completer would, whatever came before it (case of the word, quotes,
// CTEs, another schema, other tables in scope), twice round.
TEST(CompletionController, AKeptCompleterAnswersEveryTextAsANewOne)
{
    MemoryCompletionCatalog catalog(shopCatalogue());
    SQLCompleter kept(catalog);
    const std::u16string texts[] = {
        u"SELECT * FROM us",
        u"SELECT * FROM u",
        u"SELECT * FROM \"us",
        u"SELECT * FROM US",
        u"sel",
        u"SEL",
        u"s",
        u"SELECT * FROM sales.",
        u"SELECT * FROM public.or",
        u"WITH recent AS (SELECT 1) SELECT * FROM re",
        u"WITH latest AS (SELECT 1) SELECT * FROM re",
        u"SELECT * FROM users u WHERE u.",
        u"SELECT * FROM users u WHERE u.\"",
        u"SELECT * FROM orders u WHERE u.",
        u"SELECT * FROM users u, orders o WHERE ",
        u"SELECT * FROM users u, orders o WHERE i",
        u"SELECT * FROM users u, orders o WHERE I",
        u"SELECT * FROM orders WHERE ",
    };
    std::size_t nonEmpty = 0;
    for (int round = 0; round < 2; ++round)
        for (const std::u16string &text : texts) {
            const CompletionContext context =
                SQLCompletionAnalyzer{SQLFlavor::postgresql}.context(text, static_cast<std::int64_t>(text.size()));
            const std::vector<CompletionCandidate> answer = kept.candidates(context);
            EXPECT_EQ(answer, SQLCompleter(catalog).candidates(context)) << toUTF8(text) << " round " << round;
            nonEmpty += answer.empty() ? 0 : 1;
        }
    EXPECT_GE(nonEmpty, 2 * std::size(texts) - 4);
}

// The open list answers every keystroke as a completion asked for afresh on the same text: a word
// typed on (the list narrows) and erased again (it widens), the caret moved out of the word and
// the list asked for there, edits far before the caret that change what it expects, after a text
// long enough that the analysis resumes from the last keystroke's, Backspace held inside a
// statement (its end kept after the caret) back past where the last keystrokes resumed and on past
// the resume point before that one, told of every edit or not.
TEST(CompletionController, EveryKeystrokeListsWhatAFreshCompletionDoes)
{
    CompletionCatalogue catalogue = shopCatalogue();
    for (int i = 0; i < 240; ++i)
        catalogue.objects["public"].push_back(object("public", (i % 3 ? "tab_" : "tag_") + std::to_string(i)));
    catalogue.columns["public.tab_1"] = {column("tally", "integer"), column("tag", "text")};
    std::u16string filler;
    for (int i = 0; i < 300; ++i)
        filler += u"SELECT 1;\n";
    using Edit = std::function<void(PlainBuffer &)>;
    const auto type = [](std::u16string text) { return Edit([text](PlainBuffer &b) { b.type(text); }); };
    const auto erase = [](int times) {
        return Edit([times](PlainBuffer &b) {
            for (int i = 0; i < times; ++i)
                b.erase();
        });
    };
    // Inserts at a distance before the end of the text, the caret kept at the same place of the text.
    const auto insertBeforeEnd = [](std::size_t fromEnd, std::u16string text) {
        return Edit([=](PlainBuffer &b) {
            const auto caret = b.selected.location;
            const auto at = static_cast<std::int64_t>(b.content.size() - fromEnd);
            b.insert({at, 0}, text);
            b.setCaret(caret + (at <= caret ? static_cast<std::int64_t>(text.size()) : 0));
        });
    };
    const auto caretBack = [](std::int64_t units) {
        return Edit([units](PlainBuffer &b) { b.setCaret(b.selected.location - units); });
    };
    const struct {
        const char *what;
        Edit edit;
        bool asks;     // the list asked for after the edit (Ctrl+Space): an edit elsewhere closes it
        int times = 1; // the edit made again, each time followed by the list
    } steps[] = {
        {"a statement begun", type(u"SELECT * FROM t"), true},
        {"narrowed", type(u"a"), false},
        {"narrowed to a few", type(u"g_1"), false},
        {"narrowed to none but one", type(u"2"), false},
        {"widened", erase(1), false},
        {"widened to the start", erase(4), false},
        {"retyped", type(u"ab"), false},
        {"a CTE named far before", insertBeforeEnd(18, u"WITH tabby AS (SELECT 1) "), true},
        {"typed on after it", type(u"b"), false},
        {"the CTE renamed", insertBeforeEnd(30, u"x"), true},
        {"widened after it", erase(1), false},
        {"the caret moved out and back", caretBack(20), true},
        {"to the word's end", Edit([](PlainBuffer &b) { b.setCaret(static_cast<std::int64_t>(b.content.size())); }),
         true},
        {"columns of an alias", type(u" x JOIN tab_1 q ON q."), true},
        {"a column narrowed", type(u"ta"), false},
        {"and widened", erase(2), false},
        {"the alias given to another table before the caret", insertBeforeEnd(6, u"x JOIN users q"), true},
        {"a column begun", type(u"em"), false},
        {"typed inside the word", Edit([](PlainBuffer &b) {
             b.setCaret(b.selected.location - 1);
             b.type(u"a");
         }),
         false},
        {"typed on at the end, a clause with a subquery", Edit([](PlainBuffer &b) {
             b.setCaret(static_cast<std::int64_t>(b.content.size()));
             for (int i = 0; i < 5; ++i)
                 b.erase();
             b.type(u"q.id > 0 AND q.id = (SELECT max(id) FROM orders WHERE user_id = q.id AND total > 0) AND q.");
         }),
         true},
        {"and another", type(u"email = (SELECT min(email) FROM users WHERE id > q.id) AND q.id IN (1, 2, 3) AND q.em"),
         true},
        {"the caret moved back into the subquery", caretBack(36), true},
        {"Backspace held back past where the last keystrokes resumed", erase(1), true, 60},
        {"and on past where the keystrokes before them resumed", erase(1), true, 90},
    };
    for (const bool tells : {false, true}) {
        Fixture kept;
        kept.buffer.tellsEveryEdit = tells;
        kept.buffer.content = filler;
        kept.buffer.selected = {static_cast<std::int64_t>(filler.size()), 0};
        MemoryCompletionCatalog catalog(catalogue);
        SQLCompleter completer(catalog);
        kept.controller.setCompleter(&completer);
        for (const auto &step : steps)
            for (int time = 1; time <= step.times; ++time) {
                SCOPED_TRACE(std::string(tells ? "told: " : "") + step.what + " (" + std::to_string(time) + ")");
                step.edit(kept.buffer);
                if (step.asks)
                    kept.controller.updateCompletion(true, false);
                ASSERT_TRUE(kept.controller.isVisible());
                Fixture fresh;
                fresh.buffer.content = kept.buffer.content;
                fresh.buffer.selected = kept.buffer.selected;
                MemoryCompletionCatalog freshCatalog(catalogue);
                SQLCompleter freshCompleter(freshCatalog);
                fresh.controller.setCompleter(&freshCompleter);
                fresh.controller.updateCompletion(true, false);
                EXPECT_EQ(kept.controller.context(), fresh.controller.context());
                EXPECT_EQ(kept.controller.list().items(), fresh.controller.list().items());
                EXPECT_EQ(kept.controller.list().selectedRow(), 0);
            }
    }
}

TEST(CompletionController, ThePopupOpensBelowTheLineAndStaysOnTheScreen)
{
    const QRect screen(0, 0, 1600, 1000);
    const struct {
        QRect caret;
        int count;
        QRect expected;
    } cases[] = {
        {QRect(500, 200, 1, 16), 1, QRect(470, 218, 380, 30)},
        {QRect(500, 200, 1, 16), 25, QRect(470, 218, 380, 228)},
        {QRect(500, 900, 1, 16), 10, QRect(470, 900 - 228 - 2, 380, 228)},
        {QRect(1500, 200, 1, 16), 3, QRect(1600 - 380, 218, 380, 74)},
        {QRect(10, 200, 1, 16), 3, QRect(0, 218, 380, 74)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CompletionController::placePopup(c.caret, screen, c.count), c.expected)
            << c.caret.x() << "," << c.caret.y();
}

} // namespace

// A keyword of one engine's own syntax is offered only on that engine: typing "CREATE TABLE t (id
// int AUTO" offers AUTO_INCREMENT on MySQL and not on PostgreSQL, ILIKE the other way round.
TEST(CompletionController, EngineKeywordsOnlyWhereTheEngineHasThem)
{
    const struct {
        SQLFlavor flavor;
        const char16_t *typed;
        const char *keyword;
        bool offered;
    } cases[] = {
        {SQLFlavor::mysql, u"CREATE TABLE t (id int AUTO", "AUTO_INCREMENT", true},
        {SQLFlavor::postgresql, u"CREATE TABLE t (id int AUTO", "AUTO_INCREMENT", false},
        {SQLFlavor::sqlite, u"CREATE TABLE t (id int AUTO", "AUTO_INCREMENT", false},
        {SQLFlavor::postgresql, u"SELECT * FROM users WHERE email ILI", "ILIKE", true},
        {SQLFlavor::mysql, u"SELECT * FROM users WHERE email ILI", "ILIKE", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.flavor)) + ": " + toUTF8(c.typed));
        Fixture f(c.flavor);
        f.buffer.type(c.typed);
        f.controller.updateCompletion(true, false);
        EXPECT_EQ(contains(f.labels(), c.keyword), c.offered);
    }
}

// The list takes each new set of candidates in place: rows removed or added at its end and the
// changed ones told, so that a view keeps its layout; what the model answers is always the new
// list, and the user's chosen row follows its candidate.
TEST(CompletionController, TheListTakesNewCandidatesInPlace)
{
    using Kind = CompletionCandidate::Kind;
    const auto candidates = [](std::initializer_list<const char16_t *> names) {
        std::vector<CompletionCandidate> list;
        for (const char16_t *name : names)
            list.emplace_back(Kind::table, name, std::nullopt,
                              name[0] == u'v' ? std::optional<std::u16string>(u"view") : std::nullopt);
        return list;
    };
    CompletionListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    struct Step {
        std::vector<CompletionCandidate> items;
        int moveSelection; // rows the user moves the selection before the next step
        std::vector<std::string> labels;
        int selected;
        int changedFirst, changedLast; // the rows told changed (-1: none)
    };
    const Step steps[] = {
        {candidates({u"alpha", u"beta", u"gamma"}), 0, {"alpha", "beta", "gamma"}, 0, -1, -1},
        {candidates({u"alpha", u"beta", u"gamma"}), 1, {"alpha", "beta", "gamma"}, 0, -1, -1},
        {candidates({u"alpha", u"gamma", u"beta"}), 0, {"alpha", "gamma", "beta"}, 2, 1, 2},
        {candidates({u"beta", u"xñ"}), 0, {"beta", "xñ"}, 0, 0, 1},
        {candidates({u"beta", u"xñ", u"view1", u"delta", u"eps"}),
         0,
         {"beta", "xñ", "view1", "delta", "eps"},
         0,
         -1,
         -1},
        {candidates({u"zeta", u"xñ", u"view1", u"delta", u"omega"}),
         0,
         {"zeta", "xñ", "view1", "delta", "omega"},
         0,
         0,
         4},
        {{}, 0, {}, -1, -1, -1},
        {candidates({u"one"}), 0, {"one"}, 0, -1, -1},
    };
    for (const Step &step : steps) {
        changes.clear();
        model.show(step.items);
        std::vector<std::string> shown;
        for (int row = 0; row < model.rowCount(); ++row)
            shown.push_back(model.data(model.index(row), Qt::DisplayRole).toString().toUtf8().toStdString());
        EXPECT_EQ(shown, step.labels);
        EXPECT_EQ(model.selectedRow(), step.selected) << (shown.empty() ? "" : shown.front());
        if (step.changedFirst < 0) {
            EXPECT_TRUE(changes.isEmpty()) << (shown.empty() ? "" : shown.front());
        } else {
            ASSERT_EQ(changes.size(), 1) << shown.front();
            EXPECT_EQ(changes.front().at(0).toModelIndex().row(), step.changedFirst);
            EXPECT_EQ(changes.front().at(1).toModelIndex().row(), step.changedLast);
        }
        for (int i = 0; i < step.moveSelection; ++i)
            model.moveSelection(1);
    }
    EXPECT_EQ(resets.size(), 0);
}
