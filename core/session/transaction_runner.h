// The checked form of SQLSession::executeAtomically, shared by the sessions that have real
// transactions (PostgreSQL, MySQL/MariaDB, SQLite, SQL Server, libSQL).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/query_result.h"
#include "core/session/session_error.h"

namespace pelmar {

// Receives each statement of an atomic unit with its result, right after it ran; a failure ends
// the unit and rolls it back.
using StatementCheck = std::function<SessionResult<void>(const std::string &statement, const QueryResult &result)>;

// Hands out the statements of an atomic unit one at a time, in order: the next one, or absent once
// there are no more. Its failure (say, of the file the statements are read from) ends the unit
// and rolls it back, like a refused statement.
using StatementSource = std::function<SessionResult<std::optional<std::string>>()>;

// The statements of a list, handed out in order; the list must outlive the source.
StatementSource statementsOf(const std::vector<std::string> &statements);

// `next` with each statement passed to `refusal` before it is handed out: a refused statement is
// never sent, and the refusal ends the unit.
StatementSource screenedStatements(const StatementSource &next,
                                   std::function<std::optional<SessionError>(std::string_view)> refusal);

// The refusal of a unit of more than `most` statements sent in one request, where `most` is how
// many statements' results this program reads from one reply.
SessionError tooManyStatementsForOneReply(std::size_t most);

// Every statement of `next` gathered, for engines whose unit is one request; the first failure
// of the source is returned. With `most`, a unit of more statements than that is refused as soon
// as the one past it is taken, so that nothing of it is sent: for a server that would run and
// keep the whole unit and then answer more than its reply may bring.
SessionResult<std::vector<std::string>> gatheredStatements(const StatementSource &next,
                                                           std::optional<std::size_t> most = std::nullopt);

// Runs one statement on a connection whose request turn the caller already holds.
using StatementRunner = std::function<SessionResult<QueryResult>(std::string_view sql)>;

// Each statement taken from `next` run, then checked, in order, with no transaction of its own; the
// first failure (of the source, a statement or a check) ends the run and is returned. A statement
// is asked for only after the one before it ran and was checked.
SessionResult<void> runInOrder(const StatementRunner &run, const StatementSource &next, const StatementCheck &each);

// To be called with the session's request turn held: `begin`, then each statement taken from
// `next` followed by its check, then `commit`. On the first failure (of the source, a statement,
// a check or the commit) it sends `rollback`, whose own failure is not reported, and returns that
// first failure.
SessionResult<void> runInTransaction(const StatementRunner &run, const StatementSource &next,
                                     const StatementCheck &each, std::string_view begin = "BEGIN",
                                     std::string_view commit = "COMMIT", std::string_view rollback = "ROLLBACK");

} // namespace pelmar
