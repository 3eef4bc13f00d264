// StatementSafety: judges one SQL statement before it is sent: whether it writes, whether it can
// take the session out of read-only mode, which danger it carries and which table that concerns,
// and its first word. It works on the SQL lexer's tokens, so keywords inside strings, quoted
// identifiers and comments never count, and anything it does not recognise as reading is a write.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/query/db_object.h"
#include "core/sql/sql_dialect.h"
#include "core/sql/sql_flavor.h"

namespace pelmar {

// The stored procedures of a server's catalogue by name as the server compares a CALL's name
// (PostgreSQL's as stored, MySQL's lower-cased): why a CALL of one may change the server, in
// Italian and naming it, or absent for one whose readable body holds no danger. A CALL of a name
// not held here is uncertain.
using StoredProcedures = std::map<std::string, std::optional<std::string>>;

class StatementSafety {
public:
    enum class Danger {
        updateWithoutWhere,
        deleteWithoutWhere,
        // A WHERE that holds for every row (WHERE true, WHERE 1 = 1).
        updateEveryRow,
        deleteEveryRow,
        truncate,
        drop,
        dropColumn,
        // Acts on the server outside its tables, past any undo: runs a program or writes a file
        // there (COPY ... PROGRAM, COPY ... TO 'file', lo_export), ends or signals other
        // sessions, reloads or promotes the server.
        serverAction
    };

    // The text of one statement (UTF-16, as the editor holds it) and its flavour. A text that
    // holds several statements, separated by semicolons or (on SQL Server) simply following each
    // other, is a write when any of them writes, and carries the first danger among them.
    // The rules say how the connected server reads the text (its escapes, quotes and versioned
    // comments); without them the flavour's defaults apply, and a MySQL versioned comment is
    // judged both as run and as skipped, the worse reading winning.
    // `procedures` are the server's, where its catalogue was read: a CALL of one is judged by its body.
    StatementSafety(std::u16string_view text, SQLFlavor flavor, const SQLTextRules &rules = {},
                    const StoredProcedures *procedures = nullptr);
    // The same for UTF-8 text.
    StatementSafety(std::string_view text, SQLFlavor flavor, const SQLTextRules &rules = {},
                    const StoredProcedures *procedures = nullptr);
    // With the rules of the session's dialect.
    StatementSafety(std::string_view text, const SQLDialect &dialect);

    // The statement changes data or the server, or may leave read-only mode.
    bool isWrite() const { return m_isWrite; }
    std::optional<Danger> danger() const { return m_danger; }
    // What the statement runs cannot be read from its text: the server is not known and its two
    // readings of an executable comment run different code in a statement that writes, or it runs
    // a body or statement text built or stored elsewhere (EXECUTE of a prepared statement, CALL of
    // a procedure whose body is not known harmless, DO in a language not read here). Asked about on production, refused
    // on read-only.
    bool isUncertain() const { return m_uncertainty.has_value(); }
    // Why, naming what could not be read; Italian.
    const std::optional<std::string> &uncertainty() const { return m_uncertainty; }
    // The statement can switch the session or transaction to read-write or reset its settings.
    bool leavesReadOnly() const { return m_leavesReadOnly; }
    // The table an UPDATE, DELETE or TRUNCATE danger concerns, when its name could be read.
    const std::optional<DBObjectRef> &target() const { return m_target; }
    // The table the text's one statement, an UPDATE, a DELETE or a MERGE, writes, whatever its condition;
    // absent for other texts and when the name could not be read.
    const std::optional<DBObjectRef> &writtenTable() const { return m_written; }
    // The first top-level word, upper-cased; empty when there is none.
    const std::string &verb() const { return m_verb; }

    // The names of the functions the text calls (a name, quoted or not, before "("), lower-cased,
    // without their schema; a read-only session asks its server which of them are its own.
    const std::vector<std::string> &calledFunctions() const { return m_calledFunctions; }
    // The bodies the text runs that were read as statements (DO's, PREPARE … FROM's and EXECUTE
    // IMMEDIATE's strings), nested ones too: the catalogue's names are looked for in them as well.
    const std::vector<std::u16string> &bodies() const { return m_bodies; }

    void setLeavesReadOnly(bool leaves) { m_leavesReadOnly = leaves; }
    void setTarget(std::optional<DBObjectRef> target) { m_target = std::move(target); }

    // The Italian warning of the danger, or of the uncertain reading; absent without either.
    std::optional<std::string> dangerMessage() const;
    // The verb is CREATE, DROP, ALTER, RENAME, TRUNCATE or COMMENT: the catalogue must be reloaded.
    bool changesSchema() const;

    bool operator==(const StatementSafety &) const = default;

private:
    bool m_isWrite = true;
    std::optional<Danger> m_danger;
    // A whole-table danger whose condition may hold for every row, its value not computed here.
    bool m_unproven = false;
    std::optional<std::string> m_uncertainty;
    bool m_leavesReadOnly = false;
    std::optional<DBObjectRef> m_target;
    std::optional<DBObjectRef> m_written;
    std::string m_verb;
    std::vector<std::string> m_calledFunctions;
    std::vector<std::u16string> m_bodies;
};

std::string_view dangerMessage(StatementSafety::Danger danger);

// A built-in function that changes data, files, sequences, locks or the server whatever statement
// calls it (nextval, lo_from_bytea, pg_terminate_backend, get_lock…); the name lower-cased.
bool isSideEffectFunction(std::string_view lowercasedName);

inline constexpr std::string_view uncertainReadingMessage =
    "Non si sa quali commenti /*! … */ il server esegua: l'istruzione potrebbe fare altro da ciò che si legge.";

} // namespace pelmar
