// The object tree's widgets under the offscreen platform, on a real SQLite file: the rows the tree shows, a selection
// that opens a tab, the context menu with its disabled entries and their reasons, "Svuota tabella" confirmed with
// "Esegui" and checked with sqlite3.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTreeView>

#include "app/grid/data_grid_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/object_tree_view.h"
#include "app/workspace/write_guard.h"
#include "drivers/connector/database_connector.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/cloud_peer.h"
#include "tests/support/qt_wait.h"

using namespace pelmar;
using namespace pelmar::app;

namespace {

std::string sqliteCLI(const QString &file, const QString &sql)
{
    QProcess process;
    process.start("sqlite3", {file, sql});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed().toStdString();
}

// Texts of the rows, sections and their children, in order.
std::vector<QString> rows(const QStandardItemModel &items)
{
    std::vector<QString> out;
    for (int row = 0; row < items.rowCount(); ++row) {
        QStandardItem *section = items.item(row);
        out.push_back(section->text());
        for (int child = 0; child < section->rowCount(); ++child)
            out.push_back("  " + section->child(child)->text());
    }
    return out;
}

QModelIndex indexOf(const QStandardItemModel &items, const QString &id)
{
    for (int row = 0; row < items.rowCount(); ++row)
        for (int child = 0; child < items.item(row)->rowCount(); ++child)
            if (items.item(row)->child(child)->data(ObjectTreeView::nodeRole).toString() == id)
                return items.item(row)->child(child)->index();
    return {};
}

// A workspace on `session` with its object tree shown at 260 × 300, settings in `folder`.
struct ShownTree {
    ShownTree(const std::shared_ptr<SQLSession> &session, DatabaseEngine engine, const QTemporaryDir &folder)
        : settings(std::filesystem::path(folder.path().toStdString()) / "settings.json"), profile(profileOf(engine)),
          guard(profile, settings), workspace(session, session, profile, settings), model(workspace, &guard), view(model)
    {
        view.resize(260, 300);
        view.show();
    }
    static ConnectionProfile profileOf(DatabaseEngine engine)
    {
        ConnectionProfile made;
        made.id = Uuid::random();
        made.engine = engine;
        return made;
    }

    SettingsStore settings;
    ConnectionProfile profile;
    WriteGuard guard;
    SQLWorkspaceModel workspace;
    ObjectTreeModel model;
    ObjectTreeView view;
};

// A ClickHouse session on the hostile peer; none when it does not open.
std::shared_ptr<SQLSession> clickHouseSessionOf(const test::CloudPeer &peer)
{
    auto opened = DatabaseConnector::open(
        ConnectParameters(DatabaseEngine::clickhouse, WireEndpoint::tcp("127.0.0.1", peer.port()), "u",
                          std::string("k"), "app", TLSMode::disabled, std::nullopt, {}, false));
    EXPECT_TRUE(opened);
    return opened ? std::dynamic_pointer_cast<SQLSession>(*opened) : nullptr;
}

} // namespace

