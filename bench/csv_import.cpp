// The CSV import of a file of PELMAR_BENCH_ROWS records (500,000 unless set) and 8 columns into a
// PostgreSQL table, in one transaction of 500-record INSERT statements: the file read in pieces
// as the statements go, alternated with the same plan over the file read whole beforehand (how
// far memory rises with the file), and with psql's \copy of the same file (COPY FROM STDIN, the
// server's own fastest path). Medians, each side's own peak memory, the file's size beside them.
// Needs the servers of scripts/test-services (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD) and psql.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_postgres.h"
#include "export/csv/csv_document.h"
#include "export/csv/csv_reader.h"
#include "export/import/csv_import_plan.h"

using namespace pelmar;
using namespace pelmar::bench;
namespace fs = std::filesystem;

namespace {

const char *const tableName = "pelmar_bench_import";

std::int64_t rowCount()
{
    return countFromEnvironment("PELMAR_BENCH_ROWS", 500'000);
}

void run(PostgresSession &session, const std::string &sql)
{
    if (auto done = session.execute(sql, std::nullopt); !done) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), errorMessage(done.error()).c_str());
        std::exit(2);
    }
}

// The CSV file of the size asked for, written once per run of the benchmark.
struct ImportFile {
    fs::path path = fs::temp_directory_path() / ("pelmar-bench-import-" + std::to_string(::getpid()) + ".csv");
    std::uintmax_t bytes = 0;

    ImportFile()
    {
        std::ofstream file(path, std::ios::binary);
        file << "id,name,city,amount,flag,created,note,code\n";
        for (std::int64_t i = 1; i <= rowCount(); ++i)
            file << i << ",Cliente " << i << ",\"Torino, TO\"," << (i % 100000) / 100.0 << ',' << (i % 2 ? "t" : "f")
                 << ",2026-01-01 10:00:" << (i % 60 < 10 ? "0" : "") << i % 60 << ",\"una nota \"\"lunga\"\" "
                 << i % 997 << "\"," << std::hex << i * 2654435761u << std::dec << '\n';
        file.close();
        bytes = fs::file_size(path);
    }
    ~ImportFile() { fs::remove(path); }
};

// `againstWholeFile`: the other side is the plan over the file read whole, else psql's \copy.
void CSVImport(benchmark::State &state, bool againstWholeFile)
{
    auto session = openPostgres("PG_SUPERUSER");
    run(*session, std::string("DROP TABLE IF EXISTS ") + tableName);
    run(*session, std::string("CREATE TABLE ") + tableName +
                      " (id bigint PRIMARY KEY, name text, city text, amount numeric, flag boolean, created "
                      "timestamp, note text, code text)");
    run(*session, std::string("GRANT ALL ON ") + tableName + " TO " + testVariable("PG_TRUST_USER"));
    const ImportFile file;
    const std::vector<std::string> columns = {"id", "name", "city", "amount", "flag", "created", "note", "code"};
    const CSVImportPlan plan{DBObjectRef{std::string("public"), tableName, DBObjectKind::table},
                             {columns.begin(), columns.end()}, true, true, 500};
    // Each side starts by emptying the table, the same small cost on every side.
    const auto empty = [&] { run(*session, std::string("TRUNCATE ") + tableName); };
    const auto streamed = [&] {
        empty();
        return plan
            .run(CSVImportPlan::fileRecords(file.path.string(), TextEncoding::utf8, ",", CSVReader::defaultPieceSize),
                 *session)
            .hasValue();
    };
    const auto wholeFile = [&] {
        empty();
        auto document = CSVDocument::read(file.path.string(), TextEncoding::utf8, ",");
        return document && plan.run(document->rows, *session).hasValue();
    };
    std::vector<std::string> psql = psqlArguments();
    psql.insert(psql.end(), {"-v", "ON_ERROR_STOP=1", "-c",
                             std::string("\\copy ") + tableName + " FROM '" + file.path.string() + "' CSV HEADER"});
    const auto copy = [&] {
        empty();
        return runProgram(psql);
    };
    if (againstWholeFile)
        compareAlternately(state, Side{"streamed", streamed}, Side{"whole_file", wholeFile}, std::nullopt,
                           "an import failed");
    else
        compareAlternately(state, Side{"streamed", streamed}, Side{"psql_copy", copy}, std::nullopt,
                           "an import or psql failed");
    state.counters["rows"] = double(rowCount());
    state.counters["file_MiB"] = double(file.bytes) / (1024.0 * 1024.0);
    run(*session, std::string("DROP TABLE ") + tableName);
}

} // namespace

BENCHMARK_CAPTURE(CSVImport, against_whole_file, true)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK_CAPTURE(CSVImport, against_psql_copy, false)->Unit(benchmark::kSecond)->Iterations(3);
