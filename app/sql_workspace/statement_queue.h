// StatementQueue: the turns of the query tabs that share one session. One run holds the session
// at a time, the others wait in the order they asked; a run that is stopped while it waits leaves
// without ever reaching the session. GUI thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace pelmar::app {

class StatementQueue {
public:
    using Ticket = std::uint64_t;

    // A new run's ticket. It holds the turn at once when the session is free (the caller starts
    // then); otherwise `start` is called when its turn comes.
    Ticket enter(std::function<void()> start);
    // The run is over or stopped, holding the turn or still waiting; the next waiting run starts.
    void leave(Ticket ticket);
    bool holdsTurn(Ticket ticket) const { return m_holder == ticket; }

private:
    Ticket m_last = 0;
    std::optional<Ticket> m_holder;
    std::deque<std::pair<Ticket, std::function<void()>>> m_waiting;
};

} // namespace pelmar::app
