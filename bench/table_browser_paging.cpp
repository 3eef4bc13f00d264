// A table tab over a 10,000,000-row PostgreSQL table on loopback: the next page of 300 rows read
// with keyset paging through the tab's model (statement, session, rows stored, slots rebuilt),
// the same page read with OFFSET for comparison, and the first page of a new tab with its count
// decision (the engine's estimate, never a scan). Each runs in alternation with its anchor, libpq
// in process sending what the tab sent, every value read: for a page, the tab's own statement for
// that page; for the first page, every statement the tab sent from its start to its count
// decision, recorded on the wire by a loopback relay in one opening of a tab beforehand. The table
// is kept between runs and filled once.
// Needs the servers of scripts/test-services (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_browser_model.h"
#include "bench/bench_postgres.h"
#include "bench/bench_qt.h"
#include "bench/postgres_replay.h"
#include "core/settings/settings_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using bench::compareAlternately;
using bench::Side;

constexpr std::int64_t tableRows = 10'000'000;
constexpr int pageRows = 300;
const char *const tableName = "pelmar_bench_browse";

// Fills the table once; a later run finds it complete and leaves it as it is.
void ensureTable(SQLSession &session)
{
    auto run = [&session](const std::string &sql) { return bench::executeOrExit(session, sql); };
    run(std::string("CREATE TABLE IF NOT EXISTS ") + tableName +
        " (id bigint PRIMARY KEY, name text NOT NULL, amount numeric(12,2), created timestamptz, flag boolean)");
    const auto last = run(std::string("SELECT max(id) FROM ") + tableName);
    if (!last.rows.empty() && last.rows[0][0].stringValue() == std::to_string(tableRows))
        return;
    std::fprintf(stderr, "filling %s with %lld rows (once)…\n", tableName, static_cast<long long>(tableRows));
    run(std::string("TRUNCATE ") + tableName);
    run(std::string("INSERT INTO ") + tableName +
        " SELECT g, 'riga ' || g, (g % 100000) / 100.0, timestamptz '2026-01-01' + g * interval '1 second', "
        "g % 2 = 0 FROM generate_series(1, " +
        std::to_string(tableRows) + ") AS g");
    run(std::string("VACUUM ANALYZE ") + tableName);
}

// A session logged in as the benchmarks' user, on the server or on a relay in front of it.
std::shared_ptr<SQLSession> openSession(std::optional<int> relayPort)
{
    if (!relayPort)
        return bench::openPostgres("PG_SCRAM_USER");
    ConnectParameters parameters = bench::postgresParameters("PG_SCRAM_USER");
    parameters.endpoint = WireEndpoint::tcp("127.0.0.1", *relayPort);
    auto session = PostgresSession::open(parameters);
    if (!session) {
        std::fprintf(stderr, "cannot connect through the relay: %s\n", errorMessage(session.error()).c_str());
        std::exit(2);
    }
    return std::move(session).value();
}

struct Fixture {
    QTemporaryDir home;
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<SQLSession> session;
    std::shared_ptr<SQLSession> browser;
    ConnectionProfile profile;
    std::unique_ptr<SQLWorkspaceModel> workspace;

    // `relayPort`: both sessions go through the relay there.
    explicit Fixture(std::optional<int> relayPort = std::nullopt)
        : session(openSession(relayPort)), browser(openSession(relayPort))
    {
        bench::headlessApplication();
        ensureTable(*session);
        settings = std::make_unique<SettingsStore>(std::filesystem::path(home.path().toStdString()) / "settings.json");
        profile.id = Uuid::random();
        profile.engine = DatabaseEngine::postgresql;
        workspace = std::make_unique<SQLWorkspaceModel>(session, browser, profile, *settings);
    }

    std::unique_ptr<TableBrowserModel> tab() const
    {
        return std::make_unique<TableBrowserModel>(DBObjectRef{"public", tableName, DBObjectKind::table}, *workspace,
                                                   nullptr, pageRows);
    }
};

bool pageHolds(const TableBrowserModel &tab, int page)
{
    return !tab.error() && tab.result() && tab.result()->rows.size() == pageRows &&
           tab.result()->rows[0][0].stringValue() == std::to_string(std::int64_t(page) * pageRows + 1);
}

// The tab's page statement with the whole number after the last `marker` (the keyset's bound,
// quoted or not, or the OFFSET) set to `value`; nothing when the statement has no such number.
std::optional<std::string> withNumberAfter(const std::string &statement, const std::string &marker, std::int64_t value)
{
    const std::size_t found = statement.rfind(marker);
    if (found == std::string::npos)
        return std::nullopt;
    std::size_t start = found + marker.size();
    if (start < statement.size() && statement[start] == '\'')
        ++start;
    std::size_t end = start;
    while (end < statement.size() && std::isdigit(static_cast<unsigned char>(statement[end])))
        ++end;
    if (end == start)
        return std::nullopt;
    return statement.substr(0, start) + std::to_string(value) + statement.substr(end);
}

