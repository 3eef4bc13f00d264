// A new user's road on PostgreSQL, MariaDB and the SQLite sample database through the real program: an empty library, a
// new connection with its password saved in the system's secret store, its test and creation, the workspace opened by a
// double click; then a query typed with a table name completed from the catalogue, its rows, a script whose error on
// its third line is marked there, and a long statement stopped.
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTableView>
#include <QTextBlock>

#include "app/connection_editor/connection_editor_sheet.h"
#include "app/editor/sql_editor_view.h"
#include "app/grid/data_grid_view.h"
#include "app/query/messages_list.h"
#include "app/query/query_model.h"
#include "app/query/query_tab_view.h"
#include "app/kit/window_registry.h"
#include "tests/app/journeys/journey.h"
#include "tests/drivers/mysql_test_env.h"

namespace pelmar::journeys {
namespace {

using namespace std::chrono;

// What differs between the engines on the same road.
struct Road {
    std::string name; // for the screenshots' names
    QString engine;   // as the editor's engine list shows it
    std::function<void(app::ConnectionEditorSheet *)> fill;
    QString typed;     // typed before the completion list is asked for
    QString completed; // the statement's start once a name was taken from it
    int rows;          // rows of the completed statement
    QString table;     // a table of the database for the statement with the error
    QString endless;   // a statement that runs until it is stopped
    // How many of the endless statements the server runs now, through its own client; none
    // without a server.
    std::function<std::string()> runningOnServer;
};

class RoadJourney : public Journey {
protected:
    // Fills a field of the editor sheet as a user types it.
    static void fillField(app::ConnectionEditorSheet *editor, const char *name, const std::string &text)
    {
        auto *found = visibleChild<QLineEdit>(editor, QString::fromLatin1(name));
        ASSERT_NE(found, nullptr) << name;
        typeInto(found, QString::fromStdString(text));
    }

    void travel(const Road &road)
    {
        QWidget *library = libraryWindow();
        ASSERT_NE(library, nullptr);
        snapshot(library, road.name + "-01-empty-library");

        // "Nuovo database": the editor sheet, filled field by field, tested and created.
        auto *newConnection = library->findChild<QAction *>(QStringLiteral("library.new.0"));
        ASSERT_NE(newConnection, nullptr);
        EXPECT_EQ(newConnection->text(), "Nuovo database");
        ASSERT_TRUE(clickAction(library, newConnection)) << "the toolbar's button";
        app::ConnectionEditorSheet *editor = nullptr;
        ASSERT_TRUE(
            waitFor([&] { return (editor = visibleChild<app::ConnectionEditorSheet>(library, {})) != nullptr; }));
        auto *engine = visibleChild<QComboBox>(editor, QStringLiteral("editor.general.engine"));
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(pickInCombo(engine, road.engine));
        fillField(editor, "editor.general.name", "Negozio");
        road.fill(editor);
        auto *testAll = visibleChild<QPushButton>(editor, QStringLiteral("editor.testAll"));
        ASSERT_NE(testAll, nullptr);
        ASSERT_TRUE(testAll->isEnabled());
        QTest::mouseClick(testAll, Qt::LeftButton);
        QLabel *outcome = nullptr;
        ASSERT_TRUE(waitFor(
            [&] {
                outcome = visibleChild<QLabel>(editor, QStringLiteral("editor.test.database.run.outcome"));
                return outcome && !outcome->text().isEmpty();
            },
            20000));
        EXPECT_TRUE(outcome->text().startsWith("✔")) << outcome->toolTip().toStdString();
        snapshot(editor, road.name + "-02-editor-tested");
        QTest::mouseClick(visibleChild<QPushButton>(editor, QStringLiteral("editor.save")), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return visibleChild<app::ConnectionEditorSheet>(library, {}) == nullptr; }));

        ASSERT_EQ(model().library().connections().size(), 1u);
        const ConnectionProfile saved = model().library().connections().front();
        EXPECT_EQ(saved.name, "Negozio");
        if (saved.engine != DatabaseEngine::sqlite) {
            // The password is in the system's secret store.
            ASSERT_TRUE(waitFor(
                [&] { return model().keychain().read(KeychainItem::connectionPassword(saved.id)).has_value(); }));
            EXPECT_EQ(model().keychain().read(KeychainItem::connectionPassword(saved.id)), test::env("PASSWORD"));
        }

