// ServerChangeCheck: the one decision "this statement may change the server", asked by every
// guard that runs SQL: typed statements, stored dashboard panels each time they run, the
// assistant's proposals, the panel editor, the read-only guard, the production lock and the
// production confirmations, in the desktop and in the command-line tool. It joins what the
// statement's tokens say (StatementSafety) with what the server's own catalogue says about the
// names the statement uses (CatalogueDangers): a function that writes or runs a program, a view
// over one, an operator or cast that calls one. A server's read-only transaction stops none of
// those, so the catalogue counts wherever writes are refused or confirmed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/database_engine.h"
#include "core/safety/statement_safety.h"

namespace pelmar {

struct CatalogueDangers;
class SQLSession;

struct ServerChange {
    StatementSafety safety;
    // Why the catalogue makes the statement one that may change the server (it names one of
    // its dangers, or the catalogue could not be read); absent otherwise. Italian.
    std::optional<std::string> catalogueReason;

    bool changesServer() const { return safety.isWrite() || catalogueReason.has_value(); }
    // What must be confirmed on its own even where plain writes run unasked: a whole-table
    // write, a drop, an uncertain reading, a catalogue danger. Italian; absent without any.
    std::optional<std::string> danger() const;
};

class ServerChangeCheck {
public:
    // Judged by the tokens alone: an engine whose catalogue holds no such dangers, or a
    // connection that refuses and confirms nothing.
    ServerChangeCheck(SQLFlavor flavor, SQLTextRules rules = {});
    // With the catalogue read from the server.
    ServerChangeCheck(SQLFlavor flavor, SQLTextRules rules, std::shared_ptr<const CatalogueDangers> dangers);
    // The catalogue is needed and not known (still being read, or its read failed): every
    // statement may change the server, for `reason`.
    static ServerChangeCheck unknownCatalogue(SQLFlavor flavor, SQLTextRules rules, std::string reason);

    ServerChange judge(std::u16string_view statement) const;
    ServerChange judge(std::string_view statement) const;

    // The same check with the catalogue's dangers read from `session` now, where it holds them
    // (a function made since the last read counts); a failed read makes every statement one that
    // may change the server. A check by the tokens alone comes back as it is.
    ServerChangeCheck readAgain(SQLSession &session) const;

    SQLFlavor flavor() const { return m_flavor; }
    const SQLTextRules &rules() const { return m_rules; }

private:
    SQLFlavor m_flavor;
    SQLTextRules m_rules;
    std::shared_ptr<const CatalogueDangers> m_dangers;
    std::optional<std::string> m_unknown;
};

// Whether the guards of a connection need its catalogue's dangers: PostgreSQL and MySQL/MariaDB
// connections that are read-only or production.
bool needsCatalogueDangers(DatabaseEngine engine, bool readOnly, ConnectionEnvironment environment);

} // namespace pelmar
