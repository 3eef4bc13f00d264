// The XLSX workbook writer streaming PELMAR_BENCH_XLSX_ROWS rows (1,000,000 unless set) of 20
// columns (numbers, texts and dates) into one workbook, with each side's peak memory: it stays
// flat because every row goes to the sheet's part file as it comes. In alternation with
// libxlsxwriter in its constant-memory mode writing the same cells (the same header, frozen first
// row, column widths and date style), a C library that writes each row to its temporary file as
// it comes too; it deflates at zlib's default level, where Pelmar's writer takes the fastest.
// Three runs of each side.
#include <benchmark/benchmark.h>

#include <xlsxwriter.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "export/xlsx/xlsx_writer.h"

using namespace pelmar;
namespace fs = std::filesystem;

namespace {

constexpr int columnCount = 20;

std::int64_t rowCount()
{
    return bench::countFromEnvironment("PELMAR_BENCH_XLSX_ROWS", 1'000'000);
}

std::vector<std::string> columnNames()
{
    std::vector<std::string> columns;
    for (int i = 0; i < columnCount; ++i)
        columns.push_back("c" + std::to_string(i));
    return columns;
}

bool pelmarWorkbook(const std::string &file)
{
    auto writer = XLSXWriter::create(file);
    if (!writer || !writer->beginSheet("dati", columnNames()))
        return false;
    std::vector<DBValue> row(columnCount);
    for (std::int64_t r = 1; r <= rowCount(); ++r) {
        for (int c = 0; c < columnCount; ++c) {
            const std::string value = std::to_string(r * (c + 1));
            row[std::size_t(c)] = c % 3 == 0   ? DBValue::number(value)
                                  : c % 3 == 1 ? DBValue::text("riga " + value)
                                               : DBValue::temporal("2025-03-03");
        }
        if (!writer->writeRow(row))
            return false;
    }
    return bool(writer->finish());
}

// The cells of the sheet through libxlsxwriter; false at the first cell refused.
bool libxlsxwriterCells(lxw_workbook *workbook)
{
    lxw_worksheet *sheet = workbook_add_worksheet(workbook, "dati");
    lxw_format *header = workbook_add_format(workbook);
    format_set_bold(header);
    lxw_format *date = workbook_add_format(workbook);
    format_set_num_format_index(date, 14);
    worksheet_freeze_panes(sheet, 1, 0);
    const std::vector<std::string> columns = columnNames();
    for (int c = 0; c < columnCount; ++c) {
        const auto column = lxw_col_t(c);
        if (worksheet_set_column(sheet, column, column, 10, nullptr) != LXW_NO_ERROR ||
            worksheet_write_string(sheet, 0, column, columns[std::size_t(c)].c_str(), header) != LXW_NO_ERROR)
            return false;
    }
    lxw_datetime day{2025, 3, 3, 0, 0, 0};
    for (std::int64_t r = 1; r <= rowCount(); ++r) {
        const auto row = lxw_row_t(r);
        for (int c = 0; c < columnCount; ++c) {
            const auto column = lxw_col_t(c);
            const std::int64_t value = r * (c + 1);
            lxw_error error = LXW_NO_ERROR;
            switch (c % 3) {
            case 0: error = worksheet_write_number(sheet, row, column, double(value), nullptr); break;
            case 1:
                error = worksheet_write_string(sheet, row, column, ("riga " + std::to_string(value)).c_str(), nullptr);
                break;
            default: error = worksheet_write_datetime(sheet, row, column, &day, date); break;
            }
            if (error != LXW_NO_ERROR)
                return false;
        }
    }
    return true;
}

bool libxlsxwriterWorkbook(const std::string &file)
{
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.use_zip64 = LXW_TRUE;
    lxw_workbook *workbook = workbook_new_opt(file.c_str(), &options);
    if (!workbook)
        return false;
    const bool written = libxlsxwriterCells(workbook);
    // Closing writes the file and frees the workbook, also after a refused cell.
    return workbook_close(workbook) == LXW_NO_ERROR && written;
}

void writeWorkbook(benchmark::State &state)
{
    const fs::path pelmarFile = fs::temp_directory_path() / "pelmar-bench-workbook.xlsx";
    const fs::path anchorFile = fs::temp_directory_path() / "pelmar-bench-workbook-anchor.xlsx";
    double megabytes[2]{};
    // Each side writes its file anew and leaves it for its size.
    const auto run = [](const fs::path &file, double &size, auto write) {
        fs::remove(file);
        const bool ok = write(file.string());
        size = ok ? double(fs::file_size(file)) / 1e6 : 0;
        return ok;
    };
    bench::alternateAndCompare(
        state, [&] { return run(pelmarFile, megabytes[0], pelmarWorkbook); },
        [&] { return run(anchorFile, megabytes[1], libxlsxwriterWorkbook); }, "the workbook could not be written");
    fs::remove(pelmarFile);
    fs::remove(anchorFile);
    state.counters["file_mb"] = megabytes[0];
    state.counters["anchor_file_mb"] = megabytes[1];
    state.counters["rows"] = double(rowCount());
}

} // namespace

BENCHMARK(writeWorkbook)->Unit(benchmark::kSecond)->Iterations(3);
