// Names from outside (servers, logins, connections, tables, columns, folders, CSV headers) as the
// library and database windows show them in menus, buttons, tabs and labels: spelt as they are,
// an "&" never a key, markup never read.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/library/connection_grid_view.h"
#include "app/library/library_window.h"
#include "app/query_library/saved_queries_model.h"
#include "app/query_library/saved_queries_panel.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "app/kit/plain_text.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/database_window/top_band.h"
#include "app/table_browser/table_browser_toolbar.h"
#include "app/transfer/import_csv_sheet.h"
#include "app/database_window/workspace_window.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/popup_menus.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sqlite_file.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using test::readMenu;
using test::shownText;
using test::shownTitles;
namespace fs = std::filesystem;

// One place a user reads names: how to bring it up and read what it shows, and what must be there.
struct ShownNames {
    const char *where;
    // Called when expectShown reaches the case, not when the list is built, so it works on the
    // window as the cases before it left it.
    std::function<QStringList()> read;
    // Each name must be one whole entry of what was read; further entries and their order do not
    // matter.
    QStringList expected;
};

// A missing name is a non-fatal failure, so the remaining cases still run. The comparison is on
// whole strings: an entry that came out as "Sito && Blog" or "Sito Blog" does not count as "Sito &
// Blog", and the failure prints all that was shown.
void expectShown(const std::vector<ShownNames> &cases)
{
    for (const ShownNames &c : cases) {
        // Names the place in failures raised inside read as well, such as the one clickMenu
        // reports for a button that is not shown.
        SCOPED_TRACE(c.where);
        const QStringList shown = c.read();
        for (const QString &name : c.expected)
            EXPECT_TRUE(shown.contains(name)) << name.toStdString() << " not in: " << shown.join(" | ").toStdString();
    }
}

// Takes a point in the viewport's own coordinates, the same ones cardRect, tileRect and
// visualItemRect are used with below. The event is sent from inside the function given to
// readMenu, so the menu comes up while readMenu is in charge of it.
QStringList rightClickMenu(QWidget *viewport, const QPoint &at)
{
    return shownTitles(readMenu([viewport, at] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
    }));
}

// Waits up to five seconds for the button. A null or hidden one gives a failure and an empty list,
// so the caller's expected names are then reported missing too.
QStringList clickMenu(QToolButton *button)
{
    // The null test comes first, so the waiting lambda never looks through a null pointer.
    EXPECT_TRUE(button && QTest::qWaitFor([button] { return button->isVisible(); }, 5000)) << "the button is not shown";
    // The expectation above does not return, and an ASSERT cannot be used in a function that
    // returns a value, so the click needs its own guard.
    if (!button || !button->isVisible())
        return {};
    return shownTitles(readMenu([button] { QTest::mouseClick(button, Qt::LeftButton); }));
}

struct AppFixture : ::testing::Test {
    // Members are built in this order and destroyed in reverse: root needs home, app needs root,
    // and app is gone before the directory is removed.
    QTemporaryDir home;
    fs::path root = home.path().toStdString();
    std::unique_ptr<AppModel> app = std::make_unique<AppModel>(
        AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
        Keychain(std::make_shared<InMemorySecretStore>()));
};

