// The structure editor sheet on the real PostgreSQL, MariaDB and SQLite, driven through its
// widgets: column, key, type and index changes applied and read back with the server's own
// client; a foreign key over rows that point at nothing refused with the table left as it was;
// an SQLite rebuild that keeps a view and a trigger; the production confirmation and the
// question about a safety copy that cannot be made; validation and the naming rules.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/workspace/safety_copies.h"
#include "app/schema/design_table.h"
#include "app/schema/schema_editor_model.h"
#include "app/schema/schema_editor_pages.h"
#include "app/schema/schema_editor_sheet.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/editor/definition_view.h"
#include "app/workspace/write_guard.h"
#include "app/workspace/write_guard_prompt.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/server_client.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

// Folds the unique name to lower case because the tests put it unquoted into CREATE TABLE and
// quoted into catalog queries. PostgreSQL stores an unquoted name in lower case, so a capital
// letter would make a lookup such as table_name = 'se_tAb' find nothing.
std::string lowerName(const std::string &prefix)
{
    std::string name = uniqueName(prefix);
    // std::tolower is undefined for negative values, which a plain char may hold, hence the step
    // through unsigned char.
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Runs the structure editor against one engine per parameter: it owns the settings, the two
// sessions, the write guard and the workspace, and reads the server back through a client outside
// those sessions. Tests prepare tables with client(), change settings, call openWorkspace() and
// then openSheet(). Members go in reverse order of declaration, so the workspace is destroyed
// before the guard it points at, and both before the settings they were built on.
struct SchemaEditorFixture : ::testing::TestWithParam<DatabaseEngine> {
    QTemporaryDir home;
    TemporaryFolder folder;
    std::unique_ptr<SettingsStore> settings;
    std::filesystem::path sqliteFile;
    // Both names are made anew for each test, since the tests of one engine share a database on
    // the server. The literal names some SQLite tests use instead, such as t or orders, cannot
    // clash, because their file belongs to one test.
    std::string table = lowerName("se_t");
    std::string parent = lowerName("se_p");
    std::shared_ptr<SQLSession> session;
    std::shared_ptr<SQLSession> browser;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<SQLWorkspaceModel> workspace;

    DatabaseEngine engine() const { return GetParam(); }
    // MariaDB falls into the last branch: the editor treats it as the mysql flavor, so the
    // expectations below branch on three flavors, not on engine names.
    SQLFlavor flavor() const
    {
        return engine() == DatabaseEngine::postgresql ? SQLFlavor::postgresql
               : engine() == DatabaseEngine::sqlite   ? SQLFlavor::sqlite
                                                      : SQLFlavor::mysql;
    }

    // Fails instead of skipping when a server is not there, so a run without services cannot pass
    // for a good one. GTEST_FAIL leaves SetUp at once, and a fatal failure here keeps the test
    // body from running.
    void SetUp() override
    {
        if (engine() == DatabaseEngine::postgresql && !hasEnv("PG_PORT"))
            GTEST_FAIL() << "PostgreSQL is not running: run the tests through scripts/test-services";
        if (engine() == DatabaseEngine::mariadb && !hasEnv("MYSQL_PORT"))
            GTEST_FAIL() << "MariaDB is not running: run the tests through scripts/test-services";
        // The variable is set before the settings store and the workspace are made, so whatever
        // asks for the program's home from then on gets this test's own directory.
        qputenv("PELMAR_HOME", home.path().toUtf8());
        settings = std::make_unique<SettingsStore>(folder.path / "settings.json");
        // Safety copies and the confirmation start switched off, so an apply runs straight through
        // unless the test is about one of them. Tests that want them turn them back on before
        // openWorkspace().
        setting("safetyCopies", false);
        setting("confirmDangerousStatements", false);
        sqliteFile = folder.path / "schema.sqlite";
        // An empty file is a valid empty SQLite database, so the client and both sessions can open
        // the same path before a table exists.
        std::ofstream(sqliteFile).close();
    }
    void TearDown() override
    {
        // The model goes first, so it is no longer at work on the tables when they are dropped.
        workspace.reset();
        if (engine() != DatabaseEngine::sqlite) {
            // The table that may hold a foreign key goes before the one it points at: the servers
            // refuse to drop a parent that is still referenced. A failed drop is let pass, since
            // the test may have ended before making either table. SQLite needs none of this, its
            // file being in the temporary folder.
            client("DROP TABLE IF EXISTS " + table, false);
            client("DROP TABLE IF EXISTS " + parent, false);
        }
    }
    // An ASSERT leaves just the function it stands in, so a setting that cannot be stored marks
    // the test as failed but does not stop the test body.
    void setting(const char *key, bool value) { ASSERT_TRUE(settings->set(key, value).hasValue()); }
    // Runs a statement outside the two sessions of the workspace, so what it reads back is what
    // the server has committed and not what a session or a model believes.
    std::string client(const std::string &sql, bool mustSucceed = true)
    {
        return serverClient(engine(), sql, sqliteFile, mustSucceed);
    }

    // The window's workspace over two sessions, as the program makes it.
    void openWorkspace(ConnectionEnvironment environment = ConnectionEnvironment::development)
    {
        switch (engine()) {
        case DatabaseEngine::postgresql:
            session = openPostgres(postgresParameters());
            browser = openPostgres(postgresParameters());
            break;
        case DatabaseEngine::mariadb:
            session = openMySQL(mysqlParameters());
            browser = openMySQL(mysqlParameters());
            break;
        // Both sessions open the same file, as the server cases open the same database twice. The
        // path goes into the profile as well, because the guard and the workspace are given the
        // profile and not these parameters.
        default: {
            ConnectParameters parameters;
            parameters.engine = DatabaseEngine::sqlite;
            parameters.filePath = sqliteFile.string();
            session = *SQLiteSession::open(parameters);
            browser = *SQLiteSession::open(parameters);
            profile.filePath = sqliteFile.string();
        }
        }
        // Without both sessions there is nothing to build on. The assert leaves before the
        // workspace exists, so a test that cannot connect shows this failure first.
        ASSERT_TRUE(session && browser);
        profile.id = Uuid::random();
        profile.name = "Prove";
        profile.engine = engine();
        profile.environment = environment;
        // The profile has to be complete by this line: the guard and the workspace are both
        // constructed from it, and its environment decides whether the production question
        // appears.
        guard = std::make_unique<WriteGuard>(profile, *settings);
        workspace = std::make_unique<SQLWorkspaceModel>(session, browser, profile, *settings);
        // The workspace gets a plain pointer and the fixture keeps ownership, so the guard must
        // outlive it.
        workspace->setWriteGuard(guard.get());
        loadCatalogAndWait(*workspace);
    }

    // The catalog arrives through a callback, so the wait keeps the event loop turning until it
    // has run. Opening a sheet before that would work on a workspace whose catalog is still empty.
    void loadCatalogAndWait(SQLWorkspaceModel &model)
    {
        bool finished = false;
        model.loadCatalog([&] { finished = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 20000));
    }

    // Opens the sheet the way the window does: the request goes to the workspace first, then the
    // sheet is built on the same target. No name means a target without a table, which the sheet
    // takes as a new table to design. The checks are EXPECT and not ASSERT because a function that
    // returns a value cannot use the latter.
    std::unique_ptr<SchemaEditorSheet> openSheet(std::optional<std::string> name,
                                                 SchemaEditorPage page = SchemaEditorPage::columns)
    {
        SchemaEditorTarget target;
        if (name)
            target.table = DBObjectRef{workspace->currentSchema(), *name, DBObjectKind::table};
        // The sheet's constructor is not given the page; it opens on the one the workspace holds,
        // so this call has to come before the sheet is made.
        workspace->editStructure(target, page);
        auto sheet = std::make_unique<SchemaEditorSheet>(*workspace, target);
        sheet->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
        // The table's structure is loaded in the background. Until that ends the grids do not hold
        // its columns, and a row lookup in a test would find nothing.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->model()->isLoading(); }, 20000));
        return sheet;
    }

    // Statements: the column list, "name type" in order, lower-cased as each server spells it.
    std::string columns(const std::string &name)
    {
        switch (engine()) {
        case DatabaseEngine::postgresql:
            // data_type names the type without its length, so a varchar(5) reads back as
            // "character varying" here, while MariaDB's column_type keeps the length, as in
            // "varchar(20)". The query does not filter by schema and relies on the unique table
            // name.
            return client("SELECT column_name || ' ' || data_type FROM information_schema.columns WHERE table_name = '" +
                          name + "' ORDER BY ordinal_position");
        case DatabaseEngine::mariadb:
            return client("SELECT CONCAT(column_name, ' ', column_type) FROM information_schema.columns WHERE "
                          "table_schema = DATABASE() AND table_name = '" + name + "' ORDER BY ordinal_position");
        default:
            return client("SELECT name || ' ' || lower(type) FROM pragma_table_info('" + name + "') ORDER BY cid");
        }
    }
    // Lists the key's columns in key order, not table order, joined by commas: a key on id and
    // then code gives "id,code". A table without a primary key gives an empty answer.
    std::string primaryKey(const std::string &name)
    {
        switch (engine()) {
        case DatabaseEngine::postgresql:
            return client("SELECT string_agg(k.column_name, ',' ORDER BY k.ordinal_position) FROM "
                          "information_schema.table_constraints c JOIN information_schema.key_column_usage k ON "
                          "k.constraint_name = c.constraint_name AND k.table_schema = c.table_schema WHERE "
                          "c.table_name = '" + name + "' AND c.constraint_type = 'PRIMARY KEY'");
        case DatabaseEngine::mariadb:
            // MariaDB gives the constraint of a primary key the fixed name PRIMARY, so no join
            // with the table of constraints is needed to tell it from the others.
            return client("SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position) FROM "
                          "information_schema.key_column_usage WHERE table_schema = DATABASE() AND table_name = '" +
                          name + "' AND constraint_name = 'PRIMARY'");
        default:
            return client("SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_table_info('" + name +
                          "') WHERE pk > 0 ORDER BY pk)");
        }
    }
    // Names the indexes that start with idx, which is how the editor names the ones it proposes.
    // The filter keeps out the index behind a primary key and those a test made under other names,
    // such as i1.
    std::string indexes(const std::string &name)
    {
        switch (engine()) {
        case DatabaseEngine::postgresql:
            return client("SELECT indexname FROM pg_indexes WHERE tablename = '" + name +
                          "' AND indexname LIKE 'idx%' ORDER BY indexname");
        case DatabaseEngine::mariadb:
            // information_schema.statistics has one row per indexed column, so without DISTINCT an
            // index on (price, remark) would be listed twice.
            return client("SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = "
                          "DATABASE() AND table_name = '" + name + "' AND index_name LIKE 'idx%' ORDER BY 1");
        default:
            return client("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '" + name +
                          "' AND name LIKE 'idx%' ORDER BY name");
        }
    }
    std::string foreignKeys(const std::string &name)
    {
        switch (engine()) {
        case DatabaseEngine::postgresql:
            return client("SELECT constraint_name FROM information_schema.table_constraints WHERE table_name = '" +
                          name + "' AND constraint_type = 'FOREIGN KEY'");
        case DatabaseEngine::mariadb:
            return client("SELECT constraint_name FROM information_schema.referential_constraints WHERE "
                          "constraint_schema = DATABASE() AND table_name = '" + name + "'");
        default:
            return client("SELECT \"table\" || '(' || \"from\" || ')' FROM pragma_foreign_key_list('" + name + "')");
        }
    }

    // The spelling matters: chooseType() compares it with the menu's entries letter for letter, so
    // "INTEGER" would not be found in the PostgreSQL menu if that offers "integer".
    std::string intType() const
    {
        return flavor() == SQLFlavor::sqlite ? "INTEGER" : flavor() == SQLFlavor::mysql ? "int" : "integer";
    }
};

// Typing into a field as a user does: everything selected, then the new text.
void typeInto(QLineEdit *field, const QString &text)
{
    ASSERT_TRUE(field);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    // Sending the keys of an empty text would press nothing and leave the old text selected but in
    // place, so clearing the field needs a key of its own.
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Backspace);
    else
        QTest::keyClicks(field, text);
}

