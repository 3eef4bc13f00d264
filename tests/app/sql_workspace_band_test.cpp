// The SQL workspace's top band: where it lies over the detail column, when its labelled buttons
// go icon-only, the toolbar band's items and menus by engine, read-only flag and selected tab
// (SQLite and PostgreSQL sessions), what they do, and the buttons and band as drawn.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "app/query/admin_model.h"
#include "app/query/admin_view.h"
#include "app/query/query_tab_factories.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/database_window/top_band.h"
#include "app/kit/theme.h"
#include "app/transfer/transfer_menu.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/sql_workspace_support.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

using Item = BandItem::Action;
using Entry = BandMenuEntry::Action;

// The helper returns a value, so it can only record a failure and go on. When the open fails it
// gives null, and callers must ASSERT on the result before building a model on it.
std::shared_ptr<SQLSession> openSQLite(const TemporaryFolder &folder)
{
    auto opened = SQLiteSession::open(newSQLiteFile(folder.path / "band.db"));
    EXPECT_TRUE(opened.hasValue());
    return opened ? std::shared_ptr<SQLSession>(*opened) : nullptr;
}

// Finds the first item with the given action and returns a reference into the caller's vector,
// which must therefore outlive it. An absent action records a failure without stopping the test
// and yields a default item, so the checks that follow read an empty item.
const BandItem &item(const std::vector<BandItem> &items, Item action)
{
    for (const auto &entry : items)
        if (entry.action == action)
            return entry;
    // Static because the function returns a reference: a local would be gone by the time the
    // caller reads it.
    static const BandItem none;
    ADD_FAILURE() << "no item " << static_cast<int>(action);
    return none;
}

// Flattens an item's menu to pairs of action and enabled flag in menu order, so that one
// comparison covers which entries exist, their order and their state. Titles and tooltips are left
// out and are checked on the entries themselves. Dividers count as entries, which matters for the
// indices used below.
std::vector<std::pair<Entry, bool>> menu(const std::vector<BandItem> &items, Item action)
{
    std::vector<std::pair<Entry, bool>> out;
    for (const auto &entry : item(items, action).menu)
        out.emplace_back(entry.action, entry.enabled);
    return out;
}

} // namespace

TEST(SQLWorkspaceBand, FrameFollowsTheDetailColumnAndEachNarrowerFormHasHysteresis)
{
    // The frame starts 8 right of the detail column's left edge and loses 8 on each side. A column
    // at 250 that is 750 wide gives x = 258 and width 750 - 16 = 734. At a width of 10 the result
    // would be -6, so it is held at 0.
    struct Case {
        QRect detail;
        int windowWidth;
        QRect expected;
    };
    const Case cases[] = {
        {QRect(0, 0, 1000, 600), 1000, QRect(8, 8, 984, 36)},    // no sidebar: 8 from the left edge
        {QRect(250, 0, 750, 600), 1000, QRect(258, 8, 734, 36)}, // moves with the sidebar
        {QRect(250, 0, 10, 600), 260, QRect(258, 8, 0, 36)},     // narrower than the offset: nothing
    };
    for (const Case &c : cases)
        EXPECT_EQ(TopBandLayout::frame(c.detail, c.windowWidth), c.expected) << c.windowWidth;

    using Form = TopBandLayout::Form;
    // Each form is fed back into the next call, because the answer depends on where the band came
    // from and not just on the width. At 870 it stays with titles when coming from 855, yet 860
    // keeps it whole when coming from 886. Going back up takes 886 for whole and 670 for titles,
    // while 885 and 669 are not enough. The last two steps, 300 and 900, show that a big jump
    // passes over the middle form both ways.
    Form form = Form::whole;
    std::vector<Form> seen;
    for (const int width : {900, 855, 870, 885, 886, 860, 855, 700, 639, 660, 669, 670, 885, 886, 300, 900})
        seen.push_back(form = TopBandLayout::formAfter(form, width));
    EXPECT_EQ(seen, (std::vector<Form>{Form::whole, Form::titles, Form::titles, Form::titles, Form::whole, Form::whole,
                                       Form::titles, Form::titles, Form::symbols, Form::symbols, Form::symbols,
                                       Form::titles, Form::titles, Form::whole, Form::symbols, Form::whole}));

    // The spy has to be attached before the first setDetail: that call accounts for the single
    // signal, and the second one, with the same rectangle, must add none.
    WorkspaceGeometry geometry;
    QSignalSpy spy(&geometry, &WorkspaceGeometry::detailChanged);
    geometry.setDetail(QRect(10, 0, 500, 400));
    geometry.setDetail(QRect(10, 0, 500, 400));
    EXPECT_EQ(spy.count(), 1) << "an equal frame tells no one";
}

