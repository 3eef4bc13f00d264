// The table tab's model against PostgreSQL, MariaDB and a SQLite file: keyset and OFFSET paging
// over 10,000 rows in both directions, pages cut short by their bytes (a row larger than a page
// too), every filter operator, hand-written conditions that try to
// write (also on the SQL Server test peer), staged edits, new rows and deletions applied in one
// checked transaction with their undo, a row changed on the server since it was read, the reload
// that fails after a successful apply, and the write guard in front of every apply.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "app/grid/grid_table_model.h"
#include "app/grid/review_changes_sheet.h"
#include "app/grid/sql_text_pane.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_browser_model.h"
#include "app/workspace/write_guard.h"
#include "core/base/hex.h"
#include "core/changelog/change_log.h"
#include "core/paths/app_paths.h"
#include "core/sql/row_check.h"
#include "drivers/connector/database_connector.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/drivers/tds_peer_process.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/qt_wait.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

constexpr int rowTotal = 10000;

std::optional<std::string> nameOf(int id)
{
    if (id % 1000 == 0)
        return std::nullopt;
    return "name" + std::to_string(id);
}

std::string engineName(const ::testing::TestParamInfo<DatabaseEngine> &info)
{
    return std::string(rawValue(info.param));
}

struct TableBrowserTest : ::testing::TestWithParam<DatabaseEngine> {
    TemporaryFolder folder;
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<SQLSession> session;
    std::shared_ptr<SQLSession> browser;
    ConnectionProfile profile;
    std::unique_ptr<WriteGuard> guard;
    std::unique_ptr<SQLWorkspaceModel> workspace;
    std::string table = "tb" + Uuid::random().text().substr(0, 8);
    std::optional<std::string> schema;

    void SetUp() override
    {
        AppPaths::setSupportFolderOverride(folder.path / "support");
        settings = std::make_unique<SettingsStore>(folder.path / "settings.json");
        profile.id = Uuid::random();
        profile.name = "Prove";
        profile.engine = GetParam();
        EngineSessionPair pair = openEngineSessionPair(GetParam(), folder.path / "browse.db");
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
            (void)session->execute("DROP TABLE IF EXISTS " + quoted(table), std::nullopt);
        AppPaths::setSupportFolderOverride(std::nullopt);
    }

    std::string quoted(const std::string &name) const { return session->dialect().quoteIdentifier(name); }

    void exec(const std::string &sql)
    {
        auto result = session->execute(sql, std::nullopt);
        ASSERT_TRUE(result.hasValue()) << sql << ": " << (result ? "" : errorMessage(result.error()));
    }

    std::string first(const std::string &sql)
    {
        auto result = session->execute(sql, std::nullopt);
        EXPECT_TRUE(result.hasValue()) << sql << ": " << (result ? "" : errorMessage(result.error()));
        if (!result || result->rows.empty() || result->rows[0].empty())
            return "<none>";
        return result->rows[0][0].stringValue().value_or("NULL");
    }

    // id 1..count, name "name<id>" (NULL every 1000th row), n = id % 100.
    void createTable(int count = rowTotal, const std::string &keyType = "INTEGER")
    {
        exec("CREATE TABLE " + quoted(table) + " (id " + keyType + " PRIMARY KEY, name VARCHAR(40), n INTEGER)");
        for (int start = 1; start <= count; start += 500) {
            std::string sql = "INSERT INTO " + quoted(table) + " (id, name, n) VALUES ";
            for (int id = start; id < start + 500 && id <= count; ++id) {
                if (id != start)
                    sql += ", ";
                const auto name = nameOf(id);
                sql += "(" + std::to_string(id) + ", " + (name ? "'" + *name + "'" : "NULL") + ", " +
                       std::to_string(id % 100) + ")";
            }
            exec(sql);
        }
    }

    DBObjectRef ref() const { return DBObjectRef{schema, table, DBObjectKind::table}; }

    std::unique_ptr<TableBrowserModel> model(WriteGuard *writeGuard = nullptr)
    {
        return std::make_unique<TableBrowserModel>(ref(), *workspace, writeGuard ? writeGuard : guard.get(), 300);
    }

    static int firstID(const TableBrowserModel &model)
    {
        if (!model.result() || model.result()->rows.empty())
            return -1;
        return std::stoi(model.result()->rows[0][0].stringValue().value_or("-1"));
    }
};

#define PELMAR_AWAIT(call)                            \
    do {                                              \
        bool finished = false;                        \
        call([&finished] { finished = true; });       \
        PELMAR_WAIT_UNTIL(finished, 30000);           \
    } while (false)

std::optional<Error> applied(TableBrowserModel &model)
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

// Pages forward to the last page and back again, first with keyset paging on the primary key,
// then with OFFSET under a header sort; both directions show the same rows.
TEST_P(TableBrowserTest, PagesForwardAndBackWithKeysetAndOffset)
{
    createTable();
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_FALSE(tab->error()) << tab->error()->toStdString();
    ASSERT_EQ(tab->keysetColumn(), std::optional<std::string>("id"));
    ASSERT_EQ(tab->result()->rows.size(), 300u);
    EXPECT_EQ(firstID(*tab), 1);
    EXPECT_EQ(tab->totalRows(), std::optional<std::int64_t>(rowTotal));
    EXPECT_FALSE(tab->isEstimate());
    const int lastPage = (rowTotal - 1) / 300;

    auto visit = [&](int page, bool keyset) {
        PELMAR_AWAIT([&](auto done) { tab->goToPage(page, done); });
        ASSERT_FALSE(tab->error()) << tab->error()->toStdString();
        const std::string &sql = *tab->executedStatement();
        EXPECT_EQ(firstID(*tab), page * 300 + 1) << sql;
        EXPECT_EQ(static_cast<int>(tab->result()->rows.size()), std::min(300, rowTotal - page * 300)) << sql;
        if (keyset && page > 0) {
            EXPECT_NE(sql.find(quoted("id") + " > " + std::to_string(page * 300)), std::string::npos) << sql;
            EXPECT_EQ(sql.find("OFFSET"), std::string::npos) << sql;
        } else {
            EXPECT_NE(sql.find("OFFSET " + std::to_string(page * 300)), std::string::npos) << sql;
        }
    };
    for (int page = 1; page <= lastPage; ++page)
        visit(page, true);
    EXPECT_FALSE(tab->hasNextPage());
    EXPECT_EQ(tab->pageCount(), std::optional<std::int64_t>(lastPage + 1));
    for (int page = lastPage - 1; page >= 0; --page)
        visit(page, true);

    PELMAR_AWAIT([&](auto done) { tab->sortBy(GridSort{"id", true}, done); });
    EXPECT_FALSE(tab->keysetColumn());
    EXPECT_TRUE(tab->pageStarts().empty());
    for (int page = 1; page <= lastPage; ++page)
        visit(page, false);
    for (int page = lastPage - 1; page >= 0; --page)
        visit(page, false);

    PELMAR_AWAIT([&](auto done) { tab->sortBy(GridSort{"id", false}, done); });
    EXPECT_EQ(firstID(*tab), rowTotal);
    EXPECT_EQ(tab->gridSort(), std::optional<GridSort>(GridSort{"id", false}));
}

// A page whose values outgrow what a page may hold (300 rows of 1 MiB against 256 MiB): the tab
// shows the rows before the bound and says the page holds only those, and the next page, still
// offered, begins after the last row shown.
TEST_P(TableBrowserTest, APageThatOutgrowsItsBytesShowsTheRowsBeforeAndSaysSo)
{
    const std::string text = GetParam() == DatabaseEngine::mariadb ? "LONGTEXT" : "TEXT";
    exec("CREATE TABLE " + quoted(table) + " (id INTEGER PRIMARY KEY, v " + text + ")");
    // Just under 1 MiB with its key, so that 256 rows fit the bound and the 257th does not.
    const std::string megabyte = std::to_string((1 << 20) - 16);
    switch (GetParam()) {
    case DatabaseEngine::postgresql:
        exec("INSERT INTO " + quoted(table) + " SELECT g, repeat('x', " + megabyte + ") FROM generate_series(1, 300) g");
        break;
    case DatabaseEngine::mariadb:
        exec("INSERT INTO " + quoted(table) + " SELECT seq, REPEAT('x', " + megabyte + ") FROM seq_1_to_300");
        break;
    default:
        exec("INSERT INTO " + quoted(table) + " WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE "
             "n < 300) SELECT n, printf('%.*c', " + megabyte + ", 'x') FROM c");
        break;
    }
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_TRUE(tab->result());
    const std::size_t fit = SQLSession::pageByteBound >> 20;
    ASSERT_EQ(tab->result()->rows.size(), fit);
    EXPECT_EQ(firstID(*tab), 1);
    EXPECT_EQ(tab->error(), std::optional<QString>(TableBrowserModel::pageCutText(fit)));
    EXPECT_TRUE(tab->hasNextPage());
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + quoted(table)), "300");
    // The next page goes on after the last row shown, where the key pages.
    PELMAR_AWAIT([&](auto done) { tab->goToPage(1, done); });
    ASSERT_TRUE(tab->result());
    EXPECT_FALSE(tab->error());
    EXPECT_EQ(firstID(*tab), int(fit) + 1);
    EXPECT_EQ(tab->result()->rows.size(), 300 - fit);
}

