// Object kinds, references (identity text, display name, JSON) and a table's primary key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/query/db_object.h"
#include "core/query/table_structure.h"

namespace pelmar {
namespace {

// Pins down the outward forms of database object kinds and references: raw names, labels, identity
// text and JSON. Kinds are checked against a literal list in a fixed order, so adding or moving
// one shows up here. References are then built from kinds, compared, hashed and passed through
// JSON in both directions, where bad input must give an error value from one entry point and an
// exception from the other. The last test covers the primary key derived from a table's column
// list.
TEST(DBObjectKind, RawValuesAndLabels)
{
    const std::vector<std::string_view> raw = {"table",     "view",     "materializedView", "foreignTable", "function",
                                               "procedure", "sequence", "trigger",          "event"};
    // A fatal check, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(allDBObjectKinds.size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(rawValue(allDBObjectKinds[i]), raw[i]);
        EXPECT_EQ(dbObjectKindFromRawValue(raw[i]), allDBObjectKinds[i]);
        // The first four entries are the table-like kinds, so the order of the list carries
        // meaning.
        EXPECT_EQ(isTableLike(allDBObjectKinds[i]), i < 4);
    }
    EXPECT_EQ(dbObjectKindFromRawValue("index"), std::nullopt);
    // Matching is exact, including case.
    EXPECT_EQ(dbObjectKindFromRawValue("Table"), std::nullopt);
    EXPECT_EQ(singularLabel(DBObjectKind::materializedView), "Vista materializzata");
    EXPECT_EQ(pluralLabel(DBObjectKind::event), "Eventi");
    EXPECT_EQ(pluralLabel(DBObjectKind::trigger), singularLabel(DBObjectKind::trigger));
    EXPECT_EQ(symbolName(DBObjectKind::foreignTable), "tablecells.badge.ellipsis");
    EXPECT_EQ(nlohmann::json(DBObjectKind::foreignTable), "foreignTable");
    EXPECT_EQ(nlohmann::json("sequence").get<DBObjectKind>(), DBObjectKind::sequence);
    EXPECT_THROW(nlohmann::json("index").get<DBObjectKind>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(3).get<DBObjectKind>(), nlohmann::json::exception);
}

TEST(DBObjectRef, IdentityAndDisplayName)
{
    DBObjectRef bare{std::nullopt, "users", DBObjectKind::table};
    DBObjectRef empty{"", "users", DBObjectKind::table};
    DBObjectRef qualified{"public", "users", DBObjectKind::table};
    EXPECT_NE(bare, empty);
    // The identity text is coarser than equality: a missing schema and an empty one compare
    // unequal yet share the same id.
    EXPECT_EQ(bare.id(), "table::users");
    EXPECT_EQ(empty.id(), "table::users");
    EXPECT_EQ(bare.displayName(), "users");
    EXPECT_EQ(empty.displayName(), "users");
    EXPECT_EQ(qualified.id(), "table:public:users");
    EXPECT_EQ(qualified.displayName(), "public.users");
    EXPECT_EQ((DBObjectRef{"a:b", "c.d", DBObjectKind::view}.id()), "view:a:b:c.d"); // nothing escaped
    EXPECT_EQ((DBObject{qualified, "commento"}.id()), qualified.id());
    std::unordered_set<DBObjectRef> set = {bare, empty, qualified, bare};
    // Four insertions leave three elements: the second bare is a duplicate, while bare and empty
    // stay apart.
    EXPECT_EQ(set.size(), 3u);
}

TEST(DBObjectRef, Json)
{
    struct Case {
        const char *json;
        // An empty value marks input that must be refused.
        std::optional<DBObjectRef> read;
        const char *written; // when it differs from the input
    };
    const Case cases[] = {
        {R"({"name":"users","kind":"table"})", DBObjectRef{std::nullopt, "users", DBObjectKind::table}, nullptr},
        {R"({"schema":null,"name":"users","kind":"table"})", DBObjectRef{std::nullopt, "users", DBObjectKind::table},
         R"({"kind":"table","name":"users"})"},
        {R"({"schema":"","name":"v","kind":"materializedView"})", DBObjectRef{"", "v", DBObjectKind::materializedView},
         nullptr},
        {R"({"schema":"s","name":"f","kind":"function","extra":1})", DBObjectRef{"s", "f", DBObjectKind::function},
         R"({"kind":"function","name":"f","schema":"s"})"},
        {R"({"name":"i","kind":"index"})", std::nullopt, nullptr},
        {R"({"kind":"table"})", std::nullopt, nullptr},
        {R"({"name":"t"})", std::nullopt, nullptr},
        {R"({"name":5,"kind":"table"})", std::nullopt, nullptr},
        {R"({"schema":3,"name":"t","kind":"table"})", std::nullopt, nullptr},
        {R"(["table"])", std::nullopt, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        nlohmann::json input = nlohmann::json::parse(c.json);
        Result<DBObjectRef, Error> read = dbObjectRefFromJson(input);
        // Must hold before either side is dereferenced, hence a fatal check.
        ASSERT_EQ(read.hasValue(), c.read.has_value());
        if (!c.read) {
            EXPECT_FALSE(errorMessage(read.error()).empty());
            EXPECT_THROW(input.get<DBObjectRef>(), nlohmann::json::exception);
            continue;
        }
        EXPECT_EQ(*read, *c.read);
        // JSON objects compare by key and value, not by key order, so the input can serve as the
        // expected output even when its keys are ordered differently.
        nlohmann::json expected = c.written ? nlohmann::json::parse(c.written) : input;
        EXPECT_EQ(toJson(*read), expected);
        EXPECT_EQ(nlohmann::json(*read), expected);
    }
}

TEST(TableStructure, PrimaryKeyFollowsColumnOrder)
{
    TableStructure structure;
    // The ordinals disagree with the positions on purpose: sorting by ordinal would give c (2)
    // before b (3), but the key must come out as b, c.
    structure.columns = {{.name = "b", .isPrimaryKey = true, .ordinal = 3},
                         {.name = "a", .ordinal = 1},
                         {.name = "c", .isPrimaryKey = true, .ordinal = 2}};
    EXPECT_EQ(structure.primaryKey(), (std::vector<std::string>{"b", "c"}));
    structure.columns[0].isPrimaryKey = structure.columns[2].isPrimaryKey = false;
    EXPECT_TRUE(structure.primaryKey().empty());
}

} // namespace
} // namespace pelmar
