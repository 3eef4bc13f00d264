// The source of the SQL editor's completion list: the catalogue it reads (an interface, so that the
// workspace's own caches can stand behind it) and the completer that turns a completion context
// into ranked candidates with the exact text each one inserts.
#pragma once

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

private:
    const std::vector<DBObject> *objectsOf(const std::optional<std::string> &schema) const;

    CompletionCatalogue m_catalogue;
};

class SQLCompleter {
public:
    explicit SQLCompleter(CompletionCatalog &catalog) : m_catalog(catalog) {}

    SQLFlavor flavor() const { return m_catalog.flavor(); }
    // At most 100 candidates in display order.
    std::vector<CompletionCandidate> candidates(const CompletionContext &context) const;
    // The name bare when the flavour reads it back unchanged and it is no keyword, else quoted.
    std::u16string insertionName(std::u16string_view name, const CompletionContext &context) const;

    static constexpr std::size_t limit = 100;

private:
    CompletionCatalog &m_catalog;
    // The collation keys of the labels shown so far: each keystroke ranks mostly the same names.
    mutable CompletionRanker::SortKeys m_sortKeys;
};

} // namespace pelmar::app
