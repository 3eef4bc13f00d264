// One token of SQL text: its kind, where it lies (UTF-16 units), its exact text and whether its
// closing delimiter was found; and the tokens of one text, which keep the units they view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/hash.h"
#include "core/sqltext/utf16_range.h"

namespace pelmar {

struct SQLToken {
    enum class Kind : std::uint8_t {
        word,
        quotedIdentifier,
        string,
        number,
        comment,
        punctuation,
        operator_,
        whitespace
    };

    // 32 bytes, the two small fields in one word: a big script has a million tokens.
    Kind kind = Kind::word;
    bool isClosed = true;
    // Where the token starts in its text.
    std::int64_t location = 0;
    // Its units, in the text kept by the SQLTokens it came from (or by whoever made it): a token
    // copied out is valid while that text lives.
    std::u16string_view text;

    UTF16Range range() const { return {location, static_cast<std::int64_t>(text.size())}; }

    // The name the token stands for: a word's text, a quoted identifier without its quotes and
    // with doubled closing quotes folded; nothing for other kinds.
    std::optional<std::u16string> identifier() const;

    bool isSignificant() const { return kind != Kind::whitespace && kind != Kind::comment; }

    bool operator==(const SQLToken &) const = default;
};

// The tokens of one text in order, with the copy of the text their views point into (lone
// surrogates replaced by U+FFFD). Copies share that text, so tokens stay valid in every copy.
class SQLTokens {
public:
    using const_iterator = std::vector<SQLToken>::const_iterator;
    using iterator = const_iterator;
    using value_type = SQLToken;
    using size_type = std::size_t;

    SQLTokens() = default;
    SQLTokens(std::shared_ptr<const std::u16string> text, std::vector<SQLToken> tokens)
        : m_text(std::move(text)), m_tokens(std::move(tokens))
    {
    }

    std::size_t size() const { return m_tokens.size(); }
    bool empty() const { return m_tokens.empty(); }
    const SQLToken &operator[](std::size_t index) const { return m_tokens[index]; }
    const SQLToken &front() const { return m_tokens.front(); }
    const SQLToken &back() const { return m_tokens.back(); }
    const SQLToken *data() const { return m_tokens.data(); }
    const_iterator begin() const { return m_tokens.begin(); }
    const_iterator end() const { return m_tokens.end(); }

    // Drops the tokens for which `drop` holds; the others keep their order.
    template <typename Predicate> void eraseIf(Predicate drop) { std::erase_if(m_tokens, drop); }

private:
    std::shared_ptr<const std::u16string> m_text;
    std::vector<SQLToken> m_tokens;
};

} // namespace pelmar

template <> struct std::hash<pelmar::SQLToken> {
    std::size_t operator()(const pelmar::SQLToken &token) const noexcept
    {
        std::size_t seed = 0;
        pelmar::hashCombine(seed, static_cast<int>(token.kind));
        pelmar::hashCombine(seed, token.location);
        pelmar::hashCombine(seed, token.text.size());
        pelmar::hashCombine(seed, token.text);
        pelmar::hashCombine(seed, token.isClosed);
        return seed;
    }
};
