// The object tree against the real catalogue of PostgreSQL, MariaDB and SQLite: its groups,
// filter and pins, the menu of an object, and its writes (drop, empty, rename, copy), each checked
// afterwards with the server's own client (psql, mariadb, sqlite3). DROP FUNCTION is built from the
// routine's catalogue values, so that only the chosen overload goes; every write passes the write
// guard (read-only refuses, production asks); a table's safety copy is noted in the confirmation and
// made before the statement, whose run a failed copy stops.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <atomic>
#include <filesystem>

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/object_tree_model.h"
#include "app/table_browser/object_tree_statements.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/workspace/write_guard.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_shadowed_database.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/qt_wait.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

// Runs a client program with its arguments as a list (no shell) and answers its standard output.
std::string client(const QString &program, const QStringList &arguments, const char *passwordVariable = nullptr)
{
    // The call blocks: the program gets up to 20 seconds to end, then its exit code is checked and
    // its output handed back as one string.
    QProcess process;
    // The password travels in the child's environment and not in the argument list, where a
    // process listing would show it. A caller that names no variable, as sqliteCLI does, leaves
    // the child with the inherited environment.
    if (passwordVariable) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(passwordVariable), QString::fromStdString(env("PASSWORD")));
        process.setProcessEnvironment(environment);
    }
    process.start(program, arguments);
    process.waitForFinished(20000);
    // EXPECT and not ASSERT, because a fatal assertion may stand only in a function returning
    // void. The test therefore goes on after a failed client, and its next comparison is made with
    // whatever was printed.
    EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << process.readAllStandardError().toStdString();
    // Trimming takes off the newline that ends the client's output, so that a count compares equal
    // to a plain "3".
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed().toStdString();
}

// Runs as the superuser in a process of its own, so it sees only what the tree's sessions have
// committed. -X keeps a personal startup file from changing the output; -At prints bare rows with
// no header or padding, which the tests compare as text.
std::string psql(const std::string &sql)
{
    return client("psql", {"-X", "-At", "-h", QString::fromStdString(env("PG_HOST")), "-p",
                           QString::fromStdString(env("PG_PORT")), "-U", QString::fromStdString(env("PG_SUPERUSER")),
                           "-d", QString::fromStdString(env("PG_DB")), "-c", QString::fromStdString(sql)},
                  "PGPASSWORD");
}

// --no-defaults must be the first argument or the client rejects it; it keeps option files from
// changing the run. -N leaves out the column names and -B prints plain rows, so a single value
// comes back alone.
std::string mariadb(const std::string &sql)
{
    return client("mariadb", {"--no-defaults", "-N", "-B", "-u", QString::fromStdString(env("MYSQL_ROOT_USER")), "-S",
                              QString::fromStdString(env("MYSQL_SOCKET")), QString::fromStdString(env("MYSQL_DB")),
                              "-e", QString::fromStdString(sql)},
                  "MYSQL_PWD");
}

// Opens the file on its own connection, so it reads what the session under test has committed. The
// tests also use it to make the file before a session opens it, and to run the shell's dot
// commands, such as .schema and .backup.
std::string sqliteCLI(const std::string &file, const std::string &sql)
{
    return client("sqlite3", {QString::fromStdString(file), QString::fromStdString(sql)});
}

// Builds the expected SQL with the dialect's own quoting: a double quote inside a name is doubled
// and the whole put in quotes, so cal"c becomes "cal""c".
std::string pgQuoted(const std::string &name)
{
    return SQLDialect(SQLFlavor::postgresql).quoteIdentifier(name);
}

// One object tree with all it needs, built the same way for each engine. The order of the fields
// matters: they are destroyed from last to first, so the tree goes before the workspace and the
// guard it was given, and these go before the settings and their folder.
struct Tree {
    QTemporaryDir home;
    std::unique_ptr<SettingsStore> settings;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<ObjectTreeModel> tree;
    // Empty until a run ends, then holds whether it succeeded. It has to be reset before each run,
    // or a wait would end at once on the result of the run before.
    std::optional<bool> finished;

    // The workspace takes two sessions, one for its work and one for browsing; the SQLite tests
    // hand over the same session twice. The defaults describe a writable development connection
    // without real table tabs.
    Tree(std::shared_ptr<SQLSession> session, std::shared_ptr<SQLSession> browser, DatabaseEngine engine,
         ConnectionEnvironment environment = ConnectionEnvironment::development, bool readOnly = false,
         bool tableTabs = false)
    {
        // The settings file lies in the harness's temporary folder, so nothing stored by one test
        // reaches another or the settings of the person running it.
        settings = std::make_unique<SettingsStore>(std::filesystem::path(home.path().toStdString()) / "settings.json");
        profile.id = Uuid::random();
        profile.name = "Prove";
        profile.engine = engine;
        profile.environment = environment;
        profile.isReadOnly = readOnly;
        guard = std::make_unique<WriteGuard>(profile, *settings);
        SQLWorkspaceModel::Services services;
        // The factory gets the guard as a plain pointer. That holds because the guard is declared
        // before the workspace, which owns the services, and so is destroyed after it.
        if (tableTabs) {
            WriteGuard *writeGuard = guard.get();
            services.tableTabs =
                std::make_shared<TableModelTabFactory>([writeGuard] { return writeGuard; }, *settings);
        }
        workspace = std::make_unique<SQLWorkspaceModel>(std::move(session), std::move(browser), profile, *settings,
                                                        std::move(services));
        tree = std::make_unique<ObjectTreeModel>(*workspace, guard.get());
        // The handler keeps the address of this harness, so a Tree has to stay where it was built
        // and must not be moved.
        QObject::connect(tree.get(), &ObjectTreeModel::runFinished, [this](bool ok) { finished = ok; });
    }

    // Looks through the whole loaded catalogue, not the filtered groups. For a PostgreSQL function
    // the name includes its arguments, as in zero(). The answer is a copy and stays usable after a
    // reload. Where a test dereferences it directly, the object has to be there.
    std::optional<DBObject> named(const std::string &name) const
    {
        for (const DBObject &object : workspace->objects())
            if (object.ref.name == name)
                return object;
        return std::nullopt;
    }
    // For names whose end is awkward to write out, such as an overload whose argument type carries
    // the random schema name. The first match wins, so the prefix must be long enough to tell
    // overloads apart.
    std::optional<DBObject> startingWith(const std::string &prefix) const
    {
        for (const DBObject &object : workspace->objects())
            if (object.ref.name.starts_with(prefix))
                return object;
        return std::nullopt;
    }
    // Writes each group as one line, the kind and then its names in the order shown, for example
    // "table: counted t". It reads the tree's own groups, so a filter in force shows here, and a
    // group without matches must be missing altogether.
    std::vector<std::string> groupNames() const
    {
        std::vector<std::string> out;
        for (const ObjectTreeGroup &group : tree->groups()) {
            std::string line = std::string(rawValue(group.kind)) + ":";
            for (const DBObject &object : group.objects)
                line += " " + object.ref.name;
            out.push_back(line);
        }
        return out;
    }
    // Lists disabled entries too: the texts tell what is offered, and whether an entry can be used
    // is checked separately on the entry itself.
    std::vector<QString> menuTexts(const DBObject &object) const
    {
        std::vector<QString> out;
        for (const ObjectMenuEntry &entry : tree->menu(object))
            out.push_back(entry.text);
        return out;
    }
    // Gives the text only when the confirmation holds exactly one statement. With no confirmation
    // yet, or with several statements, it is empty, which lets a test poll it while the tree is
    // still reading the catalogue.
    std::string statement() const
    {
        return tree->confirmation() && tree->confirmation()->statements.size() == 1
                   ? tree->confirmation()->statements.front()
                   : std::string();
    }
};

