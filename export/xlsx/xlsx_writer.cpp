// The XLSX workbook writer: sheet XML, cell forms, sheet names and the ZIP package.
#include "export/xlsx/xlsx_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <system_error>
#include <zip.h>

#include "core/base/ascii.h"
#include "core/base/hex.h"
#include "core/base/unicode.h"
#include "core/base/uuid.h"
#include "export/xlsx/libzip_library.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// Streams rows into one XML file per worksheet inside a temporary folder, then packs those files
// and the package's fixed parts into a ZIP archive. The calls run create, beginSheet, writeRow for
// each row, then finish; beginSheet closes the sheet before it, and writeRow opens a continuation
// sheet when the current one is full. Markup gathers in m_buffer, which goes to the open file past
// a threshold and at the end of the sheet. The order of m_sheets ties together file numbers,
// relationship ids and archive entries. The folder belongs to the writer and is removed with it.
constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view mainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view relationshipsNamespace = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view documentRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The code point starting at `at`, and its length; malformed bytes read as one byte.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at)
{
    auto b = std::uint8_t(text[at]);
    // The lead byte alone gives the length: 0xC3 means two bytes, 0xE2 three, 0xF0 four. Bytes
    // 0x80 to 0xBF also come out as two here, and the next test catches them.
    std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text, or a continuation byte in first place, returns
    // its raw value with length 1, so the read stays inside the text and the caller still moves
    // on.
    if (at + length > text.size() || (length > 1 && b < 0xC0))
        return {b, 1};
    // The mask strips the length bits from the lead byte, then each further byte adds six bits: C3
    // A9 gives 3, then 3 * 64 + 0x29 = 0xE9, an e with an acute accent.
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (std::uint8_t(text[at + i]) & 0x3F);
    return {c, length};
}

bool isUnicodeSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool edgeIsSpace(std::string_view text)
{
    if (text.empty())
        return false;
    if (isUnicodeSpace(decodeAt(text, 0).first))
        return true;
    std::size_t last = text.size() - 1;
    // Continuation bytes have the form 10xxxxxx, so this walks back to the lead byte of the last
    // character: a text ending in E2 80 83 is decoded from E2 and gives U+2003, a space.
    while (last > 0 && (std::uint8_t(text[last]) & 0xC0) == 0x80)
        --last;
    return isUnicodeSpace(decodeAt(text, last).first);
}

// Days from 1970-01-01 of a Gregorian date.
long daysFromCivil(long y, unsigned m, unsigned d)
{
    // The year is counted from March, January and February belonging to the year before, so that a
    // leap day is the last day of its year and shifts no other month.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so 399 is taken off a
    // negative year to round it down instead.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year, from 0: 1 March gives 0, and 1 January gives (153 * 10 + 2) / 5
    // = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves the origin to 1970-01-01. For that date itself the era is 4, yoe 369 and doe
    // 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + long(doe) - 719468;
}

