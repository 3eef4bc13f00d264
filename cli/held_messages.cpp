// HeldMessages: the held text, and the thread that writes it once it has waited long enough.
#include "cli/held_messages.h"

namespace pelmar::cli {

HeldMessages::HeldMessages(std::function<void(std::string_view)> write) : m_write(std::move(write))
{
    m_writer = std::thread([this] {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_held.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const auto due = m_since + longestHold;
            if (std::chrono::steady_clock::now() >= due)
                writeHeld();
            else
                m_wake.wait_until(lock, due);
        }
    });
}

HeldMessages::~HeldMessages()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        writeHeld();
    }
    m_wake.notify_one();
    m_writer.join();
}

void HeldMessages::add(std::string_view text)
{
    if (text.empty())
        return;
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        first = m_held.empty();
        if (first)
            m_since = std::chrono::steady_clock::now();
        m_held.append(text);
        if (m_held.size() >= blockBytes)
            writeHeld();
    }
    if (first)
        m_wake.notify_one();
}

void HeldMessages::flush()
{
    std::lock_guard lock(m_mutex);
    writeHeld();
}

void HeldMessages::flushUnlessBusy()
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (lock.owns_lock())
        writeHeld();
}

// Called with the lock held: blocks go out whole and in their order.
void HeldMessages::writeHeld()
{
    if (m_held.empty())
        return;
    std::string block;
    block.swap(m_held);
    m_write(block);
}

} // namespace pelmar::cli
