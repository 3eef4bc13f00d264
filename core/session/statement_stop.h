// StatementStop: the stop of one statement handed to a session, asked for from any thread. Asked
// before the statement begins, the session does not send it; asked while it runs, the session
// cancels that statement on the server and no other.
#pragma once

#include <functional>
#include <mutex>

#include "core/query/database_error.h"

namespace pelmar {

class StatementStop {
public:
    // Asks for the stop; any thread, returns at once. Only the first ask counts.
    void request();
    bool isRequested() const;

    // The session's side. `cancel` stops the statement that now runs; a later request() calls it.
    // False, with nothing armed, when the stop was asked for already: the statement must not be sent.
    bool arm(std::function<void()> cancel);
    // The statement is over: a later request() reaches nothing.
    void disarm();

private:
    mutable std::mutex m_mutex;
    bool m_requested = false;
    std::function<void()> m_cancel;
};

// The failure of a statement stopped before it was sent.
DatabaseError statementStoppedError();

// The text of a catalogue read that the user stopped.
inline constexpr const char *catalogueReadStoppedText = "Lettura del catalogo interrotta.";

} // namespace pelmar