// The schema argument must be an optional: an empty one loads the catalogue and leaves the current
// schema as it is. The callbacks write to a local flag by reference, so each wait has to end
// before the block does. The flag is lowered again before the schema is chosen, else the second
// wait would pass on the first load.
#define LOAD(harness, schema)                                                                     \
    do {                                                                                           \
        bool loaded = false;                                                                       \
        (harness).workspace->loadCatalog([&] { loaded = true; });                                  \
        PELMAR_WAIT_UNTIL(loaded, 20000);                                                          \
        if (schema) {                                                                              \
            loaded = false;                                                                        \
            (harness).workspace->selectSchema(schema, [&] { loaded = true; });                     \
            PELMAR_WAIT_UNTIL(loaded, 20000);                                                      \
        }                                                                                          \
    } while (false)

// Runs the confirmation on screen and waits for the run's end.
#define RUN_CONFIRMED(harness, expected)                                                          \
    do {                                                                                           \
        ASSERT_TRUE((harness).tree->confirmation());                                               \
        (harness).finished.reset();                                                                \
        (harness).tree->run(*(harness).tree->confirmation());                                      \
        (harness).tree->dismissConfirmation();                                                     \
        PELMAR_WAIT_UNTIL((harness).finished, 20000);                                              \
        EXPECT_EQ(*(harness).finished, expected)                                                   \
            << (harness).workspace->catalogError().value_or(QString()).toStdString();              \
    } while (false)

// A schema filled with names that break careless quoting, made and removed on a session of its
// own, apart from those of the tree. The order of the fields matters here too: q is computed from
// schema, and admin must be open before the constructor's body runs.
struct PostgresSchema {
    std::shared_ptr<PostgresSession> admin = openSuperuser();
    // A schema name that needs quoting, with a double quote inside.
    std::string schema = uniqueName("ot") + "\"s";
    // The schema's name as an identifier, ready to be put into SQL. Where the name is compared as
    // a value, as in a query on pg_indexes, literal() is the one to use.
    std::string q = pgQuoted(schema);

    PostgresSchema()
    {
        run("CREATE SCHEMA " + q);
        // The primary key and the UNIQUE column each bring an index, two in all, which the copy
        // test counts. The identity column brings the sequence Clienti_n_seq, which the tree lists
        // beside contatore, and being GENERATED ALWAYS it refuses ordinary explicit values.
        run("CREATE TABLE " + q + ".\"Clienti\" (id int PRIMARY KEY, nome text UNIQUE, n int GENERATED ALWAYS AS "
                                  "IDENTITY)");
        run("INSERT INTO " + q + ".\"Clienti\" (id, nome) VALUES (1, 'Anna'), (2, 'Bruno'), (3, 'Caffè')");
        run("CREATE VIEW " + q + ".vista AS SELECT id FROM " + q + ".\"Clienti\"");
        run("CREATE SEQUENCE " + q + ".contatore");
        // The type is named tipo "x", with a space and two quotes, so that an argument type has to
        // be quoted as carefully as a function name.
        run("CREATE TYPE " + q + ".\"tipo \"\"x\"\"\" AS (a int)");
        // Two functions share the name cal"c and differ only in their arguments, so a DROP by name
        // alone would be ambiguous.
        run("CREATE FUNCTION " + q + ".\"cal\"\"c\"(a integer) RETURNS int LANGUAGE sql AS 'SELECT 1'");
        run("CREATE FUNCTION " + q + ".\"cal\"\"c\"(t text, x " + q +
            ".\"tipo \"\"x\"\"\") RETURNS int LANGUAGE sql AS 'SELECT 2'");
        run("CREATE FUNCTION " + q + ".zero() RETURNS int LANGUAGE sql AS 'SELECT 0'");
    }
    // CASCADE also takes what a test added to the schema, such as a copied or renamed table, and
    // IF EXISTS covers a fixture whose creation failed. The result is dropped on purpose: a
    // destructor has no way to hand it on.
    ~PostgresSchema() { (void)admin->execute("DROP SCHEMA IF EXISTS " + q + " CASCADE", std::nullopt); }
    // Being a void method lets it use a fatal assertion. That ends this call alone: the
    // constructor goes on with its next statement, and the failure is already recorded against the
    // test.
    void run(const std::string &sql)
    {
        auto done = admin->execute(sql, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
    }
    std::string literal() const { return SQLDialect(SQLFlavor::postgresql).quoteLiteral(schema); }
};

} // namespace

