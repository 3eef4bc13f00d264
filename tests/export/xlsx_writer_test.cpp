// The XLSX workbook writer: cell forms, names, limits and the package, checked by unzipping the
// workbook with Python's zipfile and reading its XML with ElementTree; and a workbook of a real
// PostgreSQL table made by the table exporter.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "export/table/table_exporter.h"
#include "export/xlsx/xlsx_writer.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/export/export_test_support.h"

using namespace pelmar;
using namespace pelmar::test;
namespace fs = std::filesystem;

namespace {

// {"entries": [...], "sheets": [{"name", "cols": [...], "rows": [[{"r","t","s","v"}]]}]} as an
// independent reader sees the package.
nlohmann::json readWorkbook(const fs::path &path)
{
    // The script checks each entry's CRC, follows the relationship ids from the workbook to its
    // sheets, and prints one JSON object. A cell's value comes from its v element, else from its
    // inline text, else it is null. An attribute the cell lacks also comes out as null, which lets
    // the tests assert that it is absent.
    static const char *script = R"PY(
import json, sys, zipfile, xml.etree.ElementTree as ET
ns = {'m': 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'}
rel = '{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id'
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
out = {'entries': z.namelist(), 'compressed': all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()), 'sheets': []}
rels = {r.get('Id'): r.get('Target') for r in ET.fromstring(z.read('xl/_rels/workbook.xml.rels'))}
ET.fromstring(z.read('[Content_Types].xml')); ET.fromstring(z.read('xl/styles.xml'))
for s in ET.fromstring(z.read('xl/workbook.xml')).find('m:sheets', ns):
    root = ET.fromstring(z.read('xl/' + rels[s.get(rel)]))
    cols = [c.get('width') for c in root.iter('{%s}col' % ns['m'])]
    rows = []
    for row in root.find('m:sheetData', ns):
        cells = []
        for c in row:
            v = c.find('m:v', ns)
            t = c.find('m:is/m:t', ns)
            cells.append({'r': c.get('r'), 't': c.get('t'), 's': c.get('s'),
                          'v': v.text if v is not None else (t.text or '') if t is not None else None,
                          'space': t.get('{http://www.w3.org/XML/1998/namespace}space') if t is not None else None})
        rows.append({'r': row.get('r'), 'cells': cells})
    out['sheets'].append({'name': s.get('name'), 'cols': cols, 'rows': rows})
print(json.dumps(out))
)PY";
    fs::path scriptFile = path.parent_path() / "read.py";
    {
        // The unnamed stream is destroyed at the end of the statement, so the script is flushed
        // and closed before Python opens it.
        std::ofstream(scriptFile) << script;
    }
    // With stderr merged in, a failed assert or a traceback becomes part of the output. That text
    // is not JSON, so the check below fails and prints it.
    const std::string out = runCommand("python3 '" + scriptFile.string() + "' '" + path.string() + "' 2>&1").text;
    // With exceptions off, bad input gives a discarded value instead of a throw. Callers therefore
    // assert is_object() before they index the result.
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out.substr(0, 2000);
    return parsed;
}

} // namespace