// The type cell holds a container with a text field and a menu button, so its field is found by
// object name inside the cell. In the other columns read through this helper the cell's editor is
// the field itself.
QLineEdit *columnField(SchemaEditorSheet &sheet, int row, ColumnsPage::Cell cell)
{
    DesignTable *table = sheet.columnsPage()->table();
    if (cell == ColumnsPage::type)
        return table->cellWidget(row, cell)->findChild<QLineEdit *>(QStringLiteral("type"));
    return table->editor<QLineEdit>(row, cell);
}

// The box sits inside the cell's widget, so it is looked up as a child and not taken as the cell's
// editor.
QCheckBox *columnBox(SchemaEditorSheet &sheet, int row, ColumnsPage::Cell cell)
{
    return sheet.columnsPage()->table()->cellWidget(row, cell)->findChild<QCheckBox *>();
}

// Finds a row by the text its field shows at this moment, since adding and removing rows shifts
// the numbers. The comparison is exact, so a renamed column answers to its new name alone. Returns
// -1 when no field matches.
int rowNamed(DesignTable *table, int column, const QString &name)
{
    for (int row = 0; row < table->rowCount(); ++row)
        if (auto *field = table->editor<QLineEdit>(row, column); field && field->text() == name)
            return row;
    return -1;
}

// Triggers the menu entry without opening the menu. An entry that is not there is recorded as a
// failure, so a wrong spelling shows up here and not later as an unexpected column type.
void chooseType(SchemaEditorSheet &sheet, int row, const QString &type)
{
    auto *button = sheet.columnsPage()->table()->cellWidget(row, ColumnsPage::type)->findChild<QToolButton *>("typeMenu");
    ASSERT_TRUE(button && button->menu());
    for (QAction *action : button->menu()->actions())
        if (action->text() == type) {
            action->trigger();
            return;
        }
    ADD_FAILURE() << "no type " << type.toStdString();
}

// Picks an entry of a column picker: the entries it offers now, the one named chosen.
bool pickColumn(ColumnsMenu *menu, const QString &name)
{
    // The entries are filled in at the moment of the pick, so columns renamed or loaded since the
    // last time are offered. Picking toggles: a column already chosen is taken out, another is
    // added at the end.
    menu->fillMenu();
    for (QAction *action : menu->menu()->actions())
        if (action->text() == name) {
            action->trigger();
            return true;
        }
    // Nothing has changed when the name is not on offer, so a caller can repeat the call until
    // columns still being loaded arrive.
    return false;
}

// A pop-up opened and one of its entries clicked, as a user chooses (also the entry shown).
void choose(QComboBox *combo, const QString &text)
{
    ASSERT_TRUE(combo);
    const int index = combo->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    // The choice goes through the pop-up and a real click, because setting the current index to
    // the one already current emits no change, and a test needs to choose the shown entry again.
    combo->showPopup();
    QAbstractItemView *view = combo->view();
    PELMAR_WAIT_UNTIL(view->isVisible(), 5000);
    const QRect rect = view->visualRect(view->model()->index(index, 0));
    // Item views take mouse events on their viewport, and visualRect() answers in the viewport's
    // coordinates, so the two belong together.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
    PELMAR_WAIT_UNTIL(!view->isVisible(), 5000);
    ASSERT_EQ(combo->currentText(), text);
}

// Selects a row as a user does, by its handle. sectionViewportPosition() already takes scrolling
// into account, and half the section's height puts the click in the middle of the row, away from
// the borders where a drag would resize it.
void clickRowHeader(DesignTable *table, int row)
{
    QHeaderView *header = table->verticalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->width() / 2, header->sectionViewportPosition(row) + header->sectionSize(row) / 2));
}

// The page is the last part of the button's object name: "sql" looks for "schemaEditor.page.sql".
// Showing that page also counts as the review of the statements, so a later clickApply() needs one
// click and not two.
void showPage(SchemaEditorSheet &sheet, const char *page)
{
    auto *button = sheet.findChild<QToolButton *>(QStringLiteral("schemaEditor.page.") + page);
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
}

// Gives null when no button has that name; the tests that read it straight away rely on the names
// in the sheet.
QPushButton *button(QWidget &parent, const char *name)
{
    return parent.findChild<QPushButton *>(QString::fromLatin1(name));
}

// The footer of a valid design whose statements the SQL page has not shown yet.
const QString reviewFirst = "Prima di applicare, controlla nella scheda SQL le istruzioni che verranno eseguite.";

QString footer(SchemaEditorSheet &sheet)
{
    return sheet.findChild<QLabel *>(QStringLiteral("schemaEditor.message"))->text();
}

// Clicks the apply button as a user does: when the SQL page has not shown these statements, the
// first click only shows them (nothing runs), and the next one applies.
void clickApply(SchemaEditorSheet &sheet)
{
    QPushButton *apply = button(sheet, "schemaEditor.apply");
    // A click on a disabled button does nothing, and the wait after it would end in a timeout that
    // explains little. Checking here puts the footer's reason into the failure instead.
    ASSERT_TRUE(apply && apply->isEnabled()) << footer(sheet).toStdString();
    if (!sheet.model()->statementsShown()) {
        QTest::mouseClick(apply, Qt::LeftButton);
        // These checks follow the click without a wait: the first click has to switch the page and
        // mark the statements as shown before it returns, and must not have started an apply.
        ASSERT_EQ(sheet.model()->page(), SchemaEditorPage::sql);
        ASSERT_TRUE(sheet.sqlPage()->isVisible());
        ASSERT_FALSE(sheet.model()->isApplying());
        ASSERT_TRUE(sheet.model()->statementsShown());
    }
    QTest::mouseClick(apply, Qt::LeftButton);
}

// Waits for whichever end comes first: the sheet closes, the report of server warnings opens, or
// the model stops with an error. Waiting for the closing alone would turn a refused plan into
// thirty silent seconds. Only the first of the three passes, and the others fail with the text the
// user would see.
void waitApplied(SchemaEditorSheet &sheet)
{
    PELMAR_WAIT_UNTIL(!sheet.isVisible() || sheet.appliedReport() ||
                          (sheet.model() && !sheet.model()->isApplying() && sheet.model()->error()),
                      30000);
    ASSERT_FALSE(sheet.appliedReport()) << "the server warned: "
                                        << sheet.appliedReport()->text().toStdString() << "\n"
                                        << sheet.appliedReport()->informativeText().toStdString();
    ASSERT_FALSE(sheet.isVisible()) << footer(sheet).toStdString();
}

} // namespace

