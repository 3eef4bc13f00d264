// NetFailure constructors and user descriptions.
#include "drivers/wire/net_failure.h"

#include <cerrno>
#include <cstring>

namespace pelmar {

namespace {

// Builds NetFailure values and words them in Italian for the user. The named constructors pass
// through failureOf, which fills kind, code and detail and leaves the connect fields at their
// defaults. text() then chooses by kind, sending errno values to systemText and answering for a
// failed connect with the text of a nested failure.
NetFailure failureOf(NetFailure::Kind kind, int code = 0, std::string detail = {})
{
    NetFailure failure;
    failure.kind = kind;
    failure.code = code;
    failure.detail = std::move(detail);
    return failure;
}

} // namespace

// The text is copied into a string here because a later strerror call may overwrite its buffer.
NetFailure NetFailure::system(int errnoValue) { return failureOf(Kind::system, errnoValue, std::strerror(errnoValue)); }

NetFailure NetFailure::timedOut(std::string detail) { return failureOf(Kind::timedOut, 0, std::move(detail)); }

NetFailure NetFailure::closed() { return failureOf(Kind::closed); }

NetFailure NetFailure::address(int resolverCode, std::string detail)
{
    return failureOf(Kind::address, resolverCode, std::move(detail));
}

NetFailure NetFailure::tlsHandshake(std::string detail) { return failureOf(Kind::tlsHandshake, 0, std::move(detail)); }

NetFailure NetFailure::tlsUncleanShutdown() { return failureOf(Kind::tlsUncleanShutdown); }

NetFailure NetFailure::tls(std::string detail) { return failureOf(Kind::tls, 0, std::move(detail)); }

NetFailure NetFailure::openssl(unsigned long code, std::string detail)
{
    // The cast narrows to int, so a code above INT_MAX is stored as a negative number.
    return failureOf(Kind::openssl, static_cast<int>(code), std::move(detail));
}

namespace {

// The listed codes get fixed wording and ignore `detail`; other codes show it, or the number when
// it is empty, so 5 gives "errore 5".
std::string systemText(int code, const std::string &detail)
{
    switch (code) {
    case ECONNREFUSED: return "connessione rifiutata";
    case ECONNRESET: return "connessione interrotta dal server";
    case EPIPE: return "connessione interrotta";
    case ETIMEDOUT: return "tempo scaduto";
    case EHOSTUNREACH:
    case EHOSTDOWN: return "host non raggiungibile";
    case ENETUNREACH:
    case ENETDOWN: return "rete non raggiungibile";
    case ENOENT: return "il socket non esiste";
    case EACCES: return "accesso al socket negato";
    case EMFILE:
    case ENFILE: return "troppi file aperti su questo computer";
    default: return detail.empty() ? "errore " + std::to_string(code) : detail;
    }
}

} // namespace

ErrorText NetFailure::text() const
{
    switch (kind) {
    case Kind::system: return {systemText(code, detail), {}, {}};
    case Kind::timedOut: return {"tempo scaduto", {}, {}};
    case Kind::closed: return {"connessione chiusa", {}, {}};
    case Kind::address:
        return {detail.empty() ? "indirizzo non valido" : "indirizzo non valido (" + detail + ")", {}, {}};
    case Kind::connectAttempts: {
        // Only the first attempt is worded: a refusal followed by a time-out reads "connessione
        // rifiutata". front() needs the attempt's failure vector to be non-empty.
        if (!attempts.empty())
            return attempts.front().failure.front().text();
        // Lookup failures count only when no address was tried; otherwise the attempt's own
        // failure is the one shown.
        if (!lookupFailures.empty())
            return lookupFailures.front().text();
        return {"nessun indirizzo per " + host, {}, {}};
    }
    case Kind::tlsHandshake: return {"handshake TLS non riuscito: " + detail, {}, {}};
    case Kind::tlsUncleanShutdown: return {"il server ha chiuso la connessione senza chiudere TLS", {}, {}};
    case Kind::tls:
    case Kind::openssl: return {"errore TLS: " + detail, {}, {}};
    }
    // Reached only if kind holds a value outside the enumerators, since each of them returns
    // above.
    return {};
}

} // namespace pelmar
