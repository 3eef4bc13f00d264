// The check of one MongoDB wire message read from the server before the driver library parses it:
// the library trusts the header's flags and section lengths, and some messages it cannot parse
// make it read past its buffer. Only the reply forms this client asks for pass: OP_MSG without a
// checksum or a "more to come" flag, and the legacy OP_REPLY of the first hello.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace pelmar::mongo_wire {

inline constexpr std::size_t headerSize = 16;
// The server's largest message (maxMessageSizeBytes, 48 MB) with room to spare; a header that
// announces more is refused before anything is read into memory.
inline constexpr std::int64_t largestMessage = 48'000'000 + 1'048'576;

// Documents of a reply nest at most this deep: the server stores documents of at most 100 levels
// and wraps them in a few of its own. Deeper ones are refused before any recursive reader sees them.
inline constexpr int maxNesting = 200;

inline constexpr std::int32_t opReply = 1;
inline constexpr std::int32_t opMsg = 2013;

std::int32_t int32At(std::span<const std::uint8_t> bytes, std::size_t at);

// What is wrong with a header (the first 16 bytes of a message), in Italian; none when its
// length and operation may be read on.
std::optional<std::string> headerProblem(std::span<const std::uint8_t> header);
// What is wrong with a whole message, header included; none when the library may parse it.
std::optional<std::string> messageProblem(std::span<const std::uint8_t> message);

} // namespace pelmar::mongo_wire