// Add, drop and rename columns, a type change over data, a new key column and an index, on
// each server; the guard's question carries the data loss, and the server holds the result.
TEST_P(SchemaEditorFixture, ColumnKeyTypeAndIndexChangesReachTheServer)
{
    client("CREATE TABLE " + table +
           " (id INTEGER NOT NULL PRIMARY KEY, code VARCHAR(20) NOT NULL, price NUMERIC(12,2), note VARCHAR(40), "
           "old VARCHAR(10))");
    // The prices are chosen to show rounding in both directions once the column becomes an
    // integer: 10.25 goes down to 10 and 20.75 up to 21.
    client("INSERT INTO " + table + " VALUES (1, 'a', 10.25, 'x', 'o'), (2, 'b', 20.75, 'y', 'o')");
    // Switched on before the workspace opens, because this test needs the guard's question to
    // appear on a development connection.
    setting("confirmDangerousStatements", true);
    openWorkspace();
    auto sheet = openSheet(table);
    DesignTable *grid = sheet->columnsPage()->table();
    ASSERT_EQ(grid->rowCount(), 5);
    EXPECT_FALSE(button(*sheet, "schemaEditor.apply")->isEnabled()) << "nothing changed yet";
    EXPECT_EQ(button(*sheet, "schemaEditor.apply")->text(), "Applica");

    // Add a column, rename one, drop one, narrow a type, make code part of the key.
    QTest::mouseClick(button(*sheet, "schemaEditor.columns.add"), Qt::LeftButton);
    ASSERT_EQ(grid->rowCount(), 6);
    EXPECT_EQ(columnField(*sheet, 5, ColumnsPage::name)->text(), "colonna");
    // Rows count from 0, so the column just added to the five is row 5. The existing columns are
    // looked up by name instead, since their rows are not this test's concern.
    typeInto(columnField(*sheet, 5, ColumnsPage::name), "stock");
    chooseType(*sheet, 5, QString::fromStdString(intType()));
    typeInto(columnField(*sheet, 5, ColumnsPage::defaultValue), "0");
    typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "note"), ColumnsPage::name), "remark");
    typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "price"), ColumnsPage::type),
             QString::fromStdString(intType()));
    QCheckBox *key = columnBox(*sheet, rowNamed(grid, ColumnsPage::name, "code"), ColumnsPage::key);
    QTest::mouseClick(key, Qt::LeftButton);
    EXPECT_TRUE(key->isChecked());
    // A column of the primary key cannot hold NULL, so ticking the key takes the choice away from
    // the user.
    EXPECT_FALSE(columnBox(*sheet, rowNamed(grid, ColumnsPage::name, "code"), ColumnsPage::nullable)->isEnabled());
    clickRowHeader(grid, rowNamed(grid, ColumnsPage::name, "old"));
    EXPECT_EQ(sheet->model()->selectedColumns().size(), 1u);
    QTest::mouseClick(button(*sheet, "schemaEditor.columns.remove"), Qt::LeftButton);
    EXPECT_EQ(grid->rowCount(), 5);
    // The removed row was the selection. With nothing selected the button must go off, or a second
    // click would have no row to act on.
    EXPECT_FALSE(button(*sheet, "schemaEditor.columns.remove")->isEnabled());

    // An index on the first column outside the key.
    showPage(*sheet, "indexes");
    QTest::mouseClick(button(*sheet, "schemaEditor.indexes.add"), Qt::LeftButton);
    DesignTable *indexGrid = sheet->indexesPage()->table();
    ASSERT_EQ(indexGrid->rowCount(), 1);
    // id and code are in the key by now, so price is the first column outside it and gives the
    // index its name. Adding remark below does not rename it, which the last check of indexes()
    // relies on.
    EXPECT_EQ(indexGrid->editor<QLineEdit>(0, IndexesPage::name)->text(),
              QString::fromStdString("idx_" + table + "_price"));
    auto *indexColumns = indexGrid->editor<ColumnsMenu>(0, IndexesPage::columns);
    EXPECT_EQ(indexColumns->text(), "price");
    ASSERT_TRUE(pickColumn(indexColumns, "remark"));
    EXPECT_EQ(indexColumns->text(), "price, remark");

    // The preview holds the plan; the guard's question names the loss.
    showPage(*sheet, "sql");
    const QString sql = sheet->sqlPage()->text()->toPlainText();
    EXPECT_TRUE(sql.contains("remark")) << sql.toStdString();
    EXPECT_TRUE(sql.endsWith(";"));
    // The note about atomicity belongs to the mysql flavor alone. MySQL and MariaDB commit around
    // a schema statement, so a plan of several cannot be rolled back as one, while PostgreSQL and
    // SQLite can run it in a transaction.
    EXPECT_EQ(sheet->findChild<QLabel *>("schemaEditor.atomicity")->isVisibleTo(sheet->sqlPage()),
              flavor() == SQLFlavor::mysql);
    clickApply(*sheet);
    PELMAR_WAIT_UNTIL(sheet->guardPrompt()->dialog(), 20000);
    const QString question = sheet->guardPrompt()->dialog()->findChild<QLabel *>("writeGuard.message")->text();
    EXPECT_TRUE(question.contains("Colonne o tabelle eliminate perdono i loro dati.")) << question.toStdString();
    // PostgreSQL and MariaDB round the prices; SQLite keeps any value in any column.
    EXPECT_EQ(question.contains("«price» passa da"), flavor() != SQLFlavor::sqlite) << question.toStdString();
    QTest::mouseClick(sheet->guardPrompt()->dialog()->findChild<QPushButton *>("writeGuard.confirm"), Qt::LeftButton);
    waitApplied(*sheet);

    // The same design reads back in three spellings: PostgreSQL leaves the lengths out, MariaDB
    // adds the display width to int, and SQLite returns the type as it was declared, here
    // lower-cased by the query. In each, old is gone and stock is last.
    const std::string expectedColumns = flavor() == SQLFlavor::postgresql
                                            ? "id integer\ncode character varying\nprice integer\nremark character "
                                              "varying\nstock integer"
                                        : flavor() == SQLFlavor::mysql
                                            ? "id int(11)\ncode varchar(20)\nprice int(11)\nremark varchar(40)\nstock int(11)"
                                            : "id integer\ncode varchar(20)\nprice integer\nremark varchar(40)\nstock integer";
    EXPECT_EQ(columns(table), expectedColumns);
    EXPECT_EQ(primaryKey(table), "id,code");
    EXPECT_EQ(indexes(table), "idx_" + table + "_price");
    const std::string rows = client("SELECT id, code, price, remark, stock FROM " + table + " ORDER BY id");
    // The added stock column shows 0 in the rows that were there before it, taken from its
    // default. SQLite's INTEGER affinity converts a number only when nothing is lost, so 10.25 and
    // 20.75 stay as they were.
    EXPECT_EQ(rows, flavor() == SQLFlavor::sqlite ? "1|a|10.25|x|0\n2|b|20.75|y|0" : "1|a|10|x|0\n2|b|21|y|0");
}

// Return pressed to finish a cell's edit applies nothing: the sheet stays open and the server's
// table as it was; a long type shows its start. Ctrl+Return first shows the SQL page and runs
// nothing; pressed again there it applies the statements shown.
TEST_P(SchemaEditorFixture, ReturnInACellNeverApplies)
{
    client("CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, note VARCHAR(40))");
    openWorkspace();
    auto sheet = openSheet(table);
    DesignTable *grid = sheet->columnsPage()->table();
    // The row number can be kept for the whole test: renaming changes the field's text but does
    // not move the row, while a lookup by "note" would fail after the first edit.
    const int note = rowNamed(grid, ColumnsPage::name, "note");
    QLineEdit *type = columnField(*sheet, note, ColumnsPage::type);
    ASSERT_TRUE(type);
    EXPECT_EQ(type->cursorPosition(), 0) << "a long type shows its start";
    const std::string before = columns(table);
    QLineEdit *name = columnField(*sheet, note, ColumnsPage::name);
    typeInto(name, "remark");
    // Return and the keypad's Enter are different keys to Qt, and a dialog's default button
    // answers to both, so each is pressed.
    QTest::keyClick(name, Qt::Key_Return);
    QTest::keyClick(name, Qt::Key_Enter);
    // There is no event to wait for when nothing should happen, so the test gives a wrongly
    // started apply 200 ms to show itself before it looks.
    QTest::qWait(200);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(sheet->model()->isApplying());
    EXPECT_EQ(columns(table), before);
    ASSERT_TRUE(button(*sheet, "schemaEditor.apply")->isEnabled());
    EXPECT_EQ(footer(*sheet), reviewFirst);
    // The key goes to the field being edited, so this also checks that the shortcut works while a
    // cell has the focus. Further down it is sent to the sheet itself.
    QTest::keyClick(name, Qt::Key_Return, Qt::ControlModifier);
    QTest::qWait(200);
    EXPECT_EQ(sheet->model()->page(), SchemaEditorPage::sql);
    EXPECT_TRUE(sheet->sqlPage()->text()->toPlainText().contains("remark"));
    EXPECT_FALSE(sheet->model()->isApplying());
    EXPECT_EQ(columns(table), before);
    // The request to look at the statements disappears once the SQL page has shown them, and no
    // other message takes its place.
    EXPECT_TRUE(footer(*sheet).isEmpty()) << footer(*sheet).toStdString();
    // A change made after the review is reviewed again before it runs.
    showPage(*sheet, "columns");
    // An edit makes the statements differ from those shown, so the mark of the review has to fall.
    // If it stayed, the next Ctrl+Return would run a rename to "remarks" that the user had not
    // seen.
    typeInto(columnField(*sheet, note, ColumnsPage::name), "remarks");
    QTest::keyClick(sheet.get(), Qt::Key_Return, Qt::ControlModifier);
    QTest::qWait(200);
    EXPECT_EQ(sheet->model()->page(), SchemaEditorPage::sql);
    EXPECT_EQ(columns(table), before);
    QTest::keyClick(sheet.get(), Qt::Key_Return, Qt::ControlModifier);
    waitApplied(*sheet);
    // The plural is what tells the second edit from the first: searching for "remark" would also
    // be satisfied by the earlier name.
    EXPECT_NE(columns(table).find("remarks"), std::string::npos) << columns(table);
}

// A foreign key over rows that point at nothing is refused as a whole, the table left as the
// server's client shows it; once the rows are mended the same design applies.
TEST_P(SchemaEditorFixture, ForeignKeyOverMissingRowsLeavesTheTableUnchanged)
{
    client("CREATE TABLE " + parent + " (id INTEGER NOT NULL PRIMARY KEY, label VARCHAR(20))");
    client("CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, parent_id INTEGER, note VARCHAR(20))");
    client("INSERT INTO " + parent + " VALUES (1, 'uno')");
    // Row 2 points at parent 99, which does not exist. That one row is what makes the constraint
    // impossible, and the count of 1 in SQLite's message below comes from it.
    client("INSERT INTO " + table + " VALUES (1, 1, 'a'), (2, 99, 'b')");
    openWorkspace();
    auto sheet = openSheet(table);
    DesignTable *grid = sheet->columnsPage()->table();
    // The rename travels in the same plan as the foreign key. Should the plan be applied in part,
    // columns() would show remark after the refusal, so the test can see a half-done change.
    typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "note"), ColumnsPage::name), "remark");

    showPage(*sheet, "keys");
    QTest::mouseClick(button(*sheet, "schemaEditor.keys.add"), Qt::LeftButton);
    DesignTable *keys = sheet->keysPage()->table();
    ASSERT_EQ(keys->rowCount(), 1);
    choose(keys->editor<QComboBox>(0, KeysPage::referencedTable), QString::fromStdString(parent));
    // The proposed name follows the referenced table: choosing it has already turned the name into
    // fk_, this table, the parent.
    EXPECT_EQ(keys->editor<QLineEdit>(0, KeysPage::name)->text(), QString::fromStdString("fk_" + table + "_" + parent));
    ASSERT_TRUE(pickColumn(keys->editor<ColumnsMenu>(0, KeysPage::columns), "parent_id"));
    // The referenced table's columns arrive from the window's background load.
    auto *referenced = keys->editor<ColumnsMenu>(0, KeysPage::referencedColumns);
    PELMAR_WAIT_UNTIL(pickColumn(referenced, "id"), 20000);
    choose(keys->editor<QComboBox>(0, KeysPage::onDelete), "CASCADE");
    EXPECT_EQ(sheet->model()->design().foreignKeys[0].onDelete, std::optional<std::string>("CASCADE"));
    EXPECT_EQ(footer(*sheet), reviewFirst);

    const std::string before = columns(table);
    clickApply(*sheet);
    // The end of the apply is awaited and not the closing of the sheet, since a refused plan must
    // leave the sheet open with its error for the user to correct.
    PELMAR_WAIT_UNTIL(!sheet->model()->isApplying(), 30000);
    ASSERT_TRUE(sheet->model()->error());
    EXPECT_TRUE(sheet->isVisible());
    // SQLite does not check existing rows when foreign keys are off during a rebuild, so here the
    // refusal carries a count in the editor's own words. The servers refuse with messages of their
    // own, which are not compared.
    if (flavor() == SQLFlavor::sqlite) {
        EXPECT_TRUE(footer(*sheet).contains("1 riga resterebbe senza la riga a cui punta"))
            << footer(*sheet).toStdString();
    }
    EXPECT_EQ(columns(table), before);
    EXPECT_EQ(foreignKeys(table), "");
    EXPECT_EQ(client("SELECT id, parent_id, note FROM " + table + " ORDER BY id"), "1|1|a\n2|99|b");

    // Removing row 2 leaves a single row that points at parent 1. The design in the open sheet is
    // not touched, so the second apply shows that a refusal did not spoil it.
    client("DELETE FROM " + table + " WHERE id = 2");
    clickApply(*sheet);
    waitApplied(*sheet);
    EXPECT_EQ(foreignKeys(table), flavor() == SQLFlavor::sqlite ? parent + "(parent_id)" : "fk_" + table + "_" + parent);
    EXPECT_EQ(client("SELECT id, parent_id, remark FROM " + table), "1|1|a");
}

