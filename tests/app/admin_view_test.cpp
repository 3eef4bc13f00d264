// The administration page on real PostgreSQL and MariaDB: the sessions page lists a real session
// that sleeps in a statement, "Annulla query" stops that statement and "Termina" ends the session
// after its confirmation, both through the write guard (a locked production connection sends
// nothing until unlocked); a read-only connection leaves both disabled; other pages have neither.
// The page of a window runs on its main session with its column aliases retitled; loads started
// together all apply; the refresh loop restarts on every assignment and sleeps after each load;
// ending sessions tries every id, keeps the last failure until the reload, and reloads also for
// no ids.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <set>

#include "app/grid/data_grid_view.h"
#include "app/grid/result_grid_model.h"
#include "app/query/admin_model.h"
#include "app/query/admin_view.h"
#include "app/query/query_tab_factories.h"
#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/sql_workspace/admin_pages.h"
#include "app/workspace/write_guard.h"
#include "core/secrets/in_memory_secret_store.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/memory_sqlite.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

enum class Engine { postgres, mariadb };

// A string table that gives every column alias of the administration pages a marked title.
class MarkedColumnTitles : public QTranslator {
public:
    MarkedColumnTitles() { QCoreApplication::installTranslator(this); }
    ~MarkedColumnTitles() override { QCoreApplication::removeTranslator(this); }
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation, int) const override
    {
        if (QByteArray(context) != "AdminModel" || QByteArray(disambiguation) != "Admin column title (SQL alias)")
            return {};
        return QStringLiteral("[%1]").arg(QString::fromUtf8(sourceText));
    }
};

QStringList columnNames(const AdminModel &model)
{
    QStringList names;
    for (const ResultColumn &column : model.grid()->result().columns)
        names << QString::fromStdString(column.name);
    return names;
}

class AdminPage : public ::testing::TestWithParam<Engine> {
protected:
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        profile.id = Uuid::random();
        profile.name = "Server";
        profile.engine = GetParam() == Engine::postgres ? DatabaseEngine::postgresql : DatabaseEngine::mariadb;
        app->library().saveConnection(profile);
        LibraryStore *store = &app->library();
        const Uuid id = profile.id;
        guard = std::make_unique<WriteGuard>(profile, app->settings(), [store, id] { return store->connection(id); });
    }

    std::shared_ptr<SQLSession> open()
    {
        if (GetParam() == Engine::postgres)
            return test::openPostgres(test::postgresParameters());
        return test::openMySQL(test::mysqlParameters());
    }

    std::string sessionID(SQLSession &session)
    {
        auto result = session.execute(
            GetParam() == Engine::postgres ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()", std::nullopt);
        return result && !result->rows.empty() ? result->rows.front().front().stringValue().value_or("") : "";
    }

    std::string sleepStatement() const
    {
        return GetParam() == Engine::postgres ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)";
    }

    // The grid row of process `id`, waiting for the page to show it.
    int rowOf(AdminModel &model, const std::string &id)
    {
        int found = -1;
        (void)QTest::qWaitFor(
            [&] {
                if (!model.isLoading())
                    model.load();
                if (!model.grid())
                    return false;
                for (int row = 0; row < model.grid()->rowCount(); ++row)
                    if (model.selectedProcessIDs({row}) == std::vector<std::string>{id}) {
                        found = row;
                        return true;
                    }
                return false;
            },
            10000);
        return found;
    }
};

