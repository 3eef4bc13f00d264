// StatementQueue: a holder and the waiting runs in order.
#include "app/sql_workspace/statement_queue.h"

#include <algorithm>

namespace pelmar::app {

StatementQueue::Ticket StatementQueue::enter(std::function<void()> start)
{
    const Ticket ticket = ++m_last;
    if (!m_holder)
        m_holder = ticket;
    else
        m_waiting.emplace_back(ticket, std::move(start));
    return ticket;
}

void StatementQueue::leave(Ticket ticket)
{
    if (m_holder != ticket) {
        std::erase_if(m_waiting, [ticket](const auto &entry) { return entry.first == ticket; });
        return;
    }
    m_holder.reset();
    if (m_waiting.empty())
        return;
    auto [next, start] = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_holder = next;
    start();
}

} // namespace pelmar::app
