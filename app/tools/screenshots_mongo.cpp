// Scenes of the MongoDB window: a collection of orders in the grid, the document editor over it,
// and the index pane, on documents held by the scene (written as Extended JSON and read as the
// session reads a server's).
#include <QMainWindow>
#include <QTemporaryDir>

#include "app/mongo/document_editor_sheet.h"
#include "app/mongo/mongo_workspace_model.h"
#include "app/mongo/mongo_workspace_view.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "app/workspace/write_guard.h"
#include "core/document/extended_json.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// The scene's server: two databases, a collection of orders and its indexes.
class SceneDocuments final : public DocumentSession {
public:
    // The class has no data members: its answers are constants or depend on the arguments alone,
    // so reloading gives the same picture.
    DatabaseEngine engine() const override { return DatabaseEngine::mongodb; }
    std::string serverVersion() override { return "7.0.4"; }
    SessionResult<void> ping() override { return {}; }
    void close() override {}
    SessionResult<std::vector<std::string>> listDatabases() override
    {
        return std::vector<std::string>{"admin", "negozio", "statistiche"};
    }
    // A name that matches neither shop nor statistics, such as admin, falls through to the last
    // list.
    SessionResult<std::vector<std::string>> listCollections(const std::string &database) override
    {
        if (database == "negozio")
            return std::vector<std::string>{"clienti", "ordini", "prodotti"};
        if (database == "statistiche")
            return std::vector<std::string>{"visite"};
        return std::vector<std::string>{"system.version"};
    }
    // Ignores the database, the paging and, except for "prodotti", the filter: a call that is not
    // refused builds the same 40 orders.
    SessionResult<std::vector<DocumentRow>> find(const std::string &, const std::string &collection,
                                                 const std::string &filter, const std::string &, std::int64_t,
                                                 std::int64_t) override
    {
        // The error state: a filter the reader refuses, as the session reports it.
        if (collection == "prodotti") {
            // The filter is parsed only to see whether it is valid. If it is, the result is
            // dropped and the ordinary rows follow.
            auto refused = extjson::parseDocument(filter);
            if (!refused)
                return unexpected(SessionError(Error(refused.error().description())));
        }
        static const char *const cities[] = {"Milano", "Torino", "Bologna", "Napoli"};
        std::vector<DocumentRow> rows;
        for (int i = 1; i <= 40; ++i) {
            // The fields follow from i. For i = 5: numero 1005, citta Torino (5 % 4 = 1), totale
            // 185.5 (5 × 37 = 185), pagato true (5 is no multiple of 3) and day 06 (5 % 28 + 1).
            // The day stays between 1 and 28 and is padded to two digits. The id joins 20 fixed
            // hex digits to four from 3001 to 3040, giving the 24 an ObjectId needs.
            std::string text = "{ _id: ObjectId('65a1b2c3d4e5f6071829" + std::to_string(3000 + i) +
                               "'), numero: " + std::to_string(1000 + i) + ", cliente: 'Cliente " +
                               std::to_string(i) + "', citta: '" + cities[i % 4] + "', totale: " +
                               std::to_string(i * 37 % 500) + ".5, pagato: " + (i % 3 ? "true" : "false") +
                               ", creato: ISODate('2024-03-" + (i % 28 + 1 < 10 ? "0" : "") +
                               std::to_string(i % 28 + 1) +
                               "T10:15:00Z'), righe: [ { sku: 'A-" + std::to_string(i) + "', qta: 2 } ]";
            // Only every fifth order has this field, so the grid also has to show documents that
            // lack a column.
            if (i % 5 == 0)
                text += ", note: 'Consegna al piano terra'";
            text += " }";
            auto document = extjson::parseDocument(text);
            // A text that does not parse is left out, which would leave fewer than 40 rows and
            // keep the scene's waits from being met.
            if (document)
                rows.push_back(extjson::documentRow(*document->get()));
        }
        return rows;
    }
    // Must agree with the number of rows find() builds and with the 40 the scene waits for.
    SessionResult<std::int64_t> count(const std::string &, const std::string &, const std::string &) override
    {
        return std::int64_t(40);
    }
    // This and the two writes below report success and change nothing, so an edit would not appear
    // after a reload.
    SessionResult<void> insert(const std::string &, const std::string &, const std::string &) override { return {}; }
    SessionResult<void> update(const std::string &, const std::string &, const std::string &,
                               const std::optional<std::string> &, const std::string &) override
    {
        return {};
    }
    SessionResult<void> deleteDocument(const std::string &, const std::string &, const std::string &) override
    {
        return {};
    }
    SessionResult<std::string> runCommand(const std::string &, const std::string &) override
    {
        return std::string("{\n  \"ok\": 1.0\n}");
    }
    // Each index is a separate JSON text. The scene waits for exactly three, so adding one here
    // means changing that number.
    SessionResult<std::vector<std::string>> listIndexes(const std::string &, const std::string &) override
    {
        return std::vector<std::string>{
            "{\n  \"v\": 2,\n  \"key\": {\n    \"_id\": 1\n  },\n  \"name\": \"_id_\"\n}",
            "{\n  \"v\": 2,\n  \"key\": {\n    \"cliente\": 1,\n    \"creato\": -1\n  },\n  \"name\": "
            "\"cliente_1_creato_-1\"\n}",
            "{\n  \"v\": 2,\n  \"key\": {\n    \"numero\": 1\n  },\n  \"name\": \"numero_1\",\n  \"unique\": true\n}"};
    }
};

