// HeldMessages: the tool's messages on a standard error that is not a terminal, gathered and
// written in blocks, since one write per message costs a dump of many statements more than its
// statements do. Nothing is held long: what is held is written before any output (so that the
// two keep their order), once it reaches a block, a short while after it began, and at the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace pelmar::cli {

class HeldMessages {
public:
    static constexpr std::size_t blockBytes = 64 * 1024;
    static constexpr std::chrono::milliseconds longestHold{100};

    // `write` takes each block, always from one thread at a time.
    explicit HeldMessages(std::function<void(std::string_view)> write);
    ~HeldMessages();
    HeldMessages(const HeldMessages &) = delete;
    HeldMessages &operator=(const HeldMessages &) = delete;

    void add(std::string_view text);
    // Everything held written now.
    void flush();
    // The same unless a write is under way (one that may never end: a stalled reader, or a
    // program ending by the signal of a reader gone), for the path that ends the program.
    void flushUnlessBusy();

private:
    void writeHeld();

    const std::function<void(std::string_view)> m_write;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::string m_held;
    std::chrono::steady_clock::time_point m_since;
    bool m_stopping = false;
    std::thread m_writer;
};

} // namespace pelmar::cli
