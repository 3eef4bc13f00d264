// The statement sources and the checked loops shared by the sessions: in order, and in a transaction.
#include "core/session/transaction_runner.h"

#include <fmt/format.h>

namespace pelmar {

// Feeds the statements of a unit one at a time from a pull source to a runner, ending at the first
// failure. A source can be wrapped with a screen or gathered whole; runInOrder() does the looping,
// and runInTransaction() puts begin, commit and rollback around it. An absent statement inside a
// successful result is the normal end, while a failed result means the source itself broke.
StatementSource statementsOf(const std::vector<std::string> &statements)
{
    // The position lives inside the closure, so a copy of the source goes on by itself from where
    // it was copied.
    return [&statements, index = std::size_t(0)]() mutable -> SessionResult<std::optional<std::string>> {
        if (index == statements.size())
            return std::optional<std::string>();
        return std::optional<std::string>(statements[index++]);
    };
}

StatementSource screenedStatements(const StatementSource &next,
                                   std::function<std::optional<SessionError>(std::string_view)> refusal)
{
    // `next` is held by reference and must outlive the returned source; `refusal` is moved in and
    // owned.
    return [&next, refusal = std::move(refusal)]() -> SessionResult<std::optional<std::string>> {
        auto taken = next();
        if (taken && *taken)
            if (auto refused = refusal(**taken))
                return unexpected(std::move(*refused));
        return taken;
    };
}

SessionError tooManyStatementsForOneReply(std::size_t most)
{
    return SessionError(Error(fmt::format("Le istruzioni da eseguire insieme sono più di {}, i risultati che questo "
                                          "programma legge al massimo dalla risposta a una richiesta: nessuna è "
                                          "stata inviata.",
                                          most)));
}

SessionResult<std::vector<std::string>> gatheredStatements(const StatementSource &next, std::optional<std::size_t> most)
{
    std::vector<std::string> statements;
    for (;;) {
        auto statement = next();
        if (!statement)
            return unexpected(std::move(statement).error());
        if (!*statement)
            return statements;
        // Tested only once another statement has arrived, so exactly `most` pass: with 2, the
        // third one taken finds two gathered and is refused, while an end at that point returns
        // both.
        if (most && statements.size() == *most)
            return unexpected(tooManyStatementsForOneReply(*most));
        statements.push_back(std::move(**statement));
    }
}

SessionResult<void> runInOrder(const StatementRunner &run, const StatementSource &next, const StatementCheck &each)
{
    for (;;) {
        auto taken = next();
        if (!taken)
            return unexpected(std::move(taken).error());
        if (!*taken)
            return {};
        const std::string &statement = **taken;
        auto result = run(statement);
        if (!result)
            return unexpected(std::move(result).error());
        // An empty `each` means no check. Otherwise it runs before the next statement is taken, so
        // a failed check leaves the rest of the source unread.
        if (each)
            if (auto checked = each(statement, *result); !checked)
                return checked;
    }
}

SessionResult<void> runInTransaction(const StatementRunner &run, const StatementSource &next,
                                     const StatementCheck &each, std::string_view begin, std::string_view commit,
                                     std::string_view rollback)
{
    if (auto started = run(begin); !started)
        return unexpected(std::move(started).error());
    if (auto ran = runInOrder(run, next, each); !ran) {
        (void)run(rollback);
        return ran;
    }
    // A failed commit may leave the transaction open on the connection, so the rollback is sent
    // here too.
    if (auto committed = run(commit); !committed) {
        (void)run(rollback);
        return unexpected(std::move(committed).error());
    }
    return {};
}

} // namespace pelmar
