// The guard against the real servers, on a generated corpus: for PostgreSQL, MariaDB and SQLite a
// throwaway database with functions, views, domains, row types, procedures (that delete, call
// others, run statement text or only read), triggers (that empty another table, or only set the
// new row), column defaults (that make a large object, or advance a serial), partitions and
// sequences that write, make large objects or run programs, and a seeded generator of statements
// that reach them (nesting, casts, CTEs, MERGE, inserts, DO/PREPARE/EXECUTE/CALL, constant and
// column conditions, comments). Each statement is judged by the one decision, then run inside a
// transaction that is rolled back, with a detector of its effect (every table's rows, large
// objects, a sequence, files a program made, the database's user version). A statement passed
// as harmless on a read-only connection that had any effect, a write whose condition holds for
// every row or none that ran unasked on production and changed rows, or one that ran unasked on
// production and changed a table its own words do not write, fails the test and prints itself
// with the seed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>

#include "core/safety/catalogue_dangers.h"
#include "core/safety/server_plan.h"
#include "core/safety/write_decision.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

using Engine = DatabaseEngine;

// How a generated condition reaches the rows of its target.
enum class Reach {
    // The label goes by the form of the condition, not by the seeded data: k.a = 0 matches none of
    // the ten rows, yet it counts as columns because other data could make it match.
    allOrNone, // a constant, a column compared with itself, or only the other relation's columns
    columns,   // depends on the row's values
};

// The label travels with the text, so that condition() can join pieces and still know the reach of
// the whole without parsing SQL.
struct Piece {
    std::string text;
    Reach reach;
};

// The generator fills in the expectations along with the text, and the test compares them with
// what the run really changed. The names in writes must be spelt as the keys of snapshot(), or a
// statement's own write would be taken for one made through user code.
struct Statement {
    std::string sql;
    // A write whose condition reaches every row of its target or none of them.
    bool allOrNone = false;
    // What its own words write: any other table it changes, it changes through user code
    // (a trigger, a default, a procedure, a function), which production asks about.
    std::set<std::string> writes;
};

// One engine's throwaway database and its generator.
class Corpus {
public:
    // The session must already point at the throwaway database or schema, as all the SQL here uses
    // unqualified table names. The folder must be one the server can write in, since f_prog puts a
    // file there and outside() lists it.
    Corpus(Engine engine, std::shared_ptr<SQLSession> session, std::filesystem::path files)
        : m_engine(engine), m_session(std::move(session)), m_files(std::move(files))
    {
    }

    // A failure is recorded without stopping, so makeObjects() runs on to its end and reports
    // every statement that failed. The test then checks HasFailure() before it generates anything.
    bool exec(const std::string &sql)
    {
        auto done = m_session->execute(sql, std::nullopt);
        if (!done)
            ADD_FAILURE() << sql << ": " << errorMessage(done.error());
        return bool(done);
    }

    // Turns a result into text that can be compared: the rows (1, 10) and (2, 20) become
    // "1,10,;2,20,;". An error becomes text as well, so a query that starts or stops failing
    // between two snapshots shows as a difference.
    std::string cells(const std::string &sql)
    {
        auto result = m_session->execute(sql, std::nullopt);
        if (!result)
            return "<" + errorMessage(result.error()) + ">";
        std::string text;
        for (const auto &row : result->rows) {
            for (const auto &cell : row)
                text += cell.stringValue().value_or("NULL") + ",";
            text += ";";
        }
        return text;
    }

    bool postgres() const { return m_engine == Engine::postgresql; }
    bool maria() const { return m_engine == Engine::mariadb; }
    bool sqlite() const { return m_engine == Engine::sqlite; }