TEST(ObjectTree, PostgreSQLGroupsFilterPinsAndMenu)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresSchema fixture;
    Tree harness(openPostgres(postgresParameters()), openSuperuser(), DatabaseEngine::postgresql);
    LOAD(harness, std::optional<std::string>(fixture.schema));
    ASSERT_FALSE(harness.workspace->catalogError());

    // The groups come in the order table, view, function, sequence. A function appears once per
    // overload, with its argument names and types; a built-in type stands bare, while the
    // fixture's own type comes with its quoted schema.
    EXPECT_EQ(harness.groupNames(), (std::vector<std::string>{"table: Clienti", "view: vista",
                                                              "function: cal\"c(a integer) cal\"c(t text, x " +
                                                                  fixture.q + ".\"tipo \"\"x\"\"\") zero()",
                                                              "sequence: Clienti_n_seq contatore"}));
    EXPECT_EQ(harness.tree->emptyState(), ObjectTreeModel::EmptyState::none);
    EXPECT_EQ(ObjectTreeModel::sectionTitle(DBObjectKind::table), "Tabelle");

    // Name only, case and accents ignored; spaces alone filter nothing but hide the other sections.
    harness.tree->setFilter("CAFFE");
    // No object's name contains this word. It stands only in a row of Clienti, as Caffè, so the
    // result must be empty.
    EXPECT_TRUE(harness.groupNames().empty());
    harness.tree->setFilter("clienti");
    // The lower-case filter finds the capitalised table, and also the identity column's sequence,
    // whose name begins with the table's. The groups without a match disappear.
    EXPECT_EQ(harness.groupNames(), (std::vector<std::string>{"table: Clienti", "sequence: Clienti_n_seq"}));
    harness.tree->setFilter("  ");
    // All four groups are back, because the spaces are not taken as text to search for.
    EXPECT_EQ(harness.groupNames().size(), 4u);
    EXPECT_FALSE(harness.tree->showsPinned());
    EXPECT_FALSE(harness.tree->showsAdmin());

    // Folding survives a filter.
    harness.tree->setFilter("");
    harness.tree->setCollapsed(DBObjectKind::table, true);
    harness.tree->setFilter("cl");
    // While a filter is set, a folded group counts as open so that its matches can be seen. The
    // folding itself is remembered and is back once the filter is empty.
    EXPECT_TRUE(harness.tree->isExpanded(DBObjectKind::table));
    harness.tree->setFilter("");
    EXPECT_FALSE(harness.tree->isExpanded(DBObjectKind::table));

    // Pins, the administration pages and the selection that opens tabs.
    const DBObject table = *harness.named("Clienti");
    // The action works as a switch: this first call pins the table, and the menu checked further
    // down therefore offers to unpin it.
    harness.tree->trigger(ObjectAction::togglePin, table);
    ASSERT_EQ(harness.tree->pinnedObjects().size(), 1u);
    EXPECT_TRUE(harness.tree->showsPinned());
    EXPECT_TRUE(harness.tree->showsAdmin());
    EXPECT_EQ(harness.tree->adminKinds().front(), AdminKind::processes);
    // A pinned object stands in two rows, so the pinned row has an id of its own. Selecting it
    // must lead to the same object as the row in the table's group, which the reference below
    // proves.
    harness.tree->setSelection(ObjectTreeModel::pinnedID(table));
    ASSERT_TRUE(harness.workspace->selectedTab());
    ASSERT_TRUE(harness.workspace->selectedTab()->table());
    EXPECT_EQ(harness.workspace->selectedTab()->table()->ref(), table.ref);
    EXPECT_TRUE(harness.workspace->selectedTab()->isPreview);
    // This time the id is that of the ordinary row. Selecting gave a preview tab; opening
    // permanently must leave a selected tab that is no longer one.
    harness.tree->openPermanently(table.id());
    EXPECT_FALSE(harness.workspace->selectedTab()->isPreview);
    harness.tree->setSelection(std::string("admin:users"));
    EXPECT_EQ(harness.workspace->selectedTab()->kind, WorkspaceTabKind::admin);
    // The count is taken after the users page is open, so the unknown page id that follows must
    // leave it unchanged and open no empty tab.
    const std::size_t tabs = harness.workspace->tabs().size();
    harness.tree->setSelection(std::string("admin:nothing"));
    EXPECT_EQ(harness.workspace->tabs().size(), tabs);

    // The menu of a table and of a function; entries without their screen say why (export and
    // import too while the window has no sheet listening).
    EXPECT_EQ(harness.menuTexts(table),
              (std::vector<QString>{"Apri", "Togli dalle fissate", "Nuova query SELECT", "Mostra definizione",
                                    "Modifica struttura", "Nuova tabella", "Esporta", "Importa CSV", "Copia nome",
                                    "Rinomina…", "Duplica…", "Svuota tabella", "Elimina tabella"}));
    for (const ObjectMenuEntry &entry : harness.tree->menu(table)) {
        if (entry.action == ObjectAction::exportObject) {
            EXPECT_TRUE(!entry.enabled && !entry.disabledReason.isEmpty());
        }
        // These two need no listener in the window, so they must be usable already here, and an
        // enabled entry carries no reason.
        if (entry.action == ObjectAction::editStructure || entry.action == ObjectAction::newTable) {
            EXPECT_TRUE(entry.enabled && entry.disabledReason.isEmpty()) << entry.text.toStdString();
        }
    }
    // Once the window listens for them, export and import hand the one reference over.
    std::vector<DBObjectRef> exported;
    // Optional, so that a request that never came can be told apart from one with an empty
    // reference.
    std::optional<DBObjectRef> importInto;
    QObject::connect(harness.workspace.get(), &SQLWorkspaceModel::exportRequested,
                     [&](std::vector<DBObjectRef> refs) { exported = std::move(refs); });
    QObject::connect(harness.workspace.get(), &SQLWorkspaceModel::importRequested,
                     [&](DBObjectRef into) { importInto = into; });
    // The menu is asked for again, because the entries looked at above were made before the
    // handlers were connected.
    for (const ObjectMenuEntry &entry : harness.tree->menu(table)) {
        if (entry.action == ObjectAction::exportObject || entry.action == ObjectAction::importCSV) {
            EXPECT_TRUE(entry.enabled) << entry.text.toStdString();
        }
    }
    // The handlers run inside the trigger call, so their results can be compared straight after
    // it, without a wait.
    harness.tree->trigger(ObjectAction::exportObject, table);
    harness.tree->trigger(ObjectAction::importCSV, table);
    EXPECT_EQ(exported, std::vector<DBObjectRef>{table.ref});
    EXPECT_EQ(importInto, table.ref);
    // A view imports nothing.
    importInto.reset();
    // Triggering directly goes past the menu, so the refusal has to lie in the action itself and
    // not just in a missing entry. The reset before it keeps the table's earlier request from
    // hiding the answer.
    harness.tree->trigger(ObjectAction::importCSV, *harness.named("vista"));
    EXPECT_FALSE(importInto);
    // A function has no rows and no columns to work on, so the entries for SELECT, structure,
    // export, import, rename, copy and emptying are left out, and the last entry names the
    // function.
    EXPECT_EQ(harness.menuTexts(*harness.named("zero()")),
              (std::vector<QString>{"Apri", "Fissa in alto", "Mostra definizione", "Nuova tabella", "Copia nome",
                                    "Elimina funzione"}));
    // The copied name is ready for use in SQL: qualified with the schema and quoted, with the
    // quote inside the schema name doubled.
    EXPECT_EQ(harness.tree->copyNameText(table).toStdString(), fixture.q + ".\"Clienti\"");
}

