// ConnectionURL: parsing, application to a profile and rendering.
#include "core/library/connection_url.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "core/base/ascii.h"
#include "core/base/hex.h"
#include "core/base/unicode.h"
#include "core/paths/path_text.h"
#include "core/safety/outside_value.h"

namespace pelmar {

namespace {

using E = DatabaseEngine;

// Names are in lower case and compared exactly, so callers lower the scheme first. The count has
// to equal the rows: spare entries would have an empty name and match the empty scheme of
// "://host". string() writes an engine's raw value as its scheme, so that text must be here for
// parse() to read it back.
constexpr std::array<std::pair<std::string_view, DatabaseEngine>, 27> schemes{{
    {"postgres", E::postgresql},
    {"postgresql", E::postgresql},
    {"pgsql", E::postgresql},
    {"mysql", E::mysql},
    {"mysql2", E::mysql},
    {"mariadb", E::mariadb},
    {"sqlite", E::sqlite},
    {"sqlite3", E::sqlite},
    {"file", E::sqlite},
    {"redis", E::redis},
    {"rediss", E::redis},
    {"valkey", E::redis},
    {"mongodb", E::mongodb},
    {"cockroachdb", E::cockroachdb},
    {"cockroach", E::cockroachdb},
    {"redshift", E::redshift},
    {"sqlserver", E::sqlserver},
    {"mssql", E::sqlserver},
    {"clickhouse", E::clickhouse},
    {"ch", E::clickhouse},
    {"cassandra", E::cassandra},
    {"scylla", E::cassandra},
    {"duckdb", E::duckdb},
    {"libsql", E::libsql},
    {"d1", E::d1},
    {"snowflake", E::snowflake},
    {"bigquery", E::bigquery},
}};

std::optional<DatabaseEngine> engineForScheme(std::string_view scheme)
{
    for (const auto &[name, engine] : schemes)
        if (name == scheme)
            return engine;
    return std::nullopt;
}

// Spelled out instead of std::isspace, which depends on the locale and must not be given a
// negative char.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text, bool (*drop)(char))
{
    while (!text.empty() && drop(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && drop(text.back()))
        text.remove_suffix(1);
    return text;
}

// Percent-decoding as UTF-8; a malformed escape or non-UTF-8 result keeps the text as written.
// "+" stays a plus sign.
std::string decoded(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes.push_back(text[i]);
            continue;
        }
        // An escape needs two hex digits after the sign. One bad escape gives up on the whole
        // text, so "%41%4" comes back unchanged and not as "A%4".
        if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0)
            return std::string(text);
        bytes.push_back(static_cast<char>(hexDigitValue(text[i + 1]) << 4 | hexDigitValue(text[i + 2])));
        i += 2;
    }
    if (!isValidUTF8(bytes))
        return std::string(text);
    return bytes;
}

// Takes an unsigned char so that bytes above 127 fall outside the ranges and get encoded, on
// platforms with a signed char too.
bool isUnreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isSubDelimiter(unsigned char c)
{
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
           c == ';' || c == '=';
}