// A change the server refuses (a type the values do not convert to) leaves the table whole.
TEST_P(SchemaEditorFixture, RefusedPlanLeavesTheTableAsItWas)
{
    client("CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, code VARCHAR(20), grp VARCHAR(5))");
    client("INSERT INTO " + table + " VALUES (1, 'a', 'g'), (2, 'b', 'g')");
    openWorkspace();
    auto sheet = openSheet(table);
    DesignTable *grid = sheet->columnsPage()->table();
    // The rename is here to be undone. It would succeed by itself, so if any of the plan survived
    // the refusal the column would be called kod, and the final SELECT of code would fail.
    typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "code"), ColumnsPage::name), "kod");
    // A unique index over repeated values: no server builds it.
    showPage(*sheet, "indexes");
    QTest::mouseClick(button(*sheet, "schemaEditor.indexes.add"), Qt::LeftButton);
    DesignTable *indexGrid = sheet->indexesPage()->table();
    auto *columnsMenu = indexGrid->editor<ColumnsMenu>(0, IndexesPage::columns);
    // A new index starts on the first column outside the key, which is kod, so this pick takes kod
    // out and the next puts grp in. The index must be on grp alone: both rows hold 'g' there,
    // while the values of kod differ and would let a unique index be built.
    ASSERT_TRUE(pickColumn(columnsMenu, "kod"));
    ASSERT_TRUE(pickColumn(columnsMenu, "grp"));
    EXPECT_EQ(columnsMenu->text(), "grp");
    QTest::mouseClick(indexGrid->cellWidget(0, IndexesPage::unique)->findChild<QCheckBox *>(), Qt::LeftButton);
    const std::string before = columns(table);
    clickApply(*sheet);
    PELMAR_WAIT_UNTIL(!sheet->model()->isApplying(), 30000);
    ASSERT_TRUE(sheet->model()->error());
    EXPECT_FALSE(footer(*sheet).isEmpty());
    EXPECT_EQ(columns(table), before);
    EXPECT_EQ(indexes(table), "");
    EXPECT_EQ(client("SELECT id, code, grp FROM " + table + " ORDER BY id"), "1|a|g\n2|b|g");
}

// A new table: the name and column rules in the footer, then the table on the server.
TEST_P(SchemaEditorFixture, NewTableValidatesThenCreates)
{
    openWorkspace();
    auto sheet = openSheet(std::nullopt);
    QPushButton *apply = button(*sheet, "schemaEditor.apply");
    EXPECT_EQ(apply->text(), "Crea tabella");
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_EQ(footer(*sheet), "Dai un nome alla tabella.");
    auto *schema = sheet->findChild<QLabel *>("schemaEditor.schema");
    // The label names the schema the table will be made in. It is hidden on SQLite, where the
    // design has no schema worth showing.
    EXPECT_EQ(schema->isVisibleTo(sheet.get()), flavor() != SQLFlavor::sqlite);
    if (flavor() != SQLFlavor::sqlite) {
        EXPECT_EQ(schema->text(), QString::fromStdString("in " + *sheet->model()->design().schema));
    }
    // A new table does not start empty: it has one column, the automatic key, with the integer
    // type usual on that server. The name and the columns are all the user has to add.
    const auto &first = sheet->model()->design().columns.at(0);
    EXPECT_EQ(first.dataType, flavor() == SQLFlavor::sqlite ? "INTEGER" : flavor() == SQLFlavor::mysql ? "int" : "bigint");
    EXPECT_TRUE(first.isPrimaryKey && first.isAutoIncrement && !first.isNullable);

    auto *name = sheet->findChild<QLineEdit *>("schemaEditor.name");
    // A name of blanks counts as no name, so the text is trimmed before it is judged.
    typeInto(name, " \t");
    EXPECT_EQ(footer(*sheet), "Dai un nome alla tabella.");
    typeInto(name, QString::fromStdString(table));
    EXPECT_EQ(footer(*sheet), reviewFirst);
    QTest::mouseClick(button(*sheet, "schemaEditor.columns.add"), Qt::LeftButton);
    QTest::mouseClick(button(*sheet, "schemaEditor.columns.add"), Qt::LeftButton);
    EXPECT_EQ(columnField(*sheet, 1, ColumnsPage::name)->text(), "colonna");
    // The second new column finds "colonna" taken and gets the next free number.
    EXPECT_EQ(columnField(*sheet, 2, ColumnsPage::name)->text(), "colonna_2");
    EXPECT_EQ(columnField(*sheet, 2, ColumnsPage::type)->text(),
              flavor() == SQLFlavor::sqlite ? "TEXT" : flavor() == SQLFlavor::mysql ? "char(1)" : "varchar(255)");
    // " ID" clashes with the existing id: the comparison drops the blanks around a name and
    // ignores case.
    typeInto(columnField(*sheet, 2, ColumnsPage::name), " ID");
    EXPECT_EQ(footer(*sheet), "Due colonne hanno lo stesso nome.");
    // Two rules are broken at once here, an empty name in row 2 and an empty type in row 1. The
    // footer shows one message, and that of the names comes first; once the name is mended the one
    // about the type appears.
    typeInto(columnField(*sheet, 2, ColumnsPage::name), "");
    typeInto(columnField(*sheet, 1, ColumnsPage::type), "");
    EXPECT_EQ(footer(*sheet), "Ogni colonna ha bisogno di un nome.");
    // A name that only quoting keeps whole.
    typeInto(columnField(*sheet, 2, ColumnsPage::name), "la\"bel");
    EXPECT_EQ(footer(*sheet), "Ogni colonna ha bisogno di un tipo.");
    typeInto(columnField(*sheet, 1, ColumnsPage::type), "varchar(30)");
    typeInto(columnField(*sheet, 1, ColumnsPage::name), "title");
    EXPECT_EQ(sheet->columnsPage()->table()->isColumnHidden(ColumnsPage::comment), flavor() == SQLFlavor::sqlite);

    showPage(*sheet, "indexes");
    QTest::mouseClick(button(*sheet, "schemaEditor.indexes.add"), Qt::LeftButton);
    // The new index is on title; unticking it leaves the index without columns.
    ASSERT_TRUE(pickColumn(sheet->indexesPage()->table()->editor<ColumnsMenu>(0, IndexesPage::columns), "title"));
    EXPECT_EQ(footer(*sheet), "Ogni indice ha bisogno di un nome e di almeno una colonna.");
    ASSERT_TRUE(pickColumn(sheet->indexesPage()->table()->editor<ColumnsMenu>(0, IndexesPage::columns), "la\"bel"));
    EXPECT_EQ(footer(*sheet), reviewFirst);

    showPage(*sheet, "keys");
    QTest::mouseClick(button(*sheet, "schemaEditor.keys.add"), Qt::LeftButton);
    // The new key has a referenced table but no columns on either side. Zero equals zero, yet it
    // is refused, so the rule asks for at least one pair.
    EXPECT_EQ(footer(*sheet), "Ogni chiave esterna collega lo stesso numero di colonne da entrambe le parti.");
    clickRowHeader(sheet->keysPage()->table(), 0);
    QTest::mouseClick(button(*sheet, "schemaEditor.keys.remove"), Qt::LeftButton);
    EXPECT_EQ(footer(*sheet), reviewFirst);

    showPage(*sheet, "sql");
    EXPECT_TRUE(sheet->sqlPage()->text()->toPlainText().startsWith("CREATE TABLE"));
    clickApply(*sheet);
    waitApplied(*sheet);
    EXPECT_EQ(primaryKey(table), "id");
    // The index keeps the name it was given on title although its column is now la"bel: picking
    // columns does not rename it.
    EXPECT_EQ(indexes(table), "idx_" + table + "_title");
    // Each flavor quotes with its own mark and doubles that mark inside a name. In backticks the
    // double quote is an ordinary character, while between double quotes la"bel becomes "la""bel".
    const std::string quoted = flavor() == SQLFlavor::mysql ? "`la\"bel`" : "\"la\"\"bel\"";
    // The INSERT leaves id out, so the 1 read back also proves that the key column was created as
    // an automatic one.
    client("INSERT INTO " + table + " (" + quoted + ", title) VALUES ('a', 'b')");
    EXPECT_EQ(client("SELECT id, title, " + quoted + " FROM " + table), "1|b|a");
}