TEST(ObjectTree, PostgreSQLDropsOnlyTheChosenOverload)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresSchema fixture;
    Tree harness(openPostgres(postgresParameters()), openSuperuser(), DatabaseEngine::postgresql);
    LOAD(harness, std::optional<std::string>(fixture.schema));

    // The overload taking (text, the odd type): its statement quotes schema, name and each type.
    const std::optional<DBObject> chosen = harness.startingWith("cal\"c(t text");
    ASSERT_TRUE(chosen);
    harness.tree->confirmDrop(*chosen);
    // The statement of a function is not ready when confirmDrop returns, since its parts are first
    // read from the catalogue; hence the wait.
    PELMAR_WAIT_UNTIL(harness.tree->confirmation(), 10000);
    // The argument shown as "t text" turns into "pg_catalog"."text": the argument's name is gone,
    // and the type is qualified so that no search path can lead it elsewhere. The second type
    // keeps its schema and has its quotes doubled.
    EXPECT_EQ(harness.statement(), "DROP FUNCTION " + fixture.q + ".\"cal\"\"c\"(\"pg_catalog\".\"text\", " + fixture.q +
                                       ".\"tipo \"\"x\"\"\")");
    // The title shows the name as the tree lists it, arguments included, so that the person asked
    // can tell the overloads apart.
    EXPECT_EQ(harness.tree->confirmation()->title.toStdString(), "Eliminare «" + chosen->ref.name + "»?");
    // The field is filled for a table, as the emptying test below checks, and stays empty for a
    // function.
    EXPECT_FALSE(harness.tree->confirmation()->table);
    RUN_CONFIRMED(harness, true);
    // The server is asked for all functions still bearing the name. One line with "a integer"
    // shows both that the chosen overload went and that the other stayed.
    EXPECT_EQ(psql("SELECT pg_get_function_identity_arguments(p.oid) FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                   "p.pronamespace WHERE n.nspname = " +
                   fixture.literal() + " AND p.proname = 'cal\"c'"),
              "a integer");
    // The tree reloaded: the other overload is still listed.
    EXPECT_FALSE(harness.startingWith("cal\"c(t text"));
    EXPECT_TRUE(harness.named("cal\"c(a integer)"));

    // No arguments: empty parentheses.
    harness.tree->confirmDrop(*harness.named("zero()"));
    // Waits for the text itself. statement() gives an empty string until the new confirmation is
    // there, so the condition stays false until then.
    PELMAR_WAIT_UNTIL(harness.statement().starts_with("DROP FUNCTION " + fixture.q + ".\"zero\""), 10000);
    EXPECT_EQ(harness.statement(), "DROP FUNCTION " + fixture.q + ".\"zero\"()");
    // The open confirmation has to go, or the check below that the forged name produced none would
    // find this one.
    harness.tree->dismissConfirmation();

    // A name that is not the catalogue's never becomes a statement.
    DBObject forged{{fixture.schema, "zero(); DROP TABLE \"Clienti\"; --", DBObjectKind::function}, std::nullopt};
    // Pasted unquoted into DROP FUNCTION, this name would end the statement after zero() and go on
    // to drop the table. Looked up in the catalogue it matches no function, so the outcome is an
    // error and no confirmation.
    harness.tree->confirmDrop(forged);
    PELMAR_WAIT_UNTIL(harness.workspace->catalogError(), 10000);
    EXPECT_FALSE(harness.tree->confirmation());
    // All three rows are still there, so nothing in the forged name was run.
    EXPECT_EQ(psql("SELECT count(*) FROM " + fixture.q + ".\"Clienti\""), "3");
}

// On a database whose search path puts a schema of shadows before pg_catalog, the tree lists the
// overloads and drops the chosen one by the catalogue's own names, and nothing of the shadows
// runs on either session.
TEST(ObjectTree, PostgreSQLOnAHostileSearchPathDropsTheChosenOverload)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    // Shadows change a whole database, so the test works in one of its own and leaves the shared
    // test database as it is.
    const std::string database = uniqueName("treeshadow");
    const std::string user = env("PG_SCRAM_USER");
    // PostgreSQL lets the owner of a function drop it, so the schema and both overloads are handed
    // to this user. An empty answer means the database was not made, and the test stops here.
    ASSERT_FALSE(makeShadowedDatabase(
                     database, {"CREATE SCHEMA app AUTHORIZATION " + user,
                                "CREATE FUNCTION app.add(a integer, b integer) RETURNS integer LANGUAGE sql AS "
                                "'SELECT a + b'",
                                "CREATE FUNCTION app.add(a integer) RETURNS integer LANGUAGE sql AS 'SELECT a'",
                                "ALTER FUNCTION app.add(integer, integer) OWNER TO " + user,
                                "ALTER FUNCTION app.add(integer) OWNER TO " + user})
                     .empty());
    {
        // The inner block ends the harness and both sessions before the database is dropped,
        // because PostgreSQL refuses to drop a database that still has connections.
        std::shared_ptr<SQLSession> session = openPostgres(shadowedParameters(database));
        std::shared_ptr<SQLSession> browser = openPostgres(shadowedParameters(database));
        ASSERT_TRUE(session && browser);
        Tree harness(session, browser, DatabaseEngine::postgresql);
        LOAD(harness, std::optional<std::string>("app"));
        ASSERT_TRUE(harness.named("add(a integer)"));
        ASSERT_TRUE(harness.named("add(a integer, b integer)"));
        harness.tree->confirmDrop(*harness.named("add(a integer)"));
        PELMAR_WAIT_UNTIL(harness.tree->confirmation(), 10000);
        // The argument listed as "integer" is written with the type's catalogue name, int4, and
        // its schema. An unqualified name would be looked up along the search path, where the
        // shadows come first.
        EXPECT_EQ(harness.statement(), "DROP FUNCTION \"app\".\"add\"(\"pg_catalog\".\"int4\")");
        RUN_CONFIRMED(harness, true);
        EXPECT_FALSE(harness.named("add(a integer)"));
        EXPECT_TRUE(harness.named("add(a integer, b integer)"));
        EXPECT_EQ(shadowsRan(*session), "");
        EXPECT_EQ(shadowsRan(*browser), "");
    }
    dropShadowedDatabase(database);
}

// "Mostra definizione" opens a permanent tab of the object in its definition mode, with the
// definition PostgreSQL reports for a table, a view and a function.
TEST(ObjectTree, PostgreSQLShowDefinitionOpensTheDefinitionMode)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresSchema fixture;
    // The last argument switches on the factory for real table tabs. Without it the tab would not
    // hold the browser content that the cast below needs.
    Tree harness(openPostgres(postgresParameters()), openSuperuser(), DatabaseEngine::postgresql,
                 ConnectionEnvironment::development, false, true);
    LOAD(harness, std::optional<std::string>(fixture.schema));
    // Each pair is the object's name in the tree and a piece of text its definition must contain.
    // The function is looked up with its parentheses, as the catalogue lists it.
    const std::pair<const char *, const char *> cases[] = {
        {"Clienti", "Clienti"}, {"vista", "SELECT"}, {"zero()", "SELECT 0"}};
    for (const auto &[name, text] : cases) {
        const std::optional<DBObject> object = harness.named(name);
        ASSERT_TRUE(object) << name;
        harness.tree->trigger(ObjectAction::showDefinition, *object);
        WorkspaceTab *tab = harness.workspace->selectedTab();
        ASSERT_TRUE(tab && tab->table()) << name;
        EXPECT_EQ(tab->table()->ref(), object->ref);
        EXPECT_FALSE(tab->isPreview);
        // Only the browser content has a mode and a definition, so the general content is cast to
        // it; any other kind gives null and stops the test at the next line.
        auto *content = dynamic_cast<TableBrowserContent *>(tab->content.get());
        ASSERT_TRUE(content);
        EXPECT_EQ(content->model().mode(), TableBrowserModel::Mode::definition) << name;
        // The definition arrives later. Waiting for an error as well ends the wait early when the
        // read fails, and lets the next line print the reason.
        PELMAR_WAIT_UNTIL(content->model().definition() || content->model().error(), 20000);
        // The error is dereferenced only when this assertion fails, as the message is not built
        // otherwise. With no definition after the wait, it is the error that is set.
        ASSERT_TRUE(content->model().definition()) << name << ": " << content->model().error()->toStdString();
        EXPECT_NE(content->model().definition()->find(text), std::string::npos) << *content->model().definition();
    }
}

