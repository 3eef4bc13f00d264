// The relations designer as a user reaches it, on the real PostgreSQL, MariaDB and SQLite: opened
// from the SQL window's band, a column dragged onto another card's column with the mouse, the
// definition sheet with its statements, "Applica", and the foreign key read back with the
// server's own client; the new link's constraint sheet; a relation the server refuses, which
// leaves the schema as it was; the production question over the sheet; and on PostgreSQL a key to
// a same-named table of another schema, which is not drawn to this schema's card.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/query/query_tab_factories.h"
#include "app/relations/relation_sheet.h"
#include "app/relations/relations_model.h"
#include "app/relations/relations_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/database_window/top_band.h"
#include "app/editor/definition_view.h"
#include "app/workspace/write_guard.h"
#include "app/workspace/write_guard_prompt.h"
#include "core/settings/settings_store.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/server_client.h"
#include "tests/support/sql_workspace_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace G = RelationsGeometry;

namespace {

// PostgreSQL folds unquoted identifiers to lower case, and the SQL below uses these names both
// unquoted and as string literals compared with the catalogue, so both spellings must already be
// lower case. The cast to unsigned char matters because std::tolower is undefined for a negative
// char.
std::string lowered(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The members' order is also their lifetime: settings needs folder.path at construction, the guard
// takes the settings, the workspace takes the pair's sessions and the guard, and the screen takes
// the workspace. Destruction runs the other way, so a new member belongs after whatever it refers
// to.
struct RelationsDesigner : ::testing::TestWithParam<DatabaseEngine> {
    QTemporaryDir home;
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    std::filesystem::path file = folder.path / "designer.sqlite";
    std::string suffix = lowered(uniqueName("_d"));
    std::string pgSchema = lowered(uniqueName("reld"));
    std::string otherSchema = lowered(uniqueName("relo"));
    // On MariaDB a database of the test's own: the designer draws every table of its database,
    // and the shared test database holds other tests' tables, which come and go as they run.
    std::string ownDatabase = lowered(uniqueName("reldb"));
    EngineSessionPair pair;
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<SQLWorkspaceView> screen;

    DatabaseEngine engine() const { return GetParam(); }
    std::string customers() const { return "customers" + suffix; }
    std::string orders() const { return "orders" + suffix; }
    std::string qualified(const std::string &name) const
    {
        // Only PostgreSQL needs the prefix. On MariaDB client() selects the database first, and on
        // SQLite the file holds nothing but this test's tables.
        return engine() == DatabaseEngine::postgresql ? pgSchema + "." + name : name;
    }
    // On MariaDB the statement is preceded by USE, so unqualified names and the DATABASE() call in
    // foreignKeys() refer to the test's own database.
    std::string client(const std::string &sql, bool mustSucceed = true)
    {
        return serverClient(engine(), engine() == DatabaseEngine::mariadb ? "USE " + ownDatabase + "; " + sql : sql,
                            file, mustSucceed);
    }
    void asMariaDBRoot(const std::string &sql)
    {
        auto root = openMySQL(mysqlSocketParameters());
        ASSERT_TRUE(root);
        run(*root, sql);
    }

    void SetUp() override
    {
        qputenv("PELMAR_HOME", home.path().toUtf8());
        ASSERT_TRUE(settings.set("safetyCopies", false).hasValue());
        // A missing server counts as a failure, not a skip. GTEST_FAIL returns from SetUp, after
        // which GoogleTest leaves out the test body but still runs TearDown, so the clean-up has
        // to cope with a half-finished set-up.
        if (engine() != DatabaseEngine::sqlite &&
            !hasEnv(engine() == DatabaseEngine::postgresql ? "PG_PORT" : "MYSQL_PORT"))
            GTEST_FAIL() << "the server is not running: run the tests through scripts/test-services";
        // SQLite keeps the sessions opened here; the two branches below replace them for the
        // server engines.
        pair = openEngineSessionPair(engine(), file);
        if (engine() == DatabaseEngine::mariadb) {
            // The database and the grant come before the sessions are opened, because their
            // parameters name this database and a connection to a missing one is refused.
            asMariaDBRoot("CREATE DATABASE " + ownDatabase);
            asMariaDBRoot("GRANT ALL ON " + ownDatabase + ".* TO '" + env("MYSQL_NATIVE_USER") + "'@'127.0.0.1'");
            ConnectParameters parameters = mysqlParameters();
            parameters.database = ownDatabase;
            pair.session = openMySQL(parameters);
            pair.browser = openMySQL(parameters);
            pair.schema = ownDatabase;
        }
        if (engine() == DatabaseEngine::postgresql) {
            pair.session = openPostgres(postgresParameters());
            pair.browser = openPostgres(postgresParameters());
            // Both schemas have to exist before the first CREATE TABLE below, which qualifies its
            // names with pgSchema.
            client("CREATE SCHEMA " + pgSchema + "; CREATE SCHEMA " + otherSchema);
        }
        ASSERT_TRUE(pair.session && pair.browser);
        client("CREATE TABLE " + qualified(customers()) + " (id INTEGER NOT NULL PRIMARY KEY, name VARCHAR(20))");
        client("CREATE TABLE " + qualified(orders()) +
               " (id INTEGER NOT NULL PRIMARY KEY, customer_id INTEGER, total INTEGER)");
        // The row's customer_id is NULL on purpose. A NULL satisfies a foreign key, so the key can
        // be added although customers is empty; a value such as 7 would make the server refuse it.
        client("INSERT INTO " + qualified(orders()) + " VALUES (1, NULL, 5)");
    }
    void TearDown() override
    {
        // The view refers to the workspace and has to go first. Both go before the schema or
        // database they were showing is dropped.
        screen.reset();
        workspace.reset();
        // Failure is tolerated because SetUp may have stopped before creating anything. CASCADE
        // takes the tables along, including a key that crosses from one schema to the other.
        // SQLite needs no branch, since its file lies in the fixture's temporary folder.
        if (engine() == DatabaseEngine::postgresql)
            client("DROP SCHEMA IF EXISTS " + pgSchema + " CASCADE; DROP SCHEMA IF EXISTS " + otherSchema + " CASCADE",
                   false);
        else if (engine() == DatabaseEngine::mariadb)
            asMariaDBRoot("DROP DATABASE IF EXISTS " + ownDatabase);
    }

    // The SQL window with its real tab views, and the designer opened from the band.
    RelationsView *openDesigner(ConnectionEnvironment environment = ConnectionEnvironment::development)
    {
        ConnectionProfile profile = workspaceProfile(engine());
        profile.name = "Prove";
        profile.environment = environment;
        if (engine() == DatabaseEngine::sqlite)
            profile.filePath = file.string();
        // The guard is built from the settings at this point, so a test that changes a setting
        // does it before calling openDesigner(). The workspace and the tab factory below both
        // refer to this object, so it has to outlive them.
        guard = std::make_unique<WriteGuard>(profile, settings);
        workspace = guardedWorkspace(pair.session, pair.browser, profile, settings, *guard,
                                     engine() == DatabaseEngine::postgresql ? std::optional(pgSchema) : std::nullopt);
        screen = std::make_unique<SQLWorkspaceView>(*workspace, std::make_shared<QueryTabViewFactory>(guard.get()));
        screen->resize(1200, 760);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        BandButton *button = screen->toolbarBand()->button(BandItem::Action::relations);
        // ASSERT_TRUE works only in functions returning void, so a missing button is recorded here
        // and reported as a null result, which the tests then assert on.
        EXPECT_TRUE(button && button->isEnabled());
        if (!button)
            return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        RelationsView *view = nullptr;
        // The view is looked up again at each poll because it may not exist right after the click.
        // Waiting for the orders table and for the end of loading is what lets card() and rowOf()
        // dereference their results without checks.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                view = screen->findChild<RelationsView *>();
                return view && view->isVisible() && view->model().table(orders()) && !view->model().isLoading();
            },
            20000));
        return view;
    }
    QRectF card(RelationsView *view, const std::string &table)
    {
        // The table must have a position, as cardRect() gives nothing otherwise. The rectangle is
        // in canvas coordinates, which the tests pass on directly as mouse positions.
        return *G::cardRect(view->model().tables(), view->model().positions(), table);
    }
    // Gives the column's index from 0 in the order the model read it: in orders, id is 0,
    // customer_id 1 and total 2. An unknown name fails the test but still returns 0, so the caller
    // can carry on.
    std::size_t rowOf(RelationsView *view, const std::string &table, const std::string &column)
    {
        const auto &columns = view->model().table(table)->structure.columns;
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i].name == column)
                return i;
        ADD_FAILURE() << column;
        return 0;
    }
    // A drag with the mouse: hover, press, two moves past the drag distance, release.
    void drag(QWidget *canvas, QPoint from, QPoint to)
    {
        QTest::mouseMove(canvas, from);
        QTest::mousePress(canvas, Qt::LeftButton, {}, from);
        QTest::mouseMove(canvas, from + QPoint(20, 0));
        QTest::mouseMove(canvas, to);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
    }
    // orders.customer_id's handle dragged onto customers.id: the sheet it opens.
    RelationSheet *dragCustomerKey(RelationsView *view)
    {
        RelationsCanvas *canvas = view->canvas();
        const QRectF from = card(view, orders());
        const QRectF to = card(view, customers());
        // Row r has its centre 50 + 20 * r below the card's top, and the trailing handle lies 5
        // inside the right edge of a card 220 wide. For customer_id, row 1, that is 215 right of
        // and 70 below the card's corner. Hovering 20 to the left, at 195, is still in the row's
        // trailing half, which starts at 110.
        const QPoint handle =
            G::fieldHandleCentre(from, rowOf(view, orders(), "customer_id"), G::Side::trailing).toPoint();
        // The handle shows on the hovered row's side nearest the pointer.
        QTest::mouseMove(canvas, (handle - QPoint(20, 0)));
        // The hover has to register before the press, so that the drag starts from a handle
        // already showing on the customer_id row.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return canvas->hoveredField() && canvas->hoveredField()->column == "customer_id"; }, 5000));
        EXPECT_EQ(canvas->hoveredSide(), G::Side::trailing);
        // 60 inside the left edge is clear of the leading handle, whose square ends 16 inside it,
        // so the drop lands on the row of id itself, 50 below the card's top.
        const QPoint target(int(to.left() + 60),
                            int(G::fieldHandleCentre(to, rowOf(view, customers(), "id"), G::Side::leading).y()));
        drag(canvas, handle, target);
        return waitSheet(view);
    }
    RelationSheet *waitSheet(RelationsView *view)
    {
        // On a timeout the failure is recorded and the result may be null, so callers assert on it
        // before use.
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->relationSheet() && view->relationSheet()->isVisible(); }, 5000));
        return view->relationSheet();
    }
    std::string foreignKeys(const std::string &table)
    {
        switch (engine()) {
        case DatabaseEngine::postgresql:
            // The result reads like customer_id->customers_x.id, with commas between several keys.
            // The condition on ccu.table_schema compares the referenced table's schema, so a key
            // into another schema is left out of the list.
            return client("SELECT string_agg(kcu.column_name || '->' || ccu.table_name || '.' || ccu.column_name, ',') "
                          "FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu "
                          "ON kcu.constraint_name = tc.constraint_name AND kcu.table_schema = tc.table_schema JOIN "
                          "information_schema.constraint_column_usage ccu ON ccu.constraint_name = tc.constraint_name "
                          "AND ccu.table_schema = tc.table_schema WHERE tc.constraint_type = 'FOREIGN KEY' AND "
                          "tc.table_schema = '" + pgSchema + "' AND tc.table_name = '" + table + "'");
        case DatabaseEngine::mariadb:
            // Primary key columns are listed in key_column_usage too; they have no referenced
            // table, and the last condition drops them.
            return client("SELECT GROUP_CONCAT(CONCAT(column_name, '->', referenced_table_name, '.', "
                          "referenced_column_name)) FROM information_schema.key_column_usage WHERE table_schema = "
                          "DATABASE() AND table_name = '" + table + "' AND referenced_table_name IS NOT NULL");
        default:
            // The column names from, table and to are SQL keywords, hence the double quotes.
            return client("SELECT group_concat(\"from\" || '->' || \"table\" || '.' || \"to\") FROM "
                          "pragma_foreign_key_list('" + table + "')");
        }
    }
};

} // namespace