// Indexes the design's column lists cannot stand for (an expression, a condition, INCLUDE, DESC, a
// prefix length, FULLTEXT) show their definition and cannot be edited; a change of the table
// elsewhere (an SQLite rebuild too) leaves each as the server states it, and one removed goes.
TEST_P(SchemaEditorFixture, IndexesTheDesignCannotShowAreKeptWhole)
{
    std::vector<std::string> setup;
    switch (engine()) {
    // Each engine gets three indexes its own way, but the endings _email, _inc and _desc are the
    // same, so the later lookups work on all three. The names avoid the idx prefix and the
    // definitions are compared as text.
    case DatabaseEngine::postgresql:
        setup = {"CREATE TABLE " + table + " (id integer PRIMARY KEY, email text, active boolean, n integer, note text)",
                 "CREATE INDEX " + table + "_email ON " + table + " (lower(email)) WHERE active",
                 "CREATE INDEX " + table + "_inc ON " + table + " (n) INCLUDE (email)",
                 "CREATE INDEX " + table + "_desc ON " + table + " (n DESC)"};
        break;
    case DatabaseEngine::mariadb:
        setup = {"CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, email VARCHAR(60), active BOOLEAN, n INTEGER, "
                 "note VARCHAR(20), KEY " + table + "_email (email(10)), KEY " + table + "_desc (n DESC), FULLTEXT KEY " +
                 table + "_inc (note))"};
        break;
    default:
        setup = {"CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, email TEXT, active INTEGER, n INTEGER, note TEXT)",
                 "CREATE INDEX " + table + "_email ON " + table + " (lower(email)) WHERE active",
                 "CREATE INDEX " + table + "_inc ON " + table + " (n) WHERE n > 0",
                 "CREATE INDEX " + table + "_desc ON " + table + " (n + 1)"};
    }
    for (const std::string &sql : setup)
        client(sql);
    client("INSERT INTO " + table + " (id, email, active, n, note) VALUES (1, 'A@x', TRUE, 5, 'uno'), (2, 'b@x', FALSE, 7, 'due')");
    // Reads the definitions as the server states them, so a lost detail changes the text. MariaDB
    // has no such statement in its catalog views, so the prefix length, the direction and the kind
    // of index are read per column: email(10) shows 10 in sub_part, and n DESC shows D in
    // collation.
    auto definitions = [&] {
        switch (engine()) {
        case DatabaseEngine::postgresql:
            return client("SELECT indexdef FROM pg_indexes WHERE tablename = '" + table + "' ORDER BY indexname");
        case DatabaseEngine::mariadb:
            return client("SELECT index_name, seq_in_index, column_name, coalesce(sub_part, ''), coalesce(collation, ''), "
                          "index_type FROM information_schema.statistics WHERE table_schema = DATABASE() AND "
                          "table_name = '" + table + "' ORDER BY index_name, seq_in_index");
        default:
            return client("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = '" + table +
                          "' ORDER BY name");
        }
    };
    const std::string before = definitions();
    // note is left out on purpose, being the column whose type the test changes. The others must
    // come through with the same values.
    const std::string rowsBefore = client("SELECT id, email, active, n FROM " + table + " ORDER BY id");
    openWorkspace();
    {
        auto sheet = openSheet(table);
        DesignTable *indexes = sheet->indexesPage()->table();
        // Three rows and not four: the primary key's own index is not listed among the indexes to
        // edit.
        ASSERT_EQ(indexes->rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            SCOPED_TRACE(row);
            EXPECT_TRUE(indexes->editor<QLineEdit>(row, IndexesPage::name)->isReadOnly());
            auto *shown = indexes->cellWidget(row, IndexesPage::columns);
            ASSERT_TRUE(shown);
            // The cell holds a widget that shows the definition where an editable index has its
            // column picker, so there is nothing in the row to toggle.
            EXPECT_EQ(shown->objectName(), "definition");
            EXPECT_FALSE(sheet->indexesPage()->table()->cellWidget(row, IndexesPage::unique)->findChild<QCheckBox *>()->isEnabled());
        }
        // Edits through the model leave such an index alone too.
        const Uuid first = sheet->model()->design().indexes[0].id;
        // The read-only widgets are not the only barrier: the model itself ignores these calls,
        // since rewriting such an index from a list of columns would drop its expression or
        // condition. The comparison with the original covers name and columns together.
        sheet->model()->setIndexColumns(first, {"id"});
        sheet->model()->setIndexName(first, "renamed");
        EXPECT_EQ(sheet->model()->design().indexes[0], sheet->model()->original()->indexes[0]);
        // A change elsewhere: a type (a rebuild on SQLite) and a new column.
        DesignTable *grid = sheet->columnsPage()->table();
        typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "note"), ColumnsPage::type),
                 flavor() == SQLFlavor::sqlite ? "BLOB" : flavor() == SQLFlavor::mysql ? "varchar(30)" : "varchar(30)");
        QTest::mouseClick(button(*sheet, "schemaEditor.columns.add"), Qt::LeftButton);
        showPage(*sheet, "sql");
        const QString sql = sheet->sqlPage()->text()->toPlainText();
        // On SQLite the indexes vanish with the old table during the rebuild and are made again
        // from their stored statements, so no engine needs a DROP INDEX for a change elsewhere in
        // the table.
        EXPECT_FALSE(sql.contains("DROP INDEX")) << sql.toStdString();
        clickApply(*sheet);
        waitApplied(*sheet);
    }
    // The block above has closed its sheet by now, so the next one reads the changed table afresh
    // and starts from the same three indexes.
    EXPECT_EQ(definitions(), before);
    EXPECT_EQ(client("SELECT id, email, active, n FROM " + table + " ORDER BY id"), rowsBefore);

    // One removed: it goes, the others stay as they were.
    auto sheet = openSheet(table);
    DesignTable *indexes = sheet->indexesPage()->table();
    const int desc = rowNamed(indexes, IndexesPage::name, QString::fromStdString(table + "_desc"));
    ASSERT_GE(desc, 0);
    clickRowHeader(indexes, desc);
    showPage(*sheet, "indexes");
    clickRowHeader(indexes, desc);
    QTest::mouseClick(button(*sheet, "schemaEditor.indexes.remove"), Qt::LeftButton);
    clickApply(*sheet);
    waitApplied(*sheet);
    const std::string after = definitions();
    EXPECT_EQ(after.find(table + "_desc"), std::string::npos) << after;
    EXPECT_NE(after.find(table + "_email"), std::string::npos) << after;
    EXPECT_NE(after.find(table + "_inc"), std::string::npos) << after;
}

// On production the one confirmation names what the change loses; declining applies nothing.
TEST_P(SchemaEditorFixture, ProductionConfirmationNamesTheLoss)
{
    client("CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, qty NUMERIC(12,2), old VARCHAR(10))");
    client("INSERT INTO " + table + " VALUES (1, 1.5, 'o')");
    // With this lock off, an apply on a production connection gets as far as the sheet's own
    // question, which is what the test is about.
    setting("lockProductionWrites", false);
    openWorkspace(ConnectionEnvironment::production);
    auto sheet = openSheet(table);
    DesignTable *grid = sheet->columnsPage()->table();
    // 1.5 cannot stay whole in an integer column on PostgreSQL or MariaDB, so the message names
    // qty there. SQLite keeps the value, so the same change is no loss and is not mentioned.
    typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "qty"), ColumnsPage::type),
             QString::fromStdString(intType()));
    clickRowHeader(grid, rowNamed(grid, ColumnsPage::name, "old"));
    QTest::mouseClick(button(*sheet, "schemaEditor.columns.remove"), Qt::LeftButton);

    clickApply(*sheet);
    PELMAR_WAIT_UNTIL(sheet->question(), 5000);
    QMessageBox *box = sheet->question();
    EXPECT_EQ(box->text(), "Modificare la struttura su un database di produzione?");
    const QString message = box->informativeText();
    EXPECT_TRUE(message.startsWith(QString::fromStdString("«" + table + "» su «Prove»."))) << message.toStdString();
    EXPECT_TRUE(message.contains("Colonne o tabelle eliminate perdono i loro dati.")) << message.toStdString();
    EXPECT_EQ(message.contains("«qty» passa da"), flavor() != SQLFlavor::sqlite) << message.toStdString();
    QTest::mouseClick(box->findChild<QPushButton *>("schemaEditor.question.no"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!sheet->question(), 5000);
    EXPECT_FALSE(sheet->model()->isApplying());
    // Declining is a choice and not a failure: the model goes back to rest without an error, the
    // design stays in the sheet, and the same apply can be asked for again below.
    EXPECT_FALSE(sheet->model()->error());
    EXPECT_TRUE(columns(table).find("old") != std::string::npos);

    clickApply(*sheet);
    PELMAR_WAIT_UNTIL(sheet->question(), 5000);
    QTest::mouseClick(sheet->question()->findChild<QPushButton *>("schemaEditor.question.yes"), Qt::LeftButton);
    waitApplied(*sheet);
    EXPECT_EQ(columns(table).find("old"), std::string::npos);
}

// A dropped column takes the indexes over it: PostgreSQL and SQLite would drop them unseen and
// MariaDB would take the column out of them. The question before the apply names each, the SQL
// page drops it by a statement of its own, and afterwards neither it nor a shrunk copy is left;
// an index over other columns stays.
TEST_P(SchemaEditorFixture, AnIndexOverADroppedColumnIsNamedAndDropped)
{
    client("CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, a INTEGER, b INTEGER)");
    // The two indexes differ in what the removal of a does to them: the one on (a, b) uses it and
    // has to go, the one on b alone must stay.
    client("CREATE INDEX idx_" + table + "_ab ON " + table + " (a, b)");
    client("CREATE INDEX idx_" + table + "_b ON " + table + " (b)");
    client("INSERT INTO " + table + " VALUES (1, 2, 3)");
    setting("lockProductionWrites", false);
    openWorkspace(ConnectionEnvironment::production);
    auto sheet = openSheet(table);
    DesignTable *grid = sheet->columnsPage()->table();
    clickRowHeader(grid, rowNamed(grid, ColumnsPage::name, "a"));
    QTest::mouseClick(button(*sheet, "schemaEditor.columns.remove"), Qt::LeftButton);
    showPage(*sheet, "sql");
    const QString sql = sheet->sqlPage()->text()->toPlainText();
    // SQLite rebuilds the table, and leaves the index out of the indexes it makes again.
    if (flavor() != SQLFlavor::sqlite) {
        EXPECT_TRUE(sql.contains(QString::fromStdString("idx_" + table + "_ab"))) << sql.toStdString();
        // The order matters on both servers. With the column dropped first, PostgreSQL would have
        // removed the index already and the DROP INDEX would find nothing, and MariaDB would have
        // kept an index on b alone under the old name.
        EXPECT_LT(sql.indexOf("DROP INDEX"), sql.indexOf("DROP COLUMN")) << sql.toStdString();
    } else {
        EXPECT_FALSE(sql.contains(QString::fromStdString("idx_" + table + "_ab"))) << sql.toStdString();
    }
    clickApply(*sheet);
    PELMAR_WAIT_UNTIL(sheet->question(), 5000);
    const QString message = sheet->question()->informativeText();
    EXPECT_TRUE(message.contains(QString::fromStdString("L'indice «idx_" + table +
                                                        "_ab» usa la colonna eliminata «a»: viene eliminato anch'esso.")))
        << message.toStdString();
    // The search includes the quotation marks, so it looks for the whole name of the second index
    // and does not depend on what else the message says about idx names.
    EXPECT_FALSE(message.contains(QString::fromStdString("«idx_" + table + "_b»"))) << message.toStdString();
    QTest::mouseClick(sheet->question()->findChild<QPushButton *>("schemaEditor.question.yes"), Qt::LeftButton);
    waitApplied(*sheet);
    EXPECT_EQ(indexes(table), "idx_" + table + "_b");
    EXPECT_EQ(client("SELECT id, b FROM " + table), "1|3");
}

// Runs each test of the common suite once per engine. The last argument turns the parameter into
// the readable end of the test's name, which may hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, SchemaEditorFixture,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         [](const auto &info) {
                             return std::string(info.param == DatabaseEngine::postgresql ? "PostgreSQL"
                                                : info.param == DatabaseEngine::mariadb  ? "MariaDB"
                                                                                          : "SQLite");
                         });

namespace {

using SchemaEditorSQLite = SchemaEditorFixture;
using SchemaEditorPostgres = SchemaEditorFixture;
using SchemaEditorMariaDB = SchemaEditorFixture;

// Lists the file names in the folder of safety copies. The error code keeps a folder that does not
// exist from throwing: the iterator is then at its end and the list is empty, which the tests read
// as "no copy made".
std::vector<std::string> copiesMade()
{
    std::vector<std::string> out;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(SafetyCopies::defaultFolder(), ignored))
        out.push_back(entry.path().filename().string());
    return out;
}

} // namespace

// A table without an INTEGER PRIMARY KEY, whose rowids have gaps and whose column has an
// expression default: a change that rebuilds it keeps every rowid and the default as stated.
TEST_P(SchemaEditorSQLite, RebuildKeepsRowidsAndExpressionDefaults)
{
    client("CREATE TABLE g (code TEXT, made INTEGER DEFAULT (strftime('%s','now')), n TEXT)");
    client("INSERT INTO g (code, n) VALUES ('a', '1'), ('b', '2'), ('c', '3'), ('d', '4'), ('e', '5')");
    // Taking out the second and fourth rows leaves rowids 1, 3 and 5. A rebuild that copied the
    // declared columns alone would number the rows 1, 2, 3 again.
    client("DELETE FROM g WHERE code IN ('b', 'd')");
    // made is part of the comparison, so the copy has to carry the stored values and not let the
    // default compute new ones.
    const std::string before = client("SELECT rowid, code, made, n FROM g ORDER BY rowid");
    ASSERT_EQ(client("SELECT group_concat(rowid) FROM g"), "1,3,5");
    openWorkspace();
    {
        auto sheet = openSheet(std::string("g"));
        DesignTable *grid = sheet->columnsPage()->table();
        // The change of type is what forces the rebuild, since SQLite has no statement that alters
        // a column's type in place.
        typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "n"), ColumnsPage::type), "INTEGER");
        showPage(*sheet, "sql");
        const QString sql = sheet->sqlPage()->text()->toPlainText();
        EXPECT_TRUE(sql.contains("DEFAULT (strftime('%s','now'))")) << sql.toStdString();
        clickApply(*sheet);
        waitApplied(*sheet);
    }
    EXPECT_EQ(client("SELECT rowid, code, made, n FROM g ORDER BY rowid"), before);
    EXPECT_EQ(client("SELECT lower(type) FROM pragma_table_info('g') WHERE name = 'n'"), "integer");
    // This row leaves made out, so its value comes from the default of the rebuilt table.
    client("INSERT INTO g (code) VALUES ('z')");
    EXPECT_EQ(client("SELECT made > 0 FROM g WHERE code = 'z'"), "1");
}

