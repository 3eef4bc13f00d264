// The XLSX workbook writer streaming PELMAR_BENCH_XLSX_ROWS rows (1,000,000 unless set) of 20
// columns (numbers, texts and dates) into one workbook, with each side's peak memory: it stays
// flat because every row goes to the sheet's part file as it comes. In alternation with the least
// any workbook writer must do for the same cells: the sheet's XML (numbers as values, texts inline,
// dates as serials with a style) made row by row and deflated at the same level as ours (zlib's
// fastest) into a file, with no archive, styles or other parts around it. Three runs of each side.
#include <benchmark/benchmark.h>

#include <zlib.h>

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

// The sheet's XML for the same cells, deflated as it is made into `file`; false on a failed write.
bool deflatedSheetXML(const std::string &file)
{
    std::FILE *out = std::fopen(file.c_str(), "wb");
    if (!out)
        return false;
    z_stream stream{};
    // Raw deflate, as inside a zip archive.
    if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fclose(out);
        return false;
    }
    std::vector<unsigned char> output(1 << 16);
    bool ok = true;
    const auto pour = [&](const std::string &text, int flush) {
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
        stream.avail_in = uInt(text.size());
        do {
            stream.next_out = output.data();
            stream.avail_out = uInt(output.size());
            deflate(&stream, flush);
            const std::size_t made = output.size() - stream.avail_out;
            ok = ok && std::fwrite(output.data(), 1, made, out) == made;
        } while (stream.avail_out == 0);
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet xmlns=\""
                      "http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\">";
    std::string letters[columnCount];
    const std::vector<std::string> columns = columnNames();
    for (int c = 0; c < columnCount; ++c) {
        letters[c] = XLSXWriter::columnLetters(std::size_t(c) + 1);
        xml += "<c r=\"" + letters[c] + "1\" t=\"inlineStr\"><is><t>" + columns[std::size_t(c)] + "</t></is></c>";
    }
    xml += "</row>";
    for (std::int64_t r = 1; r <= rowCount() && ok; ++r) {
        const std::string number = std::to_string(r + 1);
        xml += "<row r=\"" + number + "\">";
        for (int c = 0; c < columnCount; ++c) {
            const std::string value = std::to_string(r * (c + 1));
            const std::string reference = letters[c] + number;
            switch (c % 3) {
            case 0: xml += "<c r=\"" + reference + "\"><v>" + value + "</v></c>"; break;
            case 1: xml += "<c r=\"" + reference + "\" t=\"inlineStr\"><is><t>riga " + value + "</t></is></c>"; break;
            default: xml += "<c r=\"" + reference + "\" s=\"1\"><v>45719</v></c>"; break;
            }
        }
        xml += "</row>";
        if (xml.size() >= (1 << 16)) {
            pour(xml, Z_NO_FLUSH);
            xml.clear();
        }
    }
    xml += "</sheetData></worksheet>";
    pour(xml, Z_FINISH);
    deflateEnd(&stream);
    return std::fclose(out) == 0 && ok;
}

void writeWorkbook(benchmark::State &state)
{
    const fs::path pelmarFile = fs::temp_directory_path() / "pelmar-bench-workbook.xlsx";
    const fs::path anchorFile = fs::temp_directory_path() / "pelmar-bench-workbook-anchor.xml.deflate";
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
        [&] { return run(anchorFile, megabytes[1], deflatedSheetXML); }, "the workbook could not be written");
    fs::remove(pelmarFile);
    fs::remove(anchorFile);
    state.counters["file_mb"] = megabytes[0];
    state.counters["anchor_file_mb"] = megabytes[1];
    state.counters["rows"] = double(rowCount());
}

} // namespace

BENCHMARK(writeWorkbook)->Unit(benchmark::kSecond)->Iterations(3);
