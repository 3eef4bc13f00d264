// Screenshots of the SQL assistant sheet over a SQLite shop, answering through the scripted
// Ollama peer of the tests: the answer streaming, a checked answer with its verdict, and an
// engine failure in the problem line.
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "app/assistant/assistant_sheet.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/tools/screenshot_scenes.h"
#include "core/assistant/assistant_settings.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/assistant/ollama_peer.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using pelmar::screenshots::save;
using pelmar::screenshots::waitFor;
using pelmar::test::OllamaPeer;

// Renders the assistant sheet over an empty two-table shop that lives in a temporary folder, with
// the engine settings pointing at a local peer. One workspace and its loaded catalogue serve the
// three scenes, while each scene opens its own sheet in its own block. A scene queues the peer's
// reply first, then sends the request, then waits on the sheet's model for the state to
// photograph. The result is false if the database does not open or a save fails.
bool renderAssistant(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    SettingsStore settings(root / "settings.json");
    const auto file = (root / "negozio.sqlite").string();
    // SQLite accepts a zero-length file as an empty database, so creating the file is enough for
    // the open below.
    std::ofstream(file).close();
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file;
    auto opened = SQLiteSession::open(parameters);
    if (!opened)
        return false;
    std::shared_ptr<SQLSession> session = std::move(opened).value();
    // The answer's query reads these tables and columns, so a renamed column here must be renamed
    // in the query too.
    for (const char *sql : {"CREATE TABLE clienti (id integer PRIMARY KEY, nome text, citta text)",
                            "CREATE TABLE ordini (id integer PRIMARY KEY, cliente_id integer, totale numeric, "
                            "creato_il text)"})
        (void)session->execute(sql, std::nullopt);

    OllamaPeer peer;
    // The model listed here carries the same name as the one chosen in the settings below; change
    // both together.
    peer.setTags(200, R"({"models":[{"name":"qwen2.5-coder:7b","size":4683087332}]})");
    AssistantSettings assistant(settings);
    assistant.setEngine(AssistantEngineKind::ollama);
    assistant.setOllamaModel("qwen2.5-coder:7b");
    (void)settings.set(AssistantSettings::ollamaAddressKey, peer.address());
    ConnectionProfile profile;
    profile.engine = DatabaseEngine::sqlite;
    profile.name = "Negozio";
    SQLWorkspaceModel workspace(session, session, profile, settings);
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    // The catalogue arrives through a callback, and no sheet is built until this flag is set. The
    // callback writes to a local variable, which therefore has to outlive the load.
    waitFor([&] { return loaded; });

    const std::string query = "SELECT c.nome, count(o.id) AS ordini\nFROM clienti AS c\nJOIN ordini AS o ON "
                              "o.cliente_id = c.id\nWHERE o.creato_il >= date('now', '-1 month')\nGROUP BY c.nome\n"
                              "ORDER BY ordini DESC\nLIMIT 10";
    // Sends the same request in each scene. It waits for canSend before sending, because the sheet
    // may not be ready as soon as it is built. The peer's reply must already be queued when this
    // runs.
    const auto ask = [&](AssistantSheet &sheet) {
        sheet.findChild<QPlainTextEdit *>("assistant.request")
            ->setPlainText(QStringLiteral("i 10 clienti con più ordini nell'ultimo mese"));
        waitFor([&] { return sheet.model().canSend(); });
        sheet.model().send();
    };
    bool ok = true;
    {
        // The first 60 characters end just after "JOIN ", so the picture shows a query cut in
        // mid-clause, in a code fence that is still open.
        auto stalled = OllamaPeer::answer({"```sql\n" + query.substr(0, 60)});
        stalled.chunks.pop_back();
        stalled.stall = true;
        peer.queueChat(stalled);
        AssistantSheet sheet({&workspace, {}, std::nullopt, std::nullopt, false, {}});
        ask(sheet);
        // Waits only for some text to arrive, not for the work to end, since this reply stalls.
        waitFor([&] { return !sheet.model().answer().isEmpty(); });
        // With &= the save on the right still runs after an earlier failure, so one bad picture
        // does not stop the others.
        ok &= save(&sheet, folder, QStringLiteral("assistant-streaming"), dark);
    }
    {
        peer.queueChat(OllamaPeer::answer({"```sql\n" + query + "\n```"}));
        AssistantSheet sheet({&workspace, {}, std::nullopt, std::nullopt, false, {}});
        ask(sheet);
        // Both conditions are needed: the end of the work alone would not show that the verdict is
        // in.
        waitFor([&] { return !sheet.model().isWorking() && sheet.model().verified(); });
        ok &= save(&sheet, folder, QStringLiteral("assistant-verified"), dark);
    }
    {
        peer.queueChat(OllamaPeer::Reply{404, {R"({"error":"model \"qwen2.5-coder:7b\" not found, try pulling it first"})" "\n"}, false});
        AssistantSheet sheet({&workspace, {}, std::nullopt, std::nullopt, false, {}});
        ask(sheet);
        // The 404 reply carries an error body instead of an answer, so this scene waits for a
        // problem and not for a verdict.
        waitFor([&] { return !sheet.model().isWorking() && sheet.model().problem(); });
        ok &= save(&sheet, folder, QStringLiteral("assistant-error"), dark);
    }
    session->close();
    return ok;
}

static pelmar::screenshots::SceneRegistration registration(renderAssistant);

} // namespace
