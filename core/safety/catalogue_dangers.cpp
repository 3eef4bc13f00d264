// Reading a PostgreSQL catalogue's dangers and checking a statement's names against them. The
// catalogue is read in a few plain queries; which user functions may write is decided here, so
// that a body reaching a writing function counts whatever volatility its function declares.
#include "core/safety/catalogue_dangers.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/safety/statement_safety.h"
#include "core/safety/statement_verbs.h"
#include "core/session/sql_session.h"
#include "core/sqltext/sql_lexer.h"
#include "core/sqltext/sql_names.h"

namespace pelmar {
namespace {

using Kind = SQLToken::Kind;

// The catalogue statements name every relation, function, type and operator with its schema
// (OPERATOR(pg_catalog.=) for an operator), so that a database whose search_path puts a schema of
// its own before pg_catalog cannot shadow them and mislead the check built on their answers.

// Every function and procedure outside the system schemas, its body (the definition of a SQL
// function written with BEGIN ATOMIC, whose source is empty), for an aggregate the functions it
// runs, its kind and whether it is a trigger's.
constexpr std::string_view functionsQuery =
    "SELECT p.oid::pg_catalog.text, p.proname, p.provolatile, l.lanname, "
    "CASE WHEN l.lanname OPERATOR(pg_catalog.=) 'sql' AND coalesce(p.prosrc, '') OPERATOR(pg_catalog.=) '' "
    "THEN pg_catalog.pg_get_functiondef(p.oid) ELSE coalesce(p.prosrc, '') END, "
    "(SELECT pg_catalog.concat_ws(',', a.aggtransfn::pg_catalog.oid, a.aggfinalfn::pg_catalog.oid, "
    "a.aggcombinefn::pg_catalog.oid, a.aggserialfn::pg_catalog.oid, a.aggdeserialfn::pg_catalog.oid, "
    "a.aggmtransfn::pg_catalog.oid, a.aggminvtransfn::pg_catalog.oid, a.aggmfinalfn::pg_catalog.oid) "
    "FROM pg_catalog.pg_aggregate a WHERE a.aggfnoid OPERATOR(pg_catalog.=) p.oid), p.prokind::pg_catalog.text, "
    "(p.prorettype OPERATOR(pg_catalog.=) 'pg_catalog.trigger'::pg_catalog.regtype)::pg_catalog.text "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace "
    "JOIN pg_catalog.pg_language l ON l.oid OPERATOR(pg_catalog.=) p.prolang "
    "WHERE NOT (n.nspname::pg_catalog.text OPERATOR(pg_catalog.=) ANY (ARRAY['pg_catalog', 'information_schema']))";
constexpr std::string_view operatorsQuery =
    "SELECT o.oid::pg_catalog.text, o.oprname, o.oprcode::pg_catalog.oid::pg_catalog.text "
    "FROM pg_catalog.pg_operator o "
    "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) o.oprnamespace "
    "WHERE NOT (n.nspname::pg_catalog.text OPERATOR(pg_catalog.=) ANY (ARRAY['pg_catalog', 'information_schema']))";
// Casts made by users (the system's own have oids below 16384), with their types' names and
// whether each type is a user's.
constexpr std::string_view castsQuery =
    "SELECT c.castfunc::pg_catalog.oid::pg_catalog.text, s.oid::pg_catalog.text, s.typname, "
    "(s.oid OPERATOR(pg_catalog.>=) 16384)::pg_catalog.text, t.oid::pg_catalog.text, t.typname, "
    "(t.oid OPERATOR(pg_catalog.>=) 16384)::pg_catalog.text "
    "FROM pg_catalog.pg_cast c JOIN pg_catalog.pg_type s ON s.oid OPERATOR(pg_catalog.=) c.castsource "
    "JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) c.casttarget "
    "WHERE c.castfunc OPERATOR(pg_catalog.<>) 0 AND c.oid OPERATOR(pg_catalog.>=) 16384";
// Every domain's CHECK constraints (the system's domains too: a check runs wherever a value is
// cast to the domain, and a type built on it checks it as well).
constexpr std::string_view domainChecksQuery =
    "SELECT t.oid::pg_catalog.text, pg_catalog.pg_get_constraintdef(c.oid) FROM pg_catalog.pg_constraint c "
    "JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) c.contypid "
    "WHERE c.contypid OPERATOR(pg_catalog.<>) 0";

// The types built on `oids` at any depth: domains over them, their arrays, ranges over them and
// composite types (a table's row type among them) with an attribute of one of them; with `oids`
// themselves, and their names.
std::string typesBuiltOnQuery(const std::string &oids)
{
    return "WITH RECURSIVE built(oid) AS (SELECT pg_catalog.unnest(" + oids +
           ") UNION SELECT t.oid FROM pg_catalog.pg_type t, built b WHERE t.typbasetype OPERATOR(pg_catalog.=) b.oid "
           "OR t.typelem OPERATOR(pg_catalog.=) b.oid "
           "OR t.oid OPERATOR(pg_catalog.=) ANY (SELECT r.rngtypid FROM pg_catalog.pg_range r "
           "WHERE r.rngsubtype OPERATOR(pg_catalog.=) b.oid) "
           "OR t.typrelid OPERATOR(pg_catalog.=) ANY (SELECT a.attrelid FROM pg_catalog.pg_attribute a "
           "WHERE a.atttypid OPERATOR(pg_catalog.=) b.oid AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT "
           "a.attisdropped)) "
           "SELECT t.oid::pg_catalog.text, t.typname FROM built JOIN pg_catalog.pg_type t "
           "ON t.oid OPERATOR(pg_catalog.=) built.oid";
}

// Every trigger of a user's (with the function it runs and its WHEN condition, in its definition's
// text) and every column default, with their relation's oid.
constexpr std::string_view triggersQuery =
    "SELECT t.tgrelid::pg_catalog.text, t.tgname, t.tgfoid::pg_catalog.text, pg_catalog.pg_get_triggerdef(t.oid) "
    "FROM pg_catalog.pg_trigger t WHERE NOT t.tgisinternal";
constexpr std::string_view defaultsQuery =
    "SELECT d.adrelid::pg_catalog.text, a.attname, pg_catalog.pg_get_expr(d.adbin, d.adrelid) "
    "FROM pg_catalog.pg_attrdef d JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) d.adrelid "
    "AND a.attnum OPERATOR(pg_catalog.=) d.adnum";

// The names of `oids` and of the tables they are partitions or children of, at any depth: a write
// through the parent fires a partition's triggers.
std::string relationsAndAncestorsQuery(const std::string &oids)
{
    return "WITH RECURSIVE up(relid, origin) AS (SELECT o, o FROM pg_catalog.unnest(" + oids +
           ") o UNION SELECT i.inhparent, up.origin FROM pg_catalog.pg_inherits i JOIN up "
           "ON i.inhrelid OPERATOR(pg_catalog.=) up.relid) "
           "SELECT up.origin::pg_catalog.text, c.relname FROM up JOIN pg_catalog.pg_class c "
           "ON c.oid OPERATOR(pg_catalog.=) up.relid";
}

// The text of every user view, materialized view and row policy.
constexpr std::string_view definitionsQuery =
    "SELECT c.oid::pg_catalog.text, pg_catalog.pg_get_viewdef(c.oid) FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
    "WHERE c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['v', 'm']::pg_catalog.\"char\"[]) AND "
    "NOT (n.nspname::pg_catalog.text OPERATOR(pg_catalog.=) ANY (ARRAY['pg_catalog', 'information_schema'])) "
    "UNION ALL SELECT p.polrelid::pg_catalog.text, pg_catalog.concat_ws(' ', "
    "pg_catalog.pg_get_expr(p.polqual, p.polrelid), pg_catalog.pg_get_expr(p.polwithcheck, p.polrelid)) "
    "FROM pg_catalog.pg_policy p";

std::string cell(const QueryResult &result, std::size_t row, std::size_t column)
{
    return result.rows[row][column].stringValue().value_or(std::string());
}

// An oid list as an array literal; the oids came from the server as digits and are checked again.
std::string oidArray(const std::set<std::string> &oids)
{
    std::string text = "'{";
    for (const std::string &oid : oids) {
        if (oid.empty() || oid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        text += (text.size() > 2 ? "," : "") + oid;
    }
    return text + "}'::pg_catalog.oid[]";
}

// The names and operators a piece of PostgreSQL text holds, as the server reads them.
struct TextNames {
    std::set<std::string> names; // folded as the server folds them
    std::vector<std::string> operatorRuns;
    bool runsStatementText = false;         // PL/pgSQL's EXECUTE
    bool runsWritingStatement = false;      // COPY, INSERT, DROP … in a function's body
    bool leavesReadOnly = false;            // names a switch of read-only mode, or READ WRITE
    std::set<std::string> calledProcedures; // the names CALL runs, without their schema
};

constexpr std::string_view readOnlySwitchNames[] = {"default_transaction_read_only", "transaction_read_only",
                                                    "tx_read_only"};

// The words that start a statement which changes the server, as a body may hold them: a
// function declared IMMUTABLE or STABLE whose body holds one writes all the same (COPY ... TO
// PROGRAM runs in a read-only transaction).
bool startsWritingStatement(std::u16string_view word)
{
    return verbHas(sqltext::upperAsciiNarrow(word), StatementVerb::changesServer);
}

TextNames namesIn(std::u16string_view text, const SQLTextRules &rules)
{
    TextNames found;
    const SQLTokens lexed = SQLLexer{SQLFlavor::postgresql, rules}.tokenize(text);
    const std::vector<sqltext::NamedToken> tokens = sqltext::significantNames(lexed, SQLFlavor::postgresql);
    const SQLToken *previousOperator = nullptr;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const sqltext::NamedToken &token = tokens[i];
        if (token.isName) {
            std::string name = toUTF8(sqltext::serverName(token, SQLFlavor::postgresql));
            if (std::find(std::begin(readOnlySwitchNames), std::end(readOnlySwitchNames), asciiLowercased(name)) !=
                std::end(readOnlySwitchNames))
                found.leavesReadOnly = true;
            found.names.insert(std::move(name));
            const bool bare = !token.isQuoted;
            if (bare && sqltext::equalsUpper(token.token->text, "EXECUTE"))
                found.runsStatementText = true;
            if (bare && sqltext::equalsUpper(token.token->text, "WRITE") && i > 0 && !tokens[i - 1].isQuoted &&
                sqltext::equalsUpper(tokens[i - 1].token->text, "READ"))
                found.leavesReadOnly = true;
            // A procedure's CALL writes where what it calls does, which the catalogue's closure tells.
            if (bare && sqltext::equalsUpper(token.token->text, "CALL")) {
                std::size_t at = i + 1;
                while (at + 2 < tokens.size() && tokens[at].isName && tokens[at + 1].token->text == u".")
                    at += 2;
                if (at < tokens.size() && tokens[at].isName)
                    found.calledProcedures.insert(toUTF8(sqltext::serverName(tokens[at], SQLFlavor::postgresql)));
                else
                    found.runsWritingStatement = true;
            } else if (bare && startsWritingStatement(token.token->text)) {
                found.runsWritingStatement = true;
            }
        }
        if (token.token->kind != Kind::operator_) {
            previousOperator = nullptr;
            continue;
        }
        // The server reads touching operator characters as one operator.
        const std::string text8 = toUTF8(token.token->text);
        if (previousOperator && previousOperator->range().end() == token.token->location)
            found.operatorRuns.back() += text8;
        else
            found.operatorRuns.push_back(text8);
        previousOperator = token.token;
    }
    return found;
}

// MySQL's and MariaDB's names in a text, lower-cased (its functions and tables compare so here),
// and the ones called.
struct MySQLNames {
    std::set<std::string> names;
    std::set<std::string> calls;
};

MySQLNames mysqlNamesIn(std::u16string_view text, const SQLTextRules &rules)
{
    MySQLNames found;
    const SQLTokens lexed = SQLLexer{SQLFlavor::mysql, rules}.tokenize(text);
    const std::vector<sqltext::NamedToken> tokens = sqltext::significantNames(lexed, SQLFlavor::mysql);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!tokens[i].isName)
            continue;
        std::string name = asciiLowercased(toUTF8(tokens[i].name));
        const bool called = i + 1 < tokens.size() && tokens[i + 1].token->kind == Kind::punctuation &&
                            tokens[i + 1].token->text == u"(";
        if (called)
            found.calls.insert(name);
        found.names.insert(std::move(name));
    }
    return found;
}

