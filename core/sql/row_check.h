// RowCheck: run after each statement of an atomic batch of single-row edits; it accepts a
// statement only when it changed exactly one row.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/query/database_error.h"
#include "core/query/query_result.h"
#include "core/session/session_error.h"

namespace pelmar {

struct RowCheck {
    // SELECTs (the single-row guard among them) pass; an INSERT without a count passes; any
    // other statement passes only with a count of exactly 1. A failure carries the statement as
    // its detail.
    static Result<void, DatabaseError> verify(std::string_view statement, const QueryResult &result);

    // verify() in the shape of the check SQLSession::executeAtomically takes.
    static SessionResult<void> check(const std::string &statement, const QueryResult &result)
    {
        Result<void, DatabaseError> verified = verify(statement, result);
        if (!verified)
            return unexpected(SessionError(verified.error()));
        return {};
    }
};

// The message of the single-row guard.
inline constexpr std::string_view singleRowGuardMessage =
    "La riga da modificare non c'è più o non è unica: nessuna modifica applicata.";

} // namespace pelmar