TEST(XLSXWriter, NumbersDatesLettersAndEscapes)
{
    // Column letters have no zero digit: 26 is Z and 27 starts again at AA. ZZ is 26 * 26 + 26 =
    // 702, so 703 is the first with three letters.
    for (auto [column, letters] :
         std::vector<std::pair<std::size_t, std::string>>{{1, "A"}, {26, "Z"}, {27, "AA"}, {702, "ZZ"}, {703, "AAA"}})
        EXPECT_EQ(XLSXWriter::columnLetters(column), letters);
    // What counts is at most 15 significant digits, not the length of the text. A 1 followed by
    // zeros has one significant digit, as has 0.000000000000000001, and 123456789012345 has
    // exactly 15.
    for (std::string number : {"-12.50", "1e5", "1000000000000000000000", "0.000000000000000001", "123456789012345"})
        EXPECT_TRUE(XLSXWriter::isExcelNumber(number)) << number;
    // The first five are refused for their form, the others for their digits: 1234567890123456 and
    // 1.234567890123456 both have 16, one more than a spreadsheet's number keeps.
    for (std::string text :
         {"1.", ".5", "+1", "0x1F", "NaN", "1234567890123456", "12345678901234567890", "1.234567890123456"})
        EXPECT_FALSE(XLSXWriter::isExcelNumber(text)) << text;
    // An empty serial means the value stays text, and its style is then not compared. In these
    // cases style 1 goes with a plain date and style 2 with a date and time.
    struct DateCase {
        std::string text;
        std::optional<std::string> serial;
        int style;
    };
    // A serial counts days from 1899-12-30, so 1900-01-01 is 2 and 2024-03-01 is 45352. The time
    // is a fraction of the day: 12:00 adds 0.5 and 06:00 adds 0.25. 1899-12-31 is refused although
    // the count would give 1, and 2024-02-30 because the calendar has no such day.
    const std::vector<DateCase> dates = {
        {"2024-03-01", "45352", 1},
        {"2024-03-01 12:00:00", "45352.5000000000", 2},
        {"2024-03-01T06:00", "45352.2500000000", 2},
        {"2024-03-01 06:00:00.000", "45352.2500000000", 2},
        {"1900-01-01", "2", 1},
        // A zone or a fraction of a second a spreadsheet's date cannot hold: the exact text stays.
        {"2024-03-01T06:00+02:00", std::nullopt, 0},
        {"2024-03-01 06:00:00Z", std::nullopt, 0},
        {"2024-03-01 10:30:00.123456 +02", std::nullopt, 0},
        {"2024-03-01 10:30:00.000001", std::nullopt, 0},
        {"2024-03-01 10:30:00.123456789 +02:00", std::nullopt, 0},
        {"1899-12-31", std::nullopt, 0},
        {"10:30:00", std::nullopt, 0},
        {"2024-02-30", std::nullopt, 0},
        {"2024-03-01 garbage", std::nullopt, 0},
    };
    for (const auto &d : dates) {
        auto serial = XLSXWriter::excelSerial(d.text);
        // This has to stop the test on a mismatch, since the block below reads both optionals once
        // the first holds a value.
        ASSERT_EQ(serial.has_value(), d.serial.has_value()) << d.text;
        if (serial) {
            EXPECT_EQ(serial->value, *d.serial) << d.text;
            EXPECT_EQ(serial->style, d.style) << d.text;
        }
    }
    // Characters XML cannot hold go as _xHHHH_ and a text that reads as that escape keeps its
    // underscore as _x005F_, so that a reader gets every character back.
    EXPECT_EQ(XLSXWriter::escaped("<a & \"b\"> 'c'\t\n\r\x01\x1f\xEF\xBF\xBE ok"),
              "&lt;a &amp; &quot;b&quot;&gt; 'c'\t\n&#13;_x0001__x001F__xFFFE_ ok");
    // _x0041_ has four hex digits and would be read as the letter A, so its first underscore is
    // escaped. _x12_ has only two and a_b none, so both stay as they are.
    EXPECT_EQ(XLSXWriter::escaped("ctrl \x01\x08 end _x0041_ _x12_ a_b"),
              "ctrl _x0001__x0008_ end _x005F_x0041_ _x12_ a_b");
}