        // The list view: a double click on the row opens its workspace.
        auto *listView = library->findChild<QAction *>(QStringLiteral("library.viewList"));
        ASSERT_NE(listView, nullptr);
        ASSERT_TRUE(clickAction(library, listView)) << "the toolbar's button";
        QTableView *rows = nullptr;
        ASSERT_TRUE(waitFor([&] {
            rows = visibleChild<QTableView>(library, QStringLiteral("library.connectionTable"));
            return rows && rows->model() && rows->model()->rowCount() == 1;
        }));
        snapshot(library, road.name + "-03-library-with-connection");
        const QPoint row = rows->visualRect(rows->model()->index(0, 0)).center();
        const auto clicked = steady_clock::now();
        QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, row);
        QTest::mouseDClick(rows->viewport(), Qt::LeftButton, {}, row);
        QWidget *workspace = waitForWindow(app::WindowKind::workspace, saved.id);
        ASSERT_NE(workspace, nullptr);
        app::QueryTabView *tab = nullptr;
        ASSERT_TRUE(waitFor(
            [&] {
                return visibleChild<QWidget>(workspace, QStringLiteral("workspace.connected")) &&
                       (tab = visibleChild<app::QueryTabView>(workspace, {})) != nullptr;
            },
            20000))
            << "connected with a query tab";
        reportTime("double click to a connected workspace", steady_clock::now() - clicked);
        snapshot(workspace, road.name + "-04-workspace-connected");

        // A table name completed from the catalogue, then run: the rows show.
        app::SQLEditorView *text = tab->editor();
        text->setFocus();
        QTest::keyClicks(text, road.typed);
        QWidget *popup = nullptr;
        ASSERT_TRUE(waitFor(
            [&] {
                popup = visibleChild<QWidget>(workspace, QStringLiteral("editor.completion"));
                if (!popup)
                    QTest::keyClick(text, Qt::Key_Space, Qt::ControlModifier);
                return popup != nullptr;
            },
            20000))
            << "completion list";
        snapshot(workspace, road.name + "-05-completion");
        QTest::keyClick(text, Qt::Key_Tab);
        EXPECT_TRUE(text->sql().startsWith(road.completed)) << text->sql().toStdString();
        const auto run = steady_clock::now();
        QTest::mouseClick(tab->runButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !tab->model()->isRunning() && tab->grid()->provider(); }, 20000))
            << tab->problemLabel()->text().toStdString();
        reportTime("run to rows shown", steady_clock::now() - run);
        EXPECT_EQ(tab->grid()->provider()->rowCount(), road.rows);
        snapshot(workspace, road.name + "-06-rows");

        // A script with its error on the third line: the editor marks it there.
        text->selectAll();
        QTest::keyClick(text, Qt::Key_Backspace);
        typeText(text, QStringLiteral("SELECT 1;\nSELECT 2;\nSELECT nessuna_colonna FROM %1;").arg(road.table));
        // "Esegui tutto" by its keys.
        ASSERT_TRUE(pressKeys(workspace, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Return)));
        ASSERT_TRUE(
            waitFor([&] { return tab->model()->errorRange().has_value() && !tab->model()->isRunning(); }, 20000))
            << "the script ran to its error";
        ASSERT_TRUE(tab->model()->errorRange());
        EXPECT_EQ(text->document()->findBlock(int(tab->model()->errorRange()->location)).blockNumber(), 2);
        EXPECT_EQ(text->textCursor().selectedText(), "nessuna_colonna");
        ASSERT_GE(tab->messagesList()->count(), 1);
        EXPECT_NE(tab->messagesList()->text(tab->messagesList()->count() - 1).indexOf("nessuna_colonna"), -1);
        snapshot(workspace, road.name + "-07-error-marked");

        // A statement that does not end by itself: Stop ends it.
        text->selectAll();
        QTest::keyClick(text, Qt::Key_Backspace);
        QTest::keyClicks(text, road.endless);
        EXPECT_EQ(text->sql(), road.endless);
        QTest::mouseClick(tab->runButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return tab->stopButton()->isVisible(); }, 5000));
        if (road.runningOnServer) {
            ASSERT_TRUE(waitFor([&] { return road.runningOnServer() == "1"; }, 10000)) << "the statement on the server";
        }
        snapshot(workspace, road.name + "-08-running");
        const auto stop = steady_clock::now();
        QTest::mouseClick(tab->stopButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !tab->model()->isRunning(); }, 5000));
        reportTime("stop to the statement ended", steady_clock::now() - stop);
        EXPECT_TRUE(tab->runButton()->isVisible());
        if (road.runningOnServer) {
            // The server no longer runs it: stopped there, not only left behind by the tab.
            ASSERT_TRUE(waitFor([&] { return road.runningOnServer() == "0"; }, 5000)) << "the statement still runs";
            reportTime("stop to the statement gone from the server", steady_clock::now() - stop);
        }
    }
};

