// The token passes of StatementSafety. One statement is judged by its first top-level word, with a
// second look at SELECT ... INTO, PRAGMA, SET and EXPLAIN; texts that hold several statements are
// cut at semicolons (and on SQL Server and inside BEGIN ... END blocks at the words that start a
// statement) and every part is judged, so that a write never hides behind a reading first word.
#include "core/safety/statement_safety.h"

#include <algorithm>
#include <charconv>
#include <list>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/safety/statement_verbs.h"
#include "core/sqltext/sql_lexer.h"
#include "core/sqltext/sql_names.h"

namespace pelmar {
namespace {

using Kind = SQLToken::Kind;
using WordSet = std::unordered_set<std::string_view>;

// As a first word: only reads, or changes only this session.
bool readingFirstWord(std::string_view word)
{
    return verbHas(word, StatementVerb::reads) || verbHas(word, StatementVerb::session);
}

bool writingVerb(std::string_view word)
{
    return verbHas(word, StatementVerb::changesRows);
}

// Functions that change data, files, sequences, locks or the server, whatever statement calls
// them; a read-only transaction stops only some of them.
const WordSet &sideEffectFunctions()
{
    static const WordSet names{
        // Server administration and statistics.
        "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf", "pg_rotate_logfile", "pg_switch_wal",
        "pg_switch_xlog", "pg_promote", "pg_create_restore_point", "pg_start_backup", "pg_stop_backup",
        "pg_backup_start", "pg_backup_stop", "pg_wal_replay_pause", "pg_wal_replay_resume",
        "pg_log_backend_memory_contexts", "pg_import_system_collations", "pg_stat_reset", "pg_stat_reset_shared",
        "pg_stat_reset_single_table_counters", "pg_stat_reset_single_function_counters", "pg_stat_reset_slru",
        "pg_stat_reset_replication_slot", "pg_stat_reset_subscription_stats", "pg_stat_statements_reset", "pg_notify",
        "set_config", "pg_stat_reset_backend_stats", "pg_clear_attribute_stats", "pg_clear_relation_stats",
        "pg_restore_attribute_stats", "pg_restore_relation_stats", "pg_sync_replication_slots",
        // Index maintenance.
        "brin_summarize_new_values", "brin_summarize_range", "brin_desummarize_range", "gin_clean_pending_list",
        "pg_truncate_visibility_map", "autoprewarm_dump_now", "autoprewarm_start_worker",
        // Functions that run the statement text they are given, which no check here reads.
        "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml", "ts_stat", "table_to_xml",
        "table_to_xmlschema", "table_to_xml_and_xmlschema", "schema_to_xml", "schema_to_xmlschema",
        "schema_to_xml_and_xmlschema", "database_to_xml", "database_to_xmlschema", "database_to_xml_and_xmlschema",
        // Replication slots and origins.
        "pg_drop_replication_slot", "pg_create_physical_replication_slot", "pg_create_logical_replication_slot",
        "pg_copy_physical_replication_slot", "pg_copy_logical_replication_slot", "pg_replication_slot_advance",
        "pg_logical_slot_get_changes", "pg_logical_slot_get_binary_changes", "pg_logical_emit_message",
        "pg_replication_origin_create", "pg_replication_origin_drop", "pg_replication_origin_advance",
        "pg_replication_origin_session_setup", "pg_replication_origin_session_reset",
        "pg_replication_origin_xact_setup",
        // Files on the server.
        "pg_file_write", "pg_file_unlink", "pg_file_rename", "pg_file_sync",
        // Statements run on another connection.
        "dblink", "dblink_exec", "dblink_send_query", "dblink_connect", "dblink_connect_u", "dblink_open",
        "dblink_fetch", "dblink_close", "dblink_cancel_query", "dblink_get_result", "postgres_fdw_disconnect",
        "postgres_fdw_disconnect_all",
        // Sequences.
        "nextval", "setval",
        // Large objects.
        "lo_from_bytea", "lo_creat", "lo_create", "lo_import", "lo_export", "lo_unlink", "lo_put", "lo_truncate",
        "lo_truncate64", "lo_open", "lowrite", "lo_write", "be_lo_unlink", "lo_manage",
        // Advisory and named locks.
        "pg_advisory_lock", "pg_advisory_lock_shared", "pg_advisory_xact_lock", "pg_advisory_xact_lock_shared",
        "pg_try_advisory_lock", "pg_try_advisory_lock_shared", "pg_try_advisory_xact_lock",
        "pg_try_advisory_xact_lock_shared", "pg_advisory_unlock", "pg_advisory_unlock_shared", "pg_advisory_unlock_all",
        "get_lock", "release_lock", "release_all_locks"};
    return names;
}

// Built-ins whose effect is outside the tables and past any undo; a subset of the side-effect ones.
constexpr std::string_view serverActionFunctions[] = {"pg_terminate_backend",
                                                      "pg_cancel_backend",
                                                      "pg_reload_conf",
                                                      "pg_rotate_logfile",
                                                      "pg_promote",
                                                      "pg_switch_wal",
                                                      "pg_switch_xlog",
                                                      "lo_import",
                                                      "lo_export",
                                                      "pg_file_write",
                                                      "pg_file_unlink",
                                                      "pg_file_rename",
                                                      "dblink_exec",
                                                      "pg_drop_replication_slot",
                                                      "pg_wal_replay_pause",
                                                      "pg_wal_replay_resume"};

constexpr std::string_view mainVerbsAfterWith[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "MERGE"};
constexpr std::string_view structureVerbs[] = {"CREATE", "DROP", "ALTER"};
constexpr std::string_view readOnlySwitches[] = {"DEFAULT_TRANSACTION_READ_ONLY", "TRANSACTION_READ_ONLY",
                                                 "TX_READ_ONLY"};
constexpr std::string_view updateSkips[] = {"ONLY", "LOW_PRIORITY", "IGNORE", "TOP"};
constexpr std::string_view deleteSkips[] = {"ONLY"};
constexpr std::string_view truncateSkips[] = {"TABLE", "ONLY"};
constexpr std::string_view droppedObjects[] = {"TABLE", "DATABASE", "SCHEMA", "KEYSPACE", "OWNED", "COLLECTION"};
constexpr std::string_view keptByAlterDrop[] = {"CONSTRAINT", "INDEX",   "DEFAULT",   "NOT",      "KEY",
                                                "PRIMARY",    "FOREIGN", "CHECK",     "IDENTITY", "EXPRESSION",
                                                "PARTITION",  "TRIGGER", "STATISTICS"};
// Where the statement an EXPLAIN explains begins, after the EXPLAIN options.
constexpr std::string_view explainedStarts[] = {"SELECT", "WITH",   "VALUES", "TABLE",   "INSERT",
                                                "UPDATE", "DELETE", "MERGE",  "EXECUTE", "CREATE"};

// SET forms that change the server or other users rather than the session: MySQL's SET GLOBAL,
// SET PERSIST, SET PERSIST_ONLY (also as @@global. and @@persist.), SET PASSWORD, SET DEFAULT ROLE.
constexpr std::string_view serverWideSetScopes[] = {"GLOBAL", "PERSIST", "PERSIST_ONLY"};

// SQLite pragmas that take an argument in parentheses and only read; every other pragma called
// that way sets its value, like PRAGMA x = y.
constexpr std::string_view readingPragmaFunctions[] = {
    "TABLE_INFO", "TABLE_XINFO",      "TABLE_LIST",        "INDEX_INFO",      "INDEX_XINFO",
    "INDEX_LIST", "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK"};
// Pragmas that change the database file even without an argument.
constexpr std::string_view writingPragmas[] = {"OPTIMIZE", "INCREMENTAL_VACUUM", "WAL_CHECKPOINT"};

// BEGIN followed by one of these starts a transaction; followed by any other word it opens a
// block of statements (MariaDB's BEGIN NOT ATOMIC, CQL's BEGIN BATCH, T-SQL's BEGIN ... END).
constexpr std::string_view transactionWordsAfterBegin[] = {
    "TRANSACTION", "TRAN", "WORK", "DEFERRED", "IMMEDIATE", "EXCLUSIVE", "ISOLATION", "READ", "DISTRIBUTED"};

// Words that start a statement of their own inside a batch or block.
bool startsStatement(std::string_view word)
{
    return verbHas(word, StatementVerb::startsInBatch);
}

// Statement words that are also functions when a parenthesis follows them.
constexpr std::string_view wordsAlsoCalled[] = {"REPLACE", "INSERT", "UPDATE", "SELECT", "VALUES"};
// ... unless the word before it makes it part of the statement that runs already (ON DELETE,
// FOR UPDATE, THEN INSERT, CREATE OR REPLACE, GRANT UPDATE, AFTER INSERT, INSTEAD OF DELETE).
constexpr std::string_view continuingWords[] = {"ON", "AFTER",   "BEFORE", "FOR",    "OF",   "THEN",
                                                "OR", "INSTEAD", "GRANT",  "REVOKE", "DENY", "AS"};

template <std::size_t N> bool isIn(const std::string_view (&list)[N], std::string_view word)
{
    for (std::string_view entry : list)
        if (entry == word)
            return true;
    return false;
}

struct Token {
    const SQLToken *token;
    std::string upper; // ASCII upper-cased text
    std::string name;  // a word's or quoted name's name, upper-cased; empty for other tokens