TEST_P(AdminPage, ListsARealSessionAndCancelsItsStatementThenEndsIt)
{
    auto watcher = open();
    auto sleeper = open();
    ASSERT_TRUE(watcher && sleeper);
    const std::string id = sessionID(*sleeper);
    ASSERT_FALSE(id.empty());

    AdminModel model(AdminModel::Kind::processes, watcher, guard.get());
    int asked = 0;
    AdminView view(&model, [&](const QString &title, const QString &message) {
        ++asked;
        EXPECT_EQ(title, QStringLiteral("Terminare la sessione %1?").arg(QString::fromStdString(id)));
        EXPECT_TRUE(message.endsWith("Le loro transazioni aperte verranno annullate."));
        return true;
    });
    view.resize(900, 500);
    view.show();
    EXPECT_TRUE(view.autoRefreshBox()->isVisible());
    ASSERT_TRUE(view.terminateButton()->isVisible());
    EXPECT_TRUE(view.cancelButton()->isVisible());
    EXPECT_FALSE(view.terminateButton()->isEnabled()) << "nothing selected";

    auto sleeping = std::async(std::launch::async, [&] { return sleeper->execute(sleepStatement(), std::nullopt); });
    const int row = rowOf(model, id);
    ASSERT_GE(row, 0) << "the sleeping session is listed";
    view.grid()->setSelectedRows({row});
    PELMAR_WAIT_UNTIL(model.selection() == std::set<int>{row}, 2000);
    EXPECT_TRUE(view.cancelButton()->isEnabled());

    const auto started = std::chrono::steady_clock::now();
    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(sleeping.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready, 10000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    auto outcome = sleeping.get();
    if (GetParam() == Engine::postgres) {
        EXPECT_FALSE(outcome.hasValue()) << "the statement was cancelled";
    }
    EXPECT_EQ(sessionID(*sleeper), id) << "cancelling keeps the session";

    // Ending the session: asked first, then sent; the session is gone afterwards.
    const int again = rowOf(model, id);
    ASSERT_GE(again, 0);
    view.grid()->setSelectedRows({again});
    PELMAR_WAIT_UNTIL(model.selection() == std::set<int>{again}, 2000);
    view.terminateSelected();
    EXPECT_EQ(asked, 1);
    // The session is gone: its next statement fails, or runs on a new connection.
    PELMAR_WAIT_UNTIL(sessionID(*sleeper) != id, 10000);
    EXPECT_FALSE(model.error()) << model.error()->toStdString();
}

TEST_P(AdminPage, LockedProductionSendsNothingUntilUnlockedAndReadOnlyDisables)
{
    profile.environment = ConnectionEnvironment::production;
    app->library().saveConnection(profile);
    auto watcher = open();
    auto sleeper = open();
    ASSERT_TRUE(watcher && sleeper);
    const std::string id = sessionID(*sleeper);
    AdminModel model(AdminModel::Kind::processes, watcher, guard.get());
    ASSERT_GE(rowOf(model, id), 0);

    model.endProcesses({id}, true);
    PELMAR_WAIT_UNTIL(guard->request(), 5000);
    // The statement would be sent at once, by a task under a watcher the model owns.
    const auto tasksBefore = model.findChildren<QFutureWatcherBase *>();
    guard->answer(false);
    for (QFutureWatcherBase *task : model.findChildren<QFutureWatcherBase *>())
        EXPECT_TRUE(tasksBefore.contains(task)) << "a refused guard sends nothing";
    EXPECT_TRUE(sleeper->execute("SELECT 1", std::nullopt).hasValue()) << "a refused guard sends nothing";

    // An id that is not of the engine's form is refused before anything is built or asked.
    model.endProcesses({"1; DROP TABLE x"}, true);
    EXPECT_TRUE(model.error().has_value());
    EXPECT_FALSE(guard->request());

    profile.environment = ConnectionEnvironment::development;
    profile.isReadOnly = true;
    app->library().saveConnection(profile);
    AdminView view(&model);
    model.setSelection({0});
    EXPECT_FALSE(view.terminateButton()->isEnabled());
    EXPECT_FALSE(view.cancelButton()->isEnabled());

    AdminModel sizes(AdminModel::Kind::databaseSizes, watcher, guard.get());
    AdminView sizesView(&sizes);
    sizes.load();
    PELMAR_WAIT_UNTIL(sizes.grid() || sizes.error(), 10000);
    EXPECT_TRUE(sizes.grid()) << sizes.error().value_or("").toStdString();
    EXPECT_TRUE(view.autoRefreshBox()->isVisibleTo(&view));
    EXPECT_FALSE(sizesView.autoRefreshBox()->isVisibleTo(&sizesView));
    EXPECT_FALSE(sizesView.terminateButton()->isVisibleTo(&sizesView));
}

TEST_P(AdminPage, VariablesPageSearchesCountsAndCopiesTheShownRows)
{
    auto session = open();
    ASSERT_TRUE(session);
    AdminModel model(AdminModel::Kind::variables, session, guard.get());
    AdminView view(&model);
    view.resize(900, 500);
    view.show();
    model.load();
    PELMAR_WAIT_UNTIL(model.grid() != nullptr, 10000);
    const int loaded = model.grid()->rowCount();
    ASSERT_GT(loaded, 20);
    auto *loadedAt = view.findChild<QLabel *>(QStringLiteral("admin.loadedAt"));
    ASSERT_TRUE(loadedAt && model.loadedAt());
    EXPECT_EQ(loadedAt->text(), "aggiornato " + timeText(*model.loadedAt()));
    EXPECT_EQ(view.summaryLabel()->text(), QString::fromStdString(model.grid()->result().summary()));
    QStringList entries;
    for (QAction *action : view.exportButton()->menu()->actions())
        entries << action->text();
    EXPECT_EQ(entries, (QStringList{"Esporta Excel (XLSX)", "Esporta CSV", "Esporta JSON", "Esporta come INSERT SQL",
                                    "", "Copia tutto come TSV"}));

    view.searchField()->setFocus();
    QTest::keyClicks(view.searchField(), QStringLiteral("timeout"));
    PELMAR_WAIT_UNTIL(model.grid()->rowCount() < loaded && model.grid()->rowCount() > 0, 5000);
    const int shown = model.grid()->rowCount();
    EXPECT_EQ(view.summaryLabel()->text(),
              QStringLiteral("%1 di %2 righe")
                  .arg(QLocale(QLocale::Italian).toString(shown), QLocale(QLocale::Italian).toString(loaded)));
    // The copy holds the header line and the shown rows only; a reload keeps the search.
    view.exportButton()->menu()->actions().last()->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().count('\n'), shown);
    model.load();
    PELMAR_WAIT_UNTIL(!model.isLoading(), 10000);
    EXPECT_EQ(model.grid()->rowCount(), shown);
}

