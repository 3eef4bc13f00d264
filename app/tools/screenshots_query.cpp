// Screenshots of the query tab's own screens: the confirmation of a script with two dangerous
// statements on a database file with the safety copy it announces, the tab after the run with the
// saved copy's line and narrow with a file problem in its bar, the sessions page of the
// administration view, and the inspector column.
#include <QDialog>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "app/query/admin_model.h"
#include "app/query/admin_view.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_factories.h"
#include "app/query/query_tab_view.h"
#include "app/database_window/workspace_details.h"
#include "app/database_window/workspace_details_model.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/tools/screenshot_scenes.h"
#include "app/workspace/write_guard.h"
#include "app/workspace/write_guard_prompt.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using pelmar::screenshots::save;
using pelmar::screenshots::waitFor;

// Renders the query tab, the administration view and the inspector from one temporary SQLite file.
// Two sessions are opened on that file, one to run statements and one for browsing, and the blocks
// of the renderer use them in turn before they are closed at the end. The first block runs a
// script through the write guard and photographs the question, the outcome and a narrow layout.
// The sessions page gets invented rows instead of a server's answer, and the inspector reads from
// a workspace whose query has finished.
std::shared_ptr<SQLSession> openFile(const std::string &path)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = path;
    auto opened = SQLiteSession::open(parameters);
    if (!opened)
        return nullptr;
    return std::shared_ptr<SQLSession>(std::move(opened).value());
}

// Builds a result by hand in the shape of a PostgreSQL session list, since SQLite has no such view
// to query.
QueryResult processesFixture()
{
    QueryResult result;
    result.statement = "SELECT pid, usename AS utente, … FROM pg_stat_activity";
    for (const char *name : {"pid", "utente", "database", "client", "applicazione", "stato", "durata", "istruzione"}) {
        ResultColumn column;
        column.name = name;
        // pid alone is typed as a number; this must agree with the value kinds given to the cells
        // below.
        column.typeName = std::string(name) == "pid" ? "int4" : "text";
        column.isNumeric = std::string(name) == "pid";
        result.columns.push_back(column);
    }
    // Cells follow the order of the eight column names above, so a new column needs a new cell in
    // each row.
    const std::vector<std::vector<const char *>> rows = {
        {"48213", "app_web", "negozio", "10.0.4.17", "web-api", "active", "00:00:03", "SELECT * FROM ordini WHERE …"},
        {"48230", "report", "negozio", "10.0.4.31", "metabase", "idle in transaction", "00:02:41", "UPDATE giacenze …"},
        {"48301", "postgres", "postgres", "127.0.0.1", "psql", "idle", "00:15:10", "SHOW work_mem"},
        {"48344", "app_web", "negozio", "10.0.4.18", "web-api", "active", "00:00:00", "INSERT INTO carrelli …"},
    };
    for (const auto &row : rows) {
        // The row is opened with its cell count, here 8, and then receives exactly that many
        // appends. The first cell of a row is the number, matching the pid column.
        result.rows.beginRow(row.size());
        for (std::size_t i = 0; i < row.size(); ++i)
            result.rows.append(i == 0 ? DBValueKind::number : DBValueKind::text, row[i]);
    }
    return result;
}

