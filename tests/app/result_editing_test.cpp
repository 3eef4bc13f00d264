// Editing a query result on real PostgreSQL, MariaDB and SQLite: which results get an editor,
// staging, the review and its guarded apply in one checked transaction, a row changed on the
// server meanwhile, the change log and its undo (also refused for a row changed since), a
// database switch with staged edits, and a transaction the user opened by hand in the tab. Rows
// are read back with each server's own command-line client.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "app/grid/change_log_model.h"
#include "app/grid/change_log_sheet.h"
#include "app/grid/data_grid_view.h"
#include "app/grid/result_editor.h"
#include "app/grid/review_changes_model.h"
#include "app/grid/review_changes_sheet.h"
#include "app/grid/row_copies.h"
#include "app/grid/sql_text_pane.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_factories.h"
#include "app/query/query_tab_view.h"
#include "app/query/result_edit_bar.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/table_browser/table_browser_view.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/workspace/write_guard.h"
#include "core/changelog/change_log.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/grid_cell_editor.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using test::env;

// The parameter of the whole suite: it picks the driver, the command-line client and, where the
// dialects differ, the SQL.
enum class Engine { postgres, mariadb, sqlite };

// The name also becomes the suffix of the generated tests, so it has to be unique and made of
// letters, digits or underscores.
std::string engineName(Engine engine)
{
    switch (engine) {
    case Engine::postgres: return "PostgreSQL";
    case Engine::mariadb: return "MariaDB";
    case Engine::sqlite: return "SQLite";
    }
    return {};
}

// Query tabs of the real query screen on the workspace's session, guard and settings.
class QueryTabs : public QueryTabFactory {
public:
    // Both references are kept, so the guard and the settings must outlive this factory and the
    // tabs it makes.
    QueryTabs(WriteGuard &guard, const SettingsStore &settings) : m_guard(guard), m_settings(settings) {}
    std::unique_ptr<QueryTabContent> make(SQLWorkspaceModel &workspace, const QString &title, const QString &text,
                                          std::optional<Uuid> savedQueryID) override
    {
        // The model runs on the workspace's own session, so the query tabs of one workspace share
        // a connection and with it an open transaction.
        QueryContext context{workspace.session(), &m_guard, &m_settings, {}, &workspace};
        return std::make_unique<QueryModelContent>(std::make_unique<QueryModel>(context, title, text), savedQueryID);
    }

private:
    WriteGuard &m_guard;
    const SettingsStore &m_settings;
};

// Builds one workspace over two sessions on a table with three known rows. A test edits through
// the workspace and then checks the table with the server's own client, a separate connection that
// sees committed data and nothing else.
struct EditingFixture : ::testing::TestWithParam<Engine> {
    QTemporaryDir home;
    test::TemporaryFolder folder;
    std::unique_ptr<SettingsStore> settings;
    // A fresh name per test, so that tests sharing one server do not meet on the same table.
    std::string table = test::uniqueName("edits");
    std::filesystem::path sqliteFile;
    std::optional<ConnectionProfile> live; // what the library holds now
    std::unique_ptr<WriteGuard> guard;
    std::shared_ptr<SQLSession> main;
    std::shared_ptr<SQLSession> browser;
    std::unique_ptr<SQLWorkspaceModel> workspace;

    Engine engine() const { return GetParam(); }

    // SQLite needs a file and no server, so it is available without further checks.
    bool serverAvailable()
    {
        if (engine() == Engine::postgres)
            return test::hasEnv("PG_PORT");
        if (engine() == Engine::mariadb)
            return test::hasEnv("MYSQL_PORT");
        return true;
    }

    // Opens a new session at each call; for SQLite the two sessions share one file. A failed
    // SQLite open is recorded and gives null, which makeWorkspace then asserts on.
    std::shared_ptr<SQLSession> open()
    {
        switch (engine()) {
        case Engine::postgres: return test::openPostgres(test::postgresParameters());
        case Engine::mariadb: return test::openMySQL(test::mysqlParameters());
        case Engine::sqlite: {
            ConnectParameters parameters;
            parameters.engine = DatabaseEngine::sqlite;
            parameters.filePath = sqliteFile.string();
            auto session = SQLiteSession::open(parameters);
            EXPECT_TRUE(session.hasValue()) << (session ? "" : errorMessage(session.error()));
            return session ? std::shared_ptr<SQLSession>(std::move(session).value()) : nullptr;
        }
        }
        return nullptr;
    }