// The window's page runs on the main session, not the browsing one: the list leaves out the
// session it runs on and shows the browsing session; alias columns carry their string-table
// titles, the process-id column keeps its name and still gives the ids.
TEST_P(AdminPage, AWindowsPageRunsOnTheMainSessionWithTitledColumns)
{
    MarkedColumnTitles titles;
    auto main = open();
    auto browser = open();
    ASSERT_TRUE(main && browser);
    const std::string mainID = sessionID(*main);
    const std::string browserID = sessionID(*browser);
    SQLWorkspaceModel workspace(main, browser, profile, app->settings());
    workspace.openAdmin("processes");
    ASSERT_TRUE(workspace.selectedTab());
    QueryTabViewFactory factory(guard.get());
    std::unique_ptr<QWidget> widget(factory.make(workspace, *workspace.selectedTab(), nullptr));
    auto *view = dynamic_cast<AdminView *>(widget.get());
    ASSERT_TRUE(view);
    AdminModel &model = *view->model();
    EXPECT_EQ(model.session(), main);
    PELMAR_WAIT_UNTIL(model.grid() && !model.isLoading(), 10000);
    const QStringList expected =
        GetParam() == Engine::postgres
            ? QStringList{"pid",     "[utente]", "database", "client",      "[applicazione]",
                          "[stato]", "[durata]", "[attesa]", "[istruzione]"}
            : QStringList{"id", "[utente]", "client", "db", "[comando]", "[secondi]", "[stato]", "[istruzione]"};
    EXPECT_EQ(columnNames(model), expected);
    ASSERT_GE(rowOf(model, browserID), 0) << "the browsing session is another session of the server";
    for (int row = 0; row < model.grid()->rowCount(); ++row)
        EXPECT_NE(model.selectedProcessIDs({row}), std::vector<std::string>{mainID}) << "row " << row;
}

