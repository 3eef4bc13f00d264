// The query library's save sheet and the panels' row menus over a real query store and a real SQL
// window (an SQLite session with query tabs that hold query models): what each menu offers, what
// its entries do to the window's tabs and the store (an open whose panel went first does nothing),
// and the sheet's fields.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <sqlite3.h>

#include "app/query/query_tab_factories.h"
#include "app/query_library/history_panel.h"
#include "app/query_library/history_panel_model.h"
#include "app/query_library/save_query_sheet.h"
#include "app/query_library/saved_queries_model.h"
#include "app/query_library/saved_queries_panel.h"
#include "app/query/workspace_library_actions.h"
#include "app/kit/app_model.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sql_workspace_support.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using A = LibraryMenuEntry::Action;

// Makes a menu comparable as a plain list, separators as a dash. Submenus are not entered: a test
// that cares about one passes its entries here separately.
std::vector<QString> texts(const std::vector<LibraryMenuEntry> &entries)
{
    std::vector<QString> out;
    for (const LibraryMenuEntry &entry : entries)
        out.push_back(entry.action == A::separator ? QStringLiteral("—") : entry.text);
    return out;
}

// The members depend on each other in the order they are declared: the workspace uses the session
// and the app's settings, and the actions hold on to the workspace. Destruction in reverse keeps
// each alive as long as it is used, so a new member belongs after whatever it refers to.
struct QueryLibraryPanels : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    ConnectionProfile profile;
    std::shared_ptr<SQLSession> session;
    std::unique_ptr<SQLWorkspaceModel> workspace;
    // Panels receive this as a plain pointer. They are locals of the tests, so they are gone
    // before the fixture releases it.
    std::unique_ptr<WorkspaceLibraryActions> actions;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        profile.id = Uuid::random();
        profile.name = "Negozio";
        profile.engine = DatabaseEngine::sqlite;
        profile.filePath = (root / "shop.db").string();
        sqlite3 *file = nullptr;
        // Opening the path creates an empty file there, which SQLite accepts as an empty database,
        // and the session below then opens it.
        ASSERT_EQ(sqlite3_open(profile.filePath->c_str(), &file), SQLITE_OK);
        sqlite3_close(file);
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = profile.filePath;
        auto opened = SQLiteSession::open(parameters);
        // A fatal failure in SetUp keeps the test's body from running, so the tests use session
        // and workspace without checking them.
        ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
        session = std::move(opened).value();
        workspace = std::make_unique<SQLWorkspaceModel>(
            session, session, profile, app->settings(),
            SQLWorkspaceModel::Services{std::make_shared<test::QueryModelTabs>(), nullptr});
        actions = std::make_unique<WorkspaceLibraryActions>(*workspace);
    }

    // The selected tab must exist and hold a query. The reference belongs to that tab's content,
    // so take it afresh after tabs change rather than keep it.
    QueryModel &selectedQuery()
    {
        auto *content = dynamic_cast<QueryModelContent *>(workspace->selectedTab()->content.get());
        EXPECT_TRUE(content);
        return content->model();
    }
    // Null when the tab holds something other than a query. The index is not checked, so callers
    // first wait until the tab is there.
    QueryModelContent *content(std::size_t index)
    {
        return dynamic_cast<QueryModelContent *>(workspace->tabs()[index]->content.get());
    }
    // Writes straight to the store, past the panels, so a model already open learns of it only by
    // following the store. The returned copy holds the id that the tests compare links with.
    SavedQuery store(std::string name, std::string statement, std::optional<Uuid> folder = std::nullopt)
    {
        const Timestamp now = Timestamp::now();
        SavedQuery query{Uuid::random(),
                         folder,
                         std::move(name),
                         std::move(statement),
                         profile.id,
                         std::nullopt,
                         "sqlite",
                         now,
                         now};
        EXPECT_TRUE(app->queryLibrary()->save(query).hasValue());
        return query;
    }
    // The connection's id is the fixture's whatever name is given, so an entry recorded as "Altro
    // nome" is still listed for this connection.
    void record(const std::string &statement, const std::string &connectionName = "Negozio")
    {
        HistoryRecording run;
        run.statement = statement;
        run.connectionID = profile.id;
        run.connectionName = connectionName;
        run.engine = "sqlite";
        run.database = "main";
        ASSERT_TRUE(app->queryLibrary()->record(run).hasValue());
    }
};