bool isValidDate(long y, unsigned m, unsigned d)
{
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes the table below.
    if (m < 1 || m > 12 || d < 1)
        return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // 1900-02-29 fails, as 1900 divides by 100 but not by 400, while 2000-02-29 passes.
    return d <= lengths[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The value is written as it stands, so a caller must escape any that can hold markup, as finish
// does with sheet names.
std::string attribute(std::string_view name, std::string_view value)
{
    return " " + std::string(name) + "=\"" + std::string(value) + "\"";
}

} // namespace

std::string XLSXWriter::columnLetters(std::size_t column)
{
    std::string letters;
    while (column > 0) {
        // Columns count from 1 and the letters have no zero, so one is taken off before each
        // division: 28 becomes 27, which gives B and leaves 1, then 0, which gives A, for "AB".
        // Column 0 gives an empty text.
        --column;
        letters.insert(letters.begin(), char('A' + column % 26));
        column /= 26;
    }
    return letters;
}

// A spreadsheet keeps 15 significant digits; a number with more would come back altered, so
// writeRow stores it as text when this returns false.
bool XLSXWriter::isExcelNumber(std::string_view text)
{
    if (!isDecimalNumber(text))
        return false;
    // Exponent digits are not significant ones and are left out. With no exponent, find_first_of
    // returns npos and the whole text is taken.
    std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
    std::string digits;
    for (char c : mantissa)
        if (c >= '0' && c <= '9')
            digits.push_back(c);
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return true;
    auto last = digits.find_last_not_of('0');
    // Zeros at either end do not count: 0.00120 leaves the digits 000120, whose first and last
    // nonzero places are 3 and 4, so two significant digits.
    return last - first + 1 <= 15;
}

// Turns a date, with or without a time, into a day count and the index of a cell style. Whatever
// it turns down returns nullopt, and writeRow then writes the original text.
std::optional<XLSXWriter::Serial> XLSXWriter::excelSerial(std::string_view text)
{
    static const std::regex pattern(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?(\s*(?:Z|[+-]\d{2}(?::?\d{2})?))?$)");
    // The match holds iterators into the string it was run on, so this copy has to live as long as
    // the groups are read.
    std::string copy(text);
    std::smatch match;
    if (!std::regex_match(copy, match, pattern))
        return std::nullopt;
    // The pattern limits every group converted here and below to two or four digits, so stol and
    // stoul can neither fail nor overflow.
    long year = std::stol(match[1]);
    unsigned month = unsigned(std::stoul(match[2])), day = unsigned(std::stoul(match[3]));
    if (year < 1900 || !isValidDate(year, month, day))
        return std::nullopt;
    // A spreadsheet's date has no zone and shows whole seconds: a moment with a zone or a
    // fraction of a second stays its exact text instead of losing either.
    if (match[8].matched || (match[7].matched && match[7].str().find_first_not_of('0') != std::string::npos))
        return std::nullopt;
    // Counting from 1899-12-30 gives 61 for 1900-03-01, in step with spreadsheet serials from that
    // date on; 1970-01-01 becomes 25569.
    long dayNumber = daysFromCivil(year, month, day) - daysFromCivil(1899, 12, 30);
    if (!match[4].matched)
        return Serial{std::to_string(dayNumber), 1};
    // The time is a fraction of a day: 1970-01-01 12:00 has 43200 seconds, half of 86400, and
    // becomes 25569.5. Ten decimals keep steps of about nine microseconds, far finer than the
    // whole seconds shown.
    double seconds = std::stol(match[4]) * 3600.0 + std::stol(match[5]) * 60.0;
    if (match[6].matched)
        seconds += std::stol(match[6]);
    char serial[64];
    std::snprintf(serial, sizeof serial, "%.10f", double(dayNumber) + seconds / 86400.0);
    // snprintf follows the C locale unless the program changed it; a comma would break the cell.
    for (char *c = serial; *c; ++c)
        if (*c == ',')
            *c = '.';
    return Serial{serial, 2};
}

// Serves both element text and double-quoted attribute values, hence the escaped quote. It goes
// one code point at a time, so a multi-byte character is copied whole.
std::string XLSXWriter::escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [c, length] = decodeAt(text, i);
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // A raw carriage return would be read back as a line feed (XML folds CR LF into LF).
        case '\r': out += "&#13;"; break;
        // An underscore that would begin the format's own _xHHHH_ escape is escaped itself.
        case '_':
            // The text "_x0041_" would be read back as "A"; only its first underscore is replaced,
            // giving "_x005F_x0041_". The size test comes first because the other tests read up to
            // six bytes ahead.
            if (i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_' &&
                std::all_of(text.begin() + std::ptrdiff_t(i) + 2, text.begin() + std::ptrdiff_t(i) + 6,
                            [](char h) { return std::isxdigit(static_cast<unsigned char>(h)); }))
                out += "_x005F_";
            else
                out += '_';
            break;
        default:
            // A character XML cannot hold goes as the format's _xHHHH_ escape, which spreadsheet
            // programs read back as the character.
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0xFFFE || c == 0xFFFF) {
                char code[16];
                // The characters that get here are at most 0xFFFF, so four hex digits are enough:
                // 0x01 becomes _x0001_.
                std::snprintf(code, sizeof code, "_x%04X_", unsigned(c));
                out += code;
                break;
            }
            // A malformed byte is not valid XML text either: it is dropped.
            if (length == 1 && c >= 0x80)
                break;
            out.append(text.substr(i, length));
        }
        // The breaks above leave only the switch, so this step also runs for replaced and dropped
        // characters; a length of at least 1 makes the loop end.
        i += length;
    }
    return out;
}

