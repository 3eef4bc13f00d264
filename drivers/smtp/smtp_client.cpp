// The SMTP dialogue as a sequence of steps on one WireConnection; every failure after the open
// closes the connection at once and is returned unchanged.
#include "drivers/smtp/smtp_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "drivers/postgres/pg_auth.h"
#include "drivers/smtp/mail_writer.h"
#include "drivers/wire/wire_connection.h"

namespace pelmar::smtp {

namespace {

using Clock = std::chrono::steady_clock;

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::string upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool isSafeAddress(std::string_view address)
{
    return std::none_of(address.begin(), address.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127 || c == '<' || c == '>';
    });
}

bool isLoopback(const std::string &host)
{
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

struct Reply {
    int code = 0;
    std::vector<std::string> lines;

    std::string joined() const
    {
        std::string text;
        for (const auto &line : lines) {
            if (!text.empty())
                text += ' ';
            text += line;
        }
        return text;
    }
};

class Dialogue {
public:
    Dialogue(WireConnection &wire, const SMTPConfiguration &configuration)
        : m_wire(wire), m_configuration(configuration)
    {
    }

    Result<std::string, SMTPError> run(const std::string &message)
    {
        if (m_configuration.security == SMTPSecurity::tls) {
            if (auto secured = secure(); !secured)
                return unexpected(std::move(secured).error());
        }
        if (auto greeting = expect("", {220}, "la connessione"); !greeting)
            return unexpected(std::move(greeting).error());
        if (auto hello = sayHello(); !hello)
            return unexpected(std::move(hello).error());
        if (m_configuration.security == SMTPSecurity::startTLS) {
            if (!hasCapability("STARTTLS"))
                return unexpected(SMTPError::startTLSUnavailable());
            if (auto upgrade = expect("STARTTLS", {220}, "STARTTLS"); !upgrade)
                return unexpected(std::move(upgrade).error());
            if (auto secured = secure(); !secured)
                return unexpected(std::move(secured).error());
            if (auto hello = sayHello(); !hello)
                return unexpected(std::move(hello).error());
        }
        if (!m_configuration.username.empty()) {
            if (auto login = authenticate(); !login)
                return unexpected(std::move(login).error());
        }
        if (auto sender = expect("MAIL FROM:<" + m_configuration.from + ">", {250}, "il mittente"); !sender)
            return unexpected(std::move(sender).error());
        for (const auto &address : m_configuration.to) {
            if (auto recipient = expect("RCPT TO:<" + address + ">", {250, 251}, "il destinatario " + address);
                !recipient)
                return unexpected(std::move(recipient).error());
        }
        if (auto data = expect("DATA", {354}, "il messaggio"); !data)
            return unexpected(std::move(data).error());
        if (auto sent = m_wire.send(message); !sent)
            return unexpected(SMTPError(std::move(sent).error()));
        // From here the server may hold the message: no failure is one to send it again after.
        auto accepted = readReply();
        if (!accepted) {
            const auto &transport = accepted.error().transport();
            return unexpected(SMTPError::outcomeUnknown(transport ? *transport : WireError::connectionClosed()));
        }
        if (accepted->code != 250)
            return unexpected(SMTPError::rejectedMessage(accepted->code, accepted->joined()));
        (void)m_wire.send(std::string_view("QUIT\r\n"));
        return "250 " + accepted->joined();
    }

private:
    Result<void, SMTPError> secure()
    {
        auto options = TLSOptions::withVerify(true, m_configuration.tlsFiles);
        if (auto started = m_wire.startTLS(options); !started)
            return unexpected(SMTPError(std::move(started).error()));
        return {};
    }

    Result<void, SMTPError> sayHello()
    {
        const std::string name = m_wire.localAddressLiteral().value_or("[127.0.0.1]");
        auto reply = command("EHLO " + name);
        if (!reply)
            return unexpected(std::move(reply).error());
        if (reply->code != 250)
            return unexpected(SMTPError::rejected("EHLO", reply->code, reply->joined()));
        m_capabilities.assign(reply->lines.begin() + (reply->lines.empty() ? 0 : 1), reply->lines.end());
        return {};
    }

    bool hasCapability(std::string_view name) const
    {
        return std::any_of(m_capabilities.begin(), m_capabilities.end(),
                           [&](const std::string &line) { return upper(line).starts_with(name); });
    }

    Result<void, SMTPError> authenticate()
    {
        std::vector<std::string> mechanisms;
        for (const auto &line : m_capabilities) {
            const std::string text = upper(line);
            if (!text.starts_with("AUTH"))
                continue;
            std::size_t start = 0;
            while (start < text.size()) {
                const std::size_t end = std::min(text.find_first_of(" =", start), text.size());
                if (end > start)
                    mechanisms.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        const auto offers = [&](std::string_view name) {
            return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
        };
        const std::string password = m_configuration.password.value_or("");
        if (offers("PLAIN")) {
            std::string credentials;
            credentials.push_back('\0');
            credentials += m_configuration.username;
            credentials.push_back('\0');
            credentials += password;
            auto done = expect("AUTH PLAIN " + pg::base64Encode(credentials), {235}, "l'accesso");
            if (!done)
                return unexpected(std::move(done).error());
            return {};
        }
        if (offers("LOGIN")) {
            if (auto step = expect("AUTH LOGIN", {334}, "l'accesso"); !step)
                return unexpected(std::move(step).error());
            if (auto step = expect(pg::base64Encode(m_configuration.username), {334}, "l'accesso"); !step)
                return unexpected(std::move(step).error());
            if (auto step = expect(pg::base64Encode(password), {235}, "l'accesso"); !step)
                return unexpected(std::move(step).error());
            return {};
        }
        return unexpected(SMTPError::authenticationUnavailable());
    }

    // Sends `text` (nothing when empty) and reads the reply, which must carry one of `codes`.
    Result<Reply, SMTPError> expect(const std::string &text, std::initializer_list<int> codes, const std::string &step)
    {
        auto reply = text.empty() ? readReply() : command(text);
        if (!reply)
            return reply;
        if (std::find(codes.begin(), codes.end(), reply->code) == codes.end())
            return unexpected(SMTPError::rejected(step, reply->code, reply->joined()));
        return reply;
    }

    Result<Reply, SMTPError> command(const std::string &text)
    {
        if (auto sent = m_wire.send(text + "\r\n"); !sent)
            return unexpected(SMTPError(std::move(sent).error()));
        return readReply();
    }

    // One line up to LF (a CR before it dropped), at most maximumReplyLine bytes.
    Result<std::string, SMTPError> readLine()
    {
        ByteBuffer &buffer = m_wire.buffer();
        std::size_t scanned = 0;
        for (;;) {
            const std::size_t readable = buffer.readableBytes();
            const auto *start = buffer.readPointer();
            if (const void *found = std::memchr(start + scanned, '\n', readable - scanned)) {
                std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t *>(found) - start);
                const std::size_t consumed = end + 1;
                if (end > 0 && start[end - 1] == '\r')
                    --end;
                std::string line = decodeUtf8Lossy({start, end});
                buffer.skip(consumed);
                return line;
            }
            scanned = readable;
            if (readable > SMTPClient::maximumReplyLine)
                return unexpected(SMTPError(WireError::protocolViolation("risposta SMTP troppo lunga")));
            if (auto filled = m_wire.fillBuffer(readable + 1); !filled)
                return unexpected(SMTPError(std::move(filled).error()));
        }
    }

    Result<Reply, SMTPError> readReply()
    {
        Reply reply;
        for (;;) {
            auto line = readLine();
            if (!line)
                return unexpected(std::move(line).error());
            const std::string &text = *line;
            const bool numeric = text.size() >= 3 && std::isdigit(static_cast<unsigned char>(text[0])) &&
                                 std::isdigit(static_cast<unsigned char>(text[1])) &&
                                 std::isdigit(static_cast<unsigned char>(text[2]));
            if (!numeric)
                return unexpected(SMTPError(WireError::protocolViolation("risposta SMTP \"" + text + "\"")));
            reply.code = std::stoi(text.substr(0, 3));
            reply.lines.push_back(text.size() > 4 ? text.substr(4) : std::string());
            if (text.size() < 4 || text[3] != '-')
                return reply;
            if (reply.lines.size() >= SMTPClient::maximumReplyLines)
                return unexpected(SMTPError(WireError::protocolViolation("risposta SMTP troppo lunga")));
        }
    }

    WireConnection &m_wire;
    const SMTPConfiguration &m_configuration;
    std::vector<std::string> m_capabilities;
};

} // namespace

std::string_view rawValue(SMTPSecurity security)
{
    switch (security) {
    case SMTPSecurity::tls: return "tls";
    case SMTPSecurity::startTLS: return "startTLS";
    case SMTPSecurity::none: return "none";
    }
    return "tls";
}

std::optional<SMTPSecurity> securityFromRaw(std::string_view text)
{
    for (auto security : {SMTPSecurity::tls, SMTPSecurity::startTLS, SMTPSecurity::none})
        if (rawValue(security) == text)
            return security;
    return std::nullopt;
}

std::string securityTitle(SMTPSecurity security)
{
    switch (security) {
    case SMTPSecurity::tls: return "SSL/TLS";
    case SMTPSecurity::startTLS: return "STARTTLS";
    case SMTPSecurity::none: return "Nessuna";
    }
    return "SSL/TLS";
}

int defaultPort(SMTPSecurity security)
{
    switch (security) {
    case SMTPSecurity::tls: return 465;
    case SMTPSecurity::startTLS: return 587;
    case SMTPSecurity::none: return 25;
    }
    return 465;
}

std::vector<std::string> SMTPConfiguration::addresses(std::string_view text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of(",; \n\t", start), text.size());
        if (end > start)
            result.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

SMTPError SMTPError::rejected(std::string step, int code, std::string message)
{
    SMTPError error(Kind::rejected, std::move(step));
    error.m_code = code;
    error.m_message = std::move(message);
    return error;
}

SMTPError SMTPError::rejectedMessage(int code, std::string message)
{
    SMTPError refused = rejected("il messaggio", code, std::move(message));
    refused.m_afterMessage = true;
    return refused;
}

SMTPError SMTPError::outcomeUnknown(WireError error)
{
    SMTPError unknown(std::move(error));
    unknown.m_kind = Kind::outcomeUnknown;
    unknown.m_afterMessage = true;
    return unknown;
}

bool SMTPError::isWorthRetrying() const
{
    switch (m_kind) {
    case Kind::rejected: return m_code >= 400 && m_code < 500;
    case Kind::transport: return true;
    // The settings are read again for every attempt: they may be mended meanwhile.
    case Kind::notConfigured:
    case Kind::plaintextLogin: return true;
    case Kind::startTLSUnavailable:
    case Kind::authenticationUnavailable:
    case Kind::outcomeUnknown: return false;
    }
    return false;
}

ErrorText SMTPError::text() const
{
    switch (m_kind) {
    case Kind::notConfigured: return {"Posta non configurata: " + m_text + ".", {}, {}};
    case Kind::rejected:
        return {
            "Il server di posta ha rifiutato " + m_text + " (" + std::to_string(m_code) + "): " + m_message, {}, {}};
    case Kind::startTLSUnavailable:
        return {"Il server di posta non offre STARTTLS: scegli SSL/TLS o un'altra porta.", {}, {}};
    case Kind::authenticationUnavailable:
        return {"Il server di posta non accetta l'accesso con utente e password (AUTH PLAIN o LOGIN).", {}, {}};
    case Kind::plaintextLogin:
        return {"Senza sicurezza la password andrebbe in chiaro a un server che non è questo computer: scegli "
                "SSL/TLS o STARTTLS.",
                {},
                {}};
    case Kind::transport: return m_transport ? m_transport->text() : ErrorText{};
    case Kind::outcomeUnknown:
        return {"Il server di posta non ha risposto dopo aver ricevuto il messaggio: l'esito dell'invio non è noto "
                "(il messaggio potrebbe essere stato consegnato).",
                m_transport ? errorMessage(m_transport->text()) : std::string(),
                {}};
    }
    return {};
}

Result<void, SMTPError> SMTPClient::validate(const SMTPConfiguration &configuration)
{
    if (trimmed(configuration.host).empty())
        return unexpected(SMTPError::notConfigured("manca il server SMTP"));
    if (configuration.from.find('@') == std::string::npos || !isSafeAddress(configuration.from))
        return unexpected(SMTPError::notConfigured("manca il mittente"));
    if (configuration.to.empty() || std::any_of(configuration.to.begin(), configuration.to.end(), [](const auto &a) {
            return a.find('@') == std::string::npos || !isSafeAddress(a);
        }))
        return unexpected(SMTPError::notConfigured("manca un destinatario valido"));
    return {};
}

Result<std::string, SMTPError> SMTPClient::send(const MailMessage &message, const SMTPConfiguration &configuration,
                                                std::chrono::steady_clock::duration timeout, std::stop_token stop)
{
    if (auto valid = validate(configuration); !valid)
        return unexpected(std::move(valid).error());
    // A password in the clear goes only to this computer.
    if (configuration.security == SMTPSecurity::none && !configuration.username.empty() &&
        !isLoopback(trimmed(configuration.host)))
        return unexpected(SMTPError::plaintextLogin());
    const std::string text = MailWriter::mimeText(message, configuration.from, configuration.to,
                                                  std::chrono::system_clock::now(), Uuid::random());

    const auto deadline = Clock::now() + timeout;
    const auto connectWithin = std::max(
        std::chrono::seconds(1), std::min(connectTimeout, std::chrono::duration_cast<std::chrono::seconds>(timeout)));
    auto opened =
        WireConnection::open(WireEndpoint::tcp(trimmed(configuration.host), configuration.port), connectWithin);
    if (!opened)
        return unexpected(SMTPError(std::move(opened).error()));
    auto wire = std::move(opened).value();
    // Every read, write and handshake of the dialogue ends by the caller's deadline, or as soon
    // as the caller stops: the blocked read then fails as a closed connection.
    wire->setDeadline(deadline);
    std::stop_callback onStop(stop, [&wire] { wire->poison(); });
    Dialogue dialogue(*wire, configuration);
    auto result = dialogue.run(text);
    wire->close();
    return result;
}

} // namespace pelmar::smtp
