// The transfers of a connected SQL window against the test PostgreSQL server: the band's Backup
// menu (no tool bar row of their own), its entries, an export of the window's tables run from the sheet it presents, on a
// session of its own, and the sheet opened by the object tree's request; a CSV import into a SQLite
// window's table and its open tab read again.
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/kit/app_model.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/transfer/export_tables_sheet.h"
#include "app/transfer/import_csv_sheet.h"
#include "app/database_window/top_band.h"
#include "app/database_window/workspace_window.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/session/sql_session.h"
#include "monitor/opener/connection_opener.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

// The band's Backup menu of `window`, filled as when it opens.
QMenu *backupMenu(WorkspaceWindow &window)
{
    auto *band = window.findChild<ToolbarBand *>();
    // Returns null while the band or its Backup button does not exist, so callers assert on the
    // result before they read the actions.
    if (!band || !band->button(BandItem::Action::backupMenu))
        return nullptr;
    QMenu *menu = band->button(BandItem::Action::backupMenu)->menu();
    // QMenu emits this signal just before it pops up. Emitting it by hand runs the slots that fill
    // the menu without opening a popup, so the actions may be read only after this line.
    emit menu->aboutToShow();
    return menu;
}

// The result page of a finished transfer: a short sheet around its text and buttons, not one line
// in the form's large frame; every part of it inside the sheet.
void expectResultFits(QWidget &sheet, const QString &result, const QString &close)
{
    EXPECT_LT(sheet.height(), 300);
    for (const QString &name : {result, close}) {
        auto *part = sheet.findChild<QWidget *>(name);
        // A fatal assertion returns from this helper only: the calling test goes on after a
        // missing part, with the failure recorded.
        ASSERT_TRUE(part) << name.toStdString();
        EXPECT_TRUE(part->isVisible()) << name.toStdString();
        // A part's own geometry is relative to its direct parent, so its origin is mapped up
        // through the nested widgets into the sheet's coordinates first. A part that touches the
        // sheet's edge still counts as inside.
        const QRect shown(part->mapTo(&sheet, QPoint(0, 0)), part->size());
        EXPECT_TRUE(sheet.rect().contains(shown)) << name.toStdString();
    }
}

// Expects a connection whose session is an SQLSession. A failed statement is recorded but does not
// stop the caller, so the cleanup at the end of a test still runs.
void runOn(const std::shared_ptr<OpenedConnection> &connection, const std::string &statement)
{
    auto done = std::dynamic_pointer_cast<SQLSession>(connection->session())->execute(statement, std::nullopt);
    if (!done)
        ADD_FAILURE() << statement << ": " << errorMessage(done.error());
}