// On a machine without an icon theme every item still has a symbol of its own, so that the bare
// icons of a narrow band (the inspector open) tell apart, in either appearance.
TEST(SQLWorkspaceBand, EveryItemHasASymbolOfItsOwn)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    auto session = openSQLite(folder);
    ASSERT_TRUE(session);
    SQLWorkspaceModel model(session, session, workspaceProfile(DatabaseEngine::sqlite), settings);
    // The palette belongs to the whole application, so it is kept here and put back at the end;
    // otherwise tests that run later in this process would inherit the light one.
    const QPalette before = QApplication::palette();
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        // Set before the band is constructed, so that the band is built under the appearance being
        // tested.
        QApplication::setPalette(paletteFor(dark));
        ToolbarBand band(model, {});
        band.setForm(TopBandLayout::Form::symbols);
        const QColor background = tileColor.resolve(dark);
        // Starts empty for each appearance: icons are compared with others of the same appearance,
        // never dark against light.
        std::vector<std::pair<std::string, QImage>> drawn;
        for (const BandItem &item : ToolbarBandModel(model).items()) {
            BandButton *button = band.button(item.action);
            ASSERT_TRUE(button);
            EXPECT_TRUE(button->isIconOnly() || item.labelled);
            // One fixed pixel format makes the later image comparison depend on the pixels alone,
            // since QImage also treats images of different formats as unequal. The loops use the
            // image's own size because a pixmap may come back at a size other than the one asked
            // for.
            const QImage image = button->icon().pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
            // Some of it drawn, and in a colour that stands out from the band's capsule.
            double contrast = 0;
            // Counts the pixels that are at least half opaque. Fainter ones, such as smoothed
            // edges, are left out of both the count and the contrast sum.
            int ink = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (qAlpha(image.pixel(x, y)) >= 128) {
                        ++ink;
                        // QColor built from a pixel value ignores its alpha, so this measures the
                        // icon's own colour rather than a blend with the band. Lightness runs from
                        // 0 to 255: an icon at 220 over a background at 40 adds 180 for each
                        // pixel.
                        contrast += std::abs(QColor(image.pixel(x, y)).lightness() - background.lightness());
                    }
            // Fatal on purpose: the next line divides by ink, and an icon that draws nothing would
            // make that 0 / 0.
            ASSERT_GT(ink, 20) << item.title.toStdString();
            EXPECT_GT(contrast / ink, 80) << item.title.toStdString();
            // Each icon is compared with the ones before it, so each pair is met once, and the
            // failure names both titles.
            for (const auto &[title, other] : drawn)
                EXPECT_NE(image, other) << item.title.toStdString() << " looks like " << title;
            drawn.emplace_back(item.title.toStdString(), image);
        }
    }
    QApplication::setPalette(before);
}