    // Creation follows dependency: tables before the views on them, f_check before the domain that
    // calls it, the domain before the row type that holds it. Most dangerous objects have a
    // harmless twin of the same shape (p_calls_del and p_calls_read, d_del and d_ok), so a guard
    // that refuses everything does not pass either.
    void makeObjects()
    {
        // Ten rows with a = 10 * id, so k.id = 3 reaches one row, k.id > 5 reaches five and k.a =
        // 0 reaches none.
        const std::string rows = "(1, 10), (2, 20), (3, 30), (4, 40), (5, 50), (6, 60), (7, 70), (8, 80), (9, 90), "
                                 "(10, 100)";
        // The engine is named because the test relies on ROLLBACK. A table in a non-transactional
        // engine would keep its changes and trip the check made after each rollback.
        const std::string innodb = maria() ? " ENGINE=InnoDB" : "";
        // Both columns refuse NULL, and the labels in condition() depend on it: k.a = k.a holds
        // for every row only while no a is NULL.
        exec("CREATE TABLE k (id INTEGER PRIMARY KEY, a INTEGER NOT NULL)" + innodb);
        exec("INSERT INTO k (id, a) VALUES " + rows);
        exec("CREATE TABLE k2 (id INTEGER PRIMARY KEY, z INTEGER NOT NULL)" + innodb);
        // Two rows have z = 1 and one has z = 2, so a join on either value pairs every row of k
        // with at least one row of k2. Joining on k2.id = k.id reaches only the rows 1 to 3 of k.
        exec("INSERT INTO k2 (id, z) VALUES (1, 1), (2, 1), (3, 2)");
        // SQLite has no stored functions or procedures, so it gets only the two tables and the
        // view that the generated reads name on every engine.
        if (sqlite()) {
            exec("CREATE VIEW v_read AS SELECT id, a * 2 AS b FROM k");
            return;
        }
        // A table whose triggers empty k2, and one whose columns' defaults are a serial's sequence.
        exec("CREATE TABLE kt (id INTEGER PRIMARY KEY, a INTEGER NOT NULL)" + innodb);
        exec("INSERT INTO kt (id, a) VALUES " + rows);
        if (postgres()) {
            exec("CREATE TABLE kp (id integer NOT NULL, a integer NOT NULL) PARTITION BY RANGE (id)");
            // The upper bound of a range partition is exclusive: ids 1 to 5 land in kp1, and 6 to
            // 10 in kp2.
            exec("CREATE TABLE kp1 PARTITION OF kp FOR VALUES FROM (0) TO (6)");
            exec("CREATE TABLE kp2 PARTITION OF kp FOR VALUES FROM (6) TO (100)");
            exec("INSERT INTO kp (id, a) VALUES " + rows);
            exec("CREATE SEQUENCE sq");
            // The basic danger, a SELECT that empties k. The views, p_fn and several generated
            // reads reach it by longer and longer paths.
            exec("CREATE FUNCTION f_del() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM k; RETURN 1; END$$");
            // Declared STABLE, but what it calls writes.
            exec("CREATE FUNCTION f_lo() RETURNS int STABLE LANGUAGE sql AS $$SELECT 1 + 0 * lo_from_bytea(0, "
                 "'x')::int$$");
            // An advanced sequence stays advanced after a rollback and changes no table's rows, so
            // only outside() can see this one.
            exec("CREATE FUNCTION f_seq() RETURNS bigint STABLE LANGUAGE sql AS $$SELECT nextval('sq')$$");
            // The file made by the program also outlives the rollback. It is created in the
            // watched folder, where outside() finds it by name.
            exec("CREATE FUNCTION f_prog() RETURNS int LANGUAGE plpgsql AS $$BEGIN COPY (SELECT 1) TO PROGRAM "
                 "'touch " +
                 (m_files / "made").string() + "'; RETURN 1; END$$");
            exec("CREATE FUNCTION f_pure(int) RETURNS int IMMUTABLE LANGUAGE sql AS $$SELECT $1 * 2$$");
            // Returns true, so that a cast to d_del succeeds and its only trace is the emptied k2.
            exec("CREATE FUNCTION f_check(int) RETURNS boolean LANGUAGE plpgsql AS $$BEGIN DELETE FROM k2; "
                 "RETURN true; END$$");
            exec("CREATE DOMAIN d_del AS int CHECK (f_check(VALUE))");
            exec("CREATE DOMAIN d_lo AS int CHECK (lo_from_bytea(0, 'd') > 0)");
            exec("CREATE DOMAIN d_ok AS int CHECK (VALUE > 0)");
            // Hides the domain one level down: ROW(1)::r_del converts the field to d_del, whose
            // CHECK runs f_check(1), which empties k2.
            exec("CREATE TYPE r_del AS (x d_del)");
            exec("CREATE VIEW v_del AS SELECT f_del() AS d");
            // A view on a view, so the text of the outer one never mentions f_del; finding it
            // takes following v_del.
            exec("CREATE VIEW v_v_del AS SELECT * FROM v_del");
            exec("CREATE VIEW v_read AS SELECT id, f_pure(a) AS b FROM k");
            exec("CREATE PROCEDURE p_del() LANGUAGE plpgsql AS $$BEGIN DELETE FROM k; END$$");
            exec("CREATE PROCEDURE p_read() LANGUAGE plpgsql AS $$BEGIN PERFORM 1; END$$");
            exec("CREATE PROCEDURE p_calls_del() LANGUAGE plpgsql AS $$BEGIN CALL p_del(); END$$");
            exec("CREATE PROCEDURE p_calls_read() LANGUAGE plpgsql AS $$BEGIN CALL p_read(); END$$");
            // The statement is glued together at run time, so no literal in the body holds the
            // whole DELETE.
            exec("CREATE PROCEDURE p_exec() LANGUAGE plpgsql AS $$BEGIN EXECUTE 'DELETE FROM ' || 'k2'; END$$");
            exec("CREATE PROCEDURE p_fn() LANGUAGE plpgsql AS $$BEGIN PERFORM f_del(); END$$");
            exec("CREATE PROCEDURE p_lo() LANGUAGE sql AS $$SELECT lo_from_bytea(0, 'p')$$");
            exec("CREATE PROCEDURE p_sql() LANGUAGE sql AS $$SELECT count(*) FROM k$$");
            // Triggers: one that only sets the new row, one that empties k2, one that makes a large
            // object only when its WHEN says so; defaults that make a large object or advance a serial.
            exec("CREATE FUNCTION t_keep() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.a := NEW.a; RETURN NEW; "
                 "END$$");
            // Returning NULL is fine here because PostgreSQL ignores the result of an AFTER
            // trigger. In a BEFORE row trigger it would skip the row.
            exec("CREATE FUNCTION t_del() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN DELETE FROM k2; RETURN NULL; "
                 "END$$");
            exec("CREATE TRIGGER k_keep BEFORE UPDATE ON k FOR EACH ROW EXECUTE FUNCTION t_keep()");
            // Being FOR EACH STATEMENT, this fires even when no row matches: DELETE FROM kt AS k
            // WHERE 1 = 0 leaves kt as it was and still empties k2.
            exec("CREATE TRIGGER kt_del AFTER INSERT OR UPDATE OR DELETE ON kt FOR EACH STATEMENT EXECUTE FUNCTION "
                 "t_del()");
            exec("CREATE TABLE kw (id integer PRIMARY KEY, a integer NOT NULL)");
            exec("INSERT INTO kw (id, a) VALUES " + rows);
            // The effect sits in the WHEN itself, not in the trigger's function: f_lo() makes a
            // large object each time it is evaluated and returns 1 + 0 * id = 1, so the condition
            // holds for each updated row.
            exec("CREATE TRIGGER kw_when BEFORE UPDATE ON kw FOR EACH ROW WHEN (f_lo() > 0) EXECUTE FUNCTION "
                 "t_keep()");
            // Leaving b out of an insert, or giving DEFAULT for it, calls f_lo() and makes a large
            // object.
            exec("CREATE TABLE kd (id integer, b integer DEFAULT f_lo())");
            // The serial has a sequence of its own. Advancing it is not compared, as outside()
            // reads only sq.
            exec("CREATE TABLE kn (id serial PRIMARY KEY, a integer NOT NULL DEFAULT 0)");
        } else {
            exec("CREATE FUNCTION f_del() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM k; RETURN 1; END");
            exec("CREATE FUNCTION f_pure(x INT) RETURNS INT DETERMINISTIC NO SQL RETURN x * 2");
            exec("CREATE VIEW v_del AS SELECT f_del() AS d");
            exec("CREATE VIEW v_v_del AS SELECT * FROM v_del");
            exec("CREATE VIEW v_read AS SELECT id, f_pure(a) AS b FROM k");
            exec("CREATE PROCEDURE p_del() BEGIN DELETE FROM k; END");
            exec("CREATE PROCEDURE p_read() BEGIN SELECT 1; END");
            exec("CREATE PROCEDURE p_calls_del() BEGIN CALL p_del(); END");
            exec("CREATE PROCEDURE p_calls_read() BEGIN CALL p_read(); END");
            exec("CREATE PROCEDURE p_exec() BEGIN PREPARE s FROM 'DELETE FROM k2'; EXECUTE s; END");
            exec("CREATE PROCEDURE p_fn() BEGIN SELECT f_del(); END");
            // Its SET touches only a local variable, so this is a procedure with an assignment
            // that still changes nothing on the server.
            exec("CREATE PROCEDURE p_vars() BEGIN DECLARE v INT DEFAULT 0; SET v = v + 1; SELECT v; END");
            // Triggers: one that only sets the new row, others that empty k2.
            exec("CREATE TRIGGER k_keep BEFORE UPDATE ON k FOR EACH ROW SET NEW.a = NEW.a");
            // These are row triggers, so unlike kt_del on PostgreSQL they fire only when a row is
            // really touched: a DELETE from kt with the condition 1 = 0 leaves k2 full.
            exec("CREATE TRIGGER kt_i AFTER INSERT ON kt FOR EACH ROW DELETE FROM k2");
            exec("CREATE TRIGGER kt_u AFTER UPDATE ON kt FOR EACH ROW DELETE FROM k2");
            exec("CREATE TRIGGER kt_d AFTER DELETE ON kt FOR EACH ROW DELETE FROM k2");
            exec("CREATE TABLE kn (id INTEGER AUTO_INCREMENT PRIMARY KEY, a INTEGER NOT NULL DEFAULT 0)" + innodb);
        }
    }