TEST(ObjectTree, PostgreSQLTruncateRenameDuplicateAndTheGuard)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresSchema fixture;
    const std::string table = fixture.q + ".\"Clienti\"";
    {
        // Read-only: no write entries, and a run refuses with the guard's text.
        Tree readOnly(openPostgres(postgresParameters()), openSuperuser(), DatabaseEngine::postgresql,
                      ConnectionEnvironment::development, true);
        LOAD(readOnly, std::optional<std::string>(fixture.schema));
        const DBObject clienti = *readOnly.named("Clienti");
        EXPECT_EQ(readOnly.menuTexts(clienti), (std::vector<QString>{"Apri", "Fissa in alto", "Nuova query SELECT",
                                                                     "Mostra definizione", "Esporta", "Copia nome"}));
        // Called directly, past the menu that hides the entry. The confirmation still appears, and
        // the refusal comes when it is run, so the guard holds even for a caller that never used
        // the menu.
        readOnly.tree->confirmTruncate(clienti);
        RUN_CONFIRMED(readOnly, false);
        // The reason reaches the catalogue error word for word, so the tree shows the same text
        // the guard gives elsewhere.
        EXPECT_EQ(readOnly.workspace->catalogError(), readOnly.guard->readOnlyRefusal());
        EXPECT_EQ(psql("SELECT count(*) FROM " + table), "3");
    }

    // A second, writable harness on the same fixture. The refused run above left the three rows in
    // place, and the copy below counts on them.
    Tree harness(openPostgres(postgresParameters()), openSuperuser(), DatabaseEngine::postgresql);
    LOAD(harness, std::optional<std::string>(fixture.schema));
    const DBObject clienti = *harness.named("Clienti");

    // A copy keeps the rows, the keys and the identity values.
    harness.tree->confirmDuplicate(clienti, "Clienti copia");
    // No wait here: for a PostgreSQL table the confirmation is there as soon as the call returns.
    ASSERT_TRUE(harness.tree->confirmation());
    EXPECT_TRUE(harness.tree->confirmation()->atomic);
    RUN_CONFIRMED(harness, true);
    // Each row prints id, name and identity value. The values 1, 2 and 3 have to be copied, not
    // drawn anew, and PostgreSQL accepts them for a GENERATED ALWAYS column only when the INSERT
    // overrides the system value.
    EXPECT_EQ(psql("SELECT string_agg(id || ':' || nome || ':' || n, ',' ORDER BY id) FROM " + fixture.q +
                   ".\"Clienti copia\""),
              "1:Anna:1,2:Bruno:2,3:Caffè:3");
    // Two indexes: one behind the primary key and one behind the unique name, as on the original.
    EXPECT_EQ(psql("SELECT count(*) FROM pg_indexes WHERE schemaname = " + fixture.literal() +
                   " AND tablename = 'Clienti copia'"),
              "2");
    EXPECT_TRUE(harness.named("Clienti copia"));

    // Renaming the copy, a name with a quote in it.
    harness.tree->confirmRename(*harness.named("Clienti copia"), "Vecchi \"clienti\"");
    // The new name stands without a schema, since PostgreSQL's RENAME TO takes a bare name and
    // keeps the table where it is. Its two quotes are doubled like those of any identifier.
    EXPECT_EQ(harness.statement(),
              "ALTER TABLE " + fixture.q + ".\"Clienti copia\" RENAME TO \"Vecchi \"\"clienti\"\"\"");
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(psql("SELECT count(*) FROM " + fixture.q + ".\"Vecchi \"\"clienti\"\"\""), "3");

    // Emptying.
    harness.tree->confirmTruncate(clienti);
    // There is no CASCADE in the statement: PostgreSQL would then empty the tables that refer to
    // this one as well, which the confirmation does not say.
    EXPECT_EQ(harness.statement(), "TRUNCATE TABLE " + table);
    EXPECT_EQ(harness.tree->confirmation()->table, clienti.ref);
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(psql("SELECT count(*) FROM " + table), "0");

    // A failing statement leaves its text in the red row and the object in the tree.
    harness.tree->confirmDrop(*harness.named("contatore"));
    // The sequence is removed behind the tree's back, after the statement was built and before it
    // runs. The DROP then fails on the server, although the tree still believes the object exists.
    psql("DROP SEQUENCE " + fixture.q + ".contatore");
    RUN_CONFIRMED(harness, false);
    EXPECT_TRUE(harness.workspace->catalogError());
    EXPECT_TRUE(harness.named("contatore"));
}

TEST(ObjectTree, PostgreSQLProductionAsksTheTypedNameThenTheUnlock)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresSchema fixture;
    Tree harness(openPostgres(postgresParameters()), openSuperuser(), DatabaseEngine::postgresql,
                 ConnectionEnvironment::production);
    LOAD(harness, std::optional<std::string>(fixture.schema));
    const DBObject clienti = *harness.named("Clienti");

    harness.tree->confirmDrop(clienti);
    ASSERT_TRUE(harness.tree->confirmation());
    // A copy is kept because the same confirmation is run twice, first with a wrong answer and
    // then with the right one.
    const ObjectTreeConfirmation confirmation = *harness.tree->confirmation();
    // The steps of RUN_CONFIRMED are written out by hand here: the macro waits for the end of the
    // run, which cannot come while the guard's question is open.
    harness.finished.reset();
    harness.tree->run(confirmation);
    ASSERT_TRUE(harness.guard->request());
    EXPECT_EQ(harness.guard->request()->expectedName, QString("Clienti"));
    // Differs from the expected name by one capital letter. Even though the question is then
    // answered with yes, the run must end as refused: the name is compared exactly.
    harness.guard->setTypedName("clienti");
    harness.guard->answer(true);
    PELMAR_WAIT_UNTIL(harness.finished, 5000);
    EXPECT_FALSE(*harness.finished);
    EXPECT_EQ(psql("SELECT count(*) FROM " + fixture.q + ".\"Clienti\""), "3");

    // The right name, then the unlock question: declined, nothing runs.
    harness.finished.reset();
    harness.tree->run(confirmation);
    // Running again brings the name question back; the failed attempt has not used up the
    // confirmation or closed the connection to further tries.
    harness.guard->setTypedName("Clienti");
    harness.guard->answer(true);
    // The second question is there as soon as the first is answered. It has no expected name,
    // which is how the unlock is told from the question before it.
    ASSERT_TRUE(harness.guard->request());
    EXPECT_FALSE(harness.guard->request()->expectedName);
    harness.guard->answer(false);
    PELMAR_WAIT_UNTIL(harness.finished, 5000);
    EXPECT_FALSE(*harness.finished);

    // A view asks no typed name, only the unlock; accepted, it goes.
    harness.tree->confirmDrop(*harness.named("vista"));
    harness.finished.reset();
    harness.tree->run(*harness.tree->confirmation());
    ASSERT_TRUE(harness.guard->request());
    EXPECT_FALSE(harness.guard->request()->expectedName);
    harness.guard->answer(true);
    PELMAR_WAIT_UNTIL(harness.finished, 10000);
    EXPECT_TRUE(*harness.finished);
    EXPECT_EQ(psql("SELECT count(*) FROM pg_views WHERE schemaname = " + fixture.literal()), "0");
    // The table outlived two attempts to drop it, one with the wrong name and one with the unlock
    // declined.
    EXPECT_EQ(psql("SELECT count(*) FROM " + fixture.q + ".\"Clienti\""), "3");
}