TEST(SQLWorkspaceBand, ItemsFollowEngineReadOnlyAndSelectedTab)
{
    // Each block below builds its own model over the same SQLite session, and the profile alone
    // tells the model which engine it is on and whether it may write. That is how rules for DuckDB
    // and PostgreSQL are checked here without either engine.
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    auto session = openSQLite(folder);
    ASSERT_TRUE(session);

    {
        SQLWorkspaceModel model(session, session, workspaceProfile(DatabaseEngine::sqlite), settings);
        // The window's export and import sheets listen.
        std::vector<std::vector<DBObjectRef>> exports;
        // Both lists are captured by reference in the model's connections and filled while
        // band.run is executing, so the checks can read them straight after each call.
        std::vector<DBObjectRef> imports;
        QObject::connect(&model, &SQLWorkspaceModel::exportRequested,
                         [&](std::vector<DBObjectRef> refs) { exports.push_back(std::move(refs)); });
        QObject::connect(&model, &SQLWorkspaceModel::importRequested,
                         [&](DBObjectRef into) { imports.push_back(into); });
        ToolbarBandModel band(model);
        // A snapshot of the band as it is now. It does not follow the model, so it is read again
        // after each change of tab whose effect is checked.
        auto items = band.items();
        ASSERT_EQ(items.size(), 7u);
        EXPECT_EQ(item(items, Item::newQuery).shortcut, "Ctrl+T");
        EXPECT_TRUE(item(items, Item::newQuery).labelled);
        EXPECT_FALSE(item(items, Item::dashboard).labelled);
        // The relations designer opens on an engine with structure editing.
        EXPECT_TRUE(item(items, Item::relations).enabled);
        EXPECT_FALSE(model.relationsUnavailableReason());
        // A query tab (or none) selected: no import, no structure of a table.
        // A database file is restored by replacing it: the band says so as the transfer menu does.
        EXPECT_EQ(menu(items, Item::backupMenu), (std::vector<std::pair<Entry, bool>>{{Entry::backup, true},
                                                                                      {Entry::restore, false},
                                                                                      {Entry::divider, true},
                                                                                      {Entry::exportTables, true},
                                                                                      {Entry::divider, true},
                                                                                      {Entry::changeLog, true},
                                                                                      {Entry::safetyCopies, true}}));
        EXPECT_EQ(menu(items, Item::structureMenu),
                  (std::vector<std::pair<Entry, bool>>{{Entry::newTable, true}, {Entry::relations, true}}));
        // An entry that can be used carries no tooltip; on a disabled one the tooltip gives the
        // reason, as for restore just below.
        EXPECT_TRUE(item(items, Item::structureMenu).menu[0].tooltip.isEmpty());
        // The two menus order their entries differently: restore is at index 1 in the band and at
        // index 3 in the transfer menu. A reordering of either list has to be followed here.
        EXPECT_EQ(item(items, Item::backupMenu).menu[1].tooltip, transferMenuItems(model.profile())[3].reason);
        // Without this check the comparison above would also pass if both texts were empty.
        EXPECT_FALSE(item(items, Item::backupMenu).menu[1].tooltip.isEmpty());
        // A table tab: both appear, named after it; a view: neither.
        model.openTable(DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}, false);
        items = band.items();
        // The import entry comes right after the table export, at index 4, and pushes the second
        // divider and what follows down by one: eight entries with a table selected, seven
        // without.
        EXPECT_EQ(menu(items, Item::backupMenu)[4], (std::pair<Entry, bool>{Entry::importCSV, true}));
        EXPECT_EQ(item(items, Item::backupMenu).menu[4].title, "Importa CSV in «articoli»");
        EXPECT_EQ(item(items, Item::structureMenu).menu.back().title, "Modifica struttura di «articoli»");
        EXPECT_TRUE(item(items, Item::structureMenu).menu.back().enabled);
        model.openTable(DBObjectRef{std::nullopt, "vista", DBObjectKind::view}, false);
        items = band.items();
        // Back to the lengths seen with no table selected, so the entries added for the table went
        // away when the selection moved to the view.
        EXPECT_EQ(menu(items, Item::backupMenu).size(), 7u);
        EXPECT_EQ(menu(items, Item::structureMenu).size(), 2u);

        // What the entries do.
        int inspector = 0;
        std::optional<bool> backup;
        ToolbarBandModel::Screen screen;
        screen.toggleInspector = [&] { ++inspector; };
        screen.openBackup = [&](bool restore) { backup = restore; };
        // The view was selected last. Import and structure editing act on the selected tab's
        // table, so a table has to be selected again before they run.
        model.openTable(DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}, false);
        band.run(Entry::importCSV, screen);
        EXPECT_EQ(imports, (std::vector<DBObjectRef>{DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}}));
        band.run(Entry::editStructure, screen);
        EXPECT_EQ(model.schemaEditorTarget(),
                  std::optional<SchemaEditorTarget>(
                      SchemaEditorTarget{DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}}));
        // Cleared between steps so that the next check can't pass on a target left by the previous
        // entry.
        model.clearSchemaEditorTarget();
        band.run(Entry::newTable, screen);
        // A target without a table stands for a new one, whereas editing an existing table carries
        // its reference, as checked above.
        EXPECT_EQ(model.schemaEditorTarget(), std::optional<SchemaEditorTarget>(SchemaEditorTarget{}));
        EXPECT_EQ(model.schemaEditorPage(), SchemaEditorPage::columns);
        model.clearSchemaEditorTarget();
        band.run(Entry::exportTables, screen);
        // One request holding an empty list: the entry names no table itself, even though one is
        // selected.
        EXPECT_EQ(exports, std::vector<std::vector<DBObjectRef>>{std::vector<DBObjectRef>{}});
        band.run(Entry::changeLog, screen);
        EXPECT_TRUE(model.showsChangeLog());
        band.run(Entry::backup, screen);
        // The same callback serves both entries, with false for backup and true for restore. The
        // optional also tells a callback that was never called from one called with false.
        EXPECT_EQ(backup, std::optional<bool>(false));
        band.run(Item::inspector, screen);
        EXPECT_EQ(inspector, 1);
        const std::size_t before = model.tabs().size();
        // The designer's button opens its tab, and the structure menu's entry selects it.
        band.run(Item::relations, screen);
        ASSERT_EQ(model.tabs().size(), before + 1);
        EXPECT_EQ(model.selectedTab()->kind, WorkspaceTabKind::relations);
        EXPECT_EQ(model.selectedTab()->title(), "Relazioni");
        // Moves the selection off the designer, so that the menu entry has to bring it back for
        // the next check to hold.
        model.openTable(DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}, false);
        band.run(Entry::relations, screen);
        EXPECT_EQ(model.selectedTab()->kind, WorkspaceTabKind::relations);
        // Counted after the designer is open, so that two dashboard clicks must add exactly one
        // tab: the first opens it and the second finds it.
        const std::size_t withDesigner = model.tabs().size();
        // The live dashboard's button opens its tab, and selects it the second time.
        EXPECT_TRUE(item(items, Item::dashboard).enabled);
        band.run(Item::dashboard, screen);
        band.run(Item::dashboard, screen);
        EXPECT_EQ(model.tabs().size(), withDesigner + 1);
        EXPECT_EQ(model.selectedTab()->kind, WorkspaceTabKind::dashboard);
        band.run(Item::newQuery, screen);
        EXPECT_EQ(model.selectedTab()->kind, WorkspaceTabKind::query);
    }
    {
        // Read-only: no restore, no import, the whole structure menu off.
        SQLWorkspaceModel model(session, session, workspaceProfile(DatabaseEngine::sqlite, true), settings);
        // A listener is connected here too, so the disabled import below can't be put down to
        // nobody listening.
        QObject::connect(&model, &SQLWorkspaceModel::importRequested, [](DBObjectRef) {});
        model.openTable(DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}, false);
        const auto items = ToolbarBandModel(model).items();
        EXPECT_FALSE(item(items, Item::structureMenu).enabled);
        // The backup menu itself stays usable, and only the entries that write are off. Import is
        // still listed at index 4 because a table is selected; it is disabled rather than removed.
        const auto backups = menu(items, Item::backupMenu);
        EXPECT_EQ(backups[0], (std::pair<Entry, bool>{Entry::backup, true}));
        EXPECT_EQ(backups[1], (std::pair<Entry, bool>{Entry::restore, false}));
        EXPECT_EQ(backups[4], (std::pair<Entry, bool>{Entry::importCSV, false}));
    }
    {
        // An engine without structure editing or backups (the session stands in for it).
        SQLWorkspaceModel model(session, session, workspaceProfile(DatabaseEngine::duckdb), settings);
        // Even with a table selected the structure menu keeps two entries here: editing that
        // table's structure is not offered at all, while the other two are shown disabled.
        model.openTable(DBObjectRef{std::nullopt, "articoli", DBObjectKind::table}, false);
        const auto items = ToolbarBandModel(model).items();
        EXPECT_FALSE(item(items, Item::relations).enabled);
        EXPECT_EQ(item(items, Item::relations).tooltip, "Progetta relazioni non è disponibile per questo motore");
        EXPECT_EQ(menu(items, Item::structureMenu),
                  (std::vector<std::pair<Entry, bool>>{{Entry::newTable, false}, {Entry::relations, false}}));
        EXPECT_FALSE(menu(items, Item::backupMenu)[0].second);
        EXPECT_FALSE(menu(items, Item::backupMenu)[1].second);
        // Calls the model directly, past the disabled buttons: the model itself must refuse, since
        // callers other than the band can reach it. The same goes for openRelations below.
        model.editStructure(SchemaEditorTarget{});
        EXPECT_FALSE(model.schemaEditorTarget()) << "never on an engine without structure editing";
        const std::size_t before = model.tabs().size();
        model.openRelations();
        EXPECT_EQ(model.tabs().size(), before);
    }
    {
        // A server with dump and restore tools: "Ripristina" presents the sheet in restore mode.
        SQLWorkspaceModel model(session, session, workspaceProfile(DatabaseEngine::postgresql), settings);
        const ToolbarBandModel band(model);
        EXPECT_EQ(menu(band.items(), Item::backupMenu)[1], (std::pair<Entry, bool>{Entry::restore, true}));
        std::optional<bool> backup;
        ToolbarBandModel::Screen screen;
        // Only the callback this entry uses is set. The session is still SQLite, so the check goes
        // as far as the request to open the sheet and restores nothing.
        screen.openBackup = [&](bool restore) { backup = restore; };
        band.run(Entry::restore, screen);
        EXPECT_EQ(backup, std::optional<bool>(true));
    }
    // Closed only after the blocks have ended and their models are gone, because they all share
    // this session.
    session->close();
}

