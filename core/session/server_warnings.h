// ServerWarnings: what the server said about a unit of the program's own statements (MySQL's and
// MariaDB's SHOW WARNINGS lines, PostgreSQL's notices), as each statement's result carries it in
// QueryResult::messages: every warning counted, the first few kept as shown text of a bounded
// length, and the Italian notes that quote them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct QueryResult;

struct ServerWarnings {
    static constexpr std::size_t maxKept = 10;
    static constexpr std::size_t maxCharacters = 500;

    // Every warning the statements gave.
    std::size_t count = 0;
    // The first maxKept of them, hidden characters written out, each at most maxCharacters.
    std::vector<std::string> kept{};

    // A statement's messages but its summary line.
    void add(const QueryResult &result);
    void add(std::string_view message);
    // "Il server ha segnalato: …" for each kept warning, then how many more there were.
    std::vector<std::string> notes() const;
    // A message that only sums up what a statement did, such as MySQL's "Records: 2  Duplicates: 0
    // Warnings: 0": no warning of its own (those come as messages apart).
    static bool isStatusLine(std::string_view message);
    // The line a driver adds after the messages it kept, for the `count` it dropped; and the count
    // such a line tells.
    static std::string droppedLine(std::size_t count);
    static std::optional<std::size_t> droppedCount(std::string_view message);

    bool operator==(const ServerWarnings &) const = default;
};

} // namespace pelmar