// Pages cut short by a small byte bound (50 rows a page, 1 MiB, rows 200 KB each in one run of
// the table): each page after a cut starts at the first row not shown, by key and by OFFSET under
// a sort, forward and back; every row shows exactly once and in order, the range and the row
// numbers follow the rows shown, and the count is the table's, also when the first page is cut.
TEST_P(TableBrowserTest, PagesAfterACutPageStartAtTheFirstRowNotShown)
{
    const DatabaseEngine engine = GetParam();
    constexpr int rows = 230;
    constexpr std::size_t bound = std::size_t(1) << 20;
    // Five big rows and their keys fit the bound, the sixth does not.
    const std::string big = engine == DatabaseEngine::sqlite ? "printf('%.*c', 200000, 'x')" : "REPEAT('x', 200000)";
    struct Case {
        const char *name;
        int bigFrom, bigTo;
        std::vector<int> pageStarts;
    };
    const Case cases[] = {
        {"the third page cut, and the fourth", 101, 115, {1, 51, 101, 106, 111, 161, 211}},
        {"the first page cut, and the second", 1, 15, {1, 6, 11, 61, 111, 161, 211}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec("DROP TABLE IF EXISTS " + quoted(table));
        exec("CREATE TABLE " + quoted(table) + " (id INTEGER PRIMARY KEY, v " +
             (engine == DatabaseEngine::mariadb ? "LONGTEXT" : "TEXT") + ")");
        std::string insert = "INSERT INTO " + quoted(table) + " (id, v) VALUES ";
        for (int id = 1; id <= rows; ++id)
            insert += (id == 1 ? "(" : ", (") + std::to_string(id) + ", 'r" + std::to_string(id) + "')";
        exec(insert);
        exec("UPDATE " + quoted(table) + " SET v = " + big + " WHERE id BETWEEN " + std::to_string(c.bigFrom) +
             " AND " + std::to_string(c.bigTo));

        for (const bool sorted : {false, true}) {
            SCOPED_TRACE(sorted ? "OFFSET under a sort" : "by key");
            TableBrowserModel tab(ref(), *workspace, guard.get(), 50);
            tab.setPageByteBound(bound);
            PELMAR_AWAIT(tab.load);
            if (sorted)
                PELMAR_AWAIT([&](auto done) { tab.sortBy(GridSort{"id", true}, done); });
            ASSERT_EQ(tab.keysetColumn().has_value(), !sorted);
            const int lastPage = static_cast<int>(c.pageStarts.size()) - 1;
            // The ids of the page shown, checked against what the tab says of them.
            const auto shown = [&](int page) {
                std::vector<int> ids;
                const std::string sql = tab.executedStatement().value_or("");
                EXPECT_TRUE(tab.result()) << sql;
                if (!tab.result())
                    return ids;
                for (const auto row : tab.result()->rows)
                    ids.push_back(std::stoi(row[0].stringValue().value_or("-1")));
                const int end = page < lastPage ? c.pageStarts[page + 1] : rows + 1;
                EXPECT_EQ(ids.empty() ? -1 : ids.front(), c.pageStarts[page]) << sql;
                EXPECT_EQ(static_cast<int>(ids.size()), end - c.pageStarts[page]) << sql;
                const bool cut = ids.size() < 50 && page < lastPage;
                EXPECT_EQ(tab.error(), cut ? std::optional<QString>(TableBrowserModel::pageCutText(ids.size(), bound))
                                           : std::nullopt)
                    << sql;
                EXPECT_EQ(tab.rangeText().toStdString(), std::to_string(c.pageStarts[page]) + "–" +
                                                             std::to_string(end - 1) + " di " + std::to_string(rows))
                    << sql;
                EXPECT_EQ(tab.rowLabel(0), std::to_string(c.pageStarts[page])) << sql;
                EXPECT_EQ(tab.hasNextPage(), page < lastPage) << sql;
                return ids;
            };
            std::vector<int> forward, backward;
            std::vector<std::vector<int>> pages(c.pageStarts.size());
            for (int page = 0; page <= lastPage; ++page) {
                if (page > 0)
                    PELMAR_AWAIT([&](auto done) { tab.goToPage(page, done); });
                pages[page] = shown(page);
                forward.insert(forward.end(), pages[page].begin(), pages[page].end());
            }
            EXPECT_EQ(tab.pageCount(), std::optional<std::int64_t>(lastPage + 1));
            for (int page = lastPage - 1; page >= 0; --page) {
                PELMAR_AWAIT([&](auto done) { tab.goToPage(page, done); });
                const std::vector<int> again = shown(page);
                EXPECT_EQ(again, pages[page]) << "page " << page;
                backward.insert(backward.begin(), again.begin(), again.end());
            }
            backward.insert(backward.end(), pages[lastPage].begin(), pages[lastPage].end());
            std::vector<int> every(rows);
            std::iota(every.begin(), every.end(), 1);
            EXPECT_EQ(forward, every);
            EXPECT_EQ(backward, every);
        }
    }
}

// One row whose values alone pass the page's bytes (2 MB against 1 MiB): the page before ends
// before it, its own page shows no row and says so, and the next page starts after it instead of
// at it again, by key and by OFFSET, forward and back. When it is the table's last row, its page
// is the last one: no empty page is offered after it, and its banner promises none.
TEST_P(TableBrowserTest, ARowLargerThanAPageIsPassedOver)
{
    const DatabaseEngine engine = GetParam();
    constexpr std::size_t bound = std::size_t(1) << 20;
    struct Case {
        const char *name;
        int rows;
        int large;
        // Each page's first id, row count and whether it is cut by its bytes; none for the page
        // of the large row alone, which is cut.
        std::vector<std::tuple<int, std::size_t, bool>> pages;
    };
    const Case cases[] = {
        {"in the middle", 120, 60, {{1, 50, false}, {51, 9, true}, {-1, 0, true}, {61, 50, false}, {111, 10, false}}},
        {"the last row", 60, 60, {{1, 50, false}, {51, 9, true}, {-1, 0, true}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec("DROP TABLE IF EXISTS " + quoted(table));
        exec("CREATE TABLE " + quoted(table) + " (id INTEGER PRIMARY KEY, v " +
             (engine == DatabaseEngine::mariadb ? "LONGTEXT" : "TEXT") + ")");
        std::string insert = "INSERT INTO " + quoted(table) + " (id, v) VALUES ";
        for (int id = 1; id <= c.rows; ++id)
            insert += (id == 1 ? "(" : ", (") + std::to_string(id) + ", 'r" + std::to_string(id) + "')";
        exec(insert);
        exec("UPDATE " + quoted(table) + " SET v = " +
             (engine == DatabaseEngine::sqlite ? "printf('%.*c', 2000000, 'x')" : "REPEAT('x', 2000000)") +
             " WHERE id = " + std::to_string(c.large));
        const auto &pages = c.pages;
        for (const bool sorted : {false, true}) {
            SCOPED_TRACE(sorted ? "OFFSET under a sort" : "by key");
            TableBrowserModel tab(ref(), *workspace, guard.get(), 50);
            tab.setPageByteBound(bound);
            PELMAR_AWAIT(tab.load);
            if (sorted)
                PELMAR_AWAIT([&](auto done) { tab.sortBy(GridSort{"id", true}, done); });
            std::vector<int> order;
            for (int page = 1; page < int(pages.size()); ++page)
                order.push_back(page);
            for (int page = int(pages.size()) - 2; page >= 0; --page)
                order.push_back(page);
            for (const int page : order) {
                PELMAR_AWAIT([&](auto done) { tab.goToPage(page, done); });
                const std::string sql = tab.executedStatement().value_or("");
                ASSERT_TRUE(tab.result()) << sql;
                const auto [firstShown, shown, cut] = pages[page];
                EXPECT_EQ(firstID(tab), firstShown) << sql;
                EXPECT_EQ(tab.result()->rows.size(), shown) << sql;
                EXPECT_EQ(tab.error(),
                          cut ? std::optional<QString>(TableBrowserModel::pageCutText(shown, bound,
                                                                                      page + 1 < int(pages.size())))
                              : std::nullopt)
                    << sql;
                EXPECT_EQ(tab.hasNextPage(), page + 1 < int(pages.size())) << sql;
            }
        }
    }
}

// A key whose values are numbers and whose column has no declared type (SQLite compares such a
// column by storage class): the bound of the next page is a number, so every page is found.
TEST_P(TableBrowserTest, KeysetBoundsOfNumbersFindTheNextPage)
{
    createTable(700, GetParam() == DatabaseEngine::sqlite ? "" : "INTEGER");
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_EQ(tab->keysetColumn(), std::optional<std::string>("id"));
    PELMAR_AWAIT([&](auto done) { tab->goToPage(1, done); });
    EXPECT_EQ(firstID(*tab), 301) << *tab->executedStatement();
    PELMAR_AWAIT([&](auto done) { tab->goToPage(2, done); });
    EXPECT_EQ(firstID(*tab), 601) << *tab->executedStatement();
    EXPECT_EQ(tab->result()->rows.size(), 100u);
    EXPECT_EQ(tab->totalRows(), std::optional<std::int64_t>(700));
}

// Keys whose display text is not a literal of their type: bytes (shown as "0x…"), single-precision
// floats (whose short text is not the stored value) and bit strings (MariaDB's arrive as bytes).
// Each page starts right after the last row of the one before.
TEST_P(TableBrowserTest, KeysetBoundsOfBytesAndFloatsFindTheNextPage)
{
    const DatabaseEngine engine = GetParam();
    const bool postgres = engine == DatabaseEngine::postgresql, sqlite = engine == DatabaseEngine::sqlite;
    std::vector<std::pair<std::string, std::function<std::string(int)>>> keys = {
        {postgres ? "bytea" : sqlite ? "BLOB" : "VARBINARY(16)",
         [&](int id) {
             const std::uint8_t bytes[] = {std::uint8_t(id >> 8), std::uint8_t(id & 0xFF)};
             return session->dialect().bytesLiteral(bytes);
         }},
        {postgres ? "real" : sqlite ? "REAL" : "FLOAT", [](int id) { return std::to_string(id) + " * 0.1"; }},
    };
    if (!sqlite)
        keys.emplace_back(postgres ? "bit(12)" : "BIT(12)", [&](int id) {
            std::string bits;
            for (int bit = 11; bit >= 0; --bit)
                bits += ((id >> bit) & 1) ? '1' : '0';
            return *session->dialect().bitLiteral(bits);
        });
    for (const auto &[type, literal] : keys) {
        SCOPED_TRACE(type);
        exec("DROP TABLE IF EXISTS " + quoted(table));
        exec("CREATE TABLE " + quoted(table) + " (k " + type + " PRIMARY KEY, id INTEGER)");
        std::string sql = "INSERT INTO " + quoted(table) + " (k, id) VALUES ";
        for (int id = 1; id <= 700; ++id)
            sql += (id == 1 ? "(" : ", (") + literal(id) + ", " + std::to_string(id) + ")";
        exec(sql);
        auto tab = model();
        PELMAR_AWAIT(tab->load);
        ASSERT_EQ(tab->keysetColumn(), std::optional<std::string>("k"));
        auto firstOfPage = [&] { return tab->result()->rows[0][1].stringValue().value_or("?"); };
        PELMAR_AWAIT([&](auto done) { tab->goToPage(1, done); });
        EXPECT_EQ(firstOfPage(), "301") << *tab->executedStatement();
        PELMAR_AWAIT([&](auto done) { tab->goToPage(2, done); });
        EXPECT_EQ(firstOfPage(), "601") << *tab->executedStatement();
        EXPECT_EQ(tab->result()->rows.size(), 100u);
    }
}

// Every operator, against the rows' own values: the total the tab reports is the number of rows
// that match, and the first page holds the first of them.
TEST_P(TableBrowserTest, FiltersOfEveryOperator)
{
    createTable();
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    struct Case {
        FilterOperator op;
        std::string column;
        std::string value;
        std::function<bool(int id)> matches;
    };
    auto name = [](int id) { return nameOf(id); };
    auto contains = [&](int id, const std::string &part) { return name(id) && name(id)->find(part) != std::string::npos; };
    const std::vector<Case> cases = {
        {FilterOperator::equals, "n", "5", [](int id) { return id % 100 == 5; }},
        {FilterOperator::notEquals, "n", "5", [](int id) { return id % 100 != 5; }},
        {FilterOperator::less, "n", "5", [](int id) { return id % 100 < 5; }},
        {FilterOperator::lessOrEqual, "n", "5", [](int id) { return id % 100 <= 5; }},
        {FilterOperator::greater, "n", "94", [](int id) { return id % 100 > 94; }},
        {FilterOperator::greaterOrEqual, "n", "95", [](int id) { return id % 100 >= 95; }},
        {FilterOperator::contains, "name", "99", [&](int id) { return contains(id, "99"); }},
        {FilterOperator::notContains, "name", "99", [&](int id) { return name(id) && !contains(id, "99"); }},
        {FilterOperator::beginsWith, "name", "name99", [&](int id) { return name(id) && name(id)->starts_with("name99"); }},
        {FilterOperator::endsWith, "name", "00", [&](int id) { return name(id) && name(id)->ends_with("00"); }},
        {FilterOperator::isNull, "name", "", [&](int id) { return !name(id); }},
        {FilterOperator::isNotNull, "name", "", [&](int id) { return name(id).has_value(); }},
        {FilterOperator::inList, "n", "1, 2,3,", [](int id) { return id % 100 >= 1 && id % 100 <= 3; }},
        {FilterOperator::equals, "name", "", [](int) { return false; }},
        // Pattern characters typed by the user are matched literally.
        {FilterOperator::contains, "name", "%", [](int) { return false; }},
        {FilterOperator::contains, "name", "_", [](int) { return false; }},
        // A value-taking operator with no value filters nothing.
        {FilterOperator::contains, "name", "", [](int) { return true; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.op)) + " " + c.column + " '" + c.value + "'");
        tab->setFilters({FilterRule(c.column, c.op, c.value)});
        PELMAR_AWAIT(tab->applyFilters);
        ASSERT_FALSE(tab->error()) << tab->error()->toStdString() << "\n" << *tab->executedStatement();
        int expected = 0;
        int firstMatch = -1;
        for (int id = 1; id <= rowTotal; ++id)
            if (c.matches(id)) {
                ++expected;
                if (firstMatch < 0)
                    firstMatch = id;
            }
        EXPECT_EQ(tab->totalRows(), std::optional<std::int64_t>(expected)) << *tab->executedStatement();
        EXPECT_FALSE(tab->isEstimate());
        EXPECT_EQ(static_cast<int>(tab->result()->rows.size()), std::min(300, expected));
        EXPECT_EQ(firstID(*tab), firstMatch);
    }

    // Rules and a hand-written condition together; a disabled rule adds nothing.
    tab->setFilters({FilterRule("n", FilterOperator::equals, "5"), FilterRule("n", FilterOperator::equals, "6", false)});
    tab->setRawWhere("  id < 1000\n");
    PELMAR_AWAIT(tab->applyFilters);
    EXPECT_EQ(tab->totalRows(), std::optional<std::int64_t>(10));
    EXPECT_EQ(firstID(*tab), 5);

    // "Cancella" leaves one empty rule on the first rule's column and reads the whole table.
    PELMAR_AWAIT(tab->clearFilters);
    ASSERT_EQ(tab->filters().size(), 1u);
    EXPECT_EQ(tab->filters()[0].column, "n");
    EXPECT_EQ(tab->filters()[0].op, FilterOperator::contains);
    EXPECT_TRUE(tab->rawWhere().empty());
    EXPECT_EQ(tab->totalRows(), std::optional<std::int64_t>(rowTotal));
}

// Text typed into the condition field never writes: a second statement is refused before
// anything is sent, and a single statement runs in a read-only transaction.
TEST_P(TableBrowserTest, HandWrittenConditionsCannotWrite)
{
    createTable(1000);
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    const QString several = TableBrowserModel::multipleStatementsText();
    const QString notOne = TableBrowserModel::notOneConditionText();
    const std::string t = quoted(table);
    const std::vector<std::pair<std::string, QString>> hostile = {
        {"1=1); DELETE FROM " + t + "; --", several},
        {"1=1); DELETE FROM " + t + " WHERE (1=1", several},
        {"1=1) --", notOne},
        {"n = 1;", several},
        {"1=1) DELETE FROM " + t + " WHERE (1=1", notOne},
        {"1=1 DELETE FROM " + t, notOne},
        {"n = 1) OR (n = 2", notOne},
        {"name = 'open", notOne},
        {"n = 1 /* /* */ ) OR (1=1 */", notOne},
        {"n = 1 --\r) OR (1=1", notOne},
    };
    for (const auto &[text, refusal] : hostile) {
        SCOPED_TRACE(text);
        tab->setRawWhere(text);
        PELMAR_AWAIT(tab->applyFilters);
        EXPECT_EQ(tab->error(), std::optional<QString>(refusal));
        PELMAR_AWAIT(tab->recount);
        EXPECT_EQ(first("SELECT COUNT(*) FROM " + quoted(table)), "1000");
        EXPECT_FALSE(browser->isInTransaction().value_or(false));
    }
    tab->setRawWhere("1=1); DELETE FROM " + quoted(table) + "; --");
    PELMAR_AWAIT(tab->applyFilters);
    EXPECT_EQ(tab->error(), std::optional<QString>(TableBrowserModel::multipleStatementsText()));

    if (GetParam() == DatabaseEngine::postgresql) {
        const std::string sequence = table + "_seq";
        exec("CREATE SEQUENCE " + quoted(sequence));
        tab->setRawWhere("nextval('" + quoted(sequence) + "') > 0");
        PELMAR_AWAIT(tab->applyFilters);
        ASSERT_TRUE(tab->error());
        EXPECT_NE(tab->error()->toStdString().find("read-only"), std::string::npos) << tab->error()->toStdString();
        EXPECT_EQ(first("SELECT is_called FROM " + quoted(sequence)), "false");
        exec("DROP SEQUENCE " + quoted(sequence));
    }
    if (GetParam() == DatabaseEngine::sqlite) {
        // The connection's own switch is back off afterwards: the browsing session still writes.
        EXPECT_TRUE(browser->execute("UPDATE " + quoted(table) + " SET n = n WHERE id = 1", std::nullopt).hasValue());
    }

    // A plain condition still reads, inside its read-only transaction.
    tab->setRawWhere("n = 7 -- the sevens");
    PELMAR_AWAIT(tab->applyFilters);
    ASSERT_FALSE(tab->error()) << tab->error()->toStdString();
    EXPECT_EQ(tab->totalRows(), std::optional<std::int64_t>(10));
    EXPECT_FALSE(browser->isInTransaction().value_or(false));
}

// An edit, a deletion and a new row become three checked statements in one transaction; the
// change log keeps them with an undo that puts the rows back.
TEST_P(TableBrowserTest, EditInsertDeleteApplyAndUndo)
{
    createTable(500);
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_FALSE(tab->editBlockReason()) << tab->editBlockReason()->toStdString();
    ASSERT_TRUE(tab->isEditable());
    tab->setValue("changed", 0, 1);
    tab->setValue("name3", 2, 1); // the loaded value: nothing staged
    tab->deleteRows({1});
    tab->addRow(std::nullopt);
    ASSERT_EQ(tab->selection().size(), 1u);
    const int added = *tab->selection().begin();
    EXPECT_EQ(tab->rowLabel(added), "+");
    EXPECT_EQ(tab->value(added, 2).stringValue(), std::optional<std::string>("DEFAULT"));
    tab->setValue("20001", added, 0);
    tab->setValue("new", added, 1);
    EXPECT_EQ(tab->pendingChangeCount(), 3);
    EXPECT_EQ(tab->cellState(added, 0), GridCellState::inserted);
    ASSERT_EQ(tab->statements().size(), 3);

    const auto error = applied(*tab);
    ASSERT_FALSE(error) << errorMessage(*error);
    EXPECT_FALSE(tab->hasPendingChanges());
    EXPECT_EQ(tab->changeLogRevision(), 1);
    const std::string t = quoted(table);
    EXPECT_EQ(first("SELECT name FROM " + t + " WHERE id = 1"), "changed");
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + t + " WHERE id = 2"), "0");
    EXPECT_EQ(first("SELECT name FROM " + t + " WHERE id = 20001"), "new");
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + t), "500");
    EXPECT_EQ(tab->value(0, 1).stringValue(), std::optional<std::string>("changed"));

    const auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().table, ref().displayName());
    EXPECT_EQ(entries.front().statements.size(), 3u);
    ASSERT_TRUE(entries.front().canUndo());
    ASSERT_TRUE(session->executeAtomically(*entries.front().undo, RowCheck::check).hasValue());
    EXPECT_EQ(first("SELECT name FROM " + t + " WHERE id = 1"), "name1");
    EXPECT_EQ(first("SELECT name FROM " + t + " WHERE id = 2"), "name2");
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + t + " WHERE id = 20001"), "0");
}

