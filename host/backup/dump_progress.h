// DumpProgress: what a MySQL or MariaDB SQL dump had done to its database when its restore
// stopped at a line (the client's "ERROR 1064 (42000) at line 89: …"), read from the dump itself:
// such a dump drops and makes each table again and loads its rows statement by statement, each
// committed on its own, so a restore that stops half way leaves the tables before the line
// replaced, the one it stopped in made again with part of its rows (or dropped and not made
// again), and the rest as they were.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct DumpProgress {
    std::vector<std::string> replaced{}; // dropped, made again and loaded whole
    std::optional<std::string> partial{}; // made again, its rows loaded only in part
    std::vector<std::string> dropped{};  // dropped and not made again

    bool isEmpty() const { return replaced.empty() && !partial && dropped.empty(); }
    bool operator==(const DumpProgress &) const = default;

    // The line the client names in its failure ("at line 89"), when it names one.
    static std::optional<std::size_t> failedLine(std::string_view toolError);
    // Reads the dump up to `line` (the first line is 1), at most `byteLimit` bytes of it.
    static DumpProgress of(std::istream &dump, std::size_t line, std::size_t byteLimit = std::size_t{1} << 30);
};

} // namespace pelmar
