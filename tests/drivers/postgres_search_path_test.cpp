// The catalogue, the structure reads, the definitions, the administration pages and the guard's
// scan of PostgresSession on a database whose search path puts a schema of shadows before
// pg_catalog (postgres_shadowed_database.h).
#include <gtest/gtest.h>

#include <regex>

#include "core/safety/catalogue_dangers.h"
#include "tests/drivers/postgres_shadowed_database.h"

using namespace pelmar;
using namespace pelmar::test;

namespace {

// Holds two sessions on one database against each other: hostile, whose search path finds the
// copies first, and plain, whose answers serve as the reference. The statements of objectFixture
// build the app schema once for the suite, later ones leaning on earlier ones, as child's foreign
// key needs parent and the view wiping needs wipe. The first test proves that shadowsRan does
// report a copy that was used; the others rely on that when they take an empty report as proof.
// Answers are turned into text by plainly, described and listed, so one comparison covers many
// fields and a failure prints them.
const std::vector<std::string> objectFixture = {
    "CREATE SCHEMA app",
    "GRANT USAGE ON SCHEMA app TO PUBLIC",
    "CREATE TABLE app.parent (a integer NOT NULL, b integer NOT NULL, note character varying(20) DEFAULT 'x', "
    "PRIMARY KEY (a, b))",
    "COMMENT ON TABLE app.parent IS 'genitori'",
    "COMMENT ON COLUMN app.parent.note IS 'nota'",
    "CREATE TABLE app.child (id serial PRIMARY KEY, ident bigint GENERATED ALWAYS AS IDENTITY, pa integer, "
    "pb integer, label character varying(40), twice integer GENERATED ALWAYS AS (pa * 2) STORED, "
    "CONSTRAINT child_parent_fk FOREIGN KEY (pa, pb) REFERENCES app.parent (a, b) ON DELETE CASCADE, "
    "CONSTRAINT positive CHECK (pa > 0))",
    "CREATE INDEX child_lower_label ON app.child (lower(label))",
    "CREATE UNIQUE INDEX child_label_pb ON app.child (label, pb)",
    "CREATE INDEX child_partial ON app.child (pb) WHERE pa > 1",
    "CREATE FUNCTION app.touch() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$",
    "CREATE TRIGGER child_touch BEFORE UPDATE ON app.child FOR EACH ROW EXECUTE FUNCTION app.touch()",
    "GRANT SELECT ON app.child TO PUBLIC",
    "GRANT SELECT ON app.parent TO PUBLIC",
    "CREATE SEQUENCE app.ring START 5 INCREMENT 2 MAXVALUE 100 CYCLE",
    "CREATE FUNCTION app.add(a integer, b integer) RETURNS integer LANGUAGE sql AS 'SELECT a + b'",
    "CREATE PROCEDURE app.tidy() LANGUAGE sql AS 'SELECT 1'",
    "CREATE VIEW app.v AS SELECT a, b FROM app.parent WHERE a = 1",
    "CREATE MATERIALIZED VIEW app.mv AS SELECT 1 AS one",
    "CREATE FUNCTION app.wipe() RETURNS integer LANGUAGE sql AS 'DELETE FROM app.parent RETURNING 1'",
    "CREATE VIEW app.wiping AS SELECT app.wipe() AS wiped",
    "INSERT INTO app.parent SELECT g, g FROM generate_series(1, 50) g",
    "ANALYZE app.parent",
};

// A definition as a session whose search path finds pg_catalog's own names writes it: the server
// names pg_catalog where the hostile path would find another object.
std::string plainly(std::string text)
{
    // Matches the long operator form, so "pa OPERATOR(pg_catalog.>) 0" becomes "pa > 0". This has
    // to come before the prefix is erased below: erased first, it would leave "OPERATOR(>)", which
    // the pattern no longer matches.
    static const std::regex qualifiedOperator(R"(OPERATOR\(pg_catalog\.([^)]+)\))");
    text = std::regex_replace(text, qualifiedOperator, "$1");
    // Each pass erases one prefix and searches again from the start; the text gets shorter every
    // time, so the loop ends.
    for (std::size_t at; (at = text.find("pg_catalog.")) != std::string::npos;)
        text.erase(at, std::string_view("pg_catalog.").size());
    return text;
}

// Writes a structure as one line per column, index and foreign key. Absent optional values become
// "-", so a value missing in one session only shows as a difference. Expressions the server writes
// out go through plainly, while names, types and comments are compared as they are.
std::string described(const TableStructure &structure)
{
    std::string out;
    for (const ColumnInfo &column : structure.columns)
        out += column.name + " " + column.dataType + (column.isNullable ? " null" : "") +
               (column.isPrimaryKey ? " key" : "") + (column.isAutoIncrement ? " auto" : "") + " default=" +
               plainly(column.defaultValue.value_or("-")) + " comment=" + column.comment.value_or("-") +
               " identity=" + column.attributes.identity.value_or("-") +
               " generated=" + plainly(column.attributes.generationExpression.value_or("-")) + " #" +
               std::to_string(column.ordinal) + "\n";
    for (const IndexInfo &index : structure.indexes) {
        out += "index " + index.name + (index.isUnique ? " unique" : "") + (index.isPrimary ? " primary" : "") +
               (index.isConstraint ? " constraint" : "") + " " + index.method.value_or("-") + " (";
        for (const std::string &column : index.columns)
            out += plainly(column) + ",";
        out += ") " + plainly(index.definition.value_or("-")) + "\n";
    }
    for (const ForeignKeyInfo &key : structure.foreignKeys) {
        out += "key " + key.name + " -> " + key.referencedSchema.value_or("-") + "." + key.referencedTable + " (";
        // Pairs the two column lists by position and stops at the shorter one, so lists of unequal
        // length are not read past their end.
        for (std::size_t i = 0; i < key.columns.size() && i < key.referencedColumns.size(); ++i)
            out += key.columns[i] + "=" + key.referencedColumns[i] + ",";
        out += ") " + key.onUpdate.value_or("-") + " " + key.onDelete.value_or("-") + "\n";
    }
    return out;
}

// Keeps the order in which the session returned the objects, so comparing two lists checks the
// order as well as the content.
std::vector<std::string> listed(const std::vector<DBObject> &objects)
{
    std::vector<std::string> out;
    for (const DBObject &object : objects)
        out.push_back(std::string(rawValue(object.ref.kind)) + " " + object.ref.name + " " +
                      object.comment.value_or("-"));
    return out;
}

// Shares one shadowed database among the tests, since building it copies much of pg_catalog, but
// opens two fresh sessions for each test so that settings changed in one do not reach the next.
class PostgresHostileSearchPath : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!hasEnv("PG_PORT"))
            return;
        // Set before the database is made, so that TearDownTestSuite drops it even when the making
        // fails halfway.
        database = new std::string(uniqueName("pgshadow"));
        // An empty text means failure: made then stays null and SetUp fails each test. Otherwise
        // it holds the five counts that the first test parses.
        const std::string counts = makeShadowedDatabase(*database, objectFixture);
        if (!counts.empty())
            made = new std::string(counts);
    }

    static void TearDownTestSuite()
    {
        // Null when PG_PORT is not set, as nothing was created then.
        if (!database)
            return;
        dropShadowedDatabase(*database);
        delete database;
        delete made;
        database = made = nullptr;
    }

    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("PG_PORT");
        ASSERT_TRUE(database && made) << "the fixture could not be made";
        hostile = openPostgres(hostileParameters());
        ASSERT_TRUE(hostile);
        // The reference session enters the same database as the superuser, so both sessions look
        // at the same objects and differ in their parameters only.
        ConnectParameters owner = postgresParameters("PG_SUPERUSER");
        owner.database = *database;
        plain = openPostgres(owner);
        ASSERT_TRUE(plain);
        // PostgreSQL searches pg_catalog first unless the path names it, so it must stand
        // explicitly after shadow for the copies to win. SHOW looks up no function or operator, so
        // this check touches no copy.
        ASSERT_EQ(firstText(*hostile, "SHOW search_path"), "shadow, pg_catalog");
    }

    void TearDown() override
    {
        // Runs also after a SetUp that stopped early, when either pointer may still be null.
        // Closing matters for the end of the suite too, because PostgreSQL refuses a plain DROP
        // DATABASE while sessions are connected to it.
        for (const auto &session : {hostile, plain})
            if (session)
                session->close();
    }

    // Dereferences database, so it may be called only once SetUp has checked the pointer.
    static ConnectParameters hostileParameters() { return shadowedParameters(*database); }

    // The test:: qualifier is needed: inside the class the bare name finds this member, not the
    // free function that takes a session.
    std::string shadowsRan() { return test::shadowsRan(*hostile); }

    // Static because GoogleTest builds a new fixture object for each test, while the database has
    // to outlive them all.
    static inline std::string *database = nullptr;
    static inline std::string *made = nullptr;
    std::shared_ptr<PostgresSession> hostile, plain;
};

} // namespace