TEST(XLSXWriter, WorkbookReadsBackWithAnIndependentReader)
{
    auto path = scratchFile("book.xlsx");
    {
        // The target already holds bytes that are no ZIP archive. The workbook must replace them
        // entirely to be read back below.
        std::ofstream(path) << "an old file";
    }
    auto workFolders = [] {
        std::set<std::string> folders;
        for (const auto &entry : fs::directory_iterator(fs::temp_directory_path()))
            if (entry.path().filename().string().starts_with("pelmar-xlsx-") && entry.is_directory())
                folders.insert(entry.path().string());
        return folders;
    };
    // Taken before the writer exists, so that work folders already in the system's temporary
    // folder are not counted as this writer's.
    const std::set<std::string> before = workFolders();
    std::set<std::string> made;
    {
        // The block bounds the writer's life: its work folder must still be there after finish()
        // and be gone once the writer is destroyed.
        auto writer = XLSXWriter::create(path.string());
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->beginSheet("Clienti", {"id", "a name of ten", std::string(60, 'w'), " lead"}));
        // Seven values under four headers: a row may be longer than the header. The NULL in second
        // place checks that later cells keep their own column letters.
        std::vector<DBValue> row = {DBValue::number("-12.50"),          DBValue::null(),
                                    DBValue::text(" spaced\n"),         DBValue::boolean(true),
                                    DBValue::temporal("2024-03-01"),    DBValue::text("a<b&c"),
                                    DBValue::number("1234567890123456")};
        ASSERT_TRUE(writer->writeRow(row));
        // The first text is exactly at the 32767 characters a cell can hold, the second is one
        // over. Only the second counts as truncated; the shortened bytes value does not.
        std::vector<DBValue> texts = {DBValue::text(std::string(32767, 'x')), DBValue::text(std::string(32768, 'y')),
                                      DBValue::bytes(std::string(20000, '\xab')), DBValue::boolean(false)};
        ASSERT_TRUE(writer->writeRow(texts));
        // Sheet names must differ by more than case, so "clienti" collides with "Clienti" and
        // becomes "clienti 2", then "clienti 3".
        ASSERT_TRUE(writer->beginSheet("clienti", {"x"}));
        ASSERT_TRUE(writer->beginSheet("clienti", {"x"}));
        ASSERT_TRUE(writer->beginSheet("a/b:c", {}));
        // A sheet name holds at most 31 characters, so the 40 are cut to 31.
        ASSERT_TRUE(writer->beginSheet(std::string(40, 'n'), {"x"}));
        ASSERT_TRUE(writer->finish());
        EXPECT_EQ(writer->truncatedCells(), 1);
        // Looking for sheet5.xml tells this writer's folder from one that another process makes in
        // the meantime, unless that one has five sheets too.
        for (const auto &folder : workFolders())
            if (!before.count(folder) && fs::exists(fs::path(folder) / "sheet5.xml"))
                made.insert(folder);
        EXPECT_EQ(made.size(), 1u);
    }
    for (const auto &folder : made)
        EXPECT_FALSE(fs::exists(folder)) << "the work folder goes with the writer";

    auto book = readWorkbook(path);
    ASSERT_TRUE(book.is_object());
    // JSON arrays compare in order, so this fixes the sequence of the entries as well as their
    // names.
    EXPECT_EQ(book["entries"],
              (nlohmann::json{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                              "xl/styles.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                              "xl/worksheets/sheet3.xml", "xl/worksheets/sheet4.xml", "xl/worksheets/sheet5.xml"}));
    EXPECT_TRUE(book["compressed"].get<bool>());
    std::vector<std::string> names;
    for (const auto &sheet : book["sheets"])
        names.push_back(sheet["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Clienti", "clienti 2", "clienti 3", "a_b_c", std::string(31, 'n')}));
    const auto &first = book["sheets"][0];
    // The widths follow the header's length between two bounds: 2 and 5 characters both give 10.0,
    // 13 give 17.0, and 60 are held at 50.0.
    EXPECT_EQ(first["cols"], (nlohmann::json{"10.0", "17.0", "50.0", "10.0"}));
    const auto &header = first["rows"][0]["cells"];
    EXPECT_EQ(header[3]["v"], " lead");
    EXPECT_TRUE(header[3]["space"].is_null());
    EXPECT_EQ(header[2]["v"], std::string(60, 'w'));
    const auto &cells = first["rows"][1]["cells"];
    // Seven values less the NULL. From here an index is one behind the column: cells[1] is C2,
    // because B2 is missing.
    ASSERT_EQ(cells.size(), 6u) << "the NULL leaves its cell out";
    // A plain number carries neither a type nor a style, and its text is kept as given: the final
    // zero of -12.50 is still there.
    EXPECT_EQ(cells[0],
              (nlohmann::json{{"r", "A2"}, {"t", nullptr}, {"s", nullptr}, {"v", "-12.50"}, {"space", nullptr}}));
    EXPECT_EQ(cells[1]["r"], "C2");
    EXPECT_EQ(cells[1]["v"], " spaced\n");
    EXPECT_EQ(cells[1]["space"], "preserve");
    EXPECT_EQ(cells[2]["t"], "b");
    EXPECT_EQ(cells[2]["v"], "1");
    EXPECT_EQ(cells[3]["s"], "1");
    EXPECT_EQ(cells[3]["v"], "45352");
    EXPECT_EQ(cells[4]["v"], "a<b&c");
    // With 16 significant digits the number goes in as text, which keeps its last digit.
    EXPECT_EQ(cells[5]["t"], "inlineStr");
    EXPECT_EQ(cells[5]["v"], "1234567890123456");
    const auto &limits = first["rows"][2]["cells"];
    EXPECT_EQ(limits[0]["v"].get<std::string>().size(), 32767u);
    EXPECT_EQ(limits[1]["v"].get<std::string>().size(), 32767u);
    // Bytes are written as 0x and two hex digits each. All 20000 would take 40002 characters, over
    // the cell's limit, so the first 16000 are kept: 32002 characters.
    std::string hex = "0x";
    for (int i = 0; i < 16000; ++i)
        hex += "ab";
    EXPECT_EQ(limits[2]["v"].get<std::string>(), hex);
    EXPECT_EQ(limits[3]["v"], "0");
    EXPECT_TRUE(book["sheets"][3]["rows"].empty()) << "a sheet without columns has no header row";

    // A workbook needs at least one sheet, so finishing without any beginSheet still yields one
    // with a default name.
    auto empty = scratchFile("empty.xlsx");
    {
        auto writer = XLSXWriter::create(empty.string());
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->finish());
    }
    auto emptyBook = readWorkbook(empty);
    ASSERT_EQ(emptyBook["sheets"].size(), 1u);
    EXPECT_EQ(emptyBook["sheets"][0]["name"], "Foglio1");
}

