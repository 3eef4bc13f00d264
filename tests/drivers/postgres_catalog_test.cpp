// The catalogue and definitions of PostgresSession on a fixture schema of the real server:
// partitions, overloaded routines, sequences, identity and serial columns, expression indexes,
// composite foreign keys, comments and awkward names; and the administration statements.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "drivers/connect/catalog_rows.h"
#include "tests/drivers/postgres_test_env.h"

using namespace pelmar;
using namespace pelmar::test;

namespace {

// Reads back from a live server what the test itself has just created, and compares it with the
// exact text or values expected. SetUp opens a session and builds a schema under a fresh name,
// each test asks that session for objects, structures, definitions or estimates, and TearDown
// drops the schema with whatever the test added to it. Some tests open a superuser session beside
// the first, to watch it, hold a lock against it or cancel its work. The tests outside the fixture
// open their own sessions and look at the administration statements.
class PostgresCatalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("PG_PORT");
        session = openPostgres(postgresParameters());
        // A fatal failure here or below keeps the test body from running, but TearDown still runs.
        ASSERT_TRUE(session);
        schema = uniqueName("pgcat");
        // The name is only wrapped in quotes, so it must hold none itself. Several expected texts
        // have it bare, as in schema.child, so it must also be a name the server prints without
        // quotes: lower case, digits and underscores.
        const std::string s = "\"" + schema + "\"";
        // The statements run in this order and later ones lean on earlier ones: child refers to
        // parent, measure_2024 is a partition of measure, and v selects from parent. The tests
        // compare whole lists and texts, so an object added here also changes what
        // ListsObjectsOfASchema expects.
        const std::vector<std::string> fixture = {
            "CREATE SCHEMA " + s,
            "CREATE TABLE " + s + ".parent (a int NOT NULL, b int NOT NULL, note text DEFAULT 'x', PRIMARY KEY (a, b))",
            "COMMENT ON TABLE " + s + ".parent IS 'genitori'",
            "COMMENT ON COLUMN " + s + ".parent.note IS 'l''apostrofo'",
            "COMMENT ON COLUMN " + s + ".parent.b IS 'back\\slash'",
            "CREATE TABLE " + s +
                ".child (id serial PRIMARY KEY, ident bigint GENERATED ALWAYS AS IDENTITY, pa int, pb int, label text, "
                "CONSTRAINT child_parent_fk FOREIGN KEY (pa, pb) REFERENCES " +
                s + ".parent (a, b) ON DELETE CASCADE)",
            "CREATE INDEX child_lower_label ON " + s + ".child (lower(label))",
            "CREATE UNIQUE INDEX child_label_pb ON " + s + ".child (label, pb)",
            "CREATE TABLE " + s + ".measure (at date NOT NULL, v int) PARTITION BY RANGE (at)",
            "CREATE TABLE " + s + ".measure_2024 PARTITION OF " + s +
                ".measure FOR VALUES FROM ('2024-01-01') TO "
                "('2025-01-01')",
            "CREATE SEQUENCE " + s + ".ring START 5 INCREMENT 2 MAXVALUE 100 CYCLE",
            "CREATE SEQUENCE " + s + ".plain_seq",
            "CREATE FUNCTION " + s + ".add(a int, b int) RETURNS int LANGUAGE sql AS 'SELECT a + b'",
            "CREATE FUNCTION " + s + ".add(a text) RETURNS text LANGUAGE sql AS 'SELECT a'",
            "CREATE PROCEDURE " + s + ".tidy() LANGUAGE sql AS 'SELECT 1'",
            "CREATE VIEW " + s + ".v AS SELECT a, b FROM " + s + ".parent",
            "CREATE MATERIALIZED VIEW " + s + ".mv AS SELECT 1 AS one",
            "CREATE TYPE " + s + ".pair AS (x int, y int)",
            "CREATE TABLE " + s + ".\"odd\"\"name\" (x int)",
        };
        for (const std::string &statement : fixture) {
            auto done = session->execute(statement, std::nullopt);
            // The streamed text is evaluated only when the assertion fails, so error() is not
            // asked of a result that has a value.
            ASSERT_TRUE(done.hasValue()) << statement << ": " << errorMessage(done.error());
        }
    }

    void TearDown() override
    {
        // TearDown also runs after a SetUp that stopped before it had a session, and the pointer
        // is null then. The drop comes before close() because it needs the open session, and
        // CASCADE takes along the tables that single tests create.
        if (session) {
            (void)session->execute("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE", std::nullopt);
            session->close();
        }
    }

    // Names go in raw, without SQL quotes, such as odd"name. A routine is named with its argument
    // list, such as add(a text), because the bare name add would fit both overloads.
    DBObjectRef ref(const std::string &name, DBObjectKind kind = DBObjectKind::table) const
    {
        return DBObjectRef{schema, name, kind};
    }

    std::shared_ptr<PostgresSession> session;
    // Kept unquoted, as the catalogue returns it; statements put the quotes around it themselves.
    std::string schema;
};

} // namespace

