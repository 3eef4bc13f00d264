// Screenshot scenes of result editing: staged edits under a query result, the review sheet, an
// apply that failed in place, and the change-log sheet, on a throwaway SQLite database.
#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>

#include "app/grid/change_log_sheet.h"
#include "app/grid/result_editor.h"
#include "app/grid/review_changes_sheet.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_factories.h"
#include "app/query/query_tab_view.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/tools/screenshot_scenes.h"
#include "app/workspace/write_guard.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using pelmar::screenshots::save;
using pelmar::screenshots::waitFor;

// Drives one editing session on a temporary SQLite file and saves a picture at each stage. Two
// sessions are open on that file, and the scene uses the second to change rows behind the editor's
// back. The query tabs come from a factory that passes the write guard and the settings to each
// query model, whose result editor then feeds the review sheet. The stages build on each other's
// data, so the row values and grid positions have to be followed from the first insert.
// PELMAR_HOME points at the temporary folder meanwhile and is put back after the last picture.
class SceneQueryTabs : public QueryTabFactory {
public:
    SceneQueryTabs(WriteGuard &guard, const SettingsStore &settings) : m_guard(guard), m_settings(settings) {}
    std::unique_ptr<QueryTabContent> make(SQLWorkspaceModel &workspace, const QString &title, const QString &text,
                                          std::optional<Uuid> savedQueryID) override
    {
        // The session and the workspace pointer come from the workspace that asks for the tab, the
        // guard and the settings from the factory; one factory therefore ties all its tabs to a
        // single guard.
        QueryContext context{workspace.session(), &m_guard, &m_settings, {}, &workspace};
        return std::make_unique<QueryModelContent>(std::make_unique<QueryModel>(context, title, text), savedQueryID);
    }

private:
    // Held by reference: the guard and the settings have to outlive the factory and the query
    // models that receive their addresses.
    WriteGuard &m_guard;
    const SettingsStore &m_settings;
};

std::shared_ptr<SQLSession> openFile(const QString &path)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = path.toStdString();
    auto session = SQLiteSession::open(parameters);
    // A failed open becomes a null pointer without its error, so callers have to test the pointer.
    return session ? std::shared_ptr<SQLSession>(std::move(session).value()) : nullptr;
}

