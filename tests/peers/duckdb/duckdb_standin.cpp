// A small duckdb program for the tests, on the real DuckDB library: the surface the executor
// reads and nothing more. "-version" prints "v<version> <build>"; otherwise the options
// -readonly, -json and -bail come before the database file, statements are read from standard
// input, every result with rows is printed as one JSON array of objects, written as its rows come,
// errors go to standard error as "Error: <text>" and make the exit status 1 (at once with -bail).
// Nested values (lists, arrays, structs, maps) are printed as JSON arrays and objects, a
// TIMESTAMPTZ as its UTC text with "+00", as the real program prints them in JSON mode.
#include <duckdb.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Runs the SQL statements read from standard input on one DuckDB connection and prints their rows
// as JSON. The entry point parses the options, opens the database and executes the statements in
// order, handing each successful result to a printer that fetches it chunk by chunk. The printer
// walks rows and columns and calls a recursive value writer, which picks the text by logical type
// and calls itself for nested children. The writers append to a string owned by their caller, and
// that buffer reaches standard output once per chunk. Failures go to standard error and turn the
// exit status to 1.
void writeJSONString(std::string &out, const char *text)
{
    out.push_back('"');
    // Read as unsigned so that UTF-8 bytes from 0x80 up don't turn negative and fall under the
    // 0x20 test below; they pass through unchanged. The loop stops at the first zero byte, so
    // callers must hand in terminated text.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", *p);
                out += escape;
            } else {
                out.push_back(char(*p));
            }
        }
    }
    out.push_back('"');
}

// Microseconds since 1970 in UTC as "YYYY-MM-DD HH:MM:SS[.ffffff]+00".
std::string timestampTZText(std::int64_t micros)
{
    // The library splits the count into calendar date and time of day, so no local time zone comes
    // into play and the fixed "+00" holds.
    const duckdb_timestamp_struct parts = duckdb_from_timestamp(duckdb_timestamp{micros});
    char text[64];
    int length = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.date.year, parts.date.month,
                               parts.date.day, parts.time.hour, parts.time.min, parts.time.sec);
    // The fraction is left out for whole seconds and otherwise padded to six digits: 1500000 gives
    // "1970-01-01 00:00:01.500000+00", while 0 gives "1970-01-01 00:00:00+00".
    if (parts.time.micros != 0)
        length += std::snprintf(text + length, sizeof text - std::size_t(length), ".%06d", parts.time.micros);
    return std::string(text, std::size_t(length)) + "+00";
}