// What a MySQL or MariaDB procedure's body does, read by its words.
struct MySQLBody {
    bool writes = false;              // a statement that changes rows, the schema, files or the server
    bool runsText = false;            // PREPARE or EXECUTE of statement text
    std::set<std::string> calls;      // lower-cased
    std::set<std::string> procedures; // the names CALL runs, lower-cased
};

// Words that start or mark a statement of MySQL's that changes the server, beyond the verbs that
// change it on every engine: a file written by SELECT … INTO, a global setting, replication.
constexpr std::string_view mysqlWritingWords[] = {"KILL",     "RENAME",  "INSTALL",  "UNINSTALL", "FLUSH",   "PURGE",
                                                  "SHUTDOWN", "OUTFILE", "DUMPFILE", "GLOBAL",    "PERSIST", "HANDLER",
                                                  "BINLOG",   "SLAVE",   "REPLICA",  "MASTER",    "RESET",   "XA"};

MySQLBody mysqlBodyOf(std::u16string_view text)
{
    MySQLBody body;
    const SQLTokens lexed = SQLLexer{SQLFlavor::mysql, {}}.tokenize(text);
    const std::vector<sqltext::NamedToken> tokens = sqltext::significantNames(lexed, SQLFlavor::mysql);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const sqltext::NamedToken &token = tokens[i];
        const bool called = i + 1 < tokens.size() && tokens[i + 1].token->kind == Kind::punctuation &&
                            tokens[i + 1].token->text == u"(";
        if (!token.isName)
            continue;
        const std::string name = asciiLowercased(toUTF8(token.name));
        if (called)
            body.calls.insert(name);
        if (token.isQuoted)
            continue;
        const std::string upper = sqltext::upperAsciiNarrow(token.token->text);
        if (upper == "PREPARE" || upper == "EXECUTE") {
            body.runsText = true;
        } else if (upper == "CALL") {
            std::size_t at = i + 1;
            while (at + 2 < tokens.size() && tokens[at].isName && tokens[at + 1].token->text == u".")
                at += 2;
            if (at < tokens.size() && tokens[at].isName)
                body.procedures.insert(asciiLowercased(toUTF8(tokens[at].name)));
            else
                body.writes = true;
        } else if (called && (upper == "REPLACE" || upper == "INSERT")) {
            continue; // the string functions
        } else if (verbHas(upper, StatementVerb::changesServer) || verbHas(upper, StatementVerb::changesRows) ||
                   std::find(std::begin(mysqlWritingWords), std::end(mysqlWritingWords), upper) !=
                       std::end(mysqlWritingWords)) {
            body.writes = true;
        }
    }
    return body;
}