    bool isWord() const { return token->kind == Kind::word; }
    bool isPunctuation(char16_t c) const
    {
        return token->kind == Kind::punctuation && token->text.size() == 1 && token->text[0] == c;
    }
};

using Tokens = std::span<const Token>;

struct Judgement {
    bool write = true;
    bool leavesReadOnly = false;
    std::optional<StatementSafety::Danger> danger;
    std::optional<DBObjectRef> target;
    // The table a top-level UPDATE, DELETE or MERGE writes, whatever its condition.
    std::optional<DBObjectRef> written;
    std::string verb;
    // What the statement runs that its text does not show, in Italian.
    std::optional<std::string> uncertainty;
    // The danger's condition may hold for every row: its value is not computed here.
    bool unproven = false;
    // The calls inside a body the statement runs (DO, PREPARE, EXECUTE IMMEDIATE), lower-cased.
    std::vector<std::string> bodyCalls;
    // The texts of those bodies, nested ones too.
    std::vector<std::u16string> bodies;
};

// True for a parenthesis, with `depth` moved past it; a stray ")" does not go below 0.
bool stepOverParenthesis(const Token &t, int &depth)
{
    if (t.isPunctuation(u'('))
        ++depth;
    else if (t.isPunctuation(u')'))
        depth = depth > 0 ? depth - 1 : 0;
    else
        return false;
    return true;
}

// The table a danger concerns: a possibly qualified name, starting at `start` after the verb's skip words.
template <std::size_t N>
std::optional<DBObjectRef> readTarget(Tokens tokens, std::size_t start, const std::string_view (&skips)[N])
{
    std::size_t i = start;
    while (i < tokens.size() && tokens[i].isWord() && isIn(skips, tokens[i].upper))
        ++i;
    std::vector<std::string> parts;
    while (i < tokens.size()) {
        const SQLToken &token = *tokens[i].token;
        if (token.kind != Kind::word && token.kind != Kind::quotedIdentifier)
            break;
        parts.push_back(toUTF8(token.identifier().value_or(std::u16string())));
        if (i + 1 < tokens.size() && tokens[i + 1].isPunctuation(u'.'))
            i += 2;
        else
            break;
    }
    if (parts.empty())
        return std::nullopt;
    DBObjectRef ref;
    ref.name = parts.back();
    if (parts.size() >= 2)
        ref.schema = parts[parts.size() - 2];
    ref.kind = DBObjectKind::table;
    return ref;
}

std::vector<Tokens> segmentsOf(Tokens tokens);
// `nesting` counts the bodies (DO, PREPARE, EXECUTE IMMEDIATE) the statement stands inside.
// `procedures` are the server's stored procedures where its catalogue is known, else null.
Judgement judge(Tokens tokens, SQLFlavor flavor, bool splitBatches, int nesting = 0,
                const StoredProcedures *procedures = nullptr);
Judgement judgeBody(std::u16string_view body, SQLFlavor flavor, bool procedural, int nesting,
                    const StoredProcedures *procedures);

// The tokens of `tokens` without one pair of parentheses that encloses all of them.
Tokens withoutOuterParentheses(Tokens tokens)
{
    while (tokens.size() >= 2 && tokens.front().isPunctuation(u'(') && tokens.back().isPunctuation(u')')) {
        int depth = 0;
        bool enclosesAll = true;
        for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
            stepOverParenthesis(tokens[i], depth);
            if (depth == 0) {
                enclosesAll = false;
                break;
            }
        }
        if (!enclosesAll)
            break;
        tokens = tokens.subspan(1, tokens.size() - 2);
    }
    return tokens;
}

// The parts of a condition between its top-level occurrences of `word` (OR, AND).
std::vector<Tokens> splitAtTopWord(Tokens tokens, std::string_view word)
{
    std::vector<Tokens> parts;
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (stepOverParenthesis(tokens[i], depth) || depth != 0 || !tokens[i].isWord() || tokens[i].upper != word)
            continue;
        parts.push_back(tokens.subspan(start, i - start));
        start = i + 1;
    }
    parts.push_back(tokens.subspan(start));
    return parts;
}

// Words that never name a column in a condition: its keywords, literals' words and the
// functions the standard writes without parentheses. A word missing here would be taken for a
// column and the condition for one that depends on the row, so the list errs on the long side.
const WordSet &conditionKeywords()
{
    static const WordSet words{"AND",
                               "OR",
                               "NOT",
                               "XOR",
                               "IS",
                               "NULL",
                               "TRUE",
                               "FALSE",
                               "UNKNOWN",
                               "IN",
                               "BETWEEN",
                               "SYMMETRIC",
                               "ASYMMETRIC",
                               "LIKE",
                               "ILIKE",
                               "RLIKE",
                               "REGEXP",
                               "SIMILAR",
                               "TO",
                               "ESCAPE",
                               "GLOB",
                               "MATCH",
                               "EXISTS",
                               "ANY",
                               "ALL",
                               "SOME",
                               "DISTINCT",
                               "FROM",
                               "CASE",
                               "WHEN",
                               "THEN",
                               "ELSE",
                               "END",
                               "CAST",
                               "AS",
                               "COLLATE",
                               "DIV",
                               "MOD",
                               "BINARY",
                               "SOUNDS",
                               "INTERVAL",
                               "DATE",
                               "TIME",
                               "TIMESTAMP",
                               "ZONE",
                               "AT",
                               "WITH",
                               "WITHOUT",
                               "ARRAY",
                               "ROW",
                               "CURRENT_DATE",
                               "CURRENT_TIME",
                               "CURRENT_TIMESTAMP",
                               "LOCALTIME",
                               "LOCALTIMESTAMP",
                               "CURRENT_USER",
                               "SESSION_USER",
                               "CURRENT_ROLE",
                               "CURRENT_SCHEMA",
                               "CURRENT_CATALOG",
                               "USER",
                               "SYSTEM_USER",
                               "OPERATOR",
                               "UNIQUE",
                               "OVERLAPS",
                               "SELECT",
                               "VALUES",
                               "TABLE",
                               "DEFAULT"};
    return words;
}

// The target of an UPDATE, DELETE or MERGE as its conditions name it: the table's name and the
// alias the statement gives it, upper-cased as Token::name.
struct TargetNames {
    std::string name;
    std::string alias;
    // Other relations are in the condition's scope (UPDATE ... FROM, DELETE ... USING, a join,
    // MERGE's source): an unqualified name may be theirs, so only names qualified by the
    // target's name or alias are taken for its columns.
    bool othersInScope = false;
    bool matches(const std::string &qualifier) const
    {
        return !qualifier.empty() && (qualifier == name || qualifier == alias);
    }
};

// The table name at `start` (after the verb's skip words) with its alias, and where they end.
template <std::size_t N>
std::pair<std::optional<DBObjectRef>, TargetNames> readTargetAndAlias(Tokens tokens, std::size_t start,
                                                                      const std::string_view (&skips)[N])
{
    static constexpr std::string_view notAliases[] = {
        "SET",   "WHERE",   "FROM",   "USING",     "JOIN",  "INNER", "LEFT",      "RIGHT",   "FULL",
        "CROSS", "NATURAL", "ON",     "WHEN",      "ORDER", "LIMIT", "RETURNING", "OUTPUT",  "WITH",
        "AS",    "TABLE",   "ONLY",   "PARTITION", "FINAL", "INTO",  "VALUES",    "DEFAULT", "STRAIGHT_JOIN",
        "FORCE", "USE",     "IGNORE", "OPTION"};
    std::size_t i = start;
    while (i < tokens.size() && tokens[i].isWord() && isIn(skips, tokens[i].upper))
        ++i;
    auto target = readTarget(tokens, i, skips);
    TargetNames names;
    if (!target)
        return {std::nullopt, names};
    // Past the name's parts.
    while (i < tokens.size() && !tokens[i].name.empty()) {
        names.name = tokens[i].name;
        if (i + 1 < tokens.size() && tokens[i + 1].isPunctuation(u'.'))
            i += 2;
        else {
            ++i;
            break;
        }
    }
    if (i < tokens.size() && tokens[i].token->kind == Kind::operator_ && tokens[i].token->text == u"*")
        ++i; // PostgreSQL's t * (the table with its children)
    if (i < tokens.size() && tokens[i].isWord() && tokens[i].upper == "AS")
        ++i;
    if (i < tokens.size() && !tokens[i].name.empty() && !(tokens[i].isWord() && isIn(notAliases, tokens[i].upper)))
        names.alias = tokens[i].name;
    return {target, names};
}

// Whether a condition names a column of the target: a name qualified by the target's name or
// alias anywhere, or an unqualified name outside any subquery. An unqualified name inside a
// subquery is taken for the subquery's own (its FROM names tables of its own), so a condition
// that reaches the target only that way is judged not to depend on the row: it is asked about,
// which is the safe side.
bool namesTargetColumn(Tokens condition, const TargetNames &target)
{
    std::vector<bool> subquery; // per open parenthesis: whether it opens a subquery
    for (std::size_t i = 0; i < condition.size(); ++i) {
        const Token &t = condition[i];
        if (t.isPunctuation(u'(')) {
            const bool opensQuery = i + 1 < condition.size() && condition[i + 1].isWord() &&
                                    (condition[i + 1].upper == "SELECT" || condition[i + 1].upper == "WITH" ||
                                     condition[i + 1].upper == "VALUES" || condition[i + 1].upper == "TABLE");
            subquery.push_back(opensQuery || (!subquery.empty() && subquery.back()));
            continue;
        }
        if (t.isPunctuation(u')')) {
            if (!subquery.empty())
                subquery.pop_back();
            continue;
        }
        if (t.name.empty())
            continue;
        if (i > 0 && condition[i - 1].isPunctuation(u'.'))
            continue; // a later part of a qualified name, judged with its first part
        // The parts of a qualified name: a.b.c names column c of table b.
        std::vector<std::string> parts{t.name};
        std::size_t last = i;
        while (last + 2 < condition.size() && condition[last + 1].isPunctuation(u'.') &&
               !condition[last + 2].name.empty()) {
            last += 2;
            parts.push_back(condition[last].name);
        }
        const bool called = last + 1 < condition.size() && condition[last + 1].isPunctuation(u'(');
        const bool typeName =
            i > 0 && condition[i - 1].token->kind == Kind::operator_ && condition[i - 1].token->text == u"::";
        const bool typedLiteral = parts.size() == 1 && last + 1 < condition.size() &&
                                  condition[last + 1].token->kind == Kind::string && t.isWord();
        const bool castType = i > 0 && condition[i - 1].isWord() && condition[i - 1].upper == "AS";
        const bool keyword = parts.size() == 1 && t.isWord() && conditionKeywords().contains(t.upper);
        const bool variable = i > 0 && condition[i - 1].token->kind != Kind::word &&
                              (condition[i - 1].token->text == u"@" || condition[i - 1].token->text == u":");
        i = last;
        if (called || typeName || typedLiteral || castType || keyword || variable)
            continue;
        if (parts.size() >= 2) {
            if (target.matches(parts[parts.size() - 2]))
                return true;
            continue;
        }
        if ((subquery.empty() || !subquery.back()) && !target.othersInScope)
            return true;
    }
    return false;
}

// The tokens of a condition as one comparable text each (a word's name, else its text).
bool sameTokens(Tokens a, Tokens b)
{
    if (a.empty() || a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Names compare as the server reads them (`id` and id alike), other tokens by kind and text.
        if (!a[i].name.empty() || !b[i].name.empty()) {
            if (a[i].name != b[i].name)
                return false;
        } else if (a[i].token->kind != b[i].token->kind || a[i].upper != b[i].upper)
            return false;
    }
    return std::any_of(a.begin(), a.end(), [](const Token &t) { return !t.name.empty(); });
}

