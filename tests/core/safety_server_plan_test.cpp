// The server's plan of a write read for a scan of its whole target: PostgreSQL's and MariaDB's
// JSON plans as the servers print them (cut to the keys that matter), and which writes are worth
// an EXPLAIN at all.
#include <gtest/gtest.h>

#include "core/safety/server_plan.h"

namespace pelmar {
namespace {

// The answer has three values: true when nothing in the plan restricts the target's rows, false
// when some condition or key does, and no value when the plan cannot be read or does not show the
// target. The last must stay apart from false, since it says nothing about how many rows the write
// reaches.
TEST(ServerPlan, APlanReachesEveryRowWhenNothingFiltersItsTarget)
{
    // Name is printed on a failure, because a plan is too long to recognise a row by. An empty
    // everyRow expects no answer, which is different from expecting false.
    struct Case {
        const char *name;
        SQLFlavor flavor;
        std::string plan;
        std::optional<bool> everyRow;
    };
    // Puts one plan node under a ModifyTable on table t with alias t, the shape PostgreSQL gives a
    // write. Rows that need another alias or another written table spell out their whole plan
    // instead.
    const auto pg = [](const std::string &below) {
        // The raw strings use the delimiter j because the plans hold values such as "(id = 1)",
        // whose closing parenthesis and quote would end a raw string without a delimiter. The
        // Plans array opened here is closed by the text added after the node.
        return R"j([{"Plan": {"Node Type": "ModifyTable", "Operation": "Delete", "Relation Name": "t", "Alias": "t", "Plans": [)j" +
               below + "]}}]";
    };
    // Conditions count by whose columns they name, not by where they stand. A filter on u leaves t
    // unfiltered, so true; "u.id = `t`.`id`" attached to u still restricts t, so false. Names are
    // compared whole: "at.id" ends in "t.id" but belongs to another table. An alias t_1 or t_2
    // passes for a partition of t, while t_x has no number after the underscore and gives no
    // answer. "Impossible WHERE" is false because no row is reached.
    const Case cases[] = {
        {"folded condition", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t"})j"), true},
        {"constant filter above the scan", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Result", "One-Time Filter": "(CURRENT_USER = 'x'::name)", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t"}]})j"),
         true},
        {"another table's filter", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Nested Loop", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t"}, {"Node Type": "Seq Scan", "Relation Name": "u", "Alias": "u", "Filter": "(x = 1)"}]})j"),
         true},
        {"filter on the target", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t", "Filter": "(id IS NOT NULL)"})j"), false},
        {"index condition", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Index Scan", "Relation Name": "t", "Alias": "t", "Index Cond": "(id = 1)"})j"), false},
        {"join on the target's column", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Hash Join", "Hash Cond": "(u.id = t.id)", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "u", "Alias": "u"}, {"Node Type": "Hash", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t"}]}]})j"),
         false},
        {"join on a quoted alias", SQLFlavor::postgresql,
         R"j([{"Plan": {"Node Type": "ModifyTable", "Relation Name": "t", "Alias": "My T", "Plans": [{"Node Type": "Nested Loop", "Join Filter": "(\"My T\".id = u.id)", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "My T"}, {"Node Type": "Seq Scan", "Relation Name": "u", "Alias": "u"}]}]}}])j",
         false},
        {"a name that only ends like the target", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Nested Loop", "Join Filter": "(at.id = 1)", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "t", "Alias": "t"}, {"Node Type": "Seq Scan", "Relation Name": "at", "Alias": "at"}]})j"),
         true},
        // A partitioned table is scanned once per partition, under the target's alias and "_N".
        {"partitions scanned by other names", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Append", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "t_1", "Alias": "t_1"}]})j"),
         true},
        {"every partition unfiltered", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Append", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "p1", "Alias": "t_1"}, {"Node Type": "Seq Scan", "Relation Name": "p2", "Alias": "t_2"}]})j"),
         true},
        {"a partition filtered", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Append", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "p1", "Alias": "t_1", "Filter": "(id = 3)"}, {"Node Type": "Seq Scan", "Relation Name": "p2", "Alias": "t_2", "Filter": "(id = 3)"}]})j"),
         false},
        {"a table named like a partition alias", SQLFlavor::postgresql,
         pg(R"j({"Node Type": "Seq Scan", "Relation Name": "t_x", "Alias": "t_x"})j"), std::nullopt},
        {"another table written", SQLFlavor::postgresql,
         R"j([{"Plan": {"Node Type": "ModifyTable", "Relation Name": "u", "Plans": [{"Node Type": "Seq Scan", "Relation Name": "u"}]}}])j",
         std::nullopt},
        {"no plan", SQLFlavor::postgresql, "QUERY PLAN", std::nullopt},
        {"deleting all rows", SQLFlavor::mysql,
         R"j({"query_block": {"select_id": 1, "table": {"message": "Deleting all rows"}}})j", true},
        {"impossible where", SQLFlavor::mysql,
         R"j({"query_block": {"select_id": 1, "table": {"message": "Impossible WHERE"}}})j", false},
        {"joined, unfiltered target", SQLFlavor::mysql,
         R"j({"query_block": {"nested_loop": [{"table": {"table_name": "u", "access_type": "ALL", "attached_condition": "u.x = 1"}}, {"table": {"table_name": "t", "access_type": "ALL"}}]}})j",
         true},
        {"joined by its key", SQLFlavor::mysql,
         R"j({"query_block": {"nested_loop": [{"table": {"table_name": "u", "access_type": "ALL"}}, {"table": {"table_name": "t", "access_type": "eq_ref", "used_key_parts": ["id"], "ref": ["db.u.id"]}}]}})j",
         false},
        {"condition elsewhere on the target", SQLFlavor::mysql,
         R"j({"query_block": {"nested_loop": [{"table": {"table_name": "t", "access_type": "ALL"}}, {"table": {"table_name": "u", "access_type": "ALL", "attached_condition": "u.id = `t`.`id`"}}]}})j",
         false},
        {"condition of a join buffer", SQLFlavor::mysql,
         R"j({"query_block": {"table": {"table_name": "t", "access_type": "ALL"}, "block-nl-join": {"table": {"table_name": "u", "access_type": "ALL"}, "buffer_type": "flat", "attached_condition": "u.id = t.id"}}})j",
         false},
        {"attached condition", SQLFlavor::mysql,
         R"j({"query_block": {"table": {"delete": 1, "table_name": "t", "access_type": "ALL", "attached_condition": "case when 1 = 1 then 1 else t.`id` = 2 end"}}})j",
         false},
        // MariaDB reads a table with a primary key through that index, whole: no condition, every row.
        {"full index scan", SQLFlavor::mysql,
         R"j({"query_block": {"select_id": 1, "table": {"update": 1, "table_name": "t", "access_type": "index", "key": "PRIMARY", "key_length": "4", "used_key_parts": ["id"], "rows": 10, "filtered": 100}}})j",
         true},
        {"full index scan with a condition", SQLFlavor::mysql,
         R"j({"query_block": {"select_id": 1, "table": {"update": 1, "table_name": "t", "access_type": "index", "key": "PRIMARY", "used_key_parts": ["id"], "attached_condition": "t.a is not null"}}})j",
         false},
        {"range", SQLFlavor::mysql,
         R"j({"query_block": {"table": {"update": 1, "table_name": "t", "access_type": "range", "used_key_parts": ["id"]}}})j",
         false},
        {"not the written table", SQLFlavor::mysql,
         R"j({"query_block": {"table": {"table_name": "u", "access_type": "ALL"}}})j", std::nullopt},
        {"engine without plans", SQLFlavor::sqlite, "[]", std::nullopt},
    };
    // The target is passed as "T" while the plans say "t", so the rows also require the lookup to
    // ignore case. The same target is used for all rows, which is why plans that write only u
    // expect no answer. A joined plan's alias, such as "My T", has to be found through the
    // relation name.
    for (const Case &c : cases)
        EXPECT_EQ(ServerPlan::reachesEveryRow(c.flavor, c.plan, "T"), c.everyRow) << c.name;
}

