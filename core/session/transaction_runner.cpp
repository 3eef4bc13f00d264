// The checked transaction loop shared by the sessions with real transactions.
#include "core/session/transaction_runner.h"

namespace pelmar {

SessionResult<void> runInTransaction(const StatementRunner &run, const std::vector<std::string> &statements,
                                     const StatementCheck &each, std::string_view begin, std::string_view commit,
                                     std::string_view rollback)
{
    if (auto started = run(begin); !started)
        return unexpected(std::move(started).error());
    const auto fail = [&](SessionResult<void> failure) {
        (void)run(rollback);
        return failure;
    };
    for (const std::string &statement : statements) {
        auto result = run(statement);
        if (!result)
            return fail(unexpected(std::move(result).error()));
        if (each) {
            if (auto checked = each(statement, *result); !checked)
                return fail(std::move(checked));
        }
    }
    if (auto committed = run(commit); !committed)
        return fail(unexpected(std::move(committed).error()));
    return {};
}

} // namespace pelmar
