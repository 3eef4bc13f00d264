// The answer check's rules and its repair loop.
#include "core/assistant/answer_check.h"

#include <algorithm>

#include "core/assistant/assistant_text.h"
#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/safety/server_change.h"
#include "core/session/sql_session.h"
#include "core/session/statement_stop.h"
#include "core/sqltext/sql_splitter.h"

namespace pelmar {

void AssistantStop::request()
{
    m_requested = true;
    std::lock_guard lock(m_mutex);
    if (m_statement)
        m_statement->request();
}

bool AssistantStop::arm(StatementStop *stop)
{
    std::lock_guard lock(m_mutex);
    if (m_requested)
        return false;
    m_statement = stop;
    return true;
}

void AssistantStop::disarm()
{
    std::lock_guard lock(m_mutex);
    m_statement = nullptr;
}

const std::vector<std::string_view> &AnswerCheck::neverChecked()
{
    static const std::vector<std::string_view> verbs{"EXPLAIN", "ANALYZE", "ANALYSE", "DESCRIBE", "DESC"};
    return verbs;
}

const std::vector<std::string_view> &AnswerCheck::checkedStarts()
{
    static const std::vector<std::string_view> verbs{"SELECT", "WITH", "VALUES", "TABLE"};
    return verbs;
}

std::string AnswerCheck::extractSQL(std::string_view answer)
{
    constexpr std::string_view fence = "```";
    const auto open = answer.find(fence);
    if (open == std::string_view::npos)
        return trimmedWhiteSpace(answer);
    auto bodyStart = open + fence.size();
    // A "\r\n" ends the fence line as well: taken as no line end, it would skip the statement's
    // first line and leave nothing between the fences.
    if (const auto lineEnd = answer.find('\n', bodyStart); lineEnd != std::string_view::npos)
        bodyStart = lineEnd + 1;
    const auto close = answer.find(fence, bodyStart);
    if (close == std::string_view::npos)
        return trimmedWhiteSpace(answer);
    return trimmedWhiteSpace(answer.substr(bodyStart, close - bodyStart));
}

std::optional<std::string> AnswerCheck::commentValue(std::string_view line, const std::vector<std::string_view> &keys)
{
    if (!line.starts_with("--"))
        return std::nullopt;
    const auto rest = trimmedBlanks(line.substr(2));
    // The keys are ASCII: lower-casing ASCII alone keeps the value where the key ends.
    const auto lowered = asciiLowercased(rest);
    for (const auto key : keys) {
        if (!lowered.starts_with(std::string(key) + ":"))
            continue;
        auto value = trimmedBlanks(std::string_view(rest).substr(key.size() + 1));
        if (value.empty())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

namespace {

std::string withoutQuotes(std::string text)
{
    static const std::vector<std::string_view> quotes{"\"", "'", "\u00AB", "\u00BB", "\u201C", "\u201D"};
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        for (const auto quote : quotes) {
            if (text.starts_with(quote)) {
                text.erase(0, quote.size());
                changed = true;
            }
            if (text.ends_with(quote)) {
                text.erase(text.size() - quote.size());
                changed = true;
            }
        }
    }
    return text;
}

} // namespace

AssistantProposal AnswerCheck::proposal(std::string_view answer)
{
    static const std::vector<std::string_view> titleKeys{"title", "titolo"};
    static const std::vector<std::string_view> chartKeys{"chart", "grafico"};
    const auto sql = extractSQL(answer);
    AssistantProposal result;
    std::string kept;
    bool first = true;
    std::size_t start = 0;
    while (start <= sql.size()) {
        auto end = sql.find('\n', start);
        if (end == std::string::npos)
            end = sql.size();
        const std::string_view line = std::string_view(sql).substr(start, end - start);
        // A comment line ended by "\r\n" is read without its carriage return.
        auto trimmed = trimmedBlanks(line);
        if (trimmed.ends_with('\r'))
            trimmed = trimmedBlanks(std::string_view(trimmed).substr(0, trimmed.size() - 1));
        if (auto title = commentValue(trimmed, titleKeys)) {
            result.title = withoutQuotes(*title);
        } else if (auto chart = commentValue(trimmed, chartKeys)) {
            result.chart = asciiLowercased(*chart);
        } else {
            if (!first)
                kept += '\n';
            kept += line;
            first = false;
        }
        start = end + 1;
    }
    result.sql = trimmedWhiteSpace(kept);
    if (result.chart == "value" && asciiUppercased(result.sql).find("GROUP BY") != std::string::npos)
        result.chart = "bar";
    return result;
}

std::optional<std::string> AnswerCheck::explainPrefix(SQLFlavor flavor)
{
    switch (flavor) {
    case SQLFlavor::postgresql:
    case SQLFlavor::mysql:
    case SQLFlavor::clickhouse: return std::string("EXPLAIN ");
    case SQLFlavor::sqlite: return std::string("EXPLAIN QUERY PLAN ");
    default: return std::nullopt;
    }
}

std::optional<std::string> AnswerCheck::explainableStatement(std::string_view sql, const SQLDialect &dialect,
                                                             const ServerChangeCheck &changes)
{
    const SQLSplitter splitter{dialect.flavor, dialect.textRules()};
    const auto statements = splitter.split(toUTF16(sql));
    if (statements.size() != 1 || !explainPrefix(dialect.flavor))
        return std::nullopt;
    const auto statement = toUTF8(statements.front().text);
    // The statement is judged by itself: behind "EXPLAIN " a write would read as the EXPLAIN of
    // it, and some EXPLAIN forms (ANALYZE, option lists) run what they explain.
    const ServerChange change = changes.judge(std::string_view(statement));
    const StatementSafety &safety = change.safety;
    const auto &verb = safety.verb();
    const auto among = [&](const std::vector<std::string_view> &verbs) {
        return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
    };
    if (among(neverChecked()) || !among(checkedStarts()))
        return std::nullopt;
    if (change.changesServer() || safety.leavesReadOnly() || safety.isUncertain())
        return std::nullopt;
    return statement;
}

std::string AnswerCheck::repairMessage(std::string_view serverError)
{
    return "The server answered: " + std::string(serverError) + "\nFix the statement. Same rules.";
}

Result<CheckedAnswer, AssistantError> AnswerCheck::writeChecked(AssistantChat &chat, std::string_view message,
                                                                SQLSession &browser,
                                                                const ServerChangeCheck &changes,
                                                                const AssistantChat::AnswerSink &sink,
                                                                AssistantStop &stop)
{
    std::string current;
    const auto ask = [&](std::string_view text) {
        return chat.streamResponse(
            text,
            [&](const std::string &answer) {
                current = answer;
                sink(answer);
            },
            stop.flag());
    };
    if (auto asked = ask(message); !asked)
        return unexpected(asked.error());
    const auto dialect = browser.dialect();
    const auto prefix = explainPrefix(dialect.flavor);
    if (!prefix)
        return CheckedAnswer{current, std::nullopt};
    for (int repairs = 0;; ++repairs) {
        // The catalogue as it is now: a function made since the workspace read it counts too.
        const auto statement = explainableStatement(proposal(current).sql, dialect, changes.readAgain(browser));
        if (!statement)
            return CheckedAnswer{current, std::nullopt};
        StatementStop statementStop;
        if (!stop.arm(&statementStop))
            return unexpected(AssistantError::cancelled());
        auto explained = browser.executeReadOnlyStoppable(*prefix + *statement, 1, statementStop);
        stop.disarm();
        if (stop.isRequested())
            return unexpected(AssistantError::cancelled());
        if (explained)
            return CheckedAnswer{current, true};
        if (auto asked = ask(repairMessage(errorMessage(explained.error().text()))); !asked)
            return unexpected(asked.error());
        if (repairs == 2)
            return CheckedAnswer{current, false};
    }
}

} // namespace pelmar