TEST(TransferWindow, TheBandsBackupMenuExportsTheWindowsTables)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    QTemporaryDir home;
    const fs::path root = home.path().toStdString();
    // Library, settings and icons live under the temporary directory. `home` is declared before
    // `app`, so the directory is removed only after the model that uses its files is gone.
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    ConnectionProfile profile;
    profile.name = "Negozio";
    profile.engine = DatabaseEngine::postgresql;
    profile.host = test::env("PG_HOST");
    profile.port = test::envPort("PG_PORT");
    profile.username = test::env("PG_SUPERUSER");
    profile.tls = TLSMode::disabled;
    // Opened before profile.database names the scratch database, because PostgreSQL refuses to
    // drop the database a session is connected to. This session stays open to the end for the
    // final DROP.
    auto admin = ConnectionOpener::open(profile, std::nullopt, test::env("PASSWORD"));
    ASSERT_TRUE(admin.hasValue());
    // The process id keeps parallel runs apart: process 4321 works in ts_transfer_4321. The DROP
    // before the CREATE clears what an aborted run with the same id may have left.
    const std::string database = "ts_transfer_" + std::to_string(::getpid());
    runOn(*admin, "DROP DATABASE IF EXISTS " + database);
    runOn(*admin, "CREATE DATABASE " + database);
    profile.database = database;
    {
        // A PostgreSQL session is bound to one database, so the table needs a second connection,
        // made after profile.database was set.
        auto owner = ConnectionOpener::open(profile, std::nullopt, test::env("PASSWORD"));
        ASSERT_TRUE(owner.hasValue());
        runOn(*owner, "CREATE TABLE clienti (id int PRIMARY KEY, nome text)");
        // generate_series includes both ends: rows run from (1, 'c1') to (2500, 'c2500'), which
        // gives the 2500 the export's summary must report.
        runOn(*owner, "INSERT INTO clienti SELECT g, 'c' || g FROM generate_series(1, 2500) g");
        (*owner)->close();
    }
    // The window receives only the profile's id, so the profile, with its database name, and the
    // password stored under that id must both be in place before it is built.
    app.library().saveConnection(profile);
    ASSERT_TRUE(app.keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(profile.id)));

    {
        // The enclosing block ends the window's life before the scratch database is dropped.
        WorkspaceWindow window(app, profile.id, [](WindowKind, const std::optional<Uuid> &) {});
        window.resize(1000, 640);
        window.show();
        PELMAR_WAIT_UNTIL(window.findChild<ToolbarBand *>() &&
                              window.findChild<QTabBar *>(QStringLiteral("sqlWorkspace.tabs")),
                          15000);
        // No tool bar row above the band: it sits 8 below the window's top.
        EXPECT_FALSE(window.findChild<QToolBar *>(QStringLiteral("workspace.toolbar"))->isVisible());
        auto *band = window.findChild<ToolbarBand *>();
        EXPECT_EQ(band->mapTo(&window, QPoint(0, 0)).y(), 8);
        auto *sql = dynamic_cast<SQLWorkspaceModel *>(window.model().engineWorkspace());
        ASSERT_TRUE(sql);
        // The objects are waited for apart from the widgets, and `objects().front()` further down
        // needs at least one entry.
        PELMAR_WAIT_UNTIL(!sql->objects().empty(), 15000);

        QMenu *menu = backupMenu(window);
        ASSERT_TRUE(menu);
        QStringList texts;
        QAction *exportAction = nullptr;
        for (QAction *action : menu->actions()) {
            if (action->isSeparator())
                continue;
            // The suffix folds the enabled state into the text, so one list comparison checks
            // wording, order and state together: a disabled restore entry would read "Ripristina
            // (off)" and fail.
            texts << action->text() + (action->isEnabled() ? "" : " (off)");
            if (action->text() == "Esporta tabelle")
                exportAction = action;
        }
        EXPECT_EQ(texts, (QStringList{"Backup", "Ripristina", "Esporta tabelle", "Registro delle modifiche",
                                      "Copie di sicurezza"}));
        ASSERT_TRUE(exportAction);
        exportAction->trigger();
        // Looked up with no wait, so the action has to create the sheet before trigger() returns
        // and must not block in a modal loop.
        auto *sheet = window.findChild<ExportTablesSheet *>();
        ASSERT_TRUE(sheet);
        ExportTablesModel &model = sheet->model();
        ASSERT_EQ(model.listedTables().size(), 1u);
        model.setChosen(model.listedTables().front(), true);
        model.setFormat(ExportFormat::csv);
        // With the mark on, the file would start with three extra bytes and the header comparison
        // below would fail.
        model.setByteOrderMark(false);
        const fs::path folder = root / "out";
        fs::create_directories(folder);
        // Stands in for the folder dialog and must be set before the click. It captures `folder`
        // by reference, which outlives the sheet deleted below.
        sheet->askFolder = [&]() -> std::optional<std::string> { return folder.string(); };
        sheet->findChild<QPushButton *>(QStringLiteral("export.run"))->click();
        // Waits for the end of running rather than for done, so a failed export reaches the next
        // assertion with its message instead of using up the timeout. The click must already have
        // left the idle state when it returns.
        PELMAR_WAIT_UNTIL(model.phase() != ExportTablesModel::Phase::running, 30000);
        ASSERT_EQ(model.phase(), ExportTablesModel::Phase::done) << model.message().toStdString();
        EXPECT_EQ(model.summary().rows, 2500);
        // The result is a short sheet around its lines, not one line in the form's large frame.
        expectResultFits(*sheet, QStringLiteral("export.result"), QStringLiteral("export.close"));
        std::ifstream file(folder / "clienti.csv");
        std::string header;
        std::getline(file, header);
        // getline removes only the '\n'; the '\r' that remains shows that the exported lines end
        // in CRLF.
        EXPECT_EQ(header, "id,nome\r");
        sheet->close();
        // Deleted, not just closed, so that the next findChild can only return the sheet opened by
        // the request. `model` refers into this sheet and must not be used from here on.
        delete sheet;

        // The object tree's request opens the sheet with its object ticked.
        EXPECT_TRUE(sql->canRequestExport());
        EXPECT_TRUE(sql->canRequestImport());
        sql->requestExport({sql->objects().front().ref});
        auto *requested = window.findChild<ExportTablesSheet *>();
        ASSERT_TRUE(requested);
        EXPECT_TRUE(requested->model().isChosen(sql->objects().front().ref));
        EXPECT_EQ(requested->model().chosenText(), "1 selezionate");
        requested->close();
    }
    // FORCE ends sessions still connected to the scratch database; without it PostgreSQL would
    // refuse the drop while one remains.
    runOn(*admin, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    (*admin)->close();
}

