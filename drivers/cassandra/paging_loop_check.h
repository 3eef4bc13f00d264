// PagingLoopCheck: finds a server that hands back a paging state it gave before, however many
// others came between, in constant memory (Brent's cycle check). One state is kept and each new
// one compared with it; the kept one is replaced by the state 1, 2, 4, 8 ... states after it, so
// that once the kept state is on the loop and the span has reached the loop's length, the loop
// shows within one more turn of it. A read that goes round a loop of `length` states after
// `before` others is caught by its 2 * max(before + 2, length) + length th state.
#pragma once

#include <cstdint>
#include <optional>

namespace pelmar {

class PagingLoopCheck {
public:
    // Whether `state` (a state's digest) is the kept one, so that the read goes round.
    bool comesBack(std::uint64_t state)
    {
        if (m_kept && *m_kept == state)
            return true;
        if (++m_sinceKept == m_span) {
            m_kept = state;
            m_sinceKept = 0;
            m_span *= 2;
        }
        return false;
    }

private:
    std::optional<std::uint64_t> m_kept;
    std::uint64_t m_sinceKept = 0;
    std::uint64_t m_span = 1;
};

} // namespace pelmar
