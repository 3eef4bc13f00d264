// The engines' own dumps as the oracle of the table tab's writes and the CSV import: on
// PostgreSQL (pg_dump), MariaDB (mariadb-dump) and SQLite (sqlite3 .dump), generated tables with
// the features each engine has (generated, invisible and collated columns, checks, defaults, a
// two-level ON DELETE CASCADE below the table) and seeded rows are dumped before and after each
// operation run through the screens' own models; the dump after must differ from the one before
// by exactly the expected lines (nothing for an operation and its undo), else the test prints the
// difference.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_browser_model.h"
#include "app/transfer/import_csv_model.h"
#include "app/workspace/write_guard.h"
#include "core/changelog/change_log.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"
#include "core/sql/row_check.h"
#include "tests/export/export_test_support.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

std::string engineName(const ::testing::TestParamInfo<DatabaseEngine> &info)
{
    return std::string(rawValue(info.param));
}

// A dump as the multiset of its lines: rows move within a table's storage when a row is put
// back, and a dump lists rows in storage order.
using DumpLines = std::multiset<std::string>;

// What `after` has that `before` has not, and the other way round, each line prefixed.
std::string difference(const DumpLines &before, const DumpLines &after)
{
    std::vector<std::string> gone, added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::string text;
    for (const std::string &line : gone)
        text += "- " + line.substr(0, 300) + "\n";
    for (const std::string &line : added)
        text += "+ " + line.substr(0, 300) + "\n";
    return text;
}

struct DumpOracle : ::testing::TestWithParam<DatabaseEngine> {
    TemporaryFolder folder;
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<SQLSession> session;
    std::shared_ptr<SQLSession> browser;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::string base = "dump" + Uuid::random().text().substr(0, 8);
    std::optional<std::string> schema;
    std::vector<std::string> tables; // parent first

    bool maria() const { return GetParam() == DatabaseEngine::mariadb; }
    bool postgres() const { return GetParam() == DatabaseEngine::postgresql; }
    std::string quoted(const std::string &name) const { return session->dialect().quoteIdentifier(name); }
    void exec(const std::string &sql)
    {
        auto result = session->execute(sql, std::nullopt);
        ASSERT_TRUE(result.hasValue()) << sql << ": " << (result ? "" : errorMessage(result.error()));
    }

    void SetUp() override
    {
        if (postgres())
            PELMAR_REQUIRE_ENV("PG_PORT");
        if (maria())
            PELMAR_REQUIRE_ENV("MYSQL_PORT");
        AppPaths::setSupportFolderOverride(folder.path / "support");
        settings = std::make_unique<SettingsStore>(folder.path / "settings.json");
        profile.id = Uuid::random();
        profile.name = "Oracolo";
        profile.engine = GetParam();
        if (GetParam() == DatabaseEngine::sqlite)
            profile.filePath = (folder.path / "oracle.db").string();
        EngineSessionPair pair = openEngineSessionPair(GetParam(), folder.path / "oracle.db");
        session = pair.session;
        browser = pair.browser;
        schema = pair.schema;
        ASSERT_TRUE(session && browser);
        guard = std::make_unique<WriteGuard>(profile, *settings);
        workspace = std::make_unique<SQLWorkspaceModel>(session, browser, profile, *settings);
        workspace->setWriteGuard(guard.get());
    }
    void TearDown() override
    {
        if (session)
            for (auto name = tables.rbegin(); name != tables.rend(); ++name)
                (void)session->execute("DROP TABLE IF EXISTS " + quoted(*name), std::nullopt);
        AppPaths::setSupportFolderOverride(std::nullopt);
    }

