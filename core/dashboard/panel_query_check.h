// PanelQueryCheck: the rules a dashboard panel's query is held to before it may run again and
// again (one closed, balanced, read-only statement), and which chart kinds can show the result
// of a trial run. Every answer is an Italian text for the panel editor. Pure functions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/query/query_result.h"
#include "core/safety/server_change.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

struct PanelQueryCheck {
    struct Problem {
        enum class Kind { severalStatements, writes, empty, unclosed, unbalancedParentheses, changesServer };
        Kind kind = Kind::empty;
        std::size_t count = 0; // severalStatements
        std::string word{};    // writes; changesServer: the catalogue's reason

        static Problem severalStatements(std::size_t count) { return {Kind::severalStatements, count, {}}; }
        static Problem writes(std::string word) { return {Kind::writes, 0, std::move(word)}; }
        static Problem empty() { return {Kind::empty, 0, {}}; }
        static Problem unclosed() { return {Kind::unclosed, 0, {}}; }
        static Problem unbalancedParentheses() { return {Kind::unbalancedParentheses, 0, {}}; }
        static Problem changesServer(std::string reason) { return {Kind::changesServer, 0, std::move(reason)}; }

        std::string errorDescription() const;
        ErrorText text() const { return ErrorText{errorDescription(), {}, {}}; }
        bool operator==(const Problem &) const = default;
    };

    // Words a panel never holds anywhere, beyond what may change the server: a panel refreshes
    // unattended, so even a lock clause (FOR UPDATE) or a session setting is no panel's.
    static const std::vector<std::string_view> &writeWords();
    // The query's first word must be one of these.
    static const std::vector<std::string_view> &readStarts();

    // Nothing when the text may run in a panel. Whether it may change the server is the one
    // check's answer (ServerChangeCheck, with the catalogue's dangers where the caller has them);
    // the check's rules say how the connected server reads the text.
    static std::optional<Problem> check(std::u16string_view sql, const ServerChangeCheck &changes);
    static std::optional<Problem> check(std::string_view sql, const ServerChangeCheck &changes);
    // The same by the tokens alone; without rules the flavour's defaults apply.
    static std::optional<Problem> check(std::u16string_view sql, SQLFlavor flavor, const SQLTextRules &rules = {});
    static std::optional<Problem> check(std::string_view sql, SQLFlavor flavor, const SQLTextRules &rules = {});

    // For each of "value", "bar", "line" and "pie" that cannot show the result, why; cells are
    // the values' texts, null absent. "table" never has an entry.
    static std::map<std::string, std::string>
    checkResult(const std::vector<ResultColumn> &columns,
                const std::vector<std::vector<std::optional<std::string>>> &rows);

    // Why the result does not suit the panel kind, from the columns' numeric flags alone.
    static std::optional<std::string> columnsProblem(const std::vector<ResultColumn> &columns, std::size_t rowCount,
                                                     std::string_view kind);
};

} // namespace pelmar