bool namesSideEffect(const TextNames &names)
{
    for (const std::string &name : names.names)
        if (isSideEffectFunction(asciiLowercased(name)))
            return true;
    return false;
}

template <typename Set> bool meets(const std::set<std::string> &names, const Set &dangers)
{
    for (const std::string &name : names)
        if (dangers.contains(name))
            return true;
    return false;
}

std::optional<std::string> operatorIn(const std::vector<std::string> &runs, const std::set<std::string> &operators)
{
    for (const std::string &run : runs)
        for (const std::string &op : operators)
            if (run.find(op) != std::string::npos)
                return op;
    return std::nullopt;
}

struct UserFunction {
    std::string name;
    bool isProcedure = false;
    bool isTrigger = false;
    bool isVolatile = false;
    std::string language;
    TextNames body;
    std::vector<std::string> helpers; // an aggregate's functions
};

std::string procedureInLanguage(const std::string &name, const std::string &language)
{
    return fmt::format("CALL esegue la procedura «{}», scritta nel linguaggio «{}», che Pelmar non legge", name,
                       language);
}

std::string procedureRunningText(const std::string &name)
{
    return fmt::format("CALL esegue la procedura «{}», che esegue testo SQL costruito durante l'esecuzione, che "
                       "Pelmar non legge",
                       name);
}