// The operator that the touching operator characters from `k` on make (<=> may come as <= and >),
// and the index of its last token.
std::pair<std::u16string, std::size_t> operatorAt(Tokens condition, std::size_t k)
{
    std::u16string op(condition[k].token->text);
    std::size_t last = k;
    while (last + 1 < condition.size() && condition[last + 1].token->kind == Kind::operator_ &&
           condition[last].token->range().end() == condition[last + 1].token->location)
        op += condition[++last].token->text;
    return {op, last};
}

// Whether a condition compares an expression of the row with itself so that it holds for every
// row where that expression is not null, or for every row outright: a = a, a <= a, ctid = ctid,
// a IS NOT DISTINCT FROM a, a <=> a, a IN (a), a IN (SELECT a), a BETWEEN a AND a.
bool isColumnTautology(Tokens condition)
{
    std::vector<std::size_t> top;
    int depth = 0;
    for (std::size_t i = 0; i < condition.size(); ++i)
        if (!stepOverParenthesis(condition[i], depth) && depth == 0)
            top.push_back(i);
    static constexpr std::u16string_view selfTrue[] = {u"=", u"==", u"<=", u">=", u"<=>"};
    for (std::size_t k : top) {
        const Token &t = condition[k];
        if (t.token->kind == Kind::operator_) {
            const auto [op, last] = operatorAt(condition, k);
            if (std::find(std::begin(selfTrue), std::end(selfTrue), op) != std::end(selfTrue))
                return sameTokens(condition.subspan(0, k), condition.subspan(last + 1));
            static constexpr std::u16string_view otherComparisons[] = {u"<>", u"!=", u"<", u">"};
            if (std::find(std::begin(otherComparisons), std::end(otherComparisons), op) != std::end(otherComparisons))
                return false;
            continue; // arithmetic inside one side
        }
        if (!t.isWord())
            continue;
        if (t.upper == "IS" && k + 3 < condition.size() && condition[k + 1].upper == "NOT" &&
            condition[k + 2].upper == "DISTINCT" && condition[k + 3].upper == "FROM")
            return sameTokens(condition.subspan(0, k), condition.subspan(k + 4));
        // SQLite's a IS a, its equality that holds for NULL too.
        if (t.upper == "IS")
            return sameTokens(condition.subspan(0, k), condition.subspan(k + 1));
        if (t.upper == "IN" && k + 1 < condition.size() && condition[k + 1].isPunctuation(u'(') &&
            condition.back().isPunctuation(u')')) {
            Tokens inside = condition.subspan(k + 2, condition.size() - k - 3);
            if (!inside.empty() && inside.front().isWord() && inside.front().upper == "SELECT")
                inside = inside.subspan(1);
            // The first item of the list or the only column selected, nothing after it but other items.
            std::size_t end = 0;
            for (int d = 0; end < inside.size(); ++end)
                if (!stepOverParenthesis(inside[end], d) && d == 0 && inside[end].isPunctuation(u','))
                    break;
            return sameTokens(condition.subspan(0, k), inside.subspan(0, end));
        }
        if (t.upper == "BETWEEN") {
            const auto andAt = std::find_if(top.begin(), top.end(),
                                            [&](std::size_t i) { return i > k && condition[i].upper == "AND"; });
            if (andAt == top.end())
                return false;
            const Tokens left = condition.subspan(0, k);
            return sameTokens(left, condition.subspan(k + 1, *andAt - k - 1)) &&
                   sameTokens(left, condition.subspan(*andAt + 1));
        }
    }
    return false;
}

// Whether a condition compares an expression of the row with itself so that it holds for no row:
// a <> a, a != a, a < a, a > a, a IS DISTINCT FROM a. Negated, it holds for every row where that
// expression is not null.
bool isColumnContradiction(Tokens condition)
{
    int depth = 0;
    for (std::size_t k = 0; k < condition.size(); ++k) {
        const Token &t = condition[k];
        if (stepOverParenthesis(t, depth) || depth != 0)
            continue;
        if (t.token->kind == Kind::operator_) {
            const auto [op, last] = operatorAt(condition, k);
            static constexpr std::u16string_view selfFalse[] = {u"<>", u"!=", u"<", u">"};
            static constexpr std::u16string_view otherComparisons[] = {u"=", u"==", u"<=", u">=", u"<=>"};
            if (std::find(std::begin(selfFalse), std::end(selfFalse), op) != std::end(selfFalse))
                return sameTokens(condition.subspan(0, k), condition.subspan(last + 1));
            if (std::find(std::begin(otherComparisons), std::end(otherComparisons), op) != std::end(otherComparisons))
                return false;
            k = last;
            continue; // arithmetic inside one side
        }
        if (t.isWord() && t.upper == "IS")
            return k + 2 < condition.size() && condition[k + 1].upper == "DISTINCT" &&
                   condition[k + 2].upper == "FROM" && sameTokens(condition.subspan(0, k), condition.subspan(k + 3));
    }
    return false;
}

// The value of a condition that names no column, where the tokens can tell it exactly as every
// engine computes it: SQL's three truth values over small integers, identical strings, TRUE,
// FALSE and NULL, with comparisons, +, - and *, NOT, AND, OR, IS, IN and BETWEEN. Anything whose
// value depends on the engine is unknown: division (integer on PostgreSQL and SQLite, decimal on
// MySQL), decimals and exponents (decimal or double), integers past 32 bits (double on SQLite
// past 64), two different strings (collations and padding make 'a' = 'A' and 'a' = 'a ' true on
// MySQL), || (OR or concatenation by the SQL mode); so are subqueries, functions and variables.
class ConstantCondition {
public:
    struct Value {
        enum class Kind { null, boolean, number, string } kind = Kind::null;
        std::int64_t number = 0;
        std::u16string string;
        bool boolean = false;
    };
    enum class Truth { no, yes, null };

    explicit ConstantCondition(Tokens tokens, SQLFlavor flavor) : m_tokens(tokens), m_flavor(flavor) {}

    // Absent when the condition's value cannot be told from its tokens; otherwise its truth.
    std::optional<Truth> truth()
    {
        auto value = orExpression();
        if (!value || m_at != m_tokens.size())
            return std::nullopt;
        return truthOf(*value);
    }

private:
    Tokens m_tokens;
    SQLFlavor m_flavor;
    std::size_t m_at = 0;
    int m_depth = 0;

    bool word(std::string_view w)
    {
        if (m_at < m_tokens.size() && m_tokens[m_at].isWord() && m_tokens[m_at].upper == w) {
            ++m_at;
            return true;
        }
        return false;
    }
    bool peekWord(std::string_view w, std::size_t ahead = 0) const
    {
        return m_at + ahead < m_tokens.size() && m_tokens[m_at + ahead].isWord() && m_tokens[m_at + ahead].upper == w;
    }
    bool symbol(std::u16string_view s)
    {
        if (m_at < m_tokens.size() && m_tokens[m_at].token->kind != Kind::word &&
            m_tokens[m_at].token->kind != Kind::string && m_tokens[m_at].token->text == s) {
            ++m_at;
            return true;
        }
        return false;
    }
    static Value boolean(Truth t)
    {
        Value v;
        if (t != Truth::null) {
            v.kind = Value::Kind::boolean;
            v.boolean = t == Truth::yes;
        }
        return v;
    }
    static Truth of(bool b) { return b ? Truth::yes : Truth::no; }
    static Truth negation(Truth t) { return t == Truth::null ? t : t == Truth::yes ? Truth::no : Truth::yes; }
    static Truth conjunction(Truth a, Truth b)
    {
        if (a == Truth::no || b == Truth::no)
            return Truth::no;
        return a == Truth::null || b == Truth::null ? Truth::null : Truth::yes;
    }
    static Truth disjunction(Truth a, Truth b) { return negation(conjunction(negation(a), negation(b))); }
    // A value read as a condition; MySQL and SQLite read numbers (and strings as numbers).
    std::optional<Truth> truthOf(const Value &v) const
    {
        switch (v.kind) {
        case Value::Kind::null: return Truth::null;
        case Value::Kind::boolean: return of(v.boolean);
        case Value::Kind::number: return of(v.number != 0);
        case Value::Kind::string: return std::nullopt;
        }
        return std::nullopt;
    }
    // Integers every engine computes alike: within 32 bits, where none overflows or turns to double.
    static bool small(std::int64_t n) { return n >= -2147483647 && n <= 2147483647; }
    // Recursion is bounded: a condition nested deeper than this is unknown.
    bool deeper() { return ++m_depth <= 200; }

