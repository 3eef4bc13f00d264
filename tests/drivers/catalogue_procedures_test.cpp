// Stored procedures on the real PostgreSQL and MariaDB: the catalogue's read judges each by its
// body, so that a CALL of one that only reads runs on a read-only connection and leaves every row
// as it was, while one that writes, runs statement text, calls what writes, is written in a
// language not read here or whose body the user may not see is refused there, naming it.
#include <gtest/gtest.h>

#include "core/safety/catalogue_dangers.h"
#include "core/safety/write_decision.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

using namespace pelmar;
using namespace pelmar::test;

namespace {

struct Procedure {
    std::string name;
    std::string body;                   // what follows the name in CREATE PROCEDURE
    std::optional<std::string> refused; // a part of the read-only refusal; absent: it runs
};

void exec(SQLSession &session, const std::string &sql)
{
    auto done = session.execute(sql, std::nullopt);
    ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
}

std::string count(SQLSession &session)
{
    auto result = session.execute("SELECT count(*) FROM k", std::nullopt);
    return result && !result->rows.empty() ? result->rows[0][0].stringValue().value_or("") : "?";
}

// Judges `CALL name()` of each procedure as a read-only connection does, and runs those it passes
// inside a transaction that is rolled back: none may change a row.
void expectJudged(SQLSession &session, SQLSession &reader, const std::vector<Procedure> &procedures,
                  const std::string &begin)
{
    auto dangers = CatalogueDangers::read(reader);
    ASSERT_TRUE(dangers) << errorMessage(dangers.error());
    const SQLDialect dialect = reader.dialect();
    const ServerChangeCheck check(dialect.flavor, dialect.textRules(),
                                  std::make_shared<const CatalogueDangers>(std::move(*dangers)));
    const WritePolicy readOnly{true, false, true, true};
    const WritePolicy production{false, true, true, false};
    for (const Procedure &procedure : procedures) {
        const std::string call = "CALL " + procedure.name + "()";
        SCOPED_TRACE(call);
        const ServerChange change = check.judge(std::string_view(call));
        const WriteDecision decision = decideWrite(readOnly, change);
        if (procedure.refused) {
            ASSERT_EQ(decision.kind, WriteDecision::Kind::refuse);
            ASSERT_TRUE(decision.reason);
            EXPECT_NE(decision.reason->find("«" + procedure.name + "»"), std::string::npos) << *decision.reason;
            EXPECT_NE(decision.reason->find(*procedure.refused), std::string::npos) << *decision.reason;
            EXPECT_EQ(decideWrite(production, change).kind, WriteDecision::Kind::ask);
            continue;
        }
        EXPECT_EQ(decision.kind, WriteDecision::Kind::run) << decision.reason.value_or("");
        const std::string before = count(session);
        exec(session, begin);
        exec(session, call);
        const std::string after = count(session);
        exec(session, "ROLLBACK");
        EXPECT_EQ(after, before) << "passed as harmless, it changed rows";
    }
}

} // namespace