std::string procedureWriting(const std::string &name)
{
    return fmt::format("CALL esegue la procedura «{}», che modifica il server", name);
}

std::vector<std::string> splitOids(const std::string &list)
{
    std::vector<std::string> oids;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string oid = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!oid.empty() && oid != "0")
            oids.push_back(oid);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return oids;
}

bool readableLanguage(const UserFunction &function)
{
    return function.language == "sql" || function.language == "plpgsql";
}

// Which user functions and procedures may write: volatile functions (aggregates by the functions
// they run; a procedure or trigger function is volatile by its nature, its body tells), those in a procedural language
// other than SQL and PL/pgSQL (which hand statement text to the server), procedures in C, PL/pgSQL ones that run
// statement text or switch read-only mode, and every one whose body reaches a writing function or calls a procedure
// that writes or that the catalogue does not hold.
std::set<std::string> writingFunctions(const std::map<std::string, UserFunction> &functions)
{
    std::set<std::string> oids;
    std::set<std::string> names;
    std::set<std::string> procedures;
    for (const auto &[oid, function] : functions)
        if (function.isProcedure)
            procedures.insert(function.name);
    for (const auto &[oid, function] : functions) {
        const bool trustedCode = !function.isProcedure && (function.language == "c" || function.language == "internal");
        const bool otherLanguage = !trustedCode && !readableLanguage(function);
        bool callsUnknown = false;
        for (const std::string &called : function.body.calledProcedures)
            callsUnknown = callsUnknown || !procedures.contains(called);
        const bool bodyTells = function.isProcedure || function.isTrigger;
        if ((function.isVolatile && function.helpers.empty() && !bodyTells) || otherLanguage ||
            (function.language == "plpgsql" && function.body.runsStatementText) || function.body.runsWritingStatement ||
            function.body.leavesReadOnly || callsUnknown || namesSideEffect(function.body)) {
            oids.insert(oid);
            names.insert(function.name);
        }
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[oid, function] : functions) {
            if (oids.contains(oid))
                continue;
            bool writes = meets(function.body.names, names);
            for (const std::string &helper : function.helpers)
                writes = writes || oids.contains(helper);
            if (writes) {
                oids.insert(oid);
                names.insert(function.name);
                grew = true;
            }
        }
    }
    return oids;
}

} // namespace

