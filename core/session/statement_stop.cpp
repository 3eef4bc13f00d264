// StatementStop: the ask and the armed cancel under one lock.
#include "core/session/statement_stop.h"

#include <utility>

namespace pelmar {

// One mutex guards both the ask and the armed cancel, so request() and arm() cannot miss each
// other: whichever takes the lock second sees what the first one left.
void StatementStop::request()
{
    std::function<void()> cancel;
    {
        std::lock_guard lock(m_mutex);
        if (m_requested)
            return;
        m_requested = true;
        cancel = std::exchange(m_cancel, nullptr);
    }
    // Called with the lock released, so that a cancel which calls back into this object does not
    // deadlock.
    if (cancel)
        cancel();
}

bool StatementStop::isRequested() const
{
    std::lock_guard lock(m_mutex);
    return m_requested;
}

bool StatementStop::arm(std::function<void()> cancel)
{
    std::lock_guard lock(m_mutex);
    if (m_requested)
        return false;
    m_cancel = std::move(cancel);
    return true;
}

void StatementStop::disarm()
{
    std::lock_guard lock(m_mutex);
    m_cancel = nullptr;
}

DatabaseError statementStoppedError()
{
    DatabaseError error;
    error.message = "Istruzione interrotta prima dell'invio: non è stata eseguita.";
    return error;
}

} // namespace pelmar
