// SessionError: what a session operation fails with: a DatabaseError for what the server refused,
// a ConnectionError for transport and protocol trouble, or another error with its own text (for
// example the failure of a check handed to SQLSession::executeAtomically).
#pragma once

#include <utility>
#include <variant>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/query/connection_error.h"
#include "core/query/database_error.h"

namespace pelmar {

class SessionError {
public:
    SessionError(DatabaseError error) : m_error(std::move(error)) {}
    SessionError(ConnectionError error) : m_error(std::move(error)) {}
    SessionError(Error error) : m_error(std::move(error)) {}

    const DatabaseError *databaseError() const { return std::get_if<DatabaseError>(&m_error); }
    const ConnectionError *connectionError() const { return std::get_if<ConnectionError>(&m_error); }
    const Error *otherError() const { return std::get_if<Error>(&m_error); }

    ErrorText text() const
    {
        return std::visit([](const auto &error) { return ErrorText(error.text()); }, m_error);
    }

    bool operator==(const SessionError &) const = default;

private:
    std::variant<DatabaseError, ConnectionError, Error> m_error;
};

template <typename T> using SessionResult = Result<T, SessionError>;

} // namespace pelmar
