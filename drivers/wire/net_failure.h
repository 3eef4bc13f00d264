// NetFailure: a failure of the socket or TLS layer as the operating system or OpenSSL reported
// it, before any advice is made of it (NetworkErrors turns it into the user's advice text).
#pragma once

#include <string>
#include <vector>

#include "core/base/error.h"

namespace pelmar {

struct NetFailure {
    enum class Kind {
        system,             // a socket call failed: `code` is the Linux errno value
        timedOut,           // the connect (or the TLS handshake) deadline passed
        closed,             // end of stream, or input/output on a channel that is already closed
        address,            // a name that does not resolve, an address text that does not parse, a unix
                            // socket path that is too long; `code` is the resolver's EAI_* value or 0
        connectAttempts,    // a TCP connect over resolved addresses: `host`, `port`, `lookupFailures`, `attempts`
        tlsHandshake,       // the TLS handshake failed
        tlsUncleanShutdown, // the peer ended the connection without closing TLS first
        tls,                // any other failure of the TLS layer (not an OpenSSL error)
        openssl,            // an error OpenSSL reported after the handshake; `code` is its first error code
    };

    // One address tried by a TCP connect and how it failed.
    struct Attempt {
        std::string address;
        std::vector<NetFailure> failure; // exactly one element

        bool operator==(const Attempt &) const = default;
    };

    Kind kind = Kind::system;
    int code = 0;
    std::string detail; // the library's own description, for the user text
    // connectAttempts only:
    std::string host;
    int port = 0;
    std::vector<NetFailure> lookupFailures;
    std::vector<Attempt> attempts;

    static NetFailure system(int errnoValue);
    static NetFailure timedOut(std::string detail = {});
    static NetFailure closed();
    static NetFailure address(int resolverCode, std::string detail);
    static NetFailure tlsHandshake(std::string detail);
    static NetFailure tlsUncleanShutdown();
    static NetFailure tls(std::string detail);
    static NetFailure openssl(unsigned long code, std::string detail);

    // The user description: Italian for the common conditions, the library's words otherwise.
    ErrorText text() const;
    bool operator==(const NetFailure &) const = default;
};

} // namespace pelmar
