// The table of statement verbs and their properties.
#include "core/safety/statement_verbs.h"

#include <algorithm>
#include <array>

namespace pelmar {
namespace {

using V = StatementVerb;

// Short aliases so that each row of the table fits on one line. They are combined with |, so a
// verb may hold several properties at once: UPDATE carries Rows, W, B, C and P together.
constexpr unsigned R = V::reads, S = V::session, Rows = V::changesRows, W = V::changesServer, Sch = V::changesSchema,
                   B = V::startsInBatch, C = V::breaksCondition, P = V::refusedInPanel, PS = V::startsPanel;

// Words must be upper-case and appear once: the lookup compares exactly and stops at the first
// match, so a second row for a word would have no effect there. No property implies another, so
// each one that applies must be written out: RENAME has Sch without W, and DENY has only B and C.
constexpr std::array verbs{
    // Reads.
    V{"SELECT", R | B | C | PS},
    V{"WITH", R | PS},
    V{"SHOW", R | PS},
    V{"EXPLAIN", R | PS},
    V{"DESCRIBE", R | PS},
    V{"DESC", R | PS},
    V{"VALUES", R | PS},
    V{"TABLE", R | PS},
    V{"PRAGMA", R | PS},
    // This session and its transaction.
    V{"USE", S | B | C},
    V{"SET", S | C | P},
    V{"BEGIN", S | C},
    V{"COMMIT", S | B | C},
    V{"ROLLBACK", S | B | C},
    V{"START", S},
    V{"END", S},
    V{"FETCH", S},
    V{"LISTEN", S | W},
    V{"UNLISTEN", S},
    V{"DECLARE", S | B | C},
    V{"CLOSE", S},
    V{"SAVE", B | C},
    // Rows.
    V{"INSERT", Rows | W | B | C | P},
    V{"UPDATE", Rows | W | B | C | P},
    V{"DELETE", Rows | W | B | C | P},
    V{"MERGE", Rows | W | B | C | P},
    V{"UPSERT", Rows | B | C | P},
    V{"REPLACE", Rows | B | C},
    V{"TRUNCATE", Rows | W | Sch | B | C | P},
    V{"COPY", Rows | W | B | C | P},
    // Schema.
    V{"CREATE", W | Sch | B | C | P},
    V{"DROP", W | Sch | B | C | P},
    V{"ALTER", W | Sch | B | C | P},
    V{"RENAME", Sch | P},
    V{"COMMENT", W | Sch},
    V{"GRANT", W | B | C | P},
    V{"REVOKE", W | B | C | P},
    V{"DENY", B | C},
    V{"SECURITY", W},
    V{"IMPORT", W},
    // Code run elsewhere.
    V{"CALL", W | B | C | P},
    V{"EXEC", B | C | P},
    V{"EXECUTE", B | C | P},
    V{"DO", W | P},
    V{"LOAD", W | P},
    // The server.
    V{"VACUUM", W | P},
    V{"REINDEX", W | P},
    V{"CLUSTER", W | P},
    V{"REFRESH", W},
    V{"NOTIFY", W},
    V{"LOCK", W | P},
    V{"RESET", W | P},
    V{"DISCARD", W},
    V{"ATTACH", P},
    V{"DETACH", P},
    V{"OPTIMIZE", P},
    V{"KILL", B | C | P},
    V{"CHECKPOINT", W | B | C},
    V{"BACKUP", B | C},
    V{"RESTORE", B | C},
    V{"BULK", B | C},
    V{"DBCC", B | C},
    V{"SHUTDOWN", B | C},
    V{"RECONFIGURE", B | C},
};

} // namespace

// The span views the constant table itself, in row order, and stays valid for the whole run.
std::span<const StatementVerb> statementVerbs()
{
    return verbs;
}

// False means either that the verb lacks the property or that the word is not in the table. "SHOW"
// with changesRows gives false, and so does "select" with reads, because case is not folded here.
bool verbHas(std::string_view upperWord, StatementVerb::Property property)
{
    const auto found =
        std::find_if(verbs.begin(), verbs.end(), [&](const StatementVerb &verb) { return verb.word == upperWord; });
    // The end test must come first, since an unknown word leaves no row to dereference.
    return found != verbs.end() && found->has(property);
}

} // namespace pelmar