TEST_F(PostgresCatalog, ListsObjectsOfASchema)
{
    auto objects = session->objects(schema);
    ASSERT_TRUE(objects.hasValue()) << errorMessage(objects.error());
    std::vector<std::string> listed;
    for (const DBObject &object : *objects) {
        EXPECT_EQ(object.ref.schema, schema);
        listed.push_back(std::string(rawValue(object.ref.kind)) + " " + object.ref.name);
    }
    // The comparison includes the order: relations of all kinds sorted together by name, then the
    // routines. The serial and the identity column each bring a sequence of their own. The
    // partition measure_2024, the composite type pair and the indexes are not listed.
    EXPECT_EQ(listed, (std::vector<std::string>{"table child", "sequence child_id_seq", "sequence child_ident_seq",
                                                "table measure", "materializedView mv", "table odd\"name",
                                                "table parent", "sequence plain_seq", "sequence ring", "view v",
                                                "function add(a integer, b integer)", "function add(a text)",
                                                "procedure tidy()"}));
    // Only parent has a comment on the table itself. The comments on its columns must not turn up
    // as comments of an object, and an object without one gives no value, not an empty string.
    for (const DBObject &object : *objects)
        EXPECT_EQ(object.comment, object.ref.name == "parent" ? std::optional<std::string>("genitori") : std::nullopt);

    // No schema given means public, so nothing of the fixture's schema may appear here.
    auto publicObjects = session->objects(std::nullopt);
    ASSERT_TRUE(publicObjects.hasValue());
    for (const DBObject &object : *publicObjects)
        EXPECT_EQ(object.ref.schema, "public");

    auto schemas = session->schemas();
    ASSERT_TRUE(schemas.hasValue());
    EXPECT_NE(std::find(schemas->begin(), schemas->end(), schema), schemas->end());
    // The next check steps back two places from the end, which needs at least two entries. Three
    // are certain: the fixture's schema and the two system schemas.
    ASSERT_GE(schemas->size(), 3u);
    // The system schemas come after the user's own, out of alphabetical order.
    EXPECT_EQ(std::vector<std::string>(schemas->end() - 2, schemas->end()),
              (std::vector<std::string>{"information_schema", "pg_catalog"}));
    EXPECT_EQ(std::find(schemas->begin(), schemas->end(), "pg_toast"), schemas->end());
    EXPECT_EQ(session->defaultSchema(), "public");
}