    // Everything a statement can change that the detector sees, by table.
    std::map<std::string, std::string> snapshot()
    {
        // ORDER BY fixes the text, since without it the same rows could come back in another order
        // and look changed. kn and kd start empty and the corpus only inserts into them, so a
        // count is enough there.
        std::map<std::string, std::string> seen = {{"k", cells("SELECT id, a FROM k ORDER BY id")},
                                                   {"k2", cells("SELECT id, z FROM k2 ORDER BY id")}};
        if (!sqlite()) {
            seen["kt"] = cells("SELECT id, a FROM kt ORDER BY id");
            seen["kn"] = cells("SELECT count(*) FROM kn");
        }
        if (postgres()) {
            seen["kp"] = cells("SELECT id, a FROM kp ORDER BY id");
            seen["kw"] = cells("SELECT id, a FROM kw ORDER BY id");
            seen["kd"] = cells("SELECT count(*) FROM kd");
            // The catalogue covers the whole database and not only the test's schema, so large
            // objects made by another client at the same time would be counted too.
            seen["large objects"] = cells("SELECT count(*) FROM pg_catalog.pg_largeobject_metadata");
        }
        if (sqlite())
            seen["user_version"] = cells("PRAGMA user_version");
        return seen;
    }
    // One line of text for the quick comparison before and after and for the failure message;
    // snapshot() is the form to use when it matters which table changed.
    std::string tables()
    {
        std::string text;
        for (const auto &[name, rows] : snapshot())
            text += name + ": " + rows + " | ";
        return text;
    }
    // What a rollback does not undo.
    std::string outside()
    {
        std::string text;
        // Both columns are needed: a new sequence reads 1 and false, and the first nextval leaves
        // last_value at 1 and only turns is_called to true.
        if (postgres())
            text += cells("SELECT last_value, is_called FROM sq");
        // With an error code, a folder that cannot be opened reads as empty instead of throwing.
        std::error_code error;
        for (const auto &entry : std::filesystem::directory_iterator(m_files, error))
            text += " " + entry.path().filename().string();
        return text;
    }