// An SQLite rebuild keeps the data, the view over the table, its trigger and the foreign key of
// another table that names it, after a copy of the file; a rebuild that would break a view is
// refused before anything runs.
TEST_P(SchemaEditorSQLite, RebuildKeepsViewsTriggersAndKeys)
{
    client("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, qty TEXT, spare TEXT)");
    client("CREATE TABLE log (msg TEXT)");
    client("CREATE TABLE other (id INTEGER PRIMARY KEY, t_id INTEGER REFERENCES t(id))");
    client("CREATE VIEW v AS SELECT id, note FROM t");
    client("CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.note); END");
    client("INSERT INTO t VALUES (1, 'a', '5', 's'), (2, 'b', '7', 's')");
    client("INSERT INTO other VALUES (1, 2)");
    // Copies are on in this test, so the file has to be copied before the rebuild touches it.
    setting("safetyCopies", true);
    openWorkspace();
    {
        auto sheet = openSheet(std::string("t"));
        DesignTable *grid = sheet->columnsPage()->table();
        typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "note"), ColumnsPage::name), "remark");
        // The quantities are stored as the texts '5' and '7'. Copied into a column of INTEGER
        // affinity they become numbers, which typeof() confirms below.
        typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "qty"), ColumnsPage::type), "INTEGER");
        showPage(*sheet, "sql");
        const QString sql = sheet->sqlPage()->text()->toPlainText();
        EXPECT_TRUE(sql.startsWith("PRAGMA foreign_keys = OFF;")) << sql.toStdString();
        EXPECT_TRUE(sql.endsWith("PRAGMA foreign_keys = ON;")) << sql.toStdString();
        // The editor's font size, and a new one while the preview is open.
        EXPECT_EQ(sheet->sqlPage()->text()->font().pointSizeF(), 13);
        ASSERT_TRUE(settings->set("editorFontSize", 16).hasValue());
        PELMAR_WAIT_UNTIL(sheet->sqlPage()->text()->font().pointSizeF() == 16, 5000);
        clickApply(*sheet);
        waitApplied(*sheet);
    }
    EXPECT_EQ(columns("t"), "id integer\nremark text\nqty integer\nspare text");
    EXPECT_EQ(client("SELECT id, remark, qty, typeof(qty) FROM t ORDER BY id"), "1|a|5|integer\n2|b|7|integer");
    EXPECT_EQ(client("SELECT * FROM v ORDER BY id"), "1|a\n2|b");
    client("INSERT INTO t (id, remark) VALUES (3, 'c')");
    // The trigger came back, and the copied rows did not fire it again.
    EXPECT_EQ(client("SELECT msg FROM log"), "a\nb\nc");
    // SQLite can rewrite the references in other tables when a table is renamed, so the key of
    // other might end up naming the rebuild's temporary table. It must still name t, and the check
    // after it finds no row without its parent.
    EXPECT_EQ(client("SELECT \"table\" FROM pragma_foreign_key_list('other')"), "t");
    EXPECT_EQ(client("PRAGMA foreign_key_check"), "");
    const auto copies = copiesMade();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].ends_with(" schema.sqlite")) << copies[0];

    // A view that reads the column to drop: refused in the preview itself, so that nothing can
    // be applied, nothing touched, no further copy.
    client("CREATE VIEW w AS SELECT spare FROM t");
    auto sheet = openSheet(std::string("t"));
    DesignTable *grid = sheet->columnsPage()->table();
    // spare can be dropped as far as the table is concerned; it is the view w, made just before,
    // that stands in the way. The view has to exist before the sheet opens, since the refusal is
    // worked out from what the sheet has read.
    clickRowHeader(grid, rowNamed(grid, ColumnsPage::name, "spare"));
    QTest::mouseClick(button(*sheet, "schemaEditor.columns.remove"), Qt::LeftButton);
    EXPECT_FALSE(button(*sheet, "schemaEditor.apply")->isEnabled());
    EXPECT_TRUE(footer(*sheet).startsWith("La vista «w» usa la colonna «spare»")) << footer(*sheet).toStdString();
    showPage(*sheet, "sql");
    auto *notice = sheet->sqlPage()->findChild<QWidget *>("schemaEditor.unchanged");
    ASSERT_TRUE(notice && notice->isVisible());
    // The refusal is kept apart from an error of an apply: it belongs to the plan, and nothing was
    // run to discover it. The number of copies, still 1 at the end, confirms that.
    EXPECT_TRUE(sheet->model()->planRefusal());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(columns("t"), "id integer\nremark text\nqty integer\nspare text");
    EXPECT_EQ(client("SELECT count(*) FROM w"), "3");
    EXPECT_EQ(copiesMade().size(), 1u);
}

