// The reasons a host script's answer is incomplete.
#include "host/executor/script_outcome.h"

#include <cmath>
#include <fmt/format.h>

#include "core/base/unicode.h"

namespace pelmar {

std::string limitText(std::size_t bytes)
{
    const auto counted = static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX));
    return "più di " + byteCountText(counted);
}

std::optional<std::string> incompleteness(const ProcessOutput &output, bool remote,
                                          std::chrono::duration<double> timeout, std::size_t outputLimit,
                                          std::string_view subject)
{
    // The limit is checked first: the runner terminates a flooding script, which then also
    // reads as signalled.
    if (output.outputLimitReached)
        return fmt::format("{} ha inviato {}, oltre i quali la lettura si ferma", subject, limitText(outputLimit));
    if (output.timedOut)
        return fmt::format("{} non ha finito entro {} s", subject, static_cast<long long>(std::ceil(timeout.count())));
    if (remote && !output.wasSignalled && output.status == sshConnectionStatus)
        return std::string("la connessione SSH si è interrotta");
    if (output.wasSignalled)
        return fmt::format("{} è stato interrotto (segnale {})", subject, output.status);
    if (output.status != 0)
        return fmt::format("{} è terminato con codice {}", subject, output.status);
    return std::nullopt;
}

} // namespace pelmar
