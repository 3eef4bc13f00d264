// The Pelmar side of the ClickHouse benchmark's capped read as a program of its own, so that it
// pays what its anchor, clickhouse-client, pays: a process start, a connection and the rows read.
//   bench_clickhouse_reader      reads the endless query under a cap of 1000 rows
// The server comes from the PELMAR_TEST_CH_* variables. Exits 0 only when the 1000 rows came and
// the result says it was cut; 1 otherwise, 2 without the variables.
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

int main(int argc, char **)
{
    if (argc != 1)
        return 2;
    constexpr std::size_t cap = 1000;
    ConnectParameters p(DatabaseEngine::clickhouse,
                        WireEndpoint::tcp(variable("CH_HOST"), std::stoi(variable("CH_HTTP_PORT"))),
                        variable("CH_USER"), variable("PASSWORD"), "", TLSMode::disabled, std::nullopt, {}, false);
    auto opened = ClickHouseExecutor::open(p);
    if (!opened) {
        std::fprintf(stderr, "%s\n", errorMessage(opened.error()).c_str());
        return 1;
    }
    auto result = (*opened)->execute(
        "SELECT number AS id, concat('name-', toString(number)) AS name FROM system.numbers", cap);
    if (!result) {
        std::fprintf(stderr, "%s\n", errorMessage(result.error()).c_str());
        return 1;
    }
    const bool whole = result->rows.size() == cap && result->isTruncated &&
                       result->rows.back()[0].payload() == std::to_string(cap - 1);
    return whole ? 0 : 1;
}