// Rows of two tables point at the table, one through ON DELETE CASCADE, one through SET NULL,
// and a third table's rows through plain NO ACTION elsewhere. The review names the rows of
// other tables that the delete takes with it before anything runs; the applied delete then takes
// them, and its change log entry says why it cannot be undone instead of offering an undo that
// would bring back the parent alone. A delete that reaches nothing stays undoable. Every table
// is read whole before and after.
TEST_P(TableBrowserTest, ADeleteThatTakesRowsOfOtherTablesIsNotUndoable)
{
    createTable(20);
    const std::string t = quoted(table);
    const std::string lines = table + "_lines", notes = table + "_notes";
    exec("CREATE TABLE " + quoted(lines) + " (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES " + t +
         " (id) ON DELETE CASCADE)");
    exec("CREATE TABLE " + quoted(notes) + " (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES " + t +
         " (id) ON DELETE SET NULL)");
    struct Drop {
        TableBrowserTest &test;
        std::vector<std::string> names;
        ~Drop()
        {
            for (const std::string &name : names)
                (void)test.session->execute("DROP TABLE IF EXISTS " + test.quoted(name), std::nullopt);
        }
    } drop{*this, {lines, notes}};
    exec("INSERT INTO " + quoted(lines) + " (id, owner) VALUES (1, 1), (2, 1), (3, 1), (4, 3)");
    exec("INSERT INTO " + quoted(notes) + " (id, owner) VALUES (1, 1), (2, 3)");
    auto dump = [&](const std::string &name) {
        auto result = session->execute("SELECT * FROM " + quoted(name) + " ORDER BY id", std::nullopt);
        EXPECT_TRUE(result.hasValue());
        std::string text;
        for (const ResultRow row : result->rows) {
            for (const DBValue &value : row)
                text += value.stringValue().value_or("NULL") + ",";
            text += ";";
        }
        return text;
    };
    const std::string parentBefore = dump(table);

    auto tab = model();
    PELMAR_AWAIT(tab->load);
    tab->deleteRows({0, 1}); // ids 1 and 2; only 1 has rows pointing at it
    {
        ReviewChangesSheet sheet(*tab);
        sheet.show();
        PELMAR_WAIT_UNTIL(!sheet.model().sideEffects().isEmpty(), 30000);
        EXPECT_TRUE(sheet.sideEffectsLabel()->isVisibleTo(&sheet));
        const QString text = sheet.sideEffectsLabel()->text();
        EXPECT_TRUE(text.contains(QString::fromStdString("3 righe di «" + DBObjectRef{schema, lines}.displayName() +
                                                         "» cancellate (ON DELETE CASCADE)")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromStdString("1 riga di «" + DBObjectRef{schema, notes}.displayName() +
                                                         "» messa a NULL (ON DELETE SET NULL)")))
            << text.toStdString();
    }
    // Nothing ran for the review.
    EXPECT_EQ(dump(table), parentBefore);
    EXPECT_EQ(dump(lines), "1,1,;2,1,;3,1,;4,3,;");

    ASSERT_FALSE(applied(*tab));
    EXPECT_EQ(dump(lines), "4,3,;");
    EXPECT_EQ(dump(notes), "1,NULL,;2,3,;");
    auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_FALSE(entries.empty());
    EXPECT_FALSE(entries.front().canUndo());
    ASSERT_TRUE(entries.front().undoProblem);
    EXPECT_NE(entries.front().undoProblem->find("3 righe di"), std::string::npos) << *entries.front().undoProblem;
    // The recorded statements are the edit's own, without the counting reads.
    for (const std::string &statement : entries.front().statements)
        EXPECT_EQ(statement.find("COUNT(*) FROM " + quoted(lines)), std::string::npos) << statement;

    // Row 4 has no rows pointing at it: its delete stays undoable, and the undo puts it back.
    PELMAR_WAIT_UNTIL(!tab->isLoading(), 30000);
    tab->deleteRows({1}); // id 4 (ids 1 and 2 are gone)
    ASSERT_FALSE(applied(*tab));
    entries = ChangeLog::shared().entries(profile.id);
    ASSERT_TRUE(entries.front().canUndo()) << entries.front().undoProblem.value_or("");
    ASSERT_TRUE(session->executeAtomically(*entries.front().undo, RowCheck::check).hasValue());
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + t + " WHERE id = 4"), "1");
    EXPECT_EQ(dump(lines), "4,3,;");
    EXPECT_EQ(dump(notes), "1,NULL,;2,3,;");
}

