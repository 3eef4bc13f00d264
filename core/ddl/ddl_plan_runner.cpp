// Applying DDL plans: before, the body as one unit, after.
#include "core/ddl/ddl_plan_runner.h"

#include "core/ddl/sqlite_rebuild.h"
#include "core/session/sql_session.h"

namespace pelmar {

DDLPlanRunner DDLPlanRunner::on(SQLSession &session)
{
    return DDLPlanRunner{[&session](std::string_view sql) { return session.execute(sql, std::nullopt); },
                         [&session](const std::vector<std::string> &statements, const StatementCheck &each) {
                             return session.executeAtomically(statements, each);
                         }};
}

SessionResult<void> DDLPlanRunner::checkStatement(const std::string &statement, const QueryResult &result)
{
    if (statement != SQLiteRebuild::foreignKeyCheck || result.rows.empty())
        return {};
    return unexpected(SessionError(Error("Con la nuova struttura " + std::to_string(result.rows.size()) +
                                         " righe resterebbero senza la riga a cui puntano: nessuna modifica "
                                         "applicata.")));
}

SessionResult<void> DDLPlanRunner::apply(const DDLPlan &plan) const
{
    auto runAfter = [&]() -> SessionResult<void> {
        SessionResult<void> first;
        for (const std::string &statement : plan.after)
            if (SessionResult<QueryResult> done = runOne(statement); !done && first)
                first = unexpected(done.error());
        return first;
    };

    for (const std::string &statement : plan.before)
        if (SessionResult<QueryResult> done = runOne(statement); !done) {
            (void)runAfter();
            return unexpected(done.error());
        }

    SessionResult<void> body;
    if (plan.isAtomic) {
        if (!plan.statements.empty())
            body = runAtomically(plan.statements, checkStatement);
    } else {
        for (const std::string &statement : plan.statements) {
            SessionResult<QueryResult> done = runOne(statement);
            if (!done) {
                body = unexpected(done.error());
                break;
            }
            if (SessionResult<void> checked = checkStatement(statement, *done); !checked) {
                body = checked;
                break;
            }
        }
    }

    SessionResult<void> after = runAfter();
    if (!body)
        return body;
    return after;
}

} // namespace pelmar
