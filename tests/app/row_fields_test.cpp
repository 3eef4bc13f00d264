// The details column's row view over a table tab of a real PostgreSQL, MariaDB and SQLite
// table: which selections show a row, the fields with their key mark, type, NULL box and edited
// mark, every keystroke staged in the tab's pending edits (the loaded value typed back drops the
// edit), NULL staged and taken back, a new row's untouched columns empty under a DEFAULT
// placeholder, a value changed in the grid shown in the field, read-only
// fields (binary values, rows marked for deletion, views, read-only connections), and an edit
// made in the row fields applied to the server and read back.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCheckBox>
#include <QLabel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "app/database_window/workspace_details.h"
#include "app/database_window/workspace_details_model.h"
#include "app/kit/app_model.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/row_fields_view.h"
#include "app/table_browser/row_fields_model.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/workspace/write_guard.h"
#include "core/paths/app_paths.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

using Kind = WorkspaceDetailsModel::Details::Kind;

// An SQL window of one engine with real table tabs, its details column and the column's view.
struct Window {
    TemporaryFolder folder;
    std::unique_ptr<AppModel> app;
    std::shared_ptr<SQLSession> session;
    std::shared_ptr<SQLSession> browser;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::unique_ptr<WorkspaceDetailsModel> details;
    std::unique_ptr<WorkspaceDetails> view;
    std::optional<std::string> schema;

    Window(DatabaseEngine engine, bool readOnly = false)
    {
        AppPaths::setSupportFolderOverride(folder.path / "support");
        app = std::make_unique<AppModel>(
            AppModel::Files{folder.path / "library.json", folder.path / "settings.json", folder.path / "Icons"},
            Keychain(std::make_shared<InMemorySecretStore>()));
        profile.id = Uuid::random();
        profile.name = "Prove";
        profile.engine = engine;
        profile.isReadOnly = readOnly;
        EngineSessionPair pair = openEngineSessionPair(engine, folder.path / "fields.db");
        session = pair.session;
        browser = pair.browser;
        schema = pair.schema;
        guard = std::make_unique<WriteGuard>(profile, app->settings());
        SQLWorkspaceModel::Services services;
        WriteGuard *writeGuard = guard.get();
        services.tableTabs = std::make_shared<TableModelTabFactory>([writeGuard] { return writeGuard; },
                                                                    app->settings());
        workspace = std::make_unique<SQLWorkspaceModel>(session, browser, profile, app->settings(), std::move(services));
        workspace->setWriteGuard(guard.get());
        details = std::make_unique<WorkspaceDetailsModel>(*workspace, app->settings());
        view = std::make_unique<WorkspaceDetails>(details.get(), *app);
        view->resize(320, 700);
        view->show();
    }
    ~Window()
    {
        view.reset();
        details.reset();
        workspace.reset();
        AppPaths::setSupportFolderOverride(std::nullopt);
    }

    std::string quoted(const std::string &name) const { return session->dialect().quoteIdentifier(name); }
    bool exec(const std::string &sql)
    {
        auto result = session->execute(sql, std::nullopt);
        EXPECT_TRUE(result.hasValue()) << sql << ": " << (result ? "" : errorMessage(result.error()));
        return result.hasValue();
    }
    std::string first(const std::string &sql)
    {
        auto result = session->execute(sql, std::nullopt);
        if (!result || result->rows.empty() || result->rows[0].empty())
            return "<none>";
        return result->rows[0][0].stringValue().value_or("NULL");
    }

    // Opens the object in a permanent tab and waits for its first page.
    TableBrowserModel *open(const std::string &name, DBObjectKind kind = DBObjectKind::table)
    {
        workspace->openTable(DBObjectRef{schema, name, kind}, false);
        auto *content = dynamic_cast<TableBrowserContent *>(workspace->selectedTab()->content.get());
        if (!content)
            return nullptr;
        TableBrowserModel &model = content->model();
        if (!QTest::qWaitFor([&] { return model.result().has_value() && !model.isLoading(); }, 20000))
            return nullptr;
        return &model;
    }

