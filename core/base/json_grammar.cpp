// The JSON grammar alone, without reading any value.
#include "core/base/json_grammar.h"

#include <cctype>

namespace pelmar {

namespace {

class JSONGrammar {
public:
    JSONGrammar(std::string_view text, std::size_t maxDepth) : m_text(text), m_maxDepth(maxDepth) {}

    bool whole()
    {
        if (!value(0))
            return false;
        blanks();
        return m_at == m_text.size();
    }

private:
    void blanks()
    {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' || m_text[m_at] == '\r'))
            ++m_at;
    }
    bool take(char c)
    {
        blanks();
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool digits()
    {
        const std::size_t from = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at > from;
    }
    bool number()
    {
        if (m_text[m_at] == '-')
            ++m_at;
        if (m_at < m_text.size() && m_text[m_at] == '0')
            ++m_at;
        else if (!digits())
            return false;
        if (m_at < m_text.size() && m_text[m_at] == '.') {
            ++m_at;
            if (!digits())
                return false;
        }
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-'))
                ++m_at;
            if (!digits())
                return false;
        }
        return true;
    }
    bool string()
    {
        ++m_at;
        while (m_at < m_text.size()) {
            const auto c = static_cast<unsigned char>(m_text[m_at++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (m_at >= m_text.size())
                return false;
            const char e = m_text[m_at++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++m_at)
                    if (m_at >= m_text.size() || !std::isxdigit(static_cast<unsigned char>(m_text[m_at])))
                        return false;
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool value(std::size_t depth)
    {
        blanks();
        if (m_at >= m_text.size() || depth > m_maxDepth)
            return false;
        const char c = m_text[m_at];
        if (c == '"')
            return string();
        if (c == '-' || (c >= '0' && c <= '9'))
            return number();
        for (std::string_view word : {"true", "false", "null"})
            if (m_text.substr(m_at).starts_with(word)) {
                m_at += word.size();
                return true;
            }
        if (c == '[') {
            ++m_at;
            if (take(']'))
                return true;
            do {
                if (!value(depth + 1))
                    return false;
            } while (take(','));
            return take(']');
        }
        if (c == '{') {
            ++m_at;
            if (take('}'))
                return true;
            do {
                blanks();
                if (m_at >= m_text.size() || m_text[m_at] != '"' || !string() || !take(':') || !value(depth + 1))
                    return false;
            } while (take(','));
            return take('}');
        }
        return false;
    }

    std::string_view m_text;
    std::size_t m_maxDepth;
    std::size_t m_at = 0;
};

} // namespace

bool isJSONText(std::string_view text, std::size_t maxDepth)
{
    return JSONGrammar(text, maxDepth).whole();
}

} // namespace pelmar