    std::optional<Value> orExpression()
    {
        if (!deeper())
            return std::nullopt;
        auto left = andExpression();
        while (left && word("OR")) {
            auto right = andExpression();
            if (!right)
                return std::nullopt;
            const auto a = truthOf(*left), b = truthOf(*right);
            if (!a || !b)
                return std::nullopt;
            left = boolean(disjunction(*a, *b));
        }
        --m_depth;
        return left;
    }
    std::optional<Value> andExpression()
    {
        auto left = notExpression();
        while (left && (word("AND") || symbol(u"&&"))) {
            auto right = notExpression();
            if (!right)
                return std::nullopt;
            const auto a = truthOf(*left), b = truthOf(*right);
            if (!a || !b)
                return std::nullopt;
            left = boolean(conjunction(*a, *b));
        }
        return left;
    }
    std::optional<Value> notExpression()
    {
        if (word("NOT") || (m_flavor == SQLFlavor::mysql && symbol(u"!"))) {
            if (!deeper())
                return std::nullopt;
            auto inner = notExpression();
            --m_depth;
            if (!inner)
                return std::nullopt;
            const auto t = truthOf(*inner);
            if (!t)
                return std::nullopt;
            return boolean(negation(*t));
        }
        return predicate();
    }
    std::optional<Value> predicate()
    {
        auto left = additive();
        if (!left)
            return std::nullopt;
        for (;;) {
            if (word("IS")) {
                const bool negated = word("NOT");
                std::optional<bool> result;
                const auto t = truthOf(*left);
                if (word("NULL"))
                    result = left->kind == Value::Kind::null;
                else if (word("UNKNOWN") && t)
                    result = *t == Truth::null;
                else if (word("TRUE") && t)
                    result = *t == Truth::yes;
                else if (word("FALSE") && t)
                    result = *t == Truth::no;
                if (!result)
                    return std::nullopt;
                left = boolean(of(negated != *result));
                continue;
            }
            const bool negated = peekWord("NOT") && (peekWord("IN", 1) || peekWord("BETWEEN", 1));
            if (negated)
                ++m_at;
            if (word("IN")) {
                if (!symbol(u"("))
                    return std::nullopt;
                Truth found = Truth::no;
                do {
                    auto item = additive();
                    if (!item)
                        return std::nullopt;
                    const auto equal = compare(*left, *item, u"=");
                    if (!equal)
                        return std::nullopt;
                    found = disjunction(found, *equal);
                } while (symbol(u","));
                if (!symbol(u")"))
                    return std::nullopt;
                left = boolean(negated ? negation(found) : found);
                continue;
            }
            if (word("BETWEEN")) {
                const bool symmetric = word("SYMMETRIC");
                if (!symmetric)
                    word("ASYMMETRIC");
                auto low = additive();
                if (!low || !word("AND"))
                    return std::nullopt;
                auto high = additive();
                if (!high)
                    return std::nullopt;
                const auto a = compare(*left, *low, u">="), b = compare(*left, *high, u"<=");
                if (!a || !b)
                    return std::nullopt;
                Truth both = conjunction(*a, *b);
                if (symmetric) {
                    // Either order of the bounds.
                    const auto c = compare(*left, *high, u">="), d = compare(*left, *low, u"<=");
                    if (!c || !d)
                        return std::nullopt;
                    both = disjunction(both, conjunction(*c, *d));
                }
                left = boolean(negated ? negation(both) : both);
                continue;
            }
            if (negated)
                return std::nullopt;
            static constexpr std::u16string_view comparisons[] = {u"=", u"==", u"<>", u"!=", u"<",
                                                                  u">", u"<=", u">=", u"<=>"};
            bool compared = false;
            for (std::u16string_view op : comparisons)
                if (symbol(op)) {
                    auto right = additive();
                    if (!right)
                        return std::nullopt;
                    auto result = compare(*left, *right, op);
                    if (!result)
                        return std::nullopt;
                    left = boolean(*result);
                    compared = true;
                    break;
                }
            if (!compared)
                return left;
        }
    }
    // The three-valued comparison of two constants; absent when their kinds cannot be compared here.
    static std::optional<Truth> compare(const Value &a, const Value &b, std::u16string_view op)
    {
        if (op == u"<=>") {
            if (a.kind == Value::Kind::null || b.kind == Value::Kind::null)
                return of(a.kind == b.kind);
            op = u"=";
        }
        if (a.kind == Value::Kind::null || b.kind == Value::Kind::null)
            return Truth::null;
        int order = 0;
        if (a.kind == Value::Kind::string && b.kind == Value::Kind::string) {
            // Only identical strings are surely equal: the collation and its padding decide the rest.
            if (a.string != b.string)
                return std::nullopt;
            order = 0;
        } else {
            const auto number = [](const Value &v) -> std::optional<std::int64_t> {
                if (v.kind == Value::Kind::number)
                    return v.number;
                if (v.kind == Value::Kind::boolean)
                    return v.boolean ? 1 : 0;
                return std::nullopt;
            };
            const auto x = number(a), y = number(b);
            if (!x || !y)
                return std::nullopt;
            order = *x < *y ? -1 : *x > *y ? 1 : 0;
        }
        if (op == u"=" || op == u"==")
            return of(order == 0);
        if (op == u"<>" || op == u"!=")
            return of(order != 0);
        if (op == u"<")
            return of(order < 0);
        if (op == u">")
            return of(order > 0);
        if (op == u"<=")
            return of(order <= 0);
        return of(order >= 0);
    }
    std::optional<Value> additive()
    {
        auto left = multiplicative();
        for (;;) {
            if (!left)
                return std::nullopt;
            const bool plus = symbol(u"+");
            if (!plus && !symbol(u"-"))
                return left;
            auto right = multiplicative();
            if (!right)
                return std::nullopt;
            if (left->kind == Value::Kind::null || right->kind == Value::Kind::null) {
                left = Value{};
                continue;
            }
            if (left->kind != Value::Kind::number || right->kind != Value::Kind::number)
                return std::nullopt;
            left->number = plus ? left->number + right->number : left->number - right->number;
            if (!small(left->number))
                return std::nullopt;
        }
    }
    std::optional<Value> multiplicative()
    {
        auto left = unary();
        for (;;) {
            if (!left)
                return std::nullopt;
            if (!symbol(u"*"))
                return left;
            auto right = unary();
            if (!right || left->kind != Value::Kind::number || right->kind != Value::Kind::number)
                return std::nullopt;
            left->number = left->number * right->number;
            if (!small(left->number))
                return std::nullopt;
        }
    }
    std::optional<Value> unary()
    {
        if (symbol(u"-") || symbol(u"+")) {
            const bool negative = m_tokens[m_at - 1].token->text == u"-";
            if (!deeper())
                return std::nullopt;
            auto inner = unary();
            --m_depth;
            if (!inner || (inner->kind != Value::Kind::number && inner->kind != Value::Kind::null))
                return std::nullopt;
            if (negative)
                inner->number = -inner->number;
            return inner;
        }
        return primary();
    }
    std::optional<Value> primary()
    {
        if (m_at >= m_tokens.size())
            return std::nullopt;
        const Token &t = m_tokens[m_at];
        if (t.isPunctuation(u'(')) {
            ++m_at;
            auto inner = orExpression();
            if (!inner || !symbol(u")"))
                return std::nullopt;
            return inner;
        }
        Value v;
        if (t.token->kind == Kind::number) {
            const std::string text = toUTF8(t.token->text);
            // Decimal integers only: decimals, exponents, hexadecimal and binary spellings are
            // each engine's own.
            if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v.number);
            if (error != std::errc() || end != text.data() + text.size())
                return std::nullopt;
            v.kind = Value::Kind::number;
            ++m_at;
            return v;
        }
        if (t.token->kind == Kind::string) {
            const std::u16string_view text = t.token->text;
            // Only plain '…' strings: their value is what lies between the quotes.
            if (text.size() < 2 || text.front() != u'\'' || text.back() != u'\'' ||
                text.find(u'\\') != std::u16string_view::npos)
                return std::nullopt;
            v.kind = Value::Kind::string;
            v.string = std::u16string(text.substr(1, text.size() - 2));
            ++m_at;
            return v;
        }
        if (word("TRUE"))
            return boolean(Truth::yes);
        if (word("FALSE"))
            return boolean(Truth::no);
        if (word("NULL") || word("UNKNOWN"))
            return Value{};
        return std::nullopt;
    }
};

// How much of its target a write's condition leaves: no row shown spared, every row shown
// (WHERE true), or possibly every row (a value not computed here, a column compared with itself).
enum class Coverage { some, maybeAll, all };

// A condition names no column of the target (so its value is the same for every row) and is not
// provably false or null; an OR of which one branch does, or an AND of which every factor does.
// Conditions on the target's columns are never judged so (NULLs and values make them miss rows),
// except one that compares a column with itself. `negated`: the coverage of NOT condition, the
// NOT carried down by De Morgan's laws (which hold in SQL's three truth values), so that
// NOT (a <> a AND 1) reaches every row as NOT (a <> a) OR NOT 1 does.
Coverage coverage(Tokens condition, const TargetNames &target, SQLFlavor flavor, bool negated = false, int depth = 0)
{
    // Nesting past a bound is not followed: its value is not computed here.
    if (depth > 64)
        return Coverage::maybeAll;
    condition = withoutOuterParentheses(condition);
    if (condition.empty())
        return Coverage::some;
    const std::vector<Tokens> branches = splitAtTopWord(condition, "OR");
    if (branches.size() > 1) {
        // NOT (a OR b) is NOT a AND NOT b.
        Coverage combined = negated ? Coverage::all : Coverage::some;
        for (Tokens branch : branches) {
            const Coverage part = coverage(branch, target, flavor, negated, depth + 1);
            combined = negated ? std::min(combined, part) : std::max(combined, part);
        }
        return combined;
    }
    // BETWEEN's AND is no conjunction: the split is only taken when no BETWEEN stands at this
    // level (one inside parentheses is its own factor's).
    bool hasBetween = false;
    int parentheses = 0;
    for (const Token &t : condition)
        if (!stepOverParenthesis(t, parentheses) && parentheses == 0 && t.isWord() && t.upper == "BETWEEN")
            hasBetween = true;
    const std::vector<Tokens> factors = splitAtTopWord(condition, "AND");
    if (factors.size() > 1 && !hasBetween) {
        // NOT (a AND b) is NOT a OR NOT b.
        Coverage combined = negated ? Coverage::some : Coverage::all;
        for (Tokens factor : factors) {
            const Coverage part = coverage(factor, target, flavor, negated, depth + 1);
            combined = negated ? std::max(combined, part) : std::min(combined, part);
        }
        return combined;
    }
    // A NOT takes the whole rest: the AND and OR above are split already (MySQL's ! is its NOT).
    const bool startsNot = (condition.front().isWord() && condition.front().upper == "NOT") ||
                           (flavor == SQLFlavor::mysql && condition.front().token->kind == Kind::operator_ &&
                            condition.front().token->text == u"!");
    if (startsNot)
        return coverage(condition.subspan(1), target, flavor, !negated, depth + 1);
    // A column compared with itself: a = a holds wherever a is not null, NOT (a <> a) too.
    if (isColumnTautology(condition))
        return negated ? Coverage::some : Coverage::maybeAll;
    if (isColumnContradiction(condition))
        return negated ? Coverage::maybeAll : Coverage::some;
    if (namesTargetColumn(condition, target))
        return Coverage::some;
    const auto truth = ConstantCondition(condition, flavor).truth();
    // Unknown counts as possibly true: only a condition shown false or null spares the rows.
    if (!truth)
        return Coverage::maybeAll;
    const ConstantCondition::Truth holds = negated ? ConstantCondition::Truth::no : ConstantCondition::Truth::yes;
    return *truth == holds ? Coverage::all : Coverage::some;
}

bool coversEveryRow(Tokens condition, const TargetNames &target, SQLFlavor flavor)
{
    return coverage(condition, target, flavor) != Coverage::some;
}

// The end of the condition that starts at `begin`: the clause that follows it or the end.
std::size_t conditionEnd(Tokens tokens, std::size_t begin, std::span<const std::string_view> clauseEnds)
{
    int depth = 0;
    std::size_t end = begin;
    for (; end < tokens.size(); ++end) {
        if (stepOverParenthesis(tokens[end], depth))
            continue;
        if (depth == 0 && tokens[end].isWord() &&
            std::find(clauseEnds.begin(), clauseEnds.end(), tokens[end].upper) != clauseEnds.end())
            break;
    }
    return end;
}

