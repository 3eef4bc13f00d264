// WireFraming: an engine's own packet framing that carries a TLS handshake inside its messages
// (SQL Server's PRELOGIN). It sits between the socket and TLS only for the handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace pelmar {

// Runs on the I/O thread, one call at a time.
class WireFraming {
public:
    virtual ~WireFraming() = default;
    // Wraps one outgoing write (TLS handshake bytes) into the engine's packets.
    virtual std::vector<std::uint8_t> wrap(std::span<const std::uint8_t> payload) = 0;
    // Takes bytes from the socket and appends the payload of every complete packet to `payload`;
    // bytes of an incomplete packet are kept for the next call.
    virtual void unwrap(std::span<const std::uint8_t> received, std::vector<std::uint8_t> &payload) = 0;
    // Called when the framing is removed after the handshake: the bytes still kept, handed on
    // unchanged (they are TLS records sent directly by then).
    virtual std::vector<std::uint8_t> takePending() = 0;
};

using WireFramingFactory = std::function<std::unique_ptr<WireFraming>()>;

} // namespace pelmar
