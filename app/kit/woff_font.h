// A WOFF (1.0) font file unpacked into the plain font file it wraps, read once on the brand font's
// thread: FreeType unpacks a WOFF again for every face the windows open on the GUI thread, which
// cost the first window about 0.4 ms per face (a WOFF2 twice that).
#pragma once

#include <QByteArray>

#include <optional>

namespace pelmar::app {

// The TrueType/OpenType file inside `woff`, its tables in the WOFF's order; nothing when `woff`
// is not a whole, well-formed WOFF file (a short read, a table out of bounds or that does not
// unpack to its stated length).
std::optional<QByteArray> sfntFromWoff(const QByteArray &woff);

} // namespace pelmar::app