    // The parent with every feature of the engine, a child and a grandchild through ON DELETE
    // CASCADE, and `rows` seeded rows in each.
    void createTables(std::mt19937 &random, int rows)
    {
        const std::string parent = base, child = base + "_c", grandchild = base + "_g";
        tables = {parent, child, grandchild};
        std::string columns;
        if (postgres())
            columns = "id integer PRIMARY KEY, name text COLLATE \"C\" NOT NULL DEFAULT 'x', n integer CHECK (n >= 0), "
                      "twice integer GENERATED ALWAYS AS (n * 2) STORED, note varchar(40)";
        else if (maria())
            columns =
                "id int PRIMARY KEY, name varchar(40) COLLATE utf8mb4_bin NOT NULL DEFAULT 'x', n int CHECK (n >= 0), "
                "twice int AS (n * 2) VIRTUAL, note varchar(40), secret varchar(20) INVISIBLE DEFAULT 'predefinito'";
        else
            columns =
                "id INTEGER PRIMARY KEY, name TEXT COLLATE NOCASE NOT NULL DEFAULT 'x', n INTEGER CHECK (n >= 0), "
                "twice INTEGER GENERATED ALWAYS AS (n * 2) VIRTUAL, note TEXT";
        exec("CREATE TABLE " + quoted(parent) + " (" + columns + ")");
        exec("CREATE TABLE " + quoted(child) + " (id INTEGER PRIMARY KEY, up INTEGER REFERENCES " + quoted(parent) +
             " (id) ON DELETE CASCADE, v varchar(20))");
        exec("CREATE TABLE " + quoted(grandchild) + " (id INTEGER PRIMARY KEY, up INTEGER REFERENCES " + quoted(child) +
             " (id) ON DELETE CASCADE, v varchar(20))");
        const auto pick = [&](int n) { return 1 + int(random() % std::uint32_t(n)); };
        // Each level's rows after the rows they point at.
        for (int id = 1; id <= rows; ++id) {
            const std::string n = id % 7 == 0 ? "NULL" : std::to_string(pick(50));
            const std::string note = id % 5 == 0 ? "NULL" : "'nota " + std::to_string(pick(1000)) + "'";
            exec("INSERT INTO " + quoted(parent) + " (id, name, n, note" + (maria() ? ", secret" : "") + ") VALUES (" +
                 std::to_string(id) + ", 'nome" + std::to_string(id) + "', " + n + ", " + note +
                 (maria() ? ", 's" + std::to_string(id) + "'" : "") + ")");
        }
        for (const std::string &level : {child, grandchild})
            for (int id = 1; id <= rows; ++id)
                exec("INSERT INTO " + quoted(level) + " VALUES (" + std::to_string(id) + ", " +
                     std::to_string(pick(rows)) + ", '" + (level == child ? "c" : "g") + "')");
    }

    // The engine's own dump of the three tables, structure and rows.
    DumpLines dump()
    {
        std::string command;
        if (postgres()) {
            ::setenv("PGPASSWORD", env("PASSWORD").c_str(), 1);
            command = "pg_dump -h " + env("PG_HOST") + " -p " + env("PG_PORT") + " -U " + env("PG_SUPERUSER") + " -d " +
                      env("PG_DB");
            for (const std::string &table : tables)
                command += " -t 'public.\"" + table + "\"'";
        } else if (maria()) {
            ::setenv("MYSQL_PWD", env("PASSWORD").c_str(), 1);
            command = "mariadb-dump -u " + env("MYSQL_ROOT_USER") + " -S '" + env("MYSQL_SOCKET") +
                      "' --skip-extended-insert --skip-dump-date --skip-comments " + env("MYSQL_DB");
            for (const std::string &table : tables)
                command += " '" + table + "'";
        } else {
            command = "sqlite3 '" + *profile.filePath + "'";
            for (const std::string &table : tables)
                command += " '.dump \"" + table + "\"'";
        }
        const auto output = runCommand(command + " 2>&1");
        EXPECT_EQ(output.status, 0) << output.text;
        DumpLines lines;
        std::size_t start = 0;
        while (start < output.text.size()) {
            const std::size_t end = std::min(output.text.find('\n', start), output.text.size());
            const std::string line = output.text.substr(start, end - start);
            // pg_dump's \restrict and \unrestrict lines carry a key drawn anew for each dump.
            if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict "))
                lines.insert(line);
            start = end + 1;
        }
        return lines;
    }

