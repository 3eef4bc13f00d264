// The XLSX workbook writer streaming PELMAR_BENCH_XLSX_ROWS rows (1,000,000 unless set) of 20
// columns (numbers, texts and dates) into one workbook, with the peak memory of this process
// after the run: it stays flat because every row goes to the sheet's part file as it comes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "export/xlsx/xlsx_writer.h"

using namespace pelmar;
namespace fs = std::filesystem;

namespace {

std::int64_t rowCount()
{
    return bench::countFromEnvironment("PELMAR_BENCH_XLSX_ROWS", 1'000'000);
}

void writeWorkbook(benchmark::State &state)
{
    const fs::path file = fs::temp_directory_path() / "pelmar-bench-workbook.xlsx";
    std::vector<std::string> columns;
    for (int i = 0; i < 20; ++i)
        columns.push_back("c" + std::to_string(i));
    for (auto _ : state) {
        auto writer = XLSXWriter::create(file.string());
        if (!writer || !writer->beginSheet("dati", columns)) {
            state.SkipWithError("the workbook could not be started");
            break;
        }
        std::vector<DBValue> row(20);
        for (std::int64_t r = 1; r <= rowCount(); ++r) {
            for (int c = 0; c < 20; ++c) {
                const std::string value = std::to_string(r * (c + 1));
                row[std::size_t(c)] = c % 3 == 0   ? DBValue::number(value)
                                      : c % 3 == 1 ? DBValue::text("riga " + value)
                                                   : DBValue::temporal("2025-03-03");
            }
            if (!writer->writeRow(row)) {
                state.SkipWithError("a row could not be written");
                break;
            }
        }
        if (!writer->finish())
            state.SkipWithError("the workbook could not be packed");
        state.counters["file_mb"] = double(fs::file_size(file)) / 1e6;
        fs::remove(file);
    }
    state.counters["peak_rss_mb"] = bench::peakMemoryMegabytes();
    state.counters["rows"] = double(rowCount());
}

} // namespace

BENCHMARK(writeWorkbook)->Unit(benchmark::kSecond)->Iterations(1);