Result<XLSXWriter> XLSXWriter::create(std::string destination)
{
    // The random part of the name gives each writer a folder of its own, so exports running
    // together do not mix their sheet files. The destination is not touched until finish.
    fs::path folder = fs::temp_directory_path() / ("pelmar-xlsx-" + Uuid::random().text());
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return unexpected(Error("Impossibile creare la cartella " + folder.string() + ".", error.message()));
    return XLSXWriter(std::move(destination), folder.string());
}

// The source's folder path is explicitly emptied, because a moved-from string may keep its value
// and the source's destructor would then delete the folder the new writer is using.
XLSXWriter::XLSXWriter(XLSXWriter &&other) noexcept
    : m_destination(std::move(other.m_destination)), m_workDirectory(std::exchange(other.m_workDirectory, {})),
      m_sheets(std::move(other.m_sheets)), m_current(std::move(other.m_current)), m_columns(std::move(other.m_columns)),
      m_baseName(std::move(other.m_baseName)), m_rowsInSheet(other.m_rowsInSheet), m_sheetPart(other.m_sheetPart),
      m_buffer(std::move(other.m_buffer)), m_truncatedCells(other.m_truncatedCells)
{
    // A moved-from optional still holds an object, so it is cleared to leave the source with no
    // open sheet.
    other.m_current.reset();
}

XLSXWriter::~XLSXWriter()
{
    // The open sheet file is let go before its folder is removed, since some systems refuse to
    // delete a file in use. The error_code overload reports failure without throwing, as a
    // destructor must not.
    m_current.reset();
    if (!m_workDirectory.empty()) {
        std::error_code ignored;
        fs::remove_all(m_workDirectory, ignored);
    }
}

std::vector<std::string> XLSXWriter::sheetNames() const
{
    std::vector<std::string> names;
    for (const auto &sheet : m_sheets)
        names.push_back(sheet.name);
    return names;
}

// Returns a name that spreadsheets accept and that no entry of m_sheets has yet, so it must run
// before the new sheet is added to the list.
std::string XLSXWriter::sheetName(std::string_view name) const
{
    std::string cleaned(name);
    for (char &c : cleaned)
        if (c == '[' || c == ']' || c == ':' || c == '*' || c == '?' || c == '/' || c == '\\')
            c = '_';
    // Spreadsheets refuse a name that begins or ends with an apostrophe, and "History", which
    // they keep for themselves.
    if (!cleaned.empty() && cleaned.front() == '\'')
        cleaned.front() = '_';
    if (!cleaned.empty() && cleaned.back() == '\'')
        cleaned.back() = '_';
    if (searchFolded(cleaned) == "history")
        cleaned += "_";
    if (cleaned.empty())
        cleaned = "Foglio";
    // Sheet names are limited to 31 characters. The cut comes before the search for duplicates,
    // since two long names may differ only past that point.
    const std::string base = graphemePrefix(cleaned, 31);
    // Folded as search folds (case and accents): a name the spreadsheet could take for another
    // one gets a number, never a clash.
    auto taken = [this](const std::string &candidate) {
        const std::string folded = searchFolded(candidate);
        for (const auto &sheet : m_sheets)
            if (searchFolded(sheet.name) == folded)
                return true;
        return false;
    };
    if (!taken(base))
        return base;
    for (int n = 2;; ++n) {
        std::string suffix = " " + std::to_string(n);
        // The base gives up room for the suffix: " 2" leaves it 29 characters and " 10" leaves 28.
        // A second sheet called Orders becomes "Orders 2". The list is finite, so a free number is
        // found.
        std::string candidate = graphemePrefix(base, 31 - suffix.size()) + suffix;
        if (!taken(candidate))
            return candidate;
    }
}

