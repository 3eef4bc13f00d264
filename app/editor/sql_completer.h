// The source of the SQL editor's completion list: the catalogue it reads (an interface, so that the
// workspace's own caches can stand behind it) and the completer that turns a completion context
// into ranked candidates with the exact text each one inserts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/query/db_object.h"
#include "core/query/table_structure.h"
#include "core/sql/sql_flavor.h"
#include "core/sqltext/sql_completion.h"

namespace pelmar {
class SQLSession;
}

namespace pelmar::app {

// What completion reads of a window's catalogue. Absent answers mean "still loading".
class CompletionCatalog {
public:
    virtual ~CompletionCatalog() = default;
    virtual SQLFlavor flavor() const = 0;
    virtual bool hasSchemas() const = 0;
    virtual std::vector<std::string> schemas() const = 0;
    virtual std::optional<std::string> currentSchema() const = 0;
    virtual std::optional<std::vector<DBObject>> completionObjects(const std::optional<std::string> &schema) = 0;
    virtual std::optional<DBObjectRef> resolveTable(const TableReference &reference) = 0;
    virtual std::optional<std::vector<ColumnInfo>> completionColumns(const DBObjectRef &table) = 0;
    // A count that moves whenever any answer above may have changed (a load finished, a schema
    // chosen, objects read again), so that a reader may keep what it built from the last answers
    // while it stands still. Absent: it cannot tell, and every request reads the answers again.
    virtual std::optional<std::uint64_t> generation() const { return std::nullopt; }
};

// A catalogue held in memory: the schemas, the objects of each loaded schema and the columns of
// each loaded table.
struct CompletionCatalogue {
    SQLFlavor flavor = SQLFlavor::postgresql;
    bool hasSchemas = false;
    std::vector<std::string> schemas;
    std::optional<std::string> currentSchema;
    std::map<std::string, std::vector<DBObject>> objects;   // by schema ("" without schemas)
    std::map<std::string, std::vector<ColumnInfo>> columns; // by lower-cased "schema.table"

    static std::string columnsKey(const DBObjectRef &table);
};

// Reads the objects of a schema (absent: the session's default one) and the columns of its tables
// and views from a session. Blocking: runs off the GUI thread.
Result<CompletionCatalogue, std::string>
readCompletionCatalogue(SQLSession &session, const std::optional<std::string> &schema = std::nullopt);

class MemoryCompletionCatalog final : public CompletionCatalog {
public:
    explicit MemoryCompletionCatalog(CompletionCatalogue catalogue) : m_catalogue(std::move(catalogue)) {}

    SQLFlavor flavor() const override { return m_catalogue.flavor; }
    bool hasSchemas() const override { return m_catalogue.hasSchemas; }
    std::vector<std::string> schemas() const override { return m_catalogue.schemas; }
    std::optional<std::string> currentSchema() const override { return m_catalogue.currentSchema; }
    std::optional<std::vector<DBObject>> completionObjects(const std::optional<std::string> &schema) override;
    std::optional<DBObjectRef> resolveTable(const TableReference &reference) override;
    std::optional<std::vector<ColumnInfo>> completionColumns(const DBObjectRef &table) override;
    // Its answers never change.
    std::optional<std::uint64_t> generation() const override { return 0; }

private:
    const std::vector<DBObject> *objectsOf(const std::optional<std::string> &schema) const;

    CompletionCatalogue m_catalogue;
};

class SQLCompleter {
public:
    explicit SQLCompleter(CompletionCatalog &catalog) : m_catalog(catalog) {}

    SQLFlavor flavor() const { return m_catalog.flavor(); }
    // At most 100 candidates in display order.
    std::vector<CompletionCandidate> candidates(const CompletionContext &context) const { return ranked(context); }
    // The same, held by the completer until its next request.
    const std::vector<CompletionCandidate> &ranked(const CompletionContext &context) const;
    // The name bare when the flavour reads it back unchanged and it is no keyword, else quoted.
    std::u16string insertionName(std::u16string_view name, const CompletionContext &context) const;

    static constexpr std::size_t limit = 100;

private:
    // What the candidates before ranking depend on besides the catalogue's answers.
    struct PoolKey {
        std::uint64_t generation = 0;
        SQLFlavor flavor = SQLFlavor::postgresql;
        CompletionContext::Expectation expectation;
        std::vector<std::u16string> cteNames;
        bool isQuoted = false;
        bool lowersWords = false; // keywords and functions offered in lower case

        bool operator==(const PoolKey &) const = default;
    };
    std::vector<CompletionCandidate> gather(const CompletionContext &context,
                                            std::unordered_set<CompletionCandidate::Kind> &preferred) const;

    CompletionCatalog &m_catalog;
    // The collation keys of the labels shown so far: each keystroke ranks mostly the same names.
    mutable CompletionRanker::SortKeys m_sortKeys;
    // The candidates of the last request, ready for ranking: while the catalogue stands still and
    // the caret stays in the same kind of place, a keystroke only ranks them against its word.
    mutable std::optional<PoolKey> m_poolKey;
    mutable CompletionRanker::Pool m_pool;
};

} // namespace pelmar::app
