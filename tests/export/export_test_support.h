// What the export tests share besides their scratch files (tests/support/temporary_folder.h): the
// output of a command (the independent readers are Python scripts, the replays psql), and
// statements run on a real session with their rows as plain texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/session/sql_session.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::test {

struct CommandOutput {
    std::string text;
    int status = -1; // as pclose() gives it; -1 when the command did not start
};

// What `command` (run by the shell) writes on its standard output, and how it ended.
inline CommandOutput runCommand(const std::string &command)
{
    CommandOutput output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.text.append(buffer, n);
    output.status = ::pclose(pipe);
    return output;
}

// Runs a statement that must succeed.
inline void runStatement(SQLSession &session, const std::string &sql)
{
    auto result = session.execute(sql, std::nullopt);
    ASSERT_TRUE(result) << sql << ": " << errorMessage(result.error());
}

// The cells of every row as text, NULL as `nullText`.
inline std::vector<std::vector<std::string>> cellTexts(const QueryResult &result, const std::string &nullText)
{
    std::vector<std::vector<std::string>> rows;
    for (const auto &row : result.rows) {
        std::vector<std::string> texts;
        for (const auto &value : row)
            texts.push_back(value.stringValue().value_or(nullText));
        rows.push_back(texts);
    }
    return rows;
}

// The rows of a statement that must succeed, NULL as "<NULL>".
inline std::vector<std::vector<std::string>> statementRows(SQLSession &session, const std::string &sql)
{
    auto result = session.execute(sql, std::nullopt);
    EXPECT_TRUE(result) << sql << ": " << (result ? "" : errorMessage(result.error()));
    return result ? cellTexts(*result, "<NULL>") : std::vector<std::vector<std::string>>{};
}

} // namespace pelmar::test
