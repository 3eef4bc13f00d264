// 200,000 rows of 3 columns (UInt64, String, Float64) from the ClickHouse test server as
// JSONCompact: the whole fetch through the executor, and the reading of a body already received
// (the streaming reader alone). The peak resident memory of one fetch is measured in a fresh
// child process and reported next to the reply's size. Run with PELMAR_TEST_CH_* set.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_env.h"
#include "drivers/clickhouse/clickhouse_executor.h"
#include "drivers/http/https_get.h"

using namespace pelmar;
using pelmar::bench::testVariable;

namespace {

const std::string query = "SELECT number AS id, concat('name-', toString(number)) AS name, number / 7 AS ratio "
                          "FROM system.numbers LIMIT 200000";

std::shared_ptr<ClickHouseExecutor> executor()
{
    ConnectParameters p(
        DatabaseEngine::clickhouse, WireEndpoint::tcp(testVariable("CH_HOST"), std::stoi(testVariable("CH_HTTP_PORT"))),
        testVariable("CH_USER"), testVariable("PASSWORD"), "", TLSMode::disabled, std::nullopt, {}, false);
    auto opened = ClickHouseExecutor::open(p);
    if (!opened) {
        std::fprintf(stderr, "ClickHouse executor: %s\n", errorMessage(opened.error()).c_str());
        std::exit(2);
    }
    return *opened;
}

std::string replyBody()
{
    HTTPSRequest request;
    request.url = "http://" + testVariable("CH_HOST") + ":" + testVariable("CH_HTTP_PORT") +
                  "/?default_format=JSONCompact&output_format_json_quote_64bit_integers=0";
    request.headers = {"X-ClickHouse-User: " + testVariable("CH_USER"),
                       "X-ClickHouse-Key: " + testVariable("PASSWORD")};
    request.body = query;
    request.plainHTTPAllowed = true;
    request.bodyLimit = std::size_t(1) << 30;
    auto reply = httpSend(request);
    if (!reply || reply->status != 200) {
        std::fprintf(stderr, "ClickHouse reply failed\n");
        std::exit(2);
    }
    return reply->body;
}

// Peak resident memory (KiB) of a child that fetches once.
long childPeak()
{
    const pid_t child = ::fork();
    if (child == 0) {
        auto result = executor()->execute(query, std::nullopt);
        ::_exit(result && result->rows.size() == 200000 ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

void BM_FetchThroughExecutor(benchmark::State &state)
{
    auto ch = executor();
    for (auto _ : state) {
        auto result = ch->execute(query, std::nullopt);
        if (!result || result->rows.size() != 200000)
            state.SkipWithError("fetch failed");
        benchmark::DoNotOptimize(result);
    }
    state.counters["peak_rss_kib"] = double(childPeak());
    state.SetItemsProcessed(state.iterations() * 200000);
}
BENCHMARK(BM_FetchThroughExecutor)->Unit(benchmark::kMillisecond);

void BM_ReadReplyBody(benchmark::State &state)
{
    const std::string body = replyBody();
    for (auto _ : state) {
        QueryResult result = ClickHouseExecutor::readReply(query, body, std::nullopt);
        if (result.rows.size() != 200000)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(result);
    }
    state.counters["body_kib"] = double(body.size() / 1024);
    state.SetBytesProcessed(state.iterations() * std::int64_t(body.size()));
}
BENCHMARK(BM_ReadReplyBody)->Unit(benchmark::kMillisecond);

} // namespace
