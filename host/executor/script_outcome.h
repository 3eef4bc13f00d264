// How much of its answer a host script gave: whether it ran to its end, and when not, why (its
// time ran out, it sent more than the reader keeps, it ended with another status, the connection
// to the server broke). Every reader of a script's output carries this beside what it parsed, so
// that a cut answer is never shown as the whole one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/process_output.h"

namespace pelmar {

// The status with which ssh itself says the connection failed or broke.
inline constexpr int sshConnectionStatus = 255;

// Why the output is not the whole answer, as an Italian clause without a final period about
// `subject` ("la ricerca non ha finito entro 30 s", "la connessione SSH si è interrotta"); absent
// when the script ended by itself with status 0. `remote`: the script ran through ssh, whose own
// failures end with status 255.
std::optional<std::string> incompleteness(const ProcessOutput &output, bool remote,
                                          std::chrono::duration<double> timeout, std::size_t outputLimit,
                                          std::string_view subject);

// "più di 4 MB": how much a reader keeps, for the texts that say it was passed.
std::string limitText(std::size_t bytes);

} // namespace pelmar