// A plan is asked for when the words alone leave the reach of the write open. In "t.x = 1" the
// column clearly belongs to the target, so the words see a restriction, yet the join to u may
// still let the server read t without the filter one would expect. Statements whose danger is
// already known by their words gain nothing from a plan.
TEST(ServerPlan, OnlyPlainUpdatesAndDeletesAreAskedAbout)
{
    // Asked is the expected answer of worthAsking, not a judgement of danger: false covers plain
    // reads as well as writes already known to reach every row. Coalesce is accepted among the
    // calls while f and sleep are not, so a call in the condition does not by itself decide the
    // row.
    const struct {
        SQLFlavor flavor;
        const char *sql;
        bool asked;
    } cases[] = {
        {SQLFlavor::postgresql, "DELETE FROM t USING u WHERE t.x = 1", true},
        {SQLFlavor::postgresql, "UPDATE t SET a = 1 WHERE coalesce(true, id = 1)", true},
        {SQLFlavor::mysql, "DELETE t FROM t JOIN u WHERE t.x = 1", true},
        {SQLFlavor::mysql, "DELETE t FROM t JOIN (SELECT 1 AS x) d WHERE t.x = d.x", true},
        {SQLFlavor::postgresql, "DELETE FROM t USING (SELECT 1 AS x) u WHERE t.x = u.x", true},
        {SQLFlavor::postgresql, "UPDATE t SET a = 1 WHERE id IN (SELECT x FROM u)", true},
        {SQLFlavor::postgresql, "MERGE INTO t USING u ON t.id = u.id WHEN MATCHED THEN DELETE", true},
        // With another relation in scope an unqualified name may be its column: already asked
        // about by the words, as a condition that may hold for every row of the target.
        {SQLFlavor::postgresql, "DELETE FROM t USING u WHERE x = 1", false},
        {SQLFlavor::mysql, "DELETE t FROM t JOIN u WHERE x = 1", false},
        {SQLFlavor::mysql, "DELETE t FROM t JOIN (SELECT 1 AS x) d WHERE x = 1", false},
        {SQLFlavor::postgresql, "DELETE FROM t USING (SELECT 1 AS x) u WHERE x = 1", false},
        {SQLFlavor::postgresql, "MERGE INTO k USING k2 ON z = 1 WHEN MATCHED THEN DELETE", false},
        // Already a danger by its words.
        {SQLFlavor::postgresql, "DELETE FROM t WHERE 2 > 1", false},
        {SQLFlavor::postgresql, "DELETE FROM t", false},
        // A call the planner or the optimizer could run while it plans.
        {SQLFlavor::postgresql, "DELETE FROM t WHERE id = f(1)", false},
        {SQLFlavor::mysql, "DELETE FROM t WHERE id = sleep(5)", false},
        // No UPDATE or DELETE, or more than one statement.
        {SQLFlavor::postgresql, "INSERT INTO t VALUES (1)", false},
        {SQLFlavor::postgresql, "SELECT 1", false},
        {SQLFlavor::postgresql, "DELETE FROM t WHERE id = 1; DELETE FROM u WHERE id = 1", false},
        {SQLFlavor::sqlite, "DELETE FROM t WHERE id = 1", false},
    };
    // Two steps are tested together: ServerChangeCheck judges the words, then worthAsking decides
    // from that judgement and the flavor. A failing row can therefore come from either one. The
    // flavor goes to both, and SQLite expects false even for an ordinary DELETE with a WHERE,
    // matching the missing answer for its plans above.
    for (const auto &c : cases)
        EXPECT_EQ(ServerPlan::worthAsking(c.flavor, ServerChangeCheck(c.flavor).judge(std::string_view(c.sql))),
                  c.asked)
            << c.sql;
    // The statement follows the prefix unchanged. ANALYZE must stay out of the options: with it
    // PostgreSQL would run the DELETE in order to measure it, where plain EXPLAIN only plans it.
    EXPECT_EQ(ServerPlan::explainStatement(SQLFlavor::postgresql, "DELETE FROM t"),
              "EXPLAIN (FORMAT JSON) DELETE FROM t");
    // MySQL takes the format as FORMAT=JSON without parentheses. The JSON form is needed because
    // the reading above works on the query_block object, not on the tabular output.
    EXPECT_EQ(ServerPlan::explainStatement(SQLFlavor::mysql, "DELETE FROM t"), "EXPLAIN FORMAT=JSON DELETE FROM t");
    // For a flavor without such a statement the result is empty, so a caller has to test it before
    // sending anything.
    EXPECT_FALSE(ServerPlan::explainStatement(SQLFlavor::sqlserver, "DELETE FROM t"));
}

} // namespace
} // namespace pelmar