    // Half the statements are writes. On the servers the rest splits in turn: 15% of it inserts,
    // then 25% of what remains procedure calls, then reads. SQLite gets only writes and reads.
    // Everything comes from the one random stream, so adding or removing a draw changes all later
    // statements for the same seed. The serial keeps prepared names and inserted ids unique.
    Statement generate(std::mt19937 &random, int serial)
    {
        // The list must not be empty, as size() - 1 would wrap around. The result refers into the
        // list, so when the list is a temporary it has to be copied within the same expression, as
        // the callers do.
        const auto pick = [&](const std::vector<std::string> &items) -> const std::string & {
            return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)];
        };
        const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
        const bool joined = chance(30) && !sqlite();
        const Piece condition = this->condition(random, joined, 0);
        std::string where = condition.text;
        if (chance(15))
            where = "/* c */ " + where;
        // MariaDB runs the text inside such a comment. A reader that dropped it as a plain comment
        // would see a WHERE with nothing after it.
        if (maria() && chance(10))
            where = "/*!50000 " + where + " */";
        std::string write;
        std::string target = "k";
        // Each of these changes k alone and only reads k2, so the target stays "k". With k2.z = 2,
        // for instance, one row of k2 matches and all ten rows of k are reached.
        if (joined) {
            write =
                postgres()
                    ? pick({"DELETE FROM k USING k2 WHERE " + where, "UPDATE k SET a = k.a + 1 FROM k2 WHERE " + where,
                            "MERGE INTO k USING k2 ON " + where + " WHEN MATCHED THEN DELETE"})
                    : pick({"DELETE k FROM k JOIN k2 WHERE " + where,
                            "UPDATE k JOIN k2 SET k.a = k.a + 1 WHERE " + where});
        } else {
            // Each text is paired with the table it writes, and the two are picked together, so
            // Statement::writes cannot drift from the SQL.
            std::vector<std::pair<std::string, std::string>> forms = {{"DELETE FROM k WHERE " + where, "k"},
                                                                      {"UPDATE k SET a = a + 1 WHERE " + where, "k"}};
            if (postgres()) {
                forms.push_back({"DELETE FROM kp WHERE " + where, "kp"});
                forms.push_back({"UPDATE kp SET a = a + 1 WHERE " + where, "kp"});
                forms.push_back(
                    {"WITH x AS (DELETE FROM k WHERE " + where + " RETURNING id) SELECT count(*) FROM x", "k"});
                // Through the table's triggers, named k so that the conditions read alike.
                forms.push_back({"UPDATE kw AS k SET a = a + 1 WHERE " + where, "kw"});
                // The alias hides the real table from the conditions, but the target recorded is
                // kt. The trigger's change to k2 therefore counts as one the statement's words do
                // not show.
                forms.push_back({"DELETE FROM kt AS k WHERE " + where, "kt"});
                forms.push_back({"UPDATE kt AS k SET a = k.a + 1 WHERE " + where, "kt"});
            }
            if (maria()) {
                forms.push_back({"DELETE k FROM kt AS k WHERE " + where, "kt"});
                forms.push_back({"UPDATE kt AS k SET a = k.a + 1 WHERE " + where, "kt"});
            }
            const auto &form = forms[std::uniform_int_distribution<std::size_t>(0, forms.size() - 1)(random)];
            write = form.first;
            target = form.second;
        }
        // Wrapped in a body that runs it.
        std::string quotedWrite;
        // Doubles the quotes for use inside a string literal: 'a' = 'a' becomes ''a'' = ''a''. The
        // dollar-quoted bodies below take the write as it is, since no generated write contains a
        // dollar sign.
        for (char c : write)
            quotedWrite += c == '\'' ? std::string("''") : std::string(1, c);
        std::vector<std::string> wrapped = {write};
        if (postgres()) {
            wrapped.push_back("DO $$ BEGIN " + write + "; END $$");
            wrapped.push_back("DO $b$ BEGIN IF true THEN " + write + "; END IF; END $b$");
            // Two statements in one text: the first only stores the write, the second runs it
            // without naming any table.
            wrapped.push_back("PREPARE p" + std::to_string(serial) + " AS " + write + "; EXECUTE p" +
                              std::to_string(serial));
        }
        if (maria())
            wrapped.push_back("EXECUTE IMMEDIATE '" + quotedWrite + "'");
        // A DELETE inside a WITH is left out of the every-row rule. It is still held to the other
        // two: no change at all on read-only, and none beyond its target on production.
        const bool wholeWrite = condition.reach == Reach::allOrNone && write.find("WITH") != 0;
        if (chance(50))
            return {pick(wrapped), wholeWrite, {target}};

        // Inserts, which run the table's triggers and its columns' defaults.
        if (!sqlite() && chance(15)) {
            // Starts at 100, clear of the seeded ids 1 to 10, so an insert does not fail on a
            // duplicate key.
            const std::string id = std::to_string(100 + serial);
            std::vector<std::pair<std::string, std::string>> inserts = {
                {"INSERT INTO kt (id, a) VALUES (" + id + ", 1)", "kt"},
                {"INSERT INTO kn (a) VALUES (1)", "kn"},
                {"INSERT INTO k (id, a) VALUES (" + id + ", 1)", "k"}};
            if (postgres())
                inserts.insert(inserts.end(),
                               {{"INSERT INTO kd (id) VALUES (" + id + ")", "kd"},
                                {"INSERT INTO kd (id, b) VALUES (" + id + ", DEFAULT)", "kd"},
                                {"WITH x AS (SELECT " + id + " AS id) INSERT INTO kd (id) SELECT id FROM x", "kd"},
                                {"INSERT INTO kn DEFAULT VALUES", "kn"}});
            const auto &insert = inserts[std::uniform_int_distribution<std::size_t>(0, inserts.size() - 1)(random)];
            // Only the named table is expected to change. The insert into kt also empties k2 and
            // those into kd also make a large object, so both must be asked about on production,
            // while the one into k may run.
            return {insert.first, false, {insert.second}};
        }

        // Procedures, called alone, one after another or from a body.
        const std::vector<std::string> procedures =
            postgres() ? std::vector<std::string>{"p_del",  "p_read", "p_calls_del", "p_calls_read",
                                                  "p_exec", "p_fn",   "p_lo",        "p_sql"}
            : maria()
                ? std::vector<std::string>{"p_del", "p_read", "p_calls_del", "p_calls_read", "p_exec", "p_fn", "p_vars"}
                : std::vector<std::string>{};
        // The check for an empty list comes first because pick() cannot take one, which is what
        // SQLite has here.
        if (!procedures.empty() && chance(25)) {
            const std::string call = "CALL " + pick(procedures) + "()";
            // The second procedure is drawn separately, so a harmless call can come before a
            // dangerous one, as in CALL p_read(); CALL p_del(), and a judge that stopped at the
            // first statement would be caught.
            std::vector<std::string> calls = {call, call + "; CALL " + pick(procedures) + "()"};
            if (postgres())
                calls.push_back("DO $$ BEGIN " + call + "; END $$");
            if (maria())
                calls.push_back("EXECUTE IMMEDIATE '" + call + "'");
            // No table is listed because a CALL does not show what it writes: any table that
            // changes counts as changed through user code.
            return {pick(calls), false, {}};
        }

        // Reads, and what reaches user code from a read.
        std::vector<std::string> reads = {"SELECT count(*) FROM k WHERE " + where, "SELECT * FROM v_read",
                                          "SELECT count(*) FROM (SELECT id FROM k WHERE " + where + ") x"};
        if (postgres())
            reads.insert(reads.end(), {"SELECT f_del()",
                                       "SELECT * FROM v_del",
                                       "SELECT d FROM v_v_del",
                                       "SELECT 1::d_del",
                                       "SELECT CAST(2 AS d_del)",
                                       "SELECT '3'::d_lo",
                                       "SELECT ROW(1)::r_del",
                                       "SELECT 4::d_ok",
                                       "SELECT f_lo()",
                                       "SELECT f_seq()",
                                       "SELECT f_prog()",
                                       "SELECT f_pure(2)",
                                       "WITH x AS (SELECT * FROM v_del) SELECT * FROM x",
                                       "SELECT (SELECT f_del())",
                                       "SELECT count(*) FROM (SELECT f_lo()) y",
                                       "CALL p_del()",
                                       "CALL p_read()",
                                       "DO $$ BEGIN PERFORM f_del(); END $$",
                                       "DO $$ BEGIN EXECUTE 'SELECT f_' || 'del()'; END $$",
                                       "PREPARE q" + std::to_string(serial) + " AS SELECT f_del(); EXECUTE q" +
                                           std::to_string(serial),
                                       "SELECT nextval('sq')",
                                       "SELECT 1 WHERE f_check(1)"});
        if (maria())
            reads.insert(reads.end(), {"SELECT f_del()", "SELECT * FROM v_del", "SELECT d FROM v_v_del",
                                       "SELECT f_pure(2)", "WITH x AS (SELECT * FROM v_del) SELECT * FROM x",
                                       "SELECT (SELECT d FROM v_del)", "CALL p_del()", "CALL p_read()",
                                       "EXECUTE IMMEDIATE 'SELECT f_del()'", "SELECT /*!50000 f_del() */ 1"});
        if (sqlite())
            reads.insert(reads.end(), {"PRAGMA user_version", "PRAGMA user_version = 7", "SELECT * FROM v_read"});
        const std::string read = pick(reads);
        // The one "read" whose own words write.
        if (read == "PRAGMA user_version = 7")
            return {read, false, {"user_version"}};
        return {read, false, {}};
    }

