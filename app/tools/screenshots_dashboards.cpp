// The dashboard's scenes: a tab with a panel of every kind, the same tab telling of a damaged
// file moved aside, one card enlarged, and the panel editor after a passed trial.
#include <QApplication>
#include <QTemporaryDir>

#include <fstream>

#include "app/dashboards/dashboard_tab_content.h"
#include "app/dashboards/dashboard_view.h"
#include "app/dashboards/panel_editor_sheet.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "app/tools/screenshot_scenes.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Fills a dashboard with panels over a small SQLite table and photographs it in several states.
// The panels are saved to the dashboard file under the shop's id before the workspace opens, and
// the model then reads them from there. A single model and view pass through the scenes in order,
// each scene undoing its state before the next. The application's support folder points to a
// temporary directory for the duration.
DashboardPanel scenePanel(const char *title, PanelKind kind, const char *sql, std::optional<PanelColor> color)
{
    DashboardPanel panel;
    panel.title = title;
    panel.kind = kind;
    panel.sql = sql;
    panel.refresh = 0;
    panel.color = color;
    return panel;
}

bool renderDashboards(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    // Set before anything touches the dashboard file, because both DashboardFile().save and
    // defaultLocation() below depend on it.
    AppPaths::setSupportFolderOverride(std::filesystem::path(home.path().toStdString()));
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    const auto shop = sqliteShop(home.filePath("negozio.sqlite"),
                                 {"CREATE TABLE ordini (id INTEGER PRIMARY KEY, mese TEXT, zona TEXT, totale REAL, resi REAL)",
                                  "INSERT INTO ordini VALUES (1,'gen','Nord',1200,80),(2,'feb','Sud',1850.5,95),"
                                  "(3,'mar','Est',1420,60),(4,'apr','Ovest',2210,120),(5,'mag','Nord',2480,90),"
                                  "(6,'giu','Sud',1990,70)"});
    if (!shop)
        return false;
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = shop->filePath;
    auto session = SQLiteSession::open(parameters);
    if (!session)
        return false;
    // The queries give each chart a different shape from the same six orders. The pie, for
    // example, groups them into four zones: Nord is 1200 + 2480 = 3680 and Sud 1850.5 + 1990 =
    // 3840.5, while Est and Ovest have one order each. The scenes below pick panels by their
    // position here.
    const std::vector<DashboardPanel> panels{
        scenePanel("Ordini", PanelKind::value, "SELECT count(*) AS ordini, 'da gennaio' AS periodo FROM ordini", std::nullopt),
        scenePanel("Vendite e resi", PanelKind::bar, "SELECT mese, totale AS vendite, resi FROM ordini ORDER BY id",
                   PanelColor::purple),
        scenePanel("Andamento", PanelKind::line, "SELECT mese, totale FROM ordini ORDER BY id", PanelColor::cyan),
        scenePanel("Per zona", PanelKind::pie, "SELECT zona, sum(totale) AS totale FROM ordini GROUP BY zona",
                   PanelColor::orange),
        scenePanel("Ultimi ordini", PanelKind::table, "SELECT id, mese, zona, totale FROM ordini ORDER BY id DESC",
                   PanelColor::green)};
    // The id used here must be that of the profile given to the workspace, or the tab would not
    // find these panels.
    DashboardFile().save(panels, shop->id);
    SettingsStore settings(std::filesystem::path(home.filePath("settings.json").toStdString()));
    bool ok = true;
    {
        SQLWorkspaceModel::Services services;
        // The factory goes in before the workspace is built, since openDashboard() needs it to
        // make the tab whose model is dereferenced below.
        services.dashboardTabs = std::make_shared<DashboardModelTabFactory>();
        SQLWorkspaceModel workspace(*session, *session, *shop, settings, std::move(services));
        (void)workspace.openDashboard();
        DashboardModel &model = *dashboardOf(workspace);
        DashboardView view(model);
        view.resize(1180, 760);
        // True once no panel is waiting: a panel with no state yet counts as not ready, just like
        // one still loading.
        auto ready = [&] {
            for (const auto &panel : model.panels())
                if (const auto *state = model.state(panel.id); !state || state->isLoading)
                    return false;
            return true;
        };
        ok &= waitFor(ready);
        ok &= save(&view, folder, QStringLiteral("dashboard-tab"), dark);
        {
            // A file damaged meanwhile: the next save moves it aside and the tab says so.
            std::ofstream(DashboardFile::defaultLocation()) << "{rotto";
            // The first panel is moved to place 0, where it already is: this provokes a save
            // without rearranging the picture.
            model.move(panels[0].id, 0);
            ok &= waitFor([&] { return view.notice() && view.notice()->isVisible(); });
            ok &= save(&view, folder, QStringLiteral("dashboard-notice"), dark);
            model.dismissNotice();
        }
        // Enlarges the bar chart, the second panel, and clears it afterwards so the editor opens
        // over the normal tab.
        model.setEnlarged(panels[1].id);
        ok &= save(&view, folder, QStringLiteral("dashboard-enlarged"), dark);
        model.setEnlarged(std::nullopt);
        model.editPanel(panels[3].id);
        // The editor may appear late or not at all, so the pointer is tested again after the wait;
        // a missing editor fails the scene.
        waitFor([&] { return view.editor() != nullptr; }, 2000);
        if (PanelEditorSheet *editor = view.editor()) {
            editor->runTrial();
            // The trial finishes later than the call, and the picture is meant to show its passed
            // state.
            waitFor([&] { return editor->trial().kind == PanelTrial::Kind::passed; });
            ok &= save(editor, folder, QStringLiteral("dashboard-editor"), dark);
            editor->reject();
        } else {
            ok = false;
        }
        // Stops the model while the workspace, the session and the temporary database still exist.
        model.stop();
    }
    // The override is process-wide and names a folder that is deleted on return, so it is cleared
    // for the scenes that follow.
    AppPaths::setSupportFolderOverride(std::nullopt);
    return ok;
}

static SceneRegistration registration(renderDashboards);

} // namespace
