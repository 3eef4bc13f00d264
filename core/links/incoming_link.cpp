// Incoming links: the size and character checks, the accepted prefixes, and file paths resolved
// to existing regular files.
#include "core/links/incoming_link.h"

#include "core/base/ascii.h"
#include "core/base/percent_encoding.h"
#include "core/library/connection_url.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>

namespace pelmar {

namespace {

// Sorts text from outside into a link, a regular file or a refusal. checkIncomingLink applies the
// size and control-character checks first, then reduces file: URLs and absolute paths to a plain
// path for checkFile, and measures the rest against the accepted prefixes and database schemes.
// Nothing is opened or connected here, and no state is kept between calls.
constexpr std::array<std::string_view, 5> libraryPrefixes = {
    "pelmar://open", "pelmar://query", "pelmar://connect", "pelmar://library", "pelmar://share/accept?",
};

Error refused()
{
    return Error("Pelmar non può aprire questo collegamento.",
                 "Sono accettati solo collegamenti pelmar://, indirizzi di database e file esistenti.");
}

// Decodes %XX; a broken escape or an encoded NUL refuses the whole text.
bool percentDecode(std::string_view text, std::string &out)
{
    auto decoded = percentDecoded(text);
    // Comparing NUL counts catches an encoded one: "a%00b" decodes to one NUL where the text had
    // none. Left in, it would cut the path short at c_str().
    if (!decoded || std::count(decoded->begin(), decoded->end(), '\0') != std::count(text.begin(), text.end(), '\0'))
        return false;
    out = std::move(*decoded);
    return true;
}

std::string percentEncodePath(std::string_view path)
{
    return percentEncoded(path, "/");
}

bool hasControlCharacter(std::string_view text)
{
    // The bytes are read as unsigned so that UTF-8 passes: the 0xC3 of an accented letter would be
    // negative as a signed char and count as below 0x20.
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

Result<IncomingLink, Error> checkFile(const std::string &path)
{
    // Checked again here because decoding can bring in what the raw text did not show, such as a
    // newline from %0A.
    if (path.empty() || path.front() != '/' || hasControlCharacter(path))
        return unexpected(refused());
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted and its own path is
    // kept, not the target's.
    if (::stat(path.c_str(), &info) != 0)
        return unexpected(Error("Il file non esiste: " + path + "."));
    if (!S_ISREG(info.st_mode))
        return unexpected(Error("Non è un file: " + path + "."));
    return IncomingLink{IncomingLink::Kind::file, "file://" + percentEncodePath(path), path};
}

} // namespace

bool isLibraryLink(std::string_view text)
{
    for (const auto prefix : libraryPrefixes)
        if (text.starts_with(prefix))
            return true;
    return isDatabaseLinkScheme(linkScheme(text));
}

std::string linkScheme(std::string_view text)
{
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        return {};
    return asciiLowercased(text.substr(0, separator));
}

bool isDatabaseLinkScheme(std::string_view scheme)
{
    // A file: link is a file, checked as one, whatever engine the address parser reads it as.
    return scheme != "file" && ConnectionURL::isDatabaseScheme(scheme);
}

Result<IncomingLink, Error> checkIncomingLink(std::string_view text)
{
    if (text.empty() || text.size() > incomingLinkLimit || hasControlCharacter(text))
        return unexpected(refused());
    if (text.starts_with("file:")) {
        std::string_view rest = text.substr(5);
        // file:///path or file://localhost/path; any other host is not this computer.
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            // Nine characters go, not ten: the slash after "localhost" stays as the start of the
            // absolute path.
            if (rest.starts_with("localhost/"))
                rest.remove_prefix(9);
            else if (!rest.starts_with("/"))
                return unexpected(refused());
        }
        // The cut comes before decoding, so a name holding %3F or %23 keeps its question mark or
        // hash: "/a%3Fb?x" becomes "/a?b".
        if (const auto query = rest.find_first_of("?#"); query != std::string_view::npos)
            rest = rest.substr(0, query);
        std::string path;
        if (!percentDecode(rest, path))
            return unexpected(refused());
        return checkFile(path);
    }
    // A bare path is taken literally, without decoding: "%20" in it stays three characters of the
    // name.
    if (text.front() == '/')
        return checkFile(std::string(text));
    if (!isLibraryLink(text))
        return unexpected(refused());
    return IncomingLink{IncomingLink::Kind::link, std::string(text), {}};
}

} // namespace pelmar
