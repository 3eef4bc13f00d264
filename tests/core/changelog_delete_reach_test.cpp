// DeleteReach: the keys of the catalogue's answer, the counting statements (NULL and missing
// values reach nothing, odd names stay quoted, long lists are cut into several statements) and
// the sentence that names what goes with a delete. The statements run on real servers in the
// table tab's tests.
#include <gtest/gtest.h>

#include "core/changelog/delete_reach.h"

namespace pelmar {
namespace {

QueryResult answerOf(const std::vector<std::vector<std::optional<std::string>>> &rows)
{
    QueryResult answer;
    for (const auto &row : rows) {
        std::vector<DBValue> cells;
        for (const auto &cell : row)
            cells.push_back(cell ? DBValue::text(*cell) : DBValue::null());
        answer.rows.push_back(std::span<const DBValue>(cells));
    }
    return answer;
}

TEST(DeleteReach, KeysOfTheCatalogueAnswer)
{
    // Two keys of one table, one of them of two columns; a SQLite key naming no column points at
    // the primary key; one naming more columns than the key has is dropped.
    const auto keys = DeleteReach::referencingKeys(
        answerOf({{"s", "child", "fk_a", "a1", "k1", "CASCADE"},
                  {"s", "child", "fk_a", "a2", "k2", "CASCADE"},
                  {"s", "child", "fk_b", "b", "k1", "SET NULL"},
                  {std::nullopt, "lite", "0", "p", std::nullopt, "CASCADE"},
                  {std::nullopt, "wide", "0", "x", std::nullopt, "CASCADE"},
                  {std::nullopt, "wide", "0", "y", std::nullopt, "CASCADE"},
                  {std::nullopt, "wide", "0", "z", std::nullopt, "CASCADE"},
                  {std::nullopt, "wide", "0", "w", std::nullopt, "CASCADE"},
                  {std::nullopt, "wider", "0", "x", std::nullopt, "CASCADE"}}),
        {"k1", "k2"});
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0], (ReferencingKey{{"s", "child", DBObjectKind::table}, "fk_a", {"a1", "a2"}, {"k1", "k2"},
                                       "CASCADE"}));
    EXPECT_EQ(keys[1].onDelete, "SET NULL");
    EXPECT_EQ(keys[2].referencedColumns, (std::vector<std::string>{"k1"}));
    EXPECT_EQ(keys[3].table.name, "wider");
    EXPECT_EQ(keys[3].columns, (std::vector<std::string>{"x"}));
}

TEST(DeleteReach, CountingStatements)
{
    const SQLDialect pg(SQLFlavor::postgresql);
    const ReferencingKey key{{"public", "od\"d.child", DBObjectKind::table}, "fk", {"p a", "p b"}, {"k1", "k2"},
                             "CASCADE"};
    const std::vector<RowKey> rows = {
        {{"k1", DBValue::number("1")}, {"k2", DBValue::text("x'y")}, {"other", DBValue::text("z")}},
        {{"k1", DBValue::null()}, {"k2", DBValue::text("n")}}, // a NULL reaches nothing
        {{"k1", DBValue::number("3")}},                        // a missing value neither
        {{"k2", DBValue::text("b")}, {"k1", DBValue::number("4")}},
    };
    EXPECT_EQ(DeleteReach::countingStatements(pg, key, rows),
              (std::vector<std::string>{"SELECT COUNT(*) FROM \"public\".\"od\"\"d.child\" WHERE (\"p a\" = '1' AND "
                                        "\"p b\" = 'x''y') OR (\"p a\" = '4' AND \"p b\" = 'b')"}));
    EXPECT_EQ(DeleteReach::countingStatements(pg, key, rows, 1).size(), 2u);
    EXPECT_TRUE(DeleteReach::countingStatements(pg, key, {rows[1], rows[2]}).empty());

    EXPECT_EQ(DeleteReach::countOf(answerOf({{"12"}})), 12);
    for (const auto &bad : {answerOf({}), answerOf({{std::nullopt}}), answerOf({{"1x"}}), answerOf({{"1"}, {"2"}})})
        EXPECT_EQ(DeleteReach::countOf(bad), std::nullopt);
}