// Cascades are counted at every level: generated chains of tables below the edited one (each
// level's rows pointing at random rows of the level above, through CASCADE or SET NULL) and a
// self-referencing tree; the review's sentence names, per table, the rows the delete then
// really takes or changes, read from each table before and after.
TEST_P(TableBrowserTest, TheReviewCountsEveryLevelOfACascade)
{
    createTable(20);
    const std::string t = quoted(table);
    std::vector<std::string> created;
    struct Drop {
        TableBrowserTest &test;
        std::vector<std::string> &names;
        ~Drop()
        {
            for (auto name = names.rbegin(); name != names.rend(); ++name)
                (void)test.session->execute("DROP TABLE IF EXISTS " + test.quoted(*name), std::nullopt);
        }
    } drop{*this, created};
    std::mt19937 random(122);
    const auto count = [&](const std::string &name, const std::string &where) {
        return std::stoll(first("SELECT COUNT(*) FROM " + quoted(name) + " WHERE " + where));
    };
    const auto reviewOf = [&](TableBrowserModel &tab) {
        std::optional<QString> text;
        tab.readSideEffects([&](QString said) { text = std::move(said); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return text.has_value(); }, 30000)) << "the review was never read";
        return text.value_or(QString()).toStdString();
    };
    const auto rowsText = [](long long n) { return n == 1 ? std::string("1 riga") : std::to_string(n) + " righe"; };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (auto name = created.rbegin(); name != created.rend(); ++name)
            exec("DROP TABLE IF EXISTS " + quoted(*name));
        created.clear();
        // The table's 20 rows again, whatever the round before deleted.
        exec("DELETE FROM " + t);
        std::string parents;
        for (int id = 1; id <= 20; ++id)
            parents += (id > 1 ? ", (" : "(") + std::to_string(id) + ", 'p', 1)";
        exec("INSERT INTO " + t + " (id, name, n) VALUES " + parents);
        // Three levels below the table, each of 30 rows; the last level's key sets NULL.
        std::string above = table;
        int aboveRows = 20;
        for (int level = 1; level <= 3; ++level) {
            const std::string name = table + "_l" + std::to_string(level);
            const std::string action = level == 3 ? "SET NULL" : "CASCADE";
            exec("CREATE TABLE " + quoted(name) + " (id INTEGER PRIMARY KEY, up INTEGER REFERENCES " + quoted(above) +
                 " (id) ON DELETE " + action + ")");
            created.push_back(name);
            std::string rows;
            for (int id = 1; id <= 30; ++id)
                rows += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " +
                        std::to_string(1 + int(random() % std::uint32_t(aboveRows))) + ")";
            exec("INSERT INTO " + quoted(name) + " (id, up) VALUES " + rows);
            above = name;
            aboveRows = 30;
        }
        std::vector<long long> before;
        for (const std::string &name : created)
            before.push_back(count(name, created.back() == name ? "up IS NOT NULL" : "1 = 1"));
        auto tab = model();
        PELMAR_AWAIT(tab->load);
        std::set<int> rows;
        for (int n = 0; n < 3; ++n)
            rows.insert(int(random() % 20));
        tab->deleteRows(rows);
        const std::string review = reviewOf(*tab);
        ASSERT_FALSE(applied(*tab));
        for (std::size_t i = 0; i < created.size(); ++i) {
            const bool last = i + 1 == created.size();
            const long long gone = before[i] - count(created[i], last ? "up IS NOT NULL" : "1 = 1");
            if (gone == 0)
                continue;
            const std::string said =
                rowsText(gone) + " di «" + DBObjectRef{schema, created[i]}.displayName() + "» " +
                (last ? (gone == 1 ? "messa a NULL" : "messe a NULL") : (gone == 1 ? "cancellata" : "cancellate"));
            EXPECT_NE(review.find(said), std::string::npos) << said << "\n" << review;
        }
    }

    // A tree 1 <- 2 <- 3 <- 4 in one table: deleting 1 takes the three below it.
    const std::string tree = table + "_tree";
    exec("CREATE TABLE " + quoted(tree) + " (id INTEGER PRIMARY KEY, up INTEGER REFERENCES " + quoted(tree) +
         " (id) ON DELETE CASCADE)");
    created.push_back(tree);
    exec("INSERT INTO " + quoted(tree) + " VALUES (1, NULL)");
    for (int id = 2; id <= 4; ++id)
        exec("INSERT INTO " + quoted(tree) + " VALUES (" + std::to_string(id) + ", " + std::to_string(id - 1) + ")");
    exec("INSERT INTO " + quoted(tree) + " VALUES (5, NULL)");
    auto treeTab = std::make_unique<TableBrowserModel>(DBObjectRef{schema, tree, DBObjectKind::table}, *workspace,
                                                       guard.get(), 300);
    PELMAR_AWAIT(treeTab->load);
    ASSERT_EQ(treeTab->value(0, 0).stringValue(), std::optional<std::string>("1"));
    treeTab->deleteRows({0});
    const std::string review = reviewOf(*treeTab);
    EXPECT_NE(review.find("3 righe di «" + DBObjectRef{schema, tree}.displayName() + "» cancellate"), std::string::npos)
        << review;
    ASSERT_FALSE(applied(*treeTab));
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + quoted(tree)), "1");
    const auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_FALSE(entries.empty());
    EXPECT_FALSE(entries.front().canUndo());
}

// A key edit that other tables' keys follow (ON UPDATE CASCADE rewrites their rows, SET NULL
// unlinks them) is counted in the review and recorded as not undoable: its undo would leave those
// rows as the edit made them. An edit of a column no key points at stays undoable.
TEST_P(TableBrowserTest, AKeyEditThatOtherTablesFollowIsCountedAndNotUndoable)
{
    createTable(5);
    const std::string t = quoted(table);
    const std::string follows = table + "_follows", unlinks = table + "_unlinks";
    exec("CREATE TABLE " + quoted(follows) + " (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES " + t +
         " (id) ON UPDATE CASCADE)");
    exec("CREATE TABLE " + quoted(unlinks) + " (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES " + t +
         " (id) ON UPDATE SET NULL)");
    struct Drop {
        TableBrowserTest &test;
        std::vector<std::string> names;
        ~Drop()
        {
            for (const std::string &name : names)
                (void)test.session->execute("DROP TABLE IF EXISTS " + test.quoted(name), std::nullopt);
        }
    } drop{*this, {follows, unlinks}};
    exec("INSERT INTO " + quoted(follows) + " (id, owner) VALUES (1, 1), (2, 1), (3, 2)");
    exec("INSERT INTO " + quoted(unlinks) + " (id, owner) VALUES (1, 1), (2, 3)");

    auto tab = model();
    PELMAR_AWAIT(tab->load);
    tab->setValue("100", 0, 0); // id 1 becomes 100
    std::optional<QString> review;
    tab->readSideEffects([&](QString text) { review = std::move(text); });
    PELMAR_WAIT_UNTIL(review.has_value(), 30000);
    const std::string text = review->toStdString();
    EXPECT_NE(
        text.find("2 righe di «" + DBObjectRef{schema, follows}.displayName() + "» aggiornate (ON UPDATE CASCADE)"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("1 riga di «" + DBObjectRef{schema, unlinks}.displayName() + "» messa a NULL (ON UPDATE SET NULL)"),
        std::string::npos)
        << text;
    ASSERT_FALSE(applied(*tab));
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + quoted(follows) + " WHERE owner = 100"), "2");
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + quoted(unlinks) + " WHERE owner IS NULL"), "1");
    auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_FALSE(entries.empty());
    EXPECT_FALSE(entries.front().canUndo());
    ASSERT_TRUE(entries.front().undoProblem);
    EXPECT_NE(entries.front().undoProblem->find("2 righe di"), std::string::npos) << *entries.front().undoProblem;

    PELMAR_WAIT_UNTIL(!tab->isLoading(), 30000);
    tab->setValue("altro", 1, 1); // a name: no key points at it
    std::optional<QString> none;
    tab->readSideEffects([&](QString said) { none = std::move(said); });
    PELMAR_WAIT_UNTIL(none.has_value(), 30000);
    EXPECT_TRUE(none->isEmpty()) << none->toStdString();
    ASSERT_FALSE(applied(*tab));
    entries = ChangeLog::shared().entries(profile.id);
    EXPECT_TRUE(entries.front().canUndo()) << entries.front().undoProblem.value_or("");
}

// A table whose key is an identity (GENERATED ALWAYS on PostgreSQL, AUTO_INCREMENT on MariaDB)
// with a generated column: the generated column is offered for no edit, and a deleted row's
// undo puts the row back whole, its key as it was and the generated value computed again.
TEST_P(TableBrowserTest, GeneratedColumnsAreReadOnlyAndTheirRowsComeBackWhole)
{
    const std::string key = GetParam() == DatabaseEngine::postgresql ? "integer GENERATED ALWAYS AS IDENTITY"
                            : GetParam() == DatabaseEngine::sqlite   ? "INTEGER"
                                                                     : "integer AUTO_INCREMENT";
    const std::string t = quoted(table);
    exec("CREATE TABLE " + t + " (id " + key +
         " PRIMARY KEY, v integer, twice integer GENERATED ALWAYS AS (v * 2) STORED)");
    exec("INSERT INTO " + t + " (v) VALUES (10), (20), (30)");
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_TRUE(tab->isEditable());
    EXPECT_TRUE(tab->isColumnEditable(1));
    EXPECT_FALSE(tab->isColumnEditable(2));
    tab->setValue("99", 0, 2);
    EXPECT_FALSE(tab->hasPendingChanges());
    tab->deleteRows({1});
    ASSERT_FALSE(applied(*tab));
    const auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_FALSE(entries.empty());
    ASSERT_TRUE(entries.front().canUndo()) << entries.front().undoProblem.value_or("");
    ASSERT_TRUE(session->executeAtomically(*entries.front().undo, RowCheck::check).hasValue());
    auto rows = session->execute("SELECT id, v, twice FROM " + t + " ORDER BY id", std::nullopt);
    ASSERT_TRUE(rows.hasValue());
    std::string text;
    for (const ResultRow row : rows->rows)
        for (const DBValue &value : row)
            text += value.stringValue().value_or("NULL") + ",";
    EXPECT_EQ(text, "1,10,20,2,20,40,3,30,60,");
}

// A row deleted on the server after the page was read: the check of its DELETE fails, the
// transaction rolls back whole (the edit of another row is not kept) and the staging stays.
TEST_P(TableBrowserTest, ARowChangedOnTheServerRollsTheApplyBack)
{
    createTable(500);
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    tab->setValue("kept?", 0, 1);
    tab->deleteRows({1});
    exec("DELETE FROM " + quoted(table) + " WHERE id = 2");
    const auto error = applied(*tab);
    ASSERT_TRUE(error);
    EXPECT_NE(errorMessage(*error).find("Nessuna riga corrisponde"), std::string::npos) << errorMessage(*error);
    EXPECT_EQ(first("SELECT name FROM " + quoted(table) + " WHERE id = 1"), "name1");
    EXPECT_EQ(tab->pendingChangeCount(), 2);
    EXPECT_TRUE(ChangeLog::shared().entries(profile.id).empty());
    EXPECT_FALSE(browser->isInTransaction().value_or(false));
}

