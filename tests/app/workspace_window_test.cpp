// The workspace window offscreen, driven through its widgets by object name against the real servers:
// an unknown connection's screens, a saved one's failure mended in its editor, the password prompt (no
// message, the server's refusal, then the right password kept in the secret store), the connected
// screen with its bar, the production lock and typed-name prompts, the Query menu disabled for the
// window, closing that leaves no session behind, the site-files menu of a Redis window behind a saved
// server, and Ctrl+F and Ctrl+S in table and query tabs, alone or side by side, under the program's
// menus, the keys of two query tabs or two table tabs side by side, a table tab's actions in the Query
// menu and the band, and the band's backup sheets and inspector button.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QCloseEvent>
#include <QWindow>
#include <QPointer>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QHelpEvent>
#include <QScreen>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/connection_editor/connection_editor_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "app/grid/data_grid_view.h"
#include "app/grid/resizable_split.h"
#include "app/grid/review_changes_sheet.h"
#include "app/query/messages_list.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_factories.h"
#include "app/query/query_tab_view.h"
#include "app/database_window/workspace_details.h"
#include "app/kit/app_events.h"
#include "app/kit/app_model.h"
#include "app/library/library_window.h"
#include "app/shell/application_shell.h"
#include "app/kit/menu_commands.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/database_window/sql_workspace_view.h"
#include "app/database_window/top_band.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_view.h"
#include "app/table_browser/table_tab_factories.h"
#include "app/transfer/backup_sheet.h"
#include "app/remote_files/file_access_editor.h"
#include "app/workspace/connection_bar.h"
#include "app/workspace/site_files_menu_model.h"
#include "app/workspace/workspace_actions.h"
#include "app/database_window/workspace_window.h"
#include "app/workspace/write_guard_prompt.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/session/sql_session.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/support/cutting_proxy.h"
#include "tests/support/qt_wait.h"
#include "tests/support/sqlite_file.h"
#include "tests/support/test_env.h"
#include "tests/support/test_sshd_server.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

void runOn(const std::shared_ptr<OpenedConnection> &watcher, const std::string &statement);

struct WindowFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    std::vector<std::pair<WindowKind, std::optional<Uuid>>> opened;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    std::unique_ptr<WorkspaceWindow> window(const Uuid &id, WorkspaceModel::Services services = {})
    {
        auto w = std::make_unique<WorkspaceWindow>(
            *app, id, [this](WindowKind kind, const std::optional<Uuid> &value) { opened.emplace_back(kind, value); },
            std::move(services));
        w->resize(1000, 640);
        return w;
    }
    template <typename T> static T *child(QWidget &window, const char *name)
    {
        return window.findChild<T *>(QString::fromLatin1(name));
    }
    static QWidget *page(WorkspaceWindow &window)
    {
        return child<QStackedWidget>(window, "workspace.stack")->currentWidget();
    }
    // The shell's window of `id`, shown at `size` (when given) and active unless `activate` is
    // false, and the model of its SQL screen once connected. Use under ASSERT_NO_FATAL_FAILURE.
    static void openSQLWindow(ApplicationShell &shell, const Uuid &id, WorkspaceWindow *&window,
                              SQLWorkspaceModel *&sql, bool activate = true, std::optional<QSize> size = std::nullopt)
    {
        window = qobject_cast<WorkspaceWindow *>(shell.windows().open(WindowKind::workspace, id));
        ASSERT_TRUE(window);
        if (size)
            window->resize(*size);
        window->show();
        if (activate) {
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        }
        sql = nullptr;
        PELMAR_WAIT_UNTIL((sql = dynamic_cast<SQLWorkspaceModel *>(window->model().engineWorkspace())), 20000);
    }
    // A SQLite file made with `sql`, saved in the library as "Negozio"; an empty path when the
    // file could not be made.
    ConnectionProfile savedShop(const std::string &sql)
    {
        const std::filesystem::path file = std::filesystem::path(home.path().toStdString()) / "negozio.db";
        ConnectionProfile shop;
        shop.id = Uuid::random();
        shop.name = "Negozio";
        shop.engine = DatabaseEngine::sqlite;
        shop.filePath = test::makeSQLiteFile(file, sql.c_str()) ? file.string() : std::string();
        app->library().saveConnection(shop);
        return shop;
    }
    // A database of the test's own on the test PostgreSQL server, made anew: `watcher` is the
    // superuser's connection to the server, `owner` the superuser's to the database.
    void ownDatabase(const std::string &database, std::shared_ptr<OpenedConnection> &watcher,
                     std::shared_ptr<OpenedConnection> &owner)
    {
        ConnectionProfile superuser = postgres();
        superuser.username = test::env("PG_SUPERUSER");
        auto opened = ConnectionOpener::open(superuser, std::nullopt, test::env("PASSWORD"));
        ASSERT_TRUE(opened.hasValue());
        watcher = *opened;
        runOn(watcher, "DROP DATABASE IF EXISTS " + database);
        runOn(watcher, "CREATE DATABASE " + database);
        superuser.database = database;
        auto own = ConnectionOpener::open(superuser, std::nullopt, test::env("PASSWORD"));
        ASSERT_TRUE(own.hasValue());
        owner = *own;
    }
    ConnectionProfile postgres()
    {
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Negozio";
        profile.engine = DatabaseEngine::postgresql;
        profile.host = test::env("PG_HOST");
        profile.port = test::envPort("PG_PORT");
        profile.username = test::env("PG_SCRAM_USER");
        profile.database = test::env("PG_DB");
        profile.tls = TLSMode::disabled;
        return profile;
    }
};

// The program's sessions on one database: the test works on a database of its own, so that tests
// running beside it do not change the count.
int pelmarSessions(const std::shared_ptr<OpenedConnection> &watcher, const std::string &database)
{
    auto result = std::dynamic_pointer_cast<SQLSession>(watcher->session())
                      ->execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'Pelmar' AND pid <> "
                                "pg_backend_pid() AND datname = '" +
                                    database + "'",
                                std::nullopt);
    return result ? std::stoi(*result->rows[0][0].stringValue()) : -1;
}

void runOn(const std::shared_ptr<OpenedConnection> &watcher, const std::string &statement)
{
    auto done = std::dynamic_pointer_cast<SQLSession>(watcher->session())->execute(statement, std::nullopt);
    if (!done)
        ADD_FAILURE() << statement << ": " << errorMessage(done.error());
}

TEST_F(WindowFixture, UnknownConnectionShowsTheFailureWithoutEdit)
{
    auto w = window(Uuid::random());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Database"));
    EXPECT_EQ(page(*w)->objectName(), QStringLiteral("workspace.connecting"));
    EXPECT_EQ(child<QLabel>(*w, "workspace.connecting.text")->text(), QStringLiteral("Connessione a …"));
    EXPECT_TRUE(child<QLabel>(*w, "workspace.connecting.badge")->isHidden());
    EXPECT_TRUE(child<QLabel>(*w, "workspace.connecting.tunnel")->isHidden());
    EXPECT_GE(w->minimumWidth(), 760);
    EXPECT_GE(w->minimumHeight(), 480);
    w->show();
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.failed")), 5000);
    EXPECT_EQ(child<QLabel>(*w, "workspace.failed.message")->text(),
              QStringLiteral("Questo database non esiste più nella libreria."));
    EXPECT_FALSE(child<QPushButton>(*w, "workspace.failed.edit")->isEnabled());
    EXPECT_TRUE(child<QToolBar>(*w, "workspace.toolbar")->isHidden());

    // The window publishes no Query action: every entry stays disabled.
    MenuCommands menus;
    WorkspaceCommands commands(menus);
    commands.apply(w.get());
    for (const QString &id : WorkspaceActions::entryIDs())
        EXPECT_FALSE(menus.isEnabled(id)) << id.toStdString();
    EXPECT_EQ(menus.entry(QStringLiteral("query.closeTab"))->shortcut, QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_W));
    EXPECT_EQ(menus.entry(QStringLiteral("query.runAll"))->shortcut,
              QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return));
}

// Ctrl+W closes a window whose connection failed (no tab strip is there to take the key), and the
// File menu closes the window too.
TEST_F(WindowFixture, CtrlWAndTheFileMenuCloseAFailedWindow)
{
    ApplicationShell shell(*app);
    QPointer<QWidget> failed = shell.windows().open(WindowKind::workspace, Uuid::random());
    ASSERT_TRUE(failed);
    failed->show();
    failed->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(failed));
    PELMAR_WAIT_UNTIL(page(*qobject_cast<WorkspaceWindow *>(failed.data()))->objectName() ==
                          QStringLiteral("workspace.failed"),
                      5000);
    QTest::keyClick(failed, Qt::Key_W, Qt::ControlModifier);
    PELMAR_WAIT_UNTIL(!failed || !failed->isVisible(), 5000);

    QPointer<QWidget> again = shell.windows().open(WindowKind::workspace, Uuid::random());
    ASSERT_TRUE(again);
    again->show();
    again->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(again));
    QAction *close = nullptr;
    for (QAction *action : again->findChildren<QAction *>())
        if (action->objectName() == QLatin1String("file.closeWindow"))
            close = action;
    ASSERT_TRUE(close);
    EXPECT_EQ(close->text(), QStringLiteral("Chiudi finestra"));
    EXPECT_EQ(close->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_W));
    close->trigger();
    PELMAR_WAIT_UNTIL(!again || !again->isVisible(), 5000);
}

