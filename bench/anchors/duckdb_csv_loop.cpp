// The plainest road of DuckDB's own library from a statement to CSV, the anchor of the pelmar
// tool's CSV of a DuckDB file: the statement executed streaming, its chunks fetched one by one,
// integers, doubles and text written straight from the vectors, quoted as CSV wants, to standard
// output.
//
//   bench_duckdb_csv_loop FILE "SELECT ..."
#include <duckdb.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void writeField(std::string &out, const char *text, std::size_t length)
{
    bool quote = false;
    for (std::size_t i = 0; i < length && !quote; ++i)
        quote = text[i] == ',' || text[i] == '"' || text[i] == '\n' || text[i] == '\r';
    if (!quote) {
        out.append(text, length);
        return;
    }
    out.push_back('"');
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '"')
            out.push_back('"');
        out.push_back(text[i]);
    }
    out.push_back('"');
}

void writeValue(std::string &out, duckdb_vector vector, duckdb_type type, idx_t row)
{
    const std::uint64_t *validity = duckdb_vector_get_validity(vector);
    if (validity && !duckdb_validity_row_is_valid(const_cast<std::uint64_t *>(validity), row))
        return;
    void *data = duckdb_vector_get_data(vector);
    char number[32];
    switch (type) {
    case DUCKDB_TYPE_INTEGER:
        out.append(number, std::snprintf(number, sizeof number, "%" PRId32, static_cast<std::int32_t *>(data)[row]));
        return;
    case DUCKDB_TYPE_BIGINT:
        out.append(number, std::snprintf(number, sizeof number, "%" PRId64, static_cast<std::int64_t *>(data)[row]));
        return;
    case DUCKDB_TYPE_DOUBLE:
        out.append(number, std::snprintf(number, sizeof number, "%.17g", static_cast<double *>(data)[row]));
        return;
    case DUCKDB_TYPE_VARCHAR: {
        duckdb_string_t *text = static_cast<duckdb_string_t *>(data) + row;
        writeField(out, duckdb_string_t_data(text), duckdb_string_t_length(*text));
        return;
    }
    default:
        // The measured statement brings only the types above.
        std::fprintf(stderr, "column type %d not written\n", int(type));
        std::exit(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE SQL\n", argv[0]);
        return 2;
    }
    duckdb_database database;
    duckdb_connection connection;
    if (duckdb_open(argv[1], &database) == DuckDBError || duckdb_connect(database, &connection) == DuckDBError) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    duckdb_prepared_statement prepared;
    duckdb_result result;
    if (duckdb_prepare(connection, argv[2], &prepared) == DuckDBError ||
        duckdb_execute_prepared_streaming(prepared, &result) == DuckDBError) {
        std::fprintf(stderr, "%s\n", duckdb_prepare_error(prepared));
        return 1;
    }
    const idx_t columns = duckdb_column_count(&result);
    std::string out;
    for (idx_t column = 0; column < columns; ++column) {
        if (column > 0)
            out.push_back(',');
        const char *name = duckdb_column_name(&result, column);
        writeField(out, name, std::char_traits<char>::length(name));
    }
    out.push_back('\n');
    while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
        const idx_t size = duckdb_data_chunk_get_size(chunk);
        for (idx_t row = 0; row < size; ++row) {
            for (idx_t column = 0; column < columns; ++column) {
                if (column > 0)
                    out.push_back(',');
                writeValue(out, duckdb_data_chunk_get_vector(chunk, column), duckdb_column_type(&result, column), row);
            }
            out.push_back('\n');
        }
        duckdb_destroy_data_chunk(&chunk);
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    const int status = duckdb_result_error(&result) ? 1 : 0;
    duckdb_destroy_result(&result);
    duckdb_destroy_prepare(&prepared);
    duckdb_disconnect(&connection);
    duckdb_close(&database);
    return status;
}
