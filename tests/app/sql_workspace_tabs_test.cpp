// The SQL workspace's side-by-side split, Ctrl+W and the close questions, as tables of cases over
// a real SQLite session, and the screen that shows them (the split pane, the empty state).
#include <gtest/gtest.h>

#include "core/paths/app_paths.h"
#include "app/dashboards/dashboard_tab_content.h"
#include "app/dashboards/dashboard_model.h"
#include "tests/support/temporary_folder.h"

#include <QFile>
#include <QLabel>
#include <QTabBar>
#include <QTest>

#include "app/query/query_tab_factories.h"
#include "app/query/query_tab_view.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/database_window/toolbar_band_model.h"
#include "app/database_window/workspace_tab_bar.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/sql_workspace_support.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

struct Shop {
    TemporaryFolder folder;
    SettingsStore settings{folder.path / "settings.json"};
    std::shared_ptr<SQLSession> session;
    std::unique_ptr<SQLWorkspaceModel> model;

    Shop()
    {
        auto opened = SQLiteSession::open(newSQLiteFile(folder.path / "tabs.db"));
        EXPECT_TRUE(opened.hasValue());
        session = *opened;
        model = std::make_unique<SQLWorkspaceModel>(
            session, session, workspaceProfile(DatabaseEngine::sqlite), settings,
            withPageTabs(SQLWorkspaceModel::Services{std::make_shared<QueryModelTabs>(), nullptr}));
    }
    ~Shop() { session->close(); }
    // Query tabs named by the letters, the first one selected.
    std::vector<Uuid> open(const std::vector<QString> &names)
    {
        std::vector<Uuid> ids;
        for (const QString &name : names) {
            model->openQuery(QString(), name);
            ids.push_back(*model->selectedTabID());
        }
        model->selectTab(ids.front());
        return ids;
    }
    QString selected() const { return model->selectedTab() ? model->selectedTab()->title() : QString(); }
    QString split() const { return model->splitTab() ? model->splitTab()->title() : QString(); }
};

} // namespace

TEST(SQLWorkspaceTabs, SplitRules)
{
    Shop shop;
    auto &model = *shop.model;
    const auto ids = shop.open({"A", "B", "C"});

    // The selected tab into the split: the leftmost other tab is selected.
    model.selectTab(ids[1]);
    model.openInSplit(ids[1]);
    EXPECT_EQ(shop.selected(), "A");
    EXPECT_EQ(shop.split(), "B");
    // A click on the split tab trades places; on a third tab keeps the split.
    model.selectFromStrip(ids[1]);
    EXPECT_EQ(shop.selected(), "B");
    EXPECT_EQ(shop.split(), "A");
    model.selectFromStrip(ids[2]);
    EXPECT_EQ(shop.selected(), "C");
    EXPECT_EQ(shop.split(), "A");
    // Selected by another path, the split tab is shown alone; the split comes back afterwards.
    model.selectTab(ids[0]);
    EXPECT_EQ(shop.split(), "");
    model.selectTab(ids[2]);
    EXPECT_EQ(shop.split(), "A");
    model.swapSplit();
    EXPECT_EQ(shop.selected(), "A");
    EXPECT_EQ(shop.split(), "C");
    // Closing the split tab ends the split.
    model.closeTab(ids[2]);
    EXPECT_FALSE(model.splitTabID());
    model.openInSplit(ids[1]);
    model.endSplit();
    EXPECT_EQ(shop.split(), "");
    // A single tab cannot be split.
    model.closeTab(ids[1]);
    model.openInSplit(ids[0]);
    EXPECT_FALSE(model.splitTabID());
    EXPECT_EQ(shop.selected(), "A");
}