// The window system's close (Alt+F4, the title bar's button) of a window with a query never run
// nor saved, then with a staged edit: the window asks first, "Annulla" keeps it open with its
// work, the destructive answer closes it.
TEST_F(WindowFixture, TheWindowSystemsCloseAsksBeforeLosingWork)
{
    const ConnectionProfile shop = savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);"
                                             "INSERT INTO clienti (nome) VALUES ('Giulia'), ('Marco');");
    ASSERT_FALSE(shop.filePath->empty());
    ApplicationShell shell(*app);
    WorkspaceWindow *opened = nullptr;
    SQLWorkspaceModel *sql = nullptr;
    ASSERT_NO_FATAL_FAILURE(openSQLWindow(shell, shop.id, opened, sql));
    QPointer<WorkspaceWindow> window = opened;

    QueryTabView *queryView = nullptr;
    PELMAR_WAIT_UNTIL((queryView = window->findChild<QueryTabView *>()) && queryView->isVisible(), 10000);
    queryView->editor()->setFocus();
    PELMAR_WAIT_UNTIL(queryView->editor()->hasFocus(), 5000);
    QTest::keyClicks(queryView->editor(), QStringLiteral("SELECT nome FROM clienti"));
    ASSERT_TRUE(sql->selectedTab() && sql->selectedTab()->query());
    ASSERT_TRUE(sql->selectedTab()->query()->hasUnsavedChanges());

    const auto question = [&] {
        return test::waitForShownChild<QMessageBox>(window.get(), QStringLiteral("workspace.closeQuestion"), 5000);
    };
    const auto press = [](QMessageBox *box, const QString &text) {
        EXPECT_TRUE(test::clickButtonReading(box, text)) << "no button " << text.toStdString();
    };

    window->windowHandle()->close();
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Chiudere «Negozio»?"));
    EXPECT_EQ(box->text(), QStringLiteral("Una query non è mai stata eseguita né salvata. Dove: «Query 1»."));
    EXPECT_TRUE(window->isVisible());
    press(box, QStringLiteral("Annulla"));
    PELMAR_WAIT_UNTIL(!window->findChild<QMessageBox *>(QStringLiteral("workspace.closeQuestion")), 5000);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(sql->selectedTab()->query()->editorText(), QStringLiteral("SELECT nome FROM clienti"));

    sql->openTable(DBObjectRef{"main", "clienti", DBObjectKind::table}, false);
    auto *content = dynamic_cast<TableBrowserContent *>(sql->selectedTab()->content.get());
    ASSERT_TRUE(content);
    TableBrowserModel &table = content->model();
    PELMAR_WAIT_UNTIL(table.result().has_value() && !table.isLoading() && table.isEditable(), 10000);
    table.setValue("Giulia B.", 0, 1);
    ASSERT_TRUE(table.hasPendingChanges());

    QCloseEvent event;
    QApplication::sendEvent(window, &event);
    EXPECT_FALSE(event.isAccepted());
    box = question();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(),
              QStringLiteral("Una tabella ha modifiche non applicate. Una query non è mai stata eseguita né salvata. "
                             "Dove: «Query 1», «clienti»."));
    press(box, QStringLiteral("Chiudi e perdi le modifiche e la query"));
    PELMAR_WAIT_UNTIL(!window || !window->isVisible(), 5000);
}

// A statement still running when its tab or its window closes is asked about, on an engine without
// transactions (SQLite, a count that never ends) and on one with them (PostgreSQL, a sleep the
// server shows): "Annulla" keeps the window, the tab and the run going; going on closes the window
// and stops the statement.
TEST_F(WindowFixture, ClosingWhileAStatementRunsAsksAndAnnullaKeepsItRunning)
{
    const std::string marker = "attesa_" + std::to_string(::getpid());
    struct Case {
        const char *name;
        bool postgres;
        std::string statement;
    };
    const Case cases[] = {
        {"SQLite", false, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"},
        {"PostgreSQL", true, "SELECT pg_sleep(3600) AS " + marker},
    };
    for (const Case &engine : cases) {
        SCOPED_TRACE(engine.name);
        if (engine.postgres && !test::hasEnv("PG_PORT"))
            continue;
        ConnectionProfile profile;
        std::shared_ptr<OpenedConnection> watcher;
        if (engine.postgres) {
            profile = postgres();
            app->library().saveConnection(profile);
            ASSERT_TRUE(
                app->keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(profile.id)).hasValue());
            auto opened = ConnectionOpener::open(profile, std::nullopt, test::env("PASSWORD"));
            ASSERT_TRUE(opened.hasValue());
            watcher = *opened;
        } else {
            profile = savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);");
            ASSERT_FALSE(profile.filePath->empty());
        }
        // The sleep as the server lists it among its running statements.
        const auto sleeping = [&] {
            auto result = std::dynamic_pointer_cast<SQLSession>(watcher->session())
                              ->execute("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '" +
                                            engine.statement + "'",
                                        std::nullopt);
            return result ? std::stoi(*result->rows[0][0].stringValue()) : -1;
        };
        ApplicationShell shell(*app);
        WorkspaceWindow *opened = nullptr;
        SQLWorkspaceModel *sql = nullptr;
        ASSERT_NO_FATAL_FAILURE(openSQLWindow(shell, profile.id, opened, sql));
        QPointer<WorkspaceWindow> window = opened;
        QueryTabView *queryView = nullptr;
        PELMAR_WAIT_UNTIL((queryView = window->findChild<QueryTabView *>()) && queryView->isVisible(), 10000);
        queryView->editor()->setFocus();
        QTest::keyClicks(queryView->editor(), QString::fromStdString(engine.statement));
        QTest::mouseClick(queryView->runButton(), Qt::LeftButton);
        ASSERT_TRUE(queryView->model()->isRunning());
        if (engine.postgres) {
            PELMAR_WAIT_UNTIL(sleeping() == 1, 20000);
        }

        const auto press = [](QMessageBox *box, const QString &text) {
            EXPECT_TRUE(test::clickButtonReading(box, text)) << "no button " << text.toStdString();
        };
        // The tab's own close asks in a box of its own, which waits for its answer.
        QString tabQuestion;
        QTimer answer;
        answer.setInterval(20);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto *box = window->findChild<QMessageBox *>(QStringLiteral("sqlWorkspace.closeQuestion"));
            if (!box || !box->isVisible())
                return;
            answer.stop();
            tabQuestion = box->text() + QLatin1Char('|') + box->informativeText();
            press(box, QStringLiteral("Annulla"));
        });
        answer.start();
        window->activateWindow();
        QTest::keyClick(queryView->editor(), Qt::Key_W, Qt::ControlModifier);
        PELMAR_WAIT_UNTIL(!tabQuestion.isEmpty(), 5000);
        EXPECT_TRUE(tabQuestion.contains(
            QStringLiteral("Un'istruzione è ancora in esecuzione. Chiudendo la scheda l'istruzione si interrompe")))
            << tabQuestion.toStdString();
        ASSERT_TRUE(window);
        EXPECT_TRUE(queryView->isVisible());
        EXPECT_TRUE(queryView->model()->isRunning());

        const auto question = [&] {
            return test::waitForShownChild<QMessageBox>(window.get(), QStringLiteral("workspace.closeQuestion"), 5000);
        };
        window->windowHandle()->close();
        QMessageBox *box = question();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(),
                  QStringLiteral("Un'istruzione è ancora in esecuzione. Dove: «%1».").arg(queryView->model()->title()));
        EXPECT_EQ(box->informativeText(),
                  QStringLiteral("Chiudendo la finestra l'istruzione si interrompe: una scrittura può restare a metà o "
                                 "non avvenire. Per lasciarla finire scegli Annulla e attendi la fine "
                                 "dell'esecuzione."));
        press(box, QStringLiteral("Annulla"));
        PELMAR_WAIT_UNTIL(!window->findChild<QMessageBox *>(QStringLiteral("workspace.closeQuestion")), 5000);
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->isVisible());
        EXPECT_TRUE(queryView->model()->isRunning());
        if (engine.postgres) {
            EXPECT_EQ(sleeping(), 1) << "still running on the server";
        }

        window->windowHandle()->close();
        box = question();
        ASSERT_TRUE(box);
        press(box, QStringLiteral("Chiudi e perdi l'istruzione in esecuzione"));
        PELMAR_WAIT_UNTIL(!window || !window->isVisible(), 5000);
        if (engine.postgres) {
            PELMAR_WAIT_UNTIL(sleeping() == 0, 20000);
        }
    }
}

// A saved connection that fails: "Modifica" opens its editor, and the saved fix connects.
TEST_F(WindowFixture, TheFailureScreenEditsASavedConnectionAndConnectsWithTheFix)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    ConnectionProfile profile = postgres();
    profile.port = 1;
    app->library().saveConnection(profile);
    ASSERT_TRUE(app->keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(profile.id)).hasValue());
    auto w = window(profile.id);
    w->show();
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.failed")), 20000);
    auto *edit = child<QPushButton>(*w, "workspace.failed.edit");
    ASSERT_TRUE(edit->isEnabled());
    QTest::mouseClick(edit, Qt::LeftButton);
    ConnectionEditorSheet *editor = nullptr;
    PELMAR_WAIT_UNTIL((editor = w->findChild<ConnectionEditorSheet *>()) != nullptr && editor->isVisible(), 5000);
    auto *name = editor->findChild<QLineEdit *>(QStringLiteral("editor.general.name"));
    EXPECT_EQ(name->text(), QStringLiteral("Negozio"));
    auto *port = editor->findChild<QLineEdit *>(QStringLiteral("editor.server.port"));
    port->setFocus();
    port->selectAll();
    QTest::keyClicks(port, QString::number(test::envPort("PG_PORT")));
    QTest::mouseClick(editor->findChild<QPushButton *>(QStringLiteral("editor.save")), Qt::LeftButton);
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.connected")), 20000);
    EXPECT_EQ(app->library().connection(profile.id)->port, test::envPort("PG_PORT"));
    w->close();
    w.reset();
}

