// SMTPClient: sends one mail through an SMTP server: SSL/TLS from the first byte or a STARTTLS
// upgrade (the certificate always verified), AUTH PLAIN or LOGIN when a user name is set, one
// message, the server's final reply. The whole dialogue runs under the caller's deadline; every
// read and write is bounded by it and replies are read with a line-length cap.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/library/connection_profile.h"
#include "drivers/smtp/mail_message.h"
#include "drivers/wire/wire_error.h"

namespace pelmar::smtp {

enum class SMTPSecurity { tls, startTLS, none };

std::string_view rawValue(SMTPSecurity security);
std::optional<SMTPSecurity> securityFromRaw(std::string_view text);
// "SSL/TLS", "STARTTLS", "Nessuna".
std::string securityTitle(SMTPSecurity security);
int defaultPort(SMTPSecurity security);

struct SMTPConfiguration {
    std::string host; // blanks at both ends are ignored
    int port = 465;
    SMTPSecurity security = SMTPSecurity::tls;
    std::string username; // empty: no login
    std::optional<std::string> password;
    std::string from;
    std::vector<std::string> to;
    // Trust only this CA file instead of the system's roots (the test servers); none in the program.
    std::optional<TLSFiles> tlsFiles;

    // The recipients setting cut at commas, semicolons, spaces, line feeds and tabs.
    static std::vector<std::string> addresses(std::string_view text);

    bool operator==(const SMTPConfiguration &) const = default;
};

class SMTPError {
public:
    enum class Kind {
        notConfigured, // reason
        rejected,      // step, code, message
        startTLSUnavailable,
        authenticationUnavailable,
        plaintextLogin, // security "none" with a login to a server that is not loopback
        transport,      // the connection's error
        // The message was sent whole and no reply to it came (the connection's error): the
        // server may hold it, and the outcome is unknown.
        outcomeUnknown,
    };

    static SMTPError notConfigured(std::string reason) { return SMTPError(Kind::notConfigured, std::move(reason)); }
    static SMTPError rejected(std::string step, int code, std::string message);
    static SMTPError startTLSUnavailable() { return SMTPError(Kind::startTLSUnavailable, {}); }
    static SMTPError authenticationUnavailable() { return SMTPError(Kind::authenticationUnavailable, {}); }
    static SMTPError plaintextLogin() { return SMTPError(Kind::plaintextLogin, {}); }
    // The server's refusal of the message it was sent whole.
    static SMTPError rejectedMessage(int code, std::string message);
    static SMTPError outcomeUnknown(WireError error);
    // The failure came after the message's end had been sent (a refusal of it, or no reply to
    // it): sending it again could deliver it twice.
    bool isAfterMessage() const { return m_afterMessage; }
    // Whether the server surely holds nothing of the message and asked to be tried later, or
    // the dialogue broke before the message's end: a 4xx reply at any step (a greylisting
    // "451" after the final "." among them) or a transport failure before the end was sent.
    // A 5xx is final, and a missing reply to the message's end is unknown: neither is retried.
    // Settings that refuse the send (none, or a login in the clear) are worth another attempt:
    // they are read again for it.
    bool isWorthRetrying() const;
    SMTPError(WireError error) : m_kind(Kind::transport), m_transport(std::move(error)) {}

    Kind kind() const { return m_kind; }
    int code() const { return m_code; }
    const std::string &step() const { return m_text; }
    const std::optional<WireError> &transport() const { return m_transport; }
    ErrorText text() const;

    bool operator==(const SMTPError &) const = default;

private:
    SMTPError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind;
    std::string m_text;
    int m_code = 0;
    std::string m_message;
    std::optional<WireError> m_transport;
    bool m_afterMessage = false;
};

class SMTPClient {
public:
    static constexpr std::chrono::seconds connectTimeout{15};
    // Longer reply lines poison the dialogue (the protocol allows 512 octets).
    static constexpr std::size_t maximumReplyLine = 4096;
    static constexpr std::size_t maximumReplyLines = 256;

    // "250 " and the text of the server's reply to the message. `stop` closes the connection
    // at once, whatever the server is doing; the failure is then the connection's.
    static Result<std::string, SMTPError> send(const MailMessage &message, const SMTPConfiguration &configuration,
                                               std::chrono::steady_clock::duration timeout, std::stop_token stop = {});
    // Empty host, a sender or recipient without "@", no recipient, or an address that could
    // change the dialogue or the headers (CR, LF, other control characters, "<", ">").
    static Result<void, SMTPError> validate(const SMTPConfiguration &configuration);
};

} // namespace pelmar::smtp
