// Screenshot scenes of the object tree: an SQL window over a SQLite file with tables, views, a
// trigger and a pinned table; the tree filtered and with a catalogue error; a table's context menu;
// the confirmation of a drop; an empty database; the note about a server of another engine.
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTreeView>

#include "app/query/query_tab_factories.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/table_browser/object_tree_model.h"
#include "app/table_browser/object_tree_view.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/tools/screenshot_scenes.h"
#include "app/workspace/workspace_model.h"
#include "app/workspace/write_guard.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/settings/settings_store.h"
#include "drivers/sqlite/sqlite_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// Draws the object tree in its different states over throwaway SQLite files and saves the
// pictures. The main renderer fills a sample database, stacks a guard, a workspace and a view on
// it, and drives one tree through selection, filter, reload, error, menu and drop confirmation.
// Two smaller renderers go through a helper that builds its own workspace for a single picture.
// The catalogue is awaited before a view is built, and the appearance is set once by the main
// renderer, so the smaller ones depend on being called from it.
std::shared_ptr<SQLSession> sampleDatabase(const QString &file)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file.toStdString();
    {
        // SQLite sessions never create their file.
        QFile touch(file);
        // Opening for writing creates a file of zero bytes, which SQLite accepts as an empty
        // database. The enclosing block closes the file again before the session opens the same
        // path.
        touch.open(QIODevice::WriteOnly);
    }
    auto opened = SQLiteSession::open(parameters);
    if (!opened)
        return nullptr;
    // The opened session is moved out of the result into shared ownership, because the workspace
    // and the reporting wrapper below each take a shared pointer.
    std::shared_ptr<SQLSession> session = std::move(opened).value();
    // The statements run one per call and in this order: the trigger and the insert need their
    // tables to exist already. The results are dropped, so a statement that fails shows up only as
    // an object absent from the pictures. clienti ends with two rows and ordini with none.
    for (const char *statement :
         {"CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT, citta TEXT)",
          "CREATE TABLE ordini (id INTEGER PRIMARY KEY, cliente INTEGER REFERENCES clienti(id), totale REAL)",
          "CREATE TABLE righe_ordine (ordine INTEGER, prodotto INTEGER, quantita INTEGER)",
          "CREATE TABLE prodotti (id INTEGER PRIMARY KEY, nome TEXT, prezzo REAL)",
          "CREATE TABLE fornitori_e_magazzini_regionali_del_nord (id INTEGER PRIMARY KEY)",
          "CREATE VIEW ordini_aperti AS SELECT * FROM ordini WHERE totale > 0",
          "CREATE VIEW vendite_per_citta AS SELECT citta, COUNT(*) AS n FROM clienti GROUP BY citta",
          "CREATE TRIGGER ordini_controllo BEFORE INSERT ON ordini BEGIN SELECT 1; END",
          "INSERT INTO clienti (nome, citta) VALUES ('Rossi', 'Torino'), ('Bianchi', 'Milano')"})
        (void)session->execute(statement, std::nullopt);
    return session;
}