// Works on bytes, so "è" (C3 A8 in UTF-8) becomes "%C3%A8", which decoded() turns back. None of
// the tests passed here allow "%", so a literal "%41" goes out as "%2541" and is not decoded to
// "A" later.
std::string encoded(std::string_view text, bool (*allowed)(unsigned char))
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (allowed(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

// A host name: no ":" (its port follows one), "," (hosts of a list), "@", "/", "?", "#", "%".
bool hostAllowed(unsigned char c)
{
    return (isUnreserved(c) || isSubDelimiter(c)) && c != ',';
}
// Inside "[...]", which parse() takes as written: an IPv6 address with its colons and zone.
bool bracketedHostAllowed(unsigned char c)
{
    return isUnreserved(c) || c == ':' || c == '%';
}

// The user part without ":" (and "/", "@", "?", "#", which it never had).
bool userAllowed(unsigned char c)
{
    return isUnreserved(c) || isSubDelimiter(c);
}
// Slashes stay, as the text is a file path, while "?" and "#" are encoded because parse() would
// cut the path there.
bool pathAllowed(unsigned char c)
{
    return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/';
}
// A query value: the query characters except the ones that would end or split the value.
bool queryValueAllowed(unsigned char c)
{
    return (isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?') && c != '&' &&
           c != '=';
}

// Empty: no port. Otherwise a decimal integer with an optional sign, 1 to 65535.
Result<std::optional<std::int64_t>, ConnectionURLProblem> readPort(std::string_view text)
{
    // An empty optional inside a success: "host:" names no port and is no error.
    if (text.empty())
        return std::optional<std::int64_t>();
    const std::optional<std::int64_t> value = readDecimalInteger(text);
    if (!value || *value < 1 || *value > 65535)
        return unexpected(ConnectionURLProblem{ConnectionURLProblem::Kind::badPort, std::string(text)});
    return value;
}

std::optional<TLSMode> sslModeValue(std::string_view value)
{
    const std::string v = asciiLowercased(value);
    if (v == "disable" || v == "disabled")
        return TLSMode::disabled;
    if (v == "allow" || v == "prefer" || v == "preferred")
        return TLSMode::preferred;
    if (v == "require" || v == "required")
        return TLSMode::required;
    // verify-ca does not ask for a host name check, yet it is raised to verifyFull here and not
    // lowered to required.
    if (v == "verify-ca" || v == "verify_ca" || v == "verify-full" || v == "verify-identity" || v == "verify_identity")
        return TLSMode::verifyFull;
    return std::nullopt;
}

std::optional<TLSMode> sslSwitchValue(std::string_view value)
{
    const std::string v = asciiLowercased(value);
    if (v == "true" || v == "1" || v == "yes" || v == "require" || v == "required")
        return TLSMode::required;
    if (v == "false" || v == "0" || v == "no")
        return TLSMode::disabled;
    return std::nullopt;
}

// The first field that holds a control character once decoded: a NUL or a line break would cut
// or change the name that reaches a socket, a file or a server.
std::optional<ConnectionURLProblem> controlCharacterIn(const ConnectionURL &url)
{
    // The labels are shown to the user by errorDescription(), hence in its language. Their order
    // decides which field is named when several are bad.
    const std::pair<const char *, const std::optional<std::string>> fields[] = {
        {"host", url.host},
        {"utente", url.username},
        {"database", url.database},
        {"file", url.filePath},
        {"socket", url.socketPath},
        {"database di autenticazione", url.authDatabase},
        {"certificato", url.tlsFiles.certificate},
        {"chiave", url.tlsFiles.key},
        {"autorità di certificazione", url.tlsFiles.ca},
    };
    for (const auto &[label, value] : fields)
        if (value && OutsideValue::hasControlOrLineBreak(*value))
            return ConnectionURLProblem{ConnectionURLProblem::Kind::controlCharacter, label};
    return std::nullopt;
}

} // namespace

// What payload holds depends on the kind: the scheme, the port text or the label of a field. It is
// empty for the kinds whose message does not quote it.
std::string ConnectionURLProblem::errorDescription() const
{
    switch (kind) {
    case Kind::unknownScheme: return "Pelmar non conosce gli indirizzi «" + payload + "://».";
    case Kind::badPort:
        // Only a number is quoted: "user:pass" read before its "@" is a host and a port.
        if (!payload.empty() && payload.size() <= 12 &&
            std::all_of(payload.begin() + (payload[0] == '-' || payload[0] == '+'), payload.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return "Porta non valida: " + payload + ".";
        // Reached by a port text that is not just digits with an optional sign, such as part of a
        // password, or that is longer than 12 characters, so the text is not shown.
        return "Porta non valida: dopo «:» va un numero da 1 a 65535.";
    case Kind::notAURL: return "Non è l'indirizzo di un database (es. postgres://utente@host:5432/database).";
    case Kind::srvUnsupported:
        return "Gli indirizzi mongodb+srv:// non sono ancora supportati: usa l'indirizzo con host e porta "
               "(mongodb://…).";
    case Kind::controlCharacter:
        return "L'indirizzo contiene caratteri di controllo nel campo «" + payload + "» e non viene usato.";
    case Kind::userInfoNotEncoded:
        return "Il nome utente o la password contengono «/», «?» o «#» non codificati: scrivili come %2F, %3F e "
               "%23.";
    }
    return {};
}

namespace {

using Span = std::pair<std::size_t, std::size_t>;

// The password of the address whose "://" ends at `start`, its user part read up to `end`.
std::optional<Span> passwordSpanFrom(std::string_view text, std::size_t start, std::size_t end)
{
    // Cutting the tail alone leaves the positions valid for the caller's text.
    text = text.substr(0, end);
    // The user part ends at the last "@" before the query; a password may hold "?", so without an
    // "@" there the last "@" of the whole text ends it.
    const std::size_t question = text.find_first_of("?#", start);
    std::size_t at = text.substr(0, question).rfind('@');
    if (at == std::string_view::npos || at < start)
        at = text.rfind('@');
    if (at == std::string_view::npos || at < start)
        return std::nullopt;
    // In "host:5432/db?x=a@b" the "@" sits in an option's value, not after a password.
    const std::string_view before = text.substr(start, at - start);
    const std::size_t colon = before.find(':');
    if (colon == std::string_view::npos || before.find_first_of("=&", colon) != std::string_view::npos)
        return std::nullopt;
    return Span{start + colon + 1, at - start - colon - 1};
}

// The secrets of the address whose "://" ends at `start`: its user part read up to `end`, its
// options up to the end of the text.
void addSecretSpans(std::string_view text, std::size_t start, std::size_t end, std::vector<Span> &spans)
{
    // Options are sought after the password, so that a "?" in it does not pass for the start of
    // the query.
    std::size_t optionsFrom = start;
    if (const auto span = passwordSpanFrom(text, start, end)) {
        // An empty span would make masked() insert a mask where there is no password.
        if (span->second > 0)
            spans.push_back(*span);
        optionsFrom = span->first + span->second;
    } else {
        // Before its "@", "user:pa" (or "a@b:pa" of a user named "a@b") is a host and a port
        // while it is typed: a port that is no number is taken for a password.
        const std::size_t authorityEnd = std::min(text.find_first_of("/?#", start), end);
        const std::string_view authority = text.substr(start, authorityEnd - start);
        const std::size_t at = authority.rfind('@');
        const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
        // The search for the port's colon starts at the "]" of a bracketed host, past the colons
        // of the IPv6 address. With no "]" yet, no port is looked for.
        const std::size_t closing = authority.substr(hostStart).starts_with("[") ? authority.find(']', hostStart)
                                                                                 : hostStart;
        const std::size_t colon =
            closing == std::string_view::npos ? std::string_view::npos : authority.find(':', closing);
        if (colon != std::string_view::npos) {
            const std::string_view tail = authority.substr(colon + 1);
            const std::string_view port = tail.substr(0, tail.find(','));
            if (!port.empty() && !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                spans.emplace_back(start + colon + 1, end - start - colon - 1);
                return;
            }
        }
    }
    const std::size_t question = text.find('?', optionsFrom);
    if (question == std::string_view::npos)
        return;
    const std::size_t last = std::min(text.find('#', question), text.size());
    for (std::size_t at = question + 1; at < last;) {
        const std::size_t amp = std::min(text.find('&', at), last);
        const std::string_view piece = text.substr(at, amp - at);
        // Skips options with no "=" or with nothing after it, so no empty span is added.
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos && eq + 1 < piece.size()) {
            // Decoded and lowered as parse() does with names, so "PASS%57ORD" is found as well.
            const std::string name = asciiLowercased(decoded(piece.substr(0, eq)));
            // Every option that carries a secret: password, sslpassword, authtoken, token, pwd,
            // client_secret, tlsCertificateKeyFilePassword…
            if (name.find("password") != std::string::npos || name.find("secret") != std::string::npos ||
                name.ends_with("token") || name == "pwd")
                spans.emplace_back(at + eq + 1, piece.size() - eq - 1);
        }
        at = amp + 1;
    }
}

// Where the scheme before the "://" at `separator` starts.
std::size_t schemeStart(std::string_view text, std::size_t separator)
{
    std::size_t start = separator;
    while (start > 0 && (isUnreserved(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+'))
        --start;
    return start;
}

} // namespace

std::optional<std::pair<std::size_t, std::size_t>> ConnectionURL::passwordSpan(std::string_view text)
{
    const std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos)
        return std::nullopt;
    return passwordSpanFrom(text, scheme + 3, text.size());
}

// Collects the positions of the addresses first, because how far one is read depends on where the
// next begins. The spans come back sorted and apart, as masked() needs.
std::vector<std::pair<std::size_t, std::size_t>> ConnectionURL::secretSpans(std::string_view text)
{
    std::vector<Span> spans;
    std::vector<std::size_t> separators;
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3))
        separators.push_back(at);
    if (separators.empty())
        return spans;
    for (std::size_t i = 0; i < separators.size(); ++i) {
        // The first address, of a database's scheme, is read as parse() reads it: over the whole
        // text. Any other address (a link's, an option's value, a second address pasted after the
        // first) is read up to the scheme of the next one.
        const bool whole = i == 0 && detectEngine(text.substr(schemeStart(text, separators[i])));
        const std::size_t end =
            whole || i + 1 == separators.size() ? text.size() : schemeStart(text, separators[i + 1]);
        addSecretSpans(text, separators[i] + 3, std::max(end, separators[i] + 3), spans);
    }
    // In order and apart: spans found by two readings that overlap are one.
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (const Span &span : spans) {
        // Touching spans are joined as well. For 14 and 3 followed by 16 and 5, stop is max(17,
        // 21) = 21 and the result is 14 and 7.
        if (!merged.empty() && span.first <= merged.back().first + merged.back().second) {
            const std::size_t stop = std::max(merged.back().first + merged.back().second, span.first + span.second);
            merged.back().second = stop - merged.back().first;
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

std::string ConnectionURL::masked(std::string_view text, std::string_view mask)
{
    std::string out(text);
    const auto spans = secretSpans(text);
    // From the last span to the first, since a mask of another length moves what follows it but
    // not the offsets still to be used.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span)
        out.replace(span->first, span->second, mask);
    return out;
}

bool ConnectionURL::detectEngine(std::string_view text)
{
    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        return false;
    std::string scheme = asciiLowercased(text.substr(0, separator));
    // Starts over after a removal, so repeated prefixes go too, as in "jdbc:jdbc:mysql".
    for (std::size_t at = scheme.find("jdbc:"); at != std::string::npos; at = scheme.find("jdbc:"))
        scheme.erase(at, 5);
    return isDatabaseScheme(scheme);
}

bool ConnectionURL::isDatabaseScheme(std::string_view scheme)
{
    return scheme == "mongodb+srv" || engineForScheme(scheme).has_value();
}

// Narrows a view of the input step by step: wrapping, scheme, fragment, options, then the file
// path or the user, host, port and database. What the address itself says mostly comes first, and
// the options fill what it left empty. Parts are split while still encoded and decoded afterwards,
// so an encoded separator stays inside its part. Nothing is returned half-filled: a problem gives
// the error instead of a URL.
Result<ConnectionURL, ConnectionURLProblem> ConnectionURL::parse(std::string_view input)
{
    using Kind = ConnectionURLProblem::Kind;
    std::string_view text = trimmed(input, isBlank);
    if (const std::size_t equals = text.find('=');
        equals != std::string_view::npos && text.substr(0, equals).find(':') == std::string_view::npos)
        text.remove_prefix(equals + 1);
    // Done once the assignment is gone, because the quotes stand around its value.
    text = trimmed(text, [](char c) { return c == '"' || c == '\'' || c == ' '; });
    if (text.size() >= 5 && asciiLowercased(text.substr(0, 5)) == "jdbc:")
        text.remove_prefix(5);

    const std::size_t separator = text.find("://");
    if (separator == std::string_view::npos)
        return unexpected(ConnectionURLProblem{Kind::notAURL, {}});
    const std::string scheme = asciiLowercased(text.substr(0, separator));
    // Caught ahead of the table, which would report an unknown scheme.
    if (scheme == "mongodb+srv")
        return unexpected(ConnectionURLProblem{Kind::srvUnsupported, {}});
    const auto engine = engineForScheme(scheme);
    if (!engine) {
        // A blank before "://" points to a sentence and not a scheme, so there is no scheme to
        // name.
        if (!scheme.empty() && scheme.find(' ') == std::string::npos)
            return unexpected(ConnectionURLProblem{Kind::unknownScheme, scheme});
        return unexpected(ConnectionURLProblem{Kind::notAURL, {}});
    }

    std::string_view rest = text.substr(separator + 3);
    // Cut before the "?" is sought, so a fragment does not end up in an option's value.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);

    std::map<std::string, std::string> options;
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view piece = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            if (piece.empty())
                continue;
            std::string_view name = piece;
            std::string_view value;
            if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
                name = piece.substr(0, eq);
                value = piece.substr(eq + 1);
                // A piece like "=x" is taken as the option x with an empty value.
                if (name.empty()) {
                    name = value;
                    value = {};
                }
            }
            // Names are lowered, so the look-ups below must be in lower case. When a name comes
            // twice the later value stays.
            options[asciiLowercased(decoded(name))] = decoded(value);
        }
    }
    // Null means the option is absent; an option without a value gives an empty string. The
    // pointer is to a string held by the map, which is not changed after this point.
    const auto option = [&](const char *name) -> const std::string * {
        auto it = options.find(name);
        return it == options.end() ? nullptr : &it->second;
    };

    ConnectionURL url;
    url.engine = *engine;

    // For these engines what follows "://" is a path, and the function returns before it uses
    // options, host or port.
    if (*engine == E::sqlite || *engine == E::duckdb) {
        std::string path = decoded(rest);
        // Nine characters go, "localhost" without its slash: "localhost/tmp/a.db" gives
        // "/tmp/a.db".
        if (path.starts_with("localhost/"))
            path.erase(0, 9);
        // "data.db" becomes "/data.db", while "~" is kept for apply() to expand.
        if (!path.starts_with("/") && !path.starts_with("~"))
            path.insert(0, "/");
        url.filePath = std::move(path);
        if (auto problem = controlCharacterIn(url))
            return unexpected(*problem);
        return url;
    }

    // A password with an unencoded "/", "?" or "#" would be read as a port or a path.
    const std::size_t authorityEnd = separator + 3 + std::min(rest.find('/'), rest.size());
    if (const auto span = passwordSpan(text); span && span->first + span->second > authorityEnd)
        return unexpected(ConnectionURLProblem{Kind::userInfoNotEncoded, {}});
    std::string_view address = rest;
    std::string_view path;
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
        address = rest.substr(0, slash);
        path = rest.substr(slash + 1);
    }
    // The last "@" ends the user part, so a user name may hold one unencoded.
    if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = address.substr(0, at);
        address = address.substr(at + 1);
        // The first colon splits, so a password may hold more of them. "al:@h" gives a password
        // that is empty but present, and the options do not replace it.
        if (const std::size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
            url.username = decoded(userInfo.substr(0, colon));
            url.password = decoded(userInfo.substr(colon + 1));
        } else {
            url.username = decoded(userInfo);
        }
    }
    // Of a host list the first host is kept. The user part is gone by now, so a comma in a
    // password does not cut the address.
    if (const std::size_t comma = address.find(','); comma != std::string_view::npos)
        address = address.substr(0, comma);

    std::string_view portText;
    const std::size_t closing = address.find(']');
    if (address.starts_with("[") && closing != std::string_view::npos) {
        // "[::1]:6543" has closing at 4: the host is "::1", without brackets and not decoded, and
        // the port text is "6543".
        url.host = std::string(address.substr(1, closing - 1));
        const std::string_view after = address.substr(closing + 1);
        if (after.starts_with(":"))
            portText = after.substr(1);
    } else if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
        url.host = decoded(address.substr(0, colon));
        portText = address.substr(colon + 1);
    } else {
        url.host = decoded(address);
    }

    auto port = readPort(portText);
    if (!port)
        return unexpected(port.error());
    url.port = *port;
    // A default port is left empty, as the profile gets it back from effectivePort().
    if (url.port && defaultPort(*engine) && *url.port == *defaultPort(*engine))
        url.port.reset();

    std::string database = decoded(path);
    const std::size_t first = database.find_first_not_of('/');
    // Slashes at both ends go and those inside stay: "app/" gives "app". The second search cannot
    // fail, since first found a character that is no slash.
    database =
        first == std::string::npos ? std::string() : database.substr(first, database.find_last_not_of('/') - first + 1);
    if (*engine == E::redis)
        database = std::to_string(readDecimalInteger(database).value_or(0));
    url.database = std::move(database);

    if (const std::string *host = option("host")) {
        // A host option that starts with "/" is a socket path, as in libpq, and is taken even when
        // the address names a host.
        if (host->starts_with("/")) {
            url.socketPath = *host;
            if (url.host.empty())
                url.host = "127.0.0.1";
        } else if (url.host.empty()) {
            url.host = *host;
        }
    }
    if (const std::string *portOption = option("port")) {
        // Checked even when the address has its own port, so a bad value fails the whole parse.
        auto optionPort = readPort(*portOption);
        if (!optionPort)
            return unexpected(optionPort.error());
        if (!url.port)
            url.port = *optionPort;
    }
    const std::string *user = option("user") ? option("user") : option("username");
    if (user && url.username.empty())
        url.username = *user;
    if (const std::string *password = option("password"); password && !url.password)
        url.password = *password;
    if (const std::string *token = option("authtoken"); token && !url.password)
        url.password = *token;
    if (const std::string *authSource = option("authsource"))
        url.authDatabase = *authSource;
    const std::string *databaseOption = option("dbname") ? option("dbname") : option("database");
    if (databaseOption && url.database.empty())
        url.database = *databaseOption;

    // The scheme settles the mode, and options that say otherwise are not read.
    if (scheme == "rediss") {
        url.tls = TLSMode::required;
    } else {
        const std::string *mode = option("sslmode") ? option("sslmode") : option("ssl-mode");
        // An unknown mode leaves tls empty, and the switches below get their turn.
        if (mode)
            url.tls = sslModeValue(*mode);
        // "encrypt" is SQL Server's: false is no TLS, true TLS required.
        for (const char *name : {"ssl", "tls", "usessl", "encrypt"}) {
            if (url.tls)
                break;
            if (const std::string *value = option(name))
                url.tls = sslSwitchValue(*value);
        }
        if (!url.tls) {
            // Allowing invalid certificates implies TLS without their check, hence required and
            // not verifyFull. Option values keep their case, so just "true" in lower case counts.
            if (const std::string *value = option("tlsallowinvalidcertificates"); value && *value == "true")
                url.tls = TLSMode::required;
        }
    }

    const auto firstOf = [&](std::initializer_list<const char *> names) -> std::optional<std::string> {
        for (const char *name : names)
            if (const std::string *value = option(name))
                return *value;
        return std::nullopt;
    };
    // MongoDB's tlsCertificateKeyFile names one file with both certificate and key, so its path
    // goes to both fields.
    url.tlsFiles.certificate = firstOf({"sslcert", "tlscertificatekeyfile"});
    url.tlsFiles.key = firstOf({"sslkey", "tlscertificatekeyfile"});
    url.tlsFiles.ca = firstOf({"sslrootcert", "tlscafile", "sslca"});
    // Has to come last, as the options above fill the fields it checks.
    if (auto problem = controlCharacterIn(url))
        return unexpected(*problem);
    return url;
}