// A connection has one editor, whichever window asks for it: the failure screen's "Modifica" and
// the library's edit bring the open editor forward instead of opening a second, whose later save
// would write its stale copy over the first's.
TEST_F(WindowFixture, AConnectionHasOneEditorWhicheverWindowOpensIt)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    ConnectionProfile profile = postgres();
    profile.port = 1;
    app->library().saveConnection(profile);
    const auto editorsOfProfile = [&] {
        int count = 0;
        for (QWidget *window : QApplication::topLevelWidgets())
            if (auto *sheet = qobject_cast<ConnectionEditorSheet *>(window);
                sheet && sheet->isVisible() && sheet->model().profile().id == profile.id)
                ++count;
        return count;
    };
    auto w = window(profile.id);
    w->show();
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.failed")), 20000);
    AppEvents events;
    LibraryWindow library(*app, events, [](WindowKind, const std::optional<Uuid> &) {});
    library.resize(1100, 720);
    library.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&library));

    // Opened from the database window first: the library's edit comes back to it.
    QTest::mouseClick(child<QPushButton>(*w, "workspace.failed.edit"), Qt::LeftButton);
    ConnectionEditorSheet *first = nullptr;
    PELMAR_WAIT_UNTIL((first = w->findChild<ConnectionEditorSheet *>()) != nullptr && first->isVisible(), 5000);
    library.activateWindow();
    PELMAR_WAIT_UNTIL(QApplication::activeWindow() == &library, 5000);
    library.model().present(LibrarySheet::forConnection(LibrarySheet::Kind::editConnection, profile));
    EXPECT_EQ(editorsOfProfile(), 1);
    EXPECT_EQ(library.findChild<ConnectionEditorSheet *>(), nullptr);
    EXPECT_FALSE(library.model().presentedSheet()) << "the library's sheet is done: the open editor is used";
    PELMAR_WAIT_UNTIL(QApplication::activeWindow() == first, 5000);

    // And the other way round: the library's editor open, the failure screen's "Modifica" raises it.
    QTest::mouseClick(first->findChild<QPushButton *>(QStringLiteral("editor.cancel")), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(editorsOfProfile() == 0, 5000);
    library.model().present(LibrarySheet::forConnection(LibrarySheet::Kind::editConnection, profile));
    ConnectionEditorSheet *second = nullptr;
    PELMAR_WAIT_UNTIL((second = library.findChild<ConnectionEditorSheet *>()) != nullptr && second->isVisible(), 5000);
    w->activateWindow();
    PELMAR_WAIT_UNTIL(QApplication::activeWindow() == w.get(), 5000);
    QTest::mouseClick(child<QPushButton>(*w, "workspace.failed.edit"), Qt::LeftButton);
    EXPECT_EQ(editorsOfProfile(), 1);
    PELMAR_WAIT_UNTIL(QApplication::activeWindow() == second, 5000);
    for (auto *sheet : w->findChildren<ConnectionEditorSheet *>())
        EXPECT_FALSE(sheet->isVisible()) << "no second editor over the database window";
    QTest::mouseClick(second->findChild<QPushButton *>(QStringLiteral("editor.cancel")), Qt::LeftButton);
    w->close();
    w.reset();
}

TEST_F(WindowFixture, TheShellOpensOneWorkspaceWindowPerConnectionWithTheQueryMenu)
{
    ApplicationShell shell(*app);
    const Uuid id = Uuid::random();
    QWidget *first = shell.windows().open(WindowKind::workspace, id);
    ASSERT_TRUE(qobject_cast<WorkspaceWindow *>(first));
    EXPECT_EQ(shell.windows().open(WindowKind::workspace, id), first);
    auto *menu = first->findChild<QMenu *>(QStringLiteral("menu.Query"));
    ASSERT_TRUE(menu);
    QStringList titles;
    for (QAction *action : menu->actions()) {
        titles << (action->isSeparator() ? QStringLiteral("—") : action->text());
        EXPECT_FALSE(action->isEnabled() && !action->isSeparator()) << action->text().toStdString();
    }
    EXPECT_EQ(titles, (QStringList{"Nuova query", "—", "Esegui istruzione", "Esegui tutto", "Interrompi", "—",
                                   "Aggiorna", "Filtri", "Rivedi e applica modifiche", "—", "Chiudi scheda"}));
    first->close();
}