// The new row commits, and the reload that follows fails because of it: the tab shows the load's
// error, holds nothing staged any more, and a second Apply inserts nothing.
TEST_P(TableBrowserTest, AFailedReloadAfterApplyKeepsNothingToApplyAgain)
{
    createTable(20);
    auto tab = model();
    const std::string t = quoted(table);
    // Reads while no row is named "boom", fails once one is.
    if (GetParam() == DatabaseEngine::sqlite)
        tab->setRawWhere("CASE WHEN (SELECT COUNT(*) FROM " + t + " WHERE name = 'boom') = 0 THEN 1 ELSE json('x') END");
    else
        tab->setRawWhere("1 = (SELECT 1 FROM " + t + " WHERE name = 'boom' UNION ALL SELECT 1)");
    PELMAR_AWAIT(tab->load);
    ASSERT_FALSE(tab->error()) << tab->error()->toStdString();
    tab->addRow(std::nullopt);
    const int added = *tab->selection().begin();
    tab->setValue("30000", added, 0);
    tab->setValue("boom", added, 1);
    const auto error = applied(*tab);
    EXPECT_FALSE(error) << errorMessage(*error);
    EXPECT_TRUE(tab->error());
    EXPECT_FALSE(tab->hasPendingChanges());
    EXPECT_TRUE(tab->statements().isEmpty());
    EXPECT_FALSE(applied(*tab));
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + t + " WHERE id = 30000"), "1");
    EXPECT_EQ(ChangeLog::shared().entries(profile.id).size(), 1u);
}

// The review sheet over a tab: it lists the tab's statements, a row gone from the server makes the
// apply fail in place with the sheet still open and the changes kept, and once the change is
// corrected the apply writes, closes the sheet and empties the staging.
TEST_P(TableBrowserTest, TheReviewSheetAppliesOrShowsWhyNot)
{
    createTable(50);
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    tab->setValue("rivisto", 0, 1);
    tab->deleteRows({1});
    tab->addRow(std::nullopt);
    const int added = *tab->selection().begin();
    tab->setValue("40000", added, 0);
    ReviewChangesSheet sheet(*tab);
    sheet.show();
    const int count = static_cast<int>(tab->statements().size());
    EXPECT_EQ(sheet.applyButton()->text(), "Applica " + QString::number(count) + " modifiche");
    EXPECT_EQ(sheet.statementsView()->toPlainText(), tab->statements().join(";\n") + ";");

    exec("DELETE FROM " + quoted(table) + " WHERE id = 2");
    QTest::mouseClick(sheet.applyButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!sheet.model().isApplying(), 30000);
    ASSERT_TRUE(sheet.errorLabel()->isVisibleTo(&sheet));
    EXPECT_NE(sheet.errorLabel()->text().indexOf("Nessuna riga corrisponde"), -1)
        << sheet.errorLabel()->text().toStdString();
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(tab->pendingChangeCount(), 3);
    EXPECT_EQ(first("SELECT name FROM " + quoted(table) + " WHERE id = 1"), "name1");
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + quoted(table) + " WHERE id = 40000"), "0");

    tab->deleteRows({2}); // the row is gone already (grid row 2: the new row stands first)
    sheet.sync();
    ASSERT_TRUE(sheet.applyButton()->isEnabled());
    QTest::mouseClick(sheet.applyButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!sheet.model().isApplying(), 30000);
    EXPECT_FALSE(sheet.model().error()) << sheet.model().error()->toStdString();
    PELMAR_WAIT_UNTIL(!sheet.isVisible(), 30000);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);
    PELMAR_WAIT_UNTIL(!tab->isLoading(), 30000);
    EXPECT_FALSE(tab->hasPendingChanges());
    EXPECT_EQ(first("SELECT name FROM " + quoted(table) + " WHERE id = 1"), "rivisto");
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + quoted(table) + " WHERE id = 40000"), "1");
    EXPECT_EQ(workspace->changeLogRevision(), 1);
}

// What the server says about applied edits reaches the user before the review closes: MariaDB's
// note about a rounded DECIMAL, and twelve PostgreSQL notices of a trigger with a line feed and a
// right-to-left override in them, of which the first ten are quoted as plain text and the rest
// counted.
struct TableBrowserWarnings : TableBrowserTest {};

TEST_P(TableBrowserWarnings, TheReviewShowsTheServersWarningsBeforeItCloses)
{
    const bool maria = GetParam() == DatabaseEngine::mariadb;
    const std::string t = quoted(table);
    exec("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, d DECIMAL(5,2))");
    exec("INSERT INTO " + t + " VALUES (1, 1), (2, 2)");
    const std::string function = table + "_says";
    if (!maria) {
        exec("CREATE FUNCTION " + quoted(function) + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN FOR i IN 1..12 "
             "LOOP RAISE NOTICE 'avviso % riga%', i, E'\n' || chr(8238) || 'fine'; END LOOP; RETURN NEW; END $$");
        exec("CREATE TRIGGER says BEFORE UPDATE ON " + t + " FOR EACH ROW EXECUTE FUNCTION " + quoted(function) + "()");
    }
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    tab->setValue("1.239", 0, 1);
    ReviewChangesSheet sheet(*tab);
    sheet.show();
    QTest::mouseClick(sheet.applyButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(sheet.appliedReport() && sheet.appliedReport()->isVisible(), 30000);
    QMessageBox *report = sheet.appliedReport();
    EXPECT_EQ(report->text(), maria ? "Modifica applicata con 1 avviso del server"
                                    : "Modifica applicata con 12 avvisi del server");
    const QString quotedText = report->informativeText();
    EXPECT_EQ(report->textFormat(), Qt::PlainText);
    if (maria) {
        EXPECT_TRUE(quotedText.contains("Data truncated for column 'd'")) << quotedText.toStdString();
    } else {
        EXPECT_TRUE(quotedText.contains("avviso 10 riga")) << quotedText.toStdString();
        EXPECT_FALSE(quotedText.contains("avviso 11 riga")) << quotedText.toStdString();
        EXPECT_TRUE(quotedText.contains("altri 2 avvisi")) << quotedText.toStdString();
        EXPECT_FALSE(quotedText.contains(QChar(0x202E))) << "an override is written out, never obeyed";
        EXPECT_EQ(quotedText.count('\n'), 10) << "one line per quoted notice and one for the rest";
    }
    EXPECT_TRUE(sheet.isVisible()) << "the review waits for the report to be read";
    EXPECT_FALSE(sheet.applyButton()->isEnabled());
    EXPECT_EQ(first("SELECT d FROM " + t + " WHERE id = 1"), "1.24");
    QTest::mouseClick(report->button(QMessageBox::Ok), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!sheet.isVisible(), 5000);
    EXPECT_EQ(sheet.result(), QDialog::Accepted);

    // An apply the server says nothing about closes the review at once.
    PELMAR_WAIT_UNTIL(!tab->isLoading(), 30000);
    tab->setValue("3", 1, 1);
    if (!maria)
        exec("DROP TRIGGER says ON " + t);
    ReviewChangesSheet calm(*tab);
    calm.show();
    QTest::mouseClick(calm.applyButton(), Qt::LeftButton);
    PELMAR_WAIT_UNTIL(!calm.isVisible(), 30000);
    EXPECT_FALSE(calm.appliedReport());
    EXPECT_EQ(first("SELECT d FROM " + t + " WHERE id = 2"), "3.00");
    if (!maria)
        exec("DROP FUNCTION " + quoted(function) + "()");
}

// The window's guard stands before every apply: a connection made read-only since the window
// opened refuses with the guard's text and writes nothing.
TEST_P(TableBrowserTest, ApplyPassesTheWriteGuard)
{
    createTable(20);
    ConnectionProfile readOnly = profile;
    readOnly.isReadOnly = true;
    WriteGuard refusing(profile, *settings, [readOnly] { return std::optional<ConnectionProfile>(readOnly); });
    auto tab = model(&refusing);
    PELMAR_AWAIT(tab->load);
    tab->setValue("refused", 0, 1);
    const auto error = applied(*tab);
    ASSERT_TRUE(error);
    EXPECT_EQ(QString::fromStdString(errorMessage(*error)), *refusing.readOnlyRefusal());
    EXPECT_EQ(first("SELECT name FROM " + quoted(table) + " WHERE id = 1"), "name1");
    EXPECT_EQ(tab->pendingChangeCount(), 1);
}

// A table the engine estimates at 200,000 rows or more shows the estimate ("~") instead of being
// counted; the exact count runs on request, and moving between pages counts nothing again.
// PostgreSQL only: its estimate after ANALYZE is steady enough to sit on a threshold, and its
// backends can be ended from another session.
struct TableBrowserPostgres : TableBrowserTest {};

TEST_P(TableBrowserPostgres, LargeTablesShowTheEstimateAndCountOnRequest)
{
    exec("CREATE TABLE " + quoted(table) + " AS SELECT g AS id, 'r' || g AS name FROM generate_series(1, 250000) g");
    exec("ALTER TABLE " + quoted(table) + " ADD PRIMARY KEY (id)");
    exec("ANALYZE " + quoted(table));
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_FALSE(tab->error()) << tab->error()->toStdString();
    EXPECT_TRUE(tab->isEstimate());
    EXPECT_FALSE(tab->isCounting());
    ASSERT_TRUE(tab->totalRows());
    EXPECT_GE(*tab->totalRows(), 200000);
    EXPECT_TRUE(tab->rangeText().contains(QStringLiteral(" di ~"))) << tab->rangeText().toStdString();
    EXPECT_TRUE(tab->hasNextPage());

    PELMAR_AWAIT(tab->recount);
    EXPECT_EQ(tab->totalRows(), std::optional<std::int64_t>(250000));
    EXPECT_FALSE(tab->isEstimate());
    PELMAR_AWAIT([&](auto done) { tab->goToPage(1, done); });
    EXPECT_EQ(tab->totalRows(), std::optional<std::int64_t>(250000));
    EXPECT_FALSE(tab->isEstimate());
    EXPECT_EQ(tab->pageCount(), std::optional<std::int64_t>(834));
}

// The browsing connection dies inside the apply's transaction (its UPDATE waits for a row another
// connection holds, and is ended there): whether anything was saved is unknown to the tab, so it
// drops its staged changes, reloads, says so, and records nothing.
TEST_P(TableBrowserPostgres, ALostConnectionDuringApplyDropsTheStagedChanges)
{
    createTable(20);
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    tab->setValue("perso?", 0, 1);
    auto pid = browser->execute("SELECT pg_backend_pid()", std::nullopt);
    ASSERT_TRUE(pid.hasValue());
    const std::string browserPid = *pid->rows[0][0].stringValue();
    auto locker = openSuperuser();
    ASSERT_TRUE(locker);
    ASSERT_TRUE(locker->execute("BEGIN", std::nullopt).hasValue());
    ASSERT_TRUE(locker->execute("SELECT id FROM " + quoted(table) + " WHERE id = 1 FOR UPDATE", std::nullopt).hasValue());
    // Ends the browsing connection once its statement waits for the lock.
    std::atomic<bool> ended = false;
    std::thread ender([&] {
        auto watcher = openSuperuser();
        if (!watcher)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            auto waiting = watcher->execute(
                "SELECT count(*) FROM pg_stat_activity WHERE pid = " + browserPid + " AND wait_event_type = 'Lock'",
                std::nullopt);
            if (waiting && waiting->rows[0][0].stringValue() == "1") {
                ended = watcher->execute("SELECT pg_terminate_backend(" + browserPid + ")", std::nullopt).hasValue();
                break;
            }
            std::this_thread::yield();
        }
        watcher->close();
    });
    const auto error = applied(*tab);
    ender.join();
    (void)locker->execute("ROLLBACK", std::nullopt);
    locker->close();
    ASSERT_TRUE(ended) << "the apply never waited for the row";
    ASSERT_TRUE(error);
    EXPECT_EQ(QString::fromStdString(error->message.description), TableBrowserModel::lostConnectionText());
    EXPECT_FALSE(error->message.failureReason.empty());
    EXPECT_FALSE(tab->hasPendingChanges());
    EXPECT_TRUE(ChangeLog::shared().entries(profile.id).empty());
    EXPECT_EQ(first("SELECT name FROM " + quoted(table) + " WHERE id = 1"), "name1");
}