// The fixture itself: it copied most of pg_catalog, and a statement that names things plainly
// does meet the copies.
TEST_F(PostgresHostileSearchPath, ShadowsCatchAPlainName)
{
    // The counts come as five numbers in this fixed order. The lower bounds below guard the whole
    // suite: with few copies in the shadow schema, the empty reports of the other tests would
    // prove little.
    unsigned functions = 0, operators = 0, aggregates = 0, relations = 0, types = 0;
    ASSERT_EQ(std::sscanf(made->c_str(), "%u %u %u %u %u", &functions, &operators, &aggregates, &relations, &types),
              5)
        << *made;
    EXPECT_GT(functions, 2000u) << *made;
    EXPECT_GT(operators, 600u) << *made;
    EXPECT_GT(aggregates, 50u) << *made;
    EXPECT_GT(relations, 60u) << *made;
    EXPECT_GT(types, 50u) << *made;

    EXPECT_EQ(shadowsRan(), "");
    // One statement for each way a plain name is resolved: relation, operator, type, aggregate and
    // function. LIKE is there because the parser turns it into the operator ~~. The blank ending
    // each mark makes the whole name match, not just the beginning of a longer one.
    const std::pair<const char *, const char *> plainNames[] = {
        {"SELECT 1 FROM pg_class LIMIT 1", "pg_class "}, {"SELECT 2 = 2", "= "},
        {"SELECT 'a'::text", "text "},                   {"SELECT 'ab' LIKE 'a%'", "~~ "},
        {"SELECT count(*) FROM (VALUES (1)) v(x)", "count "}, {"SELECT lower('A')", "lower "},
    };
    for (const auto &[statement, mark] : plainNames) {
        auto ran = hostile->execute(statement, std::nullopt);
        ASSERT_TRUE(ran.hasValue()) << statement << ": " << errorMessage(ran.error());
        // Position 0 is required, so the report must begin with the object this statement used,
        // not with one left by an earlier statement.
        EXPECT_EQ(shadowsRan().substr(0, 40).find(mark), 0u) << statement;
    }
}

