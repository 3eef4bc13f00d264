// The patterns of OpenSSH's standard error that have their own Italian message.
#include "ssh/session/ssh_error.h"

#include <fmt/format.h>

#include "core/process/process_output.h"

namespace pelmar {

std::string SSHError::messageForStandardError(std::string_view standardError, std::string_view host)
{
    const std::string t = trimUnicodeWhitespace(standardError);
    const auto has = [&](std::string_view needle) { return t.find(needle) != std::string::npos; };
    if (has("REMOTE HOST IDENTIFICATION HAS CHANGED"))
        return fmt::format("La chiave dell'host {0} è cambiata rispetto a quella registrata in known_hosts. Potrebbe "
                           "essere un attacco man-in-the-middle o una reinstallazione del server: verifica, poi "
                           "rimuovi la vecchia chiave con «ssh-keygen -R {0}».",
                           host);
    if (has("Permission denied"))
        return fmt::format("Accesso negato da {}: credenziali o chiave non accettate.\n{}", host, t);
    if (has("Could not resolve hostname"))
        return fmt::format("Impossibile risolvere il nome {}.", host);
    if (has("Connection refused"))
        return fmt::format("{} ha rifiutato la connessione SSH.", host);
    if (has("timed out"))
        return fmt::format("{} non risponde (timeout).", host);
    if (!t.empty())
        return t;
    return fmt::format("Connessione SSH a {} non riuscita.", host);
}

} // namespace pelmar
