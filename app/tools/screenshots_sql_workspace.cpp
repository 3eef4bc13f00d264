// The SQL workspace's scenes: a connected SQLite window with several tabs (two pinned ones drawn as
// their symbols, a preview in italics, query texts), its top band at a wide, a middle and a
// compact width and beside the open inspector at 1280 and 1000 px, two query tabs side by side,
// and a table tab with staged changes in an 800 px window, alone and beside a query.
#include <QApplication>
#include <QTemporaryDir>
#include <fstream>

#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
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

bool renderSQLWorkspace(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
    (void)app.settings().set("appearance", dark ? "dark" : "light");
    applyAppearance(dark ? Appearance::dark : Appearance::light);

    const auto made =
        sqliteShop(home.filePath(QStringLiteral("negozio.db")),
                   {"CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT, citta TEXT)",
                    "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente_id INTEGER, totale REAL)",
                    "CREATE TABLE prodotti (id INTEGER PRIMARY KEY, nome TEXT, prezzo REAL)",
                    "CREATE VIEW ordini_grandi AS SELECT * FROM ordini WHERE totale > 100",
                    "INSERT INTO ordini (cliente_id, totale) VALUES (1, 120.5), (2, 48), (1, 310), (3, 15.9)"});
    if (!made)
        return false;
    const ConnectionProfile &shop = *made;
    app.library().saveConnection(shop);

    auto *window = new WorkspaceWindow(app, shop.id, [](WindowKind, const std::optional<Uuid> &) {});
    window->resize(1200, 680);
    window->show();
    SQLWorkspaceModel *sql = nullptr;
    waitFor([&] {
        sql = dynamic_cast<SQLWorkspaceModel *>(window->model().engineWorkspace());
        return sql && !sql->tabs().empty() && !sql->isLoadingObjects();
    });
    if (!sql) {
        window->close();
        delete window;
        return false;
    }
    sql->openQuery(QStringLiteral("SELECT c.nome, sum(o.totale) AS speso\nFROM clienti c\nJOIN ordini o ON o.cliente_id = "
                                  "c.id\nGROUP BY c.nome\nORDER BY speso DESC;"),
                   QStringLiteral("Migliori clienti"));
    sql->setPinned(*sql->selectedTabID(), true);
    sql->openSelectQuery(DBObjectRef{sql->currentSchema(), "prodotti", DBObjectKind::table});
    sql->openTable(DBObjectRef{sql->currentSchema(), "ordini", DBObjectKind::table}, false);
    sql->setPinned(*sql->selectedTabID(), true);
    sql->openTable(DBObjectRef{sql->currentSchema(), "ordini_grandi", DBObjectKind::view}, true);
    sql->selectTab(sql->tabs()[2]->id);
    bool ok = true;
    waitFor([] { return false; }, 300);
    ok &= save(window, folder, QStringLiteral("sql-workspace-tabs"), dark);
    for (const int width : {1200, 870, 720}) {
        window->resize(width, 680);
        waitFor([] { return false; }, 200);
        ok &= save(window, folder, QStringLiteral("sql-workspace-band-%1").arg(width), dark);
    }
    // The inspector open beside the band at the default width, where the labelled items keep their
    // titles, and narrower, where every item shows its symbol alone.
    (void)app.settings().set("workspaceInspector", true);
    for (const int width : {1280, 1000}) {
        window->resize(width, 800);
        waitFor([] { return false; }, 300);
        ok &= save(window, folder, QStringLiteral("sql-workspace-inspector-%1").arg(width), dark);
    }
    (void)app.settings().set("workspaceInspector", false);
    // A query beside another one.
    window->resize(1200, 680);
    sql->selectTab(sql->tabs()[0]->id);
    sql->openInSplit(sql->tabs()[1]->id);
    waitFor([] { return false; }, 300);
    ok &= save(window, folder, QStringLiteral("sql-workspace-split"), dark);
    // A table tab with staged changes in an 800 px window, alone and beside a query.
    sql->endSplit();
    Uuid tableTab = sql->tabs()[0]->id;
    TableBrowserModel *orders = nullptr;
    for (const auto &tab : sql->tabs())
        if (auto *content = dynamic_cast<TableBrowserContent *>(tab->content.get());
            content && content->model().ref().name == "ordini") {
            tableTab = tab->id;
            orders = &content->model();
        }
    sql->selectTab(tableTab);
    if (orders) {
        TableBrowserModel &table = *orders;
        waitFor([&] { return table.result().has_value() && !table.isLoading() && table.isEditable(); });
        table.setValue("99", 0, 2);
        table.deleteRows({1});
        table.setSelection({2});
    }
    window->resize(800, 680);
    waitFor([] { return false; }, 300);
    ok &= save(window, folder, QStringLiteral("sql-workspace-table-staged-800"), dark);
    for (const auto &tab : sql->tabs())
        if (tab->id != tableTab && !dynamic_cast<TableBrowserContent *>(tab->content.get())) {
            sql->openInSplit(tab->id);
            break;
        }
    sql->selectTab(tableTab);
    waitFor([] { return false; }, 300);
    ok &= save(window, folder, QStringLiteral("sql-workspace-table-split-800"), dark);
    // Gone before the application model it refers to.
    window->close();
    delete window;
    return ok;
}

static SceneRegistration registration(renderSQLWorkspace);

} // namespace