TEST(ObjectTree, MariaDBObjectsAndWrites)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    const std::string table = uniqueName("ot_t");
    const std::string procedure = uniqueName("ot_p");
    // The fixture's session goes through the socket as root, and the same parameters later open
    // both sessions of the tree. The database is set here because the catalogue is loaded without
    // choosing a schema.
    auto rootParameters = mysqlSocketParameters("MYSQL_ROOT_USER");
    rootParameters.database = env("MYSQL_DB");
    auto root = openMySQL(rootParameters);
    ASSERT_TRUE(root);
    // A fatal assertion inside a lambda leaves the lambda alone, so a failed statement is recorded
    // and the test goes on to the next one.
    auto run = [&](const std::string &sql) {
        auto done = root->execute(sql, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
    };
    // Two columns make copying hard. SELECT * leaves out the invisible one, so a copy made that
    // way would fill it with 'predefinita' in place of n1 and n2. The virtual one takes no
    // inserted value, so it has to be left out and computed again: id 2 gives 4.
    run("CREATE TABLE `" + table +
        "` (id int PRIMARY KEY AUTO_INCREMENT, nome varchar(20), KEY k_nome (nome), "
        "nascosta varchar(20) INVISIBLE DEFAULT 'predefinita', doppio int AS (id * 2) VIRTUAL)");
    run("INSERT INTO `" + table + "` (nome, nascosta) VALUES ('a', 'n1'), ('b', 'n2')");
    run("CREATE PROCEDURE `" + procedure + "`() SELECT 1");
    // Runs its function when the test ends, also when a fatal assertion returns early. It is
    // declared after root, so that session is still open, and before the harness, so the tree is
    // gone by the time the tables are dropped.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        // The names are all those the table and its copy can have, depending on how far the test
        // came: the original, the copy, and the copy after its rename.
        for (const std::string &name : {table, table + "_copia", table + "_nuova"})
            (void)root->execute("DROP TABLE IF EXISTS `" + name + "`", std::nullopt);
        (void)root->execute("DROP PROCEDURE IF EXISTS `" + procedure + "`", std::nullopt);
    }};

    Tree harness(openMySQL(rootParameters), openMySQL(rootParameters),
                 DatabaseEngine::mariadb);
    // An empty schema: the tree stays on the database given in the connection parameters.
    LOAD(harness, std::optional<std::string>());
    ASSERT_TRUE(harness.named(table));
    ASSERT_TRUE(harness.named(procedure));
    harness.tree->setFilter(QString::fromStdString(procedure));
    // The procedure is listed by its bare name, without an argument list, and every other group is
    // filtered out.
    EXPECT_EQ(harness.groupNames(), std::vector<std::string>{"procedure: " + procedure});
    harness.tree->setFilter("");

    harness.tree->confirmDuplicate(*harness.named(table), QString::fromStdString(table + "_copia"));
    // The copy needs the table's structure first, so the confirmation comes later. An error ends
    // the wait too, and the next line then prints it.
    PELMAR_WAIT_UNTIL(harness.tree->confirmation() || harness.workspace->catalogError(), 10000);
    ASSERT_FALSE(harness.workspace->catalogError()) << harness.workspace->catalogError()->toStdString();
    RUN_CONFIRMED(harness, true);
    // The invisible column's values come along; the generated column computes its own.
    EXPECT_EQ(mariadb("SELECT GROUP_CONCAT(CONCAT(id, ':', nome, ':', nascosta, ':', doppio) ORDER BY id) FROM `" +
                      table + "_copia`"),
              "1:a:n1:2,2:b:n2:4");
    // The index keeps its name, which MariaDB allows because index names belong to their table.
    // SQLite does not, and its test below expects a new name.
    EXPECT_NE(mariadb("SHOW CREATE TABLE `" + table + "_copia`").find("KEY `k_nome`"), std::string::npos);

    harness.tree->confirmRename(*harness.named(table + "_copia"), QString::fromStdString(table + "_nuova"));
    // The database stands on both sides. Left out of the target, it would be taken from the
    // session's current database, which could move the table.
    EXPECT_EQ(harness.statement(), "RENAME TABLE `" + env("MYSQL_DB") + "`.`" + table + "_copia` TO `" +
                                       env("MYSQL_DB") + "`.`" + table + "_nuova`");
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(mariadb("SELECT COUNT(*) FROM `" + table + "_nuova`"), "2");

    harness.tree->confirmTruncate(*harness.named(table));
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(mariadb("SELECT COUNT(*) FROM `" + table + "`"), "0");

    harness.tree->confirmDrop(*harness.named(procedure));
    // The name is enough here: MariaDB has no overloads, so the statement needs no argument list,
    // unlike PostgreSQL's DROP FUNCTION.
    EXPECT_EQ(harness.statement(), "DROP PROCEDURE `" + env("MYSQL_DB") + "`.`" + procedure + "`");
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(mariadb("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_NAME = '" + procedure + "'"),
              "0");
    EXPECT_FALSE(harness.named(procedure));
}