    RowFieldsView *rowFields() const { return view->rowFields(); }
    FieldEditor *field(const char *name) const
    {
        if (!rowFields())
            return nullptr;
        for (FieldEditor *editor : rowFields()->fields())
            if (editor->findChild<QLabel *>("rowFields.field.name")->text() == QLatin1String(name))
                return editor;
        return nullptr;
    }
};

struct RowFieldsTest : ::testing::TestWithParam<DatabaseEngine> {
    void SetUp() override
    {
        if (GetParam() == DatabaseEngine::postgresql)
            PELMAR_REQUIRE_ENV("PG_PORT");
        if (GetParam() == DatabaseEngine::mariadb)
            PELMAR_REQUIRE_ENV("MYSQL_PORT");
    }
};

std::string bytesLiteral(DatabaseEngine engine)
{
    return engine == DatabaseEngine::postgresql ? "'\\x00ff'::bytea" : "X'00FF'";
}

std::string bytesType(DatabaseEngine engine)
{
    return engine == DatabaseEngine::postgresql ? "bytea" : "BLOB";
}

TEST_P(RowFieldsTest, FieldsOfTheSelectedRowStageIntoTheTabAndApply)
{
    const DatabaseEngine engine = GetParam();
    Window window(engine);
    const std::string table = "ri" + Uuid::random().text().substr(0, 8);
    const std::string q = window.quoted(table);
    ASSERT_TRUE(window.exec("CREATE TABLE " + q + " (id INTEGER PRIMARY KEY, name VARCHAR(40), code VARCHAR(10) NOT " +
                            "NULL, data " + bytesType(engine) + ")"));
    struct Drop {
        Window &window;
        std::string q;
        ~Drop() { (void)window.session->execute("DROP TABLE IF EXISTS " + q, std::nullopt); }
    } drop{window, q};
    ASSERT_TRUE(window.exec("INSERT INTO " + q + " (id, name, code, data) VALUES (1, 'anna', 'a1', " +
                            bytesLiteral(engine) + "), (2, NULL, 'b2', NULL), (3, 'carlo', 'c3', NULL)"));
    TableBrowserModel *model = window.open(table);
    ASSERT_TRUE(model);
    ASSERT_TRUE(model->structure());

    // Only one selected row that exists shows its fields.
    for (const std::set<int> &selection : {std::set<int>{}, std::set<int>{0, 1}, std::set<int>{3}}) {
        model->setSelection(selection);
        const auto details = window.details->details();
        EXPECT_EQ(details.kind, Kind::nothing);
        EXPECT_EQ(details.title, "Nessuna riga selezionata");
        EXPECT_EQ(details.description, "Seleziona una riga per vederne e modificarne i campi.");
        EXPECT_FALSE(window.rowFields());
    }
    model->setSelection({0});
    ASSERT_EQ(window.details->details().kind, Kind::row);
    ASSERT_TRUE(window.rowFields());
    ASSERT_EQ(window.rowFields()->fields().size(), 4u);
    EXPECT_TRUE(window.rowFields()->isVisible());

    // The key column: marked, typed and offered NULL as the structure says (SQLite lets an
    // INTEGER PRIMARY KEY be NULL); a NOT NULL column has no NULL box.
    FieldEditor *id = window.field("id");
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->keyMark()->isVisibleTo(id));
    EXPECT_EQ(id->typeLabel()->text().toStdString(), model->structure()->columns[0].dataType);
    EXPECT_EQ(id->nullBox()->isVisibleTo(id), model->structure()->columns[0].isNullable);
    EXPECT_FALSE(window.field("code")->nullBox()->isVisibleTo(window.field("code")));
    EXPECT_FALSE(window.field("code")->keyMark()->isVisibleTo(window.field("code")));

    // Every keystroke stages; the loaded value typed back leaves nothing staged.
    FieldEditor *name = window.field("name");
    ASSERT_TRUE(name && name->showsEditor());
    EXPECT_EQ(name->textBox()->toPlainText(), "anna");
    EXPECT_TRUE(name->nullBox()->isVisibleTo(name));
    EXPECT_FALSE(name->nullBox()->isChecked());
    EXPECT_FALSE(name->editedMark()->isVisibleTo(name));
    RowFieldsView *first = window.rowFields();
    name->textBox()->setFocus();
    name->textBox()->moveCursor(QTextCursor::End);
    QTest::keyClicks(name->textBox(), " b");
    EXPECT_EQ(model->edits().at(0).at(1), std::optional<std::string>("anna b"));
    EXPECT_EQ(model->cellState(0, 1), GridCellState::edited);
    EXPECT_TRUE(name->editedMark()->isVisibleTo(name));
    EXPECT_EQ(window.rowFields(), first) << "typing keeps the same fields";
    QTest::keyClick(name->textBox(), Qt::Key_Return);
    EXPECT_EQ(name->textBox()->toPlainText(), "anna b") << "Return submits, it adds no line";
    QTest::keyClick(name->textBox(), Qt::Key_Backspace);
    QTest::keyClick(name->textBox(), Qt::Key_Backspace);
    EXPECT_TRUE(model->edits().empty());
    EXPECT_FALSE(name->editedMark()->isVisibleTo(name));

    // Binary values are shown, not edited.
    FieldEditor *data = window.field("data");
    EXPECT_FALSE(data->showsEditor());
    EXPECT_EQ(data->readOnlyText()->text(), "0x00ff");

    // A NULL cell: the box checked, the field empty and disabled; taking NULL back stages an
    // empty text, NULL again drops the edit.
    model->setSelection({1});
    RowFieldsView *second = window.rowFields();
    ASSERT_TRUE(second);
    name = window.field("name");
    EXPECT_TRUE(name->nullBox()->isChecked());
    EXPECT_FALSE(name->textBox()->isEnabled());
    EXPECT_EQ(name->textBox()->placeholderText(), "NULL");
    EXPECT_EQ(name->textBox()->toPlainText(), "");
    EXPECT_TRUE(window.field("data")->showsEditor()) << "a NULL binary cell is no binary value";
    name->nullBox()->click();
    EXPECT_EQ(model->edits().at(1).at(1), std::optional<std::string>(""));
    EXPECT_TRUE(name->textBox()->isEnabled());
    name->nullBox()->click();
    EXPECT_TRUE(model->edits().empty());
    name->nullBox()->click();
    QTest::keyClicks(name->textBox(), "bruno");
    EXPECT_EQ(model->edits().at(1).at(1), std::optional<std::string>("bruno"));

    // A value staged elsewhere (the grid) shows in the field.
    model->setValue(std::string("dal grid"), 1, 1);
    EXPECT_EQ(name->textBox()->toPlainText(), "dal grid");
    model->setValue(std::string("bruno"), 1, 1);
    EXPECT_EQ(name->textBox()->toPlainText(), "bruno");
    EXPECT_EQ(window.rowFields(), second);

    // Columns the tab hides are listed all the same.
    model->setHiddenColumns({"code"});
    EXPECT_EQ(window.rowFields()->fields().size(), 4u);

    // Applied: the server has the value; the reloaded page gives fresh fields with it.
    const QString before = window.details->details().identity;
    bool finished = false;
    std::optional<Error> failure;
    model->apply([&](std::optional<Error> error) {
        failure = std::move(error);
        finished = true;
    });
    PELMAR_WAIT_UNTIL(finished && !model->isLoading(), 30000);
    ASSERT_FALSE(failure) << failure->message.description;
    EXPECT_EQ(window.first("SELECT name FROM " + q + " WHERE id = 2"), "bruno");
    model->setSelection({1});
    ASSERT_EQ(window.details->details().kind, Kind::row);
    EXPECT_NE(window.details->details().identity, before);
    ASSERT_TRUE(window.field("name"));
    EXPECT_EQ(window.field("name")->textBox()->toPlainText(), "bruno");
    EXPECT_FALSE(window.field("name")->nullBox()->isChecked());

    // A row marked for deletion is shown read-only.
    model->deleteRows({2});
    EXPECT_EQ(window.details->details().kind, Kind::nothing) << "deleting clears the selection";
    model->setSelection({2});
    ASSERT_TRUE(window.rowFields());
    for (FieldEditor *field : window.rowFields()->fields())
        EXPECT_FALSE(field->showsEditor()) << field->column();
    EXPECT_EQ(window.field("name")->readOnlyText()->text(), "carlo");

    // A new row: the columns nothing was typed into are empty with DEFAULT as their placeholder,
    // so typing starts the value; what is typed is staged for that column alone.
    model->addRow(std::nullopt);
    const auto &places = model->rowSlots();
    const int added = static_cast<int>(std::find_if(places.begin(), places.end(), [](const auto &place) {
                                            return place.kind == TableBrowserModel::Slot::Kind::inserted;
                                        }) - places.begin());
    model->setSelection({added});
    ASSERT_TRUE(window.rowFields());
    FieldEditor *newName = window.field("name");
    ASSERT_TRUE(newName && newName->showsEditor());
    EXPECT_EQ(newName->textBox()->toPlainText(), "");
    EXPECT_EQ(newName->textBox()->placeholderText(), "DEFAULT");
    EXPECT_FALSE(newName->nullBox()->isChecked());
    newName->textBox()->setFocus();
    QTest::keyClicks(newName->textBox(), "dora");
    ASSERT_EQ(model->insertions().size(), 1u);
    EXPECT_EQ(model->insertions()[0], (std::map<int, std::optional<std::string>>{{1, "dora"}}));
    EXPECT_EQ(window.field("code")->textBox()->placeholderText(), "DEFAULT");
    EXPECT_EQ(window.field("code")->textBox()->toPlainText(), "");
    model->discardChanges();

    // Structure and definition modes have no row details.
    model->setMode(TableBrowserModel::Mode::structure);
    EXPECT_EQ(window.details->details().kind, Kind::nothing);
    EXPECT_EQ(window.details->details().title, "Nessun dettaglio");
    EXPECT_FALSE(window.rowFields());
    EXPECT_TRUE(window.view->placeholder()->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Engines, RowFieldsTest,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         [](const auto &info) { return std::string(rawValue(info.param)); });

