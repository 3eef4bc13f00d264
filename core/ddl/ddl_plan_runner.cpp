// Applying DDL plans: before, the body as one unit, after.
#include "core/ddl/ddl_plan_runner.h"

#include <algorithm>

#include "core/ddl/sqlite_rebuild.h"
#include "core/session/server_warnings.h"
#include "core/session/sql_session.h"

namespace pelmar {

DDLPlanRunner DDLPlanRunner::on(SQLSession &session)
{
    return DDLPlanRunner{[&session](std::string_view sql) { return session.execute(sql, std::nullopt); },
                         [&session](const std::vector<std::string> &statements, const StatementCheck &each) {
                             return session.executeAtomically(statements, each);
                         }};
}

namespace {

bool isOwnCheck(const std::string &statement)
{
    return statement.starts_with(SQLiteRebuild::foreignKeyCheckOfPrefix);
}

bool concernsTheTable(const ResultRow &row)
{
    return !row.empty() && row[0].stringValue() == std::optional<std::string>("1");
}

} // namespace

SessionResult<void> DDLPlanRunner::checkStatement(const std::string &statement, const QueryResult &result)
{
    std::size_t dangling = 0;
    if (statement == SQLiteRebuild::foreignKeyCheck)
        dangling = result.rows.size();
    else if (isOwnCheck(statement))
        dangling = static_cast<std::size_t>(std::count_if(result.rows.begin(), result.rows.end(), concernsTheTable));
    if (dangling == 0)
        return {};
    return unexpected(SessionError(
        Error(dangling == 1 ? std::string("Con la nuova struttura 1 riga resterebbe senza la riga a cui punta: nessuna "
                                          "modifica applicata.")
                            : "Con la nuova struttura " + std::to_string(dangling) +
                                  " righe resterebbero senza la riga a cui puntano: nessuna modifica applicata.")));
}

std::size_t DDLPlanRunner::otherTablesRows(const std::string &statement, const QueryResult &result)
{
    if (!isOwnCheck(statement))
        return 0;
    return result.rows.size() -
           static_cast<std::size_t>(std::count_if(result.rows.begin(), result.rows.end(), concernsTheTable));
}

SessionResult<void> DDLPlanRunner::revertBefore(const DDLPlan &plan, std::size_t ran, const SessionError &failure) const
{
    bool reverted = false;
    std::vector<std::string> remaining;
    for (std::size_t i = ran; i-- > 0;) {
        const std::string undo = i < plan.undo.size() ? plan.undo[i] : std::string();
        if (undo.empty() || !runOne(undo)) {
            remaining.insert(remaining.begin(), plan.statements[i]);
            continue;
        }
        reverted = true;
    }
    const ErrorText text = failure.text();
    const std::string cause =
        text.failureReason.empty() ? text.description : text.description + " " + text.failureReason;
    if (remaining.empty() && !reverted)
        return unexpected(failure);
    if (remaining.empty())
        return unexpected(
            SessionError(Error("La modifica non è stata applicata: " + cause,
                               "Le istruzioni già eseguite sono state annullate: la tabella è com'era.")));
    std::string applied;
    for (const std::string &statement : remaining)
        applied += "\n" + statement;
    return unexpected(SessionError(Error("La modifica è stata applicata solo in parte: " + cause,
                                         "Non è stato possibile annullare ciò che era già stato eseguito: sulla "
                                         "tabella restano applicate queste istruzioni:" +
                                             applied)));
}

SessionResult<DDLApplied> DDLPlanRunner::apply(const DDLPlan &plan) const
{
    // What the server said about each statement (MySQL's warnings, PostgreSQL's notices): an
    // apply that the server warned about is not told as a plain success.
    ServerWarnings warnings;
    const auto keep = [&](const QueryResult &result) { warnings.add(result); };
    auto runAfter = [&]() -> SessionResult<void> {
        SessionResult<void> first;
        for (const std::string &statement : plan.after) {
            SessionResult<QueryResult> done = runOne(statement);
            if (done)
                keep(*done);
            else if (first)
                first = unexpected(done.error());
        }
        return first;
    };

    for (const std::string &statement : plan.before) {
        SessionResult<QueryResult> done = runOne(statement);
        if (!done) {
            (void)runAfter();
            return unexpected(done.error());
        }
        keep(*done);
    }

    std::size_t elsewhere = 0;
    const StatementCheck check = [&](const std::string &statement, const QueryResult &result) {
        SessionResult<void> checked = checkStatement(statement, result);
        if (checked) {
            elsewhere += otherTablesRows(statement, result);
            keep(result);
        }
        return checked;
    };
    SessionResult<void> body;
    if (plan.isAtomic) {
        if (!plan.statements.empty())
            body = runAtomically(plan.statements, check);
    } else {
        for (std::size_t i = 0; i < plan.statements.size(); ++i) {
            const std::string &statement = plan.statements[i];
            SessionResult<QueryResult> done = runOne(statement);
            SessionResult<void> checked = done ? check(statement, *done) : unexpected(done.error());
            if (!checked) {
                // A statement that ran but failed its check is undone with those before it.
                body = revertBefore(plan, done ? i + 1 : i, checked.error());
                break;
            }
        }
    }

    SessionResult<void> after = runAfter();
    if (!body)
        return unexpected(body.error());
    if (!after)
        return unexpected(after.error());
    DDLApplied applied;
    if (elsewhere > 0)
        applied.notes.push_back(elsewhere == 1 ? std::string("Modifica applicata. Nel database resta 1 riga di un'altra "
                                                             "tabella che punta a una riga che non c'è.")
                                               : "Modifica applicata. Nel database restano " + std::to_string(elsewhere) +
                                                     " righe di altre tabelle che puntano a righe che non ci sono.");
    applied.serverWarnings = warnings.count;
    for (std::string &note : warnings.notes())
        applied.notes.push_back(std::move(note));
    return applied;
}

} // namespace pelmar
