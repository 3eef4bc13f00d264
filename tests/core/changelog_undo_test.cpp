// RowUndo: which edits can be undone, and the statements' conditions. The statements themselves
// run against real servers in the drivers' tests.
#include <gtest/gtest.h>

#include "core/changelog/row_undo.h"

namespace pelmar {
namespace {

const RowUndo tickets{SQLDialect(SQLFlavor::postgresql), DBObjectRef{"public", "tickets", DBObjectKind::table}};

TEST(RowUndo, UpdateFindsTheRowAsTheEditLeftIt)
{
    EXPECT_EQ(tickets.undoUpdates({{"status", DBValue::text("open")}}, {{"status", "closed"}},
                                  {{"id", DBValue::number("7")}}),
              "UPDATE \"public\".\"tickets\" SET \"status\" = 'open' WHERE \"id\" = '7' AND \"status\" = 'closed' AND "
              "(\"status\"::text COLLATE \"C\") = 'closed'");
    // A changed key column: the row is found by its new key; a json column is compared as JSON;
    // NULL written is compared as IS NULL, NULL read is written back as NULL.
    EXPECT_EQ(tickets.undoUpdates({{"id", DBValue::number("7")},
                                   {"meta", DBValue::json("{\"a\":1}")},
                                   {"note", DBValue::null()},
                                   {"done", DBValue::boolean(false)}},
                                  {{"id", "8"}, {"meta", "{}"}, {"note", "x"}, {"done", std::nullopt}},
                                  {{"id", DBValue::number("7")}}),
              "UPDATE \"public\".\"tickets\" SET \"id\" = '7', \"meta\" = '{\"a\":1}', \"note\" = NULL, \"done\" = "
              "'false' WHERE \"id\" = '8' AND \"meta\"::jsonb = '{}'::jsonb AND \"note\" = 'x' AND \"done\" IS NULL");
    EXPECT_EQ(tickets.undoUpdates({{"status", DBValue::text("open")}}, {{"status", "closed"}}, {}), std::nullopt);
    EXPECT_EQ(tickets.undoUpdates({{"blob", DBValue::bytes(std::string_view("\x01"))}}, {{"blob", "x"}},
                                  {{"id", DBValue::number("7")}}),
              std::nullopt);
}

// JSON is compared as JSON where the engine can, so that another session's later document stops
// the undo whatever its layout.
TEST(RowUndo, JSONColumnsAreComparedInEachFlavour)
{
    const DBObjectRef ref{std::nullopt, "t", DBObjectKind::table};
    SQLDialect maria(SQLFlavor::mysql);
    maria.isMariaDB = true;
    const struct {
        SQLDialect dialect;
        std::string condition;
    } cases[] = {
        {SQLDialect(SQLFlavor::postgresql), "\"meta\"::jsonb = '{\"v\": 2}'::jsonb"},
        {SQLDialect(SQLFlavor::mysql), "`meta` = CAST('{\"v\": 2}' AS JSON)"},
        {maria, "JSON_EQUALS(`meta`, '{\"v\": 2}') = 1"},
        {SQLDialect(SQLFlavor::sqlite), "\"meta\" = '{\"v\": 2}'"},
    };
    for (const auto &c : cases) {
        const RowUndo undo{c.dialect, ref};
        const auto statement =
            undo.undoUpdates({{"meta", DBValue::json("{\"v\": 1}")}}, {{"meta", "{\"v\": 2}"}}, {{"id", DBValue::number("1")}});
        ASSERT_TRUE(statement);
        EXPECT_NE(statement->find(" AND " + c.condition), std::string::npos) << *statement;
    }
}

TEST(RowUndo, InsertAndDeleteUndoCases)
{
    EXPECT_EQ(tickets.undoDeletes({}), std::nullopt);
    EXPECT_EQ(tickets.undoDeletes({{"id", DBValue::number("1")}, {"b", DBValue::bytes(std::string_view("x"))}}),
              std::nullopt);
    EXPECT_EQ(
        tickets.undoDeletes({{"id", DBValue::number("1")}, {"n", DBValue::null()}, {"b", DBValue::boolean(true)}}),
        "INSERT INTO \"public\".\"tickets\" (\"id\", \"n\", \"b\") OVERRIDING SYSTEM VALUE VALUES ('1', NULL, 'true')");
    // Generated columns are the server's to compute; identity values are written over the server's
    // own on PostgreSQL only, the other flavours taking them as they are.
    RowUndo computed = tickets;
    computed.generatedColumns = {"twice"};
    EXPECT_EQ(computed.undoDeletes({{"id", DBValue::number("1")}, {"twice", DBValue::number("2")}}),
              "INSERT INTO \"public\".\"tickets\" (\"id\") OVERRIDING SYSTEM VALUE VALUES ('1')");
    EXPECT_EQ(computed.undoDeletes({{"twice", DBValue::number("2")}}), std::nullopt);
    RowUndo maria{SQLDialect(SQLFlavor::mysql), DBObjectRef{std::nullopt, "tickets", DBObjectKind::table}, {"twice"}};
    EXPECT_EQ(maria.undoDeletes({{"id", DBValue::number("1")}, {"twice", DBValue::number("2")}}),
              "INSERT INTO `tickets` (`id`) VALUES ('1')");

    struct Case {
        ColumnValues written;
        std::vector<std::string> keys;
        bool undoable;
    };
    const Case cases[] = {
        {{{"id", "5"}, {"v", "a"}}, {"id"}, true},    {{{"id", "5"}, {"v", "a"}}, {}, false},
        {{{"id", std::nullopt}}, {"id"}, false},      {{{"id", "DEFAULT"}}, {"id"}, false},
        {{{"id", "default"}}, {"id"}, true},          {{{"v", "a"}}, {"id"}, false},
        {{{"a", "1"}, {"b", "2"}}, {"a", "b"}, true}, {{{"a", "1"}}, {"a", "b"}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tickets.undoInserts(c.written, c.keys).has_value(), c.undoable);
    // The row is found by every value the insert wrote: text byte for byte, JSON as JSON, NULL as
    // IS NULL; DEFAULT and generated columns are the server's.
    RowUndo typed = tickets;
    typed.textColumns = {"v", "code"};
    typed.jsonColumns = {"meta"};
    typed.generatedColumns = {"twice"};
    EXPECT_EQ(typed.undoInserts({{"v", "a"},
                                 {"id", "5"},
                                 {"meta", "{}"},
                                 {"n", std::nullopt},
                                 {"d", "DEFAULT"},
                                 {"twice", "4"},
                                 {"code", "x'y"}},
                                {"id", "code"}),
              "DELETE FROM \"public\".\"tickets\" WHERE \"id\" = '5' AND \"code\" = 'x''y' AND (\"code\"::text "
              "COLLATE \"C\") = 'x''y' AND \"v\" = 'a' AND (\"v\"::text COLLATE \"C\") = 'a' AND \"meta\"::jsonb = "
              "'{}'::jsonb AND \"n\" IS NULL");
    RowUndo floats{SQLDialect(SQLFlavor::mysql), DBObjectRef{std::nullopt, "t", DBObjectKind::table}};
    floats.singleFloatColumns = {"f"};
    EXPECT_EQ(floats.undoInserts({{"id", "1"}, {"f", "0.1"}}, {"id"}),
              "DELETE FROM `t` WHERE `id` = '1' AND `f` = CAST(0.1 AS FLOAT)");
}

} // namespace
} // namespace pelmar