TEST(SQLWorkspaceTabs, CloseShortcutAndQuestions)
{
    using K = CloseShortcut::Kind;
    Shop shop;
    auto &model = *shop.model;
    EXPECT_EQ(model.closeShortcut().kind, K::closeWindow) << "no tab at all: the window closes";
    const auto ids = shop.open({"P1", "U1", "P2"});
    model.setPinned(ids[0], true);
    model.setPinned(ids[2], true);
    struct Case {
        Uuid selected;
        CloseShortcut expected;
    };
    const std::vector<Case> cases = {
        {ids[0], {K::select, ids[1]}}, // pinned: the first unpinned tab
        {ids[2], {K::select, ids[1]}},
        {ids[1], {K::close, ids[1]}},
    };
    for (const Case &c : cases) {
        model.selectTab(c.selected);
        EXPECT_EQ(model.closeShortcut(), c.expected);
    }
    model.closeTab(ids[1]);
    model.selectTab(ids[0]);
    EXPECT_EQ(model.closeShortcut().kind, K::nothing) << "only pinned tabs";

    // A query text edited since it was opened, run or saved asks; an untouched one does not.
    model.openQuery(QString());
    EXPECT_FALSE(model.closeQuestion(*model.selectedTabID()));
    model.openQuery(QStringLiteral("SELECT 1"), QStringLiteral("Prova"));
    EXPECT_FALSE(model.closeQuestion(*model.selectedTabID()));
    static_cast<QueryModelContent *>(model.selectedTab()->content.get())
        ->model()
        .setEditorText(QStringLiteral("SELECT 2"));
    const auto question = model.closeQuestion(*model.selectedTabID());
    ASSERT_TRUE(question);
    EXPECT_EQ(*question, (CloseQuestion{QStringLiteral("Chiudere «Prova»?"),
                                        QStringLiteral("Una query non è mai stata eseguita né salvata. Chiudendo "
                                                       "la scheda il testo si perde. Per conservarlo salva la "
                                                       "query o fissane la scheda."),
                                        QStringLiteral("Chiudi e perdi la query")}));
}