// Ctrl+F and Ctrl+S typed in a table tab of a window with the program's menus: each has one owner
// where it is typed, so the key acts (two enabled owners of one key would make Qt fire neither).
// Ctrl+F shows the filters, Ctrl+S asks for the review of the staged edit; in a query tab Ctrl+S
// saves the query.
TEST_F(WindowFixture, CtrlFAndCtrlSActInTableAndQueryTabsUnderTheMenus)
{
    const ConnectionProfile shop = savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);"
                                             "INSERT INTO clienti (nome) VALUES ('Giulia'), ('Marco');");
    ASSERT_FALSE(shop.filePath->empty());

    ApplicationShell shell(*app);
    WorkspaceWindow *window = nullptr;
    SQLWorkspaceModel *sql = nullptr;
    ASSERT_NO_FATAL_FAILURE(openSQLWindow(shell, shop.id, window, sql));

    sql->openTable(DBObjectRef{"main", "clienti", DBObjectKind::table}, false);
    ASSERT_TRUE(sql->selectedTab());
    const Uuid tableTab = sql->selectedTab()->id;
    auto *content = dynamic_cast<TableBrowserContent *>(sql->selectedTab()->content.get());
    ASSERT_TRUE(content);
    TableBrowserModel &table = content->model();
    PELMAR_WAIT_UNTIL(table.result().has_value() && !table.isLoading() && table.isEditable(), 10000);
    TableBrowserView *tableView = nullptr;
    PELMAR_WAIT_UNTIL((tableView = window->findChild<TableBrowserView *>()) && tableView->isVisible(), 5000);
    tableView->grid()->setFocus();
    PELMAR_WAIT_UNTIL(tableView->grid()->hasFocus(), 5000);

    ASSERT_FALSE(table.showFilters());
    QTest::keyClick(tableView->grid(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(table.showFilters()) << "Ctrl+F in the table tab";

    table.setValue("Giulia B.", 0, 1);
    ASSERT_TRUE(table.hasPendingChanges());
    tableView->grid()->setFocus();
    QTest::keyClick(tableView->grid(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(table.requestReview()) << "Ctrl+S in the table tab";
    QDialog *review = nullptr;
    PELMAR_WAIT_UNTIL((review = window->findChild<ReviewChangesSheet *>()) && review->isVisible(), 5000);
    review->reject();
    table.discardChanges();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));

    sql->openQuery(QStringLiteral("SELECT 1"));
    QueryTabView *queryView = nullptr;
    PELMAR_WAIT_UNTIL((queryView = window->findChild<QueryTabView *>()) && queryView->isVisible(), 5000);
    auto *save = queryView->findChild<QPushButton *>(QStringLiteral("query.save"));
    ASSERT_TRUE(save && save->isEnabled());
    int saves = 0;
    // The save itself would bring up its sheet; the test only counts the presses.
    QObject::disconnect(save, &QPushButton::clicked, nullptr, nullptr);
    QObject::connect(save, &QPushButton::clicked, [&saves] { ++saves; });
    queryView->setFocus();
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : queryView, Qt::Key_S,
                    Qt::ControlModifier);
    // A button's shortcut clicks it after a short press animation.
    PELMAR_WAIT_UNTIL(saves == 1, 5000);

    // Side by side: the query tab shown beside the table tab; the keys typed in the table act on
    // the table, not on the query beside it.
    const Uuid queryTab = sql->selectedTab()->id;
    sql->selectTab(tableTab);
    sql->openInSplit(queryTab);
    PELMAR_WAIT_UNTIL(queryView->isVisible() && tableView->isVisible(), 5000);
    table.setShowFilters(false);
    table.setValue("Marco B.", 1, 1);
    tableView->grid()->setFocus();
    PELMAR_WAIT_UNTIL(tableView->grid()->hasFocus(), 5000);
    QTest::keyClick(tableView->grid(), Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(table.showFilters()) << "Ctrl+F in the table tab beside a query";
    tableView->grid()->setFocus();
    QTest::keyClick(tableView->grid(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(table.requestReview()) << "Ctrl+S in the table tab beside a query";
    EXPECT_FALSE(save->isDown()) << "the query beside it is not being saved";
    table.discardChanges();
    window->close();
}

// A run that changes the schema ends once the window's catalogue has reloaded: when the tab stops
// running, the catalogue lists the new table, also after a later statement failed.
TEST_F(WindowFixture, ARunThatChangesTheSchemaEndsOnceTheCatalogueHasReloaded)
{
    const ConnectionProfile shop = savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY);");
    ASSERT_FALSE(shop.filePath->empty());
    ApplicationShell shell(*app);
    WorkspaceWindow *window = nullptr;
    SQLWorkspaceModel *sql = nullptr;
    ASSERT_NO_FATAL_FAILURE(openSQLWindow(shell, shop.id, window, sql, false));
    const auto listed = [&sql](const std::string &name) {
        return std::any_of(sql->objects().begin(), sql->objects().end(),
                           [&name](const DBObject &object) { return object.ref.name == name; });
    };
    PELMAR_WAIT_UNTIL(listed("clienti"), 10000);

    sql->openQuery(
        QStringLiteral("CREATE TABLE fornitori (id INTEGER PRIMARY KEY);\nSELECT nessuna FROM nessun_luogo;"));
    auto *content = dynamic_cast<QueryModelContent *>(sql->selectedTab()->content.get());
    ASSERT_TRUE(content);
    QueryModel &query = content->model();
    std::optional<bool> listedWhenDone;
    QObject::connect(&query, &QueryModel::runningChanged, [&] {
        if (!query.isRunning())
            listedWhenDone = listed("fornitori");
    });
    query.runAll();
    PELMAR_WAIT_UNTIL(listedWhenDone.has_value(), 10000);
    EXPECT_TRUE(*listedWhenDone) << "the catalogue lists the new table when the run ends";
    ASSERT_FALSE(query.messages().empty());
    EXPECT_EQ(query.messages().back().kind, QueryModel::Message::Kind::error);
    window->close();
}

// A read-only PostgreSQL window reads its catalogue's writing functions and refuses, with its
// reason in the tab's messages, a statement run with Ctrl+Enter that calls one; the function,
// which creates a large object when it runs, has not run.
TEST_F(WindowFixture, AReadOnlyPostgresWindowRefusesWhatItsCatalogueSaysWrites)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    std::shared_ptr<OpenedConnection> watcher, owner;
    const std::string database = "ts_ws_catalogue_" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(ownDatabase(database, watcher, owner));
    runOn(owner, "CREATE FUNCTION f_lo() RETURNS oid LANGUAGE sql AS $$SELECT lo_from_bytea(0, 'x')$$");
    const auto largeObjects = [&] {
        auto result = std::dynamic_pointer_cast<SQLSession>(owner->session())
                          ->execute("SELECT count(*) FROM pg_largeobject_metadata", std::nullopt);
        return result ? result->rows[0][0].stringValue().value_or("") : std::string();
    };
    ConnectionProfile profile = postgres();
    profile.database = database;
    profile.isReadOnly = true;
    app->library().saveConnection(profile);
    ASSERT_TRUE(app->keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(profile.id)).hasValue());

    {
        ApplicationShell shell(*app);
        WorkspaceWindow *window = nullptr;
        SQLWorkspaceModel *sql = nullptr;
        ASSERT_NO_FATAL_FAILURE(openSQLWindow(shell, profile.id, window, sql));
        PELMAR_WAIT_UNTIL(sql->catalogueRefusal(u"SELECT f_lo()").value_or("").contains("«f_lo»"), 20000);
        sql->openQuery(QStringLiteral("SELECT F_LO()"));
        auto *opened = dynamic_cast<QueryModelContent *>(sql->selectedTab()->content.get());
        ASSERT_TRUE(opened);
        QueryTabView *view = nullptr;
        PELMAR_WAIT_UNTIL(([&] {
                              for (QueryTabView *candidate : window->findChildren<QueryTabView *>())
                                  if (candidate->model() == &opened->model() && candidate->isVisible())
                                      view = candidate;
                              return view != nullptr;
                          }()),
                          10000);
        auto *editor = view->findChild<SQLEditorView *>();
        ASSERT_TRUE(editor);
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
        PELMAR_WAIT_UNTIL(view->messagesList()->count() > 0, 10000);
        EXPECT_NE(view->messagesList()->text(view->messagesList()->count() - 1).indexOf("modifica il server"), -1)
            << view->messagesList()->text(view->messagesList()->count() - 1).toStdString();
        EXPECT_EQ(largeObjects(), "0");
        // A table tab on a view that calls it reads nothing either, and says why.
        runOn(owner, "CREATE VIEW v_lo AS SELECT f_lo() AS o");
        bool reloaded = false;
        sql->reloadObjects([&] { reloaded = true; });
        PELMAR_WAIT_UNTIL(reloaded, 20000);
        sql->openTable(DBObjectRef{"public", "v_lo", DBObjectKind::view}, false);
        const auto *content = dynamic_cast<const TableBrowserContent *>(sql->selectedTab()->table());
        ASSERT_TRUE(content);
        TableBrowserModel *tab = &content->model();
        PELMAR_WAIT_UNTIL(tab->error().has_value(), 10000);
        EXPECT_TRUE(tab->error()->contains("«v_lo»")) << tab->error()->toStdString();
        EXPECT_EQ(largeObjects(), "0");
        window->close();
    }
    runOn(watcher, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
}

// A locked production PostgreSQL window runs reads in a read-only transaction, which stops neither
// a function's COPY ... TO PROGRAM nor a whole-table write's question: each statement below asks
// the lock's question first, naming why, and a "no" leaves the server as it was.
TEST_F(WindowFixture, ALockedProductionPostgresWindowAsksBeforeWhatMayChangeTheServer)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    std::shared_ptr<OpenedConnection> watcher, owner;
    const std::string database = "ts_ws_production_" + std::to_string(::getpid());
    ASSERT_NO_FATAL_FAILURE(ownDatabase(database, watcher, owner));
    const std::filesystem::path mark = std::filesystem::temp_directory_path() /
                                       ("pelmar-production-" + std::to_string(::getpid()));
    std::filesystem::remove(mark);
    runOn(owner, "CREATE TABLE t (id int)");
    runOn(owner, "INSERT INTO t VALUES (1), (2), (3)");
    runOn(owner, "CREATE FUNCTION f_prog() RETURNS int LANGUAGE plpgsql AS $$BEGIN COPY (SELECT 1) TO PROGRAM "
                  "'touch " + mark.string() + "'; RETURN 1; END$$");
    const auto rows = [&] {
        auto result = std::dynamic_pointer_cast<SQLSession>(owner->session())
                          ->execute("SELECT count(*) FROM t", std::nullopt);
        return result ? result->rows[0][0].stringValue().value_or("") : std::string();
    };
    ConnectionProfile profile = postgres();
    profile.database = database;
    profile.username = test::env("PG_SUPERUSER");
    profile.environment = ConnectionEnvironment::production;
    app->library().saveConnection(profile);
    ASSERT_TRUE(app->keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(profile.id)).hasValue());

    {
        ApplicationShell shell(*app);
        WorkspaceWindow *window = nullptr;
        SQLWorkspaceModel *sql = nullptr;
        ASSERT_NO_FATAL_FAILURE(openSQLWindow(shell, profile.id, window, sql));
        WriteGuard *guard = sql->writeGuard();
        ASSERT_TRUE(guard && guard->isLocked());
        PELMAR_WAIT_UNTIL(sql->changeCheck().judge(std::string_view("SELECT f_prog()")).catalogueReason.value_or("")
                              .find("«f_prog»") != std::string::npos,
                          20000);
        struct Case {
            const char *sql;
            const char *inQuestion;
        };
        const Case cases[] = {
            {"SELECT f_prog()", "«f_prog»"},
            {"SELECT * FROM (SELECT F_PROG()) x", "«f_prog»"},
            {"DELETE FROM t WHERE 1 IN (1)", "condizione sempre vera"},
            {"UPDATE t SET id = 0 WHERE id = 1 OR 2 > 1", "condizione sempre vera"},
            {"MERGE INTO t USING (SELECT 1) s ON true WHEN MATCHED THEN DELETE", "condizione sempre vera"},
            {"COPY t TO PROGRAM 'cat'", "esegue un programma"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.sql);
            sql->openQuery(QString::fromUtf8(c.sql));
            auto *opened = dynamic_cast<QueryModelContent *>(sql->selectedTab()->content.get());
            ASSERT_TRUE(opened);
            opened->model().runCurrent();
            PELMAR_WAIT_UNTIL(guard->request(), 10000);
            EXPECT_NE(guard->request()->message.indexOf(QString::fromUtf8(c.inQuestion)), -1)
                << guard->request()->message.toStdString();
            guard->answer(false);
            PELMAR_WAIT_UNTIL(!opened->model().isRunning(), 10000);
            EXPECT_FALSE(std::filesystem::exists(mark));
            EXPECT_EQ(rows(), "3");
        }
        window->close();
    }
    std::filesystem::remove(mark);
    runOn(watcher, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
}