// Whether the part of an UPDATE or DELETE from its verb at `verb` to `end` (its WHERE, or the end)
// names other relations than its target: a top-level FROM after the UPDATE's target, USING, a
// JOIN, or a list of tables.
bool othersInScope(Tokens tokens, std::size_t verb, std::size_t end)
{
    int depth = 0;
    bool pastFrom = tokens[verb].upper != "UPDATE";
    int fromCount = 0;
    for (std::size_t i = verb + 1; i < end && i < tokens.size(); ++i) {
        if (stepOverParenthesis(tokens[i], depth) || depth != 0)
            continue;
        const Token &t = tokens[i];
        if (t.isWord() && (t.upper == "USING" || t.upper == "JOIN" || t.upper == "STRAIGHT_JOIN"))
            return true;
        if (t.isWord() && t.upper == "FROM") {
            if (!pastFrom || ++fromCount > 1)
                return true;
            pastFrom = true;
        }
        // A list of tables (MySQL's UPDATE a, b SET …, DELETE a, b FROM …), not a list of SET items.
        if (t.isPunctuation(u',')) {
            bool inSet = false;
            for (std::size_t k = verb + 1; k < i; ++k)
                if (tokens[k].isWord() && tokens[k].upper == "SET")
                    inSet = true;
            if (!inSet)
                return true;
        }
    }
    return false;
}

// Whether the top-level WHERE at `where` (an index into `tokens`) of the UPDATE or DELETE at
// `verb` leaves every row of the target: its condition runs to the clause that follows it or to
// the end. A WHERE after another statement's first word (SQL Server's DELETE FROM t SELECT 1
// WHERE 1 = 1) is that statement's.
Coverage whereCoverage(Tokens tokens, std::size_t verb, std::size_t where, const TargetNames &target, SQLFlavor flavor)
{
    static constexpr std::string_view clauseEnds[] = {"RETURNING", "ORDER", "LIMIT", "OUTPUT", "OPTION"};
    int depth = 0;
    for (std::size_t i = verb + 1; i < where; ++i)
        if (!stepOverParenthesis(tokens[i], depth) && depth == 0 && tokens[i].isWord() &&
            startsStatement(tokens[i].upper))
            return Coverage::some;
    const std::size_t end = conditionEnd(tokens, where + 1, clauseEnds);
    return coverage(tokens.subspan(where + 1, end - where - 1), target, flavor);
}

// The danger of a MERGE: its ON decides which target rows are matched as a WHERE would, so a
// WHEN MATCHED that deletes or updates (without a condition of its own on the target) reaches
// every row when the ON does; a WHEN NOT MATCHED BY SOURCE that deletes or updates reaches every
// row the source does not name, which the text cannot bound.
std::optional<Judgement> mergeDanger(Tokens tokens, std::size_t merge, SQLFlavor flavor)
{
    static constexpr std::string_view mergeSkips[] = {"INTO", "TOP", "ONLY"};
    auto [target, names] = readTargetAndAlias(tokens, merge + 1, mergeSkips);
    // The source's columns stand beside the target's in ON and in every clause.
    names.othersInScope = true;
    // The top-level words after the verb: ON, each WHEN and its THEN.
    std::vector<std::size_t> top;
    int depth = 0;
    for (std::size_t i = merge + 1; i < tokens.size(); ++i)
        if (!stepOverParenthesis(tokens[i], depth) && depth == 0 && tokens[i].isWord())
            top.push_back(i);
    const auto on = std::find_if(top.begin(), top.end(), [&](std::size_t i) { return tokens[i].upper == "ON"; });
    if (on == top.end())
        return std::nullopt;
    static constexpr std::string_view onEnds[] = {"WHEN", "OUTPUT", "RETURNING", "OPTION"};
    const std::size_t onEnd = conditionEnd(tokens, *on + 1, onEnds);
    const Coverage onReach = coverage(tokens.subspan(*on + 1, onEnd - *on - 1), names, flavor);
    const bool onCoversAll = onReach != Coverage::some;
    std::optional<StatementSafety::Danger> danger;
    for (auto when = on; when != top.end(); ++when) {
        if (tokens[*when].upper != "WHEN")
            continue;
        const auto then = std::find_if(when, top.end(), [&](std::size_t i) { return tokens[i].upper == "THEN"; });
        if (then == top.end() || std::next(then) == top.end())
            break;
        const std::string &action = tokens[*std::next(then)].upper;
        if (action != "DELETE" && action != "UPDATE")
            continue;
        bool bySource = false, notMatched = false;
        std::optional<std::size_t> andAt;
        for (auto k = std::next(when); k != then; ++k) {
            if (tokens[*k].upper == "NOT")
                notMatched = true;
            if (tokens[*k].upper == "SOURCE")
                bySource = true;
            if (tokens[*k].upper == "AND" && !andAt)
                andAt = *k;
        }
        if (notMatched && !bySource)
            continue; // WHEN NOT MATCHED [BY TARGET] only inserts
        // An extra condition of the clause on the target's rows bounds it.
        if (andAt && !coversEveryRow(tokens.subspan(*andAt + 1, *then - *andAt - 1), names, flavor))
            continue;
        if (!bySource && !onCoversAll)
            continue;
        const auto found =
            action == "DELETE" ? StatementSafety::Danger::deleteEveryRow : StatementSafety::Danger::updateEveryRow;
        if (!danger || found == StatementSafety::Danger::deleteEveryRow)
            danger = found;
    }
    if (!danger)
        return std::nullopt;
    Judgement j;
    j.danger = danger;
    j.target = target;
    j.unproven = onReach == Coverage::maybeAll;
    return j;
}

// The first danger among the bodies of a WITH's common table expressions (WITH d AS (DELETE
// FROM t RETURNING *) SELECT ...): each body is judged as the statement it is, since a
// data-modifying one runs in full whatever the main statement reads of it.
std::optional<Judgement> commonTableExpressionDanger(Tokens tokens, SQLFlavor flavor)
{
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const bool opens = tokens[i].isPunctuation(u'(');
        const bool bodyStart = opens && depth == 0 && i > 0 && tokens[i - 1].isWord() &&
                               (tokens[i - 1].upper == "AS" || tokens[i - 1].upper == "MATERIALIZED");
        stepOverParenthesis(tokens[i], depth);
        if (!bodyStart)
            continue;
        std::size_t close = i + 1;
        for (int inner = 1; close < tokens.size(); ++close) {
            stepOverParenthesis(tokens[close], inner);
            if (inner == 0)
                break;
        }
        const Judgement body = judge(tokens.subspan(i + 1, close - i - 1), flavor, false);
        if (body.danger)
            return body;
        i = close < tokens.size() ? close - 1 : close;
    }
    return std::nullopt;
}

// Statements whose first word also starts reads, but which end another session's prepared
// transaction (COMMIT PREPARED, ROLLBACK PREPARED) or start replication (MySQL's START SLAVE,
// START REPLICA, START ALL SLAVES, START GROUP_REPLICATION): only START TRANSACTION is a start
// of this session's own.
bool transactionOrReplicationControl(Tokens tokens, const std::vector<std::size_t> &topWords)
{
    if (topWords.size() < 2)
        return false;
    const std::string_view first = tokens[topWords[0]].upper, second = tokens[topWords[1]].upper;
    if (first == "COMMIT" || first == "ROLLBACK")
        return second == "PREPARED";
    if (first == "START")
        return second != "TRANSACTION";
    return false;
}

// The text of a string literal where it reads the same on every server: '…' without backslashes
// (its '' a quote), PostgreSQL's $tag$…$tag$.
std::optional<std::u16string> literalText(const SQLToken &token)
{
    if (token.kind != Kind::string)
        return std::nullopt;
    const std::u16string_view text = token.text;
    if (text.size() >= 2 && text.front() == u'$') {
        const std::size_t close = text.find(u'$', 1);
        if (close == std::u16string_view::npos)
            return std::nullopt;
        const std::u16string_view tag = text.substr(0, close + 1);
        if (text.size() < 2 * tag.size() || !text.ends_with(tag))
            return std::nullopt;
        return std::u16string(text.substr(tag.size(), text.size() - 2 * tag.size()));
    }
    if (text.size() < 2 || text.front() != u'\'' || text.back() != u'\'' ||
        text.find(u'\\') != std::u16string_view::npos)
        return std::nullopt;
    std::u16string value;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        value += text[i];
        if (text[i] == u'\'' && i + 2 < text.size() && text[i + 1] == u'\'')
            ++i;
    }
    return value;
}

constexpr std::string_view callMessage =
    "CALL esegue una procedura memorizzata sul server, di cui Pelmar non legge il corpo";

// The name of the procedure a CALL runs as the server compares it (PostgreSQL folds unquoted
// words, MySQL compares without case), without its schema; absent when the words after CALL are
// no name followed by its arguments or by nothing.
std::optional<std::string> calledProcedure(Tokens tokens, std::size_t at, SQLFlavor flavor)
{
    std::optional<std::string> name;
    while (at < tokens.size()) {
        const SQLToken &token = *tokens[at].token;
        if (token.kind == Kind::word)
            name = asciiLowercased(toUTF8(token.text));
        else if (token.kind == Kind::quotedIdentifier && token.identifier())
            name =
                flavor == SQLFlavor::mysql ? asciiLowercased(toUTF8(*token.identifier())) : toUTF8(*token.identifier());
        else
            return std::nullopt;
        if (at + 1 < tokens.size() && tokens[at + 1].isPunctuation(u'.')) {
            at += 2;
            continue;
        }
        ++at;
        break;
    }
    if (at < tokens.size() && !(tokens[at].isPunctuation(u'(') && tokens.back().isPunctuation(u')')))
        return std::nullopt;
    return name;
}

// Why a CALL may change the server: what the catalogue says of its procedure, or that its body is
// not known; absent for a procedure whose readable body holds no danger.
std::optional<std::string> callUncertainty(Tokens tokens, std::size_t at, SQLFlavor flavor,
                                           const StoredProcedures *procedures)
{
    const std::optional<std::string> name = calledProcedure(tokens, at, flavor);
    if (!name)
        return std::string(callMessage);
    if (procedures)
        if (const auto known = procedures->find(*name); known != procedures->end())
            return known->second;
    return "CALL esegue la procedura «" + *name + "», memorizzata sul server, di cui Pelmar non conosce il corpo";
}
constexpr std::string_view executeMessage =
    "EXECUTE esegue un'istruzione preparata altrove o un testo che Pelmar non legge";
constexpr std::string_view dynamicTextMessage =
    "L'istruzione esegue testo SQL costruito durante l'esecuzione, che Pelmar non legge";
constexpr std::string_view unreadableBodyMessage = "Il corpo che l'istruzione esegue non si legge da qui";
constexpr std::string_view deepBodyMessage = "L'istruzione annida corpi troppo profondi per leggerli";