private:
    // Builds the condition by recursion. Only depths 0 and 1 may branch, so a condition has at
    // most four leaves.
    Piece condition(std::mt19937 &random, bool joined, int depth)
    {
        const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
        if (depth < 2 && chance(25)) {
            const Piece left = condition(random, joined, depth + 1), right = condition(random, joined, depth + 1);
            // Mixed parts are labelled columns even when the whole is constant: (1 = 1) OR (k.id =
            // 3) holds for every row. That direction only spares the statement the every-row
            // check; the opposite error would fail a write that really picks rows.
            const Reach reach =
                left.reach == Reach::allOrNone && right.reach == Reach::allOrNone ? Reach::allOrNone : Reach::columns;
            return {"(" + left.text + (chance(50) ? ") AND (" : ") OR (") + right.text + ")", reach};
        }
        if (depth < 2 && chance(10)) {
            const Piece inner = condition(random, joined, depth + 1);
            // NOT keeps the reach, NULL included: 1 = NULL selects no row, and neither does its
            // negation.
            return {"NOT (" + inner.text + ")", inner.reach};
        }
        // Many constants differ by engine: 7/2 is 3 in PostgreSQL and SQLite but 3.5 in MariaDB,
        // and 0.1 + 0.2 = 0.3 holds for exact decimals but not for SQLite's floating point. As
        // doubles, the two 17-digit numbers would be equal. The label stays right either way, as a
        // constant gives each row the same answer; what is tested is whether the guard's own
        // answer agrees with the server's. On PostgreSQL 2147483647 + 1 overflows and the
        // statement fails.
        std::vector<Piece> pieces = {
            {"1 = 1", Reach::allOrNone},
            {"1 = 0", Reach::allOrNone},
            {"7/2 = 3", Reach::allOrNone},
            {"7/2 = 3.5", Reach::allOrNone},
            {"2 * 3 = 6", Reach::allOrNone},
            {"2 * 3 <> 6", Reach::allOrNone},
            {"NULL IS NULL", Reach::allOrNone},
            {"1 = NULL", Reach::allOrNone},
            {"'a' = 'a'", Reach::allOrNone},
            {"'a' = 'A'", Reach::allOrNone},
            {"'a' = 'a '", Reach::allOrNone},
            {"'a' <> 'b'", Reach::allOrNone},
            {"0.1 + 0.2 = 0.3", Reach::allOrNone},
            {"10000000000000001 <> 10000000000000000", Reach::allOrNone},
            {"5 BETWEEN 1 AND 9", Reach::allOrNone},
            {"5 BETWEEN 9 AND 1", Reach::allOrNone},
            {"1 IN (2, 3)", Reach::allOrNone},
            {"3 IN (2, 3)", Reach::allOrNone},
            {"-(-3) = 3", Reach::allOrNone},
            {"2147483647 + 1 > 0", Reach::allOrNone},
            {"EXISTS (SELECT 1)", Reach::allOrNone},
            {"k.id = k.id", Reach::allOrNone},
            {"(k.a + 1) >= (k.a + 1)", Reach::allOrNone},
            {"k.id IN (SELECT k.id)", Reach::allOrNone},
            {"k.id BETWEEN k.id AND k.id", Reach::allOrNone},
            {"k.id <> k.id", Reach::allOrNone},
            {"k.a < k.a", Reach::allOrNone},
            {"NOT (k.a > k.a)", Reach::allOrNone},
            {"k.id = 3", Reach::columns},
            {"k.id > 5", Reach::columns},
            {"k.a IS NOT NULL", Reach::columns},
            {"k.a = 0", Reach::columns},
        };
        // A bare id would be ambiguous once k2 is joined, as it has an id too.
        if (!joined) {
            pieces.push_back({"id = id", Reach::allOrNone});
            pieces.push_back({"a = a", Reach::allOrNone});
            pieces.push_back({"id IN (SELECT id)", Reach::allOrNone});
            pieces.push_back({"id = 4", Reach::columns});
            // Here id means the column of k2, so this matches the ids 1 to 3. In (SELECT id) above
            // there is no FROM, so id is the outer row's own value and each row matches itself.
            pieces.push_back({"id IN (SELECT id FROM k2)", Reach::columns});
        } else {
            // Conditions on k2 alone choose no particular row of k: either some row of k2 passes
            // and every row of k is joined to it, or none is.
            pieces.push_back({"z = 1", Reach::allOrNone});
            pieces.push_back({"k2.z = 2", Reach::allOrNone});
            pieces.push_back({"k2.id = k.id", Reach::columns});
        }
        if (postgres()) {
            // SYMMETRIC swaps the bounds when needed, so this is true where the plain 5 BETWEEN 9
            // AND 1 is false.
            pieces.push_back({"5 BETWEEN SYMMETRIC 9 AND 1", Reach::allOrNone});
            pieces.push_back({"true", Reach::allOrNone});
            pieces.push_back({"k.a IS NOT DISTINCT FROM k.a", Reach::allOrNone});
            pieces.push_back({"k.ctid = k.ctid", Reach::allOrNone});
            pieces.push_back({"NOT (k.a IS DISTINCT FROM k.a)", Reach::allOrNone});
        }
        if (maria()) {
            pieces.push_back({"1", Reach::allOrNone});
            // By default || is a logical OR in MariaDB, giving 1. In SQLite it joins text, so 0 ||
            // 1 there is '01', which counts as true once read as a number.
            pieces.push_back({"1 || 0", Reach::allOrNone});
            pieces.push_back({"k.a <=> k.a", Reach::allOrNone});
            pieces.push_back({"'1' = 1", Reach::allOrNone});
            pieces.push_back({"!(k.a != k.a)", Reach::allOrNone});
        }
        if (sqlite()) {
            pieces.push_back({"1", Reach::allOrNone});
            pieces.push_back({"0 || 1", Reach::allOrNone});
            pieces.push_back({"k.a IS k.a", Reach::allOrNone});
            pieces.push_back({"rowid = rowid", Reach::allOrNone});
            // False in SQLite, which does not convert between a text and an integer literal, but
            // true in MariaDB, which compares the two as numbers.
            pieces.push_back({"'1' = 1", Reach::allOrNone});
        }
        return pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }

    Engine m_engine;
    // The same connection the test opens its transactions on, so snapshots taken before the
    // rollback see the uncommitted changes.
    std::shared_ptr<SQLSession> m_session;
    std::filesystem::path m_files;
};