// A load started while another runs is not dropped: a session that connects between the two
// loads shows without any further load.
TEST_P(AdminPage, ALoadStartedDuringAnotherAlsoApplies)
{
    auto watcher = open();
    ASSERT_TRUE(watcher);
    AdminModel model(AdminModel::Kind::processes, watcher, guard.get());
    model.load();
    ASSERT_TRUE(model.isLoading());
    auto late = open();
    ASSERT_TRUE(late);
    const std::string lateID = sessionID(*late);
    model.load();
    const auto lists = [&] {
        if (!model.grid())
            return false;
        for (int row = 0; row < model.grid()->rowCount(); ++row)
            if (model.selectedProcessIDs({row}) == std::vector<std::string>{lateID})
                return true;
        return false;
    };
    PELMAR_WAIT_UNTIL(lists(), 10000);
    PELMAR_WAIT_UNTIL(!model.isLoading(), 10000);
    EXPECT_FALSE(model.error());
}

// The refresh loop: a second assignment of true restarts the sleep; no sleep is pending while the
// loop's load runs, and the next one starts 3 s after that load ended; turning the refresh off
// during a load leaves no loop behind.
TEST_P(AdminPage, RefreshLoopRestartsAndSleepsAfterEachLoad)
{
    auto session = open();
    ASSERT_TRUE(session);
    AdminModel model(AdminModel::Kind::status, session, guard.get());
    EXPECT_FALSE(model.autoRefresh());
    EXPECT_FALSE(model.hasRefreshTask());
    EXPECT_FALSE(model.refreshDueIn());

    model.setAutoRefresh(true);
    EXPECT_TRUE(model.hasRefreshTask());
    PELMAR_WAIT_UNTIL(model.refreshDueIn() && *model.refreshDueIn() < 1500, 5000);
    model.setAutoRefresh(true);
    ASSERT_TRUE(model.refreshDueIn());
    EXPECT_GT(*model.refreshDueIn(), 1500) << "the second assignment starts the sleep again";

    int loopLoads = 0;
    std::vector<std::optional<int>> dueWhileLoading;
    bool wasLoading = false;
    QObject::connect(&model, &AdminModel::changed, &model, [&] {
        const bool starts = model.isLoading() && !wasLoading;
        wasLoading = model.isLoading();
        if (!starts)
            return;
        ++loopLoads;
        dueWhileLoading.push_back(model.refreshDueIn());
        if (loopLoads == 2)
            model.setAutoRefresh(false);
    });
    PELMAR_WAIT_UNTIL(loopLoads == 1 && !model.isLoading() && model.refreshDueIn(), 10000);
    EXPECT_GT(*model.refreshDueIn(), 2000) << "the sleep starts when the load has ended";
    EXPECT_TRUE(model.grid()) << model.error().value_or("").toStdString();
    PELMAR_WAIT_UNTIL(loopLoads == 2 && !model.isLoading(), 10000);
    EXPECT_EQ(dueWhileLoading, (std::vector<std::optional<int>>{std::nullopt, std::nullopt}));
    EXPECT_FALSE(model.autoRefresh());
    EXPECT_FALSE(model.hasRefreshTask());
    EXPECT_FALSE(model.refreshDueIn()) << "no reload after the loop was turned off";
}

