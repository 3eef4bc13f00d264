// StatementVerbs: the one table of the words that start SQL statements, with what each one's
// statement does, read by every check that judges SQL by its words: statement safety, the panel
// query check, the catalogue's reading of function bodies and the condition shape check. A word
// and its properties are written once, so the checks cannot disagree about what a verb does.
#pragma once

#include <span>
#include <string_view>

namespace pelmar {

struct StatementVerb {
    enum Property : unsigned {
        // As a first word the statement only reads, unless it holds a write (SELECT, SHOW…).
        reads = 1u << 0,
        // Changes only this session or its transaction (SET, USE, BEGIN, LISTEN…).
        session = 1u << 1,
        // Changes rows of a table; found at any depth it is a statement of its own (a CTE's DELETE).
        changesRows = 1u << 2,
        // Changes the data, the schema or the server when a PostgreSQL function's body names it (any
        // word of the body is taken so: the words here are no common names of functions or tables).
        changesServer = 1u << 3,
        // The catalogue must be reloaded after it.
        changesSchema = 1u << 4,
        // Starts a statement of its own inside a SQL Server batch or a BEGIN … END block.
        startsInBatch = 1u << 5,
        // Never stands at the outermost level of a condition.
        breaksCondition = 1u << 6,
        // Refused anywhere in a dashboard panel's query, as a word of its own.
        refusedInPanel = 1u << 7,
        // A panel's query may start with it.
        startsPanel = 1u << 8,
    };

    std::string_view word; // upper-case
    unsigned properties = 0;

    bool has(Property property) const { return (properties & property) != 0; }
};

// Every verb, in a fixed order.
std::span<const StatementVerb> statementVerbs();
// The verb `upperWord` (ASCII upper-case) with `property`.
bool verbHas(std::string_view upperWord, StatementVerb::Property property);

} // namespace pelmar