Result<void> XLSXWriter::openSheet(std::string_view name)
{
    // Files are numbered by place in the list, sheet1.xml being m_sheets[0]. finish counts the
    // same way, so entries must not be reordered or removed.
    std::string file = (fs::path(m_workDirectory) / ("sheet" + std::to_string(m_sheets.size() + 1) + ".xml")).string();
    auto part = OutputFile::create(file);
    if (!part)
        return unexpected(part.error());
    m_current.emplace(std::move(part).value());
    // The name is worked out before the entry is added, so a sheet is not compared with itself.
    m_sheets.push_back({sheetName(name), file});
    m_rowsInSheet = 0;
    m_buffer = std::string(declaration) + "<worksheet" + attribute("xmlns", mainNamespace) + ">";
    // Without columns, as in the empty workbook that finish makes, there is neither a frozen pane
    // nor a heading row. The format fixes the order: views, then columns, then sheet data.
    if (!m_columns.empty()) {
        m_buffer += "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" "
                    "activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews><cols>";
        for (std::size_t i = 0; i < m_columns.size(); ++i) {
            // The width follows the heading, not the data: 3 characters give 7, raised to 10; 20
            // give 24; 60 give 64, held to 50.
            std::size_t width = std::clamp<std::size_t>(graphemeCount(m_columns[i]) + 4, 10, 50);
            m_buffer += "<col" + attribute("min", std::to_string(i + 1)) + attribute("max", std::to_string(i + 1)) +
                        attribute("width", std::to_string(width) + ".0") + attribute("customWidth", "1") + "/>";
        }
        m_buffer += "</cols>";
    }
    m_buffer += "<sheetData>";
    // The heading takes row 1 but is not counted in m_rowsInSheet, which is why writeRow adds one
    // to its row numbers. Style 3 is the bold entry of styles.xml.
    if (!m_columns.empty()) {
        m_buffer += "<row r=\"1\">";
        for (std::size_t i = 0; i < m_columns.size(); ++i)
            m_buffer += "<c" + attribute("r", columnLetters(i + 1) + "1") + " t=\"inlineStr\" s=\"3\"><is><t>" +
                        escaped(m_columns[i]) + "</t></is></c>";
        m_buffer += "</row>";
    }
    return {};
}

Result<void> XLSXWriter::endSheet()
{
    // With no sheet open this succeeds and does nothing, so beginSheet can call it before the
    // first sheet and finish after the last.
    if (!m_current)
        return {};
    m_buffer += "</sheetData></worksheet>";
    if (auto written = flushBuffer(*m_current, m_buffer); !written)
        return written;
    auto closed = m_current->close();
    // Cleared even when closing failed, so the same sheet is not ended a second time; the error
    // still reaches the caller.
    m_current.reset();
    return closed;
}

Result<void> XLSXWriter::beginSheet(const std::string &name, std::vector<std::string> columns)
{
    if (auto ended = endSheet(); !ended)
        return ended;
    // The name is kept as requested, before sheetName adjusts it, because continuation sheets
    // build theirs from it. The columns are kept too, so that every continuation repeats the
    // heading.
    m_baseName = name;
    m_columns = std::move(columns);
    m_sheetPart = 1;
    return openSheet(name);
}

void XLSXWriter::appendTextCell(const std::string &reference, std::string_view text, bool cut)
{
    // The cut is made before escaping, so it cannot split an entity, and each shortened cell is
    // counted. Bytes arrive with cut false, already limited by writeRow, and do not add to that
    // count.
    if (cut) {
        if (auto end = graphemePrefixEnd(text, cellCharacters)) {
            text = text.substr(0, *end);
            ++m_truncatedCells;
        }
    }
    m_buffer += "<c r=\"" + reference + "\" t=\"inlineStr\"><is><t";
    // Without this attribute a reader may drop blanks at the ends of the text. The test looks at
    // the text after any cut, which can leave a space last.
    if (edgeIsSpace(text))
        m_buffer += " xml:space=\"preserve\"";
    m_buffer += ">" + escaped(text) + "</t></is></c>";
}

