// The token passes of StatementSafety. One statement is judged by its first top-level word, with a
// second look at SELECT ... INTO, PRAGMA, SET and EXPLAIN; texts that hold several statements are
// cut at semicolons (and on SQL Server and inside BEGIN ... END blocks at the words that start a
// statement) and every part is judged, so that a write never hides behind a reading first word.
#include "core/safety/statement_safety.h"

#include <list>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar {
namespace {

using Kind = SQLToken::Kind;
using WordSet = std::unordered_set<std::string_view>;

const WordSet &readingFirstWords()
{
    static const WordSet words{"SELECT", "SHOW", "EXPLAIN", "DESCRIBE", "DESC",     "VALUES",  "TABLE",
                               "PRAGMA", "WITH", "USE",     "SET",      "BEGIN",    "COMMIT",  "ROLLBACK",
                               "START",  "END",  "FETCH",   "LISTEN",   "UNLISTEN", "DECLARE", "CLOSE"};
    return words;
}

const WordSet &writingVerbs()
{
    static const WordSet words{"INSERT", "UPDATE", "DELETE", "MERGE", "UPSERT", "REPLACE", "TRUNCATE", "COPY"};
    return words;
}

const WordSet &sideEffectFunctions()
{
    static const WordSet names{"pg_terminate_backend",
                               "pg_cancel_backend",
                               "pg_reload_conf",
                               "pg_rotate_logfile",
                               "pg_switch_wal",
                               "pg_promote",
                               "set_config",
                               "setval",
                               "nextval",
                               "lo_unlink",
                               "lo_import",
                               "lo_export",
                               "lo_create",
                               "lo_put",
                               "lo_truncate",
                               "pg_drop_replication_slot",
                               "pg_create_physical_replication_slot",
                               "pg_create_logical_replication_slot",
                               "pg_create_restore_point",
                               "pg_file_write",
                               "pg_file_unlink",
                               "pg_file_rename",
                               "pg_logical_emit_message",
                               "dblink_exec",
                               "dblink_send_query",
                               "pg_replication_origin_drop",
                               "pg_stat_reset",
                               "pg_stat_statements_reset",
                               "pg_advisory_lock",
                               "pg_advisory_xact_lock",
                               "pg_try_advisory_lock",
                               "release_lock",
                               "get_lock"};
    return names;
}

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
constexpr std::string_view schemaVerbs[] = {"CREATE", "DROP", "ALTER", "RENAME", "TRUNCATE", "COMMENT"};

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
constexpr std::string_view statementStarts[] = {
    "SELECT",  "INSERT",      "UPDATE",     "DELETE",   "MERGE",   "TRUNCATE", "DROP",   "ALTER",
    "CREATE",  "EXEC",        "EXECUTE",    "DECLARE",  "GRANT",   "REVOKE",   "DENY",   "BACKUP",
    "RESTORE", "DBCC",        "KILL",       "SHUTDOWN", "USE",     "BULK",     "COMMIT", "ROLLBACK",
    "SAVE",    "RECONFIGURE", "CHECKPOINT", "UPSERT",   "REPLACE", "COPY",     "CALL"};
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
    std::string verb;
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

std::string lowerAscii(std::u16string_view text)
{
    return asciiLowercased(sqltext::upperAsciiNarrow(text));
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

Judgement judge(Tokens tokens, SQLFlavor flavor, bool splitBatches)
{
    Judgement j;
    // One walk with the parenthesis depth: all words, top-level words, nested writes, calls.
    std::vector<std::string_view> allWords;
    std::vector<std::size_t> topWords;
    bool nestedWrite = false;
    bool callsSideEffect = false;
    int depth = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token &t = tokens[i];
        if (stepOverParenthesis(t, depth))
            continue;
        const bool callFollows = i + 1 < tokens.size() && tokens[i + 1].isPunctuation(u'(');
        // A quoted function name ("nextval"('s')) calls the same function as a bare one.
        if (t.token->kind == Kind::quotedIdentifier && callFollows &&
            sideEffectFunctions().contains(lowerAscii(t.token->identifier().value_or(std::u16string()))))
            callsSideEffect = true;
        if (!t.isWord())
            continue;
        allWords.push_back(t.upper);
        if (depth == 0)
            topWords.push_back(i);
        if (i > 0 && tokens[i - 1].isPunctuation(u'(') && writingVerbs().contains(t.upper))
            nestedWrite = true;
        if (callFollows && sideEffectFunctions().contains(lowerAscii(t.token->text)))
            callsSideEffect = true;
    }
    const auto topWord = [&](std::size_t k) -> std::string_view { return tokens[topWords[k]].upper; };
    const auto hasWord = [&](std::string_view word) {
        for (std::string_view w : allWords)
            if (w == word)
                return true;
        return false;
    };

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
    if (first == "WITH") {
        j.write = mainVerb != "SELECT" || nestedWrite;
    } else if (first == "EXPLAIN") {
        bool changes = false;
        for (std::string_view w : allWords)
            if (writingVerbs().contains(w) || isIn(structureVerbs, w))
                changes = true;
        j.write = hasWord("ANALYZE") && changes;
        // EXPLAIN ANALYZE runs the statement: one that writes by other means (SELECT ... INTO,
        // EXECUTE of a prepared statement, a function with side effects) writes here too.
        if (hasWord("ANALYZE")) {
            for (std::size_t k = 1; k < topWords.size(); ++k)
                if (isIn(explainedStarts, topWord(k))) {
                    j.write = j.write || judge(tokens.subspan(topWords[k]), flavor, splitBatches).write;
                    break;
                }
        }
    } else {
        j.write = !readingFirstWords().contains(first);
        if (first == "SELECT") {
            for (std::size_t k = 0; k < topWords.size(); ++k) {
                if (topWord(k) != "INTO")
                    continue;
                const std::size_t at = topWords[k];
                if (at + 1 < tokens.size()) {
                    const std::u16string &next = tokens[at + 1].token->text;
                    j.write = !(!next.empty() && (next[0] == u'@' || next[0] == u':'));
                }
                break;
            }
        } else if (first == "PRAGMA") {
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
                    for (std::size_t k = 2; k < topWords.size(); ++k)
                        if (topWord(k) == "FOR") {
                            inner = judge(tokens.subspan(topWords[k] + 1), flavor, splitBatches);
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
    for (std::string_view w : allWords)
        if (isIn(readOnlySwitches, w))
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
        if (update && !firstTop("WHERE", *update + 1)) {
            j.danger = StatementSafety::Danger::updateWithoutWhere;
            j.target = readTarget(tokens, topWords[*update] + 1, updateSkips);
        }
    } else if (mainVerb == "DELETE") {
        const auto del = firstTop("DELETE");
        if (del && !firstTop("WHERE", *del + 1)) {
            j.danger = StatementSafety::Danger::deleteWithoutWhere;
            if (const auto from = firstTop("FROM"))
                j.target = readTarget(tokens, topWords[*from] + 1, deleteSkips);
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

    if (inner) {
        j.write = j.write || inner->write;
        j.leavesReadOnly = j.leavesReadOnly || inner->leavesReadOnly;
        if (!j.danger) {
            j.danger = inner->danger;
            j.target = inner->target;
        }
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
                const Judgement part = judge(segment, flavor, false);
                j.write = j.write || part.write;
                if (!j.danger && !definesBody && part.danger) {
                    j.danger = part.danger;
                    j.target = part.target;
                }
            }
        }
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
        if (depth != 0 || i == 0 || !t.isWord() || !isIn(statementStarts, t.upper))
            continue;
        // A function such as REPLACE(a, b, c) or T-SQL's UPDATE(column); EXEC('...') runs a batch.
        if (i + 1 < tokens.size() && tokens[i + 1].isPunctuation(u'(') && t.upper != "EXEC" && t.upper != "EXECUTE")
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

StatementSafety::StatementSafety(std::u16string_view text, SQLFlavor flavor)
{
    const SQLLexer lexer{flavor};
    const std::vector<SQLToken> lexed = lexer.tokenize(text);
    std::list<std::vector<SQLToken>> executableComments; // owns the tokens found inside them
    std::vector<Token> tokens;
    tokens.reserve(lexed.size());
    for (const SQLToken &token : lexed) {
        if (token.isSignificant()) {
            tokens.push_back({&token, sqltext::upperAsciiNarrow(token.text)});
            continue;
        }
        // MySQL and MariaDB run the text of /*! ... */ and /*M! ... */ (after an optional version
        // number) as part of the statement, so it is judged like the rest of it.
        const std::u16string_view comment = token.text;
        if (flavor != SQLFlavor::mysql || token.kind != Kind::comment)
            continue;
        std::size_t start = 0;
        if (comment.starts_with(u"/*!"))
            start = 3;
        else if (comment.starts_with(u"/*M!"))
            start = 4;
        else
            continue;
        while (start < comment.size() && comment[start] >= u'0' && comment[start] <= u'9')
            ++start;
        std::u16string_view inner = comment.substr(start);
        if (token.isClosed && inner.ends_with(u"*/"))
            inner.remove_suffix(2);
        const std::vector<SQLToken> &innerTokens = executableComments.emplace_back(lexer.tokenize(inner));
        for (const SQLToken &innerToken : innerTokens)
            if (innerToken.isSignificant())
                tokens.push_back({&innerToken, sqltext::upperAsciiNarrow(innerToken.text)});
    }

    const Tokens all(tokens);
    m_verb = judge(all, flavor, false).verb;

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
        m_isWrite = true;
        return;
    }
    m_isWrite = false;
    for (Tokens statement : statements) {
        const Judgement j = judge(statement, flavor, true);
        m_isWrite = m_isWrite || j.write;
        m_leavesReadOnly = m_leavesReadOnly || j.leavesReadOnly;
        if (!m_danger && j.danger) {
            m_danger = j.danger;
            m_target = j.target;
        }
    }
}

StatementSafety::StatementSafety(std::string_view text, SQLFlavor flavor) : StatementSafety(toUTF16(text), flavor) {}

std::optional<std::string> StatementSafety::dangerMessage() const
{
    if (!m_danger)
        return std::nullopt;
    return std::string(pelmar::dangerMessage(*m_danger));
}

bool StatementSafety::changesSchema() const
{
    return isIn(schemaVerbs, m_verb);
}

std::string_view dangerMessage(StatementSafety::Danger danger)
{
    switch (danger) {
    case StatementSafety::Danger::updateWithoutWhere: return "UPDATE senza WHERE: cambia tutte le righe della tabella.";
    case StatementSafety::Danger::deleteWithoutWhere:
        return "DELETE senza WHERE: elimina tutte le righe della tabella.";
    case StatementSafety::Danger::truncate: return "TRUNCATE: svuota la tabella, senza poter tornare indietro.";
    case StatementSafety::Danger::drop: return "DROP: elimina l'oggetto e tutti i suoi dati.";
    case StatementSafety::Danger::dropColumn: return "DROP COLUMN: elimina la colonna e i suoi dati.";
    }
    return {};
}

} // namespace pelmar