TEST(DeleteReach, StatementsForEveryReadCatalogue)
{
    const DBObjectRef table{"sc'h", "ta'b", DBObjectKind::table};
    for (SQLFlavor flavor : {SQLFlavor::postgresql, SQLFlavor::mysql, SQLFlavor::sqlite}) {
        const auto statement = DeleteReach::referencingKeysStatement(SQLDialect(flavor), table);
        ASSERT_TRUE(statement);
        // The names go in as literals, their quotes doubled.
        EXPECT_NE(statement->find("ta''b"), std::string::npos) << *statement;
    }
    EXPECT_EQ(DeleteReach::referencingKeysStatement(SQLDialect(SQLFlavor::clickhouse), table), std::nullopt);
}

TEST(DeleteReach, TheSentenceNamesEveryTableReached)
{
    const ReferencingKey cascade{{"public", "lines", DBObjectKind::table}, "fk", {"o"}, {"id"}, "CASCADE"};
    const ReferencingKey setNull{{std::nullopt, "notes", DBObjectKind::table}, "fk", {"o"}, {"id"}, "SET NULL"};
    const ReferencingKey setDefault{{std::nullopt, "tags", DBObjectKind::table}, "fk", {"o"}, {"id"}, "SET DEFAULT"};
    EXPECT_EQ(DeleteReach::summary({{cascade, 0}, {setNull, 0}}), "");
    EXPECT_EQ(DeleteReach::summary({{cascade, 3}, {setNull, 1}, {setDefault, 0}}),
              "3 righe di «public.lines» cancellate (ON DELETE CASCADE) e 1 riga di «notes» messa a NULL (ON DELETE "
              "SET NULL)");
    EXPECT_EQ(DeleteReach::summary({{cascade, 1}, {setNull, 2}, {setDefault, 5}}),
              "1 riga di «public.lines» cancellata (ON DELETE CASCADE), 2 righe di «notes» messe a NULL (ON DELETE "
              "SET NULL) e 5 righe di «tags» riportate al valore predefinito (ON DELETE SET DEFAULT)");
}

// A cascade's next level: the rows pointing at the rows the level above reaches; the sentence
// counts one table's rows together whatever the level, and names an update's own actions.
TEST(DeleteReach, DeeperLevelsAndUpdates)
{
    const SQLDialect dialect(SQLFlavor::postgresql);
    const ReferencingKey lines{{"public", "lines", DBObjectKind::table}, "fk", {"o"}, {"id"}, "CASCADE"};
    const ReferencingKey parts{{"public", "parts", DBObjectKind::table}, "fk", {"a", "b"}, {"id", "x"}, "CASCADE"};
    const auto conditions = DeleteReach::reachedConditions(dialect, lines, {{{"id", DBValue::number("7")}}});
    ASSERT_EQ(conditions.size(), 1u);
    EXPECT_EQ(conditions[0], "(\"o\" = '7')");
    const std::string below = DeleteReach::throughCondition(dialect, parts, lines.table, conditions[0]);
    EXPECT_EQ(below, "(\"a\", \"b\") IN (SELECT \"id\", \"x\" FROM \"public\".\"lines\" WHERE (\"o\" = '7'))");
    EXPECT_EQ(DeleteReach::countStatement(dialect, parts.table, below),
              "SELECT COUNT(*) FROM \"public\".\"parts\" WHERE " + below);
    EXPECT_EQ(DeleteReach::summary({{lines, 2}, {parts, 1}, {lines, 3}}),
              "5 righe di «public.lines» cancellate (ON DELETE CASCADE) e 1 riga di «public.parts» cancellata (ON "
              "DELETE CASCADE)");
    ReferencingKey follows = lines;
    follows.onUpdate = true;
    ReferencingKey unlinks = parts;
    unlinks.onUpdate = true;
    unlinks.onDelete = "SET NULL";
    EXPECT_EQ(DeleteReach::summary({{follows, 1}, {unlinks, 2}}),
              "1 riga di «public.lines» aggiornata (ON UPDATE CASCADE) e 2 righe di «public.parts» messe a NULL (ON "
              "UPDATE SET NULL)");
    for (const SQLFlavor flavor : {SQLFlavor::postgresql, SQLFlavor::mysql, SQLFlavor::sqlite}) {
        const auto onUpdate = DeleteReach::referencingKeysStatement(SQLDialect(flavor), lines.table, true);
        ASSERT_TRUE(onUpdate);
        EXPECT_TRUE(onUpdate->find("upd") != std::string::npos || onUpdate->find("UPDATE") != std::string::npos)
            << *onUpdate;
    }
}

} // namespace
} // namespace pelmar