Result<void> XLSXWriter::writeRow(std::span<const DBValue> row)
{
    if (!m_current)
        return unexpected(Error("Nessun foglio aperto nella cartella di lavoro."));
    // Checked before a row is added, so a sheet that is exactly full gets a continuation only if
    // another row follows. The parts of Orders are named "Orders", "Orders (2)", "Orders (3)".
    if (m_rowsInSheet >= rowsPerSheet) {
        if (auto ended = endSheet(); !ended)
            return ended;
        ++m_sheetPart;
        if (auto opened = openSheet(m_baseName + " (" + std::to_string(m_sheetPart) + ")"); !opened)
            return opened;
    }
    ++m_rowsInSheet;
    // The first data row is number 2, below the heading.
    const std::string number = std::to_string(m_rowsInSheet + 1);
    m_buffer += "<row r=\"" + number + "\">";
    for (std::size_t i = 0; i < row.size(); ++i) {
        const DBValue &value = row[i];
        const std::string reference = columnLetters(i + 1) + number;
        switch (value.kind()) {
        // A null writes no cell at all. Every cell carries its own reference, such as C2, so the
        // gap does not move those after it.
        case DBValueKind::null: break;
        case DBValueKind::number:
            // Only text accepted by isExcelNumber goes into the value element, unescaped; any
            // other number keeps its exact digits as a text cell.
            if (isExcelNumber(value.payload()))
                m_buffer += "<c r=\"" + reference + "\"><v>" + std::string(value.payload()) + "</v></c>";
            else
                appendTextCell(reference, value.payload(), true);
            break;
        case DBValueKind::boolean:
            m_buffer += "<c r=\"" + reference + "\" t=\"b\"><v>" + (value.boolValue() ? "1" : "0") + "</v></c>";
            break;
        case DBValueKind::temporal:
            if (auto serial = excelSerial(value.payload()))
                m_buffer += "<c r=\"" + reference + "\" s=\"" + std::to_string(serial->style) + "\"><v>" +
                            serial->value + "</v></c>";
            else
                appendTextCell(reference, value.payload(), true);
            break;
        case DBValueKind::bytes: {
            auto bytes = value.bytesValue();
            // The limit is applied to the bytes before conversion, so a large value is not turned
            // into hex whole only to be cut.
            appendTextCell(reference, "0x" + hexString(bytes.first(std::min(bytes.size(), bytesPerCell))), false);
            break;
        }
        default: appendTextCell(reference, value.payload(), true);
        }
    }
    m_buffer += "</row>";
    // Checked after the whole row, so the buffer can pass the threshold by up to one row; this
    // keeps memory bounded however long the sheet is.
    if (m_buffer.size() > flushThreshold)
        return flushBuffer(*m_current, m_buffer);
    return {};
}

