// The server's warnings about the program's own statements.
#include "core/session/server_warnings.h"

#include <charconv>
#include <cstdint>

#include "core/base/display_text.h"
#include "core/query/query_result.h"

namespace pelmar {

bool ServerWarnings::isStatusLine(std::string_view message)
{
    return message.starts_with("Records: ") || message.starts_with("Rows matched: ");
}

namespace {

constexpr std::string_view droppedStart = "… e altri ";
constexpr std::string_view droppedEnd = " messaggi del server, non mostrati.";

} // namespace

std::string ServerWarnings::droppedLine(std::size_t count)
{
    return std::string(droppedStart) + std::to_string(count) + std::string(droppedEnd);
}

std::optional<std::size_t> ServerWarnings::droppedCount(std::string_view message)
{
    if (!message.starts_with(droppedStart) || !message.ends_with(droppedEnd))
        return std::nullopt;
    const std::string_view digits =
        message.substr(droppedStart.size(), message.size() - droppedStart.size() - droppedEnd.size());
    std::size_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return count;
}

void ServerWarnings::add(std::string_view message)
{
    if (isStatusLine(message))
        return;
    // The driver's line for the messages it did not keep counts them and quotes nothing.
    if (const auto dropped = droppedCount(message)) {
        count = *dropped > SIZE_MAX - count ? SIZE_MAX : count + *dropped;
        return;
    }
    ++count;
    if (kept.size() < maxKept)
        kept.push_back(visibleText(message, maxCharacters));
}

void ServerWarnings::add(const QueryResult &result)
{
    for (const std::string &message : result.messages)
        add(message);
}

std::vector<std::string> ServerWarnings::notes() const
{
    std::vector<std::string> out;
    for (const std::string &warning : kept)
        out.push_back("Il server ha segnalato: " + warning);
    if (count > kept.size())
        out.push_back(count - kept.size() == 1 ? std::string("Il server ha segnalato un altro avviso.")
                                               : "Il server ha segnalato altri " + std::to_string(count - kept.size()) +
                                                     " avvisi.");
    return out;
}

} // namespace pelmar
