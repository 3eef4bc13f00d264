// Triggers and column defaults on the real PostgreSQL and MariaDB: a statement that writes a table
// whose trigger (its function or WHEN condition) or column default reaches what changes the server
// is asked about on production and refused on a read-only connection, naming the trigger or
// column; a trigger that only sets the new row's values, a serial column's sequence and a read of
// such a table pass as before.
#include <gtest/gtest.h>

#include "core/safety/catalogue_dangers.h"
#include "core/safety/write_decision.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

using namespace pelmar;
using namespace pelmar::test;

namespace {

struct Write {
    std::string sql;
    std::optional<std::string> named; // the trigger or column the reason names; absent: no reason
};

void exec(SQLSession &session, const std::string &sql)
{
    auto done = session.execute(sql, std::nullopt);
    ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
}

void expectJudged(SQLSession &session, const std::vector<Write> &writes)
{
    auto dangers = CatalogueDangers::read(session);
    ASSERT_TRUE(dangers) << errorMessage(dangers.error());
    const SQLDialect dialect = session.dialect();
    const ServerChangeCheck check(dialect.flavor, dialect.textRules(),
                                  std::make_shared<const CatalogueDangers>(std::move(*dangers)));
    const WritePolicy readOnly{true, false, true, true};
    const WritePolicy production{false, true, true, false}; // the tool's, without --yes
    for (const Write &write : writes) {
        SCOPED_TRACE(write.sql);
        const ServerChange change = check.judge(std::string_view(write.sql));
        const WriteDecision onProduction = decideWrite(production, change);
        const WriteDecision onReadOnly = decideWrite(readOnly, change);
        if (!write.named) {
            EXPECT_EQ(onProduction.kind, WriteDecision::Kind::run) << onProduction.reason.value_or("");
            continue;
        }
        ASSERT_EQ(onProduction.kind, WriteDecision::Kind::ask);
        ASSERT_TRUE(onProduction.reason);
        EXPECT_NE(onProduction.reason->find("«" + *write.named + "»"), std::string::npos) << *onProduction.reason;
        EXPECT_EQ(onReadOnly.kind, WriteDecision::Kind::refuse);
        EXPECT_NE(onReadOnly.reason.value_or("").find("«" + *write.named + "»"), std::string::npos);
    }
}

} // namespace

TEST(CatalogueWrittenTables, PostgresTriggersAndDefaultsOfAWrittenTableCount)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openSuperuser();
    ASSERT_TRUE(session);
    const std::string schema = uniqueName("written");
    exec(*session, "CREATE SCHEMA " + schema);
    exec(*session, "SET search_path TO " + schema);
    exec(*session, "CREATE TABLE audit (id serial PRIMARY KEY, what text)");
    exec(*session, "CREATE FUNCTION f_lo() RETURNS int STABLE LANGUAGE sql AS $$SELECT 1 + 0 * "
                   "lo_from_bytea(0, 'x')::int$$");
    exec(*session, "CREATE FUNCTION t_bump() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN NEW.a := NEW.a + 1; "
                   "RETURN NEW; END$$");
    exec(*session, "CREATE FUNCTION t_lo() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM lo_from_bytea(0, "
                   "'t'); RETURN NEW; END$$");
    exec(*session, "CREATE FUNCTION t_audit() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO audit (what) "
                   "VALUES (TG_OP); RETURN NEW; END$$");
    exec(*session, "CREATE TABLE plain (id serial PRIMARY KEY, a int NOT NULL DEFAULT 0)");
    exec(*session, "CREATE TRIGGER plain_bump BEFORE INSERT OR UPDATE ON plain FOR EACH ROW EXECUTE FUNCTION t_bump()");
    exec(*session, "CREATE TABLE lo_trig (id int, a int)");
    exec(*session, "CREATE TRIGGER lo_made AFTER INSERT ON lo_trig FOR EACH ROW EXECUTE FUNCTION t_lo()");
    exec(*session, "CREATE TABLE audited (id int, a int)");
    exec(*session, "CREATE TRIGGER audited_log AFTER DELETE ON audited FOR EACH ROW EXECUTE FUNCTION t_audit()");
    exec(*session, "CREATE TABLE guarded (id int, a int)");
    exec(*session, "CREATE TRIGGER guarded_when BEFORE UPDATE ON guarded FOR EACH ROW WHEN (f_lo() > 0) EXECUTE "
                   "FUNCTION t_bump()");
    exec(*session, "CREATE TABLE defaulted (id int, b int DEFAULT f_lo())");
    exec(*session, "CREATE TABLE parted (id int NOT NULL, a int) PARTITION BY RANGE (id)");
    exec(*session, "CREATE TABLE parted_low PARTITION OF parted FOR VALUES FROM (0) TO (10)");
    exec(*session, "CREATE TRIGGER low_made AFTER INSERT ON parted_low FOR EACH ROW EXECUTE FUNCTION t_lo()");
    expectJudged(*session, {
                               {"INSERT INTO plain (a) VALUES (1)", std::nullopt},
                               {"UPDATE plain SET a = 2 WHERE id = 1", std::nullopt},
                               {"SELECT * FROM lo_trig", std::nullopt},
                               {"INSERT INTO lo_trig VALUES (1, 1)", "lo_made"},
                               {"insert into LO_TRIG values (1, 1)", "lo_made"},
                               {"DELETE FROM audited WHERE id = 1", "audited_log"},
                               {"UPDATE guarded SET a = 1 WHERE id = 1", "guarded_when"},
                               {"INSERT INTO defaulted (id) VALUES (1)", "b"},
                               {"INSERT INTO parted VALUES (1, 1)", "low_made"},
                               {"WITH x AS (SELECT 1) INSERT INTO lo_trig SELECT 1, 1 FROM x", "lo_made"},
                           });
    exec(*session, "DROP SCHEMA " + schema + " CASCADE");
    session->close();
}

TEST(CatalogueWrittenTables, MariaDBTriggersOfAWrittenTableCount)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("written");
    ASSERT_TRUE(scratch.root);
    SQLSession &root = *scratch.root;
    exec(root, "USE `" + scratch.name + "`");
    exec(root, "CREATE TABLE audit (what VARCHAR(10))");
    exec(root, "CREATE FUNCTION f_pure(x INT) RETURNS INT DETERMINISTIC NO SQL RETURN x * 2");
    exec(root, "CREATE TABLE plain (id INT, a INT)");
    exec(root, "CREATE TRIGGER plain_bump BEFORE INSERT ON plain FOR EACH ROW SET NEW.a = NEW.a + 1");
    exec(root, "CREATE TABLE audited (id INT, a INT)");
    exec(root, "CREATE TRIGGER audited_log AFTER DELETE ON audited FOR EACH ROW INSERT INTO audit VALUES ('d')");
    exec(root, "CREATE TABLE called (id INT, a INT)");
    exec(root, "CREATE TRIGGER called_fn BEFORE UPDATE ON called FOR EACH ROW SET NEW.a = f_pure(NEW.a)");
    expectJudged(root, {
                           {"INSERT INTO plain VALUES (1, 1)", std::nullopt},
                           {"SELECT * FROM audited", std::nullopt},
                           {"DELETE FROM audited WHERE id = 1", "audited_log"},
                           {"DELETE FROM `AUDITED` WHERE id = 1", "audited_log"},
                           {"UPDATE called SET a = 1 WHERE id = 1", "called_fn"},
                       });
}