// Takes one window through its states: grid, editor, refused filter, indexes and command output.
// Each step changes the model, waits for the result to arrive and then saves, so the order
// matters: the editor needs the selected row, and the good collection has to be restored after the
// error.
bool renderMongoWindow(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    // Declared before the application model, so it is in place when the standard files are chosen
    // and goes away only after the model does.
    const SceneHome sceneHome(home.path());
    AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
    (void)app.settings().set("appearance", dark ? "dark" : "light");
    applyAppearance(dark ? Appearance::dark : Appearance::light);

    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Negozio";
    profile.engine = DatabaseEngine::mongodb;
    profile.database = "negozio";
    // The model receives a pointer to this guard, so the guard is declared first and outlives it.
    WriteGuard guard(profile, app.settings());
    MongoWorkspaceModel model(std::make_shared<SceneDocuments>(), profile, &guard);
    auto *window = new QMainWindow;
    window->setWindowTitle(QStringLiteral("Negozio — MongoDB"));
    auto *view = new MongoWorkspaceView(model, &app.settings());
    // The window takes ownership of the view, so deleting the window at the end deletes the view
    // too.
    window->setCentralWidget(view);
    window->resize(1280, 720);
    window->show();
    model.load();
    model.setSelection("negozio/ordini");
    // The row selected next must exist, so both the full count and the end of the loading are
    // awaited.
    waitFor([&] { return model.documents().size() == 40 && !model.isLoading(); });
    model.setRowSelection({2});
    // The condition never holds, so this is a fixed pause of 300 ms that gives the window time to
    // settle before the picture.
    waitFor([] { return false; }, 300);
    bool ok = save(window, folder, QStringLiteral("mongo-collection"), dark);

    view->openEditor(true);
    waitFor([&] { return view->editorSheet() && view->editorSheet()->isVisible(); });
    waitFor([] { return false; }, 300);
    // A missing sheet makes the whole scene fail, and the && keeps save from receiving a null
    // pointer.
    ok &= view->editorSheet() && save(view->editorSheet(), folder, QStringLiteral("mongo-editor"), dark);
    if (view->editorSheet())
        view->editorSheet()->reject();
    // The next picture is of the window, so the sheet must be gone first.
    waitFor([&] { return !view->editorSheet(); });

    model.setSelection("negozio/prodotti");
    // The outer brace is left open on purpose of the error state: together with "prodotti" this
    // makes find() return the parser's message.
    model.setFilter("{ prezzo: { $gt: 10 }");
    model.reload();
    waitFor([&] { return model.error().has_value() && !model.isLoading(); });
    waitFor([] { return false; }, 300);
    ok &= save(window, folder, QStringLiteral("mongo-error"), dark);
    // Puts back a valid filter and the orders collection, so the error does not linger in the
    // pictures that follow.
    model.setFilter("{}");
    model.setSelection("negozio/ordini");
    model.reload();
    waitFor([&] { return model.documents().size() == 40 && !model.isLoading(); });

    model.setMode(MongoWorkspaceModel::Mode::indexes);
    waitFor([&] { return model.indexes().size() == 3; });
    waitFor([] { return false; }, 300);
    ok &= save(window, folder, QStringLiteral("mongo-indexes"), dark);

    model.setMode(MongoWorkspaceModel::Mode::command);
    // The command runs whatever text the model already holds, and the scene's session gives the
    // same reply to each one.
    model.runCommand();
    waitFor([&] { return !model.commandOutput().empty(); });
    waitFor([] { return false; }, 300);
    ok &= save(window, folder, QStringLiteral("mongo-command"), dark);
    window->close();
    // The view refers to the model, a local variable, so the window is deleted here, before the
    // model is destroyed on return.
    delete window;
    return ok;
}

static SceneRegistration registration(renderMongoWindow);

} // namespace