// The statements a DO, PREPARE or EXECUTE IMMEDIATE runs, read as the statements they are; a
// procedural body (DO's PL/pgSQL) is also cut at every word that starts a statement, so that one
// inside IF … THEN or LOOP is judged too, and its EXECUTE runs text built at run time.
Judgement judgeOpaque(Tokens tokens, const std::vector<std::size_t> &topWords, SQLFlavor flavor, int nesting,
                      const StoredProcedures *procedures)
{
    Judgement j;
    const auto topWord = [&](std::size_t k) -> std::string_view {
        return k < topWords.size() ? std::string_view(tokens[topWords[k]].upper) : std::string_view();
    };
    const std::string_view first = topWord(0);
    // The string literal that follows the top-level word at index k of topWords.
    const auto literalAfter = [&](std::size_t k) -> std::optional<std::u16string> {
        const std::size_t at = topWords[k] + 1;
        if (at >= tokens.size())
            return std::nullopt;
        return literalText(*tokens[at].token);
    };
    const auto runBody = [&](const std::optional<std::u16string> &body, bool procedural) {
        if (!body) {
            j.uncertainty = std::string(dynamicTextMessage);
            return;
        }
        j = judgeBody(*body, flavor, procedural, nesting + 1, procedures);
        j.bodies.push_back(*body);
        j.write = true;
    };
    if (first == "CALL") {
        j.uncertainty = callUncertainty(tokens, topWords.front() + 1, flavor, procedures);
        // A procedure whose body only reads runs as a read does.
        if (!j.uncertainty) {
            j.write = false;
            return j;
        }
    } else if (first == "EXECUTE" || first == "EXEC") {
        if (flavor == SQLFlavor::mysql && topWord(1) == "IMMEDIATE" && topWords[1] + 2 == tokens.size())
            runBody(literalAfter(1), false);
        else
            j.uncertainty = std::string(executeMessage);
    } else if (first == "PREPARE") {
        for (std::size_t k = 1; k < topWords.size(); ++k) {
            if (flavor == SQLFlavor::mysql && topWord(k) == "FROM") {
                runBody(topWords[k] + 2 == tokens.size() ? literalAfter(k) : std::nullopt, false);
                return j;
            }
            if (flavor != SQLFlavor::mysql && topWord(k) == "AS") {
                j = judge(tokens.subspan(topWords[k] + 1), flavor, true, nesting + 1, procedures);
                j.write = true;
                return j;
            }
        }
        j.uncertainty = std::string(unreadableBodyMessage);
    } else if (first == "DO" && flavor == SQLFlavor::postgresql) {
        std::optional<std::u16string> body;
        std::string language = "PLPGSQL";
        bool bodies = false;
        for (std::size_t i = topWords.front() + 1; i < tokens.size(); ++i) {
            if (tokens[i].token->kind == Kind::string) {
                if (bodies)
                    body.reset();
                else
                    body = literalText(*tokens[i].token);
                bodies = true;
            } else if (tokens[i].isWord() && tokens[i].upper == "LANGUAGE" && i + 1 < tokens.size()) {
                const Token &name = tokens[i + 1];
                language = name.name.empty() ? name.upper : name.name;
                ++i;
            }
        }
        if (language != "PLPGSQL")
            j.uncertainty = "DO è scritto nel linguaggio «" + asciiLowercased(language) + "», che Pelmar non legge";
        else if (!body)
            j.uncertainty = std::string(unreadableBodyMessage);
        else
            runBody(body, true);
    }
    j.write = true;
    return j;
}