// Rows that cannot be edited here show their values read-only: a view, and any table of a
// read-only connection; NULL reads "NULL".
TEST(RowFieldsView, ViewsAndReadOnlyConnectionsShowValuesReadOnly)
{
    for (const bool readOnly : {false, true}) {
        Window window(DatabaseEngine::sqlite, readOnly);
        ASSERT_TRUE(window.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
        ASSERT_TRUE(window.exec("INSERT INTO t VALUES (1, NULL), (2, 'due')"));
        ASSERT_TRUE(window.exec("CREATE VIEW v AS SELECT id, name FROM t"));
        const std::string object = readOnly ? "t" : "v";
        TableBrowserModel *model =
            window.open(object, readOnly ? DBObjectKind::table : DBObjectKind::view);
        ASSERT_TRUE(model) << object;
        ASSERT_TRUE(model->editBlockReason());
        model->setSelection({0});
        ASSERT_TRUE(window.rowFields()) << object;
        for (FieldEditor *field : window.rowFields()->fields())
            EXPECT_FALSE(field->showsEditor()) << object << " " << field->column();
        EXPECT_EQ(window.field("name")->readOnlyText()->text(), "NULL");
        EXPECT_TRUE(window.field("name")->readOnlyText()->font().italic());
        model->setSelection({1});
        EXPECT_EQ(window.field("name")->readOnlyText()->text(), "due");
        EXPECT_FALSE(window.field("name")->readOnlyText()->font().italic());
        model->setValue(std::string("x"), 1, 1);
        EXPECT_TRUE(model->edits().empty()) << "nothing is staged on " << object;
    }
}

} // namespace
