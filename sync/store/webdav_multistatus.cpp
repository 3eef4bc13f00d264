// A small XML scanner for multistatus replies: tags by their local name (any namespace prefix),
// text with the five entities and numeric references; comments, processing instructions and
// CDATA are passed over. No DTD is ever read, so no entity can expand.
#include "sync/store/webdav_multistatus.h"

#include <charconv>

#include "core/base/percent_encoding.h"
#include "core/base/utf8.h"

namespace pelmar {

namespace {

// Reads a WebDAV multistatus reply in one pass and returns an entry for each closed response
// element. Opening tags push their local name on a stack, and closing tags must match its top and
// hand their collected text to the entry being built. Properties gather in a separate propstat
// first and reach the entry only if that propstat reports status 200. Malformed markup ends the
// whole read with an error instead of a partial list. The address in an entry stays encoded until
// the path helper at the end is applied to it.
constexpr std::size_t depthLimit = 32;
// A longer tag or date is ignored, not cut, since two different values could share the same
// beginning.
constexpr std::size_t versionLimit = 256;

// "d:href" and "href" both give "href"; the prefix is dropped without resolving its namespace.
std::string_view localName(std::string_view name)
{
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Copies text and replaces each reference by its character. An unknown name or an unterminated
// reference fails the whole text.
std::optional<std::string> decodeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const auto end = text.find(';', i);
        // The longest reference to a valid code point without leading zeros, "&#x10FFFF;", has its
        // semicolon at distance 9, so it fits the bound.
        if (end == std::string_view::npos || end - i > 10)
            return std::nullopt;
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp")
            out += '&';
        else if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            unsigned code = 0;
            const bool hex = entity[1] == 'x';
            const auto digits = entity.substr(hex ? 2 : 1);
            auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            // All digits must be consumed, so "&#12z;" fails, and so does "&#x;", which has none.
            // Zero and values beyond the last Unicode code point are refused too.
            if (error != std::errc() || ptr != digits.data() + digits.size() || code == 0 || code > 0x10FFFF)
                return std::nullopt;
            appendUTF8(out, static_cast<char32_t>(code));
        } else {
            return std::nullopt;
        }
        // Moves to the semicolon; the loop's own step then passes it.
        i = end;
    }
    return out;
}

