// CatalogueDangers: what a PostgreSQL server's own catalogue holds that changes the server when a
// statement only names it: user functions that may write (not declared IMMUTABLE or STABLE, or
// whose body reaches such a function or runs statement text), the views, materialized views and
// tables (through their row policies) that reach them, the operators and casts whose functions
// are among them, and the domains whose checks reach one with every type built on them (arrays,
// ranges, row types with such an attribute). On MySQL and MariaDB, the stored and loadable
// functions of the server, whose files (SELECT ... INTO OUTFILE inside them) its read-only mode
// does not stop, and the views that call them at any depth. On both, the stored procedures, each
// judged by its body, so that a CALL of one that only reads runs as a read, and the tables whose
// triggers (or, on PostgreSQL, column defaults) reach what changes the server. A read-only
// or production connection reads it when its session opens and whenever its catalogue reloads;
// ServerChangeCheck counts a statement that names any of them as one that changes the server.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/safety/statement_safety.h"
#include "core/session/session_error.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

class SQLSession;

struct CatalogueDangers {
    // Names as the server stores them (UTF-8), without their schema.
    std::set<std::string> functions;
    std::set<std::string> relations;
    std::set<std::string> operators;
    std::set<std::string> types;
    StoredProcedures procedures;
    // Tables (and views) whose triggers or column defaults may change the server when a statement
    // writes them, by name (as `relations`), with why in Italian, naming the trigger or column.
    std::map<std::string, std::string> written;
    // PostgreSQL's names are compared as the server folds them; MySQL's functions lower-cased.
    SQLFlavor flavor = SQLFlavor::postgresql;

    bool empty() const
    {
        return functions.empty() && relations.empty() && operators.empty() && types.empty() && procedures.empty() &&
               written.empty();
    }

    // The Italian refusal of a statement that names one of them, as a call, a relation, an
    // attribute (t.f, (t).f), an operator or a type; absent when it names none. Names are
    // compared as the server reads them: quoted or not, U&"…" decoded, unquoted words folded.
    std::optional<std::string> refusal(std::u16string_view text, const SQLTextRules &rules) const;
    std::optional<std::string> refusal(std::string_view text, const SQLTextRules &rules) const;
    // Why the statement may change the server: the danger it names, in Italian, without saying
    // what the connection does about it; absent when it names none. `calledFunctions` are the
    // statement's calls as StatementSafety reads them (MySQL's functions are found among them).
    std::optional<std::string> danger(std::u16string_view text, const SQLTextRules &rules,
                                      const std::vector<std::string> &calledFunctions) const;

    // Why a statement that writes may change the server beyond what it writes: it names a table
    // of `written`; absent when it names none.
    std::optional<std::string> writeDanger(std::u16string_view text, const SQLTextRules &rules) const;

    // Reads them from a PostgreSQL, MySQL or MariaDB session's catalogue; other engines have none.
    static SessionResult<CatalogueDangers> read(SQLSession &session);

    bool operator==(const CatalogueDangers &) const = default;
};

} // namespace pelmar
