// The answer check: the SQL taken out of a model's answer, the panel title and chart of its
// comment lines, which statement may be checked on the server, and the loop that checks it with
// EXPLAIN in the server's read-only form and asks the same chat for a repair (three at most).
// The model's SQL is never run otherwise, and is explained only when the one server-change check
// finds that it cannot change the server.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/assistant_chat.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {

class ServerChangeCheck;
class SQLSession;
class StatementStop;

struct AssistantProposal {
    std::string sql;
    std::optional<std::string> title;
    std::optional<std::string> chart; // lower case, not validated
    bool operator==(const AssistantProposal &) const = default;
};

struct CheckedAnswer {
    std::string answer;
    // true: the last checked statement passed EXPLAIN; false: still rejected after the last
    // repair; absent: nothing was checked.
    std::optional<bool> verified;
};

// The stop of one request: the chat's stream and the EXPLAIN in flight alike. Any thread.
class AssistantStop {
public:
    void request();
    bool isRequested() const { return m_requested.load(); }
    const std::atomic<bool> &flag() const { return m_requested; }
private:
    friend struct AnswerCheck;
    bool arm(StatementStop *stop);
    void disarm();
    std::atomic<bool> m_requested{false};
    std::mutex m_mutex;
    StatementStop *m_statement = nullptr;
};

struct AnswerCheck {
    // Verbs that are never checked, whatever follows them.
    static const std::vector<std::string_view> &neverChecked();
    // Only a statement beginning with one of these is checked.
    static const std::vector<std::string_view> &checkedStarts();

    // The body of the first fenced block, trimmed; the whole answer trimmed without a fence or
    // when the block is not closed.
    static std::string extractSQL(std::string_view answer);
    // The value of a "-- key: value" line for the first matching key; absent when empty.
    static std::optional<std::string> commentValue(std::string_view line, const std::vector<std::string_view> &keys);
    static AssistantProposal proposal(std::string_view answer);
    // "EXPLAIN ", "EXPLAIN QUERY PLAN " for SQLite; absent where nothing is checked.
    static std::optional<std::string> explainPrefix(SQLFlavor flavor);
    // The one statement of `sql` that may be explained: a single statement that begins with
    // SELECT, WITH, VALUES or TABLE and that `changes` (the check every path that runs SQL asks,
    // with the server's catalogue where the connection has one) finds unable to change the
    // server; absent otherwise. A planner may run a function it folds, and a read-only
    // transaction stops neither COPY TO nor a function owned by another login.
    static std::optional<std::string> explainableStatement(std::string_view sql, const SQLDialect &dialect,
                                                           const ServerChangeCheck &changes);
    // The repair message for the server's error text.
    static std::string repairMessage(std::string_view serverError);

    // Asks `chat`, checks the SQL of its answer on `browser` (what `changes` lets through, its
    // catalogue read again before each EXPLAIN) and asks for repairs, handing every partial answer to `sink`. A failed stream, or the stop,
    // fails the call.
    static Result<CheckedAnswer, AssistantError> writeChecked(AssistantChat &chat, std::string_view message,
                                                              SQLSession &browser, const ServerChangeCheck &changes,
                                                              const AssistantChat::AnswerSink &sink,
                                                              AssistantStop &stop);
};

} // namespace pelmar