TEST(ObjectTreeView, RowsSelectionMenuAndAConfirmedTruncate)
{
    QTemporaryDir folder;
    const QString file = folder.filePath("vendite.db");
    sqliteCLI(file, "CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT); INSERT INTO clienti VALUES (1, 'a'), "
                    "(2, 'b'); CREATE VIEW vista AS SELECT * FROM clienti;");
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file.toStdString();
    auto opened = SQLiteSession::open(parameters);
    ASSERT_TRUE(opened.hasValue());
    std::shared_ptr<SQLSession> session = std::move(opened).value();
    SettingsStore settings(std::filesystem::path(folder.path().toStdString()) / "settings.json");
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Vendite";
    profile.engine = DatabaseEngine::sqlite;
    WriteGuard guard(profile, settings);
    SQLWorkspaceModel workspace(session, session, profile, settings);
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    PELMAR_WAIT_UNTIL(loaded, 10000);

    ObjectTreeModel model(workspace, &guard);
    ObjectTreeView view(model);
    view.resize(260, 500);
    view.show();
    // A file has no server: its pages go under "Database".
    EXPECT_EQ(rows(*view.items()), (std::vector<QString>{"Tabelle", "  clienti", "Viste", "  vista", "Database",
                                                         "  Dimensioni database", "  Variabili"}));

    // The filter field narrows the rows.
    view.findChild<QLineEdit *>("objectTree.filter")->setText("VIS");
    EXPECT_EQ(rows(*view.items()), (std::vector<QString>{"Viste", "  vista"}));
    view.findChild<QLineEdit *>("objectTree.filter")->clear();

    // A click on a row opens it in a preview tab.
    const QString id = QString::fromStdString(DBObjectRef{std::string("main"), "clienti", DBObjectKind::table}.id());
    view.tree()->setCurrentIndex(indexOf(*view.items(), id));
    ASSERT_TRUE(workspace.selectedTab() && workspace.selectedTab()->table());
    EXPECT_EQ(workspace.selectedTab()->table()->ref().name, "clienti");

    std::unique_ptr<QMenu> menu(view.buildMenu(id.toStdString(), &view));
    ASSERT_TRUE(menu);
    QAction *truncate = nullptr;
    for (QAction *action : menu->actions()) {
        if (action->text() == "Esporta") {
            EXPECT_FALSE(action->isEnabled());
            EXPECT_FALSE(action->toolTip().isEmpty());
        }
        if (action->text() == "Svuota tabella")
            truncate = action;
    }
    ASSERT_TRUE(truncate);
    EXPECT_FALSE(view.buildMenu("admin:variables", &view));

    truncate->trigger();
    PELMAR_WAIT_UNTIL(view.confirmationBox() && view.confirmationBox()->isVisible(), 5000);
    EXPECT_TRUE(view.confirmationBox()->informativeText().contains("DELETE FROM \"clienti\""));
    bool finished = false;
    QObject::connect(&model, &ObjectTreeModel::runFinished, [&](bool ok) { finished = ok; });
    view.confirmationBox()->findChild<QPushButton *>("objectTree.confirmation.run")->click();
    PELMAR_WAIT_UNTIL(finished, 10000);
    EXPECT_FALSE(model.confirmation());
    EXPECT_EQ(sqliteCLI(file, "SELECT count(*) FROM clienti"), "0");
}

// A catalogue the server never answers: the loading state has a Stop that ends the load at once
// (its time bound is 30 s), the top row says it was stopped, and the Stop goes away.
TEST(ObjectTreeView, StopEndsACatalogueLoadTheServerNeverAnswers)
{
    test::CloudPeer peer{"clickhouse_hostile_peer.py", {"--catalogue=hang"}};
    ASSERT_TRUE(peer.running());
    auto session = clickHouseSessionOf(peer);
    ASSERT_TRUE(session);
    QTemporaryDir folder;
    ShownTree tree(session, DatabaseEngine::clickhouse, folder);
    SQLWorkspaceModel &workspace = tree.workspace;
    ObjectTreeModel &model = tree.model;
    ObjectTreeView &view = tree.view;
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    QCoreApplication::processEvents();
    auto *stop = view.findChild<QPushButton *>("objectTree.stopLoading");
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->isVisible());
    EXPECT_EQ(stop->text(), "Interrompi");
    EXPECT_TRUE(view.findChild<QWidget *>("objectTree.loading")->isVisible());
    // The peer holds the read: the load is still on a moment later.
    QTest::qWait(300);
    ASSERT_FALSE(loaded);
    QElapsedTimer clock;
    clock.start();
    stop->click();
    PELMAR_WAIT_UNTIL(loaded, 20000);
    EXPECT_LT(clock.elapsed(), 15000);
    EXPECT_EQ(model.catalogError(), std::optional<QString>(QStringLiteral("Lettura del catalogo interrotta.")));
    EXPECT_FALSE(stop->isVisible());
    EXPECT_FALSE(view.findChild<QWidget *>("objectTree.loading")->isVisible());
    EXPECT_TRUE(session->execute("SELECT 1", std::nullopt).hasValue());
}

