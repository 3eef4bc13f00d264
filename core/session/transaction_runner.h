// The checked form of SQLSession::executeAtomically, shared by the sessions that have real
// transactions (PostgreSQL, MySQL/MariaDB, SQLite, SQL Server, libSQL).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/query_result.h"
#include "core/session/session_error.h"

namespace pelmar {

// Receives each statement of an atomic unit with its result, right after it ran; a failure ends
// the unit and rolls it back.
using StatementCheck = std::function<SessionResult<void>(const std::string &statement, const QueryResult &result)>;

// Runs one statement on a connection whose request turn the caller already holds.
using StatementRunner = std::function<SessionResult<QueryResult>(std::string_view sql)>;

// To be called with the session's request turn held: `begin`, then each statement followed by its
// check, then `commit`. On the first failure (of a statement, a check or the commit) it sends
// `rollback`, whose own failure is not reported, and returns that first failure.
SessionResult<void> runInTransaction(const StatementRunner &run, const std::vector<std::string> &statements,
                                     const StatementCheck &each, std::string_view begin = "BEGIN",
                                     std::string_view commit = "COMMIT", std::string_view rollback = "ROLLBACK");

} // namespace pelmar