std::optional<std::string> CatalogueDangers::danger(std::u16string_view text, const SQLTextRules &rules,
                                                    const std::vector<std::string> &calledFunctions) const
{
    if (empty())
        return std::nullopt;
    const auto named = [](std::string_view what, const std::string &name) {
        return fmt::format("L'istruzione usa {} «{}», che modifica il server", what, name);
    };
    if (flavor == SQLFlavor::mysql) {
        for (const std::string &call : calledFunctions)
            if (functions.contains(asciiLowercased(call)))
                return fmt::format("L'istruzione chiama la funzione «{}», definita sul server, che potrebbe scrivere",
                                   call);
        if (!relations.empty())
            for (const std::string &name : mysqlNamesIn(text, rules).names)
                if (relations.contains(name))
                    return fmt::format("L'istruzione legge la vista «{}», che chiama funzioni definite sul server "
                                       "che potrebbero scrivere",
                                       name);
        return std::nullopt;
    }
    const TextNames found = namesIn(text, rules);
    for (const std::string &name : found.names) {
        if (functions.contains(name))
            return named("la funzione", name);
        if (relations.contains(name))
            return named("la relazione", name);
        if (types.contains(name))
            return named("il tipo", name);
    }
    if (const auto op = operatorIn(found.operatorRuns, operators))
        return named("l'operatore", *op);
    return std::nullopt;
}

std::optional<std::string> CatalogueDangers::writeDanger(std::u16string_view text, const SQLTextRules &rules) const
{
    if (written.empty())
        return std::nullopt;
    const std::set<std::string> names =
        flavor == SQLFlavor::mysql ? mysqlNamesIn(text, rules).names : namesIn(text, rules).names;
    for (const std::string &name : names)
        if (const auto found = written.find(name); found != written.end())
            return found->second;
    return std::nullopt;
}

std::optional<std::string> CatalogueDangers::refusal(std::u16string_view text, const SQLTextRules &rules) const
{
    const StatementSafety safety(text, flavor, rules);
    if (auto reason = danger(text, rules, safety.calledFunctions()))
        return *reason + ": non viene eseguita in sola lettura.";
    return std::nullopt;
}

std::optional<std::string> CatalogueDangers::refusal(std::string_view text, const SQLTextRules &rules) const
{
    return refusal(std::u16string_view(toUTF16(text)), rules);
}

namespace {

// The procedures of every schema, each judged by its body: one that writes, runs statement text,
// calls a function of the server's, a built-in with side effects or a procedure that may write
// may change the server; one whose body the user may not read (the server shows it only to its
// definer and to users who may read every routine) is not known. Run after the functions are read.
std::optional<SessionError> readMySQLProcedures(SQLSession &session, CatalogueDangers &dangers)
{
    auto rows = session.execute("SELECT LOWER(ROUTINE_NAME), ROUTINE_DEFINITION FROM information_schema.ROUTINES "
                                "WHERE ROUTINE_TYPE = 'PROCEDURE'",
                                std::nullopt);
    if (!rows)
        return rows.error();
    std::map<std::string, std::optional<MySQLBody>> bodies;
    for (std::size_t row = 0; row < rows->rows.size(); ++row) {
        const std::string name = asciiLowercased(cell(*rows, row, 0));
        const std::string text = cell(*rows, row, 1);
        // Of two of one name (in two schemas) the one not read decides, else what both do.
        std::optional<MySQLBody> &body = bodies.try_emplace(name, MySQLBody{}).first->second;
        if (text.empty()) {
            body.reset();
            continue;
        }
        if (!body)
            continue;
        const MySQLBody read = mysqlBodyOf(toUTF16(text));
        body->writes = body->writes || read.writes;
        body->runsText = body->runsText || read.runsText;
        body->calls.insert(read.calls.begin(), read.calls.end());
        body->procedures.insert(read.procedures.begin(), read.procedures.end());
    }
    for (const auto &[name, body] : bodies) {
        std::optional<std::string> reason;
        if (!body)
            reason =
                fmt::format("CALL esegue la procedura «{}», il cui corpo il server non mostra a questo utente", name);
        else if (body->runsText)
            reason = procedureRunningText(name);
        else if (body->writes || std::any_of(body->calls.begin(), body->calls.end(), [&](const std::string &call) {
                     return dangers.functions.contains(call) || isSideEffectFunction(call);
                 }))
            reason = procedureWriting(name);
        else if (std::any_of(body->procedures.begin(), body->procedures.end(),
                             [&](const std::string &called) { return !bodies.contains(called); }))
            reason = procedureWriting(name);
        dangers.procedures[name] = reason;
    }
    // A procedure that calls one that may change the server may change it too, at any depth.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[name, body] : bodies) {
            if (!body || dangers.procedures[name])
                continue;
            if (std::any_of(body->procedures.begin(), body->procedures.end(),
                            [&](const std::string &called) { return dangers.procedures[called].has_value(); })) {
                dangers.procedures[name] = procedureWriting(name);
                grew = true;
            }
        }
    }
    return std::nullopt;
}