// The keys of query tabs and of table tabs, typed in one of two tabs of a kind shown side by side:
// each belongs to the tab with the focus, so it acts there and leaves the tab beside it alone (a
// button's window-wide key in both tabs would have two owners, and Qt would fire neither).
TEST_F(WindowFixture, TabKeysActInTheFocusedOneOfTwoTabsSideBySide)
{
    const ConnectionProfile shop = savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);"
                                             "CREATE TABLE ordini (id INTEGER PRIMARY KEY, totale INTEGER);"
                                             "INSERT INTO clienti (nome) VALUES ('Giulia');"
                                             "INSERT INTO ordini (totale) VALUES (12);");
    ASSERT_FALSE(shop.filePath->empty());

    ApplicationShell shell(*app);
    WorkspaceWindow *window = nullptr;
    SQLWorkspaceModel *sql = nullptr;
    ASSERT_NO_FATAL_FAILURE(openSQLWindow(shell, shop.id, window, sql, true, QSize(1400, 800)));
    const auto beside = [&](const Uuid &left, const Uuid &right) {
        sql->selectTab(left);
        sql->openInSplit(right);
        ASSERT_EQ(sql->selectedTab()->id, left);
        ASSERT_EQ(sql->splitTabID(), std::optional<Uuid>(right));
    };
    const auto typeInto = [](QWidget *target, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        target->activateWindow();
        target->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return target->hasFocus(); }, 5000)) << "the focus in the tab";
        QTest::keyClick(target, key, modifiers);
    };

    // Two query tabs: Ctrl+Alt+F formats and Ctrl+S saves the one typed in.
    sql->openQuery(QStringLiteral("select nome from clienti"));
    const Uuid firstQuery = sql->selectedTab()->id;
    sql->openQuery(QStringLiteral("select totale from ordini"));
    const Uuid secondQuery = sql->selectedTab()->id;
    beside(firstQuery, secondQuery);
    QList<QueryTabView *> queries;
    PELMAR_WAIT_UNTIL((queries = window->findChildren<QueryTabView *>()).size() == 2 && queries[0]->isVisible() &&
                          queries[1]->isVisible(),
                      5000);
    // The split of both follows the one stored share.
    ASSERT_TRUE(app->settings().set("queryEditorFraction", Json(0.6)).hasValue());
    for (QueryTabView *view : queries)
        EXPECT_DOUBLE_EQ(view->split()->fraction(), 0.6);
    QTemporaryDir files;
    const QString opened = files.filePath(QStringLiteral("aperta.sql"));
    {
        QFile file(opened);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("select 7 as sette");
    }
    std::map<QueryTabView *, int> saves;
    for (QueryTabView *view : queries) {
        auto *save = view->findChild<QPushButton *>(QStringLiteral("query.save"));
        ASSERT_TRUE(save && save->isEnabled());
        // The save itself would bring up its sheet; the test only counts the presses.
        QObject::disconnect(save, &QPushButton::clicked, nullptr, nullptr);
        QObject::connect(save, &QPushButton::clicked, [&saves, view] { ++saves[view]; });
    }
    for (QueryTabView *typed : queries) {
        QueryTabView *other = typed == queries[0] ? queries[1] : queries[0];
        SCOPED_TRACE(typed->model()->text().toStdString());
        const QString otherText = other->model()->text();
        typeInto(typed->editor(), Qt::Key_F, Qt::ControlModifier | Qt::AltModifier);
        PELMAR_WAIT_UNTIL(typed->model()->text().startsWith(QStringLiteral("SELECT")), 5000);
        EXPECT_EQ(other->model()->text(), otherText) << "the query beside it is not formatted";
        typeInto(typed->editor(), Qt::Key_S, Qt::ControlModifier);
        // A button's key clicks it after a short press animation.
        PELMAR_WAIT_UNTIL(saves[typed] == 1, 5000);
        EXPECT_EQ(saves[other], typed == queries[0] ? 0 : 1) << "the query beside it is not saved";

        // Ctrl+Alt+C copies, Ctrl+Shift+S writes and Ctrl+O opens an SQL file: the typed tab's.
        QApplication::clipboard()->clear();
        typeInto(typed->editor(), Qt::Key_C, Qt::ControlModifier | Qt::AltModifier);
        EXPECT_EQ(QApplication::clipboard()->text(), typed->model()->text());
        const auto chooseFile = [&](Qt::KeyboardModifiers modifiers, Qt::Key key, const QString &path) {
            typeInto(typed->editor(), key, modifiers);
            PELMAR_WAIT_UNTIL(typed->fileDialog() && typed->fileDialog()->isVisible(), 5000);
            EXPECT_FALSE(other->fileDialog()) << "the query beside it asks for no file";
            typed->fileDialog()->selectFile(path);
            static_cast<QDialog *>(typed->fileDialog())->accept();
            PELMAR_WAIT_UNTIL(!typed->fileDialog(), 5000);
        };
        const QString written = files.filePath(typed->model()->title() + QStringLiteral(".sql"));
        chooseFile(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_S, written);
        QFile savedFile(written);
        ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(savedFile.readAll()), typed->model()->text());
        // The typed text stays: the file comes in a tab of its own.
        const QString typedText = typed->model()->text();
        const std::size_t tabsBefore = sql->tabs().size();
        chooseFile(Qt::ControlModifier, Qt::Key_O, opened);
        EXPECT_EQ(typed->model()->text(), typedText);
        ASSERT_EQ(sql->tabs().size(), tabsBefore + 1);
        ASSERT_TRUE(sql->selectedTab()->query());
        EXPECT_EQ(sql->selectedTab()->title(), QStringLiteral("aperta"));
        EXPECT_EQ(sql->selectedTab()->query()->editorText(), QStringLiteral("select 7 as sette"));
        EXPECT_EQ(other->model()->text(), otherText) << "the query beside it keeps its text";
        sql->closeTab(sql->selectedTab()->id);
        beside(firstQuery, secondQuery);
    }

    // Two table tabs: Ctrl+F shows the filters, Ctrl+I adds a row and Ctrl+S asks for the review
    // of the one typed in.
    sql->openTable(DBObjectRef{"main", "clienti", DBObjectKind::table}, false);
    const Uuid firstTable = sql->selectedTab()->id;
    sql->openTable(DBObjectRef{"main", "ordini", DBObjectKind::table}, false);
    const Uuid secondTable = sql->selectedTab()->id;
    beside(firstTable, secondTable);
    QList<TableBrowserView *> tables;
    PELMAR_WAIT_UNTIL((tables = window->findChildren<TableBrowserView *>()).size() == 2 && tables[0]->isVisible() &&
                          tables[1]->isVisible(),
                      5000);
    for (TableBrowserView *view : tables) {
        auto &model = dynamic_cast<TableBrowserModel &>(*view->grid()->provider());
        PELMAR_WAIT_UNTIL(model.result().has_value() && !model.isLoading() && model.isEditable(), 10000);
    }
    for (TableBrowserView *typed : tables) {
        TableBrowserView *other = typed == tables[0] ? tables[1] : tables[0];
        auto &model = dynamic_cast<TableBrowserModel &>(*typed->grid()->provider());
        auto &otherModel = dynamic_cast<TableBrowserModel &>(*other->grid()->provider());
        SCOPED_TRACE(model.ref().displayName());
        typeInto(typed->grid(), Qt::Key_F, Qt::ControlModifier);
        EXPECT_TRUE(model.showFilters()) << "Ctrl+F";
        EXPECT_FALSE(otherModel.showFilters()) << "Ctrl+F beside it";
        model.setShowFilters(false);
        typeInto(typed->grid(), Qt::Key_I, Qt::ControlModifier);
        EXPECT_EQ(model.insertions().size(), 1u) << "Ctrl+I";
        EXPECT_TRUE(otherModel.insertions().empty()) << "Ctrl+I beside it";
        QApplication::processEvents();
        typeInto(typed->grid(), Qt::Key_S, Qt::ControlModifier);
        EXPECT_TRUE(model.requestReview()) << "Ctrl+S";
        EXPECT_FALSE(otherModel.requestReview()) << "Ctrl+S beside it";
        ReviewChangesSheet *review = nullptr;
        PELMAR_WAIT_UNTIL((review = typed->reviewSheet()) && review->isVisible(), 5000);
        review->reject();
        model.discardChanges();
    }
    window->close();
}

