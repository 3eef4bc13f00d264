// Whether one statement opens or ends a transaction by its own words (BEGIN, START TRANSACTION,
// COMMIT, ROLLBACK, END, ABORT), as the query tab reads a script around the statement it runs.
#pragma once

#include <string_view>

#include "core/sql/sql_flavor.h"

namespace pelmar {

enum class TransactionStep { none, begins, ends };

// `statement` is one statement without its semicolon. A BEGIN that opens a block (SQL Server's
// BEGIN … END) begins nothing; ROLLBACK TO a savepoint ends nothing.
TransactionStep transactionStep(std::u16string_view statement, SQLFlavor flavor);

} // namespace pelmar