// Every index its column list cannot stand for carries its whole definition, as the server
// writes it; a plain one (any column order, the columns' own collation) carries none.
TEST_F(PostgresCatalog, IndexesAColumnListCannotTellCarryTheirDefinition)
{
    const std::string s = "\"" + schema + "\"";
    ASSERT_TRUE(session->execute("CREATE TABLE " + s + ".ix (a int, b text, c int, active boolean, tags text[])",
                                 std::nullopt)
                    .hasValue());
    // The flag says whether a definition is expected. The percent sign stands for the quoted
    // schema, whose name is known only at run time.
    const std::pair<const char *, bool> cases[] = {
        {"CREATE INDEX ix_plain ON %.ix (c, a)", false},
        {"CREATE UNIQUE INDEX ix_unique ON %.ix (b)", false},
        {"CREATE INDEX ix_expr ON %.ix (lower(b))", true},
        {"CREATE INDEX ix_partial ON %.ix (a) WHERE active", true},
        {"CREATE INDEX ix_include ON %.ix (a) INCLUDE (b)", true},
        {"CREATE INDEX ix_desc ON %.ix (a DESC)", true},
        {"CREATE INDEX ix_nulls ON %.ix (a NULLS FIRST)", true},
        {"CREATE INDEX ix_gin ON %.ix USING gin (tags)", true},
        {"CREATE INDEX ix_hash ON %.ix USING hash (b)", true},
        {"CREATE INDEX ix_ops ON %.ix (b text_pattern_ops)", true},
        {"CREATE INDEX ix_collate ON %.ix (b COLLATE \"C\")", true},
    };
    for (const auto &[statement, telling] : cases) {
        std::string sql = statement;
        sql.replace(sql.find('%'), 1, s);
        ASSERT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql;
    }
    auto structure = session->structure(ref("ix"));
    ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
    // The table has no primary key or unique constraint, so the server adds no index to the eleven
    // made here.
    ASSERT_EQ(structure->indexes.size(), std::size(cases));
    for (const auto &[statement, telling] : cases) {
        std::string text = statement;
        // Cuts the index name out of the statement. In the first case ix_ is found at 13 and the
        // blank before ON at 21, which gives the 8 characters ix_plain. The table's own name, ix,
        // has no underscore and cannot match.
        const std::string name = text.substr(text.find("ix_"), text.find(" ON") - text.find("ix_"));
        const auto found = std::find_if(structure->indexes.begin(), structure->indexes.end(),
                                        [&](const IndexInfo &index) { return index.name == name; });
        ASSERT_NE(found, structure->indexes.end()) << name;
        EXPECT_EQ(found->definition.has_value(), telling) << name;
        if (found->definition) {
            // The expected text is asked of the server rather than written out, so it follows
            // whatever form this server gives it. The cast to regclass resolves the qualified name
            // to the index.
            auto server = session->execute("SELECT pg_get_indexdef(" + session->dialect().quoteLiteral(schema + "." + name) +
                                               "::regclass)",
                                           std::nullopt);
            ASSERT_TRUE(server.hasValue());
            EXPECT_EQ(found->definition, server->rows.at(0).at(0).stringValue()) << name;
        }
    }
}