// A table tab gives the Query menu its refresh, filters, review of staged changes and stop, each
// as the tab's state allows, and the band's "Aggiorna" reloads it; the menu follows the selected
// tab and its state without the focus moving.
TEST_F(WindowFixture, TableTabActionsReachTheQueryMenuAndTheBand)
{
    const ConnectionProfile shop =
        savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);"
                  "INSERT INTO clienti (nome) VALUES ('Giulia'), ('Marco');"
                  "CREATE VIEW lenta AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                  "WHERE x < 10000000000) SELECT count(*) AS n FROM c;");
    ASSERT_FALSE(shop.filePath->empty());

    ApplicationShell shell(*app);
    WorkspaceWindow *window = nullptr;
    SQLWorkspaceModel *sql = nullptr;
    ASSERT_NO_FATAL_FAILURE(openSQLWindow(shell, shop.id, window, sql));
    const auto entry = [window](const char *id) {
        return window->menuBar()->findChild<QAction *>(QString::fromLatin1(id));
    };
    const auto enabled = [&entry](const char *id) {
        QAction *action = entry(id);
        return action && action->isEnabled();
    };
    const auto exec = [sql](const std::string &statement) {
        auto done = sql->browser()->execute(statement, std::nullopt);
        EXPECT_TRUE(done.hasValue()) << statement;
    };
    const auto tableOf = [sql]() -> TableBrowserModel * {
        auto *content =
            sql->selectedTab() ? dynamic_cast<TableBrowserContent *>(sql->selectedTab()->content.get()) : nullptr;
        return content ? &content->model() : nullptr;
    };

    QMenu *queryMenu = window->findChild<QMenu *>(QStringLiteral("menu.Query"));
    ASSERT_TRUE(queryMenu);
    sql->openTable(DBObjectRef{"main", "clienti", DBObjectKind::table}, false);
    TableBrowserModel *table = tableOf();
    ASSERT_TRUE(table);
    PELMAR_WAIT_UNTIL(table->result().has_value() && !table->isLoading() && table->isEditable(), 10000);
    PELMAR_WAIT_UNTIL(enabled("query.refresh") && enabled("query.toggleFilters") && !enabled("query.cancel"), 5000);
    EXPECT_FALSE(enabled("query.apply"));
    EXPECT_FALSE(enabled("query.runCurrent"));

    // Filtri with no rule: the bar with one empty "contains" rule; again: the bar goes, the rule stays.
    entry("query.toggleFilters")->trigger();
    EXPECT_TRUE(table->showFilters());
    ASSERT_EQ(table->filters().size(), 1u);
    EXPECT_EQ(table->filters()[0].op, FilterOperator::contains);
    EXPECT_EQ(table->filters()[0].value, "");
    entry("query.toggleFilters")->trigger();
    EXPECT_FALSE(table->showFilters());
    EXPECT_EQ(table->filters().size(), 1u);

    // Aggiorna, from the menu and from the band: the rows are read again.
    exec("UPDATE clienti SET nome = 'Giulia R.' WHERE id = 1");
    entry("query.refresh")->trigger();
    PELMAR_WAIT_UNTIL(table->value(0, 1).stringValue() == std::optional<std::string>("Giulia R."), 10000);
    PELMAR_WAIT_UNTIL(!table->isLoading() && !table->isCounting(), 10000);
    exec("UPDATE clienti SET nome = 'Giulia S.' WHERE id = 1");
    auto *screen = window->findChild<SQLWorkspaceView *>();
    ASSERT_TRUE(screen);
    screen->toolbarBand()->button(BandItem::Action::refresh)->click();
    PELMAR_WAIT_UNTIL(table->value(0, 1).stringValue() == std::optional<std::string>("Giulia S."), 10000);
    PELMAR_WAIT_UNTIL(!table->isLoading() && !table->isCounting(), 10000);

    // A staged change: its review; Aggiorna still reloads the objects, and leaves the rows and
    // the staged change as they are.
    table->setValue("Giulia B.", 0, 1);
    PELMAR_WAIT_UNTIL(enabled("query.apply"), 5000);
    ASSERT_TRUE(enabled("query.refresh"));
    entry("query.refresh")->trigger();
    QApplication::processEvents();
    EXPECT_TRUE(table->hasPendingChanges());
    EXPECT_EQ(table->value(0, 1).stringValue(), std::optional<std::string>("Giulia B."));
    // Ctrl+R reads the objects again, as the band's button does.
    exec("CREATE TABLE fornitori (id INTEGER PRIMARY KEY)");
    const auto listed = [sql] {
        for (const DBObject &object : sql->objects())
            if (object.ref.name == "fornitori")
                return true;
        return false;
    };
    ASSERT_FALSE(listed());
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    PELMAR_WAIT_UNTIL(listed(), 10000);
    EXPECT_TRUE(table->hasPendingChanges());
    entry("query.apply")->trigger();
    EXPECT_TRUE(table->requestReview());
    ReviewChangesSheet *review = nullptr;
    PELMAR_WAIT_UNTIL((review = window->findChild<ReviewChangesSheet *>()) && review->isVisible(), 5000);
    review->reject();
    table->discardChanges();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    PELMAR_WAIT_UNTIL(!enabled("query.apply") && enabled("query.refresh"), 5000);

    // A load that runs long: Interrompi stops it.
    sql->openTable(DBObjectRef{"main", "lenta", DBObjectKind::view}, false);
    TableBrowserModel *slow = tableOf();
    ASSERT_TRUE(slow && slow != table);
    PELMAR_WAIT_UNTIL(slow->isLoading() && enabled("query.cancel"), 10000);
    entry("query.cancel")->trigger();
    PELMAR_WAIT_UNTIL(!slow->isLoading(), 10000);
    EXPECT_TRUE(slow->error().has_value());
    PELMAR_WAIT_UNTIL(!enabled("query.cancel"), 5000);
    EXPECT_EQ(window->findChild<QMenu *>(QStringLiteral("menu.Query")), queryMenu) << "kept in step in place";
    window->close();
}

// The band's Backup menu: "Backup" and "Ripristina" present the window's backup sheet in that mode.
TEST_F(WindowFixture, TheBandsBackupMenuPresentsTheBackupSheet)
{
    const ConnectionProfile shop = savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);");
    ASSERT_FALSE(shop.filePath->empty());
    auto w = window(shop.id);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    SQLWorkspaceView *screen = nullptr;
    PELMAR_WAIT_UNTIL((screen = w->findChild<SQLWorkspaceView *>()) != nullptr, 20000);
    QMenu *menu = screen->toolbarBand()->button(BandItem::Action::backupMenu)->menu();
    ASSERT_TRUE(menu);
    const auto entry = [menu](const char *title) -> QAction * {
        emit menu->aboutToShow();
        for (QAction *action : menu->actions())
            if (action->text() == QString::fromLatin1(title))
                return action;
        return nullptr;
    };
    QAction *backup = entry("Backup");
    ASSERT_TRUE(backup && backup->isEnabled());
    backup->trigger();
    BackupSheet *sheet = nullptr;
    PELMAR_WAIT_UNTIL((sheet = w->findChild<BackupSheet *>()) && sheet->isVisible(), 5000);
    EXPECT_EQ(sheet->model().mode(), BackupSheetModel::Mode::backup);
    EXPECT_EQ(sheet->parentWidget(), w.get());
    static_cast<QDialog *>(sheet)->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(w->findChild<BackupSheet *>()) << "the sheet goes when dismissed";
    // A database file is restored by replacing it: the entry is off and says why.
    QAction *restore = entry("Ripristina");
    ASSERT_TRUE(restore);
    EXPECT_FALSE(restore->isEnabled());
    EXPECT_FALSE(restore->toolTip().isEmpty());
    w->close();
}

// The band's Inspector button shows and hides the inspector column at once, in its window and in
// every other SQL window.
TEST_F(WindowFixture, TheBandsInspectorButtonTogglesTheColumnAtOnce)
{
    const ConnectionProfile shop = savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);");
    ASSERT_FALSE(shop.filePath->empty());
    auto first = window(shop.id);
    auto second = window(shop.id);
    std::vector<WorkspaceDetails *> inspectors;
    for (WorkspaceWindow *w : {first.get(), second.get()}) {
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        WorkspaceDetails *inspector = nullptr;
        SQLWorkspaceView *screen = nullptr;
        PELMAR_WAIT_UNTIL((inspector = w->findChild<WorkspaceDetails *>()) &&
                              (screen = w->findChild<SQLWorkspaceView *>()) && screen->isVisible(),
                          20000);
        EXPECT_FALSE(inspector->isVisibleTo(w));
        inspectors.push_back(inspector);
    }
    BandButton *button = first->findChild<SQLWorkspaceView *>()->toolbarBand()->button(BandItem::Action::inspector);
    button->click();
    EXPECT_EQ(app->settings().boolean("workspaceInspector"), std::optional<bool>(true));
    EXPECT_TRUE(inspectors[0]->isVisibleTo(first.get()));
    EXPECT_TRUE(inspectors[1]->isVisibleTo(second.get())) << "the other window follows";
    button->click();
    EXPECT_FALSE(inspectors[0]->isVisibleTo(first.get()));
    EXPECT_FALSE(inspectors[1]->isVisibleTo(second.get()));
    first->close();
    second->close();
}

// Beside the open inspector of a window at the default 1280 px the band keeps its labelled items'
// titles; narrower it shows symbols alone. At either width every button is named for a screen
// reader by its item whatever it shows, and its tip lies inside the window even for the buttons
// at the band's right end (the window placed with its right edge inside the screen, so that the
// screen's own edge, where Qt keeps tips, lies past the window's).
TEST_F(WindowFixture, BesideTheOpenInspectorTheBandsButtonsTellApart)
{
    const ConnectionProfile shop = savedShop("CREATE TABLE clienti (id INTEGER PRIMARY KEY, nome TEXT);");
    ASSERT_FALSE(shop.filePath->empty());
    ASSERT_TRUE(app->settings().set("workspaceInspector", true));
    auto w = window(shop.id);
    struct Case {
        int width;
        bool titled;
    };
    for (const Case c : {Case{1280, true}, Case{1000, false}}) {
        SCOPED_TRACE(c.width);
        w->resize(c.width, 800);
        const QRect screen = w->screen()->geometry();
        w->move(screen.right() - 80 - c.width, 0);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        // The window system places the window in its own time: the tips are placed by where it
        // put it, once the widget knows.
        PELMAR_WAIT_UNTIL(w->windowHandle()->geometry() == w->geometry(), 5000);
        SQLWorkspaceView *view = nullptr;
        WorkspaceDetails *inspector = nullptr;
        PELMAR_WAIT_UNTIL((view = w->findChild<SQLWorkspaceView *>()) && view->isVisible() &&
                              (inspector = w->findChild<WorkspaceDetails *>()) && inspector->isVisible(),
                          20000);
        PELMAR_WAIT_UNTIL(view->bandForm() == (c.titled ? TopBandLayout::Form::titles : TopBandLayout::Form::symbols),
                          5000);
        ToolbarBand *band = view->toolbarBand();
        QStringList names;
        for (const BandItem::Action action :
             {BandItem::Action::newQuery, BandItem::Action::refresh, BandItem::Action::backupMenu,
              BandItem::Action::dashboard, BandItem::Action::relations, BandItem::Action::structureMenu,
              BandItem::Action::inspector}) {
            BandButton *button = band->button(action);
            ASSERT_TRUE(button);
            SCOPED_TRACE(button->text().toStdString());
            const bool labelled = action == BandItem::Action::newQuery || action == BandItem::Action::refresh ||
                                  action == BandItem::Action::backupMenu;
            EXPECT_EQ(button->isIconOnly(), !(labelled && c.titled));
            EXPECT_TRUE(button->shortcutHint().isEmpty());
            EXPECT_EQ(button->accessibleName(), button->text());
            names << button->accessibleName();
            // Whole inside the band, which the inspector's column does not cover.
            EXPECT_TRUE(band->rect().contains(button->geometry())) << button->geometry().x();
            EXPECT_LE(band->mapTo(w.get(), QPoint(band->width(), 0)).x(), inspector->mapTo(w.get(), QPoint()).x());
            const QPoint at = button->rect().center();
            QHelpEvent help(QEvent::ToolTip, at, button->mapToGlobal(at));
            QApplication::sendEvent(button, &help);
            QWidget *tip = nullptr;
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->inherits("QTipLabel") && top->isVisible())
                    tip = top;
            ASSERT_TRUE(tip) << "no tip";
            EXPECT_TRUE(w->frameGeometry().contains(tip->geometry()))
                << tip->geometry().x() << "+" << tip->width() << " past " << w->frameGeometry().right();
            QToolTip::hideText();
        }
        names.removeDuplicates();
        EXPECT_EQ(names.size(), 7) << names.join(u',').toStdString();
    }
    w->close();
}

