// The check every link or file handed to the program from outside passes before anything acts on
// it: the desktop's "open with", a second start of the program, the tray. What comes out is
// either a link of one of the kinds the library window handles, or a file:// URL of an existing
// regular file; everything else is refused with its text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar {

struct IncomingLink {
    enum class Kind { link, file };
    Kind kind = Kind::link;
    // The link as given, or the file's absolute path as a percent-encoded file:// URL.
    std::string url;
    // For a file: its absolute path.
    std::string path;

    bool operator==(const IncomingLink &) const = default;
};

inline constexpr std::size_t incomingLinkLimit = 8 * 1024;

// What the library window accepts: a text that starts with one of its pelmar:// prefixes, or a
// database address of any scheme the address parser reads.
bool isLibraryLink(std::string_view text);
// The lower-cased text before the first "://", or the empty text.
std::string linkScheme(std::string_view text);
// A scheme whose links are database addresses to connect to (every engine's, never file:).
bool isDatabaseLinkScheme(std::string_view scheme);

// `text` is a link (pelmar://…, a database URL), a file: URL or an absolute path.
Result<IncomingLink, Error> checkIncomingLink(std::string_view text);

} // namespace pelmar