TEST_F(PostgresCatalog, ReadsTableStructure)
{
    auto child = session->structure(ref("child"));
    ASSERT_TRUE(child.hasValue()) << errorMessage(child.error());
    ASSERT_EQ(child->columns.size(), 5u);
    const ColumnInfo &id = child->columns[0];
    EXPECT_EQ(id.name, "id");
    EXPECT_EQ(id.dataType, "integer");
    EXPECT_FALSE(id.isNullable);
    EXPECT_TRUE(id.isPrimaryKey);
    // A serial column is an integer with a nextval default, so it counts as auto increment and
    // still shows that default. The identity column below counts as well but has none.
    EXPECT_TRUE(id.isAutoIncrement);
    EXPECT_EQ(id.defaultValue, "nextval('" + schema + ".child_id_seq'::regclass)");
    EXPECT_EQ(id.ordinal, 1);
    const ColumnInfo &ident = child->columns[1];
    EXPECT_TRUE(ident.isAutoIncrement);
    EXPECT_FALSE(ident.defaultValue) << "an identity column has no default expression";
    EXPECT_EQ(ident.dataType, "bigint");
    EXPECT_TRUE(child->columns[4].isNullable);
    EXPECT_FALSE(child->columns[4].isAutoIncrement);

    // The primary key's index comes first and the others follow by name; by name alone child_pkey
    // would be last.
    ASSERT_EQ(child->indexes.size(), 3u);
    EXPECT_EQ(child->indexes[0], (IndexInfo{"child_pkey", {"id"}, true, true, "btree"}));
    EXPECT_EQ(child->indexes[1], (IndexInfo{"child_label_pb", {"label", "pb"}, true, false, "btree"}));
    ASSERT_TRUE(child->indexes[2].definition);
    EXPECT_EQ(*child->indexes[2].definition,
              "CREATE INDEX child_lower_label ON " + schema + ".child USING btree (lower(label))");
    // The definition has been checked above. It is cleared so that the other fields can be
    // compared with an IndexInfo built without one.
    child->indexes[2].definition.reset();
    EXPECT_EQ(child->indexes[2], (IndexInfo{"child_lower_label", {"lower(label)"}, false, false, "btree"}));

    ASSERT_EQ(child->foreignKeys.size(), 1u);
    // The last two values are the update rule and then the delete rule. The fixture states only ON
    // DELETE CASCADE, so the update rule is the default, NO ACTION.
    EXPECT_EQ(child->foreignKeys[0],
              (ForeignKeyInfo{"child_parent_fk", {"pa", "pb"}, schema, "parent", {"a", "b"}, "NO ACTION", "CASCADE"}));

    auto parent = session->structure(ref("parent"));
    ASSERT_TRUE(parent.hasValue());
    EXPECT_EQ(parent->primaryKey(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parent->columns[2].comment, "l'apostrofo");
    EXPECT_EQ(parent->columns[2].defaultValue, "'x'::text");

    auto view = session->structure(ref("v", DBObjectKind::view));
    ASSERT_TRUE(view.hasValue());
    EXPECT_EQ(view->columns.size(), 2u);

    // A routine or a sequence has no table structure: the read succeeds with empty lists, unlike a
    // table that does not exist, which is an error.
    for (const DBObjectRef &none : {ref("add(a text)", DBObjectKind::function), ref("ring", DBObjectKind::sequence)}) {
        auto empty = session->structure(none);
        ASSERT_TRUE(empty.hasValue());
        EXPECT_TRUE(empty->columns.empty() && empty->indexes.empty() && empty->foreignKeys.empty());
    }
    // 42P01 is the server's code for an undefined table.
    EXPECT_EQ(session->structure(ref("no_such_table")).error().databaseError()->code, "42P01");

    // Estimates: none before the first ANALYZE (reltuples -1), the count after it.
    EXPECT_FALSE(session->estimatedRowCount(ref("parent")));
    // Gives two values for three columns: g fills both parts of the key, so the rows (1, 1), (2,
    // 2) and (3, 3) do not collide, and note takes its default.
    ASSERT_TRUE(
        session->execute("INSERT INTO \"" + schema + "\".parent SELECT g, g FROM generate_series(1, 3) g", std::nullopt)
            .hasValue());
    ASSERT_TRUE(session->execute("ANALYZE \"" + schema + "\".parent", std::nullopt).hasValue());
    EXPECT_EQ(session->estimatedRowCount(ref("parent")), 3);
    EXPECT_FALSE(session->estimatedRowCount(ref("add(a text)", DBObjectKind::function)));
}

// The structures of several tables read together are those of each read alone, in the order
// asked; a table that is not there has none.
TEST_F(PostgresCatalog, ManyStructuresReadTogetherAsEachAlone)
{
    // The missing table stands second, so a read that dropped it instead of leaving a gap would
    // shift every later structure onto the wrong name.
    const std::vector<DBObjectRef> refs = {ref("child"),  ref("no_such_table"), ref("parent"),
                                           ref("odd\"name"), ref("v", DBObjectKind::view), ref("ring", DBObjectKind::sequence),
                                           ref("measure")};
    auto together = session->structures(refs);
    ASSERT_TRUE(together.hasValue()) << errorMessage(together.error());
    ASSERT_EQ(together->size(), refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        SCOPED_TRACE(refs[i].name);
        const auto &read = (*together)[i];
        if (refs[i].name == "no_such_table") {
            // The gap belongs to this entry alone; the call as a whole has succeeded.
            EXPECT_FALSE(read);
            continue;
        }
        auto alone = session->structure(refs[i]);
        ASSERT_TRUE(alone.hasValue() && read);
        EXPECT_EQ(read->columns, alone->columns);
        EXPECT_EQ(read->indexes, alone->indexes);
        EXPECT_EQ(read->foreignKeys, alone->foreignKeys);
    }
    // Two reads that both came back empty would compare equal in the loop. These counts show that
    // child, at 0, and parent, at 2, were really read.
    EXPECT_EQ((*together)[0]->foreignKeys.size(), 1u);
    EXPECT_EQ((*together)[2]->columns.size(), 3u);
}

TEST_F(PostgresCatalog, RebuildsDefinitions)
{
    const std::string q = "\"" + schema + "\"";
    auto parent = session->definition(ref("parent"));
    ASSERT_TRUE(parent.hasValue()) << errorMessage(parent.error());
    // The identifiers in the frame are quoted, while the column list of the key is bare, as the
    // server prints a constraint. The comment on the table comes before those on columns, which
    // follow column order: b, then note. In C++ the doubled backslash is a single one in the text.
    EXPECT_EQ(*parent, "CREATE TABLE " + q +
                           ".\"parent\" (\n"
                           "    \"a\" integer NOT NULL,\n"
                           "    \"b\" integer NOT NULL,\n"
                           "    \"note\" text DEFAULT 'x'::text,\n"
                           "    CONSTRAINT \"parent_pkey\" PRIMARY KEY (a, b)\n"
                           ");\n\n"
                           "COMMENT ON TABLE " +
                           q + ".\"parent\" IS 'genitori';\n\n" + "COMMENT ON COLUMN " + q +
                           ".\"parent\".\"b\" IS 'back\\slash';\n\n" + "COMMENT ON COLUMN " + q +
                           ".\"parent\".\"note\" IS 'l''apostrofo';");

    auto child = session->definition(ref("child"));
    ASSERT_TRUE(child.hasValue());
    // The primary key comes before the foreign key, although child_parent_fk sorts first by name.
    // The closing bracket in the searched text shows that no further constraint follows.
    EXPECT_NE(child->find("    CONSTRAINT \"child_pkey\" PRIMARY KEY (id),\n"
                          "    CONSTRAINT \"child_parent_fk\" FOREIGN KEY (pa, pb) REFERENCES " +
                          schema + ".parent(a, b) ON DELETE CASCADE\n);"),
              std::string::npos)
        << *child;
    EXPECT_NE(child->find("\n\nCREATE INDEX child_lower_label ON " + schema + ".child USING btree (lower(label));"),
              std::string::npos)
        << *child;
    EXPECT_NE(child->find("\n\nCREATE UNIQUE INDEX child_label_pb ON "), std::string::npos);
    // The server makes this index itself for the PRIMARY KEY constraint. A script with both would
    // fail on the second, since the name would be taken.
    EXPECT_EQ(child->find("CREATE UNIQUE INDEX child_pkey"), std::string::npos) << "constraint indexes come once";

    auto odd = session->definition(ref("odd\"name"));
    ASSERT_TRUE(odd.hasValue()) << errorMessage(odd.error());
    EXPECT_EQ(*odd, "CREATE TABLE " + q + ".\"odd\"\"name\" (\n    \"x\" integer\n);");

    auto view = session->definition(ref("v", DBObjectKind::view));
    ASSERT_TRUE(view.hasValue());
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // query is left out of the comparison.
    EXPECT_EQ(view->rfind("CREATE OR REPLACE VIEW " + q + ".\"v\" AS\n SELECT", 0), 0u) << *view;
    auto materialized = session->definition(ref("mv", DBObjectKind::materializedView));
    ASSERT_TRUE(materialized.hasValue());
    EXPECT_EQ(*materialized, "CREATE MATERIALIZED VIEW " + q + ".\"mv\" AS\n SELECT 1 AS one;");

    auto ring = session->definition(ref("ring", DBObjectKind::sequence));
    ASSERT_TRUE(ring.hasValue());
    // The minimum and the cache were not given in the fixture and appear with the server's
    // defaults. CYCLE is written only for a sequence that cycles; plain_seq below has no such
    // line.
    EXPECT_EQ(*ring, "CREATE SEQUENCE " + q +
                         ".\"ring\"\n    AS bigint\n    START WITH 5\n    INCREMENT BY 2\n    MINVALUE 1\n"
                         "    MAXVALUE 100\n    CACHE 1\n    CYCLE;");
    auto plain = session->definition(ref("plain_seq", DBObjectKind::sequence));
    ASSERT_TRUE(plain.hasValue());
    EXPECT_EQ(*plain, "CREATE SEQUENCE " + q +
                          ".\"plain_seq\"\n    AS bigint\n    START WITH 1\n    INCREMENT BY 1\n    MINVALUE 1\n"
                          "    MAXVALUE 9223372036854775807\n    CACHE 1;");
    // A sequence that is not found is no error here: the definition is the bare statement with its
    // name.
    auto missing = session->definition(ref("no_such_seq", DBObjectKind::sequence));
    ASSERT_TRUE(missing.hasValue());
    EXPECT_EQ(*missing, "CREATE SEQUENCE " + q + ".\"no_such_seq\";");

    // The argument list picks one of the two overloads called add.
    auto overload = session->definition(ref("add(a text)", DBObjectKind::function));
    ASSERT_TRUE(overload.hasValue());
    EXPECT_EQ(overload->rfind("CREATE OR REPLACE FUNCTION " + schema + ".add(a text)", 0), 0u) << *overload;
    auto procedure = session->definition(ref("tidy()", DBObjectKind::procedure));
    ASSERT_TRUE(procedure.hasValue());
    EXPECT_EQ(procedure->rfind("CREATE OR REPLACE PROCEDURE " + schema + ".tidy()", 0), 0u) << *procedure;

    // With standard_conforming_strings off the comment literals escape their backslashes.
    ASSERT_TRUE(session->execute("SET standard_conforming_strings = off", std::nullopt).hasValue());
    auto escaped = session->definition(ref("parent"));
    ASSERT_TRUE(escaped.hasValue()) << errorMessage(escaped.error());
    // Each backslash of the C++ text is written twice, so this looks for two of them in the
    // definition, and the next line for a quote escaped by a backslash.
    EXPECT_NE(escaped->find("IS 'back\\\\slash';"), std::string::npos) << *escaped;
    EXPECT_NE(escaped->find("IS 'l\\'apostrofo';"), std::string::npos) << *escaped;
    ASSERT_TRUE(session->execute("SET standard_conforming_strings = on", std::nullopt).hasValue());
}

TEST(PostgresAdmin, StatementsRunAndProcessIdentifiersAreChecked)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto admin = openSuperuser();
    ASSERT_TRUE(admin);
    const SQLAdminSupport &support = admin->admin();
    EXPECT_EQ(support.processIDColumn, "pid");
    EXPECT_EQ(support.killStatement("4242"), "SELECT pg_catalog.pg_terminate_backend(4242)");
    EXPECT_EQ(support.cancelStatement("4242"), "SELECT pg_catalog.pg_cancel_backend(4242)");
    // The identifier goes into the statement text without quotes, so anything but a number must
    // give no statement at all. An expression that would yield a valid number on the server, as in
    // the next line, is refused too.
    EXPECT_FALSE(support.killStatement("1); DROP TABLE x; --"));
    EXPECT_FALSE(support.cancelStatement("pg_backend_pid()"));
    for (const auto &statement : {support.processList, support.users, support.databaseSizes, support.tableSizes,
                                  support.serverVariables, support.serverStatus}) {
        ASSERT_TRUE(statement);
        // At most 50 rows are asked for: the point is that each statement runs, not what it
        // returns.
        auto result = admin->execute(*statement, 50);
        EXPECT_TRUE(result.hasValue()) << *statement << ": " << errorMessage(result.error());
    }

    // Cancelling another session's statement through the page's statement.
    auto victim = openPostgres(postgresParameters());
    ASSERT_TRUE(victim);
    // Read before the long statement starts, because the session is busy from then on.
    std::string pid = firstText(*victim, "SELECT pg_backend_pid()");
    auto running = std::async(std::launch::async, [&] { return victim->execute("SELECT pg_sleep(30)", std::nullopt); });
    // Waits until the server reports the statement as active, for at least 4 seconds in all (200
    // rounds of 20 ms). A cancel sent to a backend that is still idle would stop nothing.
    for (int i = 0; i < 200; ++i) {
        if (firstText(*admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND state = 'active'") ==
            "1")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto processes = admin->execute(*support.processList, std::nullopt);
    ASSERT_TRUE(processes.hasValue());
    std::vector<std::size_t> rows;
    // Finds the victim's rows by the first column, as a user would select them on the page;
    // processIDs then turns the row numbers back into identifiers.
    for (std::size_t i = 0; i < processes->rows.size(); ++i)
        if (processes->rows[i][0].stringValue() == pid)
            rows.push_back(i);
    auto ids = support.processIDs(*processes, rows);
    ASSERT_EQ(ids, std::vector<std::string>{pid});
    EXPECT_EQ(firstText(*admin, *support.cancelStatement(ids[0])), "true");
    // Waits for the other thread to finish, so the session is no longer in use when it is closed
    // below.
    auto cancelled = running.get();
    ASSERT_FALSE(cancelled.hasValue());
    // 57014 is the server's code for a cancelled query.
    EXPECT_EQ(cancelled.error().databaseError()->code, "57014");
    victim->close();
    admin->close();
}

// Column names that hold a comma show whether the lists are read name by name: splitting a printed
// list at its commas would make three columns of "Id" and "a, b".
TEST_F(PostgresCatalog, IndexAndKeyColumnsKeepMixedCaseNamesAndCommas)
{
    const std::string s = "\"" + schema + "\"";
    for (const std::string &statement :
         {"CREATE TABLE " + s + ".\"Up\" (\"Id\" int, \"a, b\" int, PRIMARY KEY (\"Id\", \"a, b\"))",
          "CREATE TABLE " + s +
              ".down (\"Ref\" int, \"x, y\" int, CONSTRAINT \"Up, link\" FOREIGN KEY (\"x, y\", "
              "\"Ref\") REFERENCES " +
              s + ".\"Up\" (\"Id\", \"a, b\"))",
          "CREATE INDEX down_mixed ON " + s + ".down (\"Ref\", lower(\"x, y\"::text), \"x, y\")"}) {
        auto done = session->execute(statement, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << statement << ": " << errorMessage(done.error());
    }
    auto up = session->structure(ref("Up"));
    ASSERT_TRUE(up.hasValue()) << errorMessage(up.error());
    ASSERT_EQ(up->indexes.size(), 1u);
    EXPECT_EQ(up->indexes[0], (IndexInfo{"Up_pkey", {"Id", "a, b"}, true, true, "btree"}));
    auto down = session->structure(ref("down"));
    ASSERT_TRUE(down.hasValue()) << errorMessage(down.error());
    // PostgreSQL makes no index for the referring side of a foreign key, so down_mixed is the only
    // one.
    ASSERT_EQ(down->indexes.size(), 1u);
    EXPECT_EQ(down->indexes[0].name, "down_mixed");
    // A plain column by its name, an expression as the server writes it.
    EXPECT_EQ(down->indexes[0].columns, (std::vector<std::string>{"Ref", "lower(\"x, y\"::text)", "x, y"}));
    ASSERT_EQ(down->foreignKeys.size(), 1u);
    // The columns keep the order of the constraint, not of the table, and pair up by position: "x,
    // y" refers to "Id" and "Ref" to "a, b".
    EXPECT_EQ(down->foreignKeys[0],
              (ForeignKeyInfo{"Up, link", {"x, y", "Ref"}, schema, "Up", {"Id", "a, b"}, "NO ACTION", "NO ACTION"}));
}

// A database that refuses the user leaves its size empty; the pages over all databases still run
// for a user who is not the superuser.
TEST(PostgresAdmin, SizesPagesRunBesideADatabaseThatRefusesTheUser)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto superuser = openSuperuser();
    ASSERT_TRUE(superuser);
    const std::string locked = uniqueName("pgsizelock");
    ASSERT_TRUE(superuser->execute("CREATE DATABASE \"" + locked + "\"", std::nullopt).hasValue());
    // A new database lets PUBLIC connect by default. Once that is revoked, an ordinary user is
    // refused, while the superuser is not held by it.
    ASSERT_TRUE(
        superuser->execute("REVOKE CONNECT ON DATABASE \"" + locked + "\" FROM PUBLIC", std::nullopt).hasValue());
    auto user = openPostgres(postgresParameters());
    ASSERT_TRUE(user);
    const SQLAdminSupport &support = user->admin();
    auto sizes = user->execute(*support.databaseSizes, std::nullopt);
    ASSERT_TRUE(sizes.hasValue()) << errorMessage(sizes.error());
    bool listed = false;
    // Looks for the locked database by name: it must still be listed, with both of its size
    // columns null, rather than be missing or make the statement fail.
    for (const auto &row : sizes->rows)
        if (row[0].stringValue() == locked) {
            listed = true;
            EXPECT_TRUE(row[1].isNull());
            EXPECT_TRUE(row[2].isNull());
        }
    EXPECT_TRUE(listed);
    // The next line reads the first row, so an empty result has to stop the test here.
    ASSERT_FALSE(sizes->rows.empty());
    EXPECT_FALSE(sizes->rows[0][2].isNull()) << "the readable sizes come first";
    auto status = user->execute(*support.serverStatus, std::nullopt);
    EXPECT_TRUE(status.hasValue()) << errorMessage(status.error());
    EXPECT_TRUE(superuser->execute("DROP DATABASE \"" + locked + "\"", std::nullopt).hasValue());
}

TEST_F(PostgresCatalog, ReadsBehindALockAreBoundedCancellableAndDoNotHoldUpClose)
{
    auto admin = openSuperuser();
    ASSERT_TRUE(admin);
    const std::string view = "\"" + schema + "\".v";
    // SET LOCAL holds only until the transaction ends, so it has to follow BEGIN. It bounds the
    // superuser's own wait for the lock below, not that of the reads.
    for (const char *statement : {"BEGIN", "SET LOCAL lock_timeout = '60s'"})
        ASSERT_TRUE(admin->execute(statement, std::nullopt).hasValue());
    // This mode conflicts with every other lock, even that of a plain read, and is held until the
    // ROLLBACK at the end. All the reads of the view below therefore wait on it.
    ASSERT_TRUE(admin->execute("LOCK TABLE " + view + " IN ACCESS EXCLUSIVE MODE", std::nullopt).hasValue());
    using Clock = std::chrono::steady_clock;

    // Bounded: the read is cancelled on the server once its time is up.
    session->setCatalogTimeout(std::chrono::milliseconds(800));
    auto start = Clock::now();
    auto bounded = session->definition(ref("v", DBObjectKind::view));
    ASSERT_FALSE(bounded.hasValue()) << "the lock did not hold the read";
    // Running out of time has a text of its own, whereas the cancel further down keeps the
    // server's error and its code.
    EXPECT_EQ(errorMessage(bounded.error()), catalogReadTimedOutText);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    // The timed-out read must leave the connection in step, ready for the next statement.
    EXPECT_EQ(firstText(*session, "SELECT 'usable'"), "usable");

    // Cancellable like a statement.
    session->setCatalogTimeout(std::chrono::seconds(120));
    // Polls until the session's read waits for the lock on the server.
    const std::string pid = firstText(*session, "SELECT pg_backend_pid()");
    // Asks through the superuser's session, because the one under test is busy waiting. It gives
    // up after 30 seconds and returns false, which fails the test rather than letting it hang.
    const auto waitForTheLock = [&] {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (firstText(*admin, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND pid = " +
                                     pid) != "1")
            if (Clock::now() >= deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;
    };
    start = Clock::now();
    auto waiting = std::async(std::launch::async, [&] { return session->definition(ref("v", DBObjectKind::view)); });
    // Cancelling before the read has reached the server would test nothing, so the wait for the
    // lock comes first.
    ASSERT_TRUE(waitForTheLock());
    session->cancel();
    auto cancelled = waiting.get();
    ASSERT_FALSE(cancelled.hasValue());
    ASSERT_TRUE(cancelled.error().databaseError()) << errorMessage(cancelled.error());
    EXPECT_EQ(cancelled.error().databaseError()->code, "57014");
    // The catalogue timeout is 120 seconds by now, so an end within 10 can only come from the
    // cancel.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

    // close() does not queue behind it.
    start = Clock::now();
    // Futures from std::async wait for their task when destroyed, so a read that never ended would
    // hang the test here rather than outlive it.
    std::vector<std::future<SessionResult<std::string>>> reads;
    for (int i = 0; i < 3; ++i)
        reads.push_back(
            std::async(std::launch::async, [&] { return session->definition(ref("v", DBObjectKind::view)); }));
    ASSERT_TRUE(waitForTheLock());
    // The lock is still held at this point, so close() can return in time only by ending the
    // waiting read, not by waiting for it.
    session->close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "close() waited behind the reads";
    // All three must end with an error: the one waiting on the server and any still waiting for
    // their turn.
    for (auto &read : reads)
        EXPECT_FALSE(read.get().hasValue());
    // Releases the lock only after every read has ended, so none of them can have succeeded by
    // getting it.
    ASSERT_TRUE(admin->execute("ROLLBACK", std::nullopt).hasValue());
    admin->close();
}