    // What the server's own client prints: one line per row, cells joined by "|", NULL as NULL.
    std::string client(const std::string &sql)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        QString program;
        QStringList arguments;
        switch (engine()) {
        case Engine::postgres:
            program = "psql";
            // The password travels in the environment, so psql does not stop to ask for it.
            environment.insert("PGPASSWORD", QString::fromStdString(env("PASSWORD")));
            // -X ignores the user's own psql settings, -q and -At leave bare rows, and
            // ON_ERROR_STOP makes an SQL error end in a non-zero exit code, which is checked
            // below.
            arguments << "-X"
                      << "-q"
                      << "-At"
                      << "-F"
                      << "|"
                      << "-P"
                      << "null=NULL"
                      << "-v"
                      << "ON_ERROR_STOP=1"
                      << "-h" << QString::fromStdString(env("PG_HOST")) << "-p"
                      << QString::fromStdString(env("PG_PORT")) << "-U" << QString::fromStdString(env("PG_SCRAM_USER"))
                      << "-d" << QString::fromStdString(env("PG_DB")) << "-c" << QString::fromStdString(sql);
            break;
        case Engine::mariadb:
            program = "mariadb";
            environment.insert("MYSQL_PWD", QString::fromStdString(env("PASSWORD")));
            // TCP is asked for because the client would use a local socket for localhost. -N drops
            // the column names and -B separates the cells with tabs, which are turned into bars
            // further down.
            arguments << "--protocol=tcp"
                      << "-h" << QString::fromStdString(env("MYSQL_HOST")) << "-P"
                      << QString::fromStdString(env("MYSQL_PORT")) << "-u"
                      << QString::fromStdString(env("MYSQL_NATIVE_USER")) << "-N"
                      << "-B" << QString::fromStdString(env("MYSQL_DB")) << "-e" << QString::fromStdString(sql);
            break;
        case Engine::sqlite:
            program = "sqlite3";
            // -bail stops at the first error instead of going on with the rest of the SQL.
            arguments << "-bail"
                      << "-separator"
                      << "|"
                      << "-nullvalue"
                      << "NULL" << QString::fromStdString(sqliteFile.string()) << QString::fromStdString(sql);
            break;
        }
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(20000)) << program.toStdString();
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << errors.toStdString();
        QString out = QString::fromUtf8(process.readAllStandardOutput());
        // Brings MariaDB's output to the form of the other two clients. A tab inside a value would
        // become a bar as well, so the test data has none.
        out.replace('\t', '|');
        return out.trimmed().toStdString();
    }

    // The table as committed, in key order. After SetUp it reads "1|a|10\n2|b|20\n3|c|30", with no
    // newline at the end because client() trims it.
    std::string rows() { return client("SELECT id, name, qty FROM " + table + " ORDER BY id"); }

    void SetUp() override
    {
        // A missing server fails the test instead of skipping it. The return happens before
        // anything is created, which is why TearDown asks serverAvailable() again.
        if (!serverAvailable())
            GTEST_FAIL() << engineName(engine()) << " is not running: run the tests through scripts/test-services";
        qputenv("PELMAR_HOME", home.path().toUtf8());
        settings = std::make_unique<SettingsStore>(folder.path / "settings.json");
        sqliteFile = folder.path / "edits.sqlite";
        // Created by the external client, so the table is committed before the sessions open and
        // the catalog is loaded.
        client("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, name VARCHAR(40), qty INTEGER)");
        client("INSERT INTO " + table + " (id, name, qty) VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30)");
        ConnectionProfile profile;
        // Change log entries are looked up by this id, so a random one starts the test with an
        // empty log. Profiles copied from `live` keep the id and see the same entries.
        profile.id = Uuid::random();
        profile.name = "Prove";
        profile.engine = engine() == Engine::postgres  ? DatabaseEngine::postgresql
                         : engine() == Engine::mariadb ? DatabaseEngine::mariadb
                                                       : DatabaseEngine::sqlite;
        live = profile;
        makeWorkspace(profile);
    }

    // Replaces the workspace, the guard and both sessions, in SetUp and again when a test changes
    // the profile. Pointers to editors, models or grids of the previous workspace are dead after
    // this call.
    void makeWorkspace(const ConnectionProfile &profile)
    {
        // The workspace goes first because it uses the sessions and the guard that are replaced
        // below.
        workspace.reset();
        if (main)
            main->close();
        if (browser)
            browser->close();
        live = profile;
        // The guard gets the profile as it is now and a function that reads `live` when called, so
        // a test can change the library entry under a guard that already exists.
        guard = std::make_unique<WriteGuard>(profile, *settings, [this] { return live; });
        main = open();
        browser = open();
        // The assertion returns from this helper alone; during SetUp it also keeps the test body
        // from running.
        ASSERT_TRUE(main && browser);
        SQLWorkspaceModel::Services services;
        services.queryTabs = std::make_shared<QueryTabs>(*guard, *settings);
        // Table tabs look the guard up when they need it, while the query tabs hold a reference to
        // the guard made above.
        services.tableTabs = std::make_shared<TableModelTabFactory>([this] { return guard.get(); }, *settings);
        workspace = std::make_unique<SQLWorkspaceModel>(main, browser, profile, *settings, services);
        workspace->setWriteGuard(guard.get());
        bool loaded = false;
        workspace->loadCatalog([&] { loaded = true; });
        // The catalog arrives asynchronously, and its objects are what ResultEditor::plan is given
        // to recognise a table.
        PELMAR_WAIT_UNTIL(loaded, 20000);
        ASSERT_FALSE(workspace->tabs().empty());
    }

    void TearDown() override
    {
        // Workspace, sessions, then the table: a session still open inside a transaction could
        // hold locks that block the DROP. IF EXISTS covers a SetUp that failed before creating the
        // table.
        workspace.reset();
        if (main)
            main->close();
        if (browser)
            browser->close();
        if (serverAvailable())
            client("DROP TABLE IF EXISTS " + table);
    }

    // The model of the front tab, whichever tab is selected, so it still works after a test has
    // opened a table tab.
    QueryModel &query()
    {
        auto *content = dynamic_cast<QueryModelContent *>(workspace->tabs().front()->content.get());
        EXPECT_TRUE(content);
        return content->model();
    }

    // Runs the whole text in the query tab and waits for the last result's editor.
    ResultEditor *runEditable(const std::string &sql)
    {
        QueryModel &model = query();
        model.setEditorText(QString::fromStdString(sql));
        model.runAll();
        // A run that does not end in time gives null, which the callers assert on.
        if (!QTest::qWaitFor([&] { return !model.isRunning(); }, 20000))
            return nullptr;
        // The last result belongs to the SELECT when other statements come before it. Its editor
        // is waited for separately from the end of the run, and null is returned if none appears.
        const int last = int(model.results().size()) - 1;
        (void)QTest::qWaitFor([&] { return model.resultEditor(last) != nullptr; }, 10000);
        return model.resultEditor(last);
    }

    // Applies through the review, as the sheet does; the error text, or nothing.
    std::optional<QString> review(ResultEditor &editor)
    {
        // The model lives on this stack frame, so the apply has to end before the function
        // returns. No error does not prove that something was written, since a declined guard
        // question gives none either; callers therefore check rows().
        ReviewChangesModel sheet(editor);
        sheet.apply();
        if (!QTest::qWaitFor([&] { return !sheet.isApplying(); }, 20000))
            return QString("still applying");
        return sheet.error();
    }

    // The newest entry comes first, so entries[0] is the latest apply or undo.
    std::vector<ChangeLogEntry> logged() { return ChangeLog::shared().entries(workspace->profile().id); }
};

// A null value becomes the text "NULL", the same spelling the command-line clients print.
std::string text(const DBValue &value)
{
    return value.stringValue().value_or("NULL");
}

using test::openCellEditor;

// Double-clicks the cell and keys `typed` in after its text: the open editor, or null.
QLineEdit *typeAfter(DataGridView &grid, int row, int column, const QString &typed)
{
    // The rectangle is in viewport coordinates, so the clicks are sent to the viewport and not to
    // the grid.
    const QRect cell = grid.visualRect(grid.model()->index(row, column));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
    QLineEdit *editor = openCellEditor(grid);
    if (!editor)
        return nullptr;
    // End drops a selection of the old text and puts the caret after it, so "scritto" typed into a
    // cell holding "a" gives "ascritto" instead of replacing it.
    QTest::keyClick(editor, Qt::Key_End);
    QTest::keyClicks(editor, typed);
    return editor;
}

// The grid row showing the row of `id`, or -1.
int rowOfId(const GridDataProvider &grid, const std::string &id)
{
    // Expects the id in column 0. Filters and sorts move rows, so a row number kept from before
    // such a change may show another row.
    for (int row = 0; row < grid.rowCount(); ++row)
        if (text(grid.value(row, 0)) == id)
            return row;
    return -1;
}