// The triggers the user may see (the server lists only those of tables on which the user holds
// TRIGGER), each judged by its body as a procedure's is. Run after the procedures are read.
std::optional<SessionError> readMySQLTriggers(SQLSession &session, CatalogueDangers &dangers)
{
    auto rows = session.execute("SELECT LOWER(EVENT_OBJECT_TABLE), TRIGGER_NAME, ACTION_STATEMENT "
                                "FROM information_schema.TRIGGERS",
                                std::nullopt);
    if (!rows)
        return rows.error();
    for (std::size_t row = 0; row < rows->rows.size(); ++row) {
        const std::string table = asciiLowercased(cell(*rows, row, 0));
        if (dangers.written.contains(table))
            continue;
        const MySQLBody body = mysqlBodyOf(toUTF16(cell(*rows, row, 2)));
        const bool writes = body.writes || body.runsText ||
                            std::any_of(body.calls.begin(), body.calls.end(),
                                        [&](const std::string &call) {
                                            return dangers.functions.contains(call) || isSideEffectFunction(call);
                                        }) ||
                            std::any_of(body.procedures.begin(), body.procedures.end(), [&](const std::string &called) {
                                const auto known = dangers.procedures.find(called);
                                return known == dangers.procedures.end() || known->second.has_value();
                            });
        if (writes)
            dangers.written[table] = fmt::format("L'istruzione scrive «{}», il cui trigger «{}» modifica il server",
                                                 table, cell(*rows, row, 1));
    }
    return std::nullopt;
}