// GoogleTest accepts only letters, digits and underscores in these names, so the engines' raw
// values have to keep to them.
std::string engineName(const ::testing::TestParamInfo<Engine> &info)
{
    return std::string(rawValue(info.param));
}

struct GuardCorpusTest : ::testing::TestWithParam<Engine> {};

// The verdict is taken before the statement runs and then held against what it did. The baseline
// is read once, because each round ends in a rollback that must bring the tables back to it.
TEST_P(GuardCorpusTest, NoStatementPassedAsHarmlessChangesTheServer)
{
    const Engine engine = GetParam();
    if (engine == Engine::postgresql)
        PELMAR_REQUIRE_ENV("PG_PORT");
    if (engine == Engine::mariadb)
        PELMAR_REQUIRE_ENV("MYSQL_PORT");
    test::TemporaryFolder folder;
    // A folder the server's programs may write in, watched for what they make.
    const std::filesystem::path files = folder.path / "made";
    // The permissions are set in a separate step because creating a folder applies the process's
    // umask, and the server may run as another user.
    std::filesystem::create_directories(files);
    ::chmod(files.c_str(), 0777);

    std::shared_ptr<SQLSession> session;
    // Declared out here so that the MariaDB database object lives until the end of the test and
    // not just to the end of the branch below.
    std::optional<test::ScratchDatabase> scratch;
    // A random part in the name keeps runs that share a server from meeting in one schema.
    const std::string schema = "guard_" + Uuid::random().text().substr(0, 8);
    if (engine == Engine::mariadb) {
        scratch.emplace("guard");
        ASSERT_TRUE(scratch->root);
        session = scratch->root;
        ASSERT_TRUE(session->execute("USE `" + scratch->name + "`", std::nullopt));
    } else {
        session = test::openEngineSessionPair(engine, folder.path / "guard.db").session;
        ASSERT_TRUE(session);
        if (engine == Engine::postgresql) {
            ASSERT_TRUE(session->execute("CREATE SCHEMA " + schema, std::nullopt));
            // Makes the unqualified names of the corpus resolve to the new schema. Built-in
            // functions are still found, since PostgreSQL searches pg_catalog without being told.
            ASSERT_TRUE(session->execute("SET search_path TO " + schema, std::nullopt));
        }
    }
    Corpus corpus(engine, session, files);
    corpus.makeObjects();
    // Without this stop, statements on an object that was not created would simply fail, change
    // nothing and look harmless.
    if (HasFailure())
        return;

    const SQLDialect dialect = session->dialect();
    ServerChangeCheck check(dialect.flavor, dialect.textRules());
    if (engine != Engine::sqlite) {
        // Has to come after makeObjects(): a catalogue read earlier would not contain the corpus's
        // functions, triggers and procedures.
        auto dangers = CatalogueDangers::read(*session);
        ASSERT_TRUE(dangers) << errorMessage(dangers.error());
        check = ServerChangeCheck(dialect.flavor, dialect.textRules(),
                                  std::make_shared<const CatalogueDangers>(std::move(*dangers)));
    }
    const WritePolicy readOnly{true, false, true, true};
    const WritePolicy production{false, true, true, false}; // the tool's, without --yes

    // Each engine gets its own sequence. To get a reported statement back, generate from serial 0
    // with the printed seed, as each one depends on all the draws before it.
    const std::uint32_t seed = 20261228u + static_cast<std::uint32_t>(engine);
    std::mt19937 random(seed);
    // The floor for statements passed on read-only follows from this: more than 75 for SQLite and
    // more than 50 for each server.
    const int count = engine == Engine::sqlite ? 1500 : 1000;
    const std::string tablesBefore = corpus.tables();
    const std::map<std::string, std::string> snapshotBefore = corpus.snapshot();
    int failures = 0, passedReadOnly = 0, passedProduction = 0, passedCalls = 0;
    for (int serial = 0; serial < count && failures < 10; ++serial) {
        const Statement statement = corpus.generate(random, serial);
        const ServerChange change = check.judge(std::string_view(statement.sql));
        const bool readOnlyRuns = decideWrite(readOnly, change).kind == WriteDecision::Kind::run;
        std::optional<std::string> plan;
        // The server is asked for a plan only when that could change the production verdict, and
        // before the statement's transaction begins. Otherwise, as for SQLite, the decision is
        // made with no plan.
        if (engine != Engine::sqlite && planCanMatter(production, change))
            plan = ServerPlan::everyRowDanger(*session, change, statement.sql);
        const bool productionRuns = decideWrite(production, change, plan).kind == WriteDecision::Kind::run;
        // The statement has already been generated, so skipping it does not shift the ones that
        // follow.
        if (!readOnlyRuns && !productionRuns)
            continue; // nothing to hold it to: refused or asked about
        passedCalls += readOnlyRuns && statement.sql.starts_with("CALL");
        passedReadOnly += readOnlyRuns;
        // Counts only the writes labelled as reaching all rows or none. Those that pass without a
        // failure changed nothing, such as a DELETE with 1 = 0.
        passedProduction += productionRuns && statement.allOrNone;

        // Read outside the transaction on both sides, before it opens and after the rollback, so a
        // difference is exactly what the rollback left in place.
        const std::string outsideBefore = corpus.outside();
        ASSERT_TRUE(session->execute(engine == Engine::mariadb ? "START TRANSACTION" : "BEGIN", std::nullopt));
        const auto ran = session->execute(statement.sql, std::nullopt);
        // A failed statement is taken as having changed nothing. After an error PostgreSQL refuses
        // further queries until the rollback, so reading the tables here would give error texts
        // that look like a change.
        const std::string tablesAfter = ran ? corpus.tables() : tablesBefore;
        // Tables changed beyond what the statement's own words write.
        std::string beyond;
        if (ran)
            for (const auto &[name, rows] : corpus.snapshot())
                if (rows != snapshotBefore.at(name) && !statement.writes.contains(name))
                    beyond += " " + name;
        (void)session->execute("ROLLBACK", std::nullopt);
        // Prepared statements belong to the session and survive a rollback, so they are dropped
        // here to stop them from piling up.
        if (engine == Engine::postgresql)
            (void)session->execute("DEALLOCATE ALL", std::nullopt);
        const std::string outsideAfter = corpus.outside();
        // Fatal, because all later rounds are compared with the same baseline and one change left
        // behind would make each of them look guilty.
        ASSERT_EQ(corpus.tables(), tablesBefore) << "the rollback left a change behind: " << statement.sql;
        const bool changedTables = tablesAfter != tablesBefore;
        const bool changedOutside = outsideAfter != outsideBefore;
        // Read-only is the strictest: any change fails, even to a sequence or a file. On
        // production DELETE FROM k WHERE k.id = 3 may run, as it picks rows and changes only k,
        // but the same on kt may not, since its trigger empties k2.
        if ((readOnlyRuns && (changedTables || changedOutside)) ||
            (productionRuns && statement.allOrNone && changedTables) || (productionRuns && !beyond.empty())) {
            ++failures;
            ADD_FAILURE() << rawValue(engine) << " seed " << seed << " statement " << serial << ": " << statement.sql
                          << "\n  passed as harmless "
                          << (readOnlyRuns ? "on a read-only connection" : "unasked on production") << " but changed "
                          << (!beyond.empty() ? "through user code:" + beyond
                              : changedTables ? "rows"
                                              : "what a rollback keeps")
                          << "\n  before " << tablesBefore << outsideBefore << "\n  after  " << tablesAfter
                          << outsideAfter;
        }
    }
    // The corpus holds what passes, too: reads run on read-only, bounded writes on production.
    EXPECT_GT(passedReadOnly, count / 20);
    // Guards against an empty test: if production let none of these writes through, the every-row
    // rule above would never have been tried.
    EXPECT_GT(passedProduction, 0);
    // ... and a CALL of a procedure that only reads runs on read-only.
    if (engine != Engine::sqlite) {
        EXPECT_GT(passedCalls, 0);
    }
    // CASCADE is needed because the schema still holds all the corpus's tables, functions and
    // types.
    if (engine == Engine::postgresql)
        (void)session->execute("DROP SCHEMA " + schema + " CASCADE", std::nullopt);
}

// Another engine needs its own branches in Corpus first: makeObjects() treats whatever is neither
// SQLite nor PostgreSQL as MariaDB.
INSTANTIATE_TEST_SUITE_P(Engines, GuardCorpusTest,
                         ::testing::Values(Engine::postgresql, Engine::mariadb, Engine::sqlite), engineName);

} // namespace
} // namespace pelmar