// The next page through the tab beside libpq sending the tab's statement for the same page: each
// side's n-th run reads page `pageOf(n)`. The statement of a page is made from the one the tab
// sent for page 1 (its keyset bound or OFFSET after `marker`, set to the page's first row), and
// checked against what the tab itself sent for it.
void comparePages(benchmark::State &state, TableBrowserModel &tab, const std::string &marker,
                  const std::function<int(int)> &pageOf)
{
    const std::optional<std::string> pageOne = tab.executedStatement();
    auto statementFor = [&](int page) {
        return pageOne ? withNumberAfter(*pageOne, marker, std::int64_t(page) * pageRows) : std::nullopt;
    };
    if (!statementFor(1) || *statementFor(1) != *pageOne) {
        state.SkipWithError("the tab's page statement has no page start to set");
        return;
    }
    PGconn *connection = bench::openLibpq("PG_SCRAM_USER");
    std::vector<bench::SentStatement> sent(1);
    int tabRuns = 0, libpqRuns = 0, lastPage = 0;
    compareAlternately(state,
                       Side{"tab",
                            [&] {
                                const int page = lastPage = pageOf(++tabRuns);
                                bench::awaitDone([&](auto done) { tab.goToPage(page, done); });
                                return pageHolds(tab, page) && tab.executedStatement() == statementFor(page);
                            }},
                       Side{"libpq",
                            [&] {
                                const std::optional<std::string> statement = statementFor(pageOf(++libpqRuns));
                                if (!statement)
                                    return false;
                                sent[0].text = *statement;
                                return bench::replayThroughLibpq(connection, sent);
                            }},
                       std::nullopt, "a page was not read as the tab reads it");
    PQfinish(connection);
    state.counters["rows_per_page"] = pageRows;
    state.counters["last_page"] = lastPage;
}

// Each iteration reads the page after the current one: its start is the last key of the page
// before, so the statement carries "id > <key>" and no OFFSET.
void BM_NextPageKeyset(benchmark::State &state)
{
    Fixture fixture;
    auto tab = fixture.tab();
    bench::awaitDone([&](auto done) { tab->load(done); });
    if (!pageHolds(*tab, 0) || tab->keysetColumn() != std::optional<std::string>("id")) {
        state.SkipWithError("the first page did not load with a keyset");
        return;
    }
    bench::awaitDone([&](auto done) { tab->goToPage(1, done); });
    if (!pageHolds(*tab, 1) || tab->executedStatement()->find("OFFSET") != std::string::npos) {
        state.SkipWithError("a page was not read by its keyset");
        return;
    }
    comparePages(state, *tab, "> ", [](int run) { return run + 1; });
}
BENCHMARK(BM_NextPageKeyset)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same next-page step under a sort on the key, where every page is read with OFFSET: the
// cost grows with the depth reached (here the first 300 pages).
void BM_NextPageOffset(benchmark::State &state)
{
    Fixture fixture;
    auto tab = fixture.tab();
    bench::awaitDone([&](auto done) { tab->load(done); });
    bench::awaitDone([&](auto done) { tab->sortBy(GridSort{"id", true}, done); });
    if (!pageHolds(*tab, 0) || tab->keysetColumn()) {
        state.SkipWithError("the sorted first page did not load");
        return;
    }
    bench::awaitDone([&](auto done) { tab->goToPage(1, done); });
    if (!pageHolds(*tab, 1)) {
        state.SkipWithError("a page did not load");
        return;
    }
    comparePages(state, *tab, "OFFSET ", [](int run) { return run % 300 + 1; });
}
BENCHMARK(BM_NextPageOffset)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new tab: structure, first page and the count decision. The total is the engine's estimate,
// so no COUNT(*) of ten million rows runs.
void BM_FirstPageWithCountDecision(benchmark::State &state)
{
    auto loaded = [](const TableBrowserModel &tab) {
        return pageHolds(tab, 0) && tab.isEstimate() && !tab.isCounting();
    };
    std::vector<bench::SentStatement> sent;
    {
        bench::RecordingRelay relay(bench::testVariable("PG_HOST"), std::stoi(bench::testVariable("PG_PORT")));
        Fixture recorded(relay.port());
        auto tab = recorded.tab();
        relay.startRecording();
        bench::awaitDone([&](auto done) { tab->load(done); });
        sent = relay.stopRecording();
        if (!loaded(*tab) || sent.empty()) {
            state.SkipWithError("the first page or its estimate did not arrive");
            return;
        }
    }
    Fixture fixture;
    PGconn *connection = bench::openLibpq("PG_SCRAM_USER");
    compareAlternately(state,
                       Side{"tab",
                            [&] {
                                auto tab = fixture.tab();
                                bench::awaitDone([&](auto done) { tab->load(done); });
                                return loaded(*tab);
                            }},
                       Side{"libpq", [&] { return bench::replayThroughLibpq(connection, sent); }}, std::nullopt,
                       "the first page or its estimate did not arrive");
    PQfinish(connection);
    state.counters["statements"] = double(sent.size());
}
BENCHMARK(BM_FirstPageWithCountDecision)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