SessionResult<CatalogueDangers> readOnce(SQLSession &session)
{
    CatalogueDangers dangers;
    dangers.flavor = session.dialect().flavor;
    if (dangers.flavor == SQLFlavor::mysql) {
        // Every schema's: a call names its schema or not.
        auto routines = session.execute(
            "SELECT DISTINCT LOWER(ROUTINE_NAME) FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION'",
            std::nullopt);
        if (!routines)
            return unexpected(routines.error());
        for (std::size_t row = 0; row < routines->rows.size(); ++row)
            dangers.functions.insert(asciiLowercased(cell(*routines, row, 0)));
        // Loadable functions live in mysql.func, which only some users may read; they are known
        // only where the user can read them, and only such a user can add one.
        if (auto loadable = session.execute("SELECT LOWER(name) FROM mysql.func", std::nullopt))
            for (std::size_t row = 0; row < loadable->rows.size(); ++row)
                dangers.functions.insert(asciiLowercased(cell(*loadable, row, 0)));
        if (auto failed = readMySQLProcedures(session, dangers))
            return unexpected(std::move(*failed));
        if (auto failed = readMySQLTriggers(session, dangers))
            return unexpected(std::move(*failed));
        // Views that call one of them, or read a view that does, at any depth: selecting from
        // them runs the function (a read-only transaction lets its INTO OUTFILE write).
        auto views =
            session.execute("SELECT LOWER(TABLE_NAME), VIEW_DEFINITION FROM information_schema.VIEWS", std::nullopt);
        if (!views)
            return unexpected(views.error());
        std::map<std::string, MySQLNames> definitions;
        for (std::size_t row = 0; row < views->rows.size(); ++row)
            definitions[asciiLowercased(cell(*views, row, 0))] = mysqlNamesIn(toUTF16(cell(*views, row, 1)), {});
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto &[view, names] : definitions) {
                if (dangers.relations.contains(view))
                    continue;
                if (meets(names.calls, dangers.functions) || meets(names.names, dangers.relations)) {
                    dangers.relations.insert(view);
                    grew = true;
                }
            }
        }
        return dangers;
    }
    if (dangers.flavor != SQLFlavor::postgresql)
        return dangers;
    auto functionRows = session.execute(functionsQuery, std::nullopt);
    if (!functionRows)
        return unexpected(functionRows.error());
    std::map<std::string, UserFunction> functions;
    for (std::size_t row = 0; row < functionRows->rows.size(); ++row) {
        UserFunction function;
        function.name = cell(*functionRows, row, 1);
        function.isVolatile = cell(*functionRows, row, 2) == "v";
        function.language = cell(*functionRows, row, 3);
        function.body = namesIn(toUTF16(cell(*functionRows, row, 4)), {});
        function.helpers = splitOids(cell(*functionRows, row, 5));
        function.isProcedure = cell(*functionRows, row, 6) == "p";
        function.isTrigger = cell(*functionRows, row, 7) == "true";
        functions.emplace(cell(*functionRows, row, 0), std::move(function));
    }
    const std::set<std::string> writing = writingFunctions(functions);
    for (const std::string &oid : writing)
        dangers.functions.insert(functions.at(oid).name);
    for (const auto &[oid, function] : functions) {
        if (!function.isProcedure)
            continue;
        std::optional<std::string> &reason = dangers.procedures[function.name];
        // Of several procedures of one name, the one that may write decides.
        if (reason || !writing.contains(oid))
            continue;
        if (!readableLanguage(function))
            reason = procedureInLanguage(function.name, function.language);
        else if (function.body.runsStatementText)
            reason = procedureRunningText(function.name);
        else
            reason = procedureWriting(function.name);
    }

    auto operatorRows = session.execute(operatorsQuery, std::nullopt);
    if (!operatorRows)
        return unexpected(operatorRows.error());
    std::set<std::string> operatorOids;
    for (std::size_t row = 0; row < operatorRows->rows.size(); ++row)
        if (writing.contains(cell(*operatorRows, row, 2))) {
            operatorOids.insert(cell(*operatorRows, row, 0));
            dangers.operators.insert(cell(*operatorRows, row, 1));
        }

    auto castRows = session.execute(castsQuery, std::nullopt);
    if (!castRows)
        return unexpected(castRows.error());
    // A cast the server may apply unasked reaches a writing function from any column of its types.
    std::set<std::string> typeOids;
    for (std::size_t row = 0; row < castRows->rows.size(); ++row) {
        if (!writing.contains(cell(*castRows, row, 0)))
            continue;
        for (std::size_t side : {1u, 4u})
            if (cell(*castRows, row, side + 2) == "true") {
                typeOids.insert(cell(*castRows, row, side));
                dangers.types.insert(cell(*castRows, row, side + 1));
            }
    }

    // Domains whose check reaches a writing built-in, function or operator, and every type built on
    // one of them or on a type whose cast writes: a value cast to any of them runs the check.
    auto domainRows = session.catalogueFirstRows(domainChecksQuery);
    if (!domainRows)
        return unexpected(domainRows.error());
    std::set<std::string> checkedTypes = typeOids;
    for (const auto &row : *domainRows) {
        const std::string check = row.size() > 1 ? row[1].value_or(std::string()) : std::string();
        const TextNames names = namesIn(toUTF16(check), {});
        if (names.runsWritingStatement || namesSideEffect(names) || meets(names.names, dangers.functions) ||
            operatorIn(names.operatorRuns, dangers.operators))
            checkedTypes.insert(row.empty() ? std::string() : row[0].value_or(std::string()));
    }
    if (!checkedTypes.empty()) {
        auto builtRows = session.execute(typesBuiltOnQuery(oidArray(checkedTypes)), std::nullopt);
        if (!builtRows)
            return unexpected(builtRows.error());
        for (std::size_t row = 0; row < builtRows->rows.size(); ++row) {
            typeOids.insert(cell(*builtRows, row, 0));
            dangers.types.insert(cell(*builtRows, row, 1));
        }
    }

    // Views and policies whose text reaches a writing built-in, function or operator.
    // pg_get_viewdef finds a view's rule by a query of its own whose "=" the search path resolves:
    // the session runs it with pg_catalog first.
    auto definitionRows = session.catalogueFirstRows(definitionsQuery);
    if (!definitionRows)
        return unexpected(definitionRows.error());
    const auto text = [](const SQLSession::TextRows::value_type &row, std::size_t column) {
        return column < row.size() ? row[column].value_or(std::string()) : std::string();
    };
    std::set<std::string> reachingRelations;
    for (const auto &row : *definitionRows) {
        const TextNames names = namesIn(toUTF16(text(row, 1)), {});
        if (namesSideEffect(names) || meets(names.names, dangers.functions) || meets(names.names, dangers.types) ||
            operatorIn(names.operatorRuns, dangers.operators))
            reachingRelations.insert(text(row, 0));
    }

    // Every relation whose view rule or row policy depends on one of them, or on a relation that
    // does, at any depth.
    const std::string relationsQuery =
        "WITH RECURSIVE holder(cls, oid, relid) AS ("
        "SELECT 'pg_catalog.pg_rewrite'::pg_catalog.regclass::pg_catalog.oid, r.oid, r.ev_class "
        "FROM pg_catalog.pg_rewrite r "
        "UNION ALL SELECT 'pg_catalog.pg_policy'::pg_catalog.regclass::pg_catalog.oid, p.oid, p.polrelid "
        "FROM pg_catalog.pg_policy p), "
        "reach(relid) AS ("
        "SELECT h.relid FROM pg_catalog.pg_depend d JOIN holder h ON h.cls OPERATOR(pg_catalog.=) d.classid AND "
        "h.oid OPERATOR(pg_catalog.=) d.objid "
        "WHERE (d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass AND "
        "d.refobjid OPERATOR(pg_catalog.=) ANY(" +
        oidArray(writing) +
        ")) OR (d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_operator'::pg_catalog.regclass AND "
        "d.refobjid OPERATOR(pg_catalog.=) ANY(" +
        oidArray(operatorOids) +
        ")) OR (d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_type'::pg_catalog.regclass AND "
        "d.refobjid OPERATOR(pg_catalog.=) ANY(" +
        oidArray(typeOids) +
        ")) "
        "UNION SELECT a.attrelid FROM pg_catalog.pg_attribute a WHERE a.attnum OPERATOR(pg_catalog.>) 0 AND NOT "
        "a.attisdropped AND a.atttypid OPERATOR(pg_catalog.=) ANY(" +
        oidArray(typeOids) + ") UNION SELECT pg_catalog.unnest(" + oidArray(reachingRelations) +
        ") "
        "UNION SELECT h.relid FROM reach JOIN pg_catalog.pg_depend d ON d.refclassid OPERATOR(pg_catalog.=) "
        "'pg_catalog.pg_class'::pg_catalog.regclass AND d.refobjid OPERATOR(pg_catalog.=) reach.relid "
        "JOIN holder h ON h.cls OPERATOR(pg_catalog.=) d.classid AND h.oid OPERATOR(pg_catalog.=) d.objid) "
        "SELECT DISTINCT c.relname FROM reach JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) reach.relid";
    auto relationRows = session.execute(relationsQuery, std::nullopt);
    if (!relationRows)
        return unexpected(relationRows.error());
    for (std::size_t row = 0; row < relationRows->rows.size(); ++row)
        dangers.relations.insert(cell(*relationRows, row, 0));

    // Triggers whose function or WHEN condition writes, and defaults that reach a writing function,
    // a side effect other than the sequence a serial column advances, an operator or a type of the
    // dangers: a statement that writes their table runs them.
    std::map<std::string, std::string> writeReasons; // by the relation's oid
    auto triggerRows = session.catalogueFirstRows(triggersQuery);
    if (!triggerRows)
        return unexpected(triggerRows.error());
    for (const auto &row : *triggerRows) {
        const TextNames names = namesIn(toUTF16(text(row, 3)), {});
        if ((writing.contains(text(row, 2)) || namesSideEffect(names) || meets(names.names, dangers.functions)) &&
            !writeReasons.contains(text(row, 0)))
            writeReasons[text(row, 0)] = fmt::format("il cui trigger «{}» modifica il server", text(row, 1));
    }
    auto defaultRows = session.catalogueFirstRows(defaultsQuery);
    if (!defaultRows)
        return unexpected(defaultRows.error());
    for (const auto &row : *defaultRows) {
        TextNames names = namesIn(toUTF16(text(row, 2)), {});
        names.names.erase("nextval");
        if ((namesSideEffect(names) || meets(names.names, dangers.functions) || meets(names.names, dangers.types) ||
             operatorIn(names.operatorRuns, dangers.operators)) &&
            !writeReasons.contains(text(row, 0)))
            writeReasons[text(row, 0)] =
                fmt::format("il cui valore predefinito della colonna «{}» modifica il server", text(row, 1));
    }
    if (!writeReasons.empty()) {
        std::set<std::string> oids;
        for (const auto &[oid, reason] : writeReasons)
            oids.insert(oid);
        auto named = session.execute(relationsAndAncestorsQuery(oidArray(oids)), std::nullopt);
        if (!named)
            return unexpected(named.error());
        for (std::size_t row = 0; row < named->rows.size(); ++row) {
            const auto reason = writeReasons.find(cell(*named, row, 0));
            const std::string relation = cell(*named, row, 1);
            if (reason != writeReasons.end() && !dangers.written.contains(relation))
                dangers.written[relation] = fmt::format("L'istruzione scrive «{}», {}", relation, reason->second);
        }
    }
    return dangers;
}

// A view or function dropped while it is read: the server's catalogue functions open each object
// by the oid the read listed, and one gone meanwhile fails the whole read with an internal error
// ("could not open relation with OID …", "cache lookup failed …") that a new read does not meet.
bool droppedWhileRead(const SessionError &error)
{
    const DatabaseError *server = error.databaseError();
    return server && server->code == std::optional<std::string>("XX000");
}

} // namespace

SessionResult<CatalogueDangers> CatalogueDangers::read(SQLSession &session)
{
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        auto dangers = readOnce(session);
        if (dangers || attempt == attempts || session.dialect().flavor != SQLFlavor::postgresql ||
            !droppedWhileRead(dangers.error()))
            return dangers;
    }
}

} // namespace pelmar