// The naming rules of new columns, indexes and keys and the reference choices, on the pages.
TEST_P(SchemaEditorSQLite, NamesAndReferenceChoices)
{
    client("CREATE TABLE customers (id INTEGER PRIMARY KEY)");
    client("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total REAL, Colonna TEXT)");
    client("CREATE TABLE products (id INTEGER PRIMARY KEY)");
    client("CREATE VIEW v_sales AS SELECT * FROM orders");
    openWorkspace();
    auto sheet = openSheet(std::string("orders"), SchemaEditorPage::keys);
    EXPECT_TRUE(sheet->keysPage()->isVisible()) << "opens on the workspace's page";
    SchemaEditorModel &model = *sheet->model();
    // The table itself is among the choices, since a key may point at its own table, while the
    // view v_sales is not: a foreign key cannot reference a view.
    EXPECT_EQ(model.referenceChoices(), (std::vector<std::string>{"customers", "orders", "products"}));

    QTest::mouseClick(button(*sheet, "schemaEditor.keys.add"), Qt::LeftButton);
    DesignTable *keys = sheet->keysPage()->table();
    // The first table on offer is taken as the referenced one and goes into the name, but no
    // columns are chosen for the user.
    EXPECT_EQ(keys->editor<QLineEdit>(0, KeysPage::name)->text(), "fk_orders_customers");
    EXPECT_EQ(keys->editor<QComboBox>(0, KeysPage::onUpdate)->currentText(), "NO ACTION");
    EXPECT_EQ(keys->editor<ColumnsMenu>(0, KeysPage::columns)->text(), "Scegli");
    QTest::mouseClick(button(*sheet, "schemaEditor.keys.add"), Qt::LeftButton);
    EXPECT_EQ(keys->editor<QLineEdit>(1, KeysPage::name)->text(), "fk_orders_customers_2");
    choose(keys->editor<QComboBox>(1, KeysPage::referencedTable), "products");
    // The name follows the referenced table as long as it is an automatic one. The _2 goes too,
    // since fk_orders_products is still free.
    EXPECT_EQ(keys->editor<QLineEdit>(1, KeysPage::name)->text(), "fk_orders_products");
    // A key of the table to itself offers the columns being designed.
    choose(keys->editor<QComboBox>(1, KeysPage::referencedTable), "orders");
    EXPECT_EQ(keys->editor<QLineEdit>(1, KeysPage::name)->text(), "fk_orders_orders");
    ASSERT_TRUE(pickColumn(keys->editor<ColumnsMenu>(1, KeysPage::referencedColumns), "total"));
    choose(keys->editor<QComboBox>(1, KeysPage::referencedTable), "orders");
    EXPECT_EQ(keys->editor<ColumnsMenu>(1, KeysPage::referencedColumns)->text(), "total") << "same table: kept";
    typeInto(keys->editor<QLineEdit>(1, KeysPage::name), "orders_self");
    choose(keys->editor<QComboBox>(1, KeysPage::referencedTable), "customers");
    EXPECT_EQ(keys->editor<QLineEdit>(1, KeysPage::name)->text(), "orders_self") << "a typed name stays";
    // The columns chosen belonged to orders. After the switch to customers the choice of total
    // would mean nothing, so it is emptied, while choosing orders again above kept it.
    EXPECT_EQ(keys->editor<ColumnsMenu>(1, KeysPage::referencedColumns)->text(), "Scegli");
    // Two rows selected (a row's handle, then Shift+Down), removed together.
    clickRowHeader(keys, 0);
    keys->setFocus();
    // The click made row 0 the current one, and Shift+Down extends the selection from there to row
    // 1.
    QTest::keyClick(keys, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(model.selectedKeys().size(), 2u);
    QTest::mouseClick(button(*sheet, "schemaEditor.keys.remove"), Qt::LeftButton);
    EXPECT_EQ(keys->rowCount(), 0);

    // A name counts as automatic when it is fk_, the table and the referenced table in any case,
    // alone or followed by an underscore and digits. An underscore with nothing after it still
    // counts, so a user who is halfway through deleting the number does not lose the automatic
    // naming, while "_x" makes the name the user's own.
    struct Automatic {
        const char *name;
        const char *table;
        bool automatic;
    };
    for (const Automatic &c : {Automatic{"FK_Orders_Customers_2", "customers", true},
                               Automatic{"fk_orders_customers_", "customers", true},
                               Automatic{"fk_orders_customers_x", "customers", false},
                               Automatic{"orders_customer_ref", "customers", false}})
        EXPECT_EQ(model.isAutomaticKeyName(c.name, c.table), c.automatic) << c.name;
    // Both names are taken, the second in another case, so the number moves on to 3. With nothing
    // taken the base stays without a number.
    EXPECT_EQ(SchemaEditorModel::uniqueName("colonna", {"colonna", "COLONNA_2"}), "colonna_3");
    EXPECT_EQ(SchemaEditorModel::uniqueName("colonna", {}), "colonna");
    // Toggling adds at the end and does not sort: b was picked first, so it stays before a. In an
    // index that order has a meaning.
    EXPECT_EQ(SchemaEditorModel::toggled(SchemaEditorModel::toggled({}, "b"), "a"),
              (std::vector<std::string>{"b", "a"}));
    DDLPlan plan;
    plan.statements = {"A", "B"};
    EXPECT_EQ(SchemaEditorModel::previewText(plan), "A;\n\nB;");
    EXPECT_EQ(SchemaEditorModel::previewText(DDLPlan{}), "");
    // Each engine's name limit: PostgreSQL counts bytes, MySQL characters.
    const std::string accented = std::string(31, 'a') + "\xc3\xa8"; // 32 characters, 33 bytes
    const struct {
        SQLFlavor flavor;
        std::string name;
        bool refused;
    } limits[] = {
        {SQLFlavor::postgresql, std::string(63, 'n'), false}, {SQLFlavor::postgresql, std::string(64, 'n'), true},
        {SQLFlavor::postgresql, accented + std::string(30, 'x'), false},
        {SQLFlavor::postgresql, accented + std::string(31, 'x'), true},
        {SQLFlavor::mysql, std::string(64, 'n'), false},      {SQLFlavor::mysql, std::string(65, 'n'), true},
        {SQLFlavor::mysql, accented + accented, false},       {SQLFlavor::mysql, accented + accented + "x", true},
        {SQLFlavor::sqlite, std::string(500, 'n'), false},
    };
    for (const auto &c : limits)
        EXPECT_EQ(SchemaEditorModel::nameLimitMessage(c.flavor, c.name).has_value(), c.refused) << c.name;

    // The first new column avoids the name already there in another case.
    showPage(*sheet, "columns");
    QTest::mouseClick(button(*sheet, "schemaEditor.columns.add"), Qt::LeftButton);
    // The table has a column called Colonna, so "colonna" is already taken and the first proposal
    // carries the number 2.
    EXPECT_EQ(model.design().columns.back().name, "colonna_2");
    showPage(*sheet, "indexes");
    QTest::mouseClick(button(*sheet, "schemaEditor.indexes.add"), Qt::LeftButton);
    QTest::mouseClick(button(*sheet, "schemaEditor.indexes.add"), Qt::LeftButton);
    DesignTable *indexes = sheet->indexesPage()->table();
    EXPECT_EQ(indexes->editor<QLineEdit>(0, IndexesPage::name)->text(), "idx_orders_customer_id");
    EXPECT_EQ(indexes->editor<QLineEdit>(1, IndexesPage::name)->text(), "idx_orders_customer_id_2");
    // Adding an index selects it and drops the previous selection, so the remove button would act
    // on the newest one.
    EXPECT_EQ(model.selectedIndexes(), std::set<Uuid>{model.design().indexes[1].id});

    // Back to the table as read: the preview says so and the apply is off.
    sheet->reject();
    auto again = openSheet(std::string("orders"), SchemaEditorPage::sql);
    EXPECT_TRUE(again->findChild<UnavailableNotice *>("schemaEditor.unchanged")->isVisible());
    EXPECT_FALSE(button(*again, "schemaEditor.apply")->isEnabled());
    again->reject();

    // A new table whose only column is removed has nothing to create.
    auto bare = openSheet(std::nullopt);
    typeInto(bare->findChild<QLineEdit *>("schemaEditor.name"), "bare");
    // The only row is the automatic key a new table starts with. Once it is gone the name alone is
    // not enough, and the footer asks for a column.
    clickRowHeader(bare->columnsPage()->table(), 0);
    QTest::mouseClick(button(*bare, "schemaEditor.columns.remove"), Qt::LeftButton);
    EXPECT_EQ(bare->columnsPage()->table()->rowCount(), 0);
    EXPECT_EQ(footer(*bare), "Serve almeno una colonna.");
    EXPECT_FALSE(button(*bare, "schemaEditor.apply")->isEnabled());
}

// "Auto" ticked on a key that already holds 1…500, a plain integer and a serial (in a table whose
// name holds a quote and the dollar quote the plan uses): the identity goes on after the largest
// value (the preview says so), the serial's own sequence goes with its default instead of
// standing beside the identity, and the next row inserted without a key gets 501.
TEST_P(SchemaEditorPostgres, ANewIdentityStartsAfterTheColumnsValues)
{
    for (const std::string type : {"integer", "serial"}) {
        SCOPED_TRACE(type);
        // The serial's table gets a name with a single quote and the text $pelmar$ in it, so a
        // plan that put the name unescaped into a string or a dollar-quoted block would break on
        // it. The plain integer keeps the simple name.
        const std::string name = table + (type == "serial" ? "_s$pelmar$'q" : "");
        const std::string quotedName = "\"" + name + "\"";
        std::string regclass = quotedName;
        // Doubles each single quote so that the name can stand in an SQL string. The search goes
        // on two places further, past the pair just made; one place further would find the second
        // quote of the pair and never end.
        for (std::size_t at = regclass.find('\''); at != std::string::npos; at = regclass.find('\'', at + 2))
            regclass.insert(at, 1, '\'');
        // Counts the sequences that depend on the table. The one behind a serial and the one
        // behind an identity are both recorded this way, so the same query serves before and
        // after. The name keeps its double quotes inside the string, because the cast to regclass
        // reads it as an identifier.
        const std::string sequences = "SELECT count(*) FROM pg_depend d JOIN pg_class s ON s.oid = d.objid AND "
                                      "s.relkind = 'S' WHERE d.refobjid = '" + regclass + "'::regclass";
        client("CREATE TABLE " + quotedName + " (id " + type + " PRIMARY KEY, note text)");
        // The keys are given explicitly, so the serial's sequence has not moved and would still
        // hand out 1. The new identity cannot simply take over its position; it has to look at the
        // values.
        client("INSERT INTO " + quotedName + " SELECT g, 'n' FROM generate_series(1, 500) g");
        EXPECT_EQ(client(sequences), type == "serial" ? "1" : "0");
        openWorkspace();
        // The sheet ends with each pass of the loop, before openWorkspace() replaces the workspace
        // it was built on.
        auto sheet = openSheet(name);
        DesignTable *grid = sheet->columnsPage()->table();
        QCheckBox *automatic = columnBox(*sheet, rowNamed(grid, ColumnsPage::name, "id"), ColumnsPage::autoIncrement);
        ASSERT_TRUE(automatic && automatic->isEnabled());
        EXPECT_FALSE(automatic->isChecked());
        QTest::mouseClick(automatic, Qt::LeftButton);
        showPage(*sheet, "sql");
        const QString sql = sheet->sqlPage()->text()->toPlainText();
        EXPECT_TRUE(sql.contains("setval(")) << sql.toStdString();
        EXPECT_TRUE(sql.contains("DROP SEQUENCE")) << sql.toStdString();
        clickApply(*sheet);
        waitApplied(*sheet);
        // Two would mean that the serial's sequence was left beside the new one, and zero that no
        // identity was made.
        EXPECT_EQ(client(sequences), "1") << "the identity's sequence alone";
        // The catalog is asked for the bare name, so the enclosing double quotes are cut off and
        // the doubled single quotes inside stay, as the SQL string needs them.
        EXPECT_EQ(client("SELECT is_identity || coalesce(column_default, '') FROM information_schema.columns WHERE "
                         "table_name = '" + std::string(regclass.begin() + 1, regclass.end() - 1) +
                         "' AND column_name = 'id'").substr(0, 3),
                  "YES");
        client("INSERT INTO " + quotedName + " (note) VALUES ('new')");
        EXPECT_EQ(client("SELECT id FROM " + quotedName + " WHERE note = 'new'"), "501");
        // TearDown drops the two names of the fixture, and the serial's table has another, so each
        // pass removes its own.
        client("DROP TABLE " + quotedName);
    }
}

// Safety copies on a server: a table too large to copy is named before the apply, and the user
// chooses; a small one is saved as a script before its column goes.
TEST_P(SchemaEditorPostgres, SafetyCopyOrTheQuestionWhenNoneCanBeMade)
{
    // One row more than the 200,000 up to which a copy is made, so the table falls just outside
    // the limit that the question names.
    client("CREATE TABLE " + table + " AS SELECT g AS id, 'x'::text AS note FROM generate_series(1, 200001) g");
    client("CREATE TABLE " + parent + " (id integer PRIMARY KEY, note text)");
    client("INSERT INTO " + parent + " VALUES (1, 'a')");
    setting("safetyCopies", true);
    openWorkspace();
    // Returns the sheet as soon as the apply has been clicked, while it may still be counting or
    // copying, so each caller waits for the outcome it expects.
    auto dropNote = [&](const std::string &name) {
        auto sheet = openSheet(name);
        DesignTable *grid = sheet->columnsPage()->table();
        clickRowHeader(grid, rowNamed(grid, ColumnsPage::name, "note"));
        QTest::mouseClick(button(*sheet, "schemaEditor.columns.remove"), Qt::LeftButton);
        clickApply(*sheet);
        return sheet;
    };
    {
        auto sheet = dropNote(table);
        PELMAR_WAIT_UNTIL(sheet->question(), 30000);
        // The connection is a development one and the confirmation is off, so the question that
        // appears can only be the one about the copy. Its object name tells it from the production
        // question, which uses the same buttons.
        EXPECT_EQ(sheet->question()->objectName(), "schemaEditor.copy");
        const QString message = sheet->question()->informativeText();
        EXPECT_TRUE(message.contains("più di 200.000 righe")) << message.toStdString();
        EXPECT_TRUE(message.contains("Colonne o tabelle eliminate")) << message.toStdString();
        QTest::mouseClick(sheet->question()->findChild<QPushButton *>("schemaEditor.question.no"), Qt::LeftButton);
        // The apply had already begun when the question came up, so the model has to come back
        // from it. Declining leaves no error and no change, and the same sheet can try again.
        PELMAR_WAIT_UNTIL(!sheet->model()->isApplying(), 10000);
        EXPECT_FALSE(sheet->model()->error());
        EXPECT_EQ(columns(table), "id integer\nnote text");
        clickApply(*sheet);
        PELMAR_WAIT_UNTIL(sheet->question(), 30000);
        QTest::mouseClick(sheet->question()->findChild<QPushButton *>("schemaEditor.question.yes"), Qt::LeftButton);
        waitApplied(*sheet);
        EXPECT_EQ(columns(table), "id integer");
        EXPECT_TRUE(copiesMade().empty());
    }
    // A type change that may cut values is a loss too: the small table is copied first.
    auto sheet = openSheet(parent);
    DesignTable *grid = sheet->columnsPage()->table();
    // The one value, 'a', fits in five characters. The warning comes from the types, text to
    // varchar(5), so the copy is made although nothing is cut here.
    typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "note"), ColumnsPage::type), "varchar(5)");
    ASSERT_TRUE(sheet->model()->dataLossWarning());
    clickApply(*sheet);
    waitApplied(*sheet);
    // The answer does not show the 5, since PostgreSQL's data_type leaves the length out.
    EXPECT_EQ(columns(parent), "id integer\nnote character varying");
    const auto copies = copiesMade();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].ends_with(".sql")) << copies[0];
}