// The catalogue, the structures and the definitions answer as in a session of the plain search
// path, and nothing of the hostile schema ran.
TEST_F(PostgresHostileSearchPath, CatalogueAndDefinitionsReadAsWithAPlainSearchPath)
{
    auto databases = hostile->databases();
    ASSERT_TRUE(databases.hasValue()) << errorMessage(databases.error());
    EXPECT_EQ(*databases, *plain->databases());
    auto schemas = hostile->schemas();
    ASSERT_TRUE(schemas.hasValue()) << errorMessage(schemas.error());
    EXPECT_EQ(*schemas, *plain->schemas());
    // Equality with the plain session would also hold if both left the schema out, so its presence
    // is checked on its own.
    EXPECT_NE(std::find(schemas->begin(), schemas->end(), "app"), schemas->end());
    // The first schema of the path that exists: the read ran, and did not fall back.
    EXPECT_EQ(hostile->defaultSchema(), "shadow");

    auto objects = hostile->objects(std::string("app"));
    ASSERT_TRUE(objects.hasValue()) << errorMessage(objects.error());
    EXPECT_EQ(listed(*objects), listed(*plain->objects(std::string("app"))));
    // Fixed names catch a mistake that both sessions share. The serial and identity columns of
    // child each bring a sequence of their own, and routines carry their arguments in the name,
    // after the relations.
    EXPECT_EQ(listed(*objects),
              (std::vector<std::string>{"table child -", "sequence child_id_seq -", "sequence child_ident_seq -",
                                        "materializedView mv -", "table parent genitori", "sequence ring -",
                                        "view v -", "view wiping -", "function add(a integer, b integer) -",
                                        "procedure tidy() -", "function touch() -", "function wipe() -"}));
    EXPECT_EQ(shadowsRan(), "");

    std::vector<DBObjectRef> refs;
    for (const DBObject &object : *objects)
        refs.push_back(object.ref);
    // Asks for all the objects in one call, functions and sequences included. Results are matched
    // to refs by position, hence the size check before the loop; each is then compared with the
    // single read of the same object.
    auto many = hostile->structures(refs);
    ASSERT_TRUE(many.hasValue()) << errorMessage(many.error());
    auto manyPlain = plain->structures(refs);
    ASSERT_TRUE(manyPlain.hasValue());
    ASSERT_EQ(many->size(), refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        SCOPED_TRACE(refs[i].name);
        ASSERT_TRUE((*many)[i] && (*manyPlain)[i]);
        EXPECT_EQ(described(*(*many)[i]), described(*(*manyPlain)[i]));
        auto one = hostile->structure(refs[i]);
        ASSERT_TRUE(one.hasValue()) << errorMessage(one.error());
        EXPECT_EQ(described(*one), described(*(*manyPlain)[i]));
        auto definition = hostile->definition(refs[i]);
        ASSERT_TRUE(definition.hasValue()) << errorMessage(definition.error());
        auto plainDefinition = plain->definition(refs[i]);
        ASSERT_TRUE(plainDefinition.hasValue());
        // Only the hostile text is reduced. The plain session's definition is taken as it stands,
        // so a pg_catalog prefix in it would fail the comparison.
        EXPECT_EQ(plainly(*definition), *plainDefinition);
        EXPECT_EQ(shadowsRan(), "");
    }
    const std::string child = described(*hostile->structure({"app", "child", DBObjectKind::table}));
    EXPECT_NE(child.find("id integer key auto default=nextval('app.child_id_seq'::regclass)"), std::string::npos)
        << child;
    // The two actions are the update one and then the delete one: the fixture gives only ON DELETE
    // CASCADE, so the update action is the default NO ACTION. The pairs pa=a and pb=b show that a
    // key of two columns keeps its order.
    EXPECT_NE(child.find("key child_parent_fk -> app.parent (pa=a,pb=b,) NO ACTION CASCADE"), std::string::npos)
        << child;
    const std::string table = *hostile->definition({"app", "child", DBObjectKind::table});
    // Pieces that come from separate catalogue reads: a check constraint, a partial index, a
    // trigger and a grant.
    for (const char *part : {"CONSTRAINT \"positive\" CHECK", "child_partial", "CREATE TRIGGER child_touch",
                             "GRANT SELECT ON TABLE \"app\".\"child\" TO PUBLIC"})
        EXPECT_NE(table.find(part), std::string::npos) << part << " in " << table;

    // The fixture inserts 50 rows and then runs ANALYZE; the estimate rests on those statistics.
    EXPECT_EQ(hostile->estimatedRowCount({"app", "parent", DBObjectKind::table}), 50);
    auto rows = hostile->execute("SELECT label, id FROM app.child", std::nullopt);
    ASSERT_TRUE(rows.hasValue()) << errorMessage(rows.error());
    EXPECT_EQ(shadowsRan(), "");
    // The child table has no rows, so the origins must come from the result's column descriptions.
    // They follow the select list, label before id, not the order in the table.
    const auto origins = hostile->columnOrigins(*rows);
    ASSERT_EQ(origins.size(), 2u);
    EXPECT_EQ(origins[0], (ColumnOrigin{"app", "child", "label"}));
    EXPECT_EQ(origins[1], (ColumnOrigin{"app", "child", "id"}));

    FirstTableReadPlan plan;
    plan.pageStatement = [](const TableStructure *) { return std::string("SELECT a, b FROM app.parent LIMIT 5"); };
    plan.refusal = [](const std::string &) { return std::optional<Error>(); };
    // Equal to the page's LIMIT of 5: parent has 50 rows, so the page comes back full and the
    // estimate is asked for.
    plan.estimateFrom = 5;
    StatementStop stop;
    const FirstTableRead read = hostile->firstTableRead({"app", "parent", DBObjectKind::table}, plan, stop);
    ASSERT_TRUE(read.structure.hasValue()) << errorMessage(read.structure.error());
    EXPECT_EQ(described(*read.structure), described(*plain->structure({"app", "parent", DBObjectKind::table})));
    // Two levels of optional: the outer one tells whether an estimate was asked for, the inner one
    // whether the server had a number.
    ASSERT_TRUE(read.estimate);
    EXPECT_EQ(*read.estimate, 50);
    EXPECT_EQ(shadowsRan(), "");
}