// Returns false at once if the sessions cannot be opened; later failures are collected in ok while
// the remaining pictures are still made.
bool renderQueryScreens(const QDir &folder, bool dark)
{
    bool ok = true;
    QTemporaryDir home;
    // Set before standardFiles() is called, because paths worked out earlier could not follow the
    // variable. It holds for the whole process and remains set after this function returns.
    qputenv("PELMAR_HOME", home.path().toUtf8());
    AppModel model(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
    (void)model.settings().set("appearance", dark ? "dark" : "light");
    applyAppearance(dark ? Appearance::dark : Appearance::light);

    const std::string file = (std::filesystem::path(home.path().toStdString()) / "negozio.sqlite").string();
    // Creates an empty file and closes it at once; SQLite sessions do not create their file, so
    // openFile would fail without this.
    std::ofstream(file).close();
    auto session = openFile(file);
    // A second connection to the same file, so browsing does not share the connection that runs
    // the script. Tables made through the first are visible here because both read one file.
    auto browser = openFile(file);
    if (!session || !browser) {
        std::fprintf(stderr, "screenshots: no SQLite file session\n");
        return false;
    }
    for (const char *statement :
         {"CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente TEXT, totale REAL, stato TEXT)",
          "INSERT INTO ordini (cliente, totale, stato) VALUES ('Rossi', 120.5, 'spedito'), ('Bianchi', 89.9, "
          "'in attesa'), ('Verdi', 240, 'spedito')",
          "CREATE TABLE righe (ordine INTEGER, articolo TEXT, quantita INTEGER)",
          "INSERT INTO righe VALUES (1, 'Tazza', 2), (2, 'Piatto', 6)"})
        (void)session->execute(statement, std::nullopt);
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Negozio";
    profile.engine = DatabaseEngine::sqlite;
    profile.filePath = file;
    // Declared outside the blocks because the query context and the administration model keep its
    // address.
    WriteGuard guard(profile, model.settings());

    {
        QueryContext context{session, &guard, &model.settings(), {}};
        context.browser = browser;
        // Inside the temporary folder, so the safety copies are removed together with it.
        context.safetyFolder = std::filesystem::path(home.path().toStdString()) / "Copie di sicurezza";
        // Neither statement has a WHERE clause: the DELETE hits both rows of righe and the UPDATE
        // the three rows of ordini. That is what makes the guard ask.
        QueryModel query(context, "Pulizia", "DELETE FROM righe;\nUPDATE ordini SET stato = 'archiviato';");
        QueryTabView view(&query);
        view.resize(1000, 640);
        view.show();
        // Must exist before the run starts, since it is what turns the guard's question into a
        // dialog.
        WriteGuardPrompt prompt(guard, view, false);
        query.runAll();
        // The dialog does not have to be there when runAll() returns, so the scene waits for it.
        waitFor([&] { return prompt.dialog() != nullptr; }, 5000);
        if (QDialog *dialog = prompt.dialog()) {
            dialog->adjustSize();
            ok &= save(dialog, folder, QStringLiteral("query-safety-confirm"), dark);
            // Answers through the guard instead of clicking a button, which lets the waiting
            // script go on.
            guard.answer(true);
            // Both conditions are needed: right after the answer the tab may not be running yet,
            // and a message can arrive while the script still runs.
            waitFor([&] { return !query.messages().empty() && !query.isRunning(); }, 5000);
            ok &= save(&view, folder, QStringLiteral("query-safety-copied"), dark);
            // The same tab as one of two side by side, with the run's summary and a file problem in
            // its bar: the texts yield, the buttons without room wait in the menu.
            (void)view.openFile(home.filePath(QStringLiteral("non-esiste/pulizia.sql")));
            // Goes from 1000 to 340 wide on the same view, after the attempt to open a path that
            // does not exist, so the summary and the problem compete for the bar.
            view.resize(340, 640);
            ok &= save(&view, folder, QStringLiteral("query-narrow-problem"), dark);
        } else {
            std::fprintf(stderr, "screenshots: no confirmation of the dangerous script\n");
            // Without the dialog the three pictures of this block are lost, but the other blocks
            // still run.
            ok = false;
        }
        view.close();
    }

    {
        AdminModel admin(AdminModel::Kind::processes, session, &guard);
        // Hands over the prepared rows directly, so the SQLite session is not asked for a process
        // list.
        admin.showResult(processesFixture());
        AdminView view(&admin);
        view.resize(1100, 360);
        view.show();
        // Follows showResult(), so the selection refers to rows that are already there.
        admin.setSelection({1});
        ok &= save(&view, folder, QStringLiteral("admin-processes"), dark);
    }

    {
        class Tabs : public QueryTabFactory {
        public:
            explicit Tabs(SettingsStore &settings) : m_settings(settings) {}
            std::unique_ptr<QueryTabContent> make(SQLWorkspaceModel &workspace, const QString &title,
                                                  const QString &text, std::optional<Uuid> saved) override
            {
                // The guard is null here, so queries of this factory run without a confirmation.
                // The one query used is a plain SELECT.
                QueryContext context{workspace.session(), nullptr, &m_settings, {}};
                return std::make_unique<QueryModelContent>(std::make_unique<QueryModel>(context, title, text), saved);
            }

        private:
            SettingsStore &m_settings;
        };
        // The table tab factory is left null because this scene opens a query tab and no table.
        SQLWorkspaceModel workspace(session, browser, profile, model.settings(),
                                    SQLWorkspaceModel::Services{std::make_shared<Tabs>(model.settings()), nullptr});
        // Creates the tab through the factory above and must come first, as the next line
        // dereferences the selected tab. The rows come back as Verdi 240, Rossi 120.5, Bianchi
        // 89.9.
        workspace.openQuery(QStringLiteral("SELECT id, cliente, totale, stato FROM ordini ORDER BY totale DESC"));
        auto *content = dynamic_cast<QueryModelContent *>(workspace.selectedTab()->content.get());
        if (content) {
            content->model().runAll();
            // The inspector is built after this wait so that it describes a finished result and
            // not a run in progress.
            waitFor([&] { return !content->model().isRunning(); }, 5000);
        }
        WorkspaceDetailsModel inspectorModel(workspace, model.settings());
        WorkspaceDetails inspector(&inspectorModel, model);
        inspector.resize(300, 460);
        ok &= save(&inspector, folder, QStringLiteral("inspector-details"), dark);
    }
    // Closed last, when the models and views of the blocks above have been destroyed.
    session->close();
    browser->close();
    return ok;
}

static pelmar::screenshots::SceneRegistration registration(renderQueryScreens);

} // namespace