TEST(SQLWorkspaceBand, ScreenPlacesTheBandAndGoesCompact)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresWorkspace workspace;
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    loadCatalogAndWait(model);
    SQLWorkspaceView view(model);
    auto *bar = new QWidget;
    // A fixed size makes the toolbar band's left edge predictable: 8 of margin, 300 of bar and 10
    // of gap put it at 318.
    bar->setFixedSize(300, 36);
    view.setConnectionBar(bar);
    view.resize(1000, 600);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Below the band, right of the (absent) sidebar.
    EXPECT_EQ(view.geometry().detail(), QRect(0, TopBand::reservedHeight, 1000, 600 - TopBand::reservedHeight));
    EXPECT_EQ(bar->geometry(), QRect(8, 8, 300, 36));
    ToolbarBand *band = view.toolbarBand();
    EXPECT_EQ(band->geometry().left(), 8 + 300 + 10);
    EXPECT_EQ(band->geometry().top(), 8);
    BandButton *query = band->button(Item::newQuery);
    EXPECT_FALSE(query->isIconOnly());
    EXPECT_EQ(query->shortcutHint(), "Ctrl+T");
    EXPECT_TRUE(band->button(Item::dashboard)->isIconOnly());
    // Measured while the shortcut hint is still shown. The later widths are compared with it, so
    // each narrower form must really take less room and not just report another state.
    const int wide = query->sizeHint().width();

    // Narrower: the hints go first, then the titles.
    view.resize(850, 600);
    // With no sidebar the detail column is as wide as the window, and 850 lies below the 855 at
    // which the whole form gives way. Resizing takes effect through events, hence the wait.
    PELMAR_WAIT_UNTIL(view.isCompactToolbar(), 5000);
    EXPECT_FALSE(query->isIconOnly());
    EXPECT_TRUE(query->shortcutHint().isEmpty());
    const int titled = query->sizeHint().width();
    EXPECT_LT(titled, wide);
    view.resize(600, 600);
    // Waits for the form itself: the toolbar is already compact at 850, so waiting for compact
    // would return before this resize had been handled.
    PELMAR_WAIT_UNTIL(view.bandForm() == TopBandLayout::Form::symbols, 5000);
    EXPECT_TRUE(query->isIconOnly());
    EXPECT_LT(query->sizeHint().width(), titled);
    EXPECT_EQ(query->sizeHint().height(), 30);
    view.resize(880, 600);
    // Waits for the new width, since compact is true before and after. Coming from symbols, 880 is
    // past the 670 that brings the titles back but short of the 886 needed for the whole form, so
    // the toolbar must still be compact. At 900 it no longer is.
    PELMAR_WAIT_UNTIL(view.geometry().detail().width() == 880, 5000);
    EXPECT_TRUE(view.isCompactToolbar());
    view.resize(900, 600);
    PELMAR_WAIT_UNTIL(!view.isCompactToolbar(), 5000);
    EXPECT_FALSE(query->isIconOnly());

    // The hover capsule; the plus button opens a query tab just right of the selected one.
    EXPECT_EQ(query->capsuleOpacity(), 0.0);
    const std::size_t before = model.tabs().size();
    query->click();
    EXPECT_EQ(model.tabs().size(), before + 1);
    // The inspector button flips the stored setting.
    band->button(Item::inspector)->click();
    EXPECT_EQ(workspace.settings.value("workspaceInspector"), std::optional<Json>(Json(true)));
    band->button(Item::inspector)->click();
    EXPECT_EQ(workspace.settings.value("workspaceInspector"), std::optional<Json>(Json(false)));
    // A read-only-independent menu: Backup's entries are built when it opens.
    QMenu *backup = band->button(Item::backupMenu)->menu();
    ASSERT_TRUE(backup);
    // Emitted by hand to fill the menu without popping it up, so that no window has to be opened
    // and dismissed.
    emit backup->aboutToShow();
    EXPECT_EQ(backup->actions().front()->text(), "Backup");
    workspace.session->close();
}