// A received record moved this connection and held its saved password back: the password page
// says so and offers the saved password only after a question that names the new address;
// cancelling keeps it held, agreeing connects with it. A password typed instead replaces it.
TEST_F(WindowFixture, AHeldBackPasswordIsUsedAgainOnlyAfterAQuestionNamingTheAddress)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    const std::string password = test::env("PASSWORD");
    ConnectionProfile profile = postgres();
    app->library().saveConnection(profile);
    const KeychainItem saved = KeychainItem::connectionPassword(profile.id);
    ASSERT_TRUE(app->keychain().save(password, saved.heldBack()));

    auto w = window(profile.id);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.password")), 10000);
    auto *release = child<QPushButton>(*w, "workspace.password.release");
    EXPECT_TRUE(release->isVisible());
    EXPECT_TRUE(child<QLabel>(*w, "workspace.password.heldNote")->isVisible());
    const auto question = [&]() -> QMessageBox * {
        release->click();
        QMessageBox *box = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                box = w->findChild<QMessageBox *>(QStringLiteral("workspace.password.releaseQuestion"));
                return box && box->isVisible();
            },
            10000);
        return box;
    };
    QMessageBox *box = question();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->informativeText().contains(QString::fromStdString(profile.addressText()))) << box->informativeText().toStdString();
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
    box->button(QMessageBox::Cancel)->click();
    QTest::qWait(100);
    EXPECT_EQ(page(*w)->objectName(), QStringLiteral("workspace.password"));
    EXPECT_EQ(app->keychain().read(saved.heldBack()), password);
    EXPECT_FALSE(app->keychain().read(saved));

    box = question();
    ASSERT_TRUE(box);
    child<QPushButton>(*box, "workspace.password.releaseConfirm")->click();
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.connected")), 10000);
    EXPECT_EQ(app->keychain().read(saved), password);
    EXPECT_FALSE(app->keychain().read(saved.heldBack()));
    w->close();

    // Typed again instead: what was held goes, the typed one stays.
    ConnectionProfile other = postgres();
    app->library().saveConnection(other);
    const KeychainItem otherSaved = KeychainItem::connectionPassword(other.id);
    ASSERT_TRUE(app->keychain().save("quella-di-prima", otherSaved.heldBack()));
    auto second = window(other.id);
    second->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second.get()));
    PELMAR_WAIT_UNTIL((page(*second)->objectName()) == (QStringLiteral("workspace.password")), 10000);
    auto *field = child<QLineEdit>(*second, "workspace.password.field");
    QTest::keyClicks(field, QString::fromStdString(password));
    QTest::keyClick(field, Qt::Key_Return);
    PELMAR_WAIT_UNTIL((page(*second)->objectName()) == (QStringLiteral("workspace.connected")), 10000);
    EXPECT_EQ(app->keychain().read(otherSaved), password);
    EXPECT_FALSE(app->keychain().read(otherSaved.heldBack()));
    second->close();
}