// Host, port, socket, user and database are replaced, an empty port or socket clearing the old
// one. The TLS mode, the TLS files and authDatabase change just when the address gave them. The
// password is not handed over: the profile has no field for it, and the caller has to take it from
// the URL.
void ConnectionURL::apply(ConnectionProfile &profile) const
{
    profile.engine = engine;
    if (engine == E::sqlite || engine == E::duckdb) {
        profile.filePath = filePath ? std::optional<std::string>(expandingTilde(*filePath)) : std::nullopt;
        return;
    }
    profile.host = host.empty() ? "127.0.0.1" : host;
    profile.port = port;
    profile.socketPath = socketPath;
    profile.username = username;
    profile.database = database;
    if (tls)
        profile.tls = *tls;
    if (authDatabase)
        profile.authDatabase = *authDatabase;
    if (tlsFiles.certificate)
        profile.tlsCertificatePath = tlsFiles.certificate;
    if (tlsFiles.key)
        profile.tlsKeyPath = tlsFiles.key;
    if (tlsFiles.ca)
        profile.tlsCAPath = tlsFiles.ca;
}

// Builds the address from the same parts parse() reads, encoding them with the set their place
// allows. The password comes from the caller, and an empty one still writes the ":" before the
// "@".
std::string ConnectionURL::string(const ConnectionProfile &profile, const std::optional<std::string> &password)
{
    const DatabaseEngine engine = profile.engine;
    if (engine == E::sqlite || engine == E::duckdb)
        return std::string(rawValue(engine)) + "://" + encoded(profile.filePath.value_or(""), pathAllowed);

    std::string url;
    // Redis gets no TLS option below, so the scheme carries the mode: required and verifyFull both
    // give "rediss".
    if (engine == E::redis)
        url = profile.tls == TLSMode::required || profile.tls == TLSMode::verifyFull ? "rediss" : "redis";
    else
        url = std::string(rawValue(engine));
    url += "://";
    if (password || !profile.username.empty()) {
        url += encoded(profile.username, userAllowed);
        if (password)
            url += ":" + encoded(*password, userAllowed);
        url += "@";
    }
    const std::string host = profile.host.empty() ? "127.0.0.1" : profile.host;
    // A host with ":" stands between brackets as written when it can (IPv6); any other is
    // percent-encoded, its colons too.
    const bool bracketed = host.find(':') != std::string::npos && std::all_of(host.begin(), host.end(), [](char c) {
                               return bracketedHostAllowed(static_cast<unsigned char>(c));
                           });
    // "::1" gives "[::1]"; "a:b/c" has a character not allowed in brackets and gives "a%3Ab%2Fc".
    url += bracketed ? "[" + host + "]" : encoded(host, hostAllowed);
    if (profile.port)
        url += ":" + std::to_string(*profile.port);
    // A slash in the name is encoded as %2F, so parse() does not strip or split on it before
    // decoding.
    if (!profile.database.empty())
        url += "/" + encoded(profile.database, userAllowed);

    std::vector<std::string> items;
    // The preferred mode writes no option in these cases, and engines not listed write none at
    // all.
    switch (engine) {
    case E::postgresql:
        if (profile.socketPath && !profile.socketPath->empty())
            items.push_back("host=" + encoded(*profile.socketPath, queryValueAllowed));
        if (profile.tls == TLSMode::disabled)
            items.push_back("sslmode=disable");
        else if (profile.tls == TLSMode::required)
            items.push_back("sslmode=require");
        else if (profile.tls == TLSMode::verifyFull)
            items.push_back("sslmode=verify-full");
        break;
    case E::mysql:
    case E::mariadb:
        // Upper case is read back because sslModeValue() lowers the value first.
        if (profile.tls == TLSMode::disabled)
            items.push_back("ssl-mode=DISABLED");
        else if (profile.tls == TLSMode::required)
            items.push_back("ssl-mode=REQUIRED");
        else if (profile.tls == TLSMode::verifyFull)
            items.push_back("ssl-mode=VERIFY_IDENTITY");
        break;
    case E::mongodb:
        // A switch cannot tell required from verifyFull, so both are written as tls=true, which
        // parse() reads as required.
        if (profile.tls == TLSMode::required || profile.tls == TLSMode::verifyFull)
            items.push_back("tls=true");
        if (!profile.authDatabase.empty())
            items.push_back("authSource=" + encoded(profile.authDatabase, queryValueAllowed));
        break;
    case E::sqlserver:
        if (profile.tls == TLSMode::disabled)
            items.push_back("encrypt=false");
        else if (profile.tls == TLSMode::required || profile.tls == TLSMode::verifyFull)
            items.push_back("encrypt=true");
        break;
    default: break;
    }
    if (!items.empty()) {
        url += "?";
        for (std::size_t i = 0; i < items.size(); ++i)
            url += (i ? "&" : "") + items[i];
    }
    return url;
}

} // namespace pelmar
