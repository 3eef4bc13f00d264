// totalPagingOrder: the tie-breaker that makes a paged read's order total, by what the table
// offers (primary key, unique key without NULLs, the engine's row identity, every column).
#include <gtest/gtest.h>

#include "core/sql/paging_order.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {
namespace {

// Checks how a paged read gets an order without ties, and which columns it names when * would
// leave some out. column() builds the catalogue entries, and rendered() turns sort keys into short
// texts that are easy to compare. The first test runs a table of cases through totalPagingOrder,
// varying the user's sort, the structure, the engine and the kind of object. The second covers
// namedReadColumns and the SELECT texts that the MySQL dialect builds from its result.
ColumnInfo column(std::string name, std::string type = "integer", bool nullable = true, bool key = false)
{
    ColumnInfo info;
    info.name = std::move(name);
    info.dataType = std::move(type);
    info.isNullable = nullable;
    info.isPrimaryKey = key;
    return info;
}

// Keeps the order of the keys, which matters as much as their names: {"flag", false} becomes "flag
// DESC".
std::vector<std::string> rendered(const std::vector<SortKey> &order)
{
    std::vector<std::string> out;
    for (const SortKey &key : order)
        out.push_back(key.column + (key.ascending ? " ASC" : " DESC"));
    return out;
}

TEST(PagingOrder, BreaksTiesOfTheUserSortWithWhatTheTableOffers)
{
    TableStructure keyed{{column("id", "integer", false, true), column("flag", "boolean")}, {}, {}};
    TableStructure composite{{column("a", "int", false, true), column("b", "int", false, true), column("c")}, {}, {}};
    TableStructure uniqueOnly{{column("code", "text", false), column("flag", "boolean")}, {}, {}};
    // The unique index is what makes code usable as a tie-breaker, together with the column being
    // NOT NULL.
    IndexInfo codeKey;
    codeKey.name = "code_key";
    codeKey.columns = {"code"};
    codeKey.isUnique = true;
    uniqueOnly.indexes.push_back(codeKey);
    // A unique index admits several NULLs, so rows without a code could still tie. This copy
    // differs from uniqueOnly only in that point.
    TableStructure nullableUnique = uniqueOnly;
    nullableUnique.columns[0].isNullable = true;
    // PostgreSQL has no ordering for json or for arrays of it, but it has one for jsonb. On a
    // view, where ctid is not used, only data can therefore follow flag.
    TableStructure bare{
        {column("flag", "boolean"), column("doc", "json"), column("tags", "json[]"), column("data", "jsonb")}, {}, {}};
    // Column names ignore case in SQLite and DuckDB, so RowID hides the built-in rowid, which can
    // then no longer serve as the row's identity.
    TableStructure shadowed{{column("RowID", "integer"), column("flag")}, {}, {}};
    // The key flag on day stands for a ClickHouse sorting key, which may repeat. The Map column is
    // the one the expected order leaves out.
    TableStructure mapped{{column("day", "Date", false, true), column("attributes", "Map(String, String)"),
                           column("tags", "Array(String)")},
                          {},
                          {}};
    const std::vector<SortKey> byFlag{{"flag", false}};
    struct Case {
        const char *what;
        std::vector<SortKey> sort;
        // Points at the structures declared above. Null stands for a table whose structure is not
        // known.
        const TableStructure *structure;
        DatabaseEngine engine;
        DBObjectKind kind;
        std::vector<std::string> expected;
    };
    // The user's sort comes first and keeps its directions; added columns ascend and do not repeat
    // a sorted one. With key (a, b) and a sort on b, SQLite gives "b ASC", "a ASC". Snowflake does
    // not enforce that key, so two rows may share both values and c is added as well.
    const Case cases[] = {
        {"key after the sort", byFlag, &keyed, DatabaseEngine::postgresql, DBObjectKind::table, {"flag DESC", "id ASC"}},
        {"no sort: the key", {}, &keyed, DatabaseEngine::mysql, DBObjectKind::table, {"id ASC"}},
        {"sorted by the key: nothing added",
         {{"id", false}},
         &keyed,
         DatabaseEngine::mysql,
         DBObjectKind::table,
         {"id DESC"}},
        {"composite key, part of it sorted",
         {{"b", true}},
         &composite,
         DatabaseEngine::sqlite,
         DBObjectKind::table,
         {"b ASC", "a ASC"}},
        {"unique key without NULLs",
         byFlag,
         &uniqueOnly,
         DatabaseEngine::mysql,
         DBObjectKind::table,
         {"flag DESC", "code ASC"}},
        {"PostgreSQL table: ctid",
         byFlag,
         &nullableUnique,
         DatabaseEngine::postgresql,
         DBObjectKind::table,
         {"flag DESC", "ctid ASC"}},
        {"PostgreSQL materialised view: ctid",
         {},
         &bare,
         DatabaseEngine::postgresql,
         DBObjectKind::materializedView,
         {"ctid ASC"}},
        {"SQLite table: rowid", byFlag, &bare, DatabaseEngine::sqlite, DBObjectKind::table, {"flag DESC", "rowid ASC"}},
        {"SQLite column named rowid: every column",
         {},
         &shadowed,
         DatabaseEngine::sqlite,
         DBObjectKind::table,
         {"RowID ASC", "flag ASC"}},
        {"PostgreSQL view: every orderable column",
         byFlag,
         &bare,
         DatabaseEngine::postgresql,
         DBObjectKind::view,
         {"flag DESC", "data ASC"}},
        {"MySQL table without key: every column",
         byFlag,
         &bare,
         DatabaseEngine::mysql,
         DBObjectKind::table,
         {"flag DESC", "doc ASC", "tags ASC", "data ASC"}},
        {"DuckDB table: rowid", byFlag, &nullableUnique, DatabaseEngine::duckdb, DBObjectKind::table,
         {"flag DESC", "rowid ASC"}},
        {"DuckDB view with a unique key: the key", {}, &uniqueOnly, DatabaseEngine::duckdb, DBObjectKind::view,
         {"code ASC"}},
        {"DuckDB column named rowid: every column",
         {},
         &shadowed,
         DatabaseEngine::duckdb,
         DBObjectKind::table,
         {"RowID ASC", "flag ASC"}},
        {"CockroachDB has no ctid",
         byFlag,
         &nullableUnique,
         DatabaseEngine::cockroachdb,
         DBObjectKind::table,
         {"flag DESC", "code ASC"}},
        {"ClickHouse sorting key is no unique key",
         byFlag,
         &keyed,
         DatabaseEngine::clickhouse,
         DBObjectKind::table,
         {"flag DESC", "id ASC"}},
        {"ClickHouse: every column but maps",
         {},
         &mapped,
         DatabaseEngine::clickhouse,
         DBObjectKind::table,
         {"day ASC", "tags ASC"}},
        {"Snowflake key is not enforced", {{"b", true}}, &composite, DatabaseEngine::snowflake, DBObjectKind::table,
         {"b ASC", "a ASC", "c ASC"}},
        {"Redshift key is not enforced, and there is no ctid", {}, &uniqueOnly, DatabaseEngine::redshift,
         DBObjectKind::table, {"code ASC", "flag ASC"}},
        {"no structure: the sort alone", byFlag, nullptr, DatabaseEngine::postgresql, DBObjectKind::table, {"flag DESC"}},
    };
    for (const Case &c : cases) {
        // Adds the case's description to a failure message, since all the cases share the one
        // check below.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rendered(totalPagingOrder(c.sort, c.structure, c.engine, c.kind)), c.expected);
    }
}

// A MySQL or MariaDB relation with an invisible column is read with every column named, in
// table order; others, and engines whose hidden columns cannot all be read, keep `*`.
TEST(PagingOrder, NamedReadColumnsWhereStarLeavesSomeOut)
{
    // The column to be hidden sits between the other two, so the result also shows that table
    // order is kept.
    TableStructure hidden{{column("id", "integer", false, true), column("secret"), column("v")}, {}, {}};
    hidden.columns[1].attributes.isInvisible = true;
    const TableStructure plain{{column("id", "integer", false, true), column("v")}, {}, {}};
    EXPECT_EQ(namedReadColumns(&hidden, SQLFlavor::mysql), (std::vector<std::string>{"id", "secret", "v"}));
    // An empty list means that the read keeps *. The same answer is expected when the structure is
    // unknown.
    EXPECT_TRUE(namedReadColumns(&plain, SQLFlavor::mysql).empty());
    EXPECT_TRUE(namedReadColumns(nullptr, SQLFlavor::mysql).empty());
    // The same hidden column under another flavour must not lead to a list of names.
    EXPECT_TRUE(namedReadColumns(&hidden, SQLFlavor::clickhouse).empty());
    const SQLDialect mysql(SQLFlavor::mysql);
    const DBObjectRef ref{std::string("db"), "t", DBObjectKind::table};
    // The page size comes before the offset: 10 rows after skipping 20.
    EXPECT_EQ(mysql.selectPage(ref, {}, std::nullopt, {{"id", true}}, 10, 20, std::nullopt,
                               namedReadColumns(&hidden, SQLFlavor::mysql)),
              "SELECT `id`, `secret`, `v` FROM `db`.`t` ORDER BY `id` ASC LIMIT 10 OFFSET 20");
    // The read resumes after id 5 by comparing keys, so it needs no OFFSET. The backtick inside
    // we`ird must be doubled, or it would end the quoted name early.
    EXPECT_EQ(mysql.selectAfterKey(ref, {"id"}, {KeysetBound{"id", "5", true}}, 10, {"id", "we`ird"}),
              "SELECT `id`, `we``ird` FROM `db`.`t` WHERE `id` > 5 ORDER BY `id` ASC LIMIT 10");
    // Without a list of names the read falls back to *, and without a sort there is no ORDER BY.
    EXPECT_EQ(mysql.selectPage(ref, {}, std::nullopt, {}, 10, 0), "SELECT * FROM `db`.`t` LIMIT 10 OFFSET 0");
}

} // namespace
} // namespace pelmar