// Ending sessions tries every id: an id of no engine form and a number that is no session do not
// stop the others; the failure of the last failing id is the one shown, and the reload that
// follows clears it. No ids only reload.
TEST_P(AdminPage, EndingSessionsTriesEveryIdAndKeepsTheLastFailure)
{
    auto watcher = open();
    auto first = open();
    auto second = open();
    ASSERT_TRUE(watcher && first && second);
    const std::string firstID = sessionID(*first);
    const std::string secondID = sessionID(*second);
    AdminModel model(AdminModel::Kind::processes, watcher, guard.get());
    model.load();
    PELMAR_WAIT_UNTIL(model.grid() && !model.isLoading(), 10000);

    model.endProcesses({}, true);
    EXPECT_TRUE(model.isLoading()) << "no ids still reload the page";
    PELMAR_WAIT_UNTIL(!model.isLoading(), 10000);

    std::vector<QString> shown;
    QObject::connect(&model, &AdminModel::changed, &model, [&] {
        const QString error = model.error().value_or(QString());
        if (shown.empty() || shown.back() != error)
            shown.push_back(error);
    });
    const std::string missing = "2147483000";
    model.endProcesses({"x1", firstID, missing, secondID}, true);
    PELMAR_WAIT_UNTIL(sessionID(*first) != firstID, 10000);
    PELMAR_WAIT_UNTIL(sessionID(*second) != secondID, 10000);
    PELMAR_WAIT_UNTIL(!model.isLoading() && !model.error() && shown.size() >= 3, 10000);
    ASSERT_EQ(shown.size(), 3u) << shown.front().toStdString();
    EXPECT_EQ(shown[0], QStringLiteral("«x1» non è un identificativo di sessione valido."));
    if (GetParam() == Engine::postgres)
        EXPECT_EQ(shown[1], QStringLiteral("Il server non ha raggiunto la sessione: forse è già chiusa."));
    else
        EXPECT_TRUE(shown[1].contains(QString::fromStdString(missing))) << shown[1].toStdString();
    EXPECT_EQ(shown[2], QString()) << "the reload clears the failure";
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminPage, ::testing::Values(Engine::postgres, Engine::mariadb),
                         [](const auto &info) {
                             return std::string(info.param == Engine::postgres ? "PostgreSQL" : "MariaDB");
                         });

// The time of the last load in the standard time style: hours, minutes and seconds in the
// locale's way, without a date or a time zone.
TEST(AdminTexts, TheLoadTimeHasSecondsAndNoTimeZone)
{
    const QDateTime moment(QDate(2026, 3, 5), QTime(14, 7, 9));
    const QLocale before;
    const std::pair<QLocale::Language, QString> cases[] = {
        {QLocale::Italian, "14:07:09"}, {QLocale::German, "14:07:09"}, {QLocale::English, "2:07:09"}};
    for (const auto &[language, start] : cases) {
        QLocale::setDefault(
            QLocale(language, language == QLocale::English ? QLocale::UnitedStates : QLocale::AnyTerritory));
        const QString text = timeText(moment);
        EXPECT_TRUE(text.startsWith(start)) << text.toStdString();
        EXPECT_LE(text.size(), start.size() + 3) << "no time zone: " << text.toStdString();
    }
    QLocale::setDefault(before);
}

TEST(AdminTexts, TerminationQuestion)
{
    EXPECT_EQ(AdminModel::terminateTitle({"42"}), "Terminare la sessione 42?");
    EXPECT_EQ(AdminModel::terminateTitle({"1", "2", "3"}), "Terminare 3 sessioni?");
    EXPECT_EQ(AdminModel::terminateMessage({"1", "2", "3"}),
              "Sessioni 1, 2, 3. Le loro transazioni aperte verranno annullate.");
    EXPECT_EQ(AdminModel::kindOfPage("tableSizes"), AdminModel::Kind::tableSizes);
    EXPECT_FALSE(AdminModel::kindOfPage("nope"));
}