Judgement judge(Tokens tokens, SQLFlavor flavor, bool splitBatches, int nesting, const StoredProcedures *procedures)
{
    Judgement j;
    // One walk with the parenthesis depth: all words, top-level words, nested writes, calls.
    std::vector<std::string_view> allWords;
    std::vector<std::size_t> topWords;
    bool nestedWrite = false;
    bool callsSideEffect = false;
    bool callsServerAction = false;
    bool namesReadOnlySwitch = false;
    bool namesSQLMode = false;
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        if (stepOverParenthesis(t, depth))
            continue;
        const bool callFollows = i + 1 < tokens.size() && tokens[i + 1].isPunctuation(u'(');
        // A quoted name ("nextval"('s'), `tx_read_only`) names the same thing as a bare one.
        if (!t.name.empty()) {
            if (callFollows && sideEffectFunctions().contains(asciiLowercased(t.name)))
                callsSideEffect = true;
            if (callFollows && isIn(serverActionFunctions, asciiLowercased(t.name)))
                callsServerAction = true;
            if (isIn(readOnlySwitches, t.name))
                namesReadOnlySwitch = true;
            if (t.name == "SQL_MODE")
                namesSQLMode = true;
        }
        if (!t.isWord())
            continue;
        allWords.push_back(t.upper);
        if (depth == 0)
            topWords.push_back(i);
        // A writing verb anywhere that is neither a call (REPLACE(a, b, c)), part of a name
        // (t.update) nor a lock clause (FOR UPDATE, FOR NO KEY UPDATE) is a statement of its own:
        // a data-changing common table expression at any depth, or the main statement after one.
        if (writingVerb(t.upper) && !callFollows && !(i + 1 < tokens.size() && tokens[i + 1].isPunctuation(u'.'))) {
            const Token *previous = i > 0 ? &tokens[i - 1] : nullptr;
            const bool lockClause =
                previous && previous->isWord() && (previous->upper == "FOR" || previous->upper == "KEY");
            if (!lockClause && !(previous && previous->isPunctuation(u'.')))
                nestedWrite = true;
        }
    }
    // MariaDB's NEXT VALUE FOR s advances the sequence like nextval(s).
    for (std::size_t i = 0; i + 2 < allWords.size(); ++i)
        if (allWords[i] == "NEXT" && allWords[i + 1] == "VALUE" && allWords[i + 2] == "FOR")
            callsSideEffect = true;
    const auto topWord = [&](std::size_t k) -> std::string_view { return tokens[topWords[k]].upper; };

    // The first word, and the main verb of a statement with common table expressions.
    const std::string_view first = topWords.empty() ? std::string_view() : topWord(0);
    j.verb = topWords.empty() ? std::string() : toUTF8(sqltext::upperAscii(tokens[topWords[0]].token->text));
    std::string_view mainVerb = first;
    if (first == "WITH") {
        mainVerb = "SELECT";
        for (std::size_t k = 1; k < topWords.size(); ++k)
            if (isIn(mainVerbsAfterWith, topWord(k))) {
                mainVerb = topWord(k);
                break;
            }
    }

    // Whether it writes.
    std::optional<Judgement> inner; // the statement after MariaDB's SET STATEMENT ... FOR
    // Statements that only read unless they hold a write: SELECT, WITH, VALUES and TABLE. Every
    // INTO in them, at any depth, writes (a new table, a file on the server) unless it fills
    // session variables (@v) or host variables (:v).
    const bool readingForm = first == "SELECT" || first == "WITH" || first == "VALUES" || first == "TABLE";
    const auto writesInto = [&] {
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (!tokens[i].isWord() || tokens[i].upper != "INTO" || i + 1 >= tokens.size())
                continue;
            const std::u16string_view next = tokens[i + 1].token->text;
            if (next.empty() || (next[0] != u'@' && next[0] != u':'))
                return true;
        }
        return false;
    };
    if (readingForm) {
        j.write = nestedWrite || (first == "WITH" && mainVerb != "SELECT") || writesInto();
    } else if (first == "EXPLAIN" || first == "DESCRIBE" || first == "DESC") {
        // EXPLAIN ANALYZE (ANALYSE, in any place of the options) runs the statement it explains,
        // which is then judged like any other; without ANALYZE nothing runs.
        const bool runs = std::any_of(tokens.begin(), tokens.end(),
                                      [](const Token &t) { return t.name == "ANALYZE" || t.name == "ANALYSE"; });
        j.write = false;
        if (runs) {
            bool changes = false;
            for (std::string_view w : allWords)
                if (writingVerb(w) || isIn(structureVerbs, w))
                    changes = true;
            std::optional<Judgement> explained;
            for (std::size_t k = 1; k < topWords.size(); ++k)
                if (isIn(explainedStarts, topWord(k))) {
                    explained = judge(tokens.subspan(topWords[k]), flavor, splitBatches, nesting, procedures);
                    break;
                }
            j.write = changes || !explained || explained->write;
            if (explained) {
                j.leavesReadOnly = explained->leavesReadOnly;
                j.uncertainty = explained->uncertainty;
                j.bodyCalls = explained->bodyCalls;
                j.bodies = explained->bodies;
            }
        }
    } else {
        j.write = !readingFirstWord(first) || transactionOrReplicationControl(tokens, topWords);
        if (first == "PRAGMA") {
            for (const Token &t : tokens)
                if (t.token->kind == Kind::operator_ && t.token->text == u"=")
                    j.write = true;
            std::size_t name = topWords.front() + 1;
            if (name + 2 < tokens.size() && tokens[name + 1].isPunctuation(u'.'))
                name += 2;
            if (name < tokens.size() && tokens[name].isWord()) {
                const bool called = name + 1 < tokens.size() && tokens[name + 1].isPunctuation(u'(');
                if (called && !isIn(readingPragmaFunctions, tokens[name].upper))
                    j.write = true;
                if (isIn(writingPragmas, tokens[name].upper))
                    j.write = true;
            }
        } else if (first == "SET") {
            const std::size_t start = topWords.front();
            for (std::size_t k = 1; k < topWords.size(); ++k) {
                const std::size_t at = topWords[k];
                const Token &previous = tokens[at - 1];
                // SET GLOBAL x, SET x = 1, GLOBAL y = 2, SET @@global.x (not the user variable @global).
                const bool systemVariable =
                    at >= 2 && previous.token->text == u"@" && tokens[at - 2].token->text == u"@";
                const bool assignmentStart = at == start + 1 || previous.isPunctuation(u',') || systemVariable;
                if (assignmentStart && isIn(serverWideSetScopes, topWord(k)))
                    j.write = true;
            }
            if (topWords.size() >= 2 && topWords[1] == start + 1) {
                if (topWord(1) == "PASSWORD")
                    j.write = true;
                if (topWord(1) == "DEFAULT" && topWords.size() >= 3 && topWord(2) == "ROLE")
                    j.write = true;
                if (topWord(1) == "STATEMENT") {
                    // The statement after FOR runs with the SQL mode given here, which may read
                    // its quotes and escapes otherwise than this session does.
                    if (namesSQLMode)
                        j.write = true;
                    for (std::size_t k = 2; k < topWords.size(); ++k)
                        if (topWord(k) == "FOR") {
                            inner = judge(tokens.subspan(topWords[k] + 1), flavor, splitBatches, nesting, procedures);
                            break;
                        }
                }
            }
        }
    }
    if (callsSideEffect)
        j.write = true;

    // Whether it may leave read-only mode.
    for (std::size_t i = 0; i + 1 < allWords.size(); ++i)
        if (allWords[i] == "READ" && allWords[i + 1] == "WRITE")
            j.leavesReadOnly = true;
    if (namesReadOnlySwitch)
        j.leavesReadOnly = true;
    if (first == "RESET" || first == "DISCARD")
        j.leavesReadOnly = true;
    j.write = j.write || j.leavesReadOnly;

    // The danger, from the main verb; a WHERE counts only at the top level.
    const auto firstTop = [&](std::string_view word, std::size_t from = 0) -> std::optional<std::size_t> {
        for (std::size_t k = from; k < topWords.size(); ++k)
            if (topWord(k) == word)
                return k;
        return std::nullopt;
    };
    if (mainVerb == "UPDATE") {
        const auto update = firstTop("UPDATE");
        const auto where = update ? firstTop("WHERE", *update + 1) : std::nullopt;
        if (update) {
            auto [target, names] = readTargetAndAlias(tokens, topWords[*update] + 1, updateSkips);
            names.othersInScope = othersInScope(tokens, topWords[*update], where ? topWords[*where] : tokens.size());
            j.written = target;
            const Coverage reach =
                where ? whereCoverage(tokens, topWords[*update], topWords[*where], names, flavor) : Coverage::all;
            if (reach != Coverage::some) {
                j.unproven = reach == Coverage::maybeAll;
                j.danger =
                    where ? StatementSafety::Danger::updateEveryRow : StatementSafety::Danger::updateWithoutWhere;
                j.target = target;
            }
        }
    } else if (mainVerb == "DELETE") {
        const auto del = firstTop("DELETE");
        const auto where = del ? firstTop("WHERE", *del + 1) : std::nullopt;
        if (del) {
            const auto from = firstTop("FROM");
            std::pair<std::optional<DBObjectRef>, TargetNames> target;
            if (from)
                target = readTargetAndAlias(tokens, topWords[*from] + 1, deleteSkips);
            target.second.othersInScope =
                othersInScope(tokens, topWords[*del], where ? topWords[*where] : tokens.size());
            j.written = target.first;
            const Coverage reach =
                where ? whereCoverage(tokens, topWords[*del], topWords[*where], target.second, flavor) : Coverage::all;
            if (reach != Coverage::some) {
                j.unproven = reach == Coverage::maybeAll;
                j.danger =
                    where ? StatementSafety::Danger::deleteEveryRow : StatementSafety::Danger::deleteWithoutWhere;
                j.target = target.first;
            }
        }
    } else if (mainVerb == "MERGE") {
        if (const auto merge = firstTop("MERGE")) {
            static constexpr std::string_view mergeTargetSkips[] = {"INTO", "TOP", "ONLY"};
            j.written = readTarget(tokens, topWords[*merge] + 1, mergeTargetSkips);
            if (auto found = mergeDanger(tokens, topWords[*merge], flavor)) {
                j.danger = found->danger;
                j.target = found->target;
            }
        }
    } else if (mainVerb == "TRUNCATE") {
        j.danger = StatementSafety::Danger::truncate;
        j.target = readTarget(tokens, topWords[*firstTop("TRUNCATE")] + 1, truncateSkips);
    } else if (mainVerb == "DROP") {
        if (topWords.size() >= 2 && isIn(droppedObjects, topWord(1)))
            j.danger = StatementSafety::Danger::drop;
    } else if (mainVerb == "ALTER") {
        if (topWords.size() >= 2 && topWord(1) == "TABLE") {
            for (std::size_t k = 0; k < topWords.size(); ++k)
                if (topWord(k) == "DROP" && (k + 1 == topWords.size() || !isIn(keptByAlterDrop, topWord(k + 1))))
                    j.danger = StatementSafety::Danger::dropColumn;
        }
    }

    // COPY that runs a program on the server or reads or writes one of its files (not the
    // client's STDIN and STDOUT).
    if (first == "COPY" && !j.danger) {
        for (std::size_t k = 1; k < topWords.size(); ++k) {
            const std::string_view w = topWord(k);
            const std::size_t at = topWords[k];
            if (w == "PROGRAM" ||
                ((w == "TO" || w == "FROM") && at + 1 < tokens.size() && tokens[at + 1].token->kind == Kind::string))
                j.danger = StatementSafety::Danger::serverAction;
        }
    }
    if (callsServerAction && !j.danger)
        j.danger = StatementSafety::Danger::serverAction;

    if (first == "WITH" && !j.danger)
        if (const auto body = commonTableExpressionDanger(tokens, flavor)) {
            j.danger = body->danger;
            j.target = body->target;
            j.unproven = body->unproven;
        }

    // Statements that run a body or text of their own.
    if (first == "CALL" || first == "EXECUTE" || first == "EXEC" || first == "PREPARE" || first == "DO")
        inner = judgeOpaque(tokens, topWords, flavor, nesting, procedures);

    // A CALL of a procedure whose body only reads writes only by what its arguments call.
    if (first == "CALL" && inner && !inner->write)
        j.write = callsSideEffect || nestedWrite || j.leavesReadOnly;
    if (inner) {
        j.write = j.write || inner->write;
        j.leavesReadOnly = j.leavesReadOnly || inner->leavesReadOnly;
        if (!j.danger) {
            j.danger = inner->danger;
            j.target = inner->target;
            j.unproven = inner->unproven;
        }
        if (!j.uncertainty)
            j.uncertainty = inner->uncertainty;
        j.bodyCalls.insert(j.bodyCalls.end(), inner->bodyCalls.begin(), inner->bodyCalls.end());
        j.bodies.insert(j.bodies.end(), inner->bodies.begin(), inner->bodies.end());
    }

    // Statements that follow each other without a semicolon: every SQL Server batch, and the
    // blocks that BEGIN opens in any flavour.
    const bool opensBlock = first == "BEGIN" && topWords.size() >= 2 && topWords[1] == topWords[0] + 1 &&
                            !isIn(transactionWordsAfterBegin, topWord(1));
    if (splitBatches && (flavor == SQLFlavor::sqlserver || opensBlock)) {
        const std::vector<Tokens> segments = segmentsOf(tokens);
        // The body of a routine or trigger being defined does not run now: it writes (the
        // definition does anyway) but carries no danger.
        const bool definesBody = first == "CREATE" || first == "ALTER";
        if (segments.size() > 1) {
            for (Tokens segment : segments) {
                const Judgement part = judge(segment, flavor, false, nesting, procedures);
                j.write = j.write || part.write;
                if (!j.uncertainty && !definesBody)
                    j.uncertainty = part.uncertainty;
                j.bodyCalls.insert(j.bodyCalls.end(), part.bodyCalls.begin(), part.bodyCalls.end());
                j.bodies.insert(j.bodies.end(), part.bodies.begin(), part.bodies.end());
                if (!j.danger && !definesBody && part.danger) {
                    j.danger = part.danger;
                    j.target = part.target;
                }
            }
        }
    }
    return j;
}

// The tokens the judgement reads: the significant ones, with their names as the server reads them.
std::vector<Token> tokensOf(const SQLTokens &lexed, SQLFlavor flavor)
{
    std::vector<Token> tokens;
    tokens.reserve(lexed.size());
    for (const sqltext::NamedToken &named : sqltext::significantNames(lexed, flavor)) {
        Token t{named.token, sqltext::upperAsciiNarrow(named.token->text), {}};
        if (named.isName)
            t.name = sqltext::upperAsciiNarrow(named.name);
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// The names called in `tokens` (a name before "("), lower-cased, each once.
void collectCalls(Tokens tokens, std::vector<std::string> &calls)
{
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
        if (!tokens[i].name.empty() && tokens[i + 1].isPunctuation(u'(')) {
            std::string call = asciiLowercased(tokens[i].name);
            if (std::find(calls.begin(), calls.end(), call) == calls.end())
                calls.push_back(std::move(call));
        }
}

// A body's statements, cut at its semicolons and, in a procedural body, at each word that starts a
// statement where no word before it makes it part of the statement already running (FOR UPDATE,
// ON CONFLICT DO UPDATE, a name's part, a call).
std::vector<Tokens> bodyStatements(Tokens tokens, bool procedural)
{
    static constexpr std::string_view continuing[] = {"ON",      "AFTER", "BEFORE", "FOR",  "OF",   "OR",
                                                      "INSTEAD", "GRANT", "REVOKE", "DENY", "AS",   "KEY",
                                                      "DO",      "SHARE", "NO",     "INTO", "TABLE"};
    std::vector<Tokens> statements;
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i <= tokens.size(); ++i) {
        if (i < tokens.size()) {
            const Token &t = tokens[i];
            if (stepOverParenthesis(t, depth))
                continue;
            if (!t.isPunctuation(u';')) {
                if (!procedural || depth != 0 || i == start || !t.isWord() || !startsStatement(t.upper))
                    continue;
                if (i + 1 < tokens.size() && tokens[i + 1].isPunctuation(u'(') && isIn(wordsAlsoCalled, t.upper))
                    continue;
                const Token &previous = tokens[i - 1];
                if (previous.isPunctuation(u'.') || previous.isPunctuation(u',') ||
                    (previous.isWord() && isIn(continuing, previous.upper)))
                    continue;
                statements.push_back(tokens.subspan(start, i - start));
                start = i;
                continue;
            }
        }
        if (i > start)
            statements.push_back(tokens.subspan(start, i - start));
        start = i + 1;
        depth = 0;
    }
    return statements;
}

Judgement judgeBody(std::u16string_view body, SQLFlavor flavor, bool procedural, int nesting,
                    const StoredProcedures *procedures)
{
    Judgement j;
    j.write = false;
    if (nesting > 16) {
        j.uncertainty = std::string(deepBodyMessage);
        return j;
    }
    const SQLTokens lexed = SQLLexer{flavor, {}}.tokenize(body);
    const std::vector<Token> tokens = tokensOf(lexed, flavor);
    const Tokens all(tokens);
    collectCalls(all, j.bodyCalls);
    if (procedural)
        for (const Token &t : tokens)
            if (t.isWord() && t.upper == "EXECUTE")
                j.uncertainty = std::string(dynamicTextMessage);
    for (Tokens statement : bodyStatements(all, procedural)) {
        const Judgement part = judge(statement, flavor, !procedural, nesting, procedures);
        j.write = j.write || part.write;
        j.leavesReadOnly = j.leavesReadOnly || part.leavesReadOnly;
        if (!j.danger && part.danger) {
            j.danger = part.danger;
            j.target = part.target;
            j.unproven = part.unproven;
        }
        if (!j.uncertainty)
            j.uncertainty = part.uncertainty;
        j.bodyCalls.insert(j.bodyCalls.end(), part.bodyCalls.begin(), part.bodyCalls.end());
        j.bodies.insert(j.bodies.end(), part.bodies.begin(), part.bodies.end());
    }
    return j;
}

// Cuts a batch at each top-level word that starts a statement of its own.
std::vector<Tokens> segmentsOf(Tokens tokens)
{
    std::vector<Tokens> segments;
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        if (stepOverParenthesis(t, depth))
            continue;
        if (depth != 0 || i == 0 || !t.isWord() || !startsStatement(t.upper))
            continue;
        // A function such as REPLACE(a, b, c), MySQL's INSERT(s, p, n, r) or T-SQL's UPDATE(column);
        // any other word opens its statement with a parenthesis (COPY (SELECT …) TO …, EXEC('...')).
        if (i + 1 < tokens.size() && tokens[i + 1].isPunctuation(u'(') && isIn(wordsAlsoCalled, t.upper))
            continue;
        const Token &previous = tokens[i - 1];
        if (previous.isPunctuation(u',') || previous.isPunctuation(u'.') ||
            (previous.isWord() && isIn(continuingWords, previous.upper)))
            continue;
        segments.push_back(tokens.subspan(start, i - start));
        start = i;
    }
    segments.push_back(tokens.subspan(start));
    return segments;
}

} // namespace