bool renderResultEditing(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    // A null array means that the variable was not set, which the last lines need to know in order
    // to unset it again instead of leaving it empty.
    const QByteArray previousHome = qgetenv("PELMAR_HOME");
    qputenv("PELMAR_HOME", home.path().toUtf8());
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    bool ok = true;
    {
        // The settings, sessions, workspaces and sheets all live in this block, so they are
        // destroyed before the environment variable is restored.
        SettingsStore settings((home.path() + "/settings.json").toStdString());
        const QString file = home.path() + "/orders.sqlite";
        // The session opens existing files only: an empty file is a new database.
        {
            QFile created(file);
            (void)created.open(QIODevice::WriteOnly);
        }
        // Both sessions are opened on the same file, which has to exist by now: the first also
        // creates the table, the second later makes the changes from outside.
        auto main = openFile(file);
        auto browser = openFile(file);
        if (!main || !browser) {
            std::fprintf(stderr, "screenshots: result editing: no SQLite session\n");
            return false;
        }
        (void)main->execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer TEXT, status TEXT, total NUMERIC)",
                            std::nullopt);
        (void)main->execute("INSERT INTO orders VALUES (1, 'Rossi', 'aperto', 120.50), (2, 'Bianchi', 'spedito', "
                            "80), (3, 'Verdi', 'aperto', 42.10), (4, 'Neri', 'chiuso', 310), (5, 'Gallo', "
                            "'aperto', 15.90)",
                            std::nullopt);
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Negozio";
        profile.engine = DatabaseEngine::sqlite;
        // The lambda keeps its own copy of the profile and returns it on each call.
        WriteGuard guard(profile, settings, [profile] { return std::optional(profile); });
        SQLWorkspaceModel::Services services;
        // The factory goes into the services before the workspace is built, because the first
        // query tab is taken from the workspace below without being opened here.
        services.queryTabs = std::make_shared<SceneQueryTabs>(guard, settings);
        SQLWorkspaceModel workspace(main, browser, profile, settings, services);
        workspace.setWriteGuard(&guard);
        bool loaded = false;
        workspace.loadCatalog([&] { loaded = true; });
        waitFor([&] { return loaded; });
        // The factory wraps each query model in this content type; content of another type casts
        // to null and ends the scene.
        auto *content = dynamic_cast<QueryModelContent *>(workspace.tabs().front()->content.get());
        if (!content) {
            std::fprintf(stderr, "screenshots: result editing: no query tab\n");
            return false;
        }
        QueryModel &query = content->model();
        query.setEditorText("SELECT id, customer, status, total FROM orders ORDER BY id");
        query.runAll();
        // The lines below need the finished rows as well as the editor of result 0, so the wait
        // covers both.
        waitFor([&] { return !query.isRunning() && query.resultEditor(0); });
        ResultEditor *editor = query.resultEditor(0);
        if (!editor) {
            std::fprintf(stderr, "screenshots: result editing: the result got no editor\n");
            return false;
        }
        ResultGridModel *grid = query.results().front().get();
        // The arguments are value, row and column, counted from zero. Row 0 is order 1: its
        // status, column 2, goes from aperto to spedito and its total, column 3, from 120.50 to
        // 125.00. Row 2 is order 3, whose status becomes chiuso.
        grid->setValue(std::string("spedito"), 0, 2);
        grid->setValue(std::string("125.00"), 0, 3);
        grid->setValue(std::string("chiuso"), 2, 2);

        {
            QueryTabView view(&query);
            view.resize(900, 560);
            ok &= save(&view, folder, QStringLiteral("result-editing-staged"), dark);
        }
        {
            ReviewChangesSheet sheet(*editor);
            ok &= save(&sheet, folder, QStringLiteral("result-editing-review"), dark);
            // Somebody deletes a staged row meanwhile: the apply fails whole and says why.
            (void)browser->execute("DELETE FROM orders WHERE id = 3", std::nullopt);
            sheet.model().apply();
            // apply() is followed by a wait because it can return before the outcome is known; the
            // flag drops on success and on failure alike.
            waitFor([&] { return !sheet.model().isApplying(); });
            ok &= save(&sheet, folder, QStringLiteral("result-editing-apply-error"), dark);
            (void)browser->execute("INSERT INTO orders VALUES (3, 'Verdi', 'aperto', 42.10)", std::nullopt);
            // The failed apply leaves the edits staged. Order 3 is back with the values it had
            // when the query read it, so the same edits can be applied again without being typed
            // anew.
            sheet.model().apply();
            waitFor([&] { return !sheet.model().isApplying(); });
        }
        // Row 4 is order 5, and column 1 its customer, Gallo until now. This edit is applied by
        // itself, apart from the earlier three, and is the one that the undo scene below runs
        // into.
        grid->setValue(std::string("Gallo & figli"), 4, 1);
        {
            ReviewChangesSheet sheet(*editor);
            sheet.model().apply();
            waitFor([&] { return !sheet.model().isApplying(); });
        }
        {
            ChangeLogSheet sheet(workspace);
            ok &= save(&sheet, folder, QStringLiteral("result-editing-change-log"), dark);
            // The edited row changed since: the undo is refused and nothing moves.
            (void)browser->execute("UPDATE orders SET customer = 'Gallo' WHERE id = 5", std::nullopt);
            // No entry is chosen here, so the undo acts on the one the sheet has selected by
            // itself; the refusal depends on that being the change to order 5.
            sheet.model().undoSelected();
            waitFor([&] { return !sheet.model().isUndoing(); });
            ok &= save(&sheet, folder, QStringLiteral("result-editing-undo-refused"), dark);
        }
        {
            // The sessions and the database are the same as before; the profile's new id is what
            // leaves this sheet without entries.
            SQLWorkspaceModel other(
                main, browser,
                [&] {
                    ConnectionProfile fresh = profile;
                    fresh.id = Uuid::random();
                    return fresh;
                }(),
                settings);
            ChangeLogSheet sheet(other);
            ok &= save(&sheet, folder, QStringLiteral("result-editing-change-log-empty"), dark);
        }
        {
            // The same edit on a production connection: the confirmation checkbox holds the apply.
            ConnectionProfile production = profile;
            production.environment = ConnectionEnvironment::production;
            // The lambda copies the profile at this point, so the environment has to be set on the
            // line before, or the guard would be told of a connection that is not in production.
            WriteGuard productionGuard(production, settings, [production] { return std::optional(production); });
            SQLWorkspaceModel::Services productionServices;
            // A second factory is needed because the first one holds a reference to the guard of
            // the ordinary connection.
            productionServices.queryTabs = std::make_shared<SceneQueryTabs>(productionGuard, settings);
            SQLWorkspaceModel productionWorkspace(main, browser, production, settings, productionServices);
            productionWorkspace.setWriteGuard(&productionGuard);
            bool ready = false;
            productionWorkspace.loadCatalog([&] { ready = true; });
            waitFor([&] { return ready; });
            auto *tab = dynamic_cast<QueryModelContent *>(productionWorkspace.tabs().front()->content.get());
            if (tab) {
                QueryModel &productionQuery = tab->model();
                productionQuery.setEditorText("SELECT id, customer, status, total FROM orders ORDER BY id");
                productionQuery.runAll();
                waitFor([&] { return !productionQuery.isRunning() && productionQuery.resultEditor(0); });
                if (ResultEditor *productionEditor = productionQuery.resultEditor(0)) {
                    // Row 1 is order 2, Bianchi's; its new status stays staged and is never
                    // applied.
                    productionQuery.results().front()->setValue(std::string("rimborsato"), 1, 2);
                    ReviewChangesSheet sheet(*productionEditor);
                    ok &= save(&sheet, folder, QStringLiteral("result-editing-review-production"), dark);
                }
            }
        }
        // The three workspaces share these two sessions, so they are closed only after the last
        // sheet is gone.
        main->close();
        browser->close();
    }
    if (previousHome.isNull())
        qunsetenv("PELMAR_HOME");
    else
        qputenv("PELMAR_HOME", previousHome);
    return ok;
}

static pelmar::screenshots::SceneRegistration registration(renderResultEditing);

} // namespace