// The library: the section picker, the server section's empty-space menu with its logins, a
// connection's card menu, a login tile's menu, the server inspector's login rows and its note.
TEST_F(AppFixture, TheLibraryShowsServerLoginAndConnectionNamesAsSpelt)
{
    SSHHostProfile server;
    server.id = Uuid::random();
    server.name = "Sito & Blog";
    server.hostname = "127.0.0.1";
    server.port = 1; // nothing listens
    server.username = "nobody";
    SSHFileAccess deploy;
    deploy.id = Uuid::random();
    // The name carries markup and "&", the username only "&". The section's menu shows the
    // username, while the inspector's row shows both.
    deploy.name = "<b>Deploy</b> & co";
    deploy.username = "dep&loy";
    server.fileAccesses = {deploy};
    app->library().saveHost(server);
    ConnectionProfile shop;
    shop.id = Uuid::random();
    shop.name = "Negozio & <b>x</b>";
    shop.host = "10.0.0.5";
    // Ties the connection to the server, so its card is found in that server's section below.
    shop.sshHostID = server.id;
    app->library().saveConnection(shop);

    AppEvents events;
    LibraryWindow window(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
    window.resize(1280, 760);
    window.show();
    // Later cases compute click points from the grid's geometry, which is settled only once the
    // window has been shown and laid out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto *connections = window.findChild<ConnectionGridView *>(QStringLiteral("library.connections"));
    ASSERT_TRUE(connections);
    // Each case that needs the server's section calls this itself rather than trusting the case
    // before it. The wait ends when the grid is visible and lists something, since positions read
    // earlier could belong to an empty grid.
    const auto inServerSection = [&] {
        window.model().setSection(LibrarySection::ofHost(server.id));
        EXPECT_TRUE(QTest::qWaitFor([&] { return connections->isVisible() && !connections->shownIds().empty(); }, 5000));
    };

    expectShown({
        {"section picker",
         [&] {
             // The picker is read with the sidebar toggled; the second trigger below toggles it
             // back, so the following cases find the window as it was.
             window.findChild<QAction *>(QStringLiteral("library.toggleSidebar"))->trigger();
             const QStringList shown = clickMenu(window.findChild<QToolButton *>(QStringLiteral("library.sectionPicker")));
             window.findChild<QAction *>(QStringLiteral("library.toggleSidebar"))->trigger();
             return shown;
         },
         {"Sito & Blog"}},
        {"empty space of the server's section",
         [&] {
             inServerSection();
             // Eight pixels in from the bottom right corner: with one connection and one login in
             // the section, that corner holds neither a card nor a tile. More items in the fixture
             // could cover it and bring up a different menu.
             return rightClickMenu(connections->viewport(),
                                   QPoint(connections->viewport()->width() - 8, connections->viewport()->height() - 8));
         },
         {"Nuovo database su Sito & Blog", "SFTP: dep&loy"}},
        {"connection card",
         [&] {
             inServerSection();
             const auto ids = connections->shownIds();
             const auto found = std::find(ids.begin(), ids.end(), shop.id);
             EXPECT_NE(found, ids.end());
             // Stops before the past-the-end iterator is turned into an index. The type is spelt
             // out so that both returns of the lambda agree.
             if (found == ids.end())
                 return QStringList();
             // A card's index is its connection's place in shownIds, so the first id gives
             // cardRect(0).
             return rightClickMenu(connections->viewport(), connections->cardRect(std::size_t(found - ids.begin())).center());
         },
         {"Apri", "Modifica", "Accedi via SFTP"}},
        {"login tile",
         [&] {
             inServerSection();
             // The server has a single login, so tile 0 is the one named above.
             return rightClickMenu(connections->viewport(), connections->tileRect(0).center());
         },
         {"Apri", "Modifica utente SFTP"}},
        {"server inspector's login rows",
         [&] {
             window.model().setSection(LibrarySection::of(LibrarySection::Kind::servers));
             // Selection follows the section change, so that the server is selected in the section
             // that lists servers and the inspector shows its login rows.
             window.model().setSelection({server.id});
             QStringList shown;
             // With no row found the list stays empty and the case fails on the expected name.
             // That text is the login's name, two spaces and its username.
             for (QPushButton *row : window.findChildren<QPushButton *>(QStringLiteral("library.inspectorAccessRow")))
                 shown << shownText(row->text());
             return shown;
         },
         {"<b>Deploy</b> & co  dep&loy"}},
    });

    // The inspector's note, whatever it names, is read as text.
    window.model().setSelection({});
    // A QLabel left at its default format guesses whether its text is markup, and would draw a
    // name with bold tags in bold. Checking the format covers whatever the note says, not just the
    // words it holds now.
    auto *note = window.findChild<QLabel *>(QStringLiteral("library.inspectorNote"));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
}

// A database window on a SQLite file whose table and columns carry "&" and markup: the tab, the
// band's menus, the transfer menu, the table's columns menu, and the CSV import's column names.
TEST_F(AppFixture, TheDatabaseWindowShowsTableAndColumnNamesAsSpelt)
{
    ConnectionProfile profile;
    profile.name = "Negozio & <b>x</b>";
    profile.engine = DatabaseEngine::sqlite;
    profile.filePath = (root / "negozio.db").string();
    // The double quotes make SQL take the names literally, with their spaces, "&" and angle
    // brackets.
    ASSERT_TRUE(test::makeSQLiteFile(*profile.filePath,
                                     "CREATE TABLE \"Sito & Blog\" (id INTEGER PRIMARY KEY, \"a&b\" TEXT, \"<b>x</b>\" TEXT);"));
    app->library().saveConnection(profile);
    const std::string csv = (root / "righe & <i>x.csv").string();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the import reads it. The header repeats two of the table's column names, and one value
    // carries markup as well.
    std::ofstream(csv, std::ios::binary) << "a&b,<b>x</b>\n1,<i>uno</i>\n";

    WorkspaceWindow window(*app, profile.id, [](WindowKind, const std::optional<Uuid> &) {});
    window.resize(1500, 760);
    window.show();
    SQLWorkspaceModel *sql = nullptr;
    // The pointer is assigned inside the condition, so every try looks again, and the && order
    // keeps objects() from being called while it is still null.
    PELMAR_WAIT_UNTIL((sql = dynamic_cast<SQLWorkspaceModel *>(window.model().engineWorkspace())) &&
                          window.findChild<ToolbarBand *>() && !sql->objects().empty(),
                      15000);
    // The table is opened through the reference the workspace listed, found by its exact name.
    for (const DBObject &object : sql->objects())
        if (object.ref.name == "Sito & Blog")
            sql->openTable(object.ref, false);
    // The toolbar does not exist until the table's view is built, and its columns button cannot be
    // clicked before it is visible.
    PELMAR_WAIT_UNTIL(window.findChild<TableBrowserToolbar *>() && window.findChild<TableBrowserToolbar *>()->isVisible(),
                      10000);
    auto *band = window.findChild<ToolbarBand *>();
    ASSERT_TRUE(band);

    expectShown({
        {"tab bar",
         [&] {
             // Tabs are gathered from every tab bar in the window, so the case does not depend on
             // which one holds the table. The raw label goes through shownText to get what the
             // user reads.
             QStringList shown;
             for (QTabBar *bar : window.findChildren<QTabBar *>())
                 for (int i = 0; i < bar->count(); ++i)
                     shown << shownText(bar->tabText(i));
             return shown;
         },
         {"Sito & Blog"}},
        {"band's structure menu", [&] { return clickMenu(band->button(BandItem::Action::structureMenu)); },
         {"Modifica struttura di «Sito & Blog»"}},
        {"band's backup menu", [&] { return clickMenu(band->button(BandItem::Action::backupMenu)); },
         {"Importa CSV in «Sito & Blog»"}},
        {"table's columns menu",
         [&] { return clickMenu(window.findChild<QToolButton *>(QStringLiteral("tableBrowser.columns"))); },
         {"id", "a&b", "<b>x</b>"}},
    });

    // The CSV import chosen from the band's Backup menu: the file's column names and values as written.
    readMenu([&] { QTest::mouseClick(band->button(BandItem::Action::backupMenu), Qt::LeftButton); },
             mnemonicSafe(QStringLiteral("Importa CSV in «Sito & Blog»")));
    // The menu entry was named by its mnemonicSafe form, the one the menu holds; the sheet it
    // opens is looked for until it appears.
    ImportCSVSheet *sheet = nullptr;
    PELMAR_WAIT_UNTIL((sheet = window.findChild<ImportCSVSheet *>()), 5000);
    // Answers the request for a file without a dialog. It refers to csv, which is declared before
    // the window and so outlives the sheet.
    sheet->askFile = [&csv]() -> std::optional<std::string> { return csv; };
    PELMAR_WAIT_UNTIL(sheet->model().document().has_value(), 10000);
    QStringList names, samples;
    // Without at least one label the loops below would pass having checked nothing.
    PELMAR_WAIT_UNTIL(!sheet->findChildren<QLabel *>(QStringLiteral("import.columnName")).isEmpty(), 5000);
    for (QLabel *label : sheet->findChildren<QLabel *>(QStringLiteral("import.columnName"))) {
        // Plain text format means text() is exactly what is drawn, so the names are compared as
        // they are, without shownText.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        names << label->text();
    }
    for (QLabel *label : sheet->findChildren<QLabel *>(QStringLiteral("import.sample")))
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    EXPECT_TRUE(names.contains("a&b")) << names.join(" | ").toStdString();
    EXPECT_TRUE(names.contains("<b>x</b>")) << names.join(" | ").toStdString();
    sheet->close();
}

// The saved queries' menu: "Sposta in" lists the folders by name.
TEST_F(AppFixture, TheSavedQueriesMenuShowsFolderNamesAsSpelt)
{
    // No connection is saved under this id; the query store and the model work from the id alone.
    const Uuid connection = Uuid::random();
    const SavedQueryFolder folder{Uuid::random(), std::nullopt, "Sito & <b>Blog</b>"};
    ASSERT_TRUE(app->queryLibrary()->saveFolder(folder));
    const Timestamp now = Timestamp::now();
    // The first nullopt is the query's folder: it lies in none, and so becomes a top-level item
    // beside the folder.
    ASSERT_TRUE(app->queryLibrary()->save(
        SavedQuery{Uuid::random(), std::nullopt, "Ordini & resi", "SELECT 1", connection, std::nullopt, "sqlite", now, now}));
    SavedQueriesModel model(*app, connection, "");
    SavedQueriesPanel panel(model, nullptr);
    panel.resize(360, 480);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QTreeWidget *tree = panel.tree();
    // The folder and the query, neither inside the other; the tree fills some time after the model
    // is made.
    PELMAR_WAIT_UNTIL(tree->topLevelItemCount() == 2, 5000);
    QTreeWidgetItem *query = nullptr;
    // Found by its text, so the test does not depend on whether folders or queries come first.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == "Ordini & resi")
            query = tree->topLevelItem(i);
    ASSERT_TRUE(query);

    // An entry of a submenu is read as its parent's title, "›" and its own title, which checks the
    // folder's name as a whole.
    expectShown({
        {"query row", [&] { return rightClickMenu(tree->viewport(), tree->visualItemRect(query).center()); },
         {"Sposta in", "Sposta in › Nessuna cartella", "Sposta in › Sito & <b>Blog</b>"}},
    });
}

} // namespace