// The SQL page shows the statements the apply runs, readied from the table as SQLite stores it:
// a lone INTEGER PRIMARY KEY loads with "Auto" only when the table asks for AUTOINCREMENT, its
// rebuild writes the keyword only then and carries the counter; SQLite keeps afterwards the very
// CREATE TABLE the page showed. A rebuild that would lose a generated column is refused on the
// page, and a table changed on disk after it was read runs nothing.
TEST_P(SchemaEditorSQLite, ThePreviewIsThePlanThatRuns)
{
    client("CREATE TABLE plain (id INTEGER PRIMARY KEY, n TEXT)");
    client("CREATE TABLE counted (id INTEGER PRIMARY KEY AUTOINCREMENT, n TEXT)");
    client("INSERT INTO counted (n) VALUES ('a'), ('b'), ('c')");
    // The highest id is now 2, but the counter of an AUTOINCREMENT table still stands at 3. A
    // rebuild that did not carry the counter would hand out 3 again, and the check further down
    // expects 4.
    client("DELETE FROM counted WHERE id = 3");
    client("CREATE TABLE gen (a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2), n TEXT)");
    openWorkspace();
    for (const std::string name : {"plain", "counted"}) {
        SCOPED_TRACE(name);
        const bool counted = name == "counted";
        auto sheet = openSheet(name);
        DesignTable *grid = sheet->columnsPage()->table();
        EXPECT_EQ(columnBox(*sheet, rowNamed(grid, ColumnsPage::name, "id"), ColumnsPage::autoIncrement)->isChecked(),
                  counted);
        typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "n"), ColumnsPage::type), "INTEGER");
        showPage(*sheet, "sql");
        const QString sql = sheet->sqlPage()->text()->toPlainText();
        EXPECT_EQ(sql.contains("AUTOINCREMENT"), counted) << sql.toStdString();
        QString create;
        // The preview joins the statements with a semicolon and an empty line, so splitting at the
        // same text gives them back one by one. The CREATE TABLE among them is the one to compare
        // with what SQLite stores.
        for (const QString &statement : sql.split(QStringLiteral(";\n\n")))
            if (statement.startsWith("CREATE TABLE"))
                create = statement;
        const QString work = QString::fromStdString("\"pelmar_new_" + name + "\"");
        ASSERT_TRUE(create.contains(work)) << sql.toStdString();
        clickApply(*sheet);
        waitApplied(*sheet);
        // The rebuild creates the table under a working name and renames it at the end. SQLite
        // then replaces the name in the stored statement, in double quotes, and leaves the rest as
        // written, so the same replacement in the preview must give an identical text.
        create.replace(work, QString::fromStdString("\"" + name + "\""));
        EXPECT_EQ(client("SELECT sql FROM sqlite_master WHERE name = '" + name + "'"), create.toStdString());
    }
    // The counter went on from where it stood, past the deleted 3.
    client("INSERT INTO counted (n) VALUES (9)");
    EXPECT_EQ(client("SELECT id FROM counted WHERE n = 9"), "4");

    // The generated column the rebuild would lose: said on the page, nothing to apply.
    {
        auto sheet = openSheet(std::string("gen"));
        DesignTable *grid = sheet->columnsPage()->table();
        typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "n"), ColumnsPage::type), "INTEGER");
        EXPECT_TRUE(footer(*sheet).contains("colonne generate")) << footer(*sheet).toStdString();
        EXPECT_FALSE(button(*sheet, "schemaEditor.apply")->isEnabled());
        // The refusal leaves the plan empty, so there is nothing the apply could run even if its
        // button were on.
        EXPECT_TRUE(sheet->model()->plan().allStatements().empty());
    }

    // The table gains a trigger after the page showed its rebuild: the statements that would run
    // now are others, and none runs.
    const std::string before = client("SELECT sql FROM sqlite_master WHERE name = 'plain'");
    auto sheet = openSheet(std::string("plain"));
    DesignTable *grid = sheet->columnsPage()->table();
    // The loop above made n an INTEGER, so going back to TEXT is a real change and needs a rebuild
    // again.
    typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "n"), ColumnsPage::type), "TEXT");
    showPage(*sheet, "sql");
    // Made through the separate client, so the open sheet knows nothing of it. The rebuild shown
    // on the page has no statement for this trigger and would lose it.
    client("CREATE TRIGGER late AFTER INSERT ON plain BEGIN SELECT 1; END");
    clickApply(*sheet);
    PELMAR_WAIT_UNTIL(!sheet->model()->isApplying(), 20000);
    ASSERT_TRUE(sheet->model()->error());
    EXPECT_TRUE(sheet->model()->error()->contains("La tabella è cambiata")) << sheet->model()->error()->toStdString();
    EXPECT_EQ(client("SELECT sql FROM sqlite_master WHERE name = 'plain'"), before);
}

// "Auto" stands for an identity: a serial loads with Auto off and its nextval() default shown as
// its default, which a change of another column leaves in place; an identity loads with Auto on.
TEST_P(SchemaEditorPostgres, AutoOnlyWhereTheTableHasAnIdentity)
{
    client("CREATE TABLE " + table + " (id serial PRIMARY KEY, k integer GENERATED BY DEFAULT AS IDENTITY, n text)");
    // Puts name, default and identity of each column on one line, as in "n=/NO", so a single
    // comparison shows whether the apply touched a default or an identity it was not asked to
    // change.
    const std::string defaults = "SELECT column_name || '=' || coalesce(column_default, '') || '/' || is_identity FROM "
                                 "information_schema.columns WHERE table_name = '" + table + "' ORDER BY ordinal_position";
    const std::string before = client(defaults);
    openWorkspace();
    auto sheet = openSheet(table);
    DesignTable *grid = sheet->columnsPage()->table();
    const int id = rowNamed(grid, ColumnsPage::name, "id");
    EXPECT_FALSE(columnBox(*sheet, id, ColumnsPage::autoIncrement)->isChecked());
    EXPECT_TRUE(columnField(*sheet, id, ColumnsPage::defaultValue)->text().startsWith("nextval("));
    EXPECT_TRUE(columnBox(*sheet, rowNamed(grid, ColumnsPage::name, "k"), ColumnsPage::autoIncrement)->isChecked());
    typeInto(columnField(*sheet, rowNamed(grid, ColumnsPage::name, "n"), ColumnsPage::type), "varchar(10)");
    showPage(*sheet, "sql");
    const QString sql = sheet->sqlPage()->text()->toPlainText();
    // The plan alters the type of n and must not mention the other two columns. A DEFAULT or
    // IDENTITY in it would mean that the serial or the identity is being stated again.
    EXPECT_FALSE(sql.contains("DEFAULT")) << sql.toStdString();
    EXPECT_FALSE(sql.contains("IDENTITY")) << sql.toStdString();
    clickApply(*sheet);
    waitApplied(*sheet);
    std::string expected = before;
    EXPECT_EQ(client(defaults), expected);
    // Leaves both numbered columns out, so the two sequences answer: each gives its first value,
    // and the row reads 1 and 1.
    client("INSERT INTO " + table + " (n) VALUES ('x')");
    EXPECT_EQ(client("SELECT id, k FROM " + table), "1|1");
}

// What the server says about an apply reaches the user before the sheet closes: MariaDB's note
// about a duplicate index is counted and quoted, and the index is made.
TEST_P(SchemaEditorMariaDB, ServerWarningsAreShownAfterTheApply)
{
    // The table already has an index on a, its only column outside the key. The index the editor
    // proposes is therefore a duplicate, which MariaDB builds but comments on.
    client("CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, a INTEGER, KEY i1 (a))");
    openWorkspace();
    auto sheet = openSheet(table);
    showPage(*sheet, "indexes");
    QTest::mouseClick(button(*sheet, "schemaEditor.indexes.add"), Qt::LeftButton);
    ASSERT_EQ(sheet->model()->design().indexes.back().columns, std::vector<std::string>{"a"});
    clickApply(*sheet);
    PELMAR_WAIT_UNTIL(sheet->appliedReport() && sheet->appliedReport()->isVisible(), 30000);
    QMessageBox *report = sheet->appliedReport();
    EXPECT_EQ(report->text(), "Modifica applicata con 1 avviso del server");
    EXPECT_TRUE(report->informativeText().contains("Duplicate index")) << report->informativeText().toStdString();
    EXPECT_TRUE(sheet->isVisible()) << "the sheet waits for the report to be read";
    // The change is already on the server while the report is open, so the button stays off and
    // the same plan cannot be applied twice.
    EXPECT_FALSE(button(*sheet, "schemaEditor.apply")->isEnabled());
    EXPECT_EQ(indexes(table), "idx_" + table + "_a");
    // Closing the report is what lets the sheet close.
    QTest::mouseClick(report->button(QMessageBox::Ok), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!sheet->isVisible(), 5000);
}

// The three suites are the same fixture under other names, which lets each group of tests run on
// its one engine. The place of these lines does not matter: GoogleTest combines them with the
// tests when it starts, so the one defined further down runs too.
INSTANTIATE_TEST_SUITE_P(File, SchemaEditorSQLite, ::testing::Values(DatabaseEngine::sqlite),
                         [](const auto &) { return std::string("SQLite"); });
INSTANTIATE_TEST_SUITE_P(Server, SchemaEditorPostgres, ::testing::Values(DatabaseEngine::postgresql),
                         [](const auto &) { return std::string("PostgreSQL"); });
INSTANTIATE_TEST_SUITE_P(Server, SchemaEditorMariaDB, ::testing::Values(DatabaseEngine::mariadb),
                         [](const auto &) { return std::string("MariaDB"); });

// The window presents the sheet while the workspace asks for it; "Annulla" closes it, applies
// nothing and clears the request.
TEST_P(SchemaEditorSQLite, WindowPresentsTheSheetUntilItCloses)
{
    client("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)");
    openWorkspace();
    SQLWorkspaceView screen(*workspace, nullptr);
    screen.resize(900, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    // Only the workspace is told. The view has to notice the request and bring up the sheet by
    // itself, unlike in the other tests, where openSheet() makes it.
    workspace->editStructure(SchemaEditorTarget{DBObjectRef{std::string("main"), "t", DBObjectKind::table}},
                             SchemaEditorPage::indexes);
    PELMAR_WAIT_UNTIL(screen.schemaEditorSheet() && screen.schemaEditorSheet()->isVisible(), 5000);
    SchemaEditorSheet *sheet = screen.schemaEditorSheet();
    // The sheet is wider than the 900 pixels of the view, so it keeps a size of its own and is not
    // fitted to its parent.
    EXPECT_EQ(sheet->size(), QSize(940, 600));
    PELMAR_WAIT_UNTIL(!sheet->model()->isLoading(), 10000);
    EXPECT_TRUE(sheet->indexesPage()->isVisible());
    // Puts a pending change into the design, so that the cancel has something to throw away and
    // the empty answer at the end means that it did not reach the file.
    QTest::mouseClick(button(*sheet, "schemaEditor.indexes.add"), Qt::LeftButton);
    QTest::mouseClick(button(*sheet, "schemaEditor.cancel"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!screen.schemaEditorSheet(), 5000);
    // If the request stayed with the workspace, the view would have a reason to show the sheet
    // again, so closing has to clear it.
    EXPECT_FALSE(workspace->schemaEditorTarget());
    EXPECT_EQ(indexes("t"), "");
}