// Calls ResultEditor::plan directly on executed results. It yields a plan when the result holds
// the table's key, and the plan maps result columns to the table columns they may write.
TEST_P(EditingFixture, WhichResultsGetAnEditor)
{
    client("CREATE TABLE " + table + "_nokey (id INTEGER, name VARCHAR(40))");
    client("CREATE VIEW " + table + "_view AS SELECT id, name FROM " + table);
    struct Case {
        std::string sql;
        std::optional<std::map<int, std::string>> columns; // none: no editor
    };
    const std::string t = table;
    const std::vector<Case> cases = {
        {"SELECT * FROM " + t, std::map<int, std::string>{{0, "id"}, {1, "name"}, {2, "qty"}}},
        // A computed column stays read-only; the others edit.
        {"SELECT id, name || 'x' AS shown, qty FROM " + t, std::map<int, std::string>{{0, "id"}, {2, "qty"}}},
        // The key is missing.
        {"SELECT name, qty FROM " + t, std::nullopt},
        // No primary key.
        {"SELECT id, name FROM " + t + "_nokey", std::nullopt},
        // No columns at all.
        {"UPDATE " + t + " SET qty = qty WHERE id = 0", std::nullopt},
    };
    for (const Case &c : cases) {
        std::string sql = c.sql;
        // MariaDB reads || as a logical OR by default, so the text is joined with CONCAT there;
        // the column is computed either way.
        if (engine() == Engine::mariadb && sql.find("||") != std::string::npos)
            sql = "SELECT id, CONCAT(name, 'x') AS shown, qty FROM " + t;
        auto result = main->execute(sql, std::nullopt);
        ASSERT_TRUE(result.hasValue()) << sql << ": " << errorMessage(result.error());
        // The last argument marks the connection read-only; the same result is planned again below
        // with it set.
        auto plan = ResultEditor::plan(*result, *main, *browser, workspace->objects(), false);
        ASSERT_EQ(plan.has_value(), c.columns.has_value()) << sql;
        if (!plan)
            continue;
        EXPECT_EQ(plan->ref.name, table) << sql;
        EXPECT_EQ(plan->columns, *c.columns) << sql;
        ASSERT_EQ(plan->key.size(), 1u);
        // The key is named together with its place in the result: column id, at position 0.
        EXPECT_EQ(plan->key[0], (ResultEditor::KeyColumn{"id", 0}));
        // A read-only connection never edits.
        EXPECT_FALSE(ResultEditor::plan(*result, *main, *browser, workspace->objects(), true)) << sql;
    }
    // A join: the first table in column order whose key is present is the edited one.
    auto joined = main->execute("SELECT v.name, e.id, e.qty FROM " + t + "_nokey v JOIN " + t + " e ON e.id = v.id",
                                std::nullopt);
    // The table without a key has no rows, so the join returns none: a plan depends on the columns
    // of a result, not on its rows.
    ASSERT_TRUE(joined.hasValue());
    auto plan = ResultEditor::plan(*joined, *main, *browser, workspace->objects(), false);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->ref.name, table);
    // The map uses result positions, here 1 and 2. Position 0 comes from the other table and stays
    // read-only.
    EXPECT_EQ(plan->columns, (std::map<int, std::string>{{1, "id"}, {2, "qty"}}));
    // TearDown drops the main table alone, so these go here. The view goes before its table
    // because PostgreSQL refuses to drop a table that a view still depends on.
    client("DROP VIEW " + table + "_view");
    client("DROP TABLE " + table + "_nokey");
}

// Follows two edited rows from staging through the review, the apply, the log entry, a refused
// undo and a successful one, while a second tab on the same table shows whether reloads reach it.
TEST_P(EditingFixture, StageReviewApplyAndUndoThroughTheChangeLog)
{
    ResultEditor *editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    ResultGridModel *grid = query().results().back().get();
    EXPECT_EQ(editor->grid(), grid);
    EXPECT_EQ(editor->ref().name, table);
    EXPECT_EQ(editor->editableLabel().toStdString(), "Modificabile: " + editor->ref().displayName());

    // Typing the loaded text stages nothing; NULL over a value and new texts do.
    grid->setValue(std::string("c"), 2, 1);
    // Row 2 already holds "c", so this value equals the loaded one.
    EXPECT_EQ(editor->editedRows(), 0);
    grid->setValue(std::nullopt, 0, 1);
    grid->setValue(std::string("b'b"), 1, 1);
    grid->setValue(std::string("25"), 1, 2);
    // Rows are counted, not cells: row 0 has one edit and row 1 has two.
    EXPECT_EQ(editor->editedRows(), 2);
    EXPECT_EQ(editor->editedRowsText(), "2 righe modificate");
    // Typed back to the loaded value: the edit goes, the row stays for its other edit.
    grid->setValue(std::string("20"), 1, 2);
    grid->setValue(std::string("25"), 1, 2);
    EXPECT_EQ(workspace->pendingEdits(), 2);

    // A table tab of the edited table, open meanwhile: it reads the applied rows, and the undone ones.
    workspace->openTable(editor->ref(), false);
    auto *tabContent = dynamic_cast<TableBrowserContent *>(workspace->selectedTab()->content.get());
    ASSERT_TRUE(tabContent);
    TableBrowserModel &tab = tabContent->model();
    // The count is waited for too, so that no request of the first load is still running when the
    // test goes on.
    PELMAR_WAIT_UNTIL(tab.result().has_value() && !tab.isLoading() && !tab.isCounting(), 20000);
    // The table tab shows the server's 20 while the query result already holds a staged 25: staged
    // edits belong to the result they were typed in.
    ASSERT_EQ(text(tab.value(1, 2)), "20");

    ReviewChangesModel sheet(*editor);
    const QStringList statements = sheet.statements();
    // One statement per row, so the name and the quantity of row 1 share an UPDATE.
    ASSERT_EQ(statements.size(), 2);
    EXPECT_TRUE(statements[0].contains("NULL")) << statements[0].toStdString();
    // The apostrophe in b'b has to be doubled inside the SQL literal.
    EXPECT_TRUE(statements[1].contains("'b''b'")) << statements[1].toStdString();
    EXPECT_EQ(sheet.applyTitle(), "Applica 2 modifiche");
    EXPECT_TRUE(sheet.canApply());

    ASSERT_EQ(review(*editor), std::nullopt);
    EXPECT_EQ(rows(), "1|NULL|10\n2|b'b|25\n3|c|30");
    // The tab was not touched by the test, so the new value proves that the apply made it read
    // again.
    PELMAR_WAIT_UNTIL(text(tab.value(1, 2)) == "25", 20000);
    PELMAR_WAIT_UNTIL(!tab.isLoading() && !tab.isCounting(), 20000);
    EXPECT_EQ(editor->editedRows(), 0);
    // The applied number is still a number: it sorts and copies as one.
    EXPECT_EQ(grid->value(1, 2).kind(), DBValueKind::number);
    EXPECT_EQ(text(grid->value(1, 2)), "25");
    EXPECT_TRUE(grid->value(0, 1).isNull());
    EXPECT_EQ(jsonObject(*grid, 1).at("qty"), "25");
    grid->setGridSort(GridSort{"qty", false});
    // Sorted by quantity downwards the rows are 30, 25, 10, with the applied 25 in its numeric
    // place.
    EXPECT_EQ(text(grid->value(0, 2)), "30");
    EXPECT_EQ(text(grid->value(1, 2)), "25");
    // Back to key order, the order the grid was read in.
    grid->setGridSort(GridSort{"id", true});

    auto entries = logged();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].table, editor->ref().displayName());
    EXPECT_EQ(entries[0].database, workspace->currentDatabase());
    ASSERT_TRUE(entries[0].undo);
    // One undo statement for each of the two applied ones.
    ASSERT_EQ(entries[0].undo->size(), 2u);
    EXPECT_EQ(workspace->changeLogRevision(), 1);

    // The sheet lists the entry; an undo of a row changed since is refused whole.
    ChangeLogModel log(*workspace);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.selection(), entries[0].id);
    EXPECT_TRUE(ChangeLogModel::rowCaption(entries[0]).endsWith(" · 2 istruzioni"));
    EXPECT_TRUE(log.canUndoSelected());
    EXPECT_FALSE(log.manualUndoNote());
    // The undo looks for the row as the edit left it, with a quantity of 25. With 99 there the
    // second row no longer matches.
    client("UPDATE " + table + " SET qty = 99 WHERE id = 2");
    log.undoSelected();
    PELMAR_WAIT_UNTIL(!log.isUndoing(), 20000);
    ASSERT_TRUE(log.error());
    EXPECT_TRUE(log.error()->startsWith("Nessuna riga corrisponde: forse è stata modificata o eliminata da qualcun "
                                        "altro. Nessuna modifica applicata."))
        << log.error()->toStdString();
    // Row 1 could have been undone but keeps its NULL, because the two statements succeed or fail
    // together.
    EXPECT_EQ(rows(), "1|NULL|10\n2|b'b|99\n3|c|30");
    // The refused undo adds no entry to the log.
    EXPECT_EQ(logged().size(), 1u);

    // Put back as the edit wrote it, the undo goes through.
    client("UPDATE " + table + " SET qty = 25 WHERE id = 2");
    log.undoSelected();
    PELMAR_WAIT_UNTIL(!log.isUndoing(), 20000);
    EXPECT_FALSE(log.error()) << log.error()->toStdString();
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30");
    PELMAR_WAIT_UNTIL(text(tab.value(1, 2)) == "20" && text(tab.value(0, 1)) == "a", 20000);
    PELMAR_WAIT_UNTIL(!tab.isLoading() && !tab.isCounting(), 20000);
    ASSERT_EQ(log.entries().size(), 2u);
    // The undo is logged as an entry of its own, ahead of the original, with the undo statements
    // as what it ran.
    EXPECT_EQ(log.entries()[0].statements, *entries[0].undo);
    EXPECT_EQ(ChangeLogModel::undoText(log.entries()[0]), "Annullamento di una modifica precedente.");
    EXPECT_TRUE(log.entries()[1].undoneAt);
    // The selection stays on the original entry although a newer one now stands above it. That
    // entry is already undone, so it cannot be undone twice.
    EXPECT_EQ(log.selection(), entries[0].id);
    EXPECT_FALSE(log.canUndoSelected());
}