// A session that reports another engine than the one it speaks to: the sample file behind a
// MySQL connection whose server announces itself as MariaDB.
class ReportedEngineSession : public SQLSession {
public:
    // The wrapped session must not be null, since the forwarding methods dereference it without a
    // check.
    ReportedEngineSession(std::shared_ptr<SQLSession> inner, DatabaseEngine engine)
        : m_inner(std::move(inner)), m_engine(engine)
    {
    }
    // This value and the server version are the answers that do not come from the wrapped session.
    // The engine note needs it to differ from the engine in the connection profile.
    DatabaseEngine engine() const override { return m_engine; }
    std::string serverVersion() override { return "11.4.2-MariaDB"; }
    SessionResult<void> ping() override { return m_inner->ping(); }
    void close() override { m_inner->close(); }
    // The dialect stays that of the wrapped session, so SQL written for it still fits the SQLite
    // file, whatever engine is announced.
    SQLDialect dialect() const override { return m_inner->dialect(); }
    bool hasSchemas() const override { return m_inner->hasSchemas(); }
    const SQLAdminSupport &admin() const override { return m_inner->admin(); }
    SessionResult<std::vector<std::string>> databases() override { return m_inner->databases(); }
    std::string currentDatabase() override { return m_inner->currentDatabase(); }
    SessionResult<void> useDatabase(const std::string &database) override { return m_inner->useDatabase(database); }
    SessionResult<std::vector<std::string>> schemas() override { return m_inner->schemas(); }
    std::optional<std::string> defaultSchema() override { return m_inner->defaultSchema(); }
    SessionResult<std::vector<DBObject>> objects(const std::optional<std::string> &schema) override
    {
        return m_inner->objects(schema);
    }
    SessionResult<TableStructure> structure(const DBObjectRef &object) override { return m_inner->structure(object); }
    SessionResult<std::string> definition(const DBObjectRef &object) override { return m_inner->definition(object); }
    SessionResult<QueryResult> execute(std::string_view sql, std::optional<std::size_t> maxRows) override
    {
        return m_inner->execute(sql, maxRows);
    }
    // The caller's sink is handed straight on, so streamed rows do not pass through this class.
    SessionResult<QueryResult> executeStreaming(std::string_view sql, RowSink &sink) override
    {
        return m_inner->executeStreaming(sql, sink);
    }
    void cancel() override { m_inner->cancel(); }
    SessionResult<void> executeAtomicallyFrom(const StatementSource &next, const StatementCheck &each) override
    {
        return m_inner->executeAtomicallyFrom(next, each);
    }
    TransactionSupport transactionSupport() const override { return m_inner->transactionSupport(); }

private:
    // Shared ownership keeps the real session open for as long as a workspace holds the wrapper.
    std::shared_ptr<SQLSession> m_inner;
    DatabaseEngine m_engine;
};

// The tabs a window makes, for a workspace shown outside its window: its query and table tabs are
// the real screens, not stand-ins.
struct WindowTabs {
    // The files live in a "tabs" subfolder, apart from the settings.json that the scene keeps
    // directly in the same home folder. The in-memory store keeps the scene away from the
    // desktop's own keychain.
    explicit WindowTabs(const QString &home)
        : app(AppModel::Files{std::filesystem::path(home.toStdString()) / "tabs" / "library.json",
                              std::filesystem::path(home.toStdString()) / "tabs" / "settings.json",
                              std::filesystem::path(home.toStdString()) / "tabs" / "Icons"},
              Keychain(std::make_shared<InMemorySecretStore>())),
          window(app, Uuid::random())
    {
    }
    SQLWorkspaceModel::Services services(WriteGuard &guard)
    {
        SQLWorkspaceModel::Services made;
        made.queryTabs = std::make_shared<QueryModelTabFactory>(window, app.settings());
        // The lambda captures the guard by reference and gives out its address on each call, so
        // the guard has to outlive the workspace that receives these services. The scenes ensure
        // this by declaring the guard first.
        made.tableTabs = std::make_shared<TableModelTabFactory>([&guard] { return &guard; }, app.settings());
        return made;
    }
    std::shared_ptr<TabViewFactory> views(WriteGuard &guard)
    {
        // The query view factory is nested inside the table one, so the workspace view gets a
        // single factory covering both kinds of tab.
        return std::make_shared<TableTabViewFactory>(std::make_shared<QueryTabViewFactory>(&guard),
                                                     &app.settings());
    }

    // Must stay declared before the window: members are built in declaration order and the
    // window's constructor takes this model. Destruction runs the other way round, so the window
    // goes first.
    AppModel app;
    WorkspaceModel window;
};