// A text's CR LF reads back as CR LF (an XML reader folds a raw one into LF), and names that
// spreadsheets refuse (an apostrophe at either end, "History") become names they take.
TEST(XLSXWriter, LineBreaksAndSheetNamesSurviveSpreadsheets)
{
    auto path = scratchFile("rules.xlsx");
    {
        auto writer = XLSXWriter::create(path.string());
        ASSERT_TRUE(writer);
        // Only an apostrophe at an end is replaced; the one inside "it's" is allowed and must
        // stay.
        for (const char *name : {"'quoted'", "History", "it's"}) {
            ASSERT_TRUE(writer->beginSheet(name, {"note"}));
            // The text has a CR LF pair and a lone CR, so neither may be folded into LF on the way
            // back.
            std::vector<DBValue> row = {DBValue::text("first\r\nsecond\rthird")};
            ASSERT_TRUE(writer->writeRow(row));
        }
        ASSERT_TRUE(writer->finish());
    }
    auto book = readWorkbook(path);
    ASSERT_TRUE(book.is_object());
    std::vector<std::string> names;
    for (const auto &sheet : book["sheets"]) {
        names.push_back(sheet["name"]);
        EXPECT_EQ(sheet["rows"][1]["cells"][0]["v"], "first\r\nsecond\rthird") << sheet["name"];
    }
    EXPECT_EQ(names, (std::vector<std::string>{"_quoted_", "History_", "it's"}));
}

// A real table through the exporter: every value reads back from the workbook's XML.
TEST(XLSXWriter, ExportsARealTable)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto session = openSuperuser();
    ASSERT_TRUE(session);
    const std::string schema = uniqueName("xlsx");
    ASSERT_TRUE(session->execute("CREATE SCHEMA " + schema, std::nullopt));
    ASSERT_TRUE(session->execute("CREATE TABLE " + schema +
                                     ".ordini (id int PRIMARY KEY, n numeric, t text, "
                                     "d date, at timestamp, ok boolean)",
                                 std::nullopt));
    // For id 2 this gives 0.5, 't2', 2024-01-03, 2024-01-03 06:00 and false, the values checked
    // below. Odd ids get a NULL text.
    ASSERT_TRUE(session->execute("INSERT INTO " + schema +
                                     ".ordini SELECT g, g / 4.0, CASE WHEN g % 2 = 0 THEN "
                                     "'t' || g END, date '2024-01-01' + g, timestamp '2024-01-01 06:00' + g * "
                                     "interval '1 day', g % 3 = 0 FROM generate_series(1, 2500) g",
                                 std::nullopt));
    auto path = scratchFile("ordini.xlsx");
    ExportProgress progress;
    auto summary = TableExporter(*session).exportTables({DBObjectRef{schema, "ordini"}}, path.string(),
                                                        ExportOptions{ExportFormat::xlsx}, progress);
    ASSERT_TRUE(summary) << errorMessage(summary.error());
    EXPECT_EQ(summary->rows, 2500);
    EXPECT_EQ(summary->files, std::vector<std::string>{path.string()});
    auto book = readWorkbook(path);
    ASSERT_EQ(book["sheets"].size(), 1u);
    const auto &rows = book["sheets"][0]["rows"];
    // 2500 rows and the header. rows[0] is the header, so the row of id n is rows[n].
    ASSERT_EQ(rows.size(), 2501u);
    const auto &row = rows[2]["cells"]; // id 2
    EXPECT_EQ(row[0]["v"], "2");
    EXPECT_EQ(row[1]["v"], "0.50000000000000000000");
    EXPECT_TRUE(row[1]["t"].is_null()) << "trailing zeros are not significant digits";
    EXPECT_EQ(row[2]["v"], "t2");
    // 2024-01-01 is 45292, and two days later is 45294. The timestamp in the next cell adds 0.25
    // for 06:00.
    EXPECT_EQ(row[3]["v"], "45294");
    EXPECT_EQ(row[4]["v"], "45294.2500000000");
    EXPECT_EQ(row[5]["v"], "0");
    EXPECT_EQ(rows[1]["cells"].size(), 5u) << "id 1 has a NULL text";
    (void)session->execute("DROP SCHEMA " + schema + " CASCADE", std::nullopt);
}
