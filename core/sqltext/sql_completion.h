// The engine-neutral core of SQL completion: what the caret expects, the typed prefix and the range
// a chosen entry replaces, the tables, aliases and CTEs the statement names, the candidate record
// and its ranking against the prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/sql/sql_flavor.h"
#include "core/sqltext/utf16_range.h"

namespace pelmar {

// One table named by a statement: a table or CTE name with its qualifier and alias, an alias-only
// subquery, or a CTE definition.
struct TableReference {
    std::optional<std::u16string> schema;
    std::optional<std::u16string> name;
    std::optional<std::u16string> alias;
    bool isCTE = false;

    bool operator==(const TableReference &) const = default;
};

struct CompletionContext {
    struct Expectation {
        enum class Case { table, column, nothing, keyword };

        Case kind = Case::keyword;
        std::optional<std::u16string> schema; // table: the schema typed before a full stop
        std::vector<TableReference> tables;   // column: whose columns fit
        bool qualified = false;               // column: a qualifier and a full stop were typed

        static Expectation table(std::optional<std::u16string> schema)
        {
            return {Case::table, std::move(schema), {}, false};
        }
        static Expectation column(std::vector<TableReference> tables, bool qualified)
        {
            return {Case::column, std::nullopt, std::move(tables), qualified};
        }
        static Expectation nothing() { return {Case::nothing, std::nullopt, {}, false}; }
        static Expectation keyword() { return {Case::keyword, std::nullopt, {}, false}; }

        bool operator==(const Expectation &) const = default;
    };

    Expectation expectation;
    std::u16string prefix;
    UTF16Range replaceRange;
    std::vector<TableReference> tablesInScope;
    std::vector<std::u16string> cteNames;
    bool isQuoted = false;

    bool operator==(const CompletionContext &) const = default;
};

struct CompletionCandidate {
    enum class Kind { column = 0, table = 1, view = 2, alias = 3, schema = 4, function = 5, keyword = 6, snippet = 7 };
    static std::optional<Kind> kindFromRawValue(int value);

    Kind kind = Kind::keyword;
    std::u16string label;
    std::u16string insertion;
    std::optional<std::u16string> detail;
    // Characters between the caret and the end of the inserted text; 1 puts it inside "()".
    int caretFromEnd = 0;

    CompletionCandidate(Kind kind, std::u16string label, std::optional<std::u16string> insertion = std::nullopt,
                        std::optional<std::u16string> detail = std::nullopt, int caretFromEnd = 0);

    // "<kind number>:<label>:<detail>", the identity of list rows.
    std::u16string identity() const;
    bool operator==(const CompletionCandidate &) const = default;
};

// What one analysis of a text leaves for the next one after an edit at or past its resume point:
// where the scan resumes (a token whose reading depends on nothing before it, shortly before the
// caret), a fingerprint of the text up to there, and the statement read so far. Each editor keeps
// one; the next analysis checks the fingerprint, so a stale one costs only a full scan.
class CompletionScanCache {
public:
    // The owner reports every change of the text through noteEdit and noteTextReplaced: the text
    // before a resume point is then known unchanged while no edit reaches it, and a resume reads
    // no fingerprint of it. Turning it on forgets what was cached.
    void followEdits(bool follows)
    {
        if (follows && !m_follows)
            noteTextReplaced();
        m_follows = follows;
    }
    // The units from `position` on were replaced; those before it are unchanged.
    void noteEdit(std::size_t position)
    {
        for (Point &point : points)
            if (position <= point.resumeAt)
                point.valid = false;
    }
    void noteTextReplaced()
    {
        for (Point &point : points)
            point.valid = false;
    }
    // Where the last analysis through this cache began reading: the offset of the resume point it
    // took, or nothing when it read the text from its start.
    std::optional<std::size_t> lastResumedAt() const { return m_lastResumedAt; }

private:
    friend struct SQLCompletionAnalyzer;
    struct Token {
        std::uint8_t kind;
        bool isClosed;
        std::size_t location;
        std::size_t length;
    };
    struct Group {
        std::size_t index;
        bool keepsTokens;
    };
    struct Point {
        bool valid = false;
        SQLFlavor flavor = SQLFlavor::postgresql;
        std::size_t resumeAt = 0;
        // The fingerprint's lanes after `blocks` blocks of the text, and the units from there up
        // to and including the one at `resumeAt`.
        std::uint64_t lanes[4] = {};
        std::size_t blocks = 0;
        std::u16string tail;
        std::vector<Token> statement;
        std::vector<Group> open;
    };