Result<void> XLSXWriter::finish()
{
    if (auto ended = endSheet(); !ended)
        return ended;
    // A workbook must hold at least one sheet, so an export that opened none gets an empty one.
    // The columns are cleared to leave it without a heading.
    if (m_sheets.empty()) {
        m_columns.clear();
        if (auto opened = openSheet("Foglio1"); !opened)
            return opened;
        if (auto ended = endSheet(); !ended)
            return ended;
    }
    std::error_code removeError;
    // The archive is opened below with ZIP_EXCL, which refuses an existing file. Removing a file
    // that is not there is no error, so a new destination passes. An error while ending the sheets
    // returns before this and leaves an earlier file in place.
    fs::remove(m_destination, removeError);
    if (removeError)
        return unexpected(Error("Impossibile sostituire il file " + m_destination + ".", removeError.message()));

    std::vector<std::pair<std::string, std::string>> parts;
    std::string types = std::string(declaration) +
                        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                        "<Default Extension=\"rels\" "
                        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                        "<Override PartName=\"/xl/workbook.xml\" "
                        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
                        "<Override PartName=\"/xl/styles.xml\" "
                        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
    // Each sheet needs its own entry, since the default for the xml extension says only that the
    // part is XML.
    for (std::size_t i = 1; i <= m_sheets.size(); ++i)
        types += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    types += "</Types>";
    parts.emplace_back("[Content_Types].xml", std::move(types));
    parts.emplace_back("_rels/.rels", std::string(declaration) + "<Relationships" +
                                          attribute("xmlns", relationshipsNamespace) + "><Relationship Id=\"rId1\"" +
                                          attribute("Type", std::string(documentRelationships) + "/officeDocument") +
                                          " Target=\"xl/workbook.xml\"/></Relationships>");
    std::string workbook = std::string(declaration) + "<workbook" + attribute("xmlns", mainNamespace) +
                           attribute("xmlns:r", documentRelationships) + "><sheets>";
    std::string relationships =
        std::string(declaration) + "<Relationships" + attribute("xmlns", relationshipsNamespace) + ">";
    // The r:id in the workbook and the Id in the relationships must match, as that pair leads from
    // a sheet's name to its file: the second sheet is rId2 in both and points to sheet2.xml.
    for (std::size_t i = 1; i <= m_sheets.size(); ++i) {
        workbook += "<sheet" + attribute("name", escaped(m_sheets[i - 1].name)) +
                    attribute("sheetId", std::to_string(i)) + attribute("r:id", "rId" + std::to_string(i)) + "/>";
        relationships += "<Relationship" + attribute("Id", "rId" + std::to_string(i)) +
                         attribute("Type", std::string(documentRelationships) + "/worksheet") +
                         attribute("Target", "worksheets/sheet" + std::to_string(i) + ".xml") + "/>";
    }
    workbook += "</sheets></workbook>";
    // Styles take the first id after the sheets, rId3 for two of them, so no id is used twice.
    relationships += "<Relationship" + attribute("Id", "rId" + std::to_string(m_sheets.size() + 1)) +
                     attribute("Type", std::string(documentRelationships) + "/styles") +
                     " Target=\"styles.xml\"/></Relationships>";
    parts.emplace_back("xl/workbook.xml", std::move(workbook));
    parts.emplace_back("xl/_rels/workbook.xml.rels", std::move(relationships));
    // Cells refer to the cellXfs entries by position: 0 plain, 1 date, 2 date and time through
    // format 164, 3 bold heading. A new style belongs at the end, with its count raised, or the
    // numbers used by excelSerial and openSheet would point elsewhere.
    parts.emplace_back(
        "xl/styles.xml",
        std::string(declaration) + "<styleSheet" + attribute("xmlns", mainNamespace) +
            "><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/></numFmts>"
            "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font><font><b/><sz val=\"11\"/>"
            "<name val=\"Calibri\"/></font></fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/>"
            "</fill><fill><patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border><left/>"
            "<right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" "
            "fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs><cellXfs count=\"4\"><xf numFmtId=\"0\" "
            "fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" "
            "borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/><xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" "
            "borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/><xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" "
            "borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></cellXfs><cellStyles count=\"1\"><cellStyle "
            "name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");

    const auto library = libzipLibrary();
    if (!library)
        return unexpected(Error("Impossibile creare il file " + m_destination + ".", library.error()));
    const LibzipLibrary &zip = **library;
    int openError = 0;
    zip_t *archive = zip.open(m_destination.c_str(), ZIP_CREATE | ZIP_EXCL, &openError);
    if (!archive) {
        zip_error_t error;
        // A failed open leaves no archive to ask, only a code, so a temporary error object
        // supplies the message. It is read before error_fini, which releases what the object
        // holds.
        zip.error_init_with_code(&error, openError);
        Error failure("Impossibile creare il file " + m_destination + ".", zip.error_strerror(&error));
        zip.error_fini(&error);
        return unexpected(failure);
    }
    // The message is read before discard frees the archive. Discarding drops the pending changes,
    // and whatever exists at the destination is then removed, so a failure leaves no partial
    // workbook.
    auto archiveFailure = [&](const std::string &what) {
        Error failure("Impossibile scrivere il file " + m_destination + ".", what + ": " + zip.strerror(archive));
        zip.discard(archive);
        std::error_code ignored;
        fs::remove(m_destination, ignored);
        return unexpected(failure);
    };
    auto add = [&](const std::string &name, zip_source_t *source) -> bool {
        // Creating the source failed; the archive was passed to that call, so archiveFailure finds
        // the reason there.
        if (!source)
            return false;
        zip_int64_t index = zip.file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // file_add takes over the source only when it succeeds; after a failure it is still
            // ours to free.
            zip.source_free(source);
            return false;
        }
        // The fastest deflate level: libzip's default is the best (and slowest) one, which on a
        // million rows costs three to four times as long for a file a fifth smaller.
        return zip.set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 1) == 0;
    };
    // The in-memory parts stay alive in `parts` until zip_close has read them.
    for (const auto &[name, content] : parts)
        if (!add(name, zip.source_buffer(archive, content.data(), content.size(), 0)))
            return archiveFailure(name);
    for (std::size_t i = 0; i < m_sheets.size(); ++i) {
        std::string name = "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml";
        // Start 0 and length -1 mean the whole file. libzip reads it while closing the archive, so
        // the working folder has to exist until then.
        if (!add(name, zip.source_file(archive, m_sheets[i].file.c_str(), 0, -1)))
            return archiveFailure(name);
    }
    // The archive is compressed and written here, so errors such as a full disk appear now. A
    // failed close leaves the archive open, which is why archiveFailure can still read its message
    // and discard it.
    if (zip.close(archive) != 0)
        return archiveFailure("zip");
    return {};
}

} // namespace pelmar