TEST_P(EditingFixture, AKeyEditUndoesByTheNewKeyAndABinaryColumnIsLoggedWithoutUndo)
{
    ResultEditor *editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    ResultGridModel *grid = query().results().back().get();
    // The key and another column change in the same row. The UPDATE has to find the row by its
    // loaded key 3, and the undo has to find it by 33.
    grid->setValue(std::string("33"), 2, 0);
    grid->setValue(std::string("cc"), 2, 1);
    ASSERT_EQ(review(*editor), std::nullopt);
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n33|cc|30");
    ChangeLogModel log(*workspace);
    ASSERT_EQ(log.entries().size(), 1u);
    log.undoSelected();
    PELMAR_WAIT_UNTIL(!log.isUndoing(), 20000);
    EXPECT_FALSE(log.error()) << log.error()->toStdString();
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30");

    const std::string blobs = table + "_blobs";
    const std::string type = engine() == Engine::postgres ? "BYTEA" : "BLOB";
    client("CREATE TABLE " + blobs + " (id INTEGER PRIMARY KEY, data " + type + ")");
    // Both literals hold the same two bytes, 01 and 02, in the form each engine accepts.
    client("INSERT INTO " + blobs + " (id, data) VALUES (1, " +
           std::string(engine() == Engine::postgres ? "'\\x0102'" : "X'0102'") + ")");
    // Running another query replaces the results, so the earlier editor and grid pointers must not
    // be used from here on.
    editor = runEditable("SELECT id, data FROM " + blobs);
    ASSERT_TRUE(editor);
    query().results().back()->setValue(std::string("abc"), 0, 1);
    ASSERT_EQ(review(*editor), std::nullopt);
    const auto entries = logged();
    ASSERT_FALSE(entries.empty());
    // The apply itself succeeds and is logged; the entry carries a reason in place of undo
    // statements.
    EXPECT_FALSE(entries[0].undo);
    EXPECT_EQ(entries[0].undoProblem, ResultEditor::binaryUndoProblem().toStdString());
    ChangeLogModel blobLog(*workspace);
    EXPECT_FALSE(blobLog.canUndoSelected());
    EXPECT_EQ(ChangeLogModel::undoText(entries[0]), "Non annullabile: un valore binario.");
    client("DROP TABLE " + blobs);
}

// Two rows are staged and one of them stops matching. The transaction must leave the other
// unwritten too and keep both edits staged.
TEST_P(EditingFixture, RowChangedOnTheServerFailsTheWholeApply)
{
    ResultEditor *editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    ResultGridModel *grid = query().results().back().get();
    grid->setValue(std::string("first"), 0, 1);
    grid->setValue(std::string("third"), 2, 1);
    // Somebody else moves row 3 away meanwhile.
    client("UPDATE " + table + " SET id = 30 WHERE id = 3");
    const auto error = review(*editor);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->startsWith("Nessuna riga corrisponde")) << error->toStdString();
    // Row 1 matched and could have been updated, yet it still reads "a": the failure of row 3
    // rolled it back.
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n30|c|30");
    // The staged texts remain after the failure, so the user can correct and retry without typing
    // them again.
    EXPECT_EQ(editor->editedRows(), 2);
    EXPECT_EQ(text(grid->value(0, 1)), "first");
    EXPECT_TRUE(logged().empty());
    // A failed apply leaves no log entry and does not move the revision.
    EXPECT_EQ(workspace->changeLogRevision(), 0);
}

TEST_P(EditingFixture, StagedEditsHoldTheDatabaseSwitch)
{
    ResultEditor *editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    query().results().back()->setValue(std::string("moved"), 0, 1);
    const std::string before = workspace->currentDatabase();
    bool finished = false;
    // The name need not exist on the server, since the switch is refused because of the staged
    // edit. The completion callback runs for a refusal as well, which is what the wait relies on.
    workspace->selectDatabase("another_database", [&] { finished = true; });
    PELMAR_WAIT_UNTIL(finished, 20000);
    EXPECT_EQ(workspace->catalogError(), SQLWorkspaceModel::stagedEditsText());
    EXPECT_EQ(workspace->currentDatabase(), before);
    // The session is asked too, not just the workspace: a refused switch must not leave the two on
    // different databases.
    EXPECT_EQ(main->currentDatabase(), before);
    EXPECT_EQ(editor->editedRows(), 1);
    // The edits still apply where they were read.
    ASSERT_EQ(review(*editor), std::nullopt);
    EXPECT_EQ(rows(), "1|moved|10\n2|b|20\n3|c|30");
}