    // The latest resume point first, then the one it followed: a word erased back past the
    // latest (Backspace held) resumes from the earlier one instead of reading the text whole.
    Point points[2];
    bool m_follows = false;
    std::optional<std::size_t> m_lastResumedAt;
};

struct SQLCompletionAnalyzer {
    SQLFlavor flavor = SQLFlavor::postgresql;

    // With a cache, a text unchanged up to the cache's resume point is read from there on.
    CompletionContext context(std::u16string_view text, std::int64_t caret, CompletionScanCache *cache = nullptr) const;
};

namespace CompletionRanker {

// The collation keys of labels ranked before, kept by the list's owner between keystrokes: a key
// depends on its label alone. Bounded: it starts again once it holds too many.
class SortKeys {
public:
    const std::string &of(std::u16string_view label);

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
    };
    std::unordered_map<std::u16string, std::string, Hash, std::equal_to<>> m_keys;
};

// Candidates made ready once for ranking against many prefixes (the keystrokes of one word):
// duplicates dropped, each label lower-cased, and the part of each score no prefix changes.
class Pool {
public:
    Pool() = default;
    Pool(std::vector<CompletionCandidate> candidates,
         const std::unordered_set<CompletionCandidate::Kind> &preferredKinds);

    // The candidates that match the prefix, best first, at most `limit` of them.
    std::vector<CompletionCandidate> rank(std::u16string_view prefix, std::size_t limit,
                                          SortKeys *sortKeys = nullptr) const
    {
        return ranking(prefix, limit, sortKeys);
    }
    // The same, held by the pool until its next ranking: a caller that compares it with what it
    // shows copies only what changed.
    const std::vector<CompletionCandidate> &ranking(std::u16string_view prefix, std::size_t limit,
                                                    SortKeys *sortKeys = nullptr) const;
    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        CompletionCandidate candidate;
        std::u16string label;     // lower-cased
        std::u32string labelCode; // its code points
        int bonus;
        // The label's collation key, taken the first time a tie needs it.
        mutable std::optional<std::string> sortKey;
    };
    std::vector<Entry> m_entries;
    // The last few rankings, by lower-cased prefix and limit: a word typed and erased again asks
    // for the same ones.
    struct Ranked {
        std::u16string query;
        std::size_t limit;
        std::vector<CompletionCandidate> candidates;
    };
    mutable std::vector<Ranked> m_recent;
    // Every entry that matched the last query scored, in pool order: a query that extends it
    // matches only among them (each match of the longer one holds the shorter one in order).
    mutable std::optional<std::u16string> m_matchedQuery;
    mutable std::vector<std::size_t> m_matched; // indices into m_entries
};

// The candidates that match the prefix, best first, at most `limit` of them.
std::vector<CompletionCandidate> rank(const std::vector<CompletionCandidate> &candidates, std::u16string_view prefix,
                                      const std::unordered_set<CompletionCandidate::Kind> &preferredKinds,
                                      std::size_t limit, SortKeys *sortKeys = nullptr);

// How well a lower-cased label matches a lower-cased query; absent when it does not match.
std::optional<int> matchScore(std::u16string_view label, std::u16string_view query);

} // namespace CompletionRanker
} // namespace pelmar

template <> struct std::hash<pelmar::TableReference> {
    std::size_t operator()(const pelmar::TableReference &reference) const noexcept;
};

template <> struct std::hash<pelmar::CompletionCandidate> {
    std::size_t operator()(const pelmar::CompletionCandidate &candidate) const noexcept;
};
