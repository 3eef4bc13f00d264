// DDLPlanRunner: applies a DDLPlan the way plans ask to be run: each `before` statement on its
// own, the body in one transaction when the plan is atomic (one after the other otherwise), then
// each `after` statement, which also runs when the body failed so that settings switched off for
// the body come back. A failed body leaves nothing of itself behind: the transaction is rolled
// back, never committed; a plan run one statement after the other undoes the statements before a
// failed one (DDLPlan::undo). Every check reads the statement's whole result.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ddl/ddl_plan.h"
#include "core/session/session_error.h"
#include "core/session/transaction_runner.h"

namespace pelmar {

class SQLSession;

// What an applied plan leaves to tell: Italian notes for the user, such as rows of other tables
// that point at missing rows, which do not stop a plan of this table, and the warnings and notices
// the server gave for its statements (each statement's QueryResult::messages).
struct DDLApplied {
    std::vector<std::string> notes{};
    // How many warnings and notices the server gave (the notes quote the first of them).
    std::size_t serverWarnings = 0;

    bool operator==(const DDLApplied &) const = default;
};

struct DDLPlanRunner {
    using AtomicRunner =
        std::function<SessionResult<void>(const std::vector<std::string> &statements, const StatementCheck &each)>;

    StatementRunner runOne;     // one statement on its own
    AtomicRunner runAtomically; // a transaction that rolls back on the first failure

    static DDLPlanRunner on(SQLSession &session);

    SessionResult<DDLApplied> apply(const DDLPlan &plan) const;

    // The check of the body's statements: rows reported by SQLite's foreign-key check fail the
    // transaction with the number of rows that would point at missing rows. Of the table's own
    // check (SQLiteRebuild::foreignKeyCheckOf) only the table's rows count.
    static SessionResult<void> checkStatement(const std::string &statement, const QueryResult &result);
    // The rows of that own check that belong to other tables.
    static std::size_t otherTablesRows(const std::string &statement, const QueryResult &result);

private:
    // After a failure in a plan run one statement after the other: runs the undo of its first
    // `ran` statements in reverse order and answers the failure, which says whether the table is
    // as it was or which statements remain applied.
    SessionResult<void> revertBefore(const DDLPlan &plan, std::size_t ran, const SessionError &failure) const;
};

} // namespace pelmar
