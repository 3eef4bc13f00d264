// CatalogueDangers::refusal: a statement is refused when it names a writing function, a relation
// that reaches one, an operator or a type of the catalogue as the server reads the name, and only
// then (a name in a string, a comment or under other spelling of another object passes).
#include <gtest/gtest.h>

#include "core/safety/catalogue_dangers.h"
#include "core/safety/server_change.h"

namespace pelmar {
namespace {

CatalogueDangers catalogue()
{
    CatalogueDangers dangers;
    dangers.functions = {"bump", "Mixed"};
    dangers.relations = {"audit_view"};
    dangers.operators = {"@@@"};
    dangers.types = {"noisy"};
    return dangers;
}

struct Case {
    std::string sql;
    std::optional<std::string> refusedFor; // the name the refusal quotes
    SQLTextRules rules = {};
};

TEST(CatalogueDangersTest, RefusesWhatTheServerWouldRun)
{
    const std::vector<Case> cases = {
        {"SELECT bump()", "bump"},
        {"SELECT BUMP(1)", "bump"}, // unquoted words fold to lower case
        {"SELECT \"bump\"(1)", "bump"},
        {"SELECT public.bump(1)", "bump"},     // the schema does not hide it
        {"SELECT U&\"\\0062ump\"(1)", "bump"}, // U&"…" decoded
        {"SELECT \"Mixed\"()", "Mixed"},
        {"SELECT mixed()", std::nullopt},   // folds to another name
        {"SELECT (t).bump FROM t", "bump"}, // attribute notation calls it
        {"SELECT * FROM audit_view", "audit_view"},
        {"SELECT 1 @@@ 2", "@@@"},
        {"SELECT 1@@@2", "@@@"},           // touching its operands
        {"SELECT 1 @@ @ 2", std::nullopt}, // apart they are two other operators
        {"SELECT NULL::noisy", "noisy"},
        {"SELECT 'bump()'", std::nullopt},    // inside a string
        {"SELECT 1 -- bump()", std::nullopt}, // inside a comment
        {"SELECT 1 /* audit_view */", std::nullopt},
        {"SELECT bumps()", std::nullopt},
        {"SELECT $$ bump() $$", std::nullopt},  // dollar-quoted text is a string
        {"SELECT E'\\' bump()'", std::nullopt}, // E'' escapes keep the quote open
        {"SELECT '\\' , bump()", "bump", SQLTextRules{.backslashEscapes = false}},
    };
    const CatalogueDangers dangers = catalogue();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        const std::optional<std::string> refusal = dangers.refusal(std::string_view(c.sql), c.rules);
        ASSERT_EQ(refusal.has_value(), c.refusedFor.has_value()) << refusal.value_or("");
        if (refusal) {
            EXPECT_NE(refusal->find("«" + *c.refusedFor + "»"), std::string::npos) << *refusal;
        }
    }
}

// The one check finds the catalogue's names in the bodies a statement runs (DO, PREPARE, EXECUTE
// IMMEDIATE), and the tables whose triggers or defaults write only where the statement writes.
TEST(CatalogueDangersTest, BodiesAndWrittenTablesCount)
{
    struct Row {
        SQLFlavor flavor;
        const char *sql;
        std::optional<std::string> named; // what the catalogue's reason names; absent: no reason
    };
    const Row rows[] = {
        {SQLFlavor::postgresql, "DO $$ BEGIN PERFORM bump(); END $$", "bump"},
        {SQLFlavor::postgresql, "DO $b$ BEGIN IF true THEN PERFORM * FROM audit_view; END IF; END $b$", "audit_view"},
        {SQLFlavor::postgresql, "DO $$ BEGIN RAISE NOTICE 'bump()'; END $$", std::nullopt},
        {SQLFlavor::postgresql, "DO $$ BEGIN DELETE FROM logged WHERE id = 1; END $$", "logged"},
        {SQLFlavor::postgresql, "DO $o$ BEGIN EXECUTE 'x'; END $o$; DO $$ BEGIN UPDATE logged SET a = 1; END $$",
         "logged"},
        {SQLFlavor::postgresql, "PREPARE p AS DELETE FROM logged WHERE id = 1", "logged"},
        {SQLFlavor::postgresql, "INSERT INTO LOGGED VALUES (1)", "logged"},
        {SQLFlavor::postgresql, "SELECT * FROM logged", std::nullopt}, // a read fires no trigger
        {SQLFlavor::postgresql, "SELECT 'logged', 'bump()'", std::nullopt},
        {SQLFlavor::mysql, "EXECUTE IMMEDIATE 'DELETE FROM logged WHERE id = 1'", "logged"},
        {SQLFlavor::mysql, "EXECUTE IMMEDIATE 'SELECT bump()'", "bump"},
        {SQLFlavor::mysql, "UPDATE `Logged` SET a = 1 WHERE id = 2", "logged"},
        {SQLFlavor::mysql, "SELECT a FROM logged", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sql);
        CatalogueDangers dangers = catalogue();
        dangers.flavor = row.flavor;
        dangers.functions = {"bump"};
        dangers.written = {{"logged", "L'istruzione scrive «logged», il cui trigger «log» modifica il server"}};
        const ServerChange change = ServerChangeCheck(row.flavor, {}, std::make_shared<const CatalogueDangers>(dangers))
                                        .judge(std::string_view(row.sql));
        ASSERT_EQ(change.catalogueReason.has_value(), row.named.has_value()) << change.catalogueReason.value_or("");
        if (row.named) {
            EXPECT_NE(change.catalogueReason->find("«" + *row.named + "»"), std::string::npos)
                << *change.catalogueReason;
        }
    }
}

TEST(CatalogueDangersTest, EmptyCatalogueRefusesNothing)
{
    EXPECT_FALSE(CatalogueDangers{}.refusal(std::string_view("SELECT bump()"), {}).has_value());
}

} // namespace
} // namespace pelmar
