// Scenes of an SQL window's table tab beside its details column: the fields of the selected row
// with one of them edited and a NULL one, and the definition of a view opened from the object
// tree's "Mostra definizione", on a SQLite file built for the scene.
#include <QApplication>
#include <QTemporaryDir>
#include <fstream>

#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/object_tree_model.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/tools/screenshot_scenes.h"
#include "app/database_window/workspace_window.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Opens a whole workspace window on a generated SQLite file and photographs it with an edited row,
// with a new row and with a view's definition. The application model stores the connection, the
// window finds it by id, and the scene then goes down from the window's SQL workspace to its
// selected tab and that tab's table model. Edits are only staged and are discarded before the next
// step. The window is deleted by hand, ahead of the application model.
bool renderRowFieldsView(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    // This has to be in place before the application model asks for its standard files, and, being
    // declared earlier, it is also destroyed after that model.
    const SceneHome sceneHome(home.path());
    AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
    (void)app.settings().set("appearance", dark ? "dark" : "light");
    (void)app.settings().set("workspaceInspector", true);
    (void)app.settings().set("workspaceInspectorPage", "details");
    applyAppearance(dark ? Appearance::dark : Appearance::light);

    // The recursive query makes 60 rows, with i running from 1 to 60. For i = 3 the remainder by 4
    // is 3, so the city is NULL; the balance is 111 / 3 = 37, the date 2024-01-04, and, as 3
    // divides by 3, the note has its two lines.
    const auto made = sqliteShop(
        home.filePath(QStringLiteral("negozio.db")),
        {"CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT NOT NULL, citta TEXT, saldo NUMERIC, "
         "iscritto TEXT, note TEXT)",
         "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 60) "
         "INSERT INTO clienti (nome, citta, saldo, iscritto, note) SELECT 'Cliente ' || printf('%02d', i), "
         "CASE i % 4 WHEN 0 THEN 'Milano' WHEN 1 THEN 'Torino' WHEN 2 THEN 'Bologna' ELSE NULL END, "
         "round((i * 37 % 1000) / 3.0, 2), date('2024-01-01', '+' || i || ' days'), "
         "CASE WHEN i % 3 = 0 THEN 'Paga a 30 giorni,\nfattura elettronica' END FROM s",
         "CREATE VIEW clienti_milano AS\n  SELECT id, nome, saldo\n  FROM clienti\n  WHERE citta = 'Milano'\n  "
         "ORDER BY saldo DESC"});
    if (!made)
        return false;
    const ConnectionProfile &shop = *made;
    // The window is given only the id, so the connection is saved to the library first.
    app.library().saveConnection(shop);

    auto *window = new WorkspaceWindow(app, shop.id, [](WindowKind, const std::optional<Uuid> &) {});
    window->resize(1280, 700);
    window->show();
    SQLWorkspaceModel *sql = nullptr;
    // Each poll assigns the pointer again, and the cast gives null until the SQL workspace exists.
    // After the wait it is either usable or null, which the next line turns into the result.
    waitFor([&] {
        sql = dynamic_cast<SQLWorkspaceModel *>(window->model().engineWorkspace());
        return sql && !sql->tabs().empty() && !sql->isLoadingObjects();
    });
    bool ok = sql != nullptr;
    if (ok) {
        sql->openTable(DBObjectRef{sql->currentSchema(), "clienti", DBObjectKind::table}, false);
        auto *content = dynamic_cast<TableBrowserContent *>(sql->selectedTab()->content.get());
        ok = content != nullptr;
        if (ok) {
            TableBrowserModel &table = content->model();
            waitFor([&] { return table.result().has_value() && !table.isLoading(); });
            // The third row: a NULL city; its balance edited.
            table.setSelection({2});
            // Row 2 and column 3, counted from zero, are the third client's saldo: 37 becomes
            // 1250.00, without being written to the database.
            table.setValue(std::string("1250.00"), 2, 3);
            // The condition never holds, so this is a fixed pause lasting the whole limit of 300,
            // in which the details column can follow the change.
            waitFor([] { return false; }, 300);
            ok &= save(window, folder, QStringLiteral("row-fields-table"), dark);
            table.discardChanges();
            // A new row with one column typed: the others wait under their DEFAULT placeholder.
            table.addRow(std::nullopt);
            const auto &places = table.rowSlots();
            // The position of the new row is searched for by its kind, not assumed to be first or
            // last.
            const int added = static_cast<int>(std::find_if(places.begin(), places.end(), [](const auto &place) {
                                                    return place.kind == TableBrowserModel::Slot::Kind::inserted;
                                                }) - places.begin());
            // Column 1 is nome, the one column without a default that must not be NULL.
            table.setValue(std::string("Cliente nuovo"), added, 1);
            table.setSelection({added});
            waitFor([] { return false; }, 300);
            ok &= save(window, folder, QStringLiteral("row-fields-new-row"), dark);
            // Closing the window would ask about the staged edits.
            table.discardChanges();
        }
        // This tree model is made for a single action, but on the window's own workspace and
        // guard, so the definition opens in the window being photographed.
        ObjectTreeModel tree(*sql, window->model().writeGuard());
        tree.trigger(ObjectAction::showDefinition,
                     DBObject{DBObjectRef{sql->currentSchema(), "clienti_milano", DBObjectKind::view}});
        if (auto *shown = dynamic_cast<TableBrowserContent *>(sql->selectedTab()->content.get()))
            waitFor([&] { return shown->model().definition().has_value(); });
        waitFor([] { return false; }, 300);
        ok &= save(window, folder, QStringLiteral("row-fields-definition"), dark);
    }
    // Gone before the application model it refers to.
    window->close();
    delete window;
    return ok;
}

static SceneRegistration registration(renderRowFieldsView);

} // namespace