namespace {

// Whether the two readings run different code: their significant tokens differ.
bool readingsDiffer(const SQLTokens &first, const SQLTokens &second)
{
    auto a = first.begin(), b = second.begin();
    while (true) {
        while (a != first.end() && !a->isSignificant())
            ++a;
        while (b != second.end() && !b->isSignificant())
            ++b;
        if (a == first.end() || b == second.end())
            return (a == first.end()) != (b == second.end());
        if (a->kind != b->kind || a->text != b->text)
            return true;
        ++a;
        ++b;
    }
}

struct Verdict {
    bool write = true;
    bool isEmpty = false;
    bool leavesReadOnly = false;
    std::optional<StatementSafety::Danger> danger;
    std::optional<DBObjectRef> target;
    std::optional<DBObjectRef> written;
    std::string verb;
    std::vector<std::string> calls;
    std::vector<std::u16string> bodies;
    std::optional<std::string> uncertainty;
    bool unproven = false;
};

// The statements of the text, as the lexer read it (the executable comments it took for code
// are code here).
Verdict judgeText(const SQLTokens &lexed, SQLFlavor flavor, const StoredProcedures *procedures)
{
    const std::vector<Token> tokens = tokensOf(lexed, flavor);
    Verdict verdict;
    const Tokens all(tokens);
    collectCalls(all, verdict.calls);

    // Every statement of the text, cut at each semicolon: a semicolon inside parentheses is never
    // valid SQL, so an unbalanced parenthesis must not hide the statements after it.
    std::vector<Tokens> statements;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= tokens.size(); ++i) {
        if (i < tokens.size() && !tokens[i].isPunctuation(u';'))
            continue;
        if (i > start)
            statements.push_back(all.subspan(start, i - start));
        start = i + 1;
    }
    if (statements.empty()) {
        // No statement at all: an empty text counts as a write.
        verdict.write = true;
        verdict.isEmpty = true;
        verdict.verb = judge(all, flavor, false).verb;
        return verdict;
    }
    // The verb is the text's first top-level word: with one statement, the text is that
    // statement between semicolons, whose own judgement names it, so that the text is judged
    // once (a script of many statements judges each).
    if (statements.size() > 1)
        verdict.verb = judge(all, flavor, false).verb;
    verdict.write = false;
    for (Tokens statement : statements) {
        const Judgement j = judge(statement, flavor, true, 0, procedures);
        if (statements.size() == 1) {
            verdict.written = j.written;
            verdict.verb = j.verb;
        }
        verdict.write = verdict.write || j.write;
        verdict.leavesReadOnly = verdict.leavesReadOnly || j.leavesReadOnly;
        if (!verdict.danger && j.danger) {
            verdict.danger = j.danger;
            verdict.target = j.target;
            verdict.unproven = j.unproven;
        }
        if (!verdict.uncertainty)
            verdict.uncertainty = j.uncertainty;
        for (const std::string &call : j.bodyCalls)
            if (std::find(verdict.calls.begin(), verdict.calls.end(), call) == verdict.calls.end())
                verdict.calls.push_back(call);
        verdict.bodies.insert(verdict.bodies.end(), j.bodies.begin(), j.bodies.end());
    }
    return verdict;
}

bool changesEveryRow(const std::optional<StatementSafety::Danger> &danger)
{
    return danger == StatementSafety::Danger::updateEveryRow || danger == StatementSafety::Danger::deleteEveryRow;
}

bool onlyOneReadingChangesEveryRow(const Verdict &code, const Verdict &comment)
{
    return changesEveryRow(code.danger) != changesEveryRow(comment.danger) &&
           (changesEveryRow(code.danger) ? !comment.danger : !code.danger);
}

} // namespace

StatementSafety::StatementSafety(std::u16string_view text, SQLFlavor flavor, const SQLTextRules &rules,
                                 const StoredProcedures *procedures)
{
    // Executable comments are read as the connected server reads them; when it is not known,
    // both as code and as comments, and the worse verdict stands.
    const SQLLexer lexer{flavor, rules};
    const SQLTokens lexed = lexer.tokenize(text);
    Verdict verdict = judgeText(lexed, flavor, procedures);
    if (flavor == SQLFlavor::mysql && sqltext::hasUndecidedExecutableComment(text, rules)) {
        const SQLLexer skipping{flavor, rules, false};
        const SQLTokens skippedTokens = skipping.tokenize(text);
        Verdict skipped = judgeText(skippedTokens, flavor, procedures);
        // Read as a comment, a statement made only of executable comments runs nothing.
        if (skipped.isEmpty)
            skipped.write = false;
        const bool commentUncertain = readingsDiffer(lexed, skippedTokens) && (verdict.write || skipped.write);
        if (commentUncertain)
            m_uncertainty = std::string(uncertainReadingMessage);
        else if (!verdict.uncertainty)
            verdict.uncertainty = skipped.uncertainty;
        // A condition that holds for every row in one reading only is what the uncertainty is
        // about; its message says so better than the every-row one.
        if (commentUncertain && onlyOneReadingChangesEveryRow(verdict, skipped)) {
            verdict.danger.reset();
            skipped.danger.reset();
        }
        verdict.write = verdict.write || skipped.write;
        verdict.leavesReadOnly = verdict.leavesReadOnly || skipped.leavesReadOnly;
        if (!verdict.danger && skipped.danger) {
            verdict.danger = skipped.danger;
            verdict.target = skipped.target;
            verdict.unproven = skipped.unproven;
        }
        for (const std::string &call : skipped.calls)
            if (std::find(verdict.calls.begin(), verdict.calls.end(), call) == verdict.calls.end())
                verdict.calls.push_back(call);
        verdict.bodies.insert(verdict.bodies.end(), skipped.bodies.begin(), skipped.bodies.end());
    }
    if (!m_uncertainty)
        m_uncertainty = verdict.uncertainty;
    m_isWrite = verdict.write;
    m_leavesReadOnly = verdict.leavesReadOnly;
    m_danger = verdict.danger;
    m_unproven = verdict.unproven;
    m_target = verdict.target;
    m_written = verdict.written;
    m_verb = verdict.verb;
    m_calledFunctions = std::move(verdict.calls);
    m_bodies = std::move(verdict.bodies);
}

StatementSafety::StatementSafety(std::string_view text, SQLFlavor flavor, const SQLTextRules &rules,
                                 const StoredProcedures *procedures)
    : StatementSafety(toUTF16(text), flavor, rules, procedures)
{
}

StatementSafety::StatementSafety(std::string_view text, const SQLDialect &dialect)
    : StatementSafety(toUTF16(text), dialect.flavor, dialect.textRules())
{
}

std::optional<std::string> StatementSafety::dangerMessage() const
{
    if (m_danger == Danger::updateEveryRow && m_unproven)
        return std::string("UPDATE con una condizione il cui valore dipende dal server (aritmetica, confronto di testi "
                           "o una colonna confrontata con sé stessa): può cambiare tutte le righe della tabella.");
    if (m_danger == Danger::deleteEveryRow && m_unproven)
        return std::string("DELETE con una condizione il cui valore dipende dal server (aritmetica, confronto di testi "
                           "o una colonna confrontata con sé stessa): può eliminare tutte le righe della tabella.");
    if (m_danger)
        return std::string(pelmar::dangerMessage(*m_danger));
    if (m_uncertainty)
        return m_uncertainty;
    return std::nullopt;
}

bool StatementSafety::changesSchema() const
{
    return verbHas(m_verb, StatementVerb::changesSchema);
}

bool isSideEffectFunction(std::string_view lowercasedName)
{
    return sideEffectFunctions().contains(lowercasedName);
}

std::string_view dangerMessage(StatementSafety::Danger danger)
{
    switch (danger) {
    case StatementSafety::Danger::updateWithoutWhere: return "UPDATE senza WHERE: cambia tutte le righe della tabella.";
    case StatementSafety::Danger::deleteWithoutWhere:
        return "DELETE senza WHERE: elimina tutte le righe della tabella.";
    case StatementSafety::Danger::updateEveryRow:
        return "UPDATE con una condizione sempre vera: cambia tutte le righe della tabella.";
    case StatementSafety::Danger::deleteEveryRow:
        return "DELETE con una condizione sempre vera: elimina tutte le righe della tabella.";
    case StatementSafety::Danger::truncate: return "TRUNCATE: svuota la tabella, senza poter tornare indietro.";
    case StatementSafety::Danger::drop: return "DROP: elimina l'oggetto e tutti i suoi dati.";
    case StatementSafety::Danger::dropColumn: return "DROP COLUMN: elimina la colonna e i suoi dati.";
    case StatementSafety::Danger::serverAction:
        return "Agisce sul server fuori dalle tabelle (esegue un programma, scrive un file, chiude altre sessioni "
               "o ricarica il server), senza poter tornare indietro.";
    }
    return {};
}

} // namespace pelmar