// The SQL screen of `session` with the object tree as its sidebar, saved as `name` once the
// catalogue has loaded.
bool saveTreeScene(std::shared_ptr<SQLSession> session, DatabaseEngine engine, const QString &title,
                   const QString &name, const QDir &folder, bool dark)
{
    // Declared first so that it is destroyed last: the folder is deleted only after the objects
    // with files in it are gone.
    QTemporaryDir home;
    SettingsStore settings(std::filesystem::path(home.path().toStdString()) / "settings.json");
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = title.toStdString();
    // Taken from the caller and not from the session, because the engine note scene needs the two
    // to disagree.
    profile.engine = engine;
    WriteGuard guard(profile, settings);
    WindowTabs tabs(home.path());
    // The same session fills both session parameters here; the query tab's scenes pass two
    // separate ones over one file.
    SQLWorkspaceModel workspace(session, session, profile, settings, tabs.services(guard));
    bool loaded = false;
    // The end of the load is reported through the callback, which sets a local flag by reference.
    // Building the view after the wait means the tree starts from a loaded catalogue.
    workspace.loadCatalog([&] { loaded = true; });
    waitFor([&] { return loaded; });
    SQLWorkspaceView view(workspace, tabs.views(guard));
    auto *treeModel = new ObjectTreeModel(workspace, &guard, &view);
    view.setSidebar(new ObjectTreeView(*treeModel), ObjectTreeView::idealWidth);
    // The same size as in the main scene, so the pictures can be compared side by side.
    view.resize(1000, 620);
    return save(&view, folder, name, dark);
}

// The note comes from a contradiction set up here: the profile says MySQL while the session
// answers MariaDB. The data behind it is the ordinary sample file, so the tree below the note is
// filled.
bool renderEngineNote(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    std::shared_ptr<SQLSession> file = sampleDatabase(home.filePath("negozio.db"));
    if (!file)
        return false;
    // The wrapper shares ownership of the sample session, and the temporary folder declared above
    // outlives both.
    auto session = std::make_shared<ReportedEngineSession>(file, DatabaseEngine::mariadb);
    return saveTreeScene(session, DatabaseEngine::mysql, QStringLiteral("Negozio"),
                         QStringLiteral("object-tree-engine-note"), folder, dark);
}

// An empty file: the tree's "Database vuoto" state.
bool renderEmptyTree(const QDir &folder, bool dark)
{
    QTemporaryDir home;
    const QString file = home.filePath("nuovo.db");
    {
        QFile touch(file);
        // Creates the empty file the session needs. No statement is run on it afterwards, which is
        // what leaves the catalogue without objects.
        touch.open(QIODevice::WriteOnly);
    }
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file.toStdString();
    auto opened = SQLiteSession::open(parameters);
    // A failed open returns false, which the main renderer folds into its own result.
    if (!opened)
        return false;
    return saveTreeScene(std::move(opened).value(), DatabaseEngine::sqlite, QStringLiteral("Nuovo"),
                         QStringLiteral("object-tree-empty"), folder, dark);
}