// Two tabs read with hand-written conditions while a third applies its edits, all on the one
// browsing session: each read runs whole inside its read-only form and the apply whole outside
// it, so the apply always writes, a condition that would write never does, and afterwards the
// session is neither in a transaction nor read-only.
// The first page is read in one exchange with the structure and goes on past its bytes to its row
// cap: a failure there after the cut (the user's Stop, the backend ended from another session) is
// the read's own, and the tab says it instead of showing the rows before the cut as a page cut by
// its size. A view whose rows past the cut wait for a lock the test holds keeps the read there:
// the 2 MB row 6 passes the page's bytes, row 7 pushes it out of the server's buffer, row 8 waits.
TEST_P(TableBrowserPostgres, AFirstPageThatFailsAfterItsCutShowsTheFailure)
{
    const std::string gate = table + "_gate", view = table + "_rows";
    const std::string lockKey = std::to_string(std::hash<std::string>{}(table) % 1'000'000'000);
    exec("CREATE TABLE " + quoted(table) + " (id INTEGER PRIMARY KEY, v TEXT)");
    exec("INSERT INTO " + quoted(table) +
         " SELECT g, CASE g WHEN 6 THEN repeat('x', 2000000) WHEN 7 THEN repeat('y', 200000) ELSE 'r' || g END "
         "FROM generate_series(1, 10000) g");
    exec("ANALYZE " + quoted(table));
    exec("CREATE FUNCTION " + quoted(gate) +
         "(id integer) RETURNS boolean LANGUAGE plpgsql VOLATILE AS $$ BEGIN IF id >= 8 THEN PERFORM "
         "pg_advisory_lock_shared(" + lockKey + "); PERFORM pg_advisory_unlock_shared(" + lockKey +
         "); END IF; RETURN true; END $$");
    // A json column orders nothing: the page goes by id, along the key, as the rows come.
    exec("CREATE VIEW " + quoted(view) + " AS SELECT id, to_json(v) AS j FROM " + quoted(table) + " WHERE " +
         quoted(gate) + "(id)");
    struct Case {
        const char *name;
        bool stop;
    };
    for (const Case &c : {Case{"the user's Stop", true}, Case{"the backend ended", false}}) {
        SCOPED_TRACE(c.name);
        auto pid = browser->execute("SELECT pg_backend_pid()", std::nullopt);
        ASSERT_TRUE(pid.hasValue()) << errorMessage(pid.error());
        const std::string browserPid = *pid->rows[0][0].stringValue();
        exec("SELECT pg_advisory_lock(" + lockKey + ")");
        TableBrowserModel tab(DBObjectRef{schema, view, DBObjectKind::view}, *workspace, guard.get(), 50);
        tab.setPageByteBound(std::size_t(1) << 20);
        bool finished = false;
        tab.load([&finished] { finished = true; });
        const auto waiting = [&] {
            return first("SELECT count(*) FROM pg_stat_activity WHERE pid = " + browserPid +
                         " AND wait_event_type = 'Lock' AND wait_event = 'advisory'") == "1";
        };
        const bool reachedTheLock = QTest::qWaitFor(waiting, 30000);
        if (reachedTheLock) {
            // The rows before the lock are on the client's side of the socket by now.
            QTest::qWait(200);
            if (c.stop)
                tab.cancelLoad();
            else
                exec("SELECT pg_terminate_backend(" + browserPid + ")");
        }
        // The lock is let go only once the failure has ended the wait: released before, the page
        // could go on to its end first.
        const bool endedTheWait = reachedTheLock && QTest::qWaitFor([&] { return !waiting(); }, 30000);
        exec("SELECT pg_advisory_unlock(" + lockKey + ")");
        ASSERT_TRUE(reachedTheLock);
        ASSERT_TRUE(endedTheWait);
        PELMAR_WAIT_UNTIL(finished, 30000);
        const std::optional<QString> shown = tab.error();
        ASSERT_TRUE(shown);
        EXPECT_FALSE(shown->contains(QStringLiteral("La pagina mostra solo"))) << shown->toStdString();
        EXPECT_FALSE(tab.result() && tab.result()->isTruncated);
    }
    exec("DROP VIEW " + quoted(view));
    exec("DROP FUNCTION " + quoted(gate) + "(integer)");
}

struct TableBrowserInterleaving : TableBrowserTest {};

TEST_P(TableBrowserInterleaving, ReadsWithConditionsAndAnApplyNeverMix)
{
    createTable(400);
    const std::string sequence = table + "_seq";
    const bool postgres = GetParam() == DatabaseEngine::postgresql;
    if (postgres)
        exec("CREATE SEQUENCE " + quoted(sequence));
    auto writer = model();
    auto writing = model();
    auto reading = model();
    PELMAR_AWAIT(writer->load);
    ASSERT_FALSE(writer->error()) << writer->error()->toStdString();
    // Where the engine has a function that writes, the first tab calls it; it must always fail.
    writing->setRawWhere(postgres ? "nextval('" + quoted(sequence) + "') > 0" : "n >= 50");
    reading->setRawWhere("n < 50");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string value = "round" + std::to_string(round);
        writer->setValue(value, 0, 1);
        ASSERT_TRUE(writer->hasPendingChanges());
        int finished = 0;
        std::optional<Error> applyError;
        writer->apply([&](std::optional<Error> error) {
            applyError = std::move(error);
            ++finished;
        });
        writing->applyFilters([&] { ++finished; });
        reading->applyFilters([&] { ++finished; });
        PELMAR_WAIT_UNTIL(finished == 3, 30000);
        EXPECT_FALSE(applyError) << errorMessage(*applyError);
        EXPECT_EQ(first("SELECT name FROM " + quoted(table) + " WHERE id = 1"), value);
        ASSERT_FALSE(reading->error()) << reading->error()->toStdString();
        EXPECT_EQ(reading->totalRows(), std::optional<std::int64_t>(200));
        if (postgres) {
            ASSERT_TRUE(writing->error());
            EXPECT_NE(writing->error()->toStdString().find("read-only"), std::string::npos)
                << writing->error()->toStdString();
        } else {
            ASSERT_FALSE(writing->error()) << writing->error()->toStdString();
            EXPECT_EQ(writing->totalRows(), std::optional<std::int64_t>(200));
        }
    }
    if (postgres) {
        EXPECT_EQ(first("SELECT is_called FROM " + quoted(sequence)), "false");
        exec("DROP SEQUENCE " + quoted(sequence));
    }
    EXPECT_FALSE(browser->isInTransaction().value_or(false));
    auto written = browser->execute("UPDATE " + quoted(table) + " SET n = n WHERE id = 1", std::nullopt);
    EXPECT_TRUE(written.hasValue()) << errorMessage(written.error());
}

// The undo of an insert deletes the row the insert wrote, found by every value it wrote: after
// another session edits it, or deletes it and makes its own row under that key, the undo fails
// its one-row check and the row stays; untouched, the undo takes it away.
TEST_P(TableBrowserTest, InsertUndoComparesTheWrittenValues)
{
    createTable(3);
    const std::string t = quoted(table);
    const struct {
        const char *name;
        std::string meanwhile; // what another session does after the insert
        bool undone;
    } cases[] = {
        {"untouched", "", true},
        {"edited", "UPDATE " + t + " SET name = 'altro' WHERE id = 900", false},
        {"letter case only", "UPDATE " + t + " SET name = 'NUOVA' WHERE id = 900", false},
        {"made again", "DELETE FROM " + t + " WHERE id = 900; INSERT INTO " + t + " VALUES (900, 'sua', 1)", false},
        {"default filled in", "UPDATE " + t + " SET n = 5 WHERE id = 900", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM " + t + " WHERE id = 900");
        auto tab = model();
        PELMAR_AWAIT(tab->load);
        tab->addRow(std::nullopt);
        const int added = *tab->selection().begin();
        tab->setValue("900", added, 0);
        tab->setValue("nuova", added, 1);
        const auto error = applied(*tab);
        ASSERT_FALSE(error) << errorMessage(*error);
        ASSERT_EQ(first("SELECT name FROM " + t + " WHERE id = 900"), "nuova");
        if (!c.meanwhile.empty())
            for (const std::string &statement :
                 {c.meanwhile.substr(0, c.meanwhile.find("; ")), c.meanwhile.find("; ") == std::string::npos
                                                                     ? std::string()
                                                                     : c.meanwhile.substr(c.meanwhile.find("; ") + 2)})
                if (!statement.empty())
                    exec(statement);
        const std::string before = first("SELECT COALESCE(MAX(name), 'none') FROM " + t + " WHERE id = 900");
        const auto entries = ChangeLog::shared().entries(profile.id);
        ASSERT_FALSE(entries.empty());
        ASSERT_TRUE(entries.front().canUndo()) << entries.front().undoProblem.value_or("");
        const auto undone = session->executeAtomically(*entries.front().undo, RowCheck::check);
        EXPECT_EQ(undone.hasValue(), c.undone) << (undone ? std::string() : errorMessage(undone.error()));
        EXPECT_EQ(first("SELECT COALESCE(MAX(name), 'none') FROM " + t + " WHERE id = 900"),
                  c.undone ? "none" : before);
    }
}

// MariaDB: a key that holds a FLOAT (0.1 is no double) can be edited, deleted and undone; the
// key condition compares it as FLOAT, as the pages do.
struct TableBrowserMariaDB : TableBrowserTest {};

TEST_P(TableBrowserMariaDB, FloatKeysAreEditedDeletedAndUndone)
{
    exec("CREATE TABLE " + quoted(table) + " (k FLOAT PRIMARY KEY, name VARCHAR(40))");
    exec("INSERT INTO " + quoted(table) + " VALUES (0.1, 'a'), (0.7, 'b'), (1.5, 'c')");
    const std::string t = quoted(table);
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_TRUE(tab->isEditable());
    tab->setValue("edited", 0, 1);
    tab->deleteRows({1});
    const auto error = applied(*tab);
    ASSERT_FALSE(error) << errorMessage(*error);
    EXPECT_EQ(first("SELECT GROUP_CONCAT(CONCAT(k, '=', name) ORDER BY k) FROM " + t), "0.1=edited,1.5=c");
    const auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_FALSE(entries.empty());
    ASSERT_TRUE(entries.front().canUndo());
    ASSERT_TRUE(session->executeAtomically(*entries.front().undo, RowCheck::check).hasValue());
    EXPECT_EQ(first("SELECT GROUP_CONCAT(CONCAT(k, '=', name) ORDER BY k) FROM " + t), "0.1=a,0.7=b,1.5=c");
}

// MariaDB: invisible columns are on the page like the others; a deleted row comes back with
// their values through the change log's undo, not with their defaults.
TEST_P(TableBrowserMariaDB, InvisibleColumnsAreShownAndUndoneWithTheirValues)
{
    const std::string t = quoted(table);
    exec("CREATE TABLE " + t +
         " (id INT PRIMARY KEY, name VARCHAR(40), secret VARCHAR(40) INVISIBLE DEFAULT "
         "'predefinito', n INT INVISIBLE NULL)");
    exec("INSERT INTO " + t + " (id, name, secret, n) VALUES (1, 'a', 's1', 10), (2, 'b', 's2', NULL)");
    const std::string contents = "SELECT GROUP_CONCAT(CONCAT_WS('=', id, name, secret, IFNULL(n, 'NULL')) ORDER BY id) "
                                 "FROM " +
                                 t;
    const std::string before = first(contents);
    ASSERT_EQ(before, "1=a=s1=10,2=b=s2=NULL");
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_TRUE(tab->result());
    std::vector<std::string> names;
    for (const ResultColumn &column : tab->result()->columns)
        names.push_back(column.name);
    EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "secret", "n"}));
    EXPECT_EQ(tab->value(0, 2).stringValue(), std::optional<std::string>("s1"));
    ASSERT_TRUE(tab->isEditable());
    tab->setValue("s1 nuovo", 0, 2);
    tab->deleteRows({1});
    const auto error = applied(*tab);
    ASSERT_FALSE(error) << errorMessage(*error);
    EXPECT_EQ(first(contents), "1=a=s1 nuovo=10");
    const auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_FALSE(entries.empty());
    ASSERT_TRUE(entries.front().canUndo());
    ASSERT_TRUE(session->executeAtomically(*entries.front().undo, RowCheck::check).hasValue());
    EXPECT_EQ(first(contents), before);
}