// Uses to_chars, which ignores the locale and gives a floating-point value the shortest text that
// reads back as the same number. It needs a type that to_chars accepts, and a double must be
// finite, since "inf" and "nan" are not JSON numbers; writeValue sorts those out first.
template <class Number> void writeNumber(std::string &out, Number value)
{
    char text[64];
    // No terminator is written, so the text is appended by its end pointer. The 64 bytes are
    // ample: a 64-bit integer needs at most 20 characters and a shortest double about 24.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

// The library's own text of a value (its cast to VARCHAR), as a JSON string or, for a number,
// as the number.
void writeLibraryText(std::string &out, duckdb_value value, bool number)
{
    char *text = duckdb_get_varchar(value);
    if (number && text)
        out += text;
    else
        writeJSONString(out, text ? text : "?");
    // The text is allocated by the library and must go back through its own free function.
    duckdb_free(text);
    duckdb_destroy_value(&value);
}

// One value of a vector as JSON, nested values as JSON arrays and objects.
void writeValue(std::string &out, duckdb_vector vector, duckdb_logical_type type, idx_t row)
{
    // A null mask means that the vector holds no NULLs at all. The test comes before the data is
    // read because the slot of a NULL row has no meaningful content.
    const std::uint64_t *validity = duckdb_vector_get_validity(vector);
    if (validity && !duckdb_validity_row_is_valid(const_cast<std::uint64_t *>(validity), row)) {
        out += "null";
        return;
    }
    void *data = duckdb_vector_get_data(vector);
    switch (duckdb_get_type_id(type)) {
    case DUCKDB_TYPE_BOOLEAN: out += static_cast<bool *>(data)[row] ? "true" : "false"; break;
    case DUCKDB_TYPE_TINYINT: writeNumber(out, int(static_cast<std::int8_t *>(data)[row])); break;
    case DUCKDB_TYPE_SMALLINT: writeNumber(out, static_cast<std::int16_t *>(data)[row]); break;
    case DUCKDB_TYPE_INTEGER: writeNumber(out, static_cast<std::int32_t *>(data)[row]); break;
    case DUCKDB_TYPE_BIGINT: writeNumber(out, static_cast<std::int64_t *>(data)[row]); break;
    case DUCKDB_TYPE_UTINYINT: writeNumber(out, unsigned(static_cast<std::uint8_t *>(data)[row])); break;
    case DUCKDB_TYPE_USMALLINT: writeNumber(out, static_cast<std::uint16_t *>(data)[row]); break;
    case DUCKDB_TYPE_UINTEGER: writeNumber(out, static_cast<std::uint32_t *>(data)[row]); break;
    case DUCKDB_TYPE_UBIGINT: writeNumber(out, static_cast<std::uint64_t *>(data)[row]); break;
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE: {
        // A FLOAT is widened before it is printed, so it shows the digits of the double: 0.1
        // stored as FLOAT comes out as 0.10000000149011612.
        const double value = duckdb_get_type_id(type) == DUCKDB_TYPE_FLOAT ? double(static_cast<float *>(data)[row])
                                                                           : static_cast<double *>(data)[row];
        // Negative zero compares equal to 0, so only the sign bit tells it apart. Infinities and
        // NaN have no JSON number form and are written as strings.
        if (value == 0 && std::signbit(value))
            out += "-0.0";
        else if (std::isfinite(value))
            writeNumber(out, value);
        else
            writeJSONString(out, std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf");
        break;
    }
    case DUCKDB_TYPE_VARCHAR: {
        // The address of the element is needed, not a copy: short strings are stored inside the
        // element itself, and the data pointer would then point into the copy. The text has no
        // terminator, so the std::string adds the one that writeJSONString stops at.
        duckdb_string_t *text = static_cast<duckdb_string_t *>(data) + row;
        writeJSONString(out, std::string(duckdb_string_t_data(text), duckdb_string_t_length(*text)).c_str());
        break;
    }
    case DUCKDB_TYPE_TIMESTAMP_TZ:
        writeJSONString(out, timestampTZText(static_cast<std::int64_t *>(data)[row]).c_str());
        break;
    // A decimal is stored as an integer scaled by a power of ten, in the narrowest width that fits
    // its declared precision. The digits are taken from that integer and the point is put in as
    // text, so no precision is lost through a double.
    case DUCKDB_TYPE_DECIMAL: {
        std::string digits;
        switch (duckdb_decimal_internal_type(type)) {
        case DUCKDB_TYPE_SMALLINT: digits = std::to_string(static_cast<std::int16_t *>(data)[row]); break;
        case DUCKDB_TYPE_INTEGER: digits = std::to_string(static_cast<std::int32_t *>(data)[row]); break;
        case DUCKDB_TYPE_BIGINT: digits = std::to_string(static_cast<std::int64_t *>(data)[row]); break;
        default: {
            // The widest decimals use 128 bits, which std::to_string can't take, so the library
            // formats the unscaled integer.
            duckdb_value wide = duckdb_create_hugeint(static_cast<duckdb_hugeint *>(data)[row]);
            char *text = duckdb_get_varchar(wide);
            digits = text ? text : "0";
            duckdb_free(text);
            duckdb_destroy_value(&wide);
        }
        }
        // The sign is taken off first so that the zero padding counts digits only, and put back at
        // the end.
        const bool negative = digits.starts_with('-');
        if (negative)
            digits.erase(0, 1);
        const std::size_t scale = duckdb_decimal_scale(type);
        if (scale > 0) {
            // Pads until one digit is left before the point. With scale 2, a stored -5 becomes
            // "5", then "005", then "0.05" and finally "-0.05"; 1234 needs no padding and becomes
            // "12.34".
            if (digits.size() <= scale)
                digits.insert(0, scale + 1 - digits.size(), '0');
            digits.insert(digits.size() - scale, 1, '.');
        }
        out += (negative ? "-" : "") + digits;
        break;
    }
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_MAP: {
        // The lists of all rows share one child vector, and the entry says which slice belongs to
        // this row: offset 3 and length 2 read child rows 3 and 4. An empty list has length 0 and
        // gives [] or, for a map, {}.
        const duckdb_list_entry entry = static_cast<duckdb_list_entry *>(data)[row];
        duckdb_vector child = duckdb_list_vector_get_child(vector);
        duckdb_logical_type childType = duckdb_vector_get_column_type(child);
        const bool map = duckdb_get_type_id(type) == DUCKDB_TYPE_MAP;
        out.push_back(map ? '{' : '[');
        for (idx_t i = 0; i < entry.length; ++i) {
            if (i > 0)
                out.push_back(',');
            if (!map) {
                writeValue(out, child, childType, entry.offset + i);
                continue;
            }
            // A map's entries are key/value structs; its keys are written as JSON names.
            duckdb_logical_type keyType = duckdb_struct_type_child_type(childType, 0);
            duckdb_logical_type valueType = duckdb_struct_type_child_type(childType, 1);
            std::string key;
            // The key is written to a string of its own because JSON wants names quoted whatever
            // the key type is. An integer key 7 arrives as 7 and is wrapped to "7", while a
            // VARCHAR key already starts with a quote and is left as it is.
            writeValue(key, duckdb_struct_vector_get_child(child, 0), keyType, entry.offset + i);
            if (key.empty() || key[0] != '"')
                key = "\"" + key + "\"";
            out += key + ":";
            writeValue(out, duckdb_struct_vector_get_child(child, 1), valueType, entry.offset + i);
            duckdb_destroy_logical_type(&keyType);
            duckdb_destroy_logical_type(&valueType);
        }
        out.push_back(map ? '}' : ']');
        duckdb_destroy_logical_type(&childType);
        break;
    }
    case DUCKDB_TYPE_ARRAY: {
        // An array has no entry per row, since its length is part of the type. The children lie
        // back to back, so with size 3 row 2 starts at child row 6.
        const idx_t size = duckdb_array_type_array_size(type);
        duckdb_vector child = duckdb_array_vector_get_child(vector);
        duckdb_logical_type childType = duckdb_array_type_child_type(type);
        out.push_back('[');
        for (idx_t i = 0; i < size; ++i) {
            if (i > 0)
                out.push_back(',');
            writeValue(out, child, childType, row * size + i);
        }
        out.push_back(']');
        duckdb_destroy_logical_type(&childType);
        break;
    }
    case DUCKDB_TYPE_STRUCT: {
        out.push_back('{');
        // Each field has its own child vector, aligned with the parent, so the same `row` is used
        // for all of them. The field names come from the type, as library allocations that must be
        // freed.
        const idx_t count = duckdb_struct_type_child_count(type);
        for (idx_t i = 0; i < count; ++i) {
            if (i > 0)
                out.push_back(',');
            char *name = duckdb_struct_type_child_name(type, i);
            writeJSONString(out, name);
            duckdb_free(name);
            out.push_back(':');
            duckdb_logical_type childType = duckdb_struct_type_child_type(type, i);
            writeValue(out, duckdb_struct_vector_get_child(vector, i), childType, row);
            duckdb_destroy_logical_type(&childType);
        }
        out.push_back('}');
        break;
    }
    case DUCKDB_TYPE_DATE:
        writeLibraryText(out, duckdb_create_date(static_cast<duckdb_date *>(data)[row]), false);
        break;
    case DUCKDB_TYPE_TIME:
        writeLibraryText(out, duckdb_create_time(static_cast<duckdb_time *>(data)[row]), false);
        break;
    case DUCKDB_TYPE_TIMESTAMP:
        writeLibraryText(out, duckdb_create_timestamp(static_cast<duckdb_timestamp *>(data)[row]), false);
        break;
    case DUCKDB_TYPE_INTERVAL:
        writeLibraryText(out, duckdb_create_interval(static_cast<duckdb_interval *>(data)[row]), false);
        break;
    case DUCKDB_TYPE_HUGEINT:
        writeLibraryText(out, duckdb_create_hugeint(static_cast<duckdb_hugeint *>(data)[row]), true);
        break;
    case DUCKDB_TYPE_UHUGEINT:
        writeLibraryText(out, duckdb_create_uhugeint(static_cast<duckdb_uhugeint *>(data)[row]), true);
        break;
    case DUCKDB_TYPE_UUID: {
        // Kept as a signed 128-bit number with its top bit flipped.
        const duckdb_hugeint stored = static_cast<duckdb_hugeint *>(data)[row];
        // The upper half is made unsigned before the flip, so the operation works on plain bits: a
        // stored upper half of 0 becomes 0x8000000000000000.
        const duckdb_uhugeint uuid{stored.lower, std::uint64_t(stored.upper) ^ (std::uint64_t(1) << 63)};
        writeLibraryText(out, duckdb_create_uuid(uuid), false);
        break;
    }
    case DUCKDB_TYPE_BLOB: {
        duckdb_string_t *bytes = static_cast<duckdb_string_t *>(data) + row;
        writeLibraryText(out,
                         duckdb_create_blob(reinterpret_cast<const std::uint8_t *>(duckdb_string_t_data(bytes)),
                                            duckdb_string_t_length(*bytes)),
                         false);
        break;
    }
    // A type without a case above still gives valid JSON instead of breaking the array.
    default: writeJSONString(out, "?"); break;
    }
}

// Chunk by chunk as the query yields them, each written out before the next is fetched, as the
// real program writes a large answer while it runs.
void printRows(duckdb_result &result)
{
    const idx_t columns = duckdb_column_count(&result);
    std::string out;
    bool first = true;
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
        const idx_t size = duckdb_data_chunk_get_size(chunk);
        for (idx_t row = 0; row < size; ++row) {
            // Opens the array at the first row and puts the separator before later ones, also
            // across chunks. Two rows of a column a give [{"a":1},{"a":2}] with a line break after
            // the comma.
            out += first ? "[{" : ",\n{";
            first = false;
            for (idx_t column = 0; column < columns; ++column) {
                if (column > 0)
                    out.push_back(',');
                writeJSONString(out, duckdb_column_name(&result, column));
                out.push_back(':');
                duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, column);
                duckdb_logical_type logical = duckdb_vector_get_column_type(vector);
                writeValue(out, vector, logical, row);
                duckdb_destroy_logical_type(&logical);
            }
            out.push_back('}');
        }
        duckdb_destroy_data_chunk(&chunk);
        std::fwrite(out.data(), 1, out.size(), stdout);
        // Emptied after each chunk, so memory use follows the size of a chunk and not that of the
        // answer.
        out.clear();
    }
    // Without rows nothing has been opened, so nothing is printed, not even an empty array. This
    // covers statements such as CREATE TABLE as well as a SELECT that matches nothing.
    if (first)
        return;
    out += "]\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
}

} // namespace