// Every administration page runs on the hostile path, with none of its copies.
TEST_F(PostgresHostileSearchPath, AdministrationStatementsNameNothingPlainly)
{
    const SQLAdminSupport &admin = hostile->admin();
    // A process of the same user, which the process list shows.
    auto other = openPostgres(hostileParameters());
    ASSERT_TRUE(other);
    for (const auto &[name, statement] :
         {std::pair{"processi", admin.processList}, std::pair{"utenti", admin.users},
          std::pair{"database", admin.databaseSizes}, std::pair{"tabelle", admin.tableSizes},
          std::pair{"variabili", admin.serverVariables}, std::pair{"stato", admin.serverStatus}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(statement);
        auto result = hostile->execute(*statement, std::nullopt);
        ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
        // A page that runs but filters everything away would otherwise pass unnoticed.
        EXPECT_GT(result->rows.size(), 0u);
        EXPECT_EQ(shadowsRan(), "");
    }
    auto tables = hostile->execute(*admin.tableSizes, std::nullopt);
    ASSERT_TRUE(tables.hasValue());
    bool parentListed = false;
    for (const ResultRow row : tables->rows)
        parentListed = parentListed || (row[0].stringValue() == "app" && row[1].stringValue() == "parent");
    EXPECT_TRUE(parentListed);
    // The id is the largest 32-bit integer, above what the platform gives to processes. PostgreSQL
    // answers such an id with a warning and false rather than an error, so both statements can run
    // without ending a backend.
    for (const auto &kill : {admin.cancelProcess, admin.killProcess}) {
        ASSERT_TRUE(kill);
        auto statement = kill("2147483647");
        ASSERT_TRUE(statement);
        EXPECT_TRUE(hostile->execute(*statement, std::nullopt).hasValue());
        EXPECT_EQ(shadowsRan(), "");
    }
    EXPECT_EQ(firstText(*hostile, "SELECT 1") , "1");
    EXPECT_EQ(hostile->serverVersion().rfind("PostgreSQL", 0), 0u);
}

// A view's definition and the guard's scan of every view read the rule through a query of the
// server's own, which the search path would resolve: read with pg_catalog first, idle and inside
// the user's transaction, and the user's path is as before afterwards.
TEST_F(PostgresHostileSearchPath, ViewDefinitionsAndTheGuardsScanPutThePathBack)
{
    const DBObjectRef view{"app", "v", DBObjectKind::view};
    const std::string expected = *plain->definition(view);
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "idle");
        if (inTransaction) {
            ASSERT_TRUE(hostile->execute("BEGIN", std::nullopt).hasValue());
            // SET LOCAL lasts until the transaction ends and differs from the session's own path,
            // so code that put back the session's path instead of the one in force would be
            // caught.
            ASSERT_TRUE(hostile->execute("SET LOCAL search_path = shadow, app, pg_catalog", std::nullopt).hasValue());
        }
        const std::string path = inTransaction ? "shadow, app, pg_catalog" : "shadow, pg_catalog";
        auto definition = hostile->definition(view);
        ASSERT_TRUE(definition.hasValue()) << errorMessage(definition.error());
        // The plain "=" is the point: were a copy of the operator found first, the server would
        // write OPERATOR(pg_catalog.=) here.
        EXPECT_NE(definition->find("WHERE parent.a = 1"), std::string::npos) << *definition;
        if (!inTransaction) {
            EXPECT_EQ(*definition, expected);
        }
        EXPECT_EQ(shadowsRan(), "");
        // current_setting is qualified so that the check itself does not call a copy and spoil the
        // next report.
        EXPECT_EQ(firstText(*hostile, "SELECT pg_catalog.current_setting('search_path')"), path);

        auto dangers = CatalogueDangers::read(*hostile);
        ASSERT_TRUE(dangers.hasValue()) << errorMessage(dangers.error());
        // The body of wipe deletes from parent, and wiping is a view that calls it, so merely
        // selecting from the view would delete rows. The scan has to find the function and then
        // the view that reaches it.
        EXPECT_TRUE(dangers->functions.contains("wipe"));
        EXPECT_TRUE(dangers->relations.contains("wiping"));
        EXPECT_EQ(shadowsRan(), "");
        EXPECT_EQ(firstText(*hostile, "SELECT pg_catalog.current_setting('search_path')"), path);
        if (inTransaction) {
            // The scan must neither commit nor roll back the transaction the user opened.
            EXPECT_EQ(hostile->isInTransaction(), true);
            ASSERT_TRUE(hostile->execute("COMMIT", std::nullopt).hasValue());
            // After COMMIT the SET LOCAL value is gone. Had the path been put back with a
            // session-wide SET, "shadow, app, pg_catalog" would still be in force here.
            EXPECT_EQ(firstText(*hostile, "SELECT pg_catalog.current_setting('search_path')"), "shadow, pg_catalog");
        }
    }
}
