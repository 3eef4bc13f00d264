// The error of a statement whose connection broke while a transaction was open.
#pragma once

#include "core/session/session_error.h"
#include "drivers/connect/reopening_session.h"
#include "drivers/connect/statement_text.h"

namespace pelmar {

// The server rolls back the transaction of a connection that breaks: `connection` forgets it, and
// the statement says so at once (the next one reopens outside any transaction). A statement that
// may have ended the transaction (`mayEndTransaction`) and had been sent leaves its outcome
// unknown instead. `connection` offers forgetTransaction() and requestSent().
template <typename Connection> SessionError brokenTransactionError(Connection &connection, bool mayEndTransaction)
{
    connection.forgetTransaction();
    if (connection.requestSent() && mayEndTransaction)
        return SessionError(ConnectionError::network(transactionOutcomeUnknownText));
    return SessionError(ConnectionError::network(transactionLostText));
}

} // namespace pelmar