    std::unique_ptr<TableBrowserModel> tab(const std::string &table)
    {
        return std::make_unique<TableBrowserModel>(DBObjectRef{schema, table, DBObjectKind::table}, *workspace,
                                                   guard.get(), 300);
    }
    static std::optional<Error> applied(TableBrowserModel &model)
    {
        bool finished = false;
        std::optional<Error> outcome;
        model.apply([&](std::optional<Error> error) {
            outcome = std::move(error);
            finished = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 30000)) << "apply did not end";
        return outcome;
    }
    // The change log's newest entry undone, as its screen runs it.
    bool undoNewest()
    {
        const auto entries = ChangeLog::shared().entries(profile.id);
        if (entries.empty() || !entries.front().canUndo())
            return false;
        return session->executeAtomically(*entries.front().undo, RowCheck::check).hasValue();
    }
};

#define LOADED(model)                                                                                                  \
    do {                                                                                                               \
        bool loaded = false;                                                                                           \
        (model)->load([&] { loaded = true; });                                                                         \
        PELMAR_WAIT_UNTIL(loaded, 30000);                                                                              \
        ASSERT_FALSE((model)->error()) << (model)->error()->toStdString();                                             \
    } while (false)

// Each edit, delete and insert of the table tab, undone through the change log, leaves the dump
// as it was; a delete that its cascades carry into the other tables takes exactly the rows the
// review counted and is not undoable.
TEST_P(DumpOracle, EditsDeletesAndInsertsUndoneLeaveTheDumpAsItWas)
{
    std::mt19937 random(122);
    createTables(random, 40);
    const DumpLines start = dump();
    ASSERT_FALSE(start.empty());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto parent = tab(tables[0]);
        LOADED(parent);
        ASSERT_TRUE(parent->isEditable());
        const int row = int(random() % std::uint32_t(parent->rowCount()));
        std::string what;
        switch (round % 3) {
        case 0:
            what = "edit";
            parent->setValue("cambiato " + std::to_string(round), row, 1);
            parent->setValue(std::to_string(round), row, 2);
            break;
        case 1: {
            what = "insert";
            parent->addRow(std::nullopt);
            const int added = *parent->selection().begin();
            parent->setValue(std::to_string(1000 + round), added, 0);
            parent->setValue("nuovo", added, 1);
            parent->setValue("3", added, 2);
            break;
        }
        default: {
            // A grandchild row: nothing points at it, so its delete is undoable.
            what = "delete";
            auto leaf = tab(tables[2]);
            LOADED(leaf);
            leaf->deleteRows({int(random() % std::uint32_t(leaf->rowCount()))});
            ASSERT_FALSE(applied(*leaf));
            const DumpLines changed = dump();
            EXPECT_EQ(difference(start, changed).size() > 0, true) << "the delete changed nothing";
            ASSERT_TRUE(undoNewest()) << what;
            const DumpLines after = dump();
            EXPECT_TRUE(after == start) << what << ":\n" << difference(start, after);
            continue;
        }
        }
        ASSERT_FALSE(applied(*parent)) << what;
        ASSERT_TRUE(undoNewest()) << what;
        const DumpLines after = dump();
        EXPECT_TRUE(after == start) << what << ":\n" << difference(start, after);
    }

    // A parent row whose delete cascades: the lines gone from the dump are the row's and as many
    // rows of the other tables as the review said.
    auto parent = tab(tables[0]);
    LOADED(parent);
    parent->deleteRows({0, 1, 2});
    std::optional<QString> review;
    parent->readSideEffects([&](QString text) { review = std::move(text); });
    PELMAR_WAIT_UNTIL(review.has_value(), 30000);
    ASSERT_FALSE(applied(*parent));
    const DumpLines after = dump();
    std::vector<std::string> gone;
    std::set_difference(start.begin(), start.end(), after.begin(), after.end(), std::back_inserter(gone));
    const auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_FALSE(entries.empty());
    const bool reached = gone.size() > 3;
    EXPECT_EQ(entries.front().canUndo(), !reached) << review->toStdString();
    if (reached) {
        // The review's counts add up to the rows that went from the other tables.
        long long counted = 0;
        const std::string text = review->toStdString();
        for (std::size_t at = text.find(" rig"); at != std::string::npos; at = text.find(" rig", at + 1)) {
            std::size_t begin = at;
            while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1])))
                --begin;
            if (begin < at)
                counted += std::stoll(text.substr(begin, at - begin));
        }
        EXPECT_EQ(counted, static_cast<long long>(gone.size()) - 3) << text << "\n" << difference(start, after);
    }
}