// A server that answered the first load and stalls on every later catalogue read: each reload
// (the objects, the lists and objects, a whole new load over the rows shown) has its Stop in the
// bar, which ends it at once (the bound is 30 s) and leaves the rows shown under the stop's text.
TEST(ObjectTreeView, EveryReloadHasAStopThatWorksWhileThePeerStalls)
{
    test::CloudPeer peer{"clickhouse_hostile_peer.py", {}};
    ASSERT_TRUE(peer.running());
    auto session = clickHouseSessionOf(peer);
    ASSERT_TRUE(session);
    QTemporaryDir folder;
    ShownTree tree(session, DatabaseEngine::clickhouse, folder);
    SQLWorkspaceModel &workspace = tree.workspace;
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    PELMAR_WAIT_UNTIL(loaded, 10000);
    ASSERT_FALSE(workspace.objects().empty());
    const std::vector<DBObject> shown = workspace.objects();
    ASSERT_TRUE(session->execute("SELECT 1 /* peer: catalogue_hang */", std::nullopt));

    auto *stop = tree.view.findChild<QPushButton *>("objectTree.stopReading");
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->isVisible());
    const std::pair<const char *, std::function<void(std::function<void()>)>> reloads[] = {
        {"objects", [&](std::function<void()> done) { workspace.reloadObjects(std::move(done)); }},
        {"lists", [&](std::function<void()> done) { workspace.reloadCatalogue(std::move(done)); }},
        {"load", [&](std::function<void()> done) { workspace.loadCatalog(std::move(done)); }},
    };
    for (const auto &[name, reload] : reloads) {
        SCOPED_TRACE(name);
        bool ended = false;
        reload([&] { ended = true; });
        QCoreApplication::processEvents();
        EXPECT_TRUE(stop->isVisible());
        EXPECT_TRUE(tree.view.findChild<QWidget *>("objectTree.reading")->isVisible());
        QTest::qWait(300);
        ASSERT_FALSE(ended) << "the peer answered a stalled read";
        QElapsedTimer clock;
        clock.start();
        stop->click();
        PELMAR_WAIT_UNTIL(ended, 20000);
        EXPECT_LT(clock.elapsed(), 15000);
        EXPECT_EQ(tree.model.catalogError(),
                  std::optional<QString>(QStringLiteral("Lettura del catalogo interrotta.")));
        EXPECT_EQ(workspace.objects(), shown);
        EXPECT_FALSE(stop->isVisible());
        EXPECT_FALSE(workspace.isReadingCatalogue());
    }
}

TEST(ObjectTreeView, AnEmptyDatabaseSaysSoOverTheListsCentreWhateverItsSize)
{
    QTemporaryDir folder;
    const QString file = folder.filePath("nuovo.db");
    sqliteCLI(file, "PRAGMA user_version = 1;");
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = file.toStdString();
    auto opened = SQLiteSession::open(parameters);
    ASSERT_TRUE(opened.hasValue());
    std::shared_ptr<SQLSession> session = std::move(opened).value();
    ShownTree tree(session, DatabaseEngine::sqlite, folder);
    SQLWorkspaceModel &workspace = tree.workspace;
    ObjectTreeView &view = tree.view;
    bool loaded = false;
    workspace.loadCatalog([&] { loaded = true; });
    PELMAR_WAIT_UNTIL(loaded, 10000);

    auto *empty = view.findChild<QWidget *>("objectTree.empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(view.findChild<QLabel *>("objectTree.empty.text")->text(), "Nessuna tabella in questo schema.");
    for (const QSize size : {QSize(260, 300), QSize(360, 700)}) {
        view.resize(size);
        QCoreApplication::processEvents();
        const QPoint centre = view.tree()->viewport()->rect().center();
        EXPECT_LE((empty->geometry().center() - centre).manhattanLength(), 2) << size.height();
    }
    // A catalogue error takes the place of the empty state.
    workspace.setCatalogError(QStringLiteral("database is locked"));
    EXPECT_FALSE(empty->isVisible());
}