TEST_P(EditingFixture, AHandOpenedTransactionIsNeverCommittedBehindTheUser)
{
    // SQLite has no START TRANSACTION.
    const std::string begin = engine() == Engine::sqlite ? "BEGIN" : "START TRANSACTION";
    ResultEditor *editor =
        runEditable(begin + ";\nUPDATE " + table + " SET qty = 77 WHERE id = 1;\nSELECT id, name, qty FROM " + table +
                    " ORDER BY id");
    ASSERT_TRUE(editor);
    // The state is an optional, so comparing with optional(true) also fails when the session
    // cannot tell.
    EXPECT_EQ(main->isInTransaction(), std::optional(true));
    query().results().back()->setValue(std::string("edited"), 1, 1);
    const auto error = review(*editor);
    // Applying would end in a commit, and that would commit the user's pending quantity of 77
    // along with the edit. The apply is refused and the edit stays staged.
    EXPECT_EQ(error, ResultEditor::openTransactionText());
    EXPECT_EQ(editor->editedRows(), 1);
    EXPECT_EQ(main->isInTransaction(), std::optional(true));
    // The user's own ROLLBACK still takes everything back: nothing was committed behind them.
    ASSERT_TRUE(main->execute("ROLLBACK", std::nullopt).hasValue());
    // Neither the 77 nor the staged name has reached the table.
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30");
    // Closed by hand, the transaction no longer holds the apply.
    ASSERT_EQ(review(*editor), std::nullopt);
    // The review writes the edited name alone: the 77 that this result still shows for row 1 was
    // read inside the rolled-back transaction and is not written.
    EXPECT_EQ(rows(), "1|a|10\n2|edited|20\n3|c|30");
}

// Typed as "BEGIN; UPDATE …" on one line and run from the caret at its end, the UPDATE joins the
// transaction its text opens instead of being committed alone; the transaction is then the
// pending work of the tab that opened it (also while another tab runs inside it), a switch of
// database is refused, and closing that tab rolls it back.
TEST_P(EditingFixture, AHandOpenedTransactionIsPendingWorkOfItsTabAndEndsWithIt)
{
    // The static_cast is valid for query tabs, the kind this test opens.
    const auto modelOf = [](const WorkspaceTab &tab) -> QueryModel & {
        return static_cast<QueryModelContent *>(tab.content.get())->model();
    };
    const std::string begin = engine() == Engine::mariadb ? "START TRANSACTION" : "BEGIN";
    // The tab is remembered by id because a second tab is opened and selected before this one is
    // closed.
    const Uuid opener = workspace->tabs().front()->id;
    QueryModel &first = query();
    const QString typed = QString::fromStdString(begin + "; UPDATE " + table + " SET qty = 77 WHERE id = 1");
    first.setEditorText(typed);
    // An empty range at the end of the text stands for the caret. runCurrent therefore starts from
    // the UPDATE, and the transaction before it must still run first.
    first.setSelectedRange({typed.size(), 0});
    first.runCurrent();
    PELMAR_WAIT_UNTIL(!first.isRunning(), 20000);
    ASSERT_FALSE(first.messages().empty());
    EXPECT_EQ(first.messages().front().statement, std::optional(QString::fromStdString(begin))) << "the BEGIN first";
    EXPECT_EQ(main->seenTransaction(), std::optional(true));
    // The client reads through another connection, so the uncommitted 77 is invisible to it.
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30") << "nothing committed";

    PendingWork work = workspace->pendingWork();
    EXPECT_EQ(work.openTransactions, 1);
    ASSERT_EQ(work.places.size(), 1u);
    EXPECT_EQ(work.places[0].name, first.title());
    const auto asked = workspace->closeQuestion(opener);
    // A question is returned when closing the tab would lose something; its button names the loss.
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->button, "Chiudi e perdi la transazione");

    // A second tab's statement runs inside it: the opener is still the one named.
    workspace->openQuery(QStringLiteral("SELECT qty FROM ") + QString::fromStdString(table) + " WHERE id = 1");
    QueryModel &second = modelOf(*workspace->selectedTab());
    ASSERT_NE(&second, &first);
    second.runAll();
    PELMAR_WAIT_UNTIL(!second.isRunning(), 20000);
    ASSERT_FALSE(second.results().empty());
    // The second tab reads 77 because both tabs run on the workspace's main session, inside the
    // open transaction.
    EXPECT_EQ(text(second.results().back()->value(0, 0)), "77");
    EXPECT_EQ(workspace->transactionTab(), std::optional(opener));
    // Closing the second tab would lose nothing, so no question is asked for it.
    EXPECT_FALSE(workspace->closeQuestion(workspace->selectedTab()->id));

    bool switched = false;
    workspace->selectDatabase("another_database", [&] { switched = true; });
    PELMAR_WAIT_UNTIL(switched, 20000);
    EXPECT_EQ(workspace->catalogError(), SQLWorkspaceModel::openTransactionSwitchText());
    EXPECT_EQ(main->seenTransaction(), std::optional(true));

    // The user chose to lose it with its tab: rolled back, and nothing is pending any more.
    workspace->closeTab(opener);
    // The rollback is not finished when closeTab returns, so the session is watched until it
    // reports no transaction.
    PELMAR_WAIT_UNTIL(main->seenTransaction() == std::optional(false), 20000);
    EXPECT_EQ(main->isInTransaction(), std::optional(false));
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30");
    EXPECT_TRUE(workspace->pendingWork().isEmpty());

    // Opened and committed by hand in the remaining tab: nothing pending, the change kept.
    second.setEditorText(QString::fromStdString(begin + ";\nUPDATE " + table + " SET qty = 5 WHERE id = 2;\nCOMMIT"));
    second.runAll();
    PELMAR_WAIT_UNTIL(!second.isRunning(), 20000);
    EXPECT_EQ(main->seenTransaction(), std::optional(false));
    EXPECT_TRUE(workspace->pendingWork().isEmpty());
    EXPECT_EQ(rows(), "1|a|10\n2|b|5\n3|c|30");
}

