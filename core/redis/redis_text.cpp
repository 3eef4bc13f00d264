// Display text of Redis byte strings and the console rendering of replies.
#include "core/redis/redis_text.h"

#include <algorithm>
#include <cstdint>

#include "core/base/unicode.h"

namespace pelmar::RedisText {
namespace {

bool isShownControl(unsigned char byte)
{
    return byte < 32 && byte != 9 && byte != 10 && byte != 13;
}

std::string escaped(std::string_view bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte <= 126 && byte != '\\') {
            text.push_back(c);
        } else {
            text += "\\x";
            text.push_back(hex[byte >> 4]);
            text.push_back(hex[byte & 0xF]);
        }
    }
    return text;
}

std::size_t decimalDigits(std::size_t value)
{
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The indent is a width, not a string: a reply nested thousands of levels deep would otherwise hold
// one ever longer copy per level.
void renderInto(std::string &out, const RedisReply &reply, std::size_t indent, std::size_t limit)
{
    switch (reply.kind()) {
    case RedisReply::Kind::status: out += reply.payload(); return;
    case RedisReply::Kind::error:
        out += "(error) ";
        out += reply.payload();
        return;
    case RedisReply::Kind::integer:
        out += "(integer) ";
        out += std::to_string(reply.integerPayload());
        return;
    case RedisReply::Kind::bulk: {
        if (reply.isNull()) {
            out += "(nil)";
            return;
        }
        const std::string text = display(reply.payload());
        if (text.find('\n') == std::string::npos) {
            out += '"';
            out += text;
            out += '"';
            return;
        }
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                continue;
            out.push_back(text[i]);
        }
        return;
    }
    case RedisReply::Kind::array: {
        if (reply.isNull()) {
            out += "(nil)";
            return;
        }
        const auto &elements = reply.elements();
        const std::uint64_t leftOut = reply.elementsLeftOut();
        if (elements.empty() && leftOut == 0) {
            out += "(empty array)";
            return;
        }
        const std::size_t shown = std::min(elements.size(), limit);
        const std::size_t width = decimalDigits(shown);
        const std::size_t inner = indent + width + 2;
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) {
                out += '\n';
                out.append(indent, ' ');
            }
            const std::string number = std::to_string(i + 1);
            out.append(width - number.size(), ' ');
            out += number;
            out += ") ";
            renderInto(out, elements[i], inner, limit);
        }
        if (const std::uint64_t more = elements.size() - shown + leftOut; more > 0) {
            if (shown > 0) {
                out += '\n';
                out.append(indent, ' ');
            }
            out += "(altri " + std::to_string(more) + " elementi non mostrati)";
        }
        return;
    }
    }
}

} // namespace

std::string display(std::string_view bytes)
{
    bool hasControl = false;
    for (char c : bytes)
        if (isShownControl(static_cast<unsigned char>(c))) {
            hasControl = true;
            break;
        }
    if (!hasControl && isValidUTF8(bytes))
        return std::string(bytes);
    return escaped(bytes);
}

std::string render(const RedisReply &reply, std::string_view indent, std::size_t elementLimit)
{
    std::string out;
    renderInto(out, reply, indent.size(), elementLimit);
    return out;
}

} // namespace pelmar::RedisText
