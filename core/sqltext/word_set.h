// A fixed set of short words, asked about once or more per token: open addressing over a cheap
// hash of the bytes, so that a lookup costs a few loads and one comparison. The words are views:
// their text must outlive the set (the fixed lists are constants).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelmar::sqltext {

class WordSet {
public:
    template <typename Words> explicit WordSet(const Words &words)
    {
        std::size_t count = 0;
        for (std::string_view word : words)
            count += word.empty() ? 0 : 1;
        std::size_t capacity = 16;
        while (capacity < count * 4)
            capacity *= 2;
        m_slots.resize(capacity);
        m_mask = capacity - 1;
        for (std::string_view word : words)
            if (!word.empty() && !contains(word))
                m_slots[slotFor(word)] = word;
    }

    bool contains(std::string_view word) const { return !word.empty() && m_slots[slotFor(word)] == word; }

private:
    // The slot that holds `word`, or the empty one where it would go.
    std::size_t slotFor(std::string_view word) const
    {
        std::uint32_t hash = 2166136261u;
        for (const char c : word)
            hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        std::size_t slot = hash & m_mask;
        while (!m_slots[slot].empty() && m_slots[slot] != word)
            slot = (slot + 1) & m_mask;
        return slot;
    }

    std::vector<std::string_view> m_slots;
    std::size_t m_mask = 0;
};

} // namespace pelmar::sqltext