// An administration tab offers its refresh: the Query menu's action and the band's "Aggiorna"
// read the page again.
TEST(SQLWorkspaceBand, AggiornaReadsTheSelectedAdministrationPageAgain)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresWorkspace workspace;
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    loadCatalogAndWait(model);
    SQLWorkspaceView view(model, std::make_shared<QueryTabViewFactory>());
    view.resize(1000, 600);
    view.show();
    // The page loads in the background, and its view may not exist at first. The wait therefore
    // looks the view up again on each try and goes on only when a first load has finished, so that
    // any loading seen later comes from a refresh.
    model.openAdmin("processes");
    AdminView *admin = nullptr;
    PELMAR_WAIT_UNTIL((admin = view.findChild<AdminView *>()) && admin->model()->loadedAt().has_value() &&
                          !admin->model()->isLoading(),
                      10000);
    const WorkspaceActions actions = view.actions();
    ASSERT_TRUE(actions.refresh);
    // Actions that an administration page doesn't support are left empty, and callers have to test
    // an action before calling it.
    EXPECT_FALSE(actions.apply);
    EXPECT_FALSE(actions.toggleFilters);
    actions.refresh();
    // Read at once, with no events handled in between: the refresh must mark the page as loading
    // before it returns. That also keeps a fast reply from slipping past the check.
    EXPECT_TRUE(admin->model()->isLoading());
    // The first refresh has to end before the button is clicked, or the next check would see that
    // load instead of the one the button starts.
    PELMAR_WAIT_UNTIL(!admin->model()->isLoading(), 10000);
    view.toolbarBand()->button(Item::refresh)->click();
    EXPECT_TRUE(admin->model()->isLoading());
    PELMAR_WAIT_UNTIL(!admin->model()->isLoading(), 10000);
    workspace.session->close();
}