// Bit strings (MariaDB BIT(5), PostgreSQL bit(5) and bit varying(5)) in the key and out of it:
// shown as their bits, a value the column cannot hold refused in Italian before anything is
// staged, edits, NULL, a changed key, a delete and a new row written as bit literals, then the
// change log's undo puts the table back as it was.
struct TableBrowserBits : TableBrowserTest {
    std::string contents()
    {
        const std::string t = quoted(table);
        if (GetParam() == DatabaseEngine::mariadb)
            return first("SELECT GROUP_CONCAT(CONCAT(LPAD(BIN(b), 5, '0'), '=', IFNULL(LPAD(BIN(v), 5, '0'), 'NULL'), "
                         "'=', n) ORDER BY b) FROM " + t);
        return first("SELECT string_agg(b::text || '=' || coalesce(v::text, 'NULL') || '=' || n, ',' ORDER BY b) FROM " +
                     t);
    }
};

TEST_P(TableBrowserBits, BitStringsAreShownWrittenAndUndoneAsBits)
{
    const bool maria = GetParam() == DatabaseEngine::mariadb;
    const std::string t = quoted(table);
    exec("CREATE TABLE " + t + (maria ? " (b BIT(5) PRIMARY KEY, v BIT(5), n INTEGER)"
                                      : " (b bit(5) PRIMARY KEY, v bit varying(5), n integer)"));
    exec("INSERT INTO " + t + " VALUES (" + (maria ? "b'00001', b'10101', 1), (b'00110', NULL, 2), (b'11000', b'111', 3)"
                                                   : "B'00001', B'10101', 1), (B'00110', NULL, 2), (B'11000', B'111', 3)"));
    const std::string before = contents();
    ASSERT_EQ(before, maria ? "00001=10101=1,00110=NULL=2,11000=00111=3" : "00001=10101=1,00110=NULL=2,11000=111=3");
    auto tab = model();
    PELMAR_AWAIT(tab->load);
    ASSERT_TRUE(tab->isEditable()) << (tab->editBlockReason() ? tab->editBlockReason()->toStdString() : "");
    ASSERT_EQ(tab->rowCount(), 3);
    EXPECT_EQ(tab->value(0, 0).stringValue(), std::optional<std::string>("00001"));
    EXPECT_EQ(tab->value(0, 1).stringValue(), std::optional<std::string>("10101"));
    EXPECT_EQ(tab->value(2, 1).stringValue(), std::optional<std::string>(maria ? "00111" : "111"));
    EXPECT_TRUE(tab->value(1, 1).isNull());
    // The grid shows the bits and opens its editor on them; the shown value typed again stages
    // nothing.
    GridTableModel grid;
    grid.update(tab.get());
    EXPECT_EQ(grid.data(grid.index(0, 1)).toString(), "10101");
    EXPECT_EQ(grid.data(grid.index(0, 0)).toString(), "00001");
    EXPECT_TRUE(grid.isCellEditable(0, 1));
    grid.setData(grid.index(0, 1), QStringLiteral("10101"));
    EXPECT_FALSE(tab->hasPendingChanges());

    struct Refused {
        int column;
        const char *text;
        const char *says;
    };
    std::vector<Refused> refused{{1, "101010", "al più 5 bit"}, {1, "10201", "sole cifre 0 e 1"},
                                 {0, "1' OR '1", "sole cifre 0 e 1"}};
    if (!maria)
        refused.push_back({0, "101", "esattamente 5 bit"});
    for (const Refused &r : refused) {
        tab->setError(std::nullopt);
        tab->setValue(r.text, 0, r.column);
        EXPECT_FALSE(tab->hasPendingChanges()) << r.text;
        ASSERT_TRUE(tab->error()) << r.text;
        EXPECT_TRUE(tab->error()->contains(QString::fromUtf8(r.says))) << tab->error()->toStdString();
    }
    tab->setError(std::nullopt);

    tab->setValue("01000", 0, 0);    // the key itself
    tab->setValue(std::nullopt, 0, 1); // NULL
    tab->setValue("10", 1, 1);
    tab->deleteRows({2});
    tab->addRow(std::nullopt);
    const int added = *tab->selection().begin();
    tab->setValue("11111", added, 0);
    tab->setValue("1", added, 1);
    tab->setValue("9", added, 2);
    const auto error = applied(*tab);
    ASSERT_FALSE(error) << errorMessage(*error);
    EXPECT_EQ(contents(), maria ? "00110=00010=2,01000=NULL=1,11111=00001=9" : "00110=10=2,01000=NULL=1,11111=1=9");
    EXPECT_EQ(tab->value(0, 0).stringValue(), std::optional<std::string>("00110"));

    // A second edit addressed by a key that is a bit string, then both undone, newest first.
    tab->setValue("11", 0, 1);
    ASSERT_FALSE(applied(*tab));
    const auto entries = ChangeLog::shared().entries(profile.id);
    ASSERT_GE(entries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(entries[i].canUndo()) << entries[i].undoProblem.value_or("");
        const auto undone = session->executeAtomically(*entries[i].undo, RowCheck::check);
        ASSERT_TRUE(undone.hasValue()) << errorMessage(undone.error());
    }
    EXPECT_EQ(contents(), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, TableBrowserInterleaving,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         engineName);

INSTANTIATE_TEST_SUITE_P(Engines, TableBrowserPostgres, ::testing::Values(DatabaseEngine::postgresql), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, TableBrowserMariaDB, ::testing::Values(DatabaseEngine::mariadb), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, TableBrowserWarnings,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, TableBrowserBits,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb), engineName);

INSTANTIATE_TEST_SUITE_P(Engines, TableBrowserTest,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         engineName);

// Staging rules on a SQLite file: row slots of new rows, counts, refusals while changes are
// staged, the range text and the reasons that block editing.
TEST(TableBrowserStaging, SlotsCountsRefusalsAndBlockReasons)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = (folder.path / "s.db").string();
    std::ofstream(*parameters.filePath).close();
    std::shared_ptr<SQLSession> session = *SQLiteSession::open(parameters);
    ASSERT_TRUE(session->execute("CREATE TABLE t (id integer primary key, v text)", std::nullopt).hasValue());
    ASSERT_TRUE(session->execute("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 10) "
                                 "INSERT INTO t SELECT i, 'v' || i FROM s",
                                 std::nullopt)
                    .hasValue());
    ASSERT_TRUE(session->execute("CREATE VIEW w AS SELECT * FROM t", std::nullopt).hasValue());
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = DatabaseEngine::sqlite;
    SQLWorkspaceModel workspace(session, session, profile, settings);
    WriteGuard guard(profile, settings);
    TableBrowserModel tab(DBObjectRef{"main", "t", DBObjectKind::table}, workspace, &guard, 10);
    EXPECT_EQ(tab.pageSize(), 50);
    PELMAR_AWAIT(tab.load);
    EXPECT_EQ(tab.totalRows(), std::optional<std::int64_t>(10));
    EXPECT_EQ(tab.rowCount(), 10);

    // New rows after loaded rows 3, 3 and 9 (the last placed past the end).
    tab.setSelection({3});
    tab.addRow(std::nullopt);
    tab.setSelection({3});
    tab.addRow(std::nullopt);
    tab.setSelection({11});
    tab.addRow(std::nullopt);
    using Kind = TableBrowserModel::Slot::Kind;
    std::vector<TableBrowserModel::Slot> expected;
    for (int i = 0; i <= 3; ++i)
        expected.push_back({Kind::loaded, i});
    expected.push_back({Kind::inserted, 0});
    expected.push_back({Kind::inserted, 1});
    for (int i = 4; i <= 9; ++i)
        expected.push_back({Kind::loaded, i});
    expected.push_back({Kind::inserted, 2});
    EXPECT_EQ(tab.rowSlots(), expected);
    EXPECT_EQ(tab.rowCount(), 13);
    EXPECT_EQ(tab.rowLabel(0), "1");
    EXPECT_EQ(tab.rowLabel(4), "+");
    EXPECT_EQ(tab.rowLabel(99), "");
    EXPECT_EQ(tab.pendingChangeCount(), 3);

    // An edited row also marked for deletion counts once; its edit produces no UPDATE.
    tab.setValue("x", 0, 1);
    tab.deleteRows({0});
    EXPECT_EQ(tab.pendingChangeCount(), 4);
    EXPECT_EQ(tab.cellState(0, 1), GridCellState::deleted);
    for (const QString &statement : tab.statements())
        EXPECT_FALSE(statement.startsWith("UPDATE")) << statement.toStdString();

    // Loads of other rows are refused while changes are staged.
    tab.goToPage(1);
    EXPECT_EQ(tab.error(), std::optional<QString>(TableBrowserModel::pendingChangesText()));
    tab.sortBy(GridSort{"v", true});
    EXPECT_EQ(tab.error(), std::optional<QString>(TableBrowserModel::pendingSortText()));
    EXPECT_TRUE(tab.sort().empty());
    tab.discardChanges();
    EXPECT_FALSE(tab.hasPendingChanges());
    EXPECT_EQ(tab.rowCount(), 10);
    EXPECT_EQ(tab.rangeText().toStdString(), "1–10 di 10");

    TableBrowserModel view(DBObjectRef{"main", "w", DBObjectKind::view}, workspace, &guard, 300);
    PELMAR_AWAIT(view.load);
    EXPECT_EQ(view.editBlockReason(), std::optional<QString>("Le viste non si modificano da qui."));
    EXPECT_FALSE(view.keysetColumn());
}

