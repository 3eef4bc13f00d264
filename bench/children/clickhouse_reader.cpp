// The Pelmar side of the ClickHouse benchmark as a program of its own, so that it pays what its
// anchor, clickhouse-client, pays: a process start, a connection and the rows read to the end.
//   bench_clickhouse_reader ROWS      reads the benchmark's query of ROWS rows
//   bench_clickhouse_reader capped    reads the endless query under a cap of 1000 rows
// The server comes from the PELMAR_TEST_CH_* variables. Exits 0 only when every row expected came
// (and, capped, the result says it was cut); 1 otherwise, 2 without the variables.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "drivers/clickhouse/clickhouse_executor.h"

using namespace pelmar;

namespace {

std::string variable(const char *name)
{
    const char *value = std::getenv((std::string("PELMAR_TEST_") + name).c_str());
    if (!value) {
        std::fprintf(stderr, "PELMAR_TEST_%s is not set\n", name);
        std::exit(2);
    }
    return value;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string what = argv[1];
    const bool capped = what == "capped";
    const long long rows = capped ? 1000 : std::atoll(what.c_str());
    ConnectParameters p(DatabaseEngine::clickhouse,
                        WireEndpoint::tcp(variable("CH_HOST"), std::stoi(variable("CH_HTTP_PORT"))),
                        variable("CH_USER"), variable("PASSWORD"), "", TLSMode::disabled, std::nullopt, {}, false);
    auto opened = ClickHouseExecutor::open(p);
    if (!opened) {
        std::fprintf(stderr, "%s\n", errorMessage(opened.error()).c_str());
        return 1;
    }
    const std::string sql =
        capped ? "SELECT number AS id, concat('name-', toString(number)) AS name FROM system.numbers"
               : "SELECT number AS id, concat('name-', toString(number)) AS name, number / 7 AS ratio "
                 "FROM system.numbers LIMIT " +
                     std::to_string(rows);
    auto result = (*opened)->execute(sql, capped ? std::optional<std::size_t>(1000) : std::nullopt);
    if (!result) {
        std::fprintf(stderr, "%s\n", errorMessage(result.error()).c_str());
        return 1;
    }
    const bool whole = result->rows.size() == std::size_t(rows) && result->isTruncated == capped &&
                       !result->rows.empty() && result->rows.back()[0].payload() == std::to_string(rows - 1);
    return whole ? 0 : 1;
}
