// Table designs read from catalogue structures: order, key name, automatic index names, foreign
// key indexes on MySQL, editable defaults per flavour, and the suggested types.
#include <gtest/gtest.h>

#include "core/ddl/table_design.h"

namespace pelmar {
namespace {

// A column as the catalogue would report it, with the type fixed because these tests don't depend
// on it. The ordinal gives its place in the table, independent of its place in the structure's
// list.
ColumnInfo info(const std::string &name, std::int64_t ordinal, std::optional<std::string> defaultValue = {},
                bool autoIncrement = false)
{
    ColumnInfo column;
    column.name = name;
    column.dataType = "integer";
    column.ordinal = ordinal;
    column.defaultValue = std::move(defaultValue);
    column.isAutoIncrement = autoIncrement;
    return column;
}

TEST(TableDesignTest, ReadsStructureInOrdinalOrderWithKeyNameAndIndexes)
{
    TableStructure structure;
    // Listed out of order on purpose. b and b2 share ordinal 2, so the sort must keep the order
    // they were given in.
    structure.columns = {info("c", 3), info("a", 1), info("b", 2), info("b2", 2)};
    // Positions here are those of the unsorted list: 1 is a and 0 is c. In the design they become
    // columns 0 and 3, and their attributes must travel with them.
    structure.columns[1].isPrimaryKey = true;
    structure.columns[1].comment = "chiave";
    structure.columns[0].attributes.onUpdate = "current_timestamp()";
    // Three kinds of index: the primary key's own, which only supplies primaryKeyName; one named
    // by SQLite itself; and an ordinary one that passes through unchanged.
    structure.indexes = {{"users_pkey", {"a"}, true, true, "btree"},
                         {"sqlite_autoindex_users_1", {"a", "b"}, true, false, std::nullopt},
                         {"ix_c", {"c"}, false, false, "btree"}};
    structure.foreignKeys = {{"fk_x", {"b"}, "s", "other", {"id"}, std::nullopt, "CASCADE"}};

    const TableDesign design = TableDesign::fromStructure({"s", "users", DBObjectKind::table}, structure,
                                                          SQLDialect(SQLFlavor::sqlite), false);
    EXPECT_EQ(design.schema, "s");
    EXPECT_EQ(design.originalName, "users");
    EXPECT_EQ(design.primaryKeyName, "users_pkey");
    ASSERT_EQ(design.columns.size(), 4u);
    std::vector<std::string> names;
    for (const auto &column : design.columns) {
        names.push_back(column.name);
        // Right after reading, the original name equals the current one, which ties each column to
        // the one in the database.
        EXPECT_EQ(column.originalName, column.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b2", "c"}));
    EXPECT_TRUE(design.columns[0].isPrimaryKey);
    EXPECT_EQ(design.columns[0].comment, "chiave");
    EXPECT_EQ(design.columns[3].attributes.onUpdate, "current_timestamp()");

    ASSERT_EQ(design.indexes.size(), 2u);
    // The automatic name is replaced by one built from the table and its columns, users with a and
    // b giving uq_users_a_b. The server's name stays in originalName, since that is what the
    // existing index is called.
    EXPECT_EQ(design.indexes[0].name, "uq_users_a_b");
    EXPECT_EQ(design.indexes[0].originalName, "sqlite_autoindex_users_1");
    EXPECT_EQ(design.indexes[1].name, "ix_c");
    ASSERT_EQ(design.foreignKeys.size(), 1u);
    EXPECT_EQ(design.foreignKeys[0].originalName, "fk_x");
    EXPECT_EQ(design.foreignKeys[0].onDelete, "CASCADE");

    // A second read of the same structure differs from the first, because columns, indexes and
    // foreign keys get new ids each time.
    const TableDesign again = TableDesign::fromStructure({"s", "users", DBObjectKind::table}, structure,
                                                         SQLDialect(SQLFlavor::sqlite), false);
    EXPECT_NE(design, again);
    // Copying the ids over must be enough to make the designs equal. A new field with a value of
    // its own per read would break this comparison.
    TableDesign sameIds = again;
    for (std::size_t i = 0; i < sameIds.columns.size(); ++i)
        sameIds.columns[i].id = design.columns[i].id;
    for (std::size_t i = 0; i < sameIds.indexes.size(); ++i)
        sameIds.indexes[i].id = design.indexes[i].id;
    sameIds.foreignKeys[0].id = design.foreignKeys[0].id;
    EXPECT_EQ(design, sameIds);
    // Equal designs must hash alike, or unordered containers would miss them.
    EXPECT_EQ(std::hash<TableDesign>{}(design), std::hash<TableDesign>{}(sameIds));
}

TEST(TableDesignTest, NoKeyAndMySQLForeignKeyIndexes)
{
    TableStructure structure;
    structure.columns = {info("user_id", 1)};
    // Both indexes cover the same column and only the first shares the foreign key's name, so the
    // test shows that the match is by name, not by columns.
    structure.indexes = {{"fk_order_user", {"user_id"}, false, false, "BTREE"}, {"ix", {"user_id"}, false, false, {}}};
    structure.foreignKeys = {{"fk_order_user", {"user_id"}, std::nullopt, "users", {"id"}, {}, {}}};
    const DBObjectRef ref{std::nullopt, "orders", DBObjectKind::table};

    const TableDesign mysql = TableDesign::fromStructure(ref, structure, SQLDialect(SQLFlavor::mysql), true);
    // No index is flagged as primary, so there is no key name to read.
    EXPECT_FALSE(mysql.primaryKeyName.has_value());
    EXPECT_FALSE(mysql.columns[0].isPrimaryKey);
    // The index named like the foreign key is left out while the key itself stays in the design.
    ASSERT_EQ(mysql.indexes.size(), 1u);
    EXPECT_EQ(mysql.indexes[0].name, "ix");
    EXPECT_EQ(mysql.foreignKeys.size(), 1u);
    // Only MySQL creates an index of the key's name by itself.
    EXPECT_EQ(TableDesign::fromStructure(ref, structure, SQLDialect(SQLFlavor::postgresql), false).indexes.size(), 2u);
}

TEST(TableDesignTest, EditableDefaults)
{
    // catalogue is the default as the server reports it, and expected is the text the designer
    // should show. expressionFlag stands for the server's own statement that the default is an
    // expression.
    struct Case {
        SQLFlavor flavor;
        bool isMariaDB;
        std::optional<std::string> catalogue;
        bool autoIncrement;
        bool expressionFlag;
        std::optional<std::string> expected;
    };
    // For MySQL, unflagged text stays bare when it reads as a number, null, a current timestamp, a
    // call, a bit or hexadecimal literal, or something already quoted or parenthesised. Other text
    // is quoted with inner quotes doubled, so it's becomes 'it''s'. Near misses are quoted too:
    // 0b012 has a digit that isn't binary, and 0x has no digits. The 100000 digits check that a
    // very long number comes back whole. The MariaDB, PostgreSQL and SQLite cases return their
    // text untouched.
    const Case cases[] = {
        // A serial's default is shown as the default it is.
        {SQLFlavor::postgresql, false, "nextval('users_id_seq'::regclass)", true, false,
         "nextval('users_id_seq'::regclass)"},
        {SQLFlavor::postgresql, false, "nextval('users_id_seq'::regclass)", false, false,
         "nextval('users_id_seq'::regclass)"},
        {SQLFlavor::mysql, false, std::nullopt, false, false, std::nullopt},
        {SQLFlavor::mysql, false, "abc", false, false, "'abc'"},
        {SQLFlavor::mysql, false, "it's", false, false, "'it''s'"},
        {SQLFlavor::mysql, false, "0", false, false, "0"},
        {SQLFlavor::mysql, false, "-1.5", false, false, "-1.5"},
        {SQLFlavor::mysql, false, "null", false, false, "null"},
        {SQLFlavor::mysql, false, "current_timestamp", false, false, "current_timestamp"},
        {SQLFlavor::mysql, false, "CURRENT_TIMESTAMP(3)", false, false, "CURRENT_TIMESTAMP(3)"},
        {SQLFlavor::mysql, false, "'x'", false, false, "'x'"},
        {SQLFlavor::mysql, false, "(uuid())", false, false, "(uuid())"},
        {SQLFlavor::mysql, false, "uuid()", false, false, "uuid()"},
        // Bit and hexadecimal literals are values, not strings.
        {SQLFlavor::mysql, false, "b'0'", false, false, "b'0'"},
        {SQLFlavor::mysql, false, "0x1F", false, false, "0x1F"},
        // MySQL reports an expression default without the parentheses its DDL needs.
        {SQLFlavor::mysql, false, "uuid()", false, true, "(uuid())"},
        {SQLFlavor::mysql, false, "CURRENT_TIMESTAMP", false, true, "CURRENT_TIMESTAMP"},
        // Starting and ending with a parenthesis is not being wrapped in one pair.
        {SQLFlavor::mysql, false, "(1) + (2)", false, true, "((1) + (2))"},
        {SQLFlavor::mysql, false, "(uuid())", false, true, "(uuid())"},
        {SQLFlavor::mysql, false, "1.", false, false, "'1.'"},
        {SQLFlavor::mysql, false, "-", false, false, "'-'"},
        {SQLFlavor::mysql, false, "0b012", false, false, "'0b012'"},
        {SQLFlavor::mysql, false, "x'1G'", false, false, "'x''1G'''"},
        {SQLFlavor::mysql, false, "0x", false, false, "'0x'"},
        {SQLFlavor::mysql, false, std::string(100000, '7'), false, false, std::string(100000, '7')},
        {SQLFlavor::mysql, true, "abc", false, false, "abc"},
        {SQLFlavor::mysql, true, "b'0'", false, false, "b'0'"},
        {SQLFlavor::sqlite, false, "abc", false, false, "abc"},
    };
    for (const Case &c : cases) {
        ColumnInfo column = info("x", 1, c.catalogue, c.autoIncrement);
        // Set apart from info, which has no parameter for it. With the flag, uuid() gains
        // parentheses while CURRENT_TIMESTAMP stays bare.
        column.attributes.isDefaultExpression = c.expressionFlag;
        // The catalogue text is printed on failure because the loop gives the same line for each
        // case.
        EXPECT_EQ(TableDesign::editableDefault(column, SQLDialect(c.flavor), c.isMariaDB), c.expected)
            << c.catalogue.value_or("(none)");
    }
}

TEST(TableDesignTest, SuggestedTypes)
{
    // The sizes are pinned, so adding or removing a suggested type means changing its flavour's
    // count here.
    const std::pair<SQLFlavor, std::size_t> counts[] = {
        {SQLFlavor::postgresql, 21}, {SQLFlavor::mysql, 19}, {SQLFlavor::sqlite, 5},   {SQLFlavor::sqlserver, 15},
        {SQLFlavor::clickhouse, 15}, {SQLFlavor::cql, 15},   {SQLFlavor::bigquery, 14}};
    for (auto [flavor, count] : counts)
        EXPECT_EQ(SQLTypes::types(flavor).size(), count) << rawValue(flavor);
    // The last entries are checked because order matters to these lists as well as size. They also
    // hold the awkward spellings: brackets, quoted values, and a comma inside a type.
    EXPECT_EQ(SQLTypes::types(SQLFlavor::postgresql).back(), "text[]");
    EXPECT_EQ(SQLTypes::types(SQLFlavor::mysql).back(), "enum('a','b')");
    EXPECT_EQ(SQLTypes::types(SQLFlavor::cql).back(), "map<text, text>");
}

} // namespace
} // namespace pelmar
