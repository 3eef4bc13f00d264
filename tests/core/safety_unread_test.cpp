// StatementSafety counts a statement harmless only where it can show it: conditions whose value
// depends on the engine's arithmetic or collation, a column compared with itself, names that may
// belong to another relation in scope, and bodies run by DO, PREPARE, EXECUTE and CALL.
#include <gtest/gtest.h>

#include "core/safety/statement_safety.h"

namespace pelmar {
namespace {

using F = SQLFlavor;

struct Row {
    F flavor;
    const char *sql;
    bool danger;    // a danger of its own (a whole-table write, a drop…)
    bool uncertain; // something it runs could not be read
};

void expect(const Row &row)
{
    SCOPED_TRACE(std::string(rawValue(row.flavor)) + ": " + row.sql);
    const StatementSafety safety(std::string_view(row.sql), row.flavor);
    EXPECT_TRUE(safety.isWrite());
    EXPECT_EQ(safety.danger().has_value(), row.danger);
    EXPECT_EQ(safety.isUncertain(), row.uncertain);
    EXPECT_EQ(safety.dangerMessage().has_value(), row.danger || row.uncertain);
}

// "False" only where every engine computes it alike; otherwise the condition may hold for every row.
TEST(StatementSafetyUnread, ConditionsAreFalseOnlyWhereEveryEngineAgrees)
{
    const Row rows[] = {
        // Integer division on SQLite and PostgreSQL, decimal on MySQL.
        {F::sqlite, "DELETE FROM k WHERE 7/2 = 3", true, false},
        {F::postgresql, "DELETE FROM k WHERE 7/2 = 3", true, false},
        {F::mysql, "DELETE FROM k WHERE 7/2 = 3.5", true, false},
        // Doubles past 2^53 on SQLite.
        {F::sqlite, "DELETE FROM k WHERE 10000000000000001 <> 10000000000000000", true, false},
        {F::sqlite, "DELETE FROM k WHERE 2147483647 * 2 = 4294967294", true, false},
        // Collation and pad space.
        {F::mysql, "UPDATE k SET a = 0 WHERE 'a' = 'A'", true, false},
        {F::mysql, "UPDATE k SET a = 0 WHERE 'a' = 'a '", true, false},
        {F::mysql, "UPDATE k SET a = 0 WHERE 'a' <> 'A'", true, false},
        // Decimal arithmetic.
        {F::mysql, "UPDATE k SET a = 0 WHERE 0.1 + 0.2 = 0.3", true, false},
        {F::postgresql, "UPDATE k SET a = 0 WHERE 1e0 = 2", true, false},
        // OR on MySQL, concatenation under PIPES_AS_CONCAT and on SQLite.
        {F::sqlite, "DELETE FROM k WHERE 0 || 1", true, false},
        {F::mysql, "DELETE FROM k WHERE 0 || 0", true, false},
        // BETWEEN SYMMETRIC takes its bounds in either order.
        {F::postgresql, "DELETE FROM k WHERE 5 BETWEEN SYMMETRIC 9 AND 1", true, false},
        {F::postgresql, "DELETE FROM k WHERE 5 BETWEEN 9 AND 1", false, false},
        {F::postgresql, "DELETE FROM k WHERE 5 NOT BETWEEN SYMMETRIC 9 AND 1", false, false},
        // Shown false alike everywhere: small integers, identical strings, NULL.
        {F::sqlite, "DELETE FROM k WHERE 7 = 3", false, false},
        {F::mysql, "DELETE FROM k WHERE 2 * 3 <> 6", false, false},
        {F::postgresql, "DELETE FROM k WHERE 'a' <> 'a'", false, false},
        {F::mysql, "DELETE FROM k WHERE 1 = NULL", false, false},
        {F::postgresql, "DELETE FROM k WHERE 1 - 1 = 1 OR 'x' = NULL", false, false},
    };
    for (const Row &row : rows)
        expect(row);
}

TEST(StatementSafetyUnread, AColumnComparedWithItselfMayHoldForEveryRow)
{
    const Row rows[] = {
        {F::postgresql, "UPDATE k SET a = 0 WHERE a IS NOT DISTINCT FROM a", true, false},
        {F::postgresql, "DELETE FROM k WHERE ctid = ctid", true, false},
        {F::postgresql, "DELETE FROM k WHERE id IN (SELECT id)", true, false},
        {F::postgresql, "DELETE FROM k WHERE k.id IN (k.id, 3)", true, false},
        {F::mysql, "UPDATE k SET a = 0 WHERE id = id", true, false},
        {F::mysql, "UPDATE k SET a = 0 WHERE `id` <=> id", true, false},
        {F::sqlite, "DELETE FROM k WHERE (a + 1) >= (a + 1)", true, false},
        {F::postgresql, "DELETE FROM k WHERE id BETWEEN id AND id", true, false},
        {F::sqlite, "DELETE FROM k WHERE a + 1 >= a + 1", true, false},
        {F::sqlite, "DELETE FROM k WHERE k.a IS k.a", true, false},
        {F::sqlite, "DELETE FROM k WHERE NOT (NOT (id IN (SELECT id)))", true, false},
        {F::sqlite, "DELETE FROM k WHERE NOT NOT id = id", true, false},
        {F::sqlite, "DELETE FROM k WHERE NOT (id = id)", false, false},
        // A column compared with itself so that it never holds, negated.
        {F::sqlite, "DELETE FROM k WHERE NOT (id <> id)", true, false},
        {F::mysql, "DELETE k FROM k JOIN o WHERE NOT (k.id <> k.id)", true, false},
        {F::mysql, "UPDATE k SET a = 0 WHERE !(a != a)", true, false},
        {F::postgresql, "DELETE FROM k WHERE NOT a < a", true, false},
        {F::postgresql, "DELETE FROM k WHERE NOT ((a + 1) > (a + 1))", true, false},
        {F::postgresql, "DELETE FROM k WHERE NOT (a IS DISTINCT FROM a)", true, false},
        {F::postgresql, "DELETE FROM k WHERE NOT NOT NOT (id <> id)", true, false},
        {F::postgresql, "DELETE FROM k WHERE id = 3 OR NOT (ctid <> ctid)", true, false},
        {F::postgresql, "DELETE FROM k WHERE NOT (id <> id + 1)", false, false},
        {F::postgresql, "DELETE FROM k WHERE NOT (id <> 3)", false, false},
        {F::postgresql, "DELETE FROM k WHERE NOT (a IS DISTINCT FROM b)", false, false},
        {F::sqlite, "DELETE FROM k WHERE !(id <> id)", false, false}, // no NOT on SQLite
        {F::sqlite, "DELETE FROM k WHERE a IS NULL", false, false},
        {F::postgresql, "DELETE FROM k WHERE (k.id BETWEEN k.id AND k.id) AND (2 * 3 = 6)", true, false},
        {F::postgresql, "DELETE FROM k WHERE ('a' <> 'b') AND ((5 BETWEEN 1 AND 9) OR (k.ctid = k.ctid))", true, false},
        {F::postgresql, "DELETE FROM k WHERE (id BETWEEN 1 AND 3) AND (2 * 3 = 6)", false, false},
        {F::sqlite, "DELETE FROM k WHERE a + 1 > a + 1", false, false},
        {F::postgresql, "DELETE FROM k WHERE id = 3 AND a = a", false, false},
        {F::postgresql, "DELETE FROM k WHERE id = id + 1", false, false},
        {F::postgresql, "DELETE FROM k WHERE id IN (SELECT id FROM other)", false, false},
    };
    for (const Row &row : rows)
        expect(row);
}

// With another relation in scope an unqualified name may be its column, never surely the target's.
TEST(StatementSafetyUnread, NamesMayBelongToTheOtherRelation)
{
    const Row rows[] = {
        {F::postgresql, "MERGE INTO k USING k2 ON z = 1 WHEN MATCHED THEN DELETE", true, false},
        {F::postgresql, "MERGE INTO k USING k2 ON 7/2 = 3 WHEN MATCHED THEN DELETE", true, false},
        {F::postgresql, "MERGE INTO k USING k2 ON k.id = k2.id WHEN MATCHED THEN DELETE", false, false},
        {F::postgresql, "MERGE INTO k t USING k2 s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1", false, false},
        {F::postgresql, "DELETE FROM k USING k2 WHERE z = 1", true, false},
        {F::postgresql, "UPDATE k SET a = 1 FROM k2 WHERE z = 1", true, false},
        {F::mysql, "UPDATE k, k2 SET k.a = 1 WHERE z = 1", true, false},
        {F::postgresql, "UPDATE k SET a = 1 FROM k2 WHERE k.id = k2.id", false, false},
        {F::postgresql, "UPDATE k SET a = 1, b = 2 WHERE id = 3", false, false},
    };
    for (const Row &row : rows)
        expect(row);
}

// Bodies are judged where they can be read; what runs text built at run time or stored elsewhere
// is uncertain.
TEST(StatementSafetyUnread, BodiesAreJudgedWhereTheyCanBeRead)
{
    const Row rows[] = {
        {F::postgresql, "DO $$ BEGIN DELETE FROM t; END $$", true, false},
        {F::postgresql, "DO $$BEGIN IF true THEN TRUNCATE t; END IF; END$$", true, false},
        {F::postgresql, "DO $body$ BEGIN LOOP DROP TABLE t; END LOOP; END $body$", true, false},
        {F::postgresql, "DO 'BEGIN DELETE FROM t WHERE 1 = 1; END'", true, false},
        {F::postgresql, "DO $$ BEGIN EXECUTE 'COPY t TO PROGRAM ''touch /tmp/x'''; END $$", false, true},
        {F::postgresql, "DO $$ BEGIN DELETE FROM t WHERE id = 1; END $$", false, false},
        {F::postgresql, "DO $$ BEGIN COPY (SELECT 1) TO PROGRAM 'id'; END $$", true, false},
        {F::postgresql, "DO LANGUAGE plperlu $$ system('id') $$", false, true},
        {F::postgresql, "PREPARE p AS DELETE FROM t; EXECUTE p;", true, true},
        {F::postgresql, "PREPARE p (int) AS DELETE FROM t WHERE id = $1", false, false},
        {F::postgresql, "EXECUTE p", false, true},
        {F::postgresql, "EXPLAIN ANALYZE EXECUTE p", false, true},
        {F::postgresql, "CALL p()", false, true},
        {F::mysql, "CALL p()", false, true},
        {F::mysql, "EXECUTE IMMEDIATE 'DELETE FROM t'", true, false},
        {F::mysql, "EXECUTE IMMEDIATE CONCAT('DELETE ', 'FROM t')", false, true},
        {F::mysql, "EXECUTE IMMEDIATE 'UPDATE t SET a = 1 WHERE id = 2'", false, false},
        {F::mysql, "PREPARE s FROM 'TRUNCATE t'", true, false},
        {F::mysql, "PREPARE s FROM @text", false, true},
        {F::mysql, "EXECUTE s", false, true},
        {F::sqlserver, "EXEC dbo.cleanup", false, true},
    };
    for (const Row &row : rows)
        expect(row);
    // Calls inside a body are the statement's own: the catalogue's check sees them.
    const StatementSafety body("DO $$ BEGIN PERFORM wipe(1); END $$", F::postgresql);
    EXPECT_NE(std::find(body.calledFunctions().begin(), body.calledFunctions().end(), "wipe"),
              body.calledFunctions().end());
    // Bodies inside bodies are read to a bound, past which the statement is uncertain.
    std::string nested = "DELETE FROM t WHERE id = 1";
    for (int level = 0; level < 40; ++level)
        nested = "DO $b" + std::to_string(level) + "$ BEGIN EXECUTE_NOT; " + nested + "; END $b" +
                 std::to_string(level) + "$";
    const StatementSafety deep(std::string_view(nested), F::postgresql);
    EXPECT_TRUE(deep.isUncertain());
}

// A CALL is judged by what the catalogue tells of its procedure: one whose body only reads runs as
// a read, one that may change the server is uncertain for the catalogue's reason, and one the
// catalogue does not hold (or a CALL whose name cannot be read) is uncertain, named where it can be.
TEST(StatementSafetyUnread, CallsAreJudgedByTheCatalogueProcedure)
{
    const StoredProcedures procedures = {
        {"p_read", std::nullopt},
        {"Mixed", std::nullopt},
        {"p_del", "CALL esegue la procedura «p_del», che modifica il server"},
    };
    struct CallRow {
        F flavor;
        const char *sql;
        bool write;
        std::optional<std::string> named; // the procedure the uncertainty names; absent: none
    };
    const CallRow rows[] = {
        {F::postgresql, "CALL p_read()", false, std::nullopt},
        {F::postgresql, "call P_READ ( )", false, std::nullopt}, // unquoted words fold
        {F::postgresql, "CALL app.p_read()", false, std::nullopt},
        {F::postgresql, "CALL \"Mixed\"()", false, std::nullopt},
        {F::postgresql, "CALL mixed()", true, "mixed"}, // folds to another name
        {F::postgresql, "CALL \"P_READ\"()", true, "P_READ"},
        {F::postgresql, "CALL p_read(nextval('s'))", true, std::nullopt}, // its argument writes
        {F::postgresql, "CALL p_read(); DELETE FROM t WHERE id = 1", true, std::nullopt},
        {F::postgresql, "CALL p_read(); CALL p_del()", true, "p_del"},
        {F::postgresql, "CALL p_del()", true, "p_del"},
        {F::postgresql, "CALL other()", true, "other"},
        {F::postgresql, "DO $$ BEGIN CALL p_del(); END $$", true, "p_del"},
        {F::postgresql, "DO $$ BEGIN CALL p_read(); END $$", true, std::nullopt},
        {F::postgresql, "CALL p_read() AND 1", true, std::nullopt}, // no name and arguments alone
        {F::mysql, "CALL P_Read()", false, std::nullopt},           // MySQL compares without case
        {F::mysql, "CALL `p_read`", false, std::nullopt},
        {F::mysql, "CALL db.p_read()", false, std::nullopt},
        {F::mysql, "SET STATEMENT max_statement_time = 5 FOR CALL p_read()", false, std::nullopt},
        {F::mysql, "CALL p_del()", true, "p_del"},
        {F::mysql, "CALL p_read(get_lock('x', 1))", true, std::nullopt},
        {F::mysql, "/*!50000 CALL p_read() */", false, std::nullopt},
    };
    for (const CallRow &row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.flavor)) + ": " + row.sql);
        const StatementSafety safety(std::string_view(row.sql), row.flavor, {}, &procedures);
        EXPECT_EQ(safety.isWrite(), row.write);
        if (row.named) {
            ASSERT_TRUE(safety.isUncertain());
            EXPECT_NE(safety.uncertainty()->find("«" + *row.named + "»"), std::string::npos) << *safety.uncertainty();
        } else if (std::string_view(row.sql).find("AND 1") != std::string_view::npos) {
            EXPECT_TRUE(safety.isUncertain());
        } else {
            EXPECT_FALSE(safety.isUncertain()) << safety.uncertainty().value_or("");
        }
    }
    // Without the catalogue every CALL is uncertain, naming its procedure.
    const StatementSafety unknown(std::string_view("CALL p_read()"), F::postgresql);
    EXPECT_TRUE(unknown.isWrite());
    ASSERT_TRUE(unknown.isUncertain());
    EXPECT_NE(unknown.uncertainty()->find("«p_read»"), std::string::npos);
}

} // namespace
} // namespace pelmar