TEST_F(QueryLibraryPanels, SaveSheetFieldsRulesAndStoredRecord)
{
    std::string statement;
    // Twelve lines with no newline after the last, so eleven newlines in all.
    for (int line = 1; line <= 12; ++line)
        statement += "SELECT " + std::to_string(line) + (line < 12 ? "\n" : "");
    SaveQueryRequest request{statement, profile.id, "Negozio", "sqlite", "", "Query 4", std::nullopt};
    SaveQuerySheet sheet(*app, request);
    sheet.show();
    // The request carries "Query 4", yet the field starts empty: the user has to give a name.
    EXPECT_TRUE(sheet.nameField()->text().isEmpty());
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    EXPECT_EQ(sheet.findChild<QLabel *>("saveQuery.database")->text(), "Negozio");
    // The preview is cut to eight lines, which makes seven newlines out of eleven. The stored
    // statement is compared with the full text further down.
    EXPECT_EQ(sheet.findChild<QPlainTextEdit *>("saveQuery.statement")->toPlainText().count('\n'), 7);

    // Spaces alone do not count as a name.
    QTest::keyClicks(sheet.nameField(), "   ");
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    // The outer spaces are dropped on saving; the stored name below is "Dodici righe".
    sheet.nameField()->setText("  Dodici righe ");
    EXPECT_TRUE(sheet.saveButton()->isEnabled());
    // isVisibleTo asks whether the field would show whenever the sheet does, so the answer does
    // not depend on the window system having drawn it yet.
    EXPECT_FALSE(sheet.folderNameField()->isVisibleTo(&sheet));
    // The picker is filled after the sheet opens, so its entry is waited for before it is chosen.
    PELMAR_WAIT_UNTIL(sheet.folderPicker()->findText("Nuova cartella") >= 0, 5000);
    sheet.folderPicker()->setCurrentIndex(sheet.folderPicker()->findText("Nuova cartella"));
    EXPECT_TRUE(sheet.folderNameField()->isVisibleTo(&sheet));
    // Choosing a new folder adds a second required field: the query's name is still good, but the
    // folder has none.
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    sheet.folderNameField()->setText("Report");
    EXPECT_TRUE(sheet.saveButton()->isEnabled());

    std::optional<SavedQuery> saved;
    // Connected before the click, so the signal cannot be missed.
    QObject::connect(&sheet, &SaveQuerySheet::saved, [&](const SavedQuery &query) { saved = query; });
    QTest::mouseClick(sheet.saveButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(saved.has_value(), 5000);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    auto queries = app->queryLibrary()->savedQueries();
    ASSERT_TRUE(queries.hasValue());
    ASSERT_EQ(queries->size(), 1u);
    EXPECT_EQ(queries->front().name, "Dodici righe");
    EXPECT_EQ(queries->front().statement, statement);
    auto folders = app->queryLibrary()->folders();
    ASSERT_TRUE(folders.hasValue());
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_EQ(folders->front().name, "Report");
    // The folder's record is the one the query points to, so the sheet made both in a single save.
    EXPECT_EQ(queries->front().folderID, folders->front().id);
}

TEST_F(QueryLibraryPanels, HistoryRowsMenuAndActionsOnTheWindow)
{
    // The same text as the first recorded statement, so that history row counts as saved and its
    // menu differs from the other's.
    const SavedQuery saved = store("Conta", "SELECT count(*) FROM sqlite_master");
    record("SELECT count(*) FROM sqlite_master");
    record("SELECT 42", "Altro nome");
    HistoryPanelModel model(*app, profile.id, true);
    HistoryPanel panel(model, actions.get());
    PELMAR_WAIT_UNTIL(model.rows().size() == 2, 5000);
    // Newest first: the unsaved statement, then the saved one.
    ASSERT_EQ(model.rows()[0].entry.statement, "SELECT 42");
    // A statement that is not saved can be saved from here. The saved one below has no such entry,
    // and opens its query instead of a new one.
    EXPECT_EQ(texts(model.menu(0)), (std::vector<QString>{"Apri in una nuova query", "Inserisci nell'editor", "Copia",
                                                          "Salva come query", "—", "Elimina dalla cronologia"}));
    EXPECT_EQ(texts(model.menu(1)), (std::vector<QString>{"Apri la query salvata", "Inserisci nell'editor", "Copia",
                                                          "—", "Elimina dalla cronologia"}));
    EXPECT_TRUE(model.menu(0).back().destructive);

    // Open: the saved query's tab with its name and link; the other statement in a new tab.
    panel.perform(LibraryMenuEntry(A::open), 1);
    PELMAR_WAIT_UNTIL(workspace->tabs().size() == 1, 5000);
    EXPECT_EQ(workspace->tabs()[0]->title(), "Conta");
    // The tab is linked to the saved query, not just filled with its text; this link is what lets
    // the next open find it.
    EXPECT_EQ(content(0)->savedQueryID(), saved.id);
    panel.perform(LibraryMenuEntry(A::open), 1);
    // The right outcome is that nothing changes, which cannot be waited for, so the pool is
    // drained before counting the tabs.
    PELMAR_WAIT_FOR_POOL(20000);
    EXPECT_EQ(workspace->tabs().size(), 1u); // the linked tab is selected again
    panel.perform(LibraryMenuEntry(A::open), 0);
    PELMAR_WAIT_UNTIL(workspace->tabs().size() == 2, 5000);
    EXPECT_EQ(selectedQuery().text(), "SELECT 42");
    // A history entry without a saved query leaves its tab unlinked.
    EXPECT_EQ(content(1)->savedQueryID(), std::nullopt);

    // Insert goes into the selected query tab at its selection.
    selectedQuery().setSelectedRange(UTF16Range{7, 2});
    panel.perform(LibraryMenuEntry(A::insert), 1);
    EXPECT_EQ(selectedQuery().text(), "SELECT SELECT count(*) FROM sqlite_master");

    // Save opens the sheet with no name and the entry's connection.
    panel.perform(LibraryMenuEntry(A::save), 0);
    ASSERT_TRUE(panel.saveSheet());
    EXPECT_TRUE(panel.saveSheet()->nameField()->text().isEmpty());
    // Both parts come from the history entry: its database and the name recorded with it, not the
    // profile's "Negozio".
    EXPECT_EQ(panel.saveSheet()->findChild<QLabel *>("saveQuery.database")->text(), "main · Altro nome");
    // Closes the sheet without saving, so the store still has only the first query.
    panel.saveSheet()->reject();

    panel.perform(LibraryMenuEntry(A::remove), 0);
    PELMAR_WAIT_UNTIL(model.rows().size() == 1, 5000);
}

// Open reads the saved queries before it acts on the window: a panel that went while that read
// ran (and with it the actions it holds) is not reached; one still there opens the statement.
TEST_F(QueryLibraryPanels, AnOpenWhosePanelWentDuringTheReadOpensNothing)
{
    record("SELECT 7");
    // The round with the panel kept comes first and serves as the control: it shows that the
    // waiting below is enough for an open to take effect, so no new tab in the second round means
    // something.
    for (const bool panelGoes : {false, true}) {
        SCOPED_TRACE(panelGoes ? "panel gone" : "panel kept");
        // Counted again each round, because the first one leaves its tab open.
        const std::size_t tabs = workspace->tabs().size();
        HistoryPanelModel model(*app, profile.id, true);
        // Held by pointer so that it can be destroyed while the read is under way; the actions and
        // the workspace stay alive.
        auto panel = std::make_unique<HistoryPanel>(model, actions.get());
        PELMAR_WAIT_UNTIL(model.rows().size() == 1, 5000);
        panel->perform(LibraryMenuEntry(A::open), 0);
        if (panelGoes)
            panel.reset();
        // The read has ended and its end waits in the event queue: the watcher's signal, then the
        // continuation that signal queues.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        // Kept: from 0 tabs to 1. Gone: 1 before and 1 after.
        EXPECT_EQ(workspace->tabs().size(), panelGoes ? tabs : tabs + 1);
    }
}

TEST_F(QueryLibraryPanels, SavedRowsMenuRenameMoveDeleteAndTheirTabs)
{
    // Made before anything is stored, so the query saved below reaches the list only because the
    // model follows the store.
    SavedQueriesModel model(*app, profile.id, "");
    SavedQueriesPanel panel(model, actions.get());
    const SavedQuery top = store("Ordini", "SELECT 1");
    PELMAR_WAIT_UNTIL(model.queries().size() == 1, 5000);

    // A folder made from the footer while the top-level query is selected lands at the top, and
    // its rename is asked at once ("Annulla" keeps the default name).
    panel.askName = [](const QString &current) {
        EXPECT_EQ(current, "Nuova cartella");
        return std::optional<QString>();
    };
    // Item 0 is the query, which lies in no folder, so the new folder gets no parent either.
    panel.tree()->setCurrentItem(panel.tree()->topLevelItem(0));
    QTest::mouseClick(panel.newFolderButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(model.folders().size() == 1, 5000);
    EXPECT_EQ(model.folders()[0].name, "Nuova cartella");
    EXPECT_EQ(model.folders()[0].parentID, std::nullopt);
    // A copy, since the model's list changes as the store does; its id is what the move below is
    // checked against.
    const SavedQueryFolder folder = model.folders()[0];

    // A node holds a folder or a query, with its children last. It is a snapshot: after a rename
    // or a move the test builds a new one from the model, so as not to act with old values.
    const SavedNode queryNode{std::nullopt, model.queries()[0], {}};
    const SavedNode folderNode{folder, std::nullopt, {}};
    // Kept because one of its submenu entries is performed further down.
    const auto queryMenu = model.menu(queryNode);
    EXPECT_EQ(texts(queryMenu), (std::vector<QString>{"Apri", "Inserisci nell'editor", "Copia", "—", "Rinomina",
                                                      "Sposta in", "—", "Elimina"}));
    // Index 5 is "Sposta in", the separator at 3 counted. Its first entry takes the query out of
    // any folder, the second is the folder just made.
    EXPECT_EQ(texts(queryMenu[5].submenu), (std::vector<QString>{"Nessuna cartella", "Nuova cartella"}));
    EXPECT_EQ(texts(model.menu(folderNode)),
              (std::vector<QString>{"Nuova cartella qui", "Rinomina", "—", "Elimina cartella"}));
    EXPECT_EQ(SavedQueriesModel::deleteTitle(folderNode), "Eliminare la cartella «Nuova cartella»?");
    EXPECT_EQ(SavedQueriesModel::deleteTitle(queryNode), "Eliminare «Ordini»?");
    // A query's deletion is asked by the title alone.
    EXPECT_TRUE(SavedQueriesModel::deleteMessage(queryNode).isEmpty());

    // Open it in two tabs' worth: the second open selects the linked tab; rename renames it.
    panel.perform(LibraryMenuEntry(A::open), queryNode);
    // An unrelated tab takes the selection, so the open after it has something to switch back
    // from.
    workspace->openQuery("SELECT 2");
    panel.perform(LibraryMenuEntry(A::open), queryNode);
    // Compared by id, as the point is that the first tab is selected again and not that a third
    // one looks like it.
    EXPECT_EQ(workspace->selectedTab()->id, workspace->tabs()[0]->id);
    // The leading spaces and the trailing tab are dropped before the name is used.
    panel.askName = [](const QString &) { return std::optional<QString>(QStringLiteral("  Ordini del mese\t")); };
    panel.perform(LibraryMenuEntry(A::rename), queryNode);
    // The tab's title changes at once; the model's list is waited for, because it follows the
    // store.
    EXPECT_EQ(workspace->tabs()[0]->title(), "Ordini del mese");
    PELMAR_WAIT_UNTIL(!model.queries().empty() && model.queries()[0].name == "Ordini del mese", 5000);
    // A name of spaces alone is refused, and the old one must still be there once the pool is
    // idle.
    panel.askName = [](const QString &) { return std::optional<QString>(QStringLiteral("   ")); };
    panel.perform(LibraryMenuEntry(A::rename), SavedNode{std::nullopt, model.queries()[0], {}});
    PELMAR_WAIT_FOR_POOL(20000);
    EXPECT_EQ(model.queries()[0].name, "Ordini del mese");

    // Move into the folder keeps updatedAt.
    const SavedQuery before = model.queries()[0];
    panel.perform(queryMenu[5].submenu[1], SavedNode{std::nullopt, before, {}});
    PELMAR_WAIT_UNTIL(!model.queries().empty() && model.queries()[0].folderID == folder.id, 5000);
    EXPECT_EQ(model.queries()[0].updatedAt, before.updatedAt);

    // Delete asks; refusing keeps it, confirming removes it and unlinks its tab.
    panel.confirmDelete = [](const QString &, const QString &) { return false; };
    panel.perform(LibraryMenuEntry(A::remove), SavedNode{std::nullopt, model.queries()[0], {}});
    // A refused deletion gives nothing to wait for, so any work it might have started is left to
    // finish first.
    PELMAR_WAIT_FOR_POOL(20000);
    EXPECT_EQ(model.queries().size(), 1u);
    panel.confirmDelete = [](const QString &, const QString &) { return true; };
    panel.perform(LibraryMenuEntry(A::remove), SavedNode{std::nullopt, model.queries()[0], {}});
    PELMAR_WAIT_UNTIL(model.queries().empty(), 5000);
    // Deleting the query takes away the link only: the tab stays open and keeps its title.
    EXPECT_EQ(content(0)->savedQueryID(), std::nullopt);
    EXPECT_EQ(workspace->tabs()[0]->title(), "Ordini del mese");
    (void)top;
}

TEST_F(QueryLibraryPanels, SavingTheOpenQueryLinksTheTab)
{
    SavedQueriesModel model(*app, profile.id, "");
    SavedQueriesPanel panel(model, actions.get());
    // There is no tab yet, so nothing could be saved.
    EXPECT_FALSE(panel.saveCurrentButton()->isEnabled());
    workspace->openQuery("SELECT 7", QStringLiteral("Sette"));
    PELMAR_WAIT_UNTIL(panel.saveCurrentButton()->isEnabled(), 5000);
    QTest::mouseClick(panel.saveCurrentButton(), Qt::LeftButton);
    ASSERT_TRUE(panel.saveSheet());
    // Unlike a request from the history, this one offers the tab's title as the name.
    EXPECT_EQ(panel.saveSheet()->nameField()->text(), "Sette");
    QTest::mouseClick(panel.saveSheet()->saveButton(), Qt::LeftButton);
    // The link is made after the store has answered, hence the wait.
    PELMAR_WAIT_UNTIL(content(0)->savedQueryID().has_value(), 5000);
    // The text just stored becomes the one that edits are measured against.
    EXPECT_FALSE(selectedQuery().hasUnsavedChanges());
    auto queries = app->queryLibrary()->savedQueries();
    ASSERT_TRUE(queries.hasValue());
    ASSERT_EQ(queries->size(), 1u);
    EXPECT_EQ(content(0)->savedQueryID(), queries->front().id);
    EXPECT_EQ(queries->front().statement, "SELECT 7");
    EXPECT_EQ(queries->front().engine, "sqlite");
}

} // namespace

namespace {

// A damaged store file is moved aside at the first use and both panels of the run say so.
TEST(QueryLibraryDamagedFile, PanelsShowThatTheFileWasMovedAside)
{
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    {
        // Written before the AppModel exists, so the store finds it at its first use. The content
        // has no SQLite header, so it cannot be opened as a database.
        std::FILE *file = std::fopen((root / "queries.sqlite").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("not a database, only some words that fill more than one header of a page", file);
        std::fclose(file);
    }
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    // Both models share the app's one query library, so the damage is met once, and the second
    // panel must repeat the same notice rather than find a sound store and say nothing.
    HistoryPanelModel history(app, Uuid::random(), true);
    SavedQueriesModel saved(app, Uuid::random(), "main");
    PELMAR_WAIT_UNTIL(!history.isLoading(), 5000);
    EXPECT_NE(history.problem().indexOf(QStringLiteral("messo da parte")), -1) << history.problem().toStdString();
    EXPECT_EQ(saved.problem(), history.problem());
    bool asideFound = false;
    // The damaged file must be kept and not deleted. Only the start of its new name is checked, as
    // the rest is left open.
    for (const auto &entry : std::filesystem::directory_iterator(root))
        asideFound = asideFound || entry.path().filename().string().starts_with("queries.sqlite.illeggibile-");
    EXPECT_TRUE(asideFound);
    // The new store works: a recorded statement is there.
    HistoryRecording run;
    run.statement = "SELECT 1";
    run.connectionID = Uuid::random();
    run.connectionName = "Nuovo";
    run.engine = "sqlite";
    EXPECT_TRUE(app.queryLibrary()->record(run).hasValue());
}

} // namespace