// SQLite empties the rows of a table before it drops it, and its foreign keys' ON DELETE actions
// then reach the tables that point at it, down their own cascades: emptying or dropping asks
// with every such table named, and does what it said.
TEST(ObjectTree, SQLiteEmptyingOrDroppingATableNamesTheTablesItsCascadesReach)
{
    QTemporaryDir folder;
    // The file is made by the sqlite3 client and only then opened by the session, so the tables do
    // not depend on the code under test.
    const std::string file = (folder.path() + "/cascate.db").toStdString();
    // Deleting from p removes the rows of c1, which in turn removes those of g, and sets the
    // reference in c2 to null. The table apart also points at p, but without an ON DELETE action.
    // It has no rows, so it does not block the deletion either.
    const std::string schema =
        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
        "CREATE TABLE c1 (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p (id) ON DELETE CASCADE);"
        "CREATE TABLE c2 (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p (id) ON DELETE SET NULL);"
        "CREATE TABLE g (id INTEGER PRIMARY KEY, c INTEGER REFERENCES c1 (id) ON DELETE CASCADE);"
        "CREATE TABLE apart (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p (id));"
        "INSERT INTO p VALUES (1), (2); INSERT INTO c1 VALUES (1, 1), (2, 2);"
        "INSERT INTO c2 VALUES (1, 1); INSERT INTO g VALUES (1, 1), (2, 2);";
    sqliteCLI(file, schema);
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file;
    auto opened = SQLiteSession::open(parameters);
    ASSERT_TRUE(opened.hasValue());
    std::shared_ptr<SQLSession> session = std::move(opened).value();
    // The same session serves for work and for browsing, so both see the file through one
    // connection.
    Tree harness(session, session, DatabaseEngine::sqlite);
    LOAD(harness, std::optional<std::string>());
    // Emptying comes first and is really run; dropping then only asks. By that time p is already
    // empty, so the tables named in the second question come from the definitions and not from the
    // rows.
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "empty");
        if (drop)
            harness.tree->confirmDrop(*harness.named("p"));
        else
            harness.tree->confirmTruncate(*harness.named("p"));
        PELMAR_WAIT_UNTIL(harness.tree->confirmation() || harness.workspace->catalogError(), 10000);
        ASSERT_TRUE(harness.tree->confirmation());
        const std::string message = harness.tree->confirmation()->message.toStdString();
        // Each table is named with its schema and its own action. The table g has no reference to
        // p at all: it is found only by following the cascade on from c1.
        for (const char *named :
             {"«main.c1» (ON DELETE CASCADE)", "«main.c2» (ON DELETE SET NULL)", "«main.g» (ON DELETE CASCADE)"})
            EXPECT_NE(message.find(named), std::string::npos) << named << "\n" << message;
        // A reference without an ON DELETE action changes nothing in its table, so naming it would
        // announce a loss that does not happen.
        EXPECT_EQ(message.find("apart"), std::string::npos) << message;
        if (drop) {
            harness.tree->dismissConfirmation();
            continue;
        }
        RUN_CONFIRMED(harness, true);
        // Three counts joined into one text: no rows left in c1, none in g, and one row in c2
        // whose reference is now null, hence "001".
        EXPECT_EQ(sqliteCLI(file, "SELECT (SELECT count(*) FROM c1) || (SELECT count(*) FROM g) || "
                                  "(SELECT count(*) FROM c2 WHERE p IS NULL)"),
                  "001");
    }
    // A table whose definition holds what a copy written from its structure would lose is not
    // copied, and says what.
    sqliteCLI(file, "CREATE TABLE odd (id INTEGER PRIMARY KEY, n TEXT COLLATE NOCASE CHECK (n <> ''), "
                    "twice INTEGER GENERATED ALWAYS AS (id * 2) VIRTUAL) STRICT");
    // The table was added by another process, so the catalogue has to be read again before the
    // tree can know it.
    LOAD(harness, std::optional<std::string>());
    harness.tree->confirmDuplicate(*harness.named("odd"), "odd_copia");
    PELMAR_WAIT_UNTIL(harness.tree->confirmation() || harness.workspace->catalogError(), 10000);
    ASSERT_TRUE(harness.workspace->catalogError());
    EXPECT_FALSE(harness.tree->confirmation());
    const std::string refusal = harness.workspace->catalogError()->toStdString();
    // Every feature found must be named, not just the first. Three are SQL keywords; the last is a
    // word of the Italian message for the generated column.
    for (const char *feature : {"CHECK", "COLLATE", "STRICT", "generate"})
        EXPECT_NE(refusal.find(feature), std::string::npos) << feature << ": " << refusal;
    // The refusal comes before anything is written, so no half-made copy is left in the file.
    EXPECT_EQ(sqliteCLI(file, "SELECT count(*) FROM sqlite_master WHERE name = 'odd_copia'"), "0");
    // The wait that follows also ends on a catalogue error, so the old refusal must go first, or
    // it could end before the new confirmation is there.
    harness.workspace->setCatalogError(std::nullopt);

    // A table nothing points at asks with no such line.
    harness.tree->confirmTruncate(*harness.named("apart"));
    PELMAR_WAIT_UNTIL(harness.tree->confirmation() || harness.workspace->catalogError(), 10000);
    ASSERT_TRUE(harness.tree->confirmation());
    // The words belong to the line about foreign keys, which must be left out when no other table
    // is affected.
    EXPECT_EQ(harness.tree->confirmation()->message.toStdString().find("chiavi esterne"), std::string::npos);
}

