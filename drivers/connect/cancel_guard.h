// CancelGuard: the bookkeeping between a running statement and a cancel sent on a second
// connection, so that a cancel reaches only the statement it was asked for and a late one never
// stops the statement after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/session/statement_stop.h"

namespace pelmar {

class CancelGuard {
public:
    struct State {
        std::int64_t generation = 0; // statements begun; the number of the running or last one
        bool isRunning = false;
        int sendsInFlight = 0;
        bool deliveredDuringStatement = false;
    };

    static constexpr std::chrono::milliseconds longestSettle{3000};
    static constexpr std::chrono::milliseconds pollStep{20};
    static constexpr std::chrono::milliseconds afterDelivered{100};

    // Statement side, inside the connection's turn: begin(), send and read, end() on every path,
    // settle(), and only then handle the outcome and release the turn. False: the statement's stop
    // was asked for before it began; it is not sent and nothing else follows (no end()).
    [[nodiscard]] bool begin();
    void end();
    // Waits while cancel sends are in flight (at most 3 s from the call), then 100 ms more when a
    // cancel was delivered during the statement. Blocks the calling thread; never fails.
    void settle();
    // end() and settle() in one: when no cancel was sent during the statement, one lock in all.
    void endAndSettle();

    // Cancel side, from any thread: the running statement's number, or none.
    std::optional<std::int64_t> runningGeneration() const;
    // Right before sending: true (and counted) only while that same statement runs.
    bool claimSend(std::int64_t generation);
    // After a send that claimSend admitted, whatever its outcome.
    void finishSend();
    // Waits at most `pause` for that statement to end; true when it still runs then.
    bool stillRunsAfter(std::int64_t generation, std::chrono::milliseconds pause);

    State state() const;

    // Inside the session's operation lock, around the one statement `stop` belongs to: the next
    // begin() arms the stop with `cancelRunning` and the statement's number, or refuses the
    // statement when the stop was asked for already.
    void attach(StatementStop &stop, std::function<void(std::int64_t generation)> cancelRunning);
    void detach();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    State m_state;
    // The stop for the next begin(), and the one to disarm at detach().
    StatementStop *m_stop = nullptr;
    StatementStop *m_attached = nullptr;
    std::function<void(std::int64_t)> m_cancelRunning;
};

// attach() for one scope; nothing without a stop.
class AttachedStop {
public:
    AttachedStop(CancelGuard &guard, StatementStop *stop, std::function<void(std::int64_t)> cancelRunning)
        : m_guard(stop ? &guard : nullptr)
    {
        if (stop)
            guard.attach(*stop, std::move(cancelRunning));
    }
    ~AttachedStop()
    {
        if (m_guard)
            m_guard->detach();
    }
    AttachedStop(const AttachedStop &) = delete;
    AttachedStop &operator=(const AttachedStop &) = delete;

private:
    CancelGuard *m_guard;
};

// The cancel of the running statement `generation`, on the calling thread: `sendOnce` (which claims
// and finishes its own send), again while the statement still runs after each pause. A server drops
// a cancel that reaches it before the statement does (it was idle then), and the statement ran on.
void sendCancelWhileRunning(CancelGuard &guard, std::int64_t generation, const std::function<void()> &sendOnce);
inline constexpr std::chrono::milliseconds cancelResendPauses[] = {std::chrono::milliseconds(250),
                                                                   std::chrono::milliseconds(1000),
                                                                   std::chrono::milliseconds(3000)};

// Blocks the calling thread for the given time; nothing shortens it.
void pauseMilliseconds(std::int64_t milliseconds);

// Calls `fire` when an armed bound passes before disarm(): the bound of a wait that is ended by
// cancelling on the server. One thread serves every wait of its owner, started at the first arm
// and ended with the timer, so that a wait costs no thread start and join (which, on a busy
// machine, took longer than the catalogue read it bounded).
class CancelTimer {
public:
    explicit CancelTimer(std::function<void()> fire);
    ~CancelTimer();
    CancelTimer(const CancelTimer &) = delete;
    CancelTimer &operator=(const CancelTimer &) = delete;

    // Starts the bound of one wait (replacing any bound still armed).
    void arm(std::chrono::milliseconds after);
    // Ends the wait: waits for a firing in progress to end; true when the bound fired since arm().
    bool disarm();

private:
    void serve();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> m_fire;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    // The bound the thread sleeps until, while it does; none while it waits for no bound or runs.
    std::optional<std::chrono::steady_clock::time_point> m_sleepsUntil;
    std::uint64_t m_generation = 0; // changes at every arm and disarm
    bool m_firing = false;
    bool m_fired = false;
    bool m_ending = false;
    std::thread m_thread;
};

} // namespace pelmar
