// ServerPlan: the server's own second opinion on whether a write reaches every row of its table.
// PostgreSQL's and MySQL/MariaDB's EXPLAIN of an UPDATE or DELETE plans it and runs nothing: a
// scan of the target with no condition on its columns anywhere in the plan (its planner folded
// "CASE WHEN 1 = 1 THEN true ELSE id = 2 END" away, or the condition names another table's
// columns) means every row. The guards take the stricter of this and the tokens' reading.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/database_engine.h"
#include "core/safety/server_change.h"

namespace pelmar {

class SQLSession;
class StatementStop;

struct ServerPlan {
    // The EXPLAIN that plans `statement` in JSON on `flavor`; absent where the server has none.
    static std::optional<std::string> explainStatement(SQLFlavor flavor, std::string_view statement);
    // Whether the JSON plan of a write reaches every row of `table` (its name as the server
    // stores it, compared without case); absent when the plan does not say (no scan of it found,
    // a plan of another shape, a text that is no plan).
    static std::optional<bool> reachesEveryRow(SQLFlavor flavor, std::string_view plan, std::string_view table);
    // The engines whose EXPLAIN this reads: PostgreSQL, MySQL and MariaDB themselves, not the
    // others that speak their dialect (CockroachDB, Redshift, DuckDB, Snowflake…).
    static bool plans(DatabaseEngine engine);
    // Whether the server should be asked about `statement`, judged `change`: an UPDATE or DELETE
    // of a table the tokens found no danger in, that calls no function (a planner runs what it
    // folds, and MySQL's optimizer evaluates constant calls) and names no danger of the catalogue.
    static bool worthAsking(SQLFlavor flavor, const ServerChange &change);
    // How long a plan waits for a lock on its tables (a DDL holding one, say) before the server
    // gives it up.
    static constexpr std::chrono::seconds lockWait{5};
    // Asks the server on `session` when worthAsking(); the danger text of a write that reaches
    // every row of its table, in Italian, or absent (also when the server could not tell: the
    // plan failed, waited `lockWaitBound` for a lock, or was stopped; the words judge it then).
    // `stop` reaches the plan while the server makes it. The session's own lock wait is put back
    // afterwards.
    static std::optional<std::string> everyRowDanger(SQLSession &session, const ServerChange &change,
                                                     std::string_view statement, StatementStop *stop = nullptr,
                                                     std::chrono::seconds lockWaitBound = lockWait);
};

} // namespace pelmar