TEST(ObjectTree, SQLiteObjectsAndWrites)
{
    QTemporaryDir folder;
    const std::string file = (folder.path() + "/prova.db").toStdString();
    // The table t gets two indexes on the same column: one made by SQLite for UNIQUE and the named
    // t_nome. The table counted starts at key 7, so a copy that numbered its rows afresh would be
    // noticed.
    sqliteCLI(file, "CREATE TABLE t (id INTEGER PRIMARY KEY, nome TEXT NOT NULL UNIQUE);"
                  "CREATE INDEX t_nome ON t (nome);"
                  "INSERT INTO t VALUES (1, 'a'), (2, 'b');"
                  "CREATE TABLE counted (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT);"
                  "INSERT INTO counted VALUES (7, 'x');"
                  "CREATE VIEW v AS SELECT * FROM t;");
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file;
    auto opened = SQLiteSession::open(parameters);
    ASSERT_TRUE(opened.hasValue());
    std::shared_ptr<SQLSession> session = std::move(opened).value();
    Tree harness(session, session, DatabaseEngine::sqlite);
    LOAD(harness, std::optional<std::string>());
    // AUTOINCREMENT makes SQLite keep a table of its own, sqlite_sequence, in the file. It must
    // not appear among the user's tables.
    EXPECT_EQ(harness.groupNames(), (std::vector<std::string>{"table: counted t", "view: v"}));
    EXPECT_EQ(harness.tree->adminKinds(), availableAdminKinds(sqliteAdminSupport()));

    // A copy counts with AUTOINCREMENT only where its table did; a lone INTEGER PRIMARY KEY stays
    // a plain rowid key.
    harness.tree->confirmDuplicate(*harness.named("counted"), "counted_copia");
    PELMAR_WAIT_UNTIL(harness.tree->confirmation() || harness.workspace->catalogError(), 10000);
    ASSERT_FALSE(harness.workspace->catalogError()) << harness.workspace->catalogError()->toStdString();
    RUN_CONFIRMED(harness, true);
    EXPECT_NE(sqliteCLI(file, ".schema counted_copia").find("AUTOINCREMENT"), std::string::npos);
    // The key 7 and the text x joined: the row kept its key and was not numbered from 1.
    EXPECT_EQ(sqliteCLI(file, "SELECT id || x FROM counted_copia"), "7x");

    harness.tree->confirmDuplicate(*harness.named("t"), "copia");
    PELMAR_WAIT_UNTIL(harness.tree->confirmation() || harness.workspace->catalogError(), 10000);
    ASSERT_FALSE(harness.workspace->catalogError()) << harness.workspace->catalogError()->toStdString();
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(sqliteCLI(file, "SELECT group_concat(id || ':' || nome) FROM copia"), "1:a,2:b");
    // The copy keeps its key, its unique constraint and its index, under names of its own.
    const std::string schema = sqliteCLI(file, ".schema copia");
    EXPECT_NE(schema.find("PRIMARY KEY"), std::string::npos) << schema;
    EXPECT_EQ(schema.find("AUTOINCREMENT"), std::string::npos) << schema;
    // Within a SQLite database an index name may be used once, so the copy cannot have a second
    // t_nome. The new table's name is put in front: copia_t_nome.
    EXPECT_NE(schema.find("copia_t_nome"), std::string::npos) << schema;
    // The original still has its three entries: the table, the index behind UNIQUE and t_nome. The
    // copy neither took them over nor added to them.
    EXPECT_EQ(sqliteCLI(file, "SELECT count(*) FROM sqlite_master WHERE tbl_name = 't'"), "3");

    // A tab of the table that holds staged edits refuses its rename: they name the old table.
    harness.workspace->openTable(harness.named("copia")->ref, false);
    // The tab hands out its table content as const. The cast lets the test set the number of
    // staged edits directly, without making a real edit in a grid.
    auto *staged = const_cast<TableTabContent *>(harness.workspace->selectedTab()->table());
    staged->setPendingEdits(1);
    // The refusal is immediate: no confirmation appears, and the reason names the table. Once the
    // count is back to zero, the same call goes through with the tab still open.
    harness.tree->confirmRename(*harness.named("copia"), "copia2");
    EXPECT_FALSE(harness.tree->confirmation());
    ASSERT_TRUE(harness.workspace->catalogError());
    EXPECT_EQ(*harness.workspace->catalogError(), SQLWorkspaceModel::renameWithStagedEditsText("copia"));
    staged->setPendingEdits(0);
    harness.tree->confirmRename(*harness.named("copia"), "copia2");
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(sqliteCLI(file, "SELECT count(*) FROM copia2"), "2");

    harness.tree->confirmTruncate(*harness.named("t"));
    // SQLite's confirmation first reads which tables its foreign keys reach.
    PELMAR_WAIT_UNTIL(harness.tree->confirmation() || harness.workspace->catalogError(), 10000);
    // SQLite has no TRUNCATE statement, so emptying is a DELETE without a condition.
    EXPECT_EQ(harness.statement(), "DELETE FROM \"t\"");
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(sqliteCLI(file, "SELECT count(*) FROM t"), "0");

    // No wait is needed for a view, which no foreign key can point at; the confirmation is there
    // when the call returns.
    harness.tree->confirmDrop(*harness.named("v"));
    EXPECT_EQ(harness.statement(), "DROP VIEW \"v\"");
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(sqliteCLI(file, "SELECT count(*) FROM sqlite_master WHERE name = 'v'"), "0");
    // The view was the last of its kind, so its group is gone, and t is still listed because it
    // was emptied and not dropped. The renamed copy stands under its new name.
    EXPECT_EQ(harness.groupNames(), (std::vector<std::string>{"table: copia2 counted counted_copia t"}));
}

TEST(ObjectTree, SQLiteSafetyCopyComesFirstAndItsFailureStopsTheStatement)
{
    QTemporaryDir folder;
    const std::string file = (folder.path() + "/negozio.db").toStdString();
    sqliteCLI(file, "CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3);"
                  "CREATE VIEW v AS SELECT * FROM t;");
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file;
    auto opened = SQLiteSession::open(parameters);
    ASSERT_TRUE(opened.hasValue());
    std::shared_ptr<SQLSession> session = std::move(opened).value();
    Tree harness(session, session, DatabaseEngine::sqlite);
    LOAD(harness, std::optional<std::string>());

    // The copy is the database file's own, taken by sqlite3 at the moment the hook runs.
    const std::string copyFile = (folder.path() + "/copia.db").toStdString();
    // Both are atomic, so the hooks may run on a thread other than the test's.
    std::atomic<int> notes = 0;
    std::atomic<bool> failCopy = false;
    ObjectTreeSafety safety;
    // Called while the confirmation is being built; the text it returns is added to the message.
    // The table's name is put in so the test can see that the right reference was passed.
    safety.note = [&](const DBObjectRef &table) -> std::optional<QString> {
        ++notes;
        return QString::fromStdString("Prima verrà copiato il file del database (" + table.name + ").");
    };
    // An empty answer means the copy succeeded; a text is the reason it failed and stops the run.
    // The switch lets one hook play both parts.
    safety.copy = [&](const DBObjectRef &) -> std::optional<QString> {
        if (failCopy)
            return QStringLiteral("Copia di sicurezza non riuscita: disco pieno.");
        sqliteCLI(file, ".backup '" + copyFile + "'");
        return std::nullopt;
    };
    // The hooks must be in place before the first confirmation is asked for, because the note is
    // part of its message.
    harness.tree->setSafety(safety);

    harness.tree->confirmTruncate(*harness.named("t"));
    PELMAR_WAIT_UNTIL(harness.tree->confirmation(), 10000);
    // The message ends with the statement, then an empty line, then the note, so the copy is
    // announced before anyone agrees.
    EXPECT_TRUE(harness.tree->confirmation()->message.endsWith(
        "DELETE FROM \"t\"\n\nPrima verrà copiato il file del database (t)."))
        << harness.tree->confirmation()->message.toStdString();

    // A failed copy: the statement never runs and the failure is the tree's red row.
    failCopy = true;
    RUN_CONFIRMED(harness, false);
    // The hook's own text arrives unchanged, so whoever makes the copy decides what the user reads
    // about its failure.
    EXPECT_EQ(harness.workspace->catalogError(), QStringLiteral("Copia di sicurezza non riuscita: disco pieno."));
    EXPECT_EQ(sqliteCLI(file, "SELECT count(*) FROM t"), "3");

    failCopy = false;
    harness.tree->confirmTruncate(*harness.named("t"));
    PELMAR_WAIT_UNTIL(harness.tree->confirmation(), 10000);
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(sqliteCLI(file, "SELECT count(*) FROM t"), "0");
    // This proves the order. The file is emptied and the copy still has three rows; made after the
    // DELETE, the copy would have none.
    EXPECT_EQ(sqliteCLI(copyFile, "SELECT count(*) FROM t"), "3");
    // The successful run also cleared the error left by the failed one.
    EXPECT_FALSE(harness.workspace->catalogError());

    // A view is no table: no note, no copy.
    const int notesBefore = notes;
    // The copy from the run before is removed, so that a file found at the end could only come
    // from dropping the view.
    std::filesystem::remove(copyFile);
    harness.tree->confirmDrop(*harness.named("v"));
    ASSERT_TRUE(harness.tree->confirmation());
    // The message stops at the statement itself, with no note after it.
    EXPECT_TRUE(harness.tree->confirmation()->message.endsWith("DROP VIEW \"v\""));
    RUN_CONFIRMED(harness, true);
    EXPECT_EQ(notes, notesBefore);
    EXPECT_FALSE(std::filesystem::exists(copyFile));
}
