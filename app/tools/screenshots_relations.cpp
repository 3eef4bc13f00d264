// Screenshot scene of the relations designer over the "Negozio" SQLite file: its tables as cards
// in the automatic arrangement with their foreign keys drawn as links.
#include <QApplication>
#include <QTemporaryDir>

#include "app/relations/relations_model.h"
#include "app/relations/relations_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/tools/screenshot_scenes.h"
#include "core/settings/settings_store.h"
#include "core/session/sql_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

bool renderRelations(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    const auto shop = sqliteShop(
        home.filePath("negozio.sqlite"),
        {"CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT NOT NULL, citta TEXT)",
         "CREATE TABLE prodotti (id INTEGER PRIMARY KEY, nome TEXT NOT NULL, prezzo NUMERIC)",
         "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente INTEGER NOT NULL REFERENCES clienti(id) ON "
         "DELETE CASCADE, totale NUMERIC, creato TEXT)",
         "CREATE TABLE righe (ordine INTEGER REFERENCES ordini(id), prodotto INTEGER REFERENCES prodotti(id), "
         "quantita INTEGER, PRIMARY KEY (ordine, prodotto))",
         "CREATE TABLE profili (cliente INTEGER PRIMARY KEY REFERENCES clienti(id), nota TEXT)",
         "CREATE TABLE registro (id INTEGER PRIMARY KEY, evento TEXT)"});
    if (!shop)
        return false;
    const std::shared_ptr<SQLSession> session = openShop(*shop);
    if (!session)
        return false;
    SettingsStore settings(std::filesystem::path(home.path().toStdString()) / "settings.json");
    SQLWorkspaceModel workspace(session, session, *shop, settings);
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    waitFor([&] { return loaded; });

    RelationsModel model(workspace);
    RelationsView view(model);
    view.resize(1000, 640);
    view.show();
    waitFor([&] { return !model.isLoading() && model.tables().size() == 6; });
    return save(&view, folder, QStringLiteral("relations-canvas"), dark);
}

SceneRegistration registration(renderRelations);

} // namespace
