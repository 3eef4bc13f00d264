// Runs one SQL statement on an SQLite connection and turns its rows into a QueryResult: cells by
// storage class (invalid UTF-8 repaired unless the rows are streamed), the row cap checked after the next row exists. A text
// with a further statement after the first is refused before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/base/result.h"
#include "core/query/database_error.h"
#include "core/query/query_result.h"
#include "core/session/row_sink.h"
#include "drivers/sqlite/sqlite_handle.h"

namespace pelmar {

// maxRows absent: every row. A cap of 0 keeps no row (the statement still runs); isTruncated is
// set only when a further row existed. Must run on the handle's owner.
// With a feed (and no cap), the rows go to it in batches as they are stepped and the result keeps
// none; a text keeps the bytes it was stored with, valid UTF-8 or not, for the writers that put
// them out as they are. The feed's failure stops the statement.
Result<QueryResult, DatabaseError> runSQLiteStatement(SQLiteHandle &handle, std::string_view sql,
                                                      std::optional<std::int64_t> maxRows,
                                                      RowSinkFeed *feed = nullptr);

// Whether a declared column type reads as numeric (INT, REAL, FLOA, DOUB, NUMERIC, DECIMAL).
bool isNumericSQLiteType(std::string_view declaredType);

} // namespace pelmar
