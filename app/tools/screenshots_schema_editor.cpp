// Screenshot scenes of the structure editor over the "Negozio" SQLite file: the columns of an
// existing table with a new column and a renamed one, its indexes, its foreign keys, the SQL of
// the rebuild that the edits plan, and a new table whose name is still missing.
#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>

#include "app/schema/schema_editor_model.h"
#include "app/schema/schema_editor_sheet.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/tools/screenshot_scenes.h"
#include "app/workspace/write_guard.h"
#include "core/settings/settings_store.h"
#include "core/session/sql_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Loads a small two-table database into a workspace and photographs the structure editor while its
// edits are only planned. A first sheet goes through its pages on one model, so the later pages
// build on the edits made before them; a second sheet with an empty target starts a new table.
// Nothing is applied, so the tables stay as they were created.
bool renderSchemaEditor(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    const auto shop = sqliteShop(
        home.filePath("negozio.sqlite"),
        {"CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT NOT NULL, citta TEXT)",
         "CREATE TABLE ordini (id INTEGER PRIMARY KEY AUTOINCREMENT, cliente INTEGER NOT NULL REFERENCES "
         "clienti(id) ON DELETE CASCADE, totale NUMERIC DEFAULT 0, stato TEXT DEFAULT 'aperto', creato TEXT)",
         "CREATE INDEX idx_ordini_cliente ON ordini (cliente)",
         "CREATE UNIQUE INDEX idx_ordini_creato ON ordini (creato, cliente)"});
    if (!shop)
        return false;
    const std::shared_ptr<SQLSession> session = openShop(*shop);
    if (!session)
        return false;
    SettingsStore settings(std::filesystem::path(home.path().toStdString()) / "settings.json");
    // The guard is declared before the workspace that receives its address, so it is destroyed
    // after it.
    WriteGuard guard(*shop, settings);
    SQLWorkspaceModel workspace(session, session, *shop, settings);
    workspace.setWriteGuard(&guard);
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    waitFor([&] { return loaded; });

    bool ok = true;
    {
        // main is the name SQLite gives to the schema of the opened database file.
        SchemaEditorSheet sheet(workspace, SchemaEditorTarget{DBObjectRef{std::string("main"), "ordini", DBObjectKind::table}});
        SchemaEditorModel &model = *sheet.model();
        waitFor([&] { return !model.isLoading(); });
        // This is a copy, so its ids stay at hand while the design changes. Counted from zero,
        // columns[4] is creato and columns[2] is totale; the edits address columns by id, not by
        // position.
        const auto columns = model.design().columns;
        model.setColumnName(columns[4].id, QStringLiteral("creato_il"));
        // SQLite has no ALTER TABLE form that changes a column's type, so this edit calls for a
        // rebuild of the table.
        model.setColumnType(columns[2].id, QStringLiteral("REAL"));
        model.addColumn();
        // The design is read again because the copy above lacks the column just added, which is
        // the last one.
        model.setColumnName(model.design().columns.back().id, QStringLiteral("note"));
        ok &= save(&sheet, folder, QStringLiteral("schema-editor-columns"), dark);
        model.setPage(SchemaEditorPage::indexes);
        model.addIndex();
        ok &= save(&sheet, folder, QStringLiteral("schema-editor-indexes"), dark);
        model.setPage(SchemaEditorPage::keys);
        ok &= save(&sheet, folder, QStringLiteral("schema-editor-keys"), dark);
        // This page comes last so that its statements are planned from the edits above.
        model.setPage(SchemaEditorPage::sql);
        ok &= save(&sheet, folder, QStringLiteral("schema-editor-sql"), dark);
    }
    {
        SchemaEditorSheet sheet(workspace, SchemaEditorTarget{});
        waitFor([&] { return !sheet.model()->isLoading(); });
        // The new table gets a column but no name, which is the state the picture is about.
        sheet.model()->addColumn();
        ok &= save(&sheet, folder, QStringLiteral("schema-editor-new-table"), dark);
    }
    return ok;
}

SceneRegistration registration(renderSchemaEditor);

} // namespace
