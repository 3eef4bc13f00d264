// Waiting in tests without an event loop: the condition is polled every few milliseconds until
// it holds or the bound passes.
#pragma once

#include <chrono>
#include <thread>

namespace pelmar::test {

// True as soon as `condition()` holds; false when it still does not after `within`.
template <class Condition>
bool waitUntil(Condition &&condition, std::chrono::milliseconds within = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return static_cast<bool>(condition());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace pelmar::test
