// ConnectionURL: a pasted database address (bare URL, "jdbc:" prefix, or the value of an
// environment-variable line) read leniently into connection fields, copied into a profile, and a
// profile rendered back to a URL. There is no keyword=value form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/library/connection_profile.h"

namespace pelmar {

struct ConnectionURLProblem {
    // userInfoNotEncoded: a "/", "?" or "#" in the user part ends the address early; the problem
    // never quotes the text, which would be part of a password.
    enum class Kind { unknownScheme, badPort, notAURL, srvUnsupported, controlCharacter, userInfoNotEncoded };

    Kind kind = Kind::notAURL;
    // The scheme (lower case), the port text as found, or the name of the field that holds a
    // control character once decoded.
    std::string payload;

    std::string errorDescription() const;
    ErrorText text() const { return {errorDescription(), {}, {}}; }
    bool operator==(const ConnectionURLProblem &) const = default;
};

struct ConnectionURL {
    DatabaseEngine engine = DatabaseEngine::postgresql;
    std::string host;
    std::optional<std::int64_t> port; // absent when not given or equal to the engine's default
    std::optional<std::string> socketPath;
    std::string username;
    std::optional<std::string> password;
    std::string database;
    std::optional<TLSMode> tls;
    std::optional<std::string> authDatabase;
    std::optional<std::string> filePath; // sqlite and duckdb only
    TLSFiles tlsFiles;

    // A decoded host, user, database, file or socket path, authentication database or TLS path
    // that holds a control character (a "%00" included) fails with controlCharacter.
    static Result<ConnectionURL, ConnectionURLProblem> parse(std::string_view text);
    // True when the text before its first "://" (lower-cased, "jdbc:" removed) is a known scheme
    // or "mongodb+srv". No trimming: a text with leading blanks or a NAME= prefix is false.
    static bool detectEngine(std::string_view text);
    // True for a scheme (lower case, without "://") that names an engine, or "mongodb+srv": the
    // one list that the parser, the pasted-address check and the links handed to the program share.
    static bool isDatabaseScheme(std::string_view scheme);
    // Where the password of "scheme://user:password@host…" lies in the text (byte offset and
    // length), also when it holds an unencoded "/", "?" or "#"; the first "://" starts the
    // address, as parse() reads it. Absent when there is none.
    static std::optional<std::pair<std::size_t, std::size_t>> passwordSpan(std::string_view text);
    // Where every secret of the text lies (byte offsets and lengths, in order, apart): the
    // password of the user part; one still being typed, as "user:pass" before its "@" reads as a
    // host and a port that is no number (also after the "@" of a user named "a@b"), which is
    // then secret up to the end of the text; the values of the password= and authtoken= options. A port of digits stays visible (a
    // password of digits alone shows until its "@"). The first address is read as parse() reads
    // it, and so is every later "://" (a link's address, an option's value such as
    // authenticator=https://…, a second address pasted after the first), each up to the next.
    static std::vector<std::pair<std::size_t, std::size_t>> secretSpans(std::string_view text);
    // The text with each of those secrets replaced by `mask`.
    static std::string masked(std::string_view text, std::string_view mask = "••••••");
    // Copies the parsed fields into `profile` (never the password).
    void apply(ConnectionProfile &profile) const;
    // The URL of a profile; the password only when one is given. Every part is percent-encoded
    // so that parse() gives the same fields back.
    static std::string string(const ConnectionProfile &profile, const std::optional<std::string> &password = {});

    bool operator==(const ConnectionURL &) const = default;
};

} // namespace pelmar