TEST(CatalogueProcedures, PostgresCallsAreJudgedByTheProcedureBody)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openSuperuser();
    ASSERT_TRUE(session);
    const std::string schema = uniqueName("procedures"), language = uniqueName("plother");
    exec(*session, "CREATE SCHEMA " + schema);
    exec(*session, "SET search_path TO " + schema);
    exec(*session, "CREATE TABLE k (id int)");
    exec(*session, "INSERT INTO k VALUES (1), (2)");
    exec(*session, "CREATE FUNCTION f_del() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM k; RETURN 1; END$$");
    // A language of its own name over PL/pgSQL's handler: its bodies run, but are not read here.
    exec(*session, "CREATE LANGUAGE " + language +
                       " HANDLER pg_catalog.plpgsql_call_handler VALIDATOR pg_catalog.plpgsql_validator");
    const std::vector<Procedure> procedures = {
        {"p_read", "LANGUAGE plpgsql AS $$BEGIN PERFORM 1; RAISE NOTICE 'x'; END$$", std::nullopt},
        {"p_sql", "LANGUAGE sql AS $$SELECT count(*) FROM k$$", std::nullopt},
        {"p_calls_read", "LANGUAGE plpgsql AS $$BEGIN CALL p_read(); END$$", std::nullopt},
        {"p_del", "LANGUAGE plpgsql AS $$BEGIN DELETE FROM k; END$$", "modifica il server"},
        {"p_exec", "LANGUAGE plpgsql AS $$BEGIN EXECUTE 'DELETE ' || 'FROM k'; END$$", "testo SQL costruito"},
        {"p_calls_del", "LANGUAGE plpgsql AS $$BEGIN CALL p_del(); END$$", "modifica il server"},
        {"p_fn", "LANGUAGE plpgsql AS $$BEGIN PERFORM f_del(); END$$", "modifica il server"},
        {"p_lo", "LANGUAGE sql AS $$SELECT lo_from_bytea(0, 'x')$$", "modifica il server"},
        {"p_rw", "LANGUAGE plpgsql AS $$BEGIN SET transaction_read_only = off; END$$", "modifica il server"},
        {"p_other", "LANGUAGE " + language + " AS $$BEGIN DELETE FROM k; END$$", "linguaggio «" + language + "»"},
    };
    for (const Procedure &procedure : procedures)
        exec(*session, "CREATE PROCEDURE " + procedure.name + "() " + procedure.body);
    expectJudged(*session, *session, procedures, "BEGIN");
    exec(*session, "DROP SCHEMA " + schema + " CASCADE");
    exec(*session, "DROP LANGUAGE " + language);
    session->close();
}

TEST(CatalogueProcedures, MariaDBCallsAreJudgedByTheProcedureBody)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("procedures");
    ASSERT_TRUE(scratch.root);
    auto user = openMySQL(scratch.parameters());
    ASSERT_TRUE(user);
    SQLSession &root = *scratch.root;
    exec(root, "USE `" + scratch.name + "`");
    exec(root, "CREATE TABLE k (id INT) ENGINE=InnoDB");
    exec(root, "INSERT INTO k VALUES (1), (2)");
    exec(root, "CREATE FUNCTION f_pure(x INT) RETURNS INT DETERMINISTIC NO SQL RETURN x * 2");
    const std::vector<Procedure> procedures = {
        {"p_read", "BEGIN SELECT 1; END", std::nullopt},
        {"p_vars", "BEGIN DECLARE v INT DEFAULT 0; SET v = v + 1; SELECT v, COUNT(*) FROM k; END", std::nullopt},
        {"p_calls_read", "BEGIN CALL p_read(); END", std::nullopt},
        {"p_text", "SELECT REPLACE('a', 'a', 'b')", std::nullopt},
        {"p_del", "BEGIN DELETE FROM k; END", "modifica il server"},
        {"p_replace", "REPLACE INTO k VALUES (3)", "modifica il server"},
        {"p_exec", "BEGIN PREPARE s FROM 'DELETE FROM k'; EXECUTE s; END", "testo SQL costruito"},
        {"p_calls_del", "BEGIN CALL p_del(); END", "modifica il server"},
        {"p_fn", "BEGIN SELECT f_pure(1); END", "modifica il server"},
        {"p_file", "SELECT 1 INTO OUTFILE '/nonexistent/x'", "modifica il server"},
        {"p_global", "SET GLOBAL max_connections = 151", "modifica il server"},
        {"p_lock", "SELECT GET_LOCK('pelmar', 0)", "modifica il server"},
    };
    for (const Procedure &procedure : procedures)
        exec(root, "CREATE PROCEDURE " + procedure.name + "() " + procedure.body);
    expectJudged(root, root, procedures, "START TRANSACTION");

    // Another user sees no body of the root's procedures: each is refused as one not read.
    auto dangers = CatalogueDangers::read(*user);
    ASSERT_TRUE(dangers) << errorMessage(dangers.error());
    const ServerChangeCheck check(SQLFlavor::mysql, user->dialect().textRules(),
                                  std::make_shared<const CatalogueDangers>(std::move(*dangers)));
    const WriteDecision hidden =
        decideWrite(WritePolicy{true, false, true, true}, check.judge(std::string_view("CALL p_read()")));
    EXPECT_EQ(hidden.kind, WriteDecision::Kind::refuse);
    EXPECT_NE(hidden.reason.value_or("").find("«p_read», il cui corpo il server non mostra"), std::string::npos)
        << hidden.reason.value_or("");
    user->close();
}