// Every page of real PostgreSQL, MariaDB and SQLite shows the server's own columns in order, each
// under its string-table title or, for the few names that read the same in every language, under
// its own name; without a string table each aliased column shows its Italian title. Only the
// exact alias takes a title: names written differently stay as they are.
TEST(AdminPageModel, ColumnAliasesTakeTheirTitles)
{
    EXPECT_EQ(AdminModel::columnTitle("avviato_il"), "Avviato il");
    EXPECT_EQ(AdminModel::columnTitle("righe_stimate"), "Righe stimate");
    EXPECT_EQ(AdminModel::columnTitle("unita"), "Unità");
    // Identifiers and words that read the same in Italian, and the server's own names for the
    // columns of SHOW and PRAGMA, which have no alias.
    const std::set<std::string> untitled = {"byte",      "client", "collation",     "database", "db",
                                            "host",      "id",     "login",         "pid",      "schema",
                                            "superuser", "uptime", "Variable_name", "Value",    "compile_options"};
    // Administrators, who may read every page.
    ConnectParameters mariadb = test::mysqlSocketParameters("MYSQL_ROOT_USER");
    mariadb.database = test::env("MYSQL_DB");
    const std::pair<const char *, std::shared_ptr<SQLSession>> engines[] = {
        {"PostgreSQL", test::openSuperuser()},
        {"MariaDB", test::openMySQL(mariadb)},
        {"SQLite", test::memorySQLite()},
    };
    QTemporaryDir home;
    SettingsStore settings((home.path() + "/settings.json").toStdString());
    std::set<std::string> titledSomewhere;
    for (const auto &[engine, session] : engines) {
        SCOPED_TRACE(engine);
        ASSERT_TRUE(session) << "the test server of " << engine << " is needed";
        ConnectionProfile profile;
        profile.id = Uuid::random();
        WriteGuard guard(profile, settings);
        const auto load = [&](AdminModel::Kind kind) {
            auto model = std::make_unique<AdminModel>(kind, session, &guard);
            model->load();
            return model;
        };
        for (AdminModel::Kind kind : availableAdminKinds(session->admin())) {
            SCOPED_TRACE(rawValue(kind));
            auto server = session->execute(*adminStatement(session->admin(), kind), 1);
            ASSERT_TRUE(server) << errorMessage(server.error());
            QStringList names;
            for (const ResultColumn &column : server->columns)
                names << QString::fromStdString(column.name);

            auto plain = load(kind);
            PELMAR_WAIT_UNTIL(!plain->isLoading(), 20000);
            ASSERT_TRUE(plain->grid()) << plain->error().value_or("").toStdString();
            const QStringList italian = columnNames(*plain);
            ASSERT_EQ(italian.size(), names.size());
            for (qsizetype i = 0; i < names.size(); ++i) {
                if (!untitled.contains(names[i].toStdString())) {
                    EXPECT_NE(italian[i], names[i]) << "without a string table the Italian title shows";
                }
            }

            MarkedColumnTitles titles;
            auto titled = load(kind);
            PELMAR_WAIT_UNTIL(!titled->isLoading(), 20000);
            ASSERT_TRUE(titled->grid()) << titled->error().value_or("").toStdString();
            const QStringList shown = columnNames(*titled);
            ASSERT_EQ(shown.size(), names.size());
            for (qsizetype i = 0; i < names.size(); ++i) {
                const std::string name = names[i].toStdString();
                if (untitled.contains(name)) {
                    EXPECT_EQ(shown[i].toStdString(), name);
                } else {
                    EXPECT_EQ(shown[i].toStdString(), "[" + name + "]")
                        << "column " << name << " shows without its title";
                    titledSomewhere.insert(name);
                }
            }
        }
    }
    EXPECT_GE(titledSomewhere.size(), 30u) << "the pages' aliases take their titles";
    MarkedColumnTitles titles;
    for (const std::string &name : titledSomewhere) {
        std::string capital = name;
        capital[0] = char(std::toupper(static_cast<unsigned char>(capital[0])));
        for (const std::string &written : {capital, name + " ", " " + name})
            EXPECT_EQ(AdminModel::columnTitle(written), written);
    }
    for (const char *name : {"pid", "client", "database", "byte", "uptime", ""})
        EXPECT_EQ(AdminModel::columnTitle(name), name);
}

