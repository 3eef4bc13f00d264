// Screenshot scenes of the table tab: data, filters, staged edits and their review, an applied
// change with its undo button, structure, definition, the strip at three widths and the strip with
// staged edits in narrow tabs, on a SQLite file built for the scene.
#include <QApplication>
#include <QTemporaryDir>
#include <cstdio>

#include "app/grid/review_changes_sheet.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_toolbar.h"
#include "app/table_browser/table_browser_view.h"
#include "app/tools/screenshot_scenes.h"
#include "app/workspace/write_guard.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Fills a small SQLite shop and takes one table tab through its states, saving a picture after
// each. The helper below runs one statement, prints a failure with its SQL to stderr and returns
// false, which ends the scene before any view exists. After that a single model and view are
// reused, so order matters: filters are cleared before rows are edited by position, and staged
// edits are discarded before one is applied. Loads report through callbacks that set a flag, and
// the code waits on that flag before saving.
bool run(SQLSession &session, const std::string &sql)
{
    auto result = session.execute(sql, std::nullopt);
    if (!result)
        std::fprintf(stderr, "screenshots: %s: %s\n", sql.c_str(), errorMessage(result.error()).c_str());
    return result.hasValue();
}

bool renderTableBrowser(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    // Declared before the settings, session and models, so the folder outlives them: locals are
    // destroyed in reverse order.
    QTemporaryDir scratch;
    // The change log of the applied change goes to the scene's own folder.
    const SceneHome sceneHome(scratch.path());
    SettingsStore settings((scratch.path() + "/settings.json").toStdString());
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = (scratch.path() + "/negozio.db").toStdString();
    { std::FILE *file = std::fopen(parameters.filePath->c_str(), "w"); if (file) std::fclose(file); }
    // The file was just created empty; SQLite takes a zero-length file as a new, empty database.
    auto opened = SQLiteSession::open(parameters);
    if (!opened)
        return false;
    std::shared_ptr<SQLSession> session = *opened;
    // The column order matters below, where edits address cells by number: id is 0, nome 1, citta
    // 2. Each later statement runs even if an earlier one failed, so stderr lists all the
    // failures.
    bool ok = run(*session, "CREATE TABLE clienti (id INTEGER PRIMARY KEY AUTOINCREMENT, nome TEXT NOT NULL, "
                            "citta TEXT, saldo NUMERIC DEFAULT 0, iscritto TEXT, note TEXT)");
    ok &= run(*session, "CREATE INDEX clienti_citta ON clienti (citta)");
    ok &= run(*session, "CREATE UNIQUE INDEX clienti_nome ON clienti (nome)");
    ok &= run(*session, "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente INTEGER REFERENCES clienti (id) ON "
                        "DELETE CASCADE, totale NUMERIC)");
    // Generates customers 1 to 1200. For i = 7 the row is 'Cliente 0007', Bologna (7 % 5 = 2),
    // saldo 86.33 (259 / 3.0), 2024-01-08 and 'cliente storico'; for i = 4 both citta and note are
    // NULL. The padded numbers keep the names distinct, as the unique index requires.
    ok &= run(*session,
              "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1200) "
              "INSERT INTO clienti (nome, citta, saldo, iscritto, note) SELECT "
              "'Cliente ' || printf('%04d', i), "
              "CASE i % 5 WHEN 0 THEN 'Milano' WHEN 1 THEN 'Torino' WHEN 2 THEN 'Bologna' WHEN 3 THEN 'Napoli' ELSE "
              "NULL END, round((i * 37 % 1000) / 3.0, 2), date('2024-01-01', '+' || i || ' days'), "
              "CASE WHEN i % 7 = 0 THEN 'cliente storico' END FROM s");
    if (!ok)
        return false;
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Negozio";
    profile.engine = DatabaseEngine::sqlite;
    SQLWorkspaceModel workspace(session, session, profile, settings);
    WriteGuard guard(profile, settings);
    workspace.setWriteGuard(&guard);
    TableBrowserModel model(DBObjectRef{"main", "clienti", DBObjectKind::table}, workspace, &guard, 300);
    // The callback does nothing here; the review sheet is built directly further down.
    TableBrowserView view(model, &settings, [](StagedChanges &, QWidget *) {});
    view.resize(1100, 560);
    bool loaded = false;
    model.load([&] { loaded = true; });
    waitFor([&] { return loaded; });
    ok &= save(&view, folder, QStringLiteral("tablebrowser-data"), dark);

    for (int width : {1100, 760, 520}) {
        view.resize(width, 560);
        // Delivers the pending layout events of the new width before the picture is taken.
        QApplication::processEvents();
        ok &= save(&view, folder, QStringLiteral("tablebrowser-toolbar-%1").arg(width), dark);
    }
    view.resize(1100, 560);

    model.setFilters({FilterRule("citta", FilterOperator::equals, "Milano"),
                      FilterRule("saldo", FilterOperator::greater, "100"),
                      FilterRule("note", FilterOperator::isNull, "", false)});
    // Dates are stored as year-month-day text, so comparing them as text also orders them by time.
    // Customer 155, for example, meets this with 2024-06-04, and is in Milano with a saldo of 245.
    model.setRawWhere("iscritto >= '2024-06-01'");
    model.setShowFilters(true);
    loaded = false;
    model.applyFilters([&] { loaded = true; });
    waitFor([&] { return loaded; });
    ok &= save(&view, folder, QStringLiteral("tablebrowser-filters"), dark);

    // The edits below address rows by position, so the unfiltered result has to be back first.
    model.setFilters({});
    model.setRawWhere("");
    model.setShowFilters(false);
    loaded = false;
    model.applyFilters([&] { loaded = true; });
    waitFor([&] { return loaded; });
    // The arguments are the value, the row and the column, both counted from 0: this renames the
    // second row's customer.
    model.setValue("Bottega Rossi", 1, 1);
    model.setValue(std::nullopt, 3, 2);
    model.deleteRows({5, 6});
    // The new row goes in after the selected row 8, which is why the next two edits address it as
    // row 9.
    model.setSelection({8});
    model.addRow(std::nullopt);
    model.setValue("Nuovo cliente", 9, 1);
    model.setValue("Firenze", 9, 2);
    // Row 4 has no staged change, so the selection does not cover one in the pictures.
    model.setSelection({4});
    ok &= save(&view, folder, QStringLiteral("tablebrowser-staged"), dark);
    // The strip with staged changes in narrower tabs: an 800 px window's and a side-by-side half.
    for (int width : {700, 550, 288}) {
        view.resize(width, 560);
        QApplication::processEvents();
        ok &= save(&view, folder, QStringLiteral("tablebrowser-staged-%1").arg(width), dark);
    }
    view.resize(1100, 560);
    {
        // The sheet works on the model's staged changes, so its block ends before they are
        // discarded.
        ReviewChangesSheet sheet(model, &view);
        ok &= save(&sheet, folder, QStringLiteral("tablebrowser-review"), dark);
    }
    // Otherwise apply() below would write these edits together with the single one meant for the
    // next scene.
    model.discardChanges();

    // One applied edit: the strip offers to undo it through the change log.
    model.setValue("Cliente 0001 (VIP)", 0, 1);
    bool applied = false;
    model.apply([&](std::optional<Error>) { applied = true; });
    waitFor([&] { return applied && !model.isLoading(); });
    // The undo offer depends on the recorded change, so it is awaited separately from the end of
    // the apply and reload.
    waitFor([&] { return model.lastChange().has_value(); });
    view.resize(1300, 560);
    view.toolbar()->refresh();
    ok &= save(&view, folder, QStringLiteral("tablebrowser-applied"), dark);
    view.resize(1100, 560);

    // Sets the message directly; no failing query is run. It is cleared again after the picture so
    // the next scenes do not show it.
    model.setError(QStringLiteral("no such column: saldoo"));
    ok &= save(&view, folder, QStringLiteral("tablebrowser-error"), dark);
    model.setError(std::nullopt);

    model.setMode(TableBrowserModel::Mode::structure);
    // The structure is an empty optional until its load finishes.
    waitFor([&] { return model.structure().has_value(); });
    ok &= save(&view, folder, QStringLiteral("tablebrowser-structure"), dark);
    model.setMode(TableBrowserModel::Mode::definition);
    waitFor([&] { return model.definition().has_value(); });
    ok &= save(&view, folder, QStringLiteral("tablebrowser-definition"), dark);

    // Related table: foreign keys in the structure.
    TableBrowserModel orders(DBObjectRef{"main", "ordini", DBObjectKind::table}, workspace, &guard, 300);
    TableBrowserView ordersView(orders, &settings);
    ordersView.resize(900, 420);
    orders.setInitialMode(TableBrowserModel::Mode::structure);
    // The flag is still true from the earlier loads; without the reset the wait would end at once.
    loaded = false;
    orders.load([&] { loaded = true; });
    waitFor([&] { return loaded; });
    ok &= save(&ordersView, folder, QStringLiteral("tablebrowser-structure-keys"), dark);
    return ok;
}

// Constructed during static initialisation, which registers the scene without an explicit call.
SceneRegistration registration(renderTableBrowser);

} // namespace
