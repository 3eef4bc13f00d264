// runAtomicUnit: an atomic unit of statements on a session's own connection, with the request
// turn held throughout and a transport failure ending the unit without a ROLLBACK on the broken
// stream. `connection` offers wire(), forgetTransaction() and requestSent().
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/query/connection_error.h"
#include "core/session/transaction_runner.h"
#include "drivers/connect/reopening_session.h"
#include "drivers/connect/statement_text.h"
#include "drivers/wire/wire_connection.h"

namespace pelmar {

// Keywords of one dialect's transaction statements.
struct TransactionKeywords {
    std::string_view begin = "BEGIN";
    std::string_view commit = "COMMIT";
    std::string_view rollback = "ROLLBACK";
};

// `query(sql)` runs one statement on `connection` and gives its driver results or a driver error;
// `isServerError(error)` tells a failure the server reported from one of the transport;
// `sessionError(error)` makes the session's error and `toResult(results, sql)` the statement's
// QueryResult. `beforeRelease()` runs after the unit, still holding the turn. `transactionWasOpen`:
// the connection was inside a transaction of the user's before the unit, which then is refused
// (or, on a link that turns out dead, fails saying that transaction was lost).
template <typename Connection, typename Query, typename IsServerError, typename MakeError, typename ToResult,
          typename BeforeRelease>
SessionResult<void> runAtomicUnit(Connection &connection, const StatementSource &next, const StatementCheck &each,
                                  TransactionKeywords keywords, Query query, IsServerError isServerError,
                                  MakeError sessionError, ToResult toResult, BeforeRelease beforeRelease,
                                  bool transactionWasOpen = false)
{
    WireConnection &wire = connection.wire();
    wire.acquireTurn();
    if (!wire.isUsable()) {
        wire.releaseTurn();
        return unexpected(SessionError(ConnectionError::connectionClosed()));
    }
    bool transportFailed = false;
    StatementRunner run = [&](std::string_view sql) -> SessionResult<QueryResult> {
        if (transportFailed)
            return unexpected(SessionError(ConnectionError::connectionClosed()));
        auto results = query(sql);
        if (!results) {
            // A broken byte stream must not carry the ROLLBACK; the server rolls back by itself
            // when the connection ends, and the unit reports this failure.
            if (!isServerError(results.error())) {
                transportFailed = true;
                wire.poison();
                connection.forgetTransaction();
                // A COMMIT the server received may have been carried out: nothing is known.
                if (sql == keywords.commit && connection.requestSent())
                    return unexpected(SessionError(ConnectionError::network(transactionOutcomeUnknownText)));
                if (transactionWasOpen)
                    return unexpected(SessionError(ConnectionError::network(transactionLostText)));
            }
            return unexpected(sessionError(std::move(results).error()));
        }
        return toResult(*results, sql);
    };
    SessionResult<void> outcome;
    if (transactionWasOpen) {
        // Begun inside the user's own transaction the unit would end it, so it is refused, once a
        // round trip has shown the link still holds that transaction (a dead link lost it, and
        // that is what the caller hears).
        auto probe = run("SELECT 1");
        outcome = unexpected(transportFailed && !probe ? std::move(probe).error()
                                                       : SessionError(Error(unitInOpenTransactionText)));
    } else {
        outcome = runInTransaction(run, next, each, keywords.begin, keywords.commit, keywords.rollback);
    }
    beforeRelease();
    wire.releaseTurn();
    return outcome;
}

} // namespace pelmar