// Accepts surrounding white space but nothing else beside the digits. Empty text, a minus sign or
// a number too large for 64 bits gives no value.
std::optional<std::uint64_t> numberOf(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    std::uint64_t value = 0;
    auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

Result<std::vector<MultistatusEntry>, std::string> parseMultistatus(std::string_view xml, std::size_t entryLimit)
{
    std::vector<MultistatusEntry> entries;
    std::vector<std::string> open; // local names of the open elements
    std::optional<MultistatusEntry> current;
    // Kept apart from the entry because the status that decides whether these properties count may
    // follow them.
    MultistatusEntry propstat; // properties of the propstat being read
    std::string text;
    bool sawMultistatus = false;
    std::size_t i = 0;
    while (i < xml.size()) {
        if (xml[i] != '<') {
            const auto next = xml.find('<', i);
            // Appended, not assigned, because a comment or CDATA section can split one element's
            // text into several runs.
            text.append(xml.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
            i = next == std::string_view::npos ? xml.size() : next;
            continue;
        }
        // Comments and CDATA also begin with "<!", so both must be recognised before the general
        // refusal of declarations below.
        if (xml.compare(i, 4, "<!--") == 0) {
            const auto end = xml.find("-->", i + 4);
            if (end == std::string_view::npos)
                return unexpected(std::string("risposta WebDAV interrotta"));
            i = end + 3;
            continue;
        }
        if (xml.compare(i, 9, "<![CDATA[") == 0) {
            const auto end = xml.find("]]>", i + 9);
            if (end == std::string_view::npos)
                return unexpected(std::string("risposta WebDAV interrotta"));
            text.append(xml.substr(i + 9, end - i - 9));
            i = end + 3;
            continue;
        }
        if (xml.compare(i, 2, "<?") == 0) {
            const auto end = xml.find("?>", i + 2);
            if (end == std::string_view::npos)
                return unexpected(std::string("risposta WebDAV interrotta"));
            i = end + 2;
            continue;
        }
        if (xml.compare(i, 2, "<!") == 0)
            return unexpected(std::string("risposta WebDAV con dichiarazioni non ammesse"));
        const auto end = xml.find('>', i);
        if (end == std::string_view::npos)
            return unexpected(std::string("risposta WebDAV interrotta"));
        std::string_view tag = xml.substr(i + 1, end - i - 1);
        i = end + 1;
        const bool closing = !tag.empty() && tag.front() == '/';
        const bool selfClosing = !tag.empty() && tag.back() == '/';
        if (closing)
            tag.remove_prefix(1);
        if (selfClosing)
            tag.remove_suffix(1);
        // Everything after the first white space is attributes, which are not used. Without any,
        // the search result covers the whole tag.
        const auto space = tag.find_first_of(" \t\r\n");
        const std::string name(localName(tag.substr(0, space)));
        if (name.empty())
            return unexpected(std::string("risposta WebDAV non valida"));
        if (closing) {
            if (open.empty() || open.back() != name)
                return unexpected(std::string("risposta WebDAV non valida"));
            // Decoded for every closing element, even one whose value is not used, so a bad
            // reference anywhere in such text fails the reply.
            auto value = decodeText(text);
            if (!value)
                return unexpected(std::string("risposta WebDAV non valida"));
            if (current) {
                // The closing element is still on the stack, so its parent is the one before the
                // last. Only an href directly inside a response names the entry; one nested in a
                // property does not.
                if (name == "href" && open.size() >= 2 && open[open.size() - 2] == "response")
                    current->href = *value;
                else if (name == "getcontentlength")
                    propstat.size = numberOf(*value).value_or(0);
                else if ((name == "getetag" || (name == "getlastmodified" && propstat.version.empty())) &&
                         value->size() <= versionLimit)
                    propstat.version = name + ":" + *value;
                else if (name == "quota-available-bytes")
                    propstat.availableBytes = numberOf(*value);
                else if (name == "status" && open.size() >= 2 && open[open.size() - 2] == "propstat") {
                    // "HTTP/1.1 200 OK"
                    const auto first = value->find(' ');
                    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9
                    // give 200. An unreadable status becomes 0 and its propstat is dropped.
                    propstat.status = first == std::string::npos ? 0 : static_cast<int>(numberOf(value->substr(first + 1, 3)).value_or(0));
                } else if (name == "propstat") {
                    // Servers list properties they could not supply in a propstat with another
                    // status, such as 404. Several successful ones are merged: the larger size
                    // stays and a later non-empty version replaces the earlier.
                    if (propstat.status == 200) {
                        current->isCollection = current->isCollection || propstat.isCollection;
                        current->size = std::max(current->size, propstat.size);
                        if (!propstat.version.empty())
                            current->version = propstat.version;
                        if (propstat.availableBytes)
                            current->availableBytes = propstat.availableBytes;
                    }
                } else if (name == "response") {
                    if (current->href.empty())
                        return unexpected(std::string("risposta WebDAV senza indirizzo"));
                    // Tested before adding, so exactly entryLimit entries pass and the next one
                    // fails the reply.
                    if (entries.size() >= entryLimit)
                        return unexpected(std::string("troppe voci nella risposta WebDAV"));
                    entries.push_back(std::move(*current));
                    current.reset();
                }
            }
            open.pop_back();
            text.clear();
            continue;
        }
        // Drops the white space between a parent's tag and its child, so a value holds only the
        // text since the latest tag.
        text.clear();
        if (name == "multistatus")
            sawMultistatus = true;
        if (name == "response") {
            current = MultistatusEntry{};
            current->status = 0;
        }
        if (name == "propstat")
            propstat = MultistatusEntry{};
        // Recognised on opening because it usually comes as a self-closing tag, which never
        // reaches the closing branch.
        if (name == "collection" && current)
            propstat.isCollection = true;
        if (!selfClosing) {
            // With 32 elements open, one more is refused, which bounds the stack.
            if (open.size() >= depthLimit)
                return unexpected(std::string("risposta WebDAV troppo annidata"));
            open.push_back(name);
        }
    }
    // A reply cut off between tags leaves elements open. Empty input, or well-formed markup of
    // another kind, lacks the multistatus element and is refused as well.
    if (!open.empty() || !sawMultistatus)
        return unexpected(std::string("risposta WebDAV interrotta"));
    return entries;
}

std::optional<std::string> hrefPath(std::string_view href)
{
    if (const auto scheme = href.find("://"); scheme != std::string_view::npos) {
        const auto slash = href.find('/', scheme + 3);
        href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    return percentDecoded(href);
}

} // namespace pelmar