TEST_P(EditingFixture, TheWriteGuardRefusesReadOnlyAndAsksOnProduction)
{
    ResultEditor *editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    query().results().back()->setValue(std::string("guarded"), 0, 1);
    // Marked read-only in the library after the result was read: the guard refuses.
    live->isReadOnly = true;
    const auto refused = review(*editor);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->contains("è in sola lettura")) << refused->toStdString();
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30");

    // Production: the checkbox first, then the unlock question; declined, nothing runs.
    ConnectionProfile production = *live;
    production.isReadOnly = false;
    production.environment = ConnectionEnvironment::production;
    // The previous editor belongs to the workspace destroyed here, so it is fetched again after
    // the query below.
    makeWorkspace(production);
    editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    query().results().back()->setValue(std::string("prod"), 0, 1);
    ReviewChangesModel sheet(*editor);
    EXPECT_TRUE(sheet.requiresConfirmation());
    // On a production connection the apply stays disabled until the confirmation is given.
    EXPECT_FALSE(sheet.canApply());
    sheet.setConfirmedProduction(true);
    ASSERT_TRUE(sheet.canApply());
    sheet.apply();
    // The apply waits for an answer to the guard's question. The request has to be there before it
    // can be answered.
    PELMAR_WAIT_UNTIL(guard->request().has_value(), 5000);
    guard->answer(false);
    PELMAR_WAIT_UNTIL(!sheet.isApplying(), 5000);
    // Declining is a choice of the user and not a failure, so the sheet shows no error and keeps
    // the edit.
    EXPECT_FALSE(sheet.error());
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30");
    // Unlocked, it applies; the confirmation stayed on.
    EXPECT_TRUE(sheet.confirmedProduction());
    sheet.apply();
    PELMAR_WAIT_UNTIL(guard->request().has_value(), 5000);
    guard->answer(true);
    PELMAR_WAIT_UNTIL(!sheet.isApplying(), 20000);
    // The same sheet is applied a second time, now with an answer that lets the write through.
    EXPECT_FALSE(sheet.error());
    EXPECT_EQ(rows(), "1|prod|10\n2|b|20\n3|c|30");

    // The undo asks too (the window was unlocked above: it asks to confirm the production write);
    // declined, nothing runs and nothing is shown.
    ChangeLogModel log(*workspace);
    ASSERT_TRUE(log.canUndoSelected());
    log.undoSelected();
    PELMAR_WAIT_UNTIL(guard->request().has_value(), 5000);
    EXPECT_TRUE(guard->request()->message.contains("Annulla le modifiche a «"))
        << guard->request()->message.toStdString();
    guard->answer(false);
    PELMAR_WAIT_UNTIL(!log.isUndoing(), 5000);
    EXPECT_FALSE(log.error());
    EXPECT_EQ(rows(), "1|prod|10\n2|b|20\n3|c|30");
    log.undoSelected();
    PELMAR_WAIT_UNTIL(guard->request().has_value(), 5000);
    guard->answer(true);
    PELMAR_WAIT_UNTIL(!log.isUndoing(), 20000);
    EXPECT_FALSE(log.error());
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30");
    // Read-only: the note, and no undo.
    live->isReadOnly = true;
    ConnectionProfile readOnly = *live;
    // The workspace is made again so that its own profile is read-only as well, not just the
    // library entry.
    makeWorkspace(readOnly);
    ChangeLogModel readOnlyLog(*workspace);
    EXPECT_FALSE(readOnlyLog.canUndoSelected());
    ASSERT_TRUE(readOnlyLog.manualUndoNote());
    EXPECT_TRUE(readOnlyLog.manualUndoNote()->startsWith("Su ")) << readOnlyLog.manualUndoNote()->toStdString();
}

// Drives the review dialog itself: first an apply that fails and leaves it open, then a second
// dialog on the same editor that succeeds.
TEST_P(EditingFixture, TheReviewSheetShowsCopiesAppliesAndKeepsAFailureInPlace)
{
    ResultEditor *editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    ResultGridModel *grid = query().results().back().get();
    grid->setValue(std::string("sheet"), 0, 1);
    {
        // The inner block destroys this sheet before the next one is made. The staged edit belongs
        // to the editor and survives it.
        ReviewChangesSheet sheet(*editor);
        EXPECT_EQ(sheet.summaryLabel()->text().toStdString(),
                  "Verrà eseguita 1 istruzione in una transazione su " + editor->ref().displayName() + ".");
        EXPECT_EQ(sheet.applyButton()->text(), "Applica");
        EXPECT_TRUE(sheet.applyButton()->isEnabled());
        EXPECT_FALSE(sheet.productionCheck()->isVisible());
        QTest::mouseClick(sheet.copyButton(), Qt::LeftButton);
        // The copied text is the statement followed by a semicolon, so it can be pasted into a
        // script.
        EXPECT_EQ(QApplication::clipboard()->text(), editor->statements().front() + ";");
        // The row went away meanwhile: the error shows in place and the sheet stays open.
        client("DELETE FROM " + table + " WHERE id = 1");
        sheet.show();
        QTest::mouseClick(sheet.applyButton(), Qt::LeftButton);
        PELMAR_WAIT_UNTIL(!sheet.model().isApplying(), 20000);
        EXPECT_TRUE(sheet.isVisible());
        EXPECT_FALSE(sheet.errorLabel()->isHidden());
        EXPECT_TRUE(sheet.errorLabel()->text().startsWith("Nessuna riga corrisponde"));
        EXPECT_EQ(editor->editedRows(), 1);
    }
    // The row comes back with the values that were loaded, so the guarded statement finds it
    // again.
    client("INSERT INTO " + table + " (id, name, qty) VALUES (1, 'a', 10)");
    ReviewChangesSheet sheet(*editor);
    sheet.show();
    QTest::mouseClick(sheet.applyButton(), Qt::LeftButton);
    // A successful apply closes the sheet by itself, with the result Accepted.
    PELMAR_WAIT_UNTIL(!sheet.isVisible(), 20000);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    EXPECT_EQ(rows(), "1|sheet|10\n2|b|20\n3|c|30");
}

