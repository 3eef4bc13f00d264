// SQLiteCatalog: the catalogue of every engine that speaks SQLite (the local session, libSQL,
// Cloudflare D1). It reads sqlite_master and the pragma table functions through a query runner
// it is handed and holds no connection: the statements and the reading of their rows are written
// once here, and each engine supplies its own runner.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/query/db_object.h"
#include "core/query/table_structure.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {

// A reply as a catalogue reads it: rows of optional texts in column order, NULL absent.
using CatalogRow = std::vector<std::optional<std::string>>;
using CatalogRows = std::vector<CatalogRow>;

// Runs one SQL text with no row cap. The runner's failure ends the catalogue operation unchanged.
template <typename E> using CatalogQueryRunner = std::function<Result<CatalogRows, E>(const std::string &sql)>;

class SQLiteCatalog {
public:
    // The dialect quotes object names as string literals inside the catalogue's statements.
    SQLiteCatalog(std::string name, bool hidesServiceTables, SQLDialect dialect = SQLDialect(SQLFlavor::sqlite))
        : m_name(std::move(name)), m_hidesServiceTables(hidesServiceTables), m_dialect(dialect)
    {
    }

    const std::string &name() const { return m_name; }
    bool hidesServiceTables() const { return m_hidesServiceTables; }
    const SQLDialect &dialect() const { return m_dialect; }

    static constexpr bool hasSchemas = false;
    std::vector<std::string> databases() const { return {m_name}; }
    std::vector<std::string> schemas() const { return {"main"}; }
    std::string defaultSchema() const { return "main"; }

    // Tables, views and triggers, by name; the library's own tables (and with hidesServiceTables
    // those of libSQL and D1) left out.
    template <typename E> Result<std::vector<DBObject>, E> objects(const CatalogQueryRunner<E> &run) const;
    // Columns, indexes and foreign keys of a table or view; nothing is sent for other kinds.
    template <typename E>
    Result<TableStructure, E> structure(const CatalogQueryRunner<E> &run, const std::string &name,
                                        DBObjectKind kind) const;
    // The stored CREATE statements: the object's own, then for a table those of its indexes and
    // triggers, each ended with ";" and separated by an empty line.
    template <typename E>
    Result<std::string, E> definition(const CatalogQueryRunner<E> &run, const std::string &name,
                                      DBObjectKind kind) const;

    // The statements and the reading of their rows.
    std::string objectsStatement() const;
    static std::vector<DBObject> objectsFromRows(const CatalogRows &rows);
    std::string columnsStatement(const std::string &name) const;
    std::string indexesStatement(const std::string &name) const;
    std::string foreignKeysStatement(const std::string &name) const;
    static TableStructure structureFromRows(const CatalogRows &columns, const CatalogRows &indexes,
                                            const CatalogRows &foreignKeys);
    std::string ownDefinitionStatement(const std::string &name) const;
    std::string tableCompanionsStatement(const std::string &name) const;
    static std::string definitionFromRows(const CatalogRows &own, const CatalogRows &companions);

private:
    std::string m_name;
    bool m_hidesServiceTables = false;
    SQLDialect m_dialect;
};

template <typename E> Result<std::vector<DBObject>, E> SQLiteCatalog::objects(const CatalogQueryRunner<E> &run) const
{
    auto rows = run(objectsStatement());
    if (!rows)
        return unexpected(std::move(rows).error());
    return objectsFromRows(*rows);
}

template <typename E>
Result<TableStructure, E> SQLiteCatalog::structure(const CatalogQueryRunner<E> &run, const std::string &name,
                                                   DBObjectKind kind) const
{
    if (!isTableLike(kind))
        return TableStructure{};
    auto columns = run(columnsStatement(name));
    if (!columns)
        return unexpected(std::move(columns).error());
    auto indexes = run(indexesStatement(name));
    if (!indexes)
        return unexpected(std::move(indexes).error());
    auto foreignKeys = run(foreignKeysStatement(name));
    if (!foreignKeys)
        return unexpected(std::move(foreignKeys).error());
    return structureFromRows(*columns, *indexes, *foreignKeys);
}

template <typename E>
Result<std::string, E> SQLiteCatalog::definition(const CatalogQueryRunner<E> &run, const std::string &name,
                                                 DBObjectKind kind) const
{
    auto own = run(ownDefinitionStatement(name));
    if (!own)
        return unexpected(std::move(own).error());
    CatalogRows companions;
    if (kind == DBObjectKind::table) {
        auto rows = run(tableCompanionsStatement(name));
        if (!rows)
            return unexpected(std::move(rows).error());
        companions = std::move(rows).value();
    }
    return definitionFromRows(*own, companions);
}

} // namespace pelmar