// A schema made after the window connected appears once "Aggiorna" is clicked: the band reloads
// the schema list with the objects.
TEST(SQLWorkspaceBand, AggiornaAlsoReadsTheSchemaListAgain)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    PostgresWorkspace workspace({}, PostgresWorkspace::Browsing::superuser);
    ASSERT_TRUE(workspace.model);
    SQLWorkspaceModel &model = *workspace.model;
    loadCatalogAndWait(model);
    SQLWorkspaceView view(model);
    view.resize(1000, 600);
    view.show();
    // The random part keeps runs on the same server from colliding. Lower case matters because
    // PostgreSQL folds unquoted names to lower case, and the listed name is compared exactly. The
    // prefix makes the name start with a letter even when the random part starts with a digit.
    const std::string schema =
        "later_" + QString::fromStdString(Uuid::random().text().substr(0, 8)).toLower().toStdString();
    // Created straight through the browser session and not through the model, which is not told of
    // the change.
    ASSERT_TRUE(workspace.browser->execute("CREATE SCHEMA " + schema, std::nullopt).hasValue());
    // Asks the model for its list on each call, so the same check serves before the click and
    // while waiting after it.
    const auto listed = [&] {
        return std::find(model.schemas().begin(), model.schemas().end(), schema) != model.schemas().end();
    };
    // Shows that the model's list is still the old one; without this the wait below could pass
    // with no reload at all.
    EXPECT_FALSE(listed());
    QTest::mouseClick(view.toolbarBand()->button(Item::refresh), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(listed(), 10000);
    (void)workspace.browser->execute("DROP SCHEMA " + schema, std::nullopt);
    workspace.session->close();
}