// Why rows cannot be edited, in the order the reasons are checked, and duplicating rows: a loaded
// row is copied without its auto-increment key right after itself, a new row is copied whole.
TEST(TableBrowserStaging, BlockReasonsAndDuplicates)
{
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::sqlite;
    parameters.filePath = (folder.path / "b.db").string();
    std::ofstream(*parameters.filePath).close();
    std::shared_ptr<SQLSession> session = *SQLiteSession::open(parameters);
    for (const char *sql : {"CREATE TABLE keyed (id integer primary key autoincrement, v text, w text)",
                            "INSERT INTO keyed (v, w) VALUES ('a', NULL), ('b', 'x'), ('c', 'y')",
                            "CREATE TABLE loose (v text)", "INSERT INTO loose VALUES ('a')",
                            "CREATE VIEW seen AS SELECT * FROM keyed"})
        ASSERT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql;
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = DatabaseEngine::sqlite;
    ConnectionProfile readOnly = profile;
    readOnly.isReadOnly = true;
    SQLWorkspaceModel workspace(session, session, profile, settings);
    SQLWorkspaceModel readOnlyWorkspace(session, session, readOnly, settings);
    WriteGuard guard(profile, settings);

    struct Case {
        SQLWorkspaceModel *workspace;
        DBObjectRef ref;
        std::optional<QString> reason;
    };
    const std::vector<Case> cases = {
        {&readOnlyWorkspace, {"main", "seen", DBObjectKind::view}, QString("Connessione in sola lettura.")},
        {&workspace, {"main", "seen", DBObjectKind::view}, QString("Le viste non si modificano da qui.")},
        {&workspace, {"main", "loose", DBObjectKind::table},
         QString("La tabella non ha una chiave primaria: Pelmar non può individuare le righe in modo sicuro.")},
        {&workspace, {"main", "keyed", DBObjectKind::table}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ref.name);
        TableBrowserModel tab(c.ref, *c.workspace, &guard, 300);
        PELMAR_AWAIT(tab.load);
        EXPECT_EQ(tab.editBlockReason(), c.reason);
        EXPECT_EQ(tab.isEditable(), !c.reason.has_value());
        if (c.reason) {
            tab.setValue("z", 0, 0);
            tab.addRow(std::nullopt);
            tab.deleteRows({0});
            EXPECT_FALSE(tab.hasPendingChanges());
        }
    }

    TableBrowserModel tab(DBObjectRef{"main", "keyed", DBObjectKind::table}, workspace, &guard, 300);
    PELMAR_AWAIT(tab.load);
    ASSERT_TRUE(tab.isEditable());
    tab.addRow(1);
    ASSERT_EQ(tab.insertions().size(), 1u);
    EXPECT_EQ(tab.insertions()[0], (std::map<int, std::optional<std::string>>{{1, "b"}, {2, "x"}}));
    EXPECT_EQ(tab.insertionAfter(), std::vector<int>{1});
    EXPECT_EQ(tab.selection(), std::set<int>{2});
    EXPECT_EQ(tab.gridEditRequest(), std::optional<GridCellRef>(GridCellRef{2, 1}));
    EXPECT_EQ(tab.value(2, 0).stringValue(), std::optional<std::string>("DEFAULT"));
    tab.setValue(std::nullopt, 2, 2);
    tab.addRow(2);
    ASSERT_EQ(tab.insertions().size(), 2u);
    EXPECT_EQ(tab.insertions()[1], (std::map<int, std::optional<std::string>>{{1, "b"}, {2, std::nullopt}}));
    EXPECT_EQ(tab.insertionAfter(), (std::vector<int>{1, 1}));
    EXPECT_EQ(tab.rowLabel(3), "+");
    EXPECT_EQ(tab.rowLabel(4), "3");
    // Deleting a loaded row and both new rows marks the one and drops the others.
    tab.deleteRows({0, 2, 3});
    EXPECT_TRUE(tab.insertions().empty());
    EXPECT_EQ(tab.deletions(), std::set<int>{0});
    EXPECT_TRUE(tab.selection().empty());
    tab.deleteRows({0});
    EXPECT_FALSE(tab.hasPendingChanges());
}

// SQL Server runs statements that follow each other without a semicolon and its reads get no
// read-only transaction: a condition that would leave its parentheses or start a statement of its
// own is refused before anything is sent, and a plain one reaches the server as it was typed.
TEST(TableBrowserSQLServer, HandWrittenConditionsNeverReachTheServerAsAWrite)
{
    tds::test::TDSPeerProcess peer;
    ASSERT_TRUE(peer.started());
    ConnectParameters parameters(DatabaseEngine::sqlserver, WireEndpoint::tcp("127.0.0.1", peer.port()),
                                 tds::test::TDSPeerProcess::user, tds::test::TDSPeerProcess::password, "",
                                 TLSMode::disabled, std::nullopt, "", false);
    auto open = [&]() -> std::shared_ptr<SQLSession> {
        auto opened = DatabaseConnector::open(parameters);
        EXPECT_TRUE(opened) << (opened ? "" : errorMessage(opened.error()));
        return opened ? std::dynamic_pointer_cast<SQLSession>(*opened) : nullptr;
    };
    std::shared_ptr<SQLSession> session = open();
    std::shared_ptr<SQLSession> browser = open();
    ASSERT_TRUE(session && browser);
    TemporaryFolder folder;
    SettingsStore settings(folder.path / "settings.json");
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.engine = DatabaseEngine::sqlserver;
    SQLWorkspaceModel workspace(session, browser, profile, settings);
    WriteGuard guard(profile, settings);
    TableBrowserModel tab(DBObjectRef{"dbo", "orders", DBObjectKind::table}, workspace, &guard, 300);

    const QString several = TableBrowserModel::multipleStatementsText();
    const QString notOne = TableBrowserModel::notOneConditionText();
    const std::string write = "UPDATE [dbo].[orders] SET name = N'x'";
    const std::vector<std::pair<std::string, QString>> hostile = {
        {"1=1) " + write + " SELECT 1 FROM [dbo].[orders] WHERE (1=1", notOne},
        {"1=1 " + write, notOne},
        {"1=1) " + write + " --", notOne},
        {"1=1 OR EXEC('" + write + "') = 1", notOne},
        {"1=1 /* /* */ ) " + write + " SELECT (1 */", notOne},
        {"1=1 BEGIN TRANSACTION", notOne},
        {"name = N'open", notOne},
        {"1=1) ; " + write + " ; SELECT 1 FROM [dbo].[orders] WHERE (1=1", several},
    };
    for (const auto &[text, refusal] : hostile) {
        SCOPED_TRACE(text);
        tab.setRawWhere(text);
        PELMAR_AWAIT(tab.applyFilters);
        EXPECT_EQ(tab.error(), std::optional<QString>(refusal));
        PELMAR_AWAIT(tab.recount);
    }
    for (const std::string &line : peer.log()) {
        EXPECT_EQ(line.find("UPDATE"), std::string::npos) << line;
        EXPECT_EQ(line.find("BEGIN"), std::string::npos) << line;
    }

    tab.setRawWhere("name = N'caffè' OR [id] IN (SELECT 2)");
    PELMAR_AWAIT(tab.applyFilters);
    ASSERT_FALSE(tab.error()) << tab.error()->toStdString();
    ASSERT_TRUE(tab.result());
    EXPECT_EQ(tab.result()->rows.size(), 2u);
    PELMAR_AWAIT(tab.recount);
    EXPECT_EQ(tab.totalRows(), std::optional<std::int64_t>(2));
    std::size_t reads = 0;
    for (const std::string &line : peer.log())
        if (line.find("WHERE (name = N'caffè' OR [id] IN (SELECT 2))") != std::string::npos)
            ++reads;
    EXPECT_EQ(reads, 2u);
}

} // namespace

// A ClickHouse table tab on the real server: String and FixedString values keep their stored
// bytes (as the server's hex() gives them), as bytes where they are not UTF-8 and as text where
// they are, and the column keeps its own type.
TEST(ClickHouseTableTab, BinaryStringsShowTheirStoredBytes)
{
    ASSERT_TRUE(test::hasEnv("CH_HOST")) << "PELMAR_TEST_CH_HOST is not set";
    TemporaryFolder folder;
    AppPaths::setSupportFolderOverride(folder.path / "support");
    auto opened = DatabaseConnector::open(ConnectParameters(
        DatabaseEngine::clickhouse, WireEndpoint::tcp(test::env("CH_HOST"), test::envPort("CH_HTTP_PORT")),
        test::env("CH_USER"), test::env("PASSWORD"), "default", TLSMode::disabled, std::nullopt, {}, false));
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto session = std::dynamic_pointer_cast<SQLSession>(*opened);
    ASSERT_TRUE(session);
    const std::string table = "tb" + Uuid::random().text().substr(0, 8);
    ASSERT_TRUE(session->execute("CREATE TABLE " + table +
                                     " (id UInt32, f FixedString(4), s String) ENGINE = MergeTree ORDER BY id",
                                 std::nullopt));
    ASSERT_TRUE(session->execute("INSERT INTO " + table +
                                     " VALUES (1, '\\x00\\x01\\xff\\x00', '\\xff'), (2, 'ab\\0\\0', 'caf\\xc3\\xa9 "
                                     "\\xf0\\x9f\\x98\\x80'), (3, '', 'a\\tb\\nc\\\\d\\0')",
                                 std::nullopt));
    auto stored = session->execute("SELECT hex(f), hex(s) FROM " + table + " ORDER BY id", std::nullopt);
    ASSERT_TRUE(stored);
    {
        SettingsStore settings(folder.path / "settings.json");
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.engine = DatabaseEngine::clickhouse;
        WriteGuard guard(profile, settings);
        SQLWorkspaceModel workspace(session, session, profile, settings);
        TableBrowserModel tab(DBObjectRef{std::string("default"), table, DBObjectKind::table}, workspace, &guard, 300);
        PELMAR_AWAIT(tab.load);
        ASSERT_TRUE(tab.result());
        const QueryResult &shown = *tab.result();
        ASSERT_EQ(shown.rows.size(), 3u);
        EXPECT_EQ(shown.columns[1].typeName, "FixedString(4)");
        const DBValueKind kinds[3][2] = {{DBValueKind::bytes, DBValueKind::bytes},
                                         {DBValueKind::text, DBValueKind::text},
                                         {DBValueKind::text, DBValueKind::text}};
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 2; ++c) {
                SCOPED_TRACE(testing::Message() << "row " << r + 1 << " column " << c + 1);
                const DBValue &cell = shown.rows[r][c + 1];
                EXPECT_EQ(cell.kind(), kinds[r][c]);
                const auto bytes = bytesFromHex(stored->rows[r][c].payload());
                ASSERT_TRUE(bytes);
                const std::string_view expected(reinterpret_cast<const char *>(bytes->data()), bytes->size());
                EXPECT_EQ(cell.payload(), expected);
            }
    }
    (void)session->execute("DROP TABLE " + table, std::nullopt);
    AppPaths::setSupportFolderOverride(std::nullopt);
}