// A column dragged onto the other card's key column proposes the pair; the sheet shows the two
// kinds a column can make, the statements, and "Applica" creates the key, which the designer then
// draws and its constraint sheet names.
TEST_P(RelationsDesigner, ColumnDraggedOntoAColumnBecomesAForeignKey)
{
    // The extra key must exist before the designer loads. It makes the zero count below meaningful
    // on PostgreSQL, where drawing it to this schema's card would give 1; on the other engines
    // orders starts with no key at all.
    if (engine() == DatabaseEngine::postgresql)
        // A same-named table in another schema that orders already points at: not this card.
        client("CREATE TABLE " + otherSchema + "." + customers() + " (id INTEGER PRIMARY KEY); ALTER TABLE " +
               qualified(orders()) + " ADD COLUMN far INTEGER REFERENCES " + otherSchema + "." + customers() +
               "(id)");
    RelationsView *view = openDesigner();
    ASSERT_TRUE(view);
    RelationsModel &designer = view->model();
    auto ownLinks = [&] {
        std::size_t count = 0;
        for (const auto &link : designer.links())
            count += link.from == orders();
        return count;
    };
    EXPECT_EQ(ownLinks(), 0u) << "the key to the other schema's table is not drawn to this one";

    RelationsCanvas *canvas = view->canvas();
    RelationSheet *sheet = dragCustomerKey(view);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(designer.proposal(), (RelationsModel::Proposal{orders(), customers(), "customer_id", "id"}));
    EXPECT_FALSE(canvas->linkDrag()) << "the dashed line goes at the release";
    EXPECT_FALSE(canvas->hoveredField()) << "a field drag clears the hovered row";
    EXPECT_EQ(sheet->findChild<QLabel *>("relations.sheet.title")->text(),
              QString::fromStdString("Relazione tra «" + orders() + "» e «" + customers() + "»"));
    EXPECT_EQ(sheet->findChild<QLabel *>("relations.sheet.columns")->text(),
              QString::fromStdString(orders() + ".customer_id  →  " + customers() + ".id"));
    EXPECT_EQ(sheet->findChildren<QRadioButton *>().size(), 2) << "a column makes many to one or one to one";
    // The dragged column already exists, so there is no new column to name. A drag from the
    // table's own handle does show this field, as the refused relation's test relies on.
    EXPECT_FALSE(sheet->findChild<QLineEdit *>("relations.sheet.column")->isVisible());
    const QString sql = sheet->findChild<ReadOnlySQLView *>("relations.sheet.sql")->toPlainText();
    EXPECT_TRUE(sql.contains("FOREIGN KEY")) << sql.toStdString();
    // The name is compared in the dialect's own quoting, because the quote character differs
    // between the engines.
    EXPECT_TRUE(sql.contains(QString::fromStdString(workspace->session()->dialect().quoteIdentifier(customers()))))
        << sql.toStdString();
    EXPECT_FALSE(sql.contains(";;")) << sql.toStdString();
    EXPECT_EQ(foreignKeys(orders()).find("customer_id"), std::string::npos) << "nothing runs before Applica";

    QPushButton *apply = sheet->findChild<QPushButton *>("relations.sheet.apply");
    ASSERT_TRUE(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!view->relationSheet(), 30000);
    EXPECT_FALSE(designer.proposal());
    EXPECT_NE(foreignKeys(orders()).find("customer_id->" + customers() + ".id"), std::string::npos)
        << foreignKeys(orders());
    // The new link need not be there when the sheet closes, so this waits for it. With the count
    // at exactly 1, the loop below can pick only the new key.
    PELMAR_WAIT_UNTIL(ownLinks() == 1u, 20000);

    // The new link's constraint sheet, from a double click on its curve.
    RelationsLink link;
    for (const auto &each : designer.links())
        if (each.from == orders())
            link = each;
    const auto curve = G::linkCurve(designer.tables(), designer.positions(), link);
    ASSERT_TRUE(curve);
    canvas->repaint();
    // The point halfway along the curve is rounded to whole pixels, which moves it by less than 1;
    // a link is hit up to just under 6 away, so the rounding cannot miss it.
    QTest::mouseDClick(canvas, Qt::LeftButton, {}, G::pointOnCurve(*curve, 0.5).toPoint());
    PELMAR_WAIT_UNTIL(view->formulaSheet() && view->formulaSheet()->isVisible(), 5000);
    LinkFormulaSheet *formula = view->formulaSheet();
    EXPECT_EQ(formula->findChild<QLabel *>("relations.formula.name")->text(), QString::fromStdString(link.name));
    EXPECT_EQ(formula->findChild<QLabel *>("relations.formula.fact0")->text(),
              QString::fromStdString("Molti «" + orders() + "» → un «" + customers() + "»"));
    EXPECT_TRUE(formula->findChild<ReadOnlySQLView *>("relations.formula.sql")
                    ->toPlainText()
                    .startsWith(QString::fromStdString("CONSTRAINT " +
                                                       workspace->session()->dialect().quoteIdentifier(link.name))));
    QTest::mouseClick(formula->findChild<QPushButton *>("relations.formula.close"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!designer.shownLink(), 5000);
}

// A relation the server refuses (its junction table's name is taken) shows the server's text in
// the sheet, which stays open with its values; the schema is as it was.
TEST_P(RelationsDesigner, RefusedRelationLeavesTheSchemaAsItWas)
{
    RelationsView *view = openDesigner();
    ASSERT_TRUE(view);
    RelationsCanvas *canvas = view->canvas();
    const QRectF from = card(view, orders());
    const QRectF to = card(view, customers());
    // The table's ⊕, dropped on a row of the other card: the tables alone.
    drag(canvas, G::tableHandleCentre(from).toPoint(), QPoint(int(to.left() + 60), int(to.top() + 60)));
    RelationSheet *sheet = waitSheet(view);
    ASSERT_TRUE(sheet);
    // Rows start 40 below the card's top and are 20 high, so the drop at 60 falls on the second
    // row, name. The proposal still carries no columns, because the drag started from the table's
    // handle and not from a field's.
    EXPECT_EQ(view->model().proposal(), (RelationsModel::Proposal{orders(), customers(), std::nullopt, std::nullopt}));
    EXPECT_EQ(sheet->findChildren<QRadioButton *>().size(), 4);
    EXPECT_EQ(sheet->findChild<QLineEdit *>("relations.sheet.column")->text(), QString::fromStdString(customers() + "_id"));
    auto *manyToMany = sheet->findChild<QRadioButton *>("relations.sheet.kind3");
    // A radio button reacts only over its indicator and text. A click in the centre of one
    // stretched wider than its label could miss, so this one goes 8 from the left edge, on the
    // indicator.
    QTest::mouseClick(manyToMany, Qt::LeftButton, {}, QPoint(8, manyToMany->height() / 2));
    EXPECT_EQ(sheet->kind(), RelationSheet::Choice::manyToMany);
    auto *junction = sheet->findChild<QLineEdit *>("relations.sheet.junction");
    ASSERT_TRUE(junction->isVisible());
    EXPECT_EQ(junction->text(), QString::fromStdString(orders() + "_" + customers()));
    // Choosing many to many changes the suggestion: the column now belongs to the junction table
    // and points back at orders, so it is named after orders instead of customers.
    EXPECT_EQ(sheet->findChild<QLineEdit *>("relations.sheet.column")->text(), QString::fromStdString(orders() + "_id"));
    // An empty column name is the planner's to refuse, before anything runs.
    auto *column = sheet->findChild<QLineEdit *>("relations.sheet.column");
    // Keystrokes are used because QLineEdit::setText does not emit textEdited, so typing takes the
    // same path as a user's edit.
    column->selectAll();
    QTest::keyClick(column, Qt::Key_Backspace);
    EXPECT_TRUE(sheet->findChild<QLabel *>("relations.sheet.planProblem")->isVisible());
    EXPECT_FALSE(sheet->findChild<QPushButton *>("relations.sheet.apply")->isEnabled());
    // With a valid column name again, the plan is accepted and the junction's name is the one
    // thing left to refuse.
    QTest::keyClicks(column, "order_id");
    junction->selectAll();
    // The typed text replaces the selection with the name of an existing table. Apply is still
    // enabled below, so the clash comes to light only when the server runs the statements.
    QTest::keyClicks(junction, QString::fromStdString(customers()));
    const std::string before = foreignKeys(orders()) + "|" + foreignKeys(customers());
    QPushButton *apply = sheet->findChild<QPushButton *>("relations.sheet.apply");
    ASSERT_TRUE(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    auto *problem = sheet->findChild<QLabel *>("relations.sheet.problem");
    // A visible problem alone could be seen while the run is still finishing; Apply being enabled
    // again shows the sheet is ready for another try.
    PELMAR_WAIT_UNTIL(problem->isVisible() && apply->isEnabled(), 30000);
    EXPECT_FALSE(problem->text().isEmpty());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(junction->text(), QString::fromStdString(customers()));
    EXPECT_EQ(foreignKeys(orders()) + "|" + foreignKeys(customers()), before);
    // The count also proves that the existing customers table was neither dropped nor filled by
    // the refused attempt.
    EXPECT_EQ(client("SELECT count(*) FROM " + qualified(customers())), "0");
    QTest::mouseClick(sheet->findChild<QPushButton *>("relations.sheet.cancel"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!view->relationSheet(), 5000);
    EXPECT_FALSE(view->model().proposal());
}

// On a production connection the write guard's question comes up over the sheet; declining it
// runs nothing and leaves the sheet as it was.
TEST_P(RelationsDesigner, ProductionQuestionOverTheSheet)
{
    ASSERT_TRUE(settings.set("lockProductionWrites", false).hasValue());
    RelationsView *view = openDesigner(ConnectionEnvironment::production);
    ASSERT_TRUE(view);
    const QRectF from = card(view, orders());
    const QRectF to = card(view, customers());
    // 10 below the top is inside the header, which is 40 high, so this drop too names the tables
    // alone.
    drag(view->canvas(), G::tableHandleCentre(from).toPoint(), QPoint(int(to.left() + 60), int(to.top() + 10)));
    RelationSheet *sheet = waitSheet(view);
    ASSERT_TRUE(sheet);
    QTest::mouseClick(sheet->findChild<QPushButton *>("relations.sheet.apply"), Qt::LeftButton);
    // The click has to return while the question is still open. A dialog run in a blocking loop
    // inside the click handler would hold the test at the line above, with nobody to answer it.
    PELMAR_WAIT_UNTIL(sheet->guardPrompt()->dialog() && sheet->guardPrompt()->dialog()->isVisible(), 10000);
    QDialog *question = sheet->guardPrompt()->dialog();
    EXPECT_EQ(question->findChild<QLabel *>("writeGuard.title")->text(), "Eseguire su un database di produzione?");
    EXPECT_TRUE(question->findChild<QLabel *>("writeGuard.message")->text().contains("FOREIGN KEY"));
    QTest::mouseClick(question->findChild<QPushButton *>("writeGuard.cancel"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(sheet->findChild<QPushButton *>("relations.sheet.apply")->isEnabled(), 10000);
    EXPECT_FALSE(sheet->findChild<QLabel *>("relations.sheet.problem")->isVisible()) << "a declined question is no error";
    // Both the suggested column and the referenced table contain "customer", so this finds a key
    // of the declined relation under either name.
    EXPECT_EQ(foreignKeys(orders()).find("customer"), std::string::npos) << foreignKeys(orders());
}

// What the server says about the relation's statements reaches the user before the sheet closes:
// twelve notices of an event trigger, counted in the title, the first ten quoted, the rest
// counted. PostgreSQL only, whose event triggers speak about DDL on their own.
struct RelationsDesignerPostgres : RelationsDesigner {};

TEST_P(RelationsDesignerPostgres, ServerWarningsAreShownBeforeTheSheetCloses)
{
    // PostgreSQL reserves event triggers for superusers, so the test's ordinary sessions cannot
    // create one.
    auto superuser = openSuperuser();
    ASSERT_TRUE(superuser);
    // Event triggers belong to the whole database and to no schema, so the name is derived from
    // the unique schema name to avoid clashes with other runs.
    const std::string trigger = pgSchema + "_says";
    auto asSuperuser = [&](const std::string &sql) {
        auto done = superuser->execute(sql, std::nullopt);
        ASSERT_TRUE(done.hasValue()) << sql << ": " << (done ? "" : errorMessage(done.error()));
    };
    // The trigger fires for DDL anywhere in the database; the check on schema_name keeps it silent
    // for other tests' statements. EXISTS makes the loop run once per command, not once per
    // object, so the single ALTER TABLE expected here gives exactly 12 notices.
    asSuperuser("CREATE FUNCTION public." + trigger + "() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "EXISTS (SELECT 1 FROM pg_event_trigger_ddl_commands() WHERE schema_name = '" + pgSchema +
                "') THEN FOR i IN 1..12 LOOP RAISE NOTICE 'relazione % vista', i; END LOOP; END IF; END $$");
    asSuperuser("CREATE EVENT TRIGGER " + trigger + " ON ddl_command_end EXECUTE FUNCTION public." + trigger + "()");
    // The destructor cleans up on every way out of the test, a failed ASSERT included, and
    // TearDown would not do it, as neither object lives in pgSchema. The trigger goes before the
    // function it depends on. The superuser session is declared earlier and so is still open when
    // this runs.
    struct Drop {
        std::function<void()> run;
        ~Drop() { run(); }
    } drop{[&] {
        (void)superuser->execute("DROP EVENT TRIGGER IF EXISTS " + trigger, std::nullopt);
        (void)superuser->execute("DROP FUNCTION IF EXISTS public." + trigger + "()", std::nullopt);
    }};

    RelationsView *view = openDesigner();
    ASSERT_TRUE(view);
    RelationSheet *sheet = dragCustomerKey(view);
    ASSERT_TRUE(sheet);
    QPushButton *apply = sheet->findChild<QPushButton *>("relations.sheet.apply");
    ASSERT_TRUE(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(sheet->appliedReport() && sheet->appliedReport()->isVisible(), 30000);
    QMessageBox *report = sheet->appliedReport();
    EXPECT_EQ(report->text(), "Modifica applicata con 12 avvisi del server");
    EXPECT_TRUE(report->informativeText().contains("relazione 10 vista")) << report->informativeText().toStdString();
    EXPECT_FALSE(report->informativeText().contains("relazione 11 vista"));
    // Of 12 notices, 1 to 10 are quoted, which leaves 12 - 10 = 2 to be counted.
    EXPECT_TRUE(report->informativeText().contains("altri 2 avvisi")) << report->informativeText().toStdString();
    EXPECT_TRUE(sheet->isVisible()) << "the sheet waits for the report to be read";
    // The key already exists at this point, so a second click on Apply must not be possible while
    // the report is open.
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_NE(foreignKeys(orders()).find("customer_id->" + customers() + ".id"), std::string::npos);
    QTest::mouseClick(report->button(QMessageBox::Ok), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!view->relationSheet(), 10000);
}

// Tests belong to the fixture class they name, so this runs the warnings test alone, on
// PostgreSQL; the tests inherited in code from RelationsDesigner are not repeated.
INSTANTIATE_TEST_SUITE_P(Engines, RelationsDesignerPostgres, ::testing::Values(DatabaseEngine::postgresql),
                         [](const auto &) { return std::string("PostgreSQL"); });

INSTANTIATE_TEST_SUITE_P(Engines, RelationsDesigner,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         [](const auto &info) {
                             // GoogleTest appends the text to the test's name, as in
                             // ProductionQuestionOverTheSheet/MariaDB, and accepts only unique
                             // names of letters, digits and underscores. An engine added to the
                             // list needs its own branch, or it would share the name SQLite.
                             return std::string(info.param == DatabaseEngine::postgresql ? "PostgreSQL"
                                                : info.param == DatabaseEngine::mariadb  ? "MariaDB"
                                                                                          : "SQLite");
                         });