// A table PostgreSQL has never analysed has no estimate: "Dimensioni tabelle" shows "—" for its
// rows, never the server's -1.
TEST(AdminPageModel, ATableNeverAnalysedHasNoRowEstimate)
{
    auto session = test::openPostgres(test::postgresParameters());
    ASSERT_TRUE(session);
    const std::string table =
        "fresh_" + QString::fromStdString(Uuid::random().text().substr(0, 8)).toLower().toStdString();
    ASSERT_TRUE(session->execute("CREATE TABLE " + table + " (id int)", std::nullopt).hasValue());
    QTemporaryDir home;
    SettingsStore settings((home.path() + "/settings.json").toStdString());
    ConnectionProfile profile;
    profile.id = Uuid::random();
    WriteGuard guard(profile, settings);
    AdminModel model(AdminModel::Kind::tableSizes, session, &guard);
    model.load();
    PELMAR_WAIT_UNTIL(!model.isLoading(), 20000);
    ASSERT_TRUE(model.grid()) << model.error().value_or("").toStdString();
    const QueryResult &result = model.grid()->result();
    const auto name = result.columnIndex("Tabella");
    const auto estimate = result.columnIndex("Righe stimate");
    ASSERT_TRUE(name && estimate);
    bool found = false;
    for (std::size_t row = 0; row < result.rows.size(); ++row)
        if (result.rows[row][*name].stringValue() == table) {
            found = true;
            EXPECT_EQ(result.rows[row][*estimate].cellText(), "—");
        }
    EXPECT_TRUE(found);
    (void)session->execute("DROP TABLE " + table, std::nullopt);
}

// An engine without the page's statement: loading does nothing at all, and an engine without a
// kill or cancel statement ends nothing and does not reload.
TEST(AdminPageModel, AnEngineWithoutTheStatementsDoesNothing)
{
    QTemporaryDir home;
    SettingsStore settings((home.path() + "/settings.json").toStdString());
    const std::shared_ptr<SQLSession> session = test::memorySQLite();
    ASSERT_TRUE(session);
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = DatabaseEngine::sqlite;
    WriteGuard guard(profile, settings);
    AdminModel processes(AdminModel::Kind::processes, session, &guard);
    int changes = 0;
    QObject::connect(&processes, &AdminModel::changed, &processes, [&] { ++changes; });
    processes.load();
    processes.endProcesses({"1"}, true);
    processes.endProcesses({}, false);
    EXPECT_FALSE(processes.isLoading());
    EXPECT_FALSE(processes.error());
    EXPECT_FALSE(processes.grid());
    EXPECT_EQ(changes, 0);

    AdminModel sizes(AdminModel::Kind::databaseSizes, session, &guard);
    sizes.load();
    PELMAR_WAIT_UNTIL(!sizes.isLoading(), 10000);
    ASSERT_TRUE(sizes.grid()) << sizes.error().value_or("").toStdString();
    EXPECT_EQ(columnNames(sizes), (QStringList{"db", "byte", "Pagine", "Dimensione pagina", "Pagine libere"}));
    const auto loadedAt = sizes.loadedAt();
    sizes.endProcesses({"1"}, true);
    EXPECT_FALSE(sizes.isLoading());
    EXPECT_EQ(sizes.loadedAt(), loadedAt);
}

// The page, the object tree's row and the workspace's tab read one list of pages: every stored
// name gives its page, and the tab is titled as the page.
TEST(AdminTexts, OneListOfPagesNamesThePageAndItsTab)
{
    QTemporaryDir home;
    SettingsStore settings((home.path() + "/settings.json").toStdString());
    const std::shared_ptr<SQLSession> session = test::memorySQLite();
    ASSERT_TRUE(session);
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = DatabaseEngine::sqlite;
    SQLWorkspaceModel workspace(session, session, profile, settings);
    const std::pair<AdminModel::Kind, const char *> titles[] = {
        {AdminModel::Kind::processes, "Processi"},
        {AdminModel::Kind::users, "Utenti e ruoli"},
        {AdminModel::Kind::databaseSizes, "Dimensioni database"},
        {AdminModel::Kind::tableSizes, "Dimensioni tabelle"},
        {AdminModel::Kind::variables, "Variabili"},
        {AdminModel::Kind::status, "Stato server"},
    };
    ASSERT_EQ(std::size(titles), allAdminKinds.size());
    for (const auto &[kind, title] : titles) {
        const std::string page(rawValue(kind));
        EXPECT_EQ(AdminModel::kindOfPage(page), kind) << page;
        EXPECT_EQ(AdminModel::title(kind), title);
        workspace.openAdmin(page);
        ASSERT_TRUE(workspace.selectedTab());
        EXPECT_EQ(workspace.selectedTab()->title(), title) << page;
    }
}

} // namespace