// A CSV import from the band's Backup menu into the table of the selected tab: the open tab of that
// table reads its rows again, another table's tab is left alone.
TEST(TransferWindow, AnImportReloadsTheOpenTabOfTheImportedTable)
{
    QTemporaryDir home;
    const fs::path root = home.path().toStdString();
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    ConnectionProfile profile;
    profile.name = "Negozio";
    profile.engine = DatabaseEngine::sqlite;
    profile.filePath = (root / "negozio.db").string();
    ASSERT_TRUE(test::makeSQLiteFile(*profile.filePath, "CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);"
                                                        "INSERT INTO clienti VALUES (1, 'Anna');"
                                                        "CREATE TABLE ordini (id INTEGER PRIMARY KEY);"));
    app.library().saveConnection(profile);
    const std::string csv = (root / "clienti.csv").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the sheet reads it. Ids 2 and 3 do not clash with the existing key 1.
    std::ofstream(csv, std::ios::binary) << "id,nome\n2,Bruno\n3,Carla\n";

    WorkspaceWindow window(app, profile.id, [](WindowKind, const std::optional<Uuid> &) {});
    window.resize(1000, 640);
    window.show();
    SQLWorkspaceModel *sql = nullptr;
    // The cast is repeated on each try until the workspace exists, and the short-circuit keeps
    // objects() from being called on a null pointer.
    PELMAR_WAIT_UNTIL((sql = dynamic_cast<SQLWorkspaceModel *>(window.model().engineWorkspace())) &&
                          window.findChild<ToolbarBand *>() && !sql->objects().empty(),
                      15000);
    // Tabs with other content fail the cast and are skipped; null means no open tab shows that
    // table. The model belongs to the tab, so the pointer is good only while the tab is open.
    const auto tabOf = [sql](const std::string &name) -> TableBrowserModel * {
        for (const auto &tab : sql->tabs())
            if (auto *content = dynamic_cast<TableBrowserContent *>(tab->content.get());
                content && content->ref().name == name)
                return &content->model();
        return nullptr;
    };
    for (const DBObject &object : sql->objects())
        if (object.ref.name == "ordini")
            sql->openTable(object.ref, false);
    // Opened second so that clienti is the selected tab: the import entry looked for below carries
    // the selected table's name.
    for (const DBObject &object : sql->objects())
        if (object.ref.name == "clienti")
            sql->openTable(object.ref, false);
    TableBrowserModel *clienti = tabOf("clienti");
    TableBrowserModel *ordini = tabOf("ordini");
    ASSERT_TRUE(clienti && ordini);
    // Both first loads and counts must be over before the import, or the later check that ordini
    // is not loading could catch its first read instead of a reload.
    for (TableBrowserModel *table : {clienti, ordini})
        PELMAR_WAIT_UNTIL(table->result().has_value() && !table->isLoading() && !table->isCounting(), 10000);
    EXPECT_EQ(clienti->rowCount(), 1);

    QMenu *menu = backupMenu(window);
    ASSERT_TRUE(menu);
    QAction *import = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == QStringLiteral("Importa CSV in «clienti»"))
            import = action;
    ASSERT_TRUE(import && import->isEnabled());
    import->trigger();
    auto *sheet = window.findChild<ImportCSVSheet *>();
    ASSERT_TRUE(sheet);
    // No button is pressed to choose the file: the sheet calls this hook by itself during the wait
    // that follows, so it has to be set before that wait.
    sheet->askFile = [&csv]() -> std::optional<std::string> { return csv; };
    PELMAR_WAIT_UNTIL(sheet->model().document().has_value() && sheet->model().canImport(), 10000);
    sheet->findChild<QPushButton *>(QStringLiteral("import.run"))->click();
    PELMAR_WAIT_UNTIL(sheet->model().phase() == ImportCSVModel::Phase::done ||
                          sheet->model().phase() == ImportCSVModel::Phase::failed,
                      30000);
    ASSERT_EQ(sheet->model().phase(), ImportCSVModel::Phase::done) << sheet->model().resultText().toStdString();
    expectResultFits(*sheet, QStringLiteral("import.result"), QStringLiteral("import.close"));
    // Checked before the next wait runs the event loop again, during which a reload of ordini
    // could finish unseen.
    EXPECT_FALSE(ordini->isLoading()) << "another table's tab is not read again";
    // One row from the setup plus two from the CSV. Rows and columns count from zero, so value(2,
    // 1) is the nome of the third row, (3, Carla).
    PELMAR_WAIT_UNTIL(clienti->rowCount() == 3, 10000);
    EXPECT_EQ(clienti->value(2, 1).stringValue(), std::optional<std::string>("Carla"));
    PELMAR_WAIT_UNTIL(!clienti->isLoading() && !clienti->isCounting(), 10000);
    sheet->close();
    window.close();
}

} // namespace