int main(int argc, char **argv)
{
    bool readOnly = false;
    bool bail = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-version") {
            // The library's text may carry its own leading "v", which is skipped so that the
            // output has exactly one. The return comes before standard input is read, so this call
            // doesn't wait for input.
            std::printf("v%s standin\n", duckdb_library_version() + (duckdb_library_version()[0] == 'v' ? 1 : 0));
            return 0;
        }
        if (argument == "-readonly")
            readOnly = true;
        else if (argument == "-bail")
            bail = true;
        else if (argument == "-json")
            continue;
        else if (!argument.empty() && argument[0] == '-') {
            std::fprintf(stderr, "Error: unknown option: %s\n", argument.c_str());
            return 1;
        } else
            path = argv[i];
    }
    // Reads to end of file before the database is opened, so the sender must close its end for
    // anything to run.
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};

    duckdb_config config;
    duckdb_create_config(&config);
    // Must be set before opening, as the access mode is fixed for the life of the database. In
    // this mode a missing file is an error and is not created.
    if (readOnly)
        duckdb_set_config(config, "access_mode", "READ_ONLY");
    duckdb_database database;
    char *openError = nullptr;
    // Without a path the database lives in memory and vanishes at exit. The error text is a
    // library allocation, freed on this path, and the configuration is released on both paths
    // because the open database doesn't need it.
    if (duckdb_open_ext(path ? path : ":memory:", &database, config, &openError) == DuckDBError) {
        std::fprintf(stderr, "Error: unable to open database \"%s\": %s\n", path ? path : "",
                     openError ? openError : "");
        duckdb_free(openError);
        duckdb_destroy_config(&config);
        return 1;
    }
    duckdb_destroy_config(&config);
    duckdb_connection connection;
    duckdb_connect(database, &connection);

    int status = 0;
    duckdb_extracted_statements statements;
    // Parses the whole input at once, so a syntax error in the last statement means that none of
    // them run. Empty input also yields a count of 0, but without an error text, and the status
    // stays 0.
    const idx_t count = duckdb_extract_statements(connection, input.c_str(), &statements);
    if (count == 0 && duckdb_extract_statements_error(statements)) {
        std::fprintf(stderr, "Error: %s\n", duckdb_extract_statements_error(statements));
        status = 1;
    }
    for (idx_t i = 0; i < count; ++i) {
        duckdb_prepared_statement prepared;
        // Prepared one at a time, after the earlier statements have run, so that a SELECT can name
        // a table created just before it.
        if (duckdb_prepare_extracted_statement(connection, statements, i, &prepared) == DuckDBError) {
            std::fprintf(stderr, "Error: %s\n", duckdb_prepare_error(prepared));
            // A failed prepare still leaves an object that holds the error text, so it is
            // destroyed after the message is printed.
            duckdb_destroy_prepare(&prepared);
            status = 1;
            if (bail)
                break;
            continue;
        }
        duckdb_result result;
        // Streaming keeps the rows from being collected first. That is also why an error can still
        // come up while printRows is fetching.
        if (duckdb_execute_prepared_streaming(prepared, &result) == DuckDBError) {
            std::fprintf(stderr, "Error: %s\n", duckdb_result_error(&result));
            status = 1;
        } else {
            printRows(result);
            // A failure while the rows came (after some were written) ends the answer there.
            if (const char *late = duckdb_result_error(&result)) {
                std::fprintf(stderr, "Error: %s\n", late);
                status = 1;
            }
        }
        // Released after a failure too, since the result owns its error text, and before the
        // statement it came from.
        duckdb_destroy_result(&result);
        duckdb_destroy_prepare(&prepared);
        // Pushes the answer out now, so that a reader has it in full while the next statement is
        // still running.
        std::fflush(stdout);
        if (status != 0 && bail)
            break;
    }
    // Released from the inside out: the statements, then the connection, then the database. A
    // break out of the loop also arrives here.
    duckdb_destroy_extracted(&statements);
    duckdb_disconnect(&connection);
    duckdb_close(&database);
    return status;
}