TEST_P(EditingFixture, TheEditBarTheReviewAndTheChangeLogOnScreen)
{
    {
        // The connection has no entries yet: the list is hidden and there is nothing to undo.
        ChangeLogSheet empty(*workspace);
        empty.show();
        EXPECT_FALSE(empty.list()->isVisible());
        EXPECT_FALSE(empty.undoButton()->isEnabled());
    }
    QueryTabView view(&query());
    view.resize(900, 600);
    view.show();
    ResultEditor *editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    // The bar follows the results of its tab and picks up the editor some time after the run.
    PELMAR_WAIT_UNTIL(view.editBar()->editor() == editor, 5000);
    EXPECT_TRUE(view.editBar()->isVisible());
    // Form 0 is what the bar shows with nothing staged, and form 1 what it shows once a row is
    // edited.
    EXPECT_EQ(view.editBar()->form(), 0);
    EXPECT_EQ(view.editBar()->editableLabel()->text().toStdString(), "Modificabile: " + editor->ref().displayName());
    ResultGridModel *grid = query().results().back().get();
    grid->setValue(std::string("x"), 0, 1);
    grid->setValue(std::string("11"), 0, 2);
    EXPECT_EQ(view.editBar()->form(), 1);
    // Two cells of the same row are edited, and the row counts once.
    EXPECT_EQ(view.editBar()->countLabel()->text(), "1 riga modificata");
    grid->setValue(std::string("y"), 1, 1);
    EXPECT_EQ(view.editBar()->countLabel()->text(), "2 righe modificate");
    QTest::mouseClick(view.editBar()->discardButton(), Qt::LeftButton);
    EXPECT_EQ(view.editBar()->form(), 0);
    // Discarding drops both edited rows and puts the loaded texts back in the grid.
    EXPECT_EQ(editor->editedRows(), 0);
    EXPECT_EQ(text(grid->value(0, 1)), "a");

    grid->setValue(std::string("z"), 2, 1);
    QTest::mouseClick(view.editBar()->reviewButton(), Qt::LeftButton);
    ASSERT_TRUE(view.reviewSheet());
    PELMAR_WAIT_UNTIL(view.reviewSheet()->isVisible(), 5000);
    QTest::mouseClick(view.reviewSheet()->applyButton(), Qt::LeftButton);
    // The view stops returning the sheet once it has closed, so null marks the end of the apply.
    PELMAR_WAIT_UNTIL(!view.reviewSheet(), 20000);
    // Nothing is staged after the apply, so there is nothing to review.
    EXPECT_FALSE(editor->requestReview());
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|z|30");

    // Entries of another database and one without undo.
    const Uuid connection = workspace->profile().id;
    // Recorded directly in the log, since the workspace is not connected to a second database.
    ChangeLog::shared().record(ChangeLogEntry(Uuid::random(), Timestamp::now(), connection, "another", "t", {"X"},
                                              std::vector<std::string>{"Y"}, std::nullopt));
    ChangeLog::shared().record(ChangeLogEntry(Uuid::random(), Timestamp::now(), connection,
                                              workspace->currentDatabase(), "bytes", {"A", "B", "C"}, std::nullopt,
                                              ResultEditor::binaryUndoProblem().toStdString()));
    ChangeLogSheet sheet(*workspace);
    sheet.show();
    // The log holds three entries for this connection; the one of the other database is left out.
    // The newest is selected, which is the one without undo.
    ASSERT_EQ(sheet.list()->count(), 2);
    EXPECT_EQ(sheet.appliedView()->sql(), "A;\nB;\nC;");
    EXPECT_TRUE(sheet.undoProblemLabel()->isVisible());
    EXPECT_EQ(sheet.undoProblemLabel()->text(), "Non annullabile: un valore binario.");
    EXPECT_FALSE(sheet.undoButton()->isEnabled());
    EXPECT_FALSE(sheet.noteLabel()->isVisible());

    // The safety copies button makes the folder and hands it to the desktop; a file in its place
    // is reported under the list.
    const std::filesystem::path copies = ChangeLogModel::safetyCopiesFolder();
    std::filesystem::create_directories(copies.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement. A
    // file with that name keeps the folder from being created.
    std::ofstream(copies) << "x";
    QTest::mouseClick(sheet.safetyCopiesButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet.errorLabel()->isVisible());
    EXPECT_FALSE(sheet.errorLabel()->text().isEmpty());
    std::filesystem::remove(copies);
    QTextBrowser opened;
    // The URL is routed to a text browser in place of the desktop, so no file manager opens and
    // source() tells afterwards what was requested.
    QDesktopServices::setUrlHandler("file", &opened, "setSource");
    QTest::mouseClick(sheet.safetyCopiesButton(), Qt::LeftButton);
    // The handler is removed before `opened` is destroyed, so a later file URL cannot reach it.
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_TRUE(std::filesystem::is_directory(copies));
    EXPECT_EQ(opened.source(), QUrl::fromLocalFile(QString::fromStdString(copies.string())));
    // The second click worked, and the error of the first one is gone.
    EXPECT_FALSE(sheet.errorLabel()->isVisible()) << sheet.errorLabel()->text().toStdString();

    // Row 1 is the edit applied above, which has undo statements.
    sheet.list()->setCurrentRow(1);
    EXPECT_TRUE(sheet.undoView()->isVisible());
    EXPECT_TRUE(sheet.undoButton()->isEnabled());
    QTest::mouseClick(sheet.undoButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!sheet.model().isUndoing(), 20000);
    EXPECT_FALSE(sheet.errorLabel()->isVisible()) << sheet.errorLabel()->text().toStdString();
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|30");
    // The undo adds its own entry, so the two rows become three.
    EXPECT_EQ(sheet.list()->count(), 3);
    EXPECT_FALSE(sheet.undoButton()->isEnabled());

    // The window's strip opens the sheet; closing it clears the model's flag.
    SQLWorkspaceView window(*workspace, {}, [](const CloseQuestion &) { return true; });
    window.show();
    auto *button = window.findChild<QToolButton *>("sqlWorkspace.changeLog");
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(workspace->showsChangeLog());
    ASSERT_TRUE(window.changeLogSheet());
    PELMAR_WAIT_UNTIL(window.changeLogSheet()->isVisible(), 5000);
    EXPECT_EQ(window.changeLogSheet()->list()->count(), 3);
    QTest::mouseClick(window.changeLogSheet()->closeButton(), Qt::LeftButton);
    // The sheet goes away after the click has been handled, and with it the flag that keeps it
    // open.
    PELMAR_WAIT_UNTIL(!window.changeLogSheet(), 5000);
    EXPECT_FALSE(workspace->showsChangeLog());
}

// The cell editor as a user meets it: a double click opens it over the whole cell, in the font
// the cell is drawn in; a computed cell opens nothing (not even another cell of its row); a longer
// value typed in widens its column to show it.
TEST_P(EditingFixture, TheCellEditorCoversItsCellAndOnlyAnEditableCellOpensIt)
{
    QueryTabView view(&query());
    view.resize(900, 600);
    view.show();
    // Positions of cells are reliable once the window is on screen and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ResultEditor *editor = runEditable("SELECT id, name, qty * 2 AS doppio FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    ResultGridModel *result = query().results().back().get();
    DataGridView &grid = *view.grid();
    // Two things are awaited: the grid showing this result, and its editor, which is what makes
    // the cells editable.
    PELMAR_WAIT_UNTIL(grid.provider() == result && grid.tableModel().isCellEditable(0, 1), 5000);
    ASSERT_FALSE(grid.tableModel().isCellEditable(0, 2));

    const QRect computed = grid.visualRect(grid.model()->index(1, 2));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, computed.center());
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, computed.center());
    // Handles what the double click may have queued, so an editor opened with a delay would be
    // noticed too.
    QApplication::processEvents();
    EXPECT_FALSE(openCellEditor(grid)) << "a read-only cell opened an editor";

    const QRect cell = grid.visualRect(grid.model()->index(1, 1));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, cell.center());
    QLineEdit *typing = openCellEditor(grid);
    ASSERT_TRUE(typing);
    // The editor may get its geometry after it is created. The wait tolerates two pixels, but the
    // comparison that follows is exact.
    PELMAR_WAIT_UNTIL(typing->geometry().width() >= cell.width() - 2, 2000);
    EXPECT_EQ(typing->geometry(), cell) << "the editor covers its cell";
    EXPECT_DOUBLE_EQ(typing->font().pointSizeF(), grid.metrics().fontSize);
    EXPECT_EQ(typing->text(), "b");

    const int before = grid.horizontalHeader()->sectionSize(1);
    // The old text is selected so that typing replaces it.
    typing->selectAll();
    QTest::keyClicks(typing, "un nome ben piu lungo di quanto la colonna mostrasse");
    QTest::keyClick(typing, Qt::Key_Return);
    // Return commits the text, and the editor widget is removed a little later.
    PELMAR_WAIT_UNTIL(!openCellEditor(grid), 5000);
    EXPECT_EQ(result->cellState(1, 1), GridCellState::edited);
    // The section width was taken before typing, so a larger one shows that the column grew with
    // the value.
    EXPECT_GT(grid.horizontalHeader()->sectionSize(1), before) << "the column is refitted to the new value";
}