TEST_F(RoadJourney, PostgreSQL)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    const std::string table = "journey_orders_" + Uuid::random().lowercaseText().substr(0, 8);
    psql("CREATE TABLE " + table + " (id int PRIMARY KEY, item text)");
    // Dropped however the journey ends.
    struct Drop {
        std::string table;
        ~Drop() { psql("DROP TABLE IF EXISTS " + table); }
    } drop{table};
    psql("INSERT INTO " + table + " VALUES (1, 'pane'), (2, 'latte'), (3, 'uova')");
    ASSERT_FALSE(HasFailure());
    // The endless statement named after the journey's table, to tell it from others on the server.
    const std::string endless = "SELECT pg_sleep(30) AS " + table;
    const Road road{"postgres",
                    QStringLiteral("PostgreSQL"),
                    [](app::ConnectionEditorSheet *editor) {
                        fillField(editor, "editor.server.host", test::env("PG_HOST"));
                        fillField(editor, "editor.server.port", test::env("PG_PORT"));
                        fillField(editor, "editor.access.username", test::env("PG_SCRAM_USER"));
                        fillField(editor, "editor.access.password", test::env("PASSWORD"));
                        fillField(editor, "editor.access.database", test::env("PG_DB"));
                    },
                    QString::fromStdString("SELECT * FROM " + table.substr(0, table.size() - 3)),
                    QString::fromStdString("SELECT * FROM " + table),
                    3,
                    QString::fromStdString(table),
                    QString::fromStdString(endless),
                    [endless] {
                        return psql("SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                                    "state = 'active' AND query LIKE '%" +
                                    endless + "%'");
                    }};
    travel(road);
}

TEST_F(RoadJourney, MariaDB)
{
    PELMAR_REQUIRE_ENV("MYSQL_HOST");
    test::ScratchDatabase scratch("journey");
    ASSERT_TRUE(scratch.root);
    const std::string database = scratch.name;
    mariadb(database, "CREATE TABLE journey_orders (id int PRIMARY KEY, item text)");
    mariadb(database, "INSERT INTO journey_orders VALUES (1, 'pane'), (2, 'latte')");
    ASSERT_FALSE(HasFailure());
    const Road road{"mariadb",
                    QStringLiteral("MariaDB"),
                    [database](app::ConnectionEditorSheet *editor) {
                        fillField(editor, "editor.server.host", test::env("MYSQL_HOST"));
                        fillField(editor, "editor.server.port", test::env("MYSQL_PORT"));
                        fillField(editor, "editor.access.username", test::env("MYSQL_NATIVE_USER"));
                        fillField(editor, "editor.access.password", test::env("PASSWORD"));
                        fillField(editor, "editor.access.database", database);
                    },
                    QStringLiteral("SELECT * FROM journey_ord"),
                    QStringLiteral("SELECT * FROM journey_orders"),
                    2,
                    QStringLiteral("journey_orders"),
                    QStringLiteral("SELECT SLEEP(30)"),
                    [database] {
                        // The journey's own database tells its statement from others on the server.
                        return mariadb(database, "SELECT count(*) FROM information_schema.processlist WHERE id <> "
                                                 "CONNECTION_ID() AND db = '" +
                                                     database + "' AND info LIKE 'SELECT SLEEP(30)%'");
                    }};
    travel(road);
}

TEST_F(RoadJourney, SQLiteSampleDatabase)
{
    // The sample database as the program's start script makes it, chosen in the file dialog.
    const std::filesystem::path sample = home() / "sample.db";
    const std::string script = test::sourceDir() + "/data/sample.sql";
    ASSERT_EQ(std::system(("sqlite3 '" + sample.string() + "' < '" + script + "'").c_str()), 0);
    const Road road{
        "sqlite",
        QStringLiteral("SQLite"),
        [sample](app::ConnectionEditorSheet *editor) {
            auto *choose = visibleChild<QPushButton>(editor, QStringLiteral("editor.file.database.choose"));
            ASSERT_NE(choose, nullptr);
            chooseInFileDialog(QString::fromStdString(sample.string()));
            QTest::mouseClick(choose, Qt::LeftButton);
        },
        QStringLiteral("SELECT * FROM custo"),
        QStringLiteral("SELECT * FROM customers"),
        6,
        QStringLiteral("customers"),
        QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"),
        {}};
    travel(road);
}

} // namespace
} // namespace pelmar::journeys