TEST(SQLWorkspaceTabs, ScreenShowsTheSplitPaneAndTheEmptyState)
{
    Shop shop;
    auto &model = *shop.model;
    SQLWorkspaceView view(model, std::make_shared<QueryTabViewFactory>(), [](const CloseQuestion &) { return true; });
    view.resize(1000, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(view.emptyState()->isVisible());
    const auto ids = shop.open({"A", "B"});
    EXPECT_FALSE(view.emptyState()->isVisible());
    EXPECT_FALSE(view.splitPane()->isVisible());
    model.openInSplit(ids[1]);
    EXPECT_TRUE(view.splitPane()->isVisible());
    EXPECT_EQ(view.findChild<QLabel *>(QStringLiteral("sqlWorkspace.split.title"))->text(), "B");
    EXPECT_TRUE(view.splitPane()->isAncestorOf(view.contentOf(ids[1])));
    EXPECT_TRUE(view.contentOf(ids[0])->isVisible());
    // The strip's menu of the split tab ends it.
    auto items = view.menuItems(ids[1]);
    EXPECT_EQ(items.back().text, "Chiudi l'affiancamento");
    items.back().action();
    EXPECT_FALSE(view.splitPane()->isVisible());
    EXPECT_FALSE(view.splitPane()->isAncestorOf(view.contentOf(ids[1])));
    // The Query menu: a query tab runs, refreshes and closes; nothing to cancel while idle.
    WorkspaceActions actions = view.actions();
    EXPECT_TRUE(actions.newQuery && actions.closeTab && actions.runCurrent && actions.runAll && actions.refresh);
    EXPECT_FALSE(actions.cancel);
    EXPECT_FALSE(actions.apply);
    auto &query = static_cast<QueryModelContent *>(model.selectedTab()->content.get())->model();
    query.setEditorText(QStringLiteral("SELECT 6 * 7 AS risposta"));
    actions.runAll();
    PELMAR_WAIT_UNTIL(!query.isRunning() && !query.results().empty(), 10000);
    EXPECT_EQ(query.results().size(), 1u);
    actions.newQuery();
    EXPECT_EQ(model.tabs().size(), 3u);
    view.actions().closeTab();
    EXPECT_EQ(model.tabs().size(), 2u);

    // Ctrl+W on the last tabs, then nothing selected: the empty state offers a new query.
    view.closeSelectedTab();
    view.closeSelectedTab();
    EXPECT_TRUE(model.tabs().empty());
    EXPECT_TRUE(view.emptyState()->isVisible());
    EXPECT_TRUE(view.actions().newQuery);
    EXPECT_FALSE(view.actions().closeTab);
}

// A tab renamed by its content shows the new name in the strip at once, and "Apri file SQL" never
// replaces typed text: a blank tab takes the file, one holding text keeps it and the file opens in
// a tab of its own beside it; a pinned tab's new name is stored.
TEST(SQLWorkspaceTabs, TheStripFollowsTheTabsTitleAndAFileNeverReplacesTypedText)
{
    Shop shop;
    auto &model = *shop.model;
    SQLWorkspaceView view(model, std::make_shared<QueryTabViewFactory>(), [](const CloseQuestion &) { return true; });
    view.resize(1000, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const auto file = [&](const char *name, const QByteArray &text) {
        const QString path = QString::fromStdString((shop.folder.path / name).string());
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(text);
        return path;
    };
    const QString orders = file("ordini.sql", "SELECT 1 AS ordini;");
    const QString clients = file("clienti & fornitori.sql", "SELECT 2 AS clienti;");
    const auto ids = shop.open({"Query 1"});
    const auto queryView = [&](const Uuid &id) { return qobject_cast<QueryTabView *>(view.contentOf(id)); };
    const auto query = [&](const Uuid &id) -> QueryModel & {
        return static_cast<QueryModelContent *>(model.tabs()[std::size_t(model.indexOf(id))]->content.get())->model();
    };
    ASSERT_TRUE(queryView(ids[0]));

    // A blank tab takes the file; the strip reads its name, "&" a character.
    EXPECT_FALSE(queryView(ids[0])->openFile(orders));
    ASSERT_EQ(model.tabs().size(), 1u);
    EXPECT_EQ(query(ids[0]).text(), "SELECT 1 AS ordini;");
    EXPECT_EQ(view.tabBar()->tabText(0), "ordini");
    EXPECT_FALSE(query(ids[0]).hasUnsavedChanges()) << "the file's own text is not a change";

    // Text typed over it stays; the second file comes in a new tab.
    query(ids[0]).setEditorText(QStringLiteral("SELECT 3 AS bozza;"));
    EXPECT_FALSE(queryView(ids[0])->openFile(clients));
    ASSERT_EQ(model.tabs().size(), 2u);
    EXPECT_EQ(query(ids[0]).text(), "SELECT 3 AS bozza;");
    EXPECT_EQ(view.tabBar()->tabText(0), "ordini");
    const Uuid opened = *model.selectedTabID();
    EXPECT_NE(opened, ids[0]);
    EXPECT_EQ(query(opened).text(), "SELECT 2 AS clienti;");
    EXPECT_EQ(view.tabBar()->tabText(model.indexOf(opened)), "clienti && fornitori");
    EXPECT_FALSE(query(opened).hasUnsavedChanges());

    // A rename from the model alone reaches the strip and the stored pins.
    model.setPinned(ids[0], true);
    query(ids[0]).setTitle(QStringLiteral("Bozza del lunedì"));
    EXPECT_EQ(view.tabBar()->tabText(model.indexOf(ids[0])), "Bozza del lunedì");
    EXPECT_EQ(view.tabBar()->tabToolTip(model.indexOf(ids[0])), "Bozza del lunedì");
    EXPECT_TRUE(model.isPinnedSavePending());
}

TEST(SQLWorkspaceTabs, PinnedQueryTextIsSavedASecondAfterItsLastChange)
{
    Shop shop;
    auto &model = *shop.model;
    model.openTable(DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}, false);
    model.setPinned(*model.selectedTabID(), true);
    model.scheduleSavePinnedTabs();
    EXPECT_FALSE(model.isPinnedSavePending()) << "no pinned query: nothing to save";

    model.openQuery(QStringLiteral("SELECT 1"), QStringLiteral("Uno"));
    model.setPinned(*model.selectedTabID(), true);
    auto &query = static_cast<QueryModelContent *>(model.selectedTab()->content.get())->model();
    query.setEditorText(QStringLiteral("SELECT 2"));
    model.scheduleSavePinnedTabs();
    EXPECT_TRUE(model.isPinnedSavePending());
    const auto stored = [&] { return shop.settings.value(model.defaultsKey("pinnedTabs.")).value_or(Json()).dump(); };
    EXPECT_EQ(stored().find("SELECT 2"), std::string::npos);
    PELMAR_WAIT_UNTIL(!model.isPinnedSavePending(), 3000);
    EXPECT_NE(stored().find("SELECT 2"), std::string::npos) << stored();
}

// Saved queries and history entries open through the workspace: a saved query once (its tab
// keeps the text as edited), numbering that counts it, an entry of a saved query into that tab,
// an entry of no saved query into a new numbered tab.
TEST(SQLWorkspaceTabs, SavedQueriesAndHistoryEntriesOpenThroughTheWorkspace)
{
    Shop shop;
    auto &model = *shop.model;
    model.openQuery(QString());
    model.openQuery(QString());
    SavedQuery saved;
    saved.id = Uuid::random();
    saved.name = "Conta articoli";
    saved.statement = "SELECT count(*) FROM sqlite_master";
    model.openSavedQuery(saved);
    const Uuid savedTab = *model.selectedTabID();
    EXPECT_EQ(model.selectedTab()->title(), "Conta articoli");
    EXPECT_EQ(model.selectedTab()->query()->savedQueryID(), saved.id);
    EXPECT_EQ(model.selectedTab()->query()->editorText(), QString::fromStdString(saved.statement));
    model.openQuery(QString());
    EXPECT_EQ(model.selectedTab()->title(), "Query 4") << "the saved query took number 3";

    static_cast<QueryModelContent *>(model.tab(savedTab)->content.get())
        ->model()
        .setEditorText(QStringLiteral("SELECT 1"));
    model.openSavedQuery(saved);
    EXPECT_EQ(model.tabs().size(), 4u);
    EXPECT_EQ(*model.selectedTabID(), savedTab);
    EXPECT_EQ(model.selectedTab()->query()->editorText(), "SELECT 1") << "the user's text stays";

    struct Case {
        std::optional<Uuid> linked;
        std::string statement;
        std::size_t tabs;
        QString title;
        QString text;
    };
    const std::vector<Case> cases = {
        {saved.id, "SELECT count(*) FROM sqlite_master", 4, "Conta articoli", "SELECT 1"},
        {std::nullopt, "SELECT 42", 5, "Query 5", "SELECT 42"},
        // Linked to a saved query that was deleted: a plain entry.
        {Uuid::random(), "SELECT 43", 6, "Query 6", "SELECT 43"},
    };
    for (const Case &c : cases) {
        HistoryEntry entry;
        entry.id = Uuid::random();
        entry.connectionID = model.profile().id;
        entry.statement = c.statement;
        entry.savedQueryID = c.linked;
        model.openHistoryEntry(entry, {saved});
        EXPECT_EQ(model.tabs().size(), c.tabs) << c.statement;
        EXPECT_EQ(model.selectedTab()->title(), c.title) << c.statement;
        EXPECT_EQ(model.selectedTab()->query()->editorText(), c.text) << c.statement;
    }
}

// A query tab's statement handed to the dashboard opens the dashboard tab once, selects it and
// opens the editor on a new panel with the statement and the tab's title; the toolbar band's
// button selects that tab, and a stored pinned dashboard is opened again.
TEST(SQLWorkspaceTabs, TheDashboardOpensOnceFromEveryEntry)
{
    TemporaryFolder support;
    AppPaths::setSupportFolderOverride(support.path);
    Shop shop;
    auto &model = *shop.model;
    bool finished = false;
    model.loadCatalog([&] { finished = true; });
    PELMAR_WAIT_UNTIL(finished, 10000);
    const std::size_t before = model.tabs().size();
    EXPECT_FALSE(model.openDashboard(QStringLiteral("SELECT 1"), QStringLiteral("Uno")));
    ASSERT_EQ(model.tabs().size(), before + 1);
    EXPECT_EQ(model.selectedTab()->kind, WorkspaceTabKind::dashboard);
    ASSERT_TRUE(dashboardOf(model) && dashboardOf(model)->editing());
    EXPECT_EQ(dashboardOf(model)->editing()->sql, "SELECT 1");
    EXPECT_EQ(dashboardOf(model)->editing()->title, "Uno");
    EXPECT_TRUE(dashboardOf(model)->isNewPanel());
    ToolbarBandModel band(model);
    model.openQuery(QStringLiteral("SELECT 2"));
    band.run(BandItem::Action::dashboard, {});
    EXPECT_EQ(model.tabs().size(), before + 2);
    EXPECT_EQ(model.selectedTab()->kind, WorkspaceTabKind::dashboard);

    Json stored = Json::array();
    stored.push_back(Json::parse(R"({"dashboard": {}})"));
    stored.push_back(Json::parse(R"({"query": {"title": "Fissata", "text": "SELECT 5"}})"));
    ASSERT_TRUE(shop.settings.set(model.defaultsKey("pinnedTabs."), stored).hasValue());
    SQLWorkspaceModel again(shop.session, shop.session, model.profile(), shop.settings,
                            withPageTabs(SQLWorkspaceModel::Services{std::make_shared<QueryModelTabs>(), nullptr}));
    finished = false;
    again.loadCatalog([&] { finished = true; });
    PELMAR_WAIT_UNTIL(finished, 10000);
    ASSERT_EQ(again.tabs().size(), 2u);
    EXPECT_EQ(again.tabs()[0]->kind, WorkspaceTabKind::dashboard);
    EXPECT_NE(dashboardOf(again), nullptr);
    EXPECT_EQ(again.tabs()[1]->title(), "Fissata");
    AppPaths::setSupportFolderOverride(std::nullopt);
}

// The strip draws a pinned tab as its symbol alone (38 points wide, no close button), a preview
// tab's title in italics, the orange dot of a table tab with staged edits, and shows the close
// button of an ordinary tab only while it is selected or under the pointer.
TEST(SQLWorkspaceTabs, StripDrawsPinnedTabsAsIconsAndPreviewsInItalics)
{
    Shop shop;
    auto &model = *shop.model;
    SQLWorkspaceView view(model, std::make_shared<QueryTabViewFactory>(), [](const CloseQuestion &) { return true; });
    view.resize(1000, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const auto ids = shop.open({"Ordini per cliente", "Bozza"});
    model.setPinned(ids[0], true);
    model.openTable(DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}, true);
    const Uuid preview = *model.selectedTabID();
    WorkspaceTabBar *bar = view.tabBar();
    const int pinned = model.indexOf(ids[0]);
    const int ordinary = model.indexOf(ids[1]);
    const int previewIndex = model.indexOf(preview);
    ASSERT_EQ(pinned, 0);

    EXPECT_EQ(bar->tabRect(pinned).size(), QSize(38, 30));
    EXPECT_FALSE(bar->closeButton(pinned));
    EXPECT_EQ(bar->tabToolTip(pinned), "Ordini per cliente");
    EXPECT_EQ(bar->look(pinned).symbol, "text.cursor");
    EXPECT_FALSE(bar->tabIcon(pinned).isNull());
    EXPECT_TRUE(bar->titleFont(previewIndex).italic());
    EXPECT_FALSE(bar->titleFont(ordinary).italic());
    EXPECT_EQ(bar->look(previewIndex).symbol, "tablecells");
    EXPECT_LE(bar->tabRect(ordinary).width(), 200);
    EXPECT_GT(bar->tabRect(ordinary).width(), 38);
    // Close buttons: the selected tab's shows, an unselected one's only under the pointer.
    ASSERT_TRUE(bar->closeButton(previewIndex) && bar->closeButton(ordinary));
    EXPECT_TRUE(bar->closeButton(previewIndex)->isVisible());
    EXPECT_FALSE(bar->closeButton(ordinary)->isVisible());
    QTest::mouseMove(bar, bar->tabRect(ordinary).center());
    PELMAR_WAIT_UNTIL(bar->closeButton(ordinary)->isVisible(), 2000);
    QTest::mouseMove(bar, bar->tabRect(previewIndex).center());
    PELMAR_WAIT_UNTIL(!bar->closeButton(ordinary)->isVisible(), 2000);
    // Its close button closes it.
    bar->closeButton(ordinary)->show();
    QTest::mouseClick(bar->closeButton(ordinary), Qt::LeftButton);
    EXPECT_FALSE(model.tab(ids[1]));

    // Kept open, upright; staged edits give the dot; pinned, the icon form and no close button.
    model.keepOpen(preview);
    const int table = model.indexOf(preview);
    EXPECT_FALSE(bar->titleFont(table).italic());
    QApplication::processEvents();
    const int clean = bar->tabRect(table).width();
    const_cast<TableTabContent *>(model.tab(preview)->table())->setPendingEdits(1);
    model.selectTab(ids[0]);
    EXPECT_TRUE(bar->look(model.indexOf(preview)).pending);
    // The dot widens the tab, with room to spare: its title is not cut to "arti…".
    QApplication::processEvents();
    EXPECT_GT(bar->tabRect(model.indexOf(preview)).width(), clean);
    model.setPinned(preview, true);
    EXPECT_EQ(bar->tabRect(model.indexOf(preview)).size(), QSize(38, 30));
    EXPECT_FALSE(bar->closeButton(model.indexOf(preview)));
    EXPECT_TRUE(bar->look(model.indexOf(preview)).pending);
    // Unpinned, it is an ordinary tab with its close button again.
    model.setPinned(preview, false);
    EXPECT_TRUE(bar->closeButton(model.indexOf(preview)));
    EXPECT_GT(bar->tabRect(model.indexOf(preview)).width(), 38);
    // In the split it shows the split symbol's look.
    model.openInSplit(preview);
    EXPECT_TRUE(bar->look(model.indexOf(preview)).split);
}

namespace {

const char *const savedID = "6F1D2C3B-0A9E-4B8C-9D7E-112233445566";

// The pinned-tab key of `profile` on the shop's database, as a loaded workspace makes it.
std::string pinnedKey(const Shop &shop, const ConnectionProfile &profile)
{
    return "pinnedTabs." + profile.id.text() + "." + shop.session->currentDatabase();
}

// A workspace of its own connection on the shop's file, its tabs opened by `before`, then loaded.
std::unique_ptr<SQLWorkspaceModel> loadedWithPins(Shop &shop, const ConnectionProfile &profile, const Json &stored,
                                                  const std::function<void(SQLWorkspaceModel &)> &before = {})
{
    EXPECT_TRUE(shop.settings.set(pinnedKey(shop, profile), stored).hasValue());
    auto model =
        std::make_unique<SQLWorkspaceModel>(shop.session, shop.session, profile, shop.settings,
                                            withPageTabs(SQLWorkspaceModel::Services{std::make_shared<QueryModelTabs>(), nullptr}));
    if (before)
        before(*model);
    loadCatalogAndWait(*model);
    return model;
}

} // namespace

// Each pinned tab is written at once as one entry of one member named after its kind, in strip
// order; pinning a pinned tab writes again, unpinning the last one removes the value, and closing
// the last tab of a window that has no database yet leaves the stored set alone.
TEST(SQLWorkspaceTabs, PinnedTabsAreWrittenInTheirStoredForm)
{
    Shop shop;
    auto &model = *shop.model;
    const std::string key = model.defaultsKey("pinnedTabs.");
    struct Case {
        const char *what;
        std::function<void()> open;
        std::string entry;
    };
    const std::vector<Case> cases = {
        {"table with a schema",
         [&] {
             model.openTable(DBObjectRef{std::string("main"), "articoli", DBObjectKind::table}, false);
         },
         R"({"table":{"_0":{"schema":"main","name":"articoli","kind":"table"}}})"},
        {"view without a schema",
         [&] {
             model.openTable(DBObjectRef{std::nullopt, "vista", DBObjectKind::view}, true);
         },
         R"({"table":{"_0":{"name":"vista","kind":"view"}}})"},
        {"query", [&] { model.openQuery(QStringLiteral("SELECT 1"), QStringLiteral("Uno")); },
         R"({"query":{"title":"Uno","text":"SELECT 1"}})"},
        {"saved query",
         [&] { model.openQuery(QStringLiteral("SELECT 2"), QStringLiteral("Due"), Uuid::parse(savedID)); },
         std::string(R"({"query":{"title":"Due","text":"SELECT 2","savedQueryID":")") + savedID + R"("}})"},
        {"administration page", [&] { model.openAdmin("processes"); }, R"({"admin":{"_0":"processes"}})"},
    };
    Json expected = Json::array();
    for (const Case &c : cases) {
        c.open();
        const Uuid opened = *model.selectedTabID();
        model.openQuery(QString(), QStringLiteral("Libera")); // an unpinned tab is not written
        model.setPinned(opened, true);
        expected.push_back(Json::parse(c.entry));
        EXPECT_EQ(shop.settings.storedValue(key), std::optional<Json>(expected)) << c.what;
    }
    EXPECT_FALSE(model.tabs()[1]->isPreview) << "a pinned preview tab is an ordinary tab";

    // Pinning a pinned tab changes nothing and still writes.
    ASSERT_TRUE(shop.settings.set(key, Json::array()).hasValue());
    model.setPinned(model.tabs()[0]->id, true);
    EXPECT_EQ(shop.settings.storedValue(key), std::optional<Json>(expected));

    // Unpinned one by one; without a pinned tab the value is gone.
    while (model.tabs()[0]->isPinned) {
        model.setPinned(model.tabs()[0]->id, false);
        expected.erase(expected.begin());
        if (!expected.empty()) {
            EXPECT_EQ(shop.settings.storedValue(key), std::optional<Json>(expected));
        }
    }
    EXPECT_FALSE(shop.settings.isStored(key));

    // The last tab, pinned, closes while the window has no database: the stored set stays.
    model.setPinned(model.tabs()[2]->id, true);
    const std::optional<Json> kept = shop.settings.storedValue(key);
    ASSERT_TRUE(kept);
    ASSERT_EQ(model.currentDatabase(), "");
    while (model.tabs().size() > 1)
        model.closeTab(model.tabs().back()->id);
    ASSERT_TRUE(model.tabs()[0]->isPinned);
    model.closeTab(model.tabs()[0]->id);
    EXPECT_TRUE(model.tabs().empty());
    EXPECT_EQ(shop.settings.storedValue(key), kept);
}

// Stored pinned tabs are read strictly: one entry that cannot be read and none comes back, the
// window opens as if nothing were stored, and the stored value stays as it was.
TEST(SQLWorkspaceTabs, StoredPinnedTabsAreReadWholeOrNotAtAll)
{
    Shop shop;
    const Json valid = Json::parse(R"({"query":{"title":"Fissata","text":"SELECT 5"}})");
    struct Case {
        const char *what;
        std::string entry; // stored after `valid`
        std::vector<QString> strip;
    };
    const std::vector<QString> nothing = {"Query 1"};
    const std::vector<Case> cases = {
        {"no schema and no saved query: none",
         R"({"table":{"_0":{"name":"articoli","kind":"table"}}})",
         {"Fissata*", "articoli*"}},
        {"a null saved query: none",
         R"({"query":{"title":"Nulla","text":"SELECT 6","savedQueryID":null}})",
         {"Fissata*", "Nulla*"}},
        {"a query with a title but no text", R"({"query":{"title":"Senza testo"}})", nothing},
        {"an entry of two members", R"({"query":{"title":"A","text":"B"},"admin":{"_0":"users"}})", nothing},
        {"an entry of no member", R"({})", nothing},
        {"an unknown kind", R"({"chart":{}})", nothing},
        {"a table as earlier builds wrote it",
         R"({"table":{"name":"articoli","kind":"table"}})",
         {"Fissata*", "articoli*"}},
        {"a page as earlier builds wrote it", R"({"admin":{"page":"users"}})", {"Fissata*", "Utenti e ruoli*"}},
        {"a page under an unknown name", R"({"admin":{"name":"users"}})", nothing},
        {"a title that is not a string", R"({"query":{"title":1,"text":"B"}})", nothing},
        {"a saved query that is not a UUID", R"({"query":{"title":"A","text":"B","savedQueryID":"nope"}})", nothing},
        {"an unknown object kind", R"({"table":{"_0":{"name":"articoli","kind":"index"}}})", nothing},
        {"a schema that is not a string", R"({"table":{"_0":{"schema":1,"name":"articoli","kind":"table"}}})", nothing},
        {"a dashboard that is not an object", R"({"dashboard":true})", nothing},
    };
    for (const Case &c : cases) {
        const auto profile = workspaceProfile(DatabaseEngine::sqlite);
        const Json stored = Json::array({valid, Json::parse(c.entry)});
        const auto model = loadedWithPins(shop, profile, stored);
        EXPECT_EQ(tabStrip(*model), c.strip) << c.what;
        EXPECT_EQ(shop.settings.storedValue(pinnedKey(shop, profile)), std::optional<Json>(stored)) << c.what;
        if (c.strip.size() == 2 && model->tabs()[1]->table()) {
            EXPECT_EQ(model->tabs()[1]->table()->ref(), (DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}));
        }
    }
    // A value that is not a list.
    const auto profile = workspaceProfile(DatabaseEngine::sqlite);
    EXPECT_EQ(tabStrip(*loadedWithPins(shop, profile, valid)), nothing);
}

// The restore pins an open tab that matches a stored entry (a query by its saved query, else by
// its text as stored; titles aside) before it opens new tabs, puts the restored tabs first in
// stored order, skips a table dropped from the current schema and an unknown page, and keeps the
// selection unless it names no tab.
TEST(SQLWorkspaceTabs, RestorePinsMatchingOpenTabsAndSkipsWhatIsGone)
{
    Shop shop;
    ASSERT_TRUE(shop.session->execute("CREATE TABLE articoli (id integer)", std::nullopt).hasValue());
    const Uuid saved = *Uuid::parse(savedID);
    const auto query = [](const char *title, const char *text, std::optional<Uuid> id = std::nullopt) {
        Json body = {{"title", title}, {"text", text}};
        if (id)
            body["savedQueryID"] = id->text();
        return Json{{"query", body}};
    };
    const auto table = [](const char *name) {
        return Json::parse(std::string(R"({"table":{"_0":{"schema":"main","kind":"table","name":")") + name + "\"}}}");
    };
    using Open = std::function<void(SQLWorkspaceModel &)>;
    const auto opens = [](std::vector<std::tuple<const char *, const char *, std::optional<Uuid>>> tabs) -> Open {
        return [tabs](SQLWorkspaceModel &model) {
            for (const auto &[title, text, id] : tabs)
                model.openQuery(QString::fromUtf8(text), QString::fromUtf8(title), id);
        };
    };
    struct Case {
        const char *what;
        Open before;
        Json stored;
        std::vector<QString> strip;
        QString selected;
    };
    const std::vector<Case> cases = {
        {"an unsaved tab of the same text, another title",
         opens({{"X", "SELECT 1", {}}}),
         Json::array({query("A", "SELECT 1")}),
         {"X*"},
         "X"},
        {"an unsaved tab takes an entry of a saved query by its text",
         opens({{"X", "SELECT 1", {}}}),
         Json::array({query("A", "SELECT 1", saved)}),
         {"X*"},
         "X"},
        {"another text: a new tab in front",
         opens({{"X", "SELECT 2", {}}}),
         Json::array({query("A", "SELECT 1")}),
         {"A*", "X"},
         "X"},
        {"the same saved query with an edited text",
         opens({{"S", "SELECT nuova", saved}}),
         Json::array({query("S", "SELECT vecchia", saved)}),
         {"S*"},
         "S"},
        {"a saved query's tab matches only its saved query",
         opens({{"S", "SELECT 1", saved}}),
         Json::array({query("A", "SELECT 1")}),
         {"A*", "S"},
         "S"},
        {"two entries of one text, one open tab",
         opens({{"X", "SELECT 1", {}}}),
         Json::array({query("A1", "SELECT 1"), query("A2", "SELECT 1")}),
         {"X*", "A2*"},
         "X"},
        {"the text as stored, its password masked",
         opens({{"U", "ALTER USER bob WITH PASSWORD 'secret'", {}}}),
         Json::array({query("A", "ALTER USER bob WITH PASSWORD '•••'")}),
         {"U*"},
         "U"},
        {"an open administration page",
         [](SQLWorkspaceModel &model) {
             model.openAdmin("processes");
             model.openQuery(QString(), QStringLiteral("Q"));
         },
         Json::parse(R"([{"admin":{"_0":"processes"}}])"),
         {"Processi*", "Q"},
         "Q"},
        {"a dropped table and an unknown page are skipped",
         opens({{"X", "", {}}}),
         Json::array({table("sparita"), Json::parse(R"({"admin":{"_0":"backups"}})"), table("articoli")}),
         {"articoli*", "X"},
         "X"},
        {"nothing restored: the strip stays",
         opens({{"X", "", {}}, {"Y", "", {}}}),
         Json::array({table("sparita")}),
         {"X", "Y"},
         "Y"},
        {"an empty window selects the first restored tab",
         {},
         Json::array({query("A", "SELECT 1"), query("B", "SELECT 2")}),
         {"A*", "B*"},
         "A"},
        {"pinned tabs that match nothing stay pinned after the restored ones",
         [](SQLWorkspaceModel &model) {
             model.openQuery(QStringLiteral("SELECT 9"), QStringLiteral("P"));
             model.setPinned(*model.selectedTabID(), true);
             model.openQuery(QString(), QStringLiteral("U"));
         },
         Json::array({query("A", "SELECT 1")}),
         {"A*", "P*", "U"},
         "U"},
    };
    for (const Case &c : cases) {
        const auto profile = workspaceProfile(DatabaseEngine::sqlite);
        const auto model = loadedWithPins(shop, profile, c.stored, c.before);
        EXPECT_EQ(tabStrip(*model), c.strip) << c.what;
        EXPECT_EQ(model->selectedTab() ? model->selectedTab()->title() : QString(), c.selected) << c.what;
        EXPECT_EQ(shop.settings.storedValue(pinnedKey(shop, profile)), std::optional<Json>(c.stored))
            << c.what << ": a restore never writes";
    }
    // The matched tab keeps its own text.
    const auto model =
        loadedWithPins(shop, workspaceProfile(DatabaseEngine::sqlite),
                       Json::array({query("S", "SELECT vecchia", saved)}), opens({{"S", "SELECT nuova", saved}}));
    EXPECT_EQ(model->tabs()[0]->query()->editorText(), "SELECT nuova");
}