// CSV imports through the import sheet's model: an ill-formed file (an open quote, a short row,
// a long row) leaves the dump as it was; a well-formed one adds exactly its rows.
TEST_P(DumpOracle, CSVImportsChangeTheDumpByTheirRowsOrNotAtAll)
{
    std::mt19937 random(7);
    createTables(random, 10);
    const DumpLines start = dump();
    // The sheet's model run on a file: whether it imported, and what it said.
    const auto import = [&](const std::string &name, const std::string &text) -> std::pair<bool, std::string> {
        const std::string path = (folder.path / name).string();
        std::ofstream(path, std::ios::binary) << text;
        ImportCSVModel model(*guard, profile, browser, DBObjectRef{schema, tables[1], DBObjectKind::table}, false);
        model.loadColumns();
        if (!QTest::qWaitFor([&] { return model.columns().size() == 3; }, 10000))
            return {false, "the columns never loaded"};
        model.chooseFile(path);
        if (!QTest::qWaitFor([&] { return !model.isReading(); }, 10000))
            return {false, "the file was never read"};
        if (!model.canImport())
            return {false, model.footer().toStdString()};
        model.start();
        if (!QTest::qWaitFor(
                [&] {
                    return model.phase() == ImportCSVModel::Phase::done ||
                           model.phase() == ImportCSVModel::Phase::failed;
                },
                30000))
            return {false, "the import never ended"};
        return {model.phase() == ImportCSVModel::Phase::done, model.resultText().toStdString()};
    };
    std::string good = "id,up,v\n";
    for (int id = 101; id <= 160; ++id)
        good += std::to_string(id) + "," + std::to_string(1 + id % 10) + ",\"importato, " + std::to_string(id) + "\"\n";
    const std::pair<std::string, std::string> illFormed[] = {
        {"open quote", good + "161,1,\"aperto\n162,1,x\n"},
        {"short row", "id,up,v\n101,1,a\n102,1\n103,1,c\n"},
        {"long row", "id,up,v\n101,1,a\n102,1,b,extra\n"},
    };
    for (const auto &[name, text] : illFormed) {
        const auto [ok, said] = import("bad.csv", text);
        EXPECT_FALSE(ok) << name << ": " << said;
        EXPECT_NE(said.find("Riga "), std::string::npos) << name << ": " << said;
        const DumpLines after = dump();
        EXPECT_TRUE(after == start) << name << ":\n" << difference(start, after);
    }
    const auto [ok, said] = import("good.csv", good);
    ASSERT_TRUE(ok) << said;
    const DumpLines after = dump();
    std::vector<std::string> gone, added;
    std::set_difference(start.begin(), start.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), start.begin(), start.end(), std::back_inserter(added));
    EXPECT_TRUE(gone.empty()) << difference(start, after);
    EXPECT_EQ(added.size(), 60u) << difference(start, after);
    for (const std::string &line : added)
        EXPECT_NE(line.find("importato, "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Engines, DumpOracle,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         engineName);

} // namespace