// Text typed into an open cell of a query result is never dropped when the rows move under it: a
// search typed just before the cell was opened filters the rows while the user types, and the
// text is staged on the row it was typed in, shown again with every row and written by the review.
TEST_P(EditingFixture, TextTypedIntoAResultCellSurvivesTheRowsMovingUnderIt)
{
    QueryTabView view(&query());
    view.resize(900, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ResultEditor *editor = runEditable("SELECT id, name, qty FROM " + table + " ORDER BY id");
    ASSERT_TRUE(editor);
    ResultGridModel *result = query().results().back().get();
    DataGridView &grid = *view.grid();
    PELMAR_WAIT_UNTIL(grid.provider() == result && grid.tableModel().isCellEditable(0, 1), 5000);
    auto *search = view.findChild<QLineEdit *>("query.search");
    ASSERT_TRUE(search);

    // No event is handled from the search to the last key: the filter waits for its pause.
    QTest::keyClicks(search, "b");
    // The view deletes the editor when the rows move, and a QPointer becomes null then instead of
    // dangling.
    QPointer<QLineEdit> typing = typeAfter(grid, 0, 1, "scritto");
    ASSERT_TRUE(typing);
    EXPECT_EQ(typing->text(), "ascritto");
    // Confirms the situation the test needs: the filter has not run yet, so the rows will move
    // while the cell is open.
    ASSERT_TRUE(result->isFilterPending());
    // Of "ascritto", "b" and "c" just the second contains a b, so one row remains. The row being
    // typed in is filtered out and its editor closes.
    PELMAR_WAIT_UNTIL(grid.verticalHeader()->count() == 1 && !openCellEditor(grid), 5000);
    EXPECT_EQ(text(result->value(0, 0)), "2");
    EXPECT_EQ(text(result->value(0, 1)), "b");
    // The row is hidden by the filter, yet its edit is staged and counted.
    EXPECT_EQ(editor->editedRows(), 1);

    QToolButton *clear = nullptr;
    // The clear button is a child of the line edit with no name to search by, so it is found by
    // being visible.
    for (auto *button : search->findChildren<QToolButton *>())
        if (button->isVisible())
            clear = button;
    ASSERT_TRUE(clear);
    QTest::mouseClick(clear, Qt::LeftButton);
    PELMAR_WAIT_UNTIL(grid.verticalHeader()->count() == 3, 5000);
    // Rows are looked up by id because their positions changed twice. The text must be on row 1
    // and must not have moved to the row that took its place.
    EXPECT_EQ(text(result->value(rowOfId(*result, "1"), 1)), "ascritto");
    EXPECT_EQ(result->cellState(rowOfId(*result, "1"), 1), GridCellState::edited);
    EXPECT_EQ(text(result->value(rowOfId(*result, "2"), 1)), "b");
    EXPECT_EQ(text(result->value(rowOfId(*result, "3"), 1)), "c");

    ASSERT_EQ(review(*editor), std::nullopt);
    EXPECT_EQ(rows(), "1|ascritto|10\n2|b|20\n3|c|30");
}

// Text typed into an open cell of a table tab is never dropped by a read of the page: a reload
// asked for by another tab (applied result edits) finds it staged and leaves the rows alone, and
// the tab's own refresh reads the server's rows and stages it again on its row.
TEST_P(EditingFixture, TextTypedIntoATableCellSurvivesReloadsOfThePage)
{
    // The catalog's own reference is used because it carries the schema where the engine has one.
    // The bare name is the fallback when the table is not listed.
    const DBObjectRef ref = [&] {
        for (const DBObject &object : workspace->objects())
            if (object.ref.name == table)
                return object.ref;
        return DBObjectRef{std::nullopt, table, DBObjectKind::table};
    }();
    workspace->openTable(ref, false);
    auto *content = dynamic_cast<TableBrowserContent *>(workspace->selectedTab()->content.get());
    ASSERT_TRUE(content);
    TableBrowserModel &model = content->model();
    PELMAR_WAIT_UNTIL(model.result() && !model.isLoading() && !model.isCounting(), 20000);
    // The review callback does nothing, as this test applies no change.
    TableBrowserView view(model, settings.get(), [](StagedChanges &, QWidget *) {});
    view.resize(900, 500);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    DataGridView &grid = *view.grid();
    // The clicks below go to grid row 0, so that row has to be the one with id 1.
    ASSERT_EQ(rowOfId(model, "1"), 0);

    QPointer<QLineEdit> typing = typeAfter(grid, 0, 1, "scritto");
    ASSERT_TRUE(typing);
    // Changes a value the page has already read: 31 in the grid would mean the page was read
    // again, 30 that it was not.
    client("UPDATE " + table + " SET qty = 31 WHERE id = 3");
    workspace->reloadTables(ref);
    QApplication::processEvents();
    // The reload found staged work and did not start, so the editor is still open and has the same
    // widget.
    EXPECT_FALSE(model.isLoading());
    ASSERT_TRUE(typing);
    ASSERT_EQ(openCellEditor(grid), typing.data());
    EXPECT_EQ(typing->text(), "ascritto");
    // The typed text is staged in the model while the editor is still open; that makes it count as
    // pending work before Return is pressed.
    EXPECT_EQ(text(model.value(0, 1)), "ascritto");
    EXPECT_EQ(text(model.value(2, 2)), "30");
    EXPECT_EQ(model.pendingChangeCount(), 1);

    // Dropped, typed again, then the tab's refresh: the rows are read again around the text.
    QTest::keyClick(typing, Qt::Key_Escape);
    // Escape alone is not relied on to drop the text, since it was already staged by the reload
    // above.
    model.discardChanges();
    PELMAR_WAIT_UNTIL(!openCellEditor(grid), 5000);
    typing = typeAfter(grid, 0, 1, "bis");
    ASSERT_TRUE(typing);
    // The command is a function that may be unset, so it is checked before it is called.
    ASSERT_TRUE(content->commands().refresh);
    content->commands().refresh();
    // The 31 arrives from the server, so this waits for a real read of the page and not just for
    // the end of loading.
    PELMAR_WAIT_UNTIL(!model.isLoading() && text(model.value(rowOfId(model, "3"), 2)) == "31", 20000);
    // The rows were replaced by the read, so the text is looked up by id: it was put back on the
    // row it was typed in.
    EXPECT_EQ(text(model.value(rowOfId(model, "1"), 1)), "abis");
    EXPECT_EQ(model.cellState(rowOfId(model, "1"), 1), GridCellState::edited);
    EXPECT_EQ(model.pendingChangeCount(), 1);
    // The one change on the server is the client's own 31; the staged "abis" was not written.
    EXPECT_EQ(rows(), "1|a|10\n2|b|20\n3|c|31");
}

// Runs each test of the fixture once per engine, with the engine's name as the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Engines, EditingFixture, ::testing::Values(Engine::postgres, Engine::mariadb, Engine::sqlite),
                         [](const auto &info) { return engineName(info.param); });

} // namespace
