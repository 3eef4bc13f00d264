// Whether one statement opens or ends a transaction by its own words (BEGIN, START TRANSACTION,
// COMMIT, ROLLBACK, END, ABORT), as the query tab reads a script around the statement it runs.
#pragma once

#include <string_view>

#include "core/sql/sql_flavor.h"

namespace pelmar {

// `chains`: it ends the transaction and opens the next at once (COMMIT AND CHAIN), so what
// follows it is inside a transaction exactly when what came before it was.
enum class TransactionStep { none, begins, ends, chains };

// `statement` is one statement without its semicolon. A BEGIN that opens a block (SQL Server's
// BEGIN … END) begins nothing; ROLLBACK TO a savepoint ends nothing.
TransactionStep transactionStep(std::u16string_view statement, SQLFlavor flavor);

} // namespace pelmar