TEST_F(WindowFixture, PasswordPromptThenConnectedWithBarAndGuardPrompts)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    // The watcher is the superuser: it makes the test's own database.
    ConnectionProfile superuser = postgres();
    superuser.username = test::env("PG_SUPERUSER");
    auto watcher = ConnectionOpener::open(superuser, std::nullopt, test::env("PASSWORD"));
    ASSERT_TRUE(watcher.hasValue());
    const std::string database = "ts_ws_window_" + std::to_string(::getpid());
    runOn(*watcher, "DROP DATABASE IF EXISTS " + database);
    runOn(*watcher, "CREATE DATABASE " + database);
    ConnectionProfile profile = postgres();
    profile.database = database;
    app->library().saveConnection(profile);
    const int baseline = pelmarSessions(*watcher, database);

    auto w = window(profile.id);
    // Wide enough for the whole bar beside the SQL screen's toolbar band with its titles.
    w->resize(1280, 700);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.password")), 10000);
    EXPECT_TRUE(child<QLabel>(*w, "workspace.password.message")->isHidden()) << "no password yet: no warning";
    EXPECT_TRUE(child<QPushButton>(*w, "workspace.password.release")->isHidden()) << "nothing held back";
    EXPECT_EQ(child<QLabel>(*w, "workspace.password.title")->text(), QStringLiteral("Password per Negozio"));
    auto *field = child<QLineEdit>(*w, "workspace.password.field");
    auto *remember = child<QCheckBox>(*w, "workspace.password.remember");
    EXPECT_TRUE(remember->isVisible());
    EXPECT_TRUE(remember->isChecked());

    // A wrong password: the server's refusal in red.
    QTest::keyClicks(field, QStringLiteral("sbagliata"));
    QTest::keyClick(field, Qt::Key_Return);
    PELMAR_WAIT_UNTIL(!child<QLabel>(*w, "workspace.password.message")->isHidden(), 10000);
    EXPECT_FALSE(child<QLabel>(*w, "workspace.password.message")->text().isEmpty());
    EXPECT_FALSE(app->keychain().read(KeychainItem::connectionPassword(profile.id)));

    // The right one, by the button: connected, the password kept.
    field->clear();
    QTest::keyClicks(field, QString::fromStdString(test::env("PASSWORD")));
    QTest::mouseClick(child<QPushButton>(*w, "workspace.password.connect"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.connected")), 10000);
    EXPECT_EQ(app->keychain().read(KeychainItem::connectionPassword(profile.id)), test::env("PASSWORD"));
    EXPECT_EQ(child<QLabel>(*w, "workspace.connected.title")->text(), QStringLiteral("Connesso a PostgreSQL"));
    EXPECT_TRUE(w->windowTitle().startsWith(QStringLiteral("Negozio — ")));
    // The SQL workspace replaces the placeholder: its catalogue loads and a first query tab opens.
    ASSERT_TRUE(w->findChild<QTabBar *>(QStringLiteral("sqlWorkspace.tabs")));
    PELMAR_WAIT_UNTIL(w->findChild<QTabBar *>(QStringLiteral("sqlWorkspace.tabs"))->count() == 1, 10000);
    EXPECT_TRUE(child<QLabel>(*w, "workspace.connected.title")->isHidden());
    // The first tab is a real query tab on the window's session: it runs a statement.
    PELMAR_WAIT_UNTIL(w->findChild<QueryTabView *>() != nullptr, 10000);
    auto *queryView = w->findChild<QueryTabView *>();
    ASSERT_TRUE(queryView);
    QueryModel &query = *queryView->model();
    query.setEditorText(QStringLiteral("SELECT 41 + 1 AS risposta"));
    query.runAll();
    PELMAR_WAIT_UNTIL(!query.isRunning() && !query.results().empty(), 10000);
    ASSERT_EQ(query.results().size(), 1u);
    EXPECT_EQ(query.results()[0]->rowCount(), 1);
    // The bar lists what the workspace's browsing session reports.
    PELMAR_WAIT_UNTIL(!w->bar()->model().sqlState().databases.isEmpty(), 10000);
    EXPECT_EQ(w->bar()->model().sqlState().currentDatabase, QString::fromStdString(profile.database));
    EXPECT_EQ(w->bar()->model().sqlState().currentSchema, std::optional<QString>(QStringLiteral("public")));
    EXPECT_TRUE(w->pendingWork().isEmpty());
    ASSERT_TRUE(w->bar());
    PELMAR_WAIT_UNTIL(child<QLabel>(*w, "workspace.bar.latency") != nullptr, 10000);
    EXPECT_FALSE(child<QToolButton>(*w, "workspace.bar.lock"));

    // Marked production in the library: the open window's bar locks, the prompt unlocks.
    ConnectionProfile production = profile;
    production.environment = ConnectionEnvironment::production;
    app->library().saveConnection(production);
    PELMAR_WAIT_UNTIL(child<QToolButton>(*w, "workspace.bar.lock") != nullptr, 2000);
    QTest::mouseClick(child<QToolButton>(*w, "workspace.bar.lock"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(w->guardPrompt()->dialog() != nullptr, 2000);
    QDialog *dialog = w->guardPrompt()->dialog();
    EXPECT_EQ(child<QLabel>(*dialog, "writeGuard.title")->text(),
              QStringLiteral("Sbloccare le scritture su «Negozio»?"));
    EXPECT_FALSE(child<QLineEdit>(*dialog, "writeGuard.name"));
    QTest::mouseClick(child<QPushButton>(*dialog, "writeGuard.confirm"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(w->model().writeGuard()->isUnlocked(), 2000);
    EXPECT_FALSE(w->model().writeGuard()->request());

    // A typed-name question: the field lands in the guard; Esc answers no.
    std::optional<bool> reply;
    w->model().writeGuard()->confirmByTypingName(QStringLiteral("ordini"), [&](bool value) { reply = value; });
    PELMAR_WAIT_UNTIL(w->guardPrompt()->dialog() != nullptr, 2000);
    dialog = w->guardPrompt()->dialog();
    auto *name = child<QLineEdit>(*dialog, "writeGuard.name");
    ASSERT_TRUE(name);
    EXPECT_TRUE(name->text().isEmpty());
    QTest::keyClicks(name, QStringLiteral("ordini"));
    EXPECT_EQ(w->model().writeGuard()->typedName(), QStringLiteral("ordini"));
    QTest::mouseClick(child<QPushButton>(*dialog, "writeGuard.confirm"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(reply.has_value(), 2000);
    EXPECT_EQ(reply, true);
    reply.reset();
    w->model().writeGuard()->check(QStringLiteral("DELETE FROM t"), QStringLiteral("Senza WHERE."),
                                   [&](bool value) { reply = value; });
    PELMAR_WAIT_UNTIL(w->guardPrompt()->dialog() != nullptr, 2000);
    QTest::keyClick(w->guardPrompt()->dialog(), Qt::Key_Escape);
    PELMAR_WAIT_UNTIL(reply.has_value(), 2000);
    EXPECT_EQ(reply, false);

    // Two sessions while open, none once the window is closed.
    EXPECT_EQ(pelmarSessions(*watcher, database), baseline + 2);
    w->close();
    PELMAR_WAIT_UNTIL((pelmarSessions(*watcher, database)) == (baseline), 10000);
    w.reset();
    runOn(*watcher, "DROP DATABASE IF EXISTS " + database);
    (*watcher)->close();
}

TEST_F(WindowFixture, LostConnectionOffersReconnectAndReportsAServerStillDown)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    test::CuttingProxy proxy(test::envPort("PG_PORT"));
    ConnectionProfile profile = postgres();
    profile.port = proxy.port();
    app->library().saveConnection(profile);
    ASSERT_TRUE(app->keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(profile.id)).hasValue());
    auto clock = std::make_shared<ManualPingClock>();
    WorkspaceModel::Services services;
    services.clock = clock;
    auto w = window(profile.id, services);
    // Wide enough for the bar's answer time beside the toolbar band with its titles.
    w->resize(1280, 700);
    w->show();
    PELMAR_WAIT_UNTIL(child<QLabel>(*w, "workspace.bar.latency") != nullptr, 10000);

    proxy.cutAfterReplyTo("SELECT 1");
    clock->advance(std::chrono::seconds(30));
    PELMAR_WAIT_UNTIL(child<QPushButton>(*w, "workspace.bar.reconnect") != nullptr, 10000);
    EXPECT_EQ(child<QWidget>(*w, "workspace.bar.status")->toolTip(), QStringLiteral("Connessione persa"));

    // Still down: the alert says so and closing it clears the problem.
    ConnectionProfile down = profile;
    down.port = 1;
    app->library().saveConnection(down);
    QTest::mouseClick(child<QPushButton>(*w, "workspace.bar.reconnect"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(child<QMessageBox>(*w, "workspace.bar.reconnectProblem") != nullptr, 10000);
    auto *alert = child<QMessageBox>(*w, "workspace.bar.reconnectProblem");
    EXPECT_EQ(alert->text(), QStringLiteral("Il server non risponde ancora"));
    EXPECT_FALSE(alert->informativeText().isEmpty());
    alert->reject();
    PELMAR_WAIT_UNTIL(!w->model().reconnectProblem().has_value(), 2000);
    EXPECT_EQ(page(*w)->objectName(), QStringLiteral("workspace.connected"));

    // Back up: the window reconnects and pings afresh.
    app->library().saveConnection(profile);
    PELMAR_WAIT_UNTIL(child<QPushButton>(*w, "workspace.bar.reconnect") != nullptr, 2000);
    QTest::mouseClick(child<QPushButton>(*w, "workspace.bar.reconnect"), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!w->model().isReconnecting() && w->model().latency().has_value(), 20000);
    EXPECT_EQ(page(*w)->objectName(), QStringLiteral("workspace.connected"));
    PELMAR_WAIT_UNTIL(child<QPushButton>(*w, "workspace.bar.reconnect") == nullptr, 2000);
    w->close();
    w.reset();
}

TEST_F(WindowFixture, SiteFilesMenuOfARedisWindowBehindASavedServer)
{
    PELMAR_REQUIRE_ENV("REDIS_PORT");
    SSHEnvironment::setControlFolder(home.path().toStdString() + "/ssh");
    test::TestSSHDServer sshd;
    ASSERT_TRUE(sshd.load());
    SSHHostProfile &host = sshd.host;
    host.name = "web-01";
    SSHFileAccess own{Uuid::random(), "sito", "deploy", std::nullopt, std::nullopt};
    SSHFileAccess shared{Uuid::random(), "condiviso", "", std::nullopt, std::nullopt};
    host.fileAccesses = {own, shared};
    app->library().saveHost(host);
    SSHManager manager;
    auto master = sshd.master;
    manager.pin(master, host.id);

    ConnectionProfile redis;
    redis.id = Uuid::random();
    redis.name = "Cache";
    redis.engine = DatabaseEngine::redis;
    redis.host = test::env("REDIS_HOST");
    redis.port = test::envPort("REDIS_PORT");
    redis.username = test::env("REDIS_ACL_USER");
    redis.tls = TLSMode::disabled;
    redis.sshHostID = host.id;
    app->library().saveConnection(redis);
    ASSERT_TRUE(app->keychain().save(test::env("PASSWORD"), KeychainItem::connectionPassword(redis.id)).hasValue());

    WorkspaceModel::Services services;
    services.opener.manager = &manager;
    auto w = window(redis.id, services);
    w->show();
    EXPECT_FALSE(child<QLabel>(*w, "workspace.connecting.tunnel")->isHidden());
    PELMAR_WAIT_UNTIL((page(*w)->objectName()) == (QStringLiteral("workspace.connected")), 30000);
    EXPECT_EQ(master->forwards().size(), 1u);
    EXPECT_FALSE(w->bar()) << "the SQL window's bar only";
    auto *button = child<QToolButton>(*w, "workspace.siteFiles");
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->toolTip(), QStringLiteral("File del sito: aggiungi un utente SFTP"));
    const auto titles = [&] {
        QStringList list;
        for (QAction *action : button->menu()->actions())
            list << (action->isSeparator() ? QStringLiteral("—")
                                           : action->text() + (action->isEnabled() ? "" : " (off)"));
        return list;
    };
    EXPECT_EQ(titles(), (QStringList{"Accedi via SFTP (off)", "Aggiungi utente SFTP", "—",
                                     "File del server con l'utente SSH"}));
    // "Aggiungi utente SFTP" opens the site access editor on a new access named after the database.
    button->menu()->actions()[1]->trigger();
    FileAccessEditor *siteEditor = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (siteEditor = w->findChild<FileAccessEditor *>()) && siteEditor->isVisible(); }));
    EXPECT_EQ(siteEditor->model().confirmTitle(), "Aggiungi");
    siteEditor->reject();
    button->menu()->actions().back()->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], std::pair(WindowKind::host, std::optional(host.id)));
    EXPECT_EQ(app->hostSectionRequests().count(host.id), 1u);

    // Where "Accedi via SFTP" leads, by the access the connection names.
    struct Case {
        const char *name;
        std::optional<Uuid> access;
        WindowKind kind;
        Uuid target;
        const char *tooltip;
    };
    const Case cases[] = {
        {"own user", own.id, WindowKind::files, own.id, "File del sito come deploy"},
        {"no user of its own", shared.id, WindowKind::host, host.id, "File del sito come "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        opened.clear();
        ConnectionProfile profile = redis;
        profile.fileAccessID = c.access;
        SiteFilesMenuModel menu(*app, profile, host, [this](WindowKind kind, const std::optional<Uuid> &value) {
            opened.emplace_back(kind, value);
        });
        EXPECT_EQ(menu.tooltip(), QString::fromUtf8(c.tooltip));
        EXPECT_EQ(menu.items()[1].title, QStringLiteral("Modifica utente SFTP"));
        ASSERT_TRUE(menu.items()[0].enabled);
        menu.run(SiteFilesMenuModel::Action::openAccess);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0], std::pair(c.kind, std::optional(c.target)));
    }

    w->close();
    PELMAR_WAIT_UNTIL(master->forwards().empty(), 10000);
    w.reset();
    master->disconnect();
}

} // namespace