// Renders the whole set of tree scenes and returns false if a picture could not be saved. Results
// are gathered with &=, so after one failure the later pictures are still attempted. Only a sample
// database that does not open ends the function early.
bool renderObjectTree(const QDir &folder, bool dark)
{
    // Comes before any widget is built, and also serves the empty and engine note scenes, which do
    // not set an appearance themselves.
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    QTemporaryDir home;
    SettingsStore settings(std::filesystem::path(home.path().toStdString()) / "settings.json");
    std::shared_ptr<SQLSession> session = sampleDatabase(home.filePath("vendite.db"));
    if (!session)
        return false;
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Analisi vendite";
    profile.engine = DatabaseEngine::sqlite;
    WriteGuard guard(profile, settings);
    WindowTabs tabs(home.path());
    SQLWorkspaceModel workspace(session, session, profile, settings, tabs.services(guard));
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    waitFor([&] { return loaded; });
    // "main" is the name SQLite gives to the database file a connection was opened on. The pin is
    // set after the load and before the view exists, so the first picture already has it.
    workspace.togglePinnedObject(DBObjectRef{std::string("main"), "ordini", DBObjectKind::table});

    bool ok = true;
    {
        SQLWorkspaceView view(workspace, tabs.views(guard));
        auto *treeModel = new ObjectTreeModel(workspace, &guard, &view);
        auto *tree = new ObjectTreeView(*treeModel);
        view.setSidebar(tree, ObjectTreeView::idealWidth);
        view.resize(1000, 620);
        // The id is derived from schema, name and kind, so a reference built here finds the row
        // the catalogue made for the same table.
        treeModel->setSelection(DBObjectRef{std::string("main"), "clienti", DBObjectKind::table}.id());
        // The preview tab the selection opened reads its rows first.
        waitFor([] { return false; }, 300);
        // This picture has the pinned table, the selection and the preview tab together.
        ok &= save(&view, folder, QStringLiteral("object-tree"), dark);

        // The filter is typed in capitals while the sample names are in lower case, such as ordini
        // and ordini_aperti, so the picture shows how matching treats case. The field is found by
        // its object name, which must stay the same in the view.
        tree->findChild<QLineEdit *>(QStringLiteral("objectTree.filter"))->setText(QStringLiteral("ORDINI"));
        ok &= save(&view, folder, QStringLiteral("object-tree-filtered"), dark);
        // Emptied again so that the following pictures show the full tree.
        tree->findChild<QLineEdit *>(QStringLiteral("objectTree.filter"))->clear();

        // A reload over the rows shown: its Stop in the bar. The picture is taken before the
        // read's answer is handed back, which waits for the event loop; the bar is laid out first.
        workspace.reloadObjects();
        // The event type limits this call to pending layout requests, for any receiver. Other
        // posted events, the read's answer among them, stay queued.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Takes an image grabbed at this very point, before control returns to the event loop.
        ok &= savePicture(view.grab(), folder, QStringLiteral("object-tree-reloading"), dark);
        // The reload has to finish before the error is set by hand, or its answer could still
        // arrive during the next scene.
        waitFor([&] { return !workspace.isReadingCatalogue(); });

        workspace.setCatalogError(QStringLiteral("no such table: ordini_vecchi"));
        ok &= save(&view, folder, QStringLiteral("object-tree-error"), dark);
        // Removes the error so that the menu and the confirmation start from the normal state.
        workspace.setCatalogError(std::nullopt);

        // The context menu of a table: export and structure wait for their screens and say why.
        if (QMenu *menu = tree->buildMenu(DBObjectRef{std::string("main"), "clienti", DBObjectKind::table}.id(), nullptr)) {
            ok &= save(menu, folder, QStringLiteral("object-tree-menu"), dark);
            // The menu was built with a null parent, so it belongs to this block and is deleted
            // here.
            delete menu;
        }

        // The lookup result is dereferenced directly, which relies on ordini being in the loaded
        // catalogue. The call only raises the question; the box is awaited on the next line.
        treeModel->confirmDrop(*treeModel->object(DBObjectRef{std::string("main"), "ordini", DBObjectKind::table}.id()));
        waitFor([&] { return tree->confirmationBox() != nullptr; });
        if (QMessageBox *box = tree->confirmationBox()) {
            ok &= save(box, folder, QStringLiteral("object-tree-confirm-drop"), dark);
            // Rejecting closes the box without confirming, so the table is not dropped, and it
            // does so while the tree and workspace still exist.
            box->reject();
        }
    }
    // The view has been destroyed with the block above. The remaining scenes create their own
    // folders, files and sessions, so nothing done to the sample database reaches them.
    ok &= renderEmptyTree(folder, dark);
    ok &= renderEngineNote(folder, dark);
    return ok;
}

// Constructed during static initialisation, which is how the renderer is made known without a call
// from elsewhere. The unnamed namespace lets other scene files use the same variable name.
static SceneRegistration registration(renderObjectTree);

} // namespace
