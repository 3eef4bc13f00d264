// MySQLSession's catalogue: databases, the objects of a database, table structures and row
// estimates, read from information_schema and SHOW statements.
#include "drivers/mysql/mysql_session.h"

#include <map>

namespace pelmar {

namespace {

// A place past the row's end and an SQL NULL both come back as none, so callers need no length
// check of their own.
std::optional<std::string> cell(const MySQLSession::CatalogRow &row, std::size_t i)
{
    return i < row.size() ? row[i] : std::nullopt;
}

std::string cellOrEmpty(const MySQLSession::CatalogRow &row, std::size_t i)
{
    return cell(row, i).value_or("");
}

// Reads a whole number with an optional sign; none for an empty text, a lone sign, another
// character or a value beyond INT64_MAX. "-12" gives -12.
std::optional<std::int64_t> decimal(const std::optional<std::string> &text)
{
    if (!text || text->empty())
        return std::nullopt;
    std::size_t i = (*text)[0] == '+' || (*text)[0] == '-' ? 1 : 0;
    if (i == text->size())
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < text->size(); ++i) {
        const char c = (*text)[i];
        // Tested before the multiplication, so the signed value cannot overflow: at
        // 922337203685477580 a further 7 still fits and an 8 is refused. The digits are gathered
        // as a positive number, which leaves the smallest int64 out as well.
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return (*text)[0] == '-' ? -value : value;
}

// For columns where an empty text means the same as NULL, namely that there is nothing to show.
std::optional<std::string> nonEmptyCell(const MySQLSession::CatalogRow &row, std::size_t i)
{
    if (i < row.size() && row[i] && !row[i]->empty())
        return *row[i];
    return std::nullopt;
}

// What a column's definition holds beyond ColumnInfo's own fields. EXTRA lists its words apart by
// spaces on MySQL ("DEFAULT_GENERATED on update CURRENT_TIMESTAMP") and also by commas on MariaDB
// ("on update current_timestamp(), INVISIBLE"); MariaDB's older servers call STORED PERSISTENT.
// MariaDB has no DEFAULT_GENERATED: its COLUMN_DEFAULT already writes an expression as DDL does.
ColumnAttributes columnAttributes(const MySQLSession::CatalogRow &row, const std::string &extra)
{
    // Finds `word` only where a space, a comma or an end of the text bounds it on both sides, and
    // searches on after a hit inside a longer word. The word may hold a space itself, as "STORED
    // GENERATED" does.
    const auto hasWord = [&](std::string_view word) {
        for (std::size_t at = extra.find(word); at != std::string::npos; at = extra.find(word, at + 1)) {
            const std::size_t end = at + word.size();
            const bool starts = at == 0 || extra[at - 1] == ' ' || extra[at - 1] == ',';
            const bool ends = end == extra.size() || extra[end] == ' ' || extra[end] == ',';
            if (starts && ends)
                return true;
        }
        return false;
    };
    ColumnAttributes attributes;
    // The places count in the row without its leading TABLE_NAME: COLUMN_NAME is 0, EXTRA 5,
    // CHARACTER_SET_NAME 8, COLLATION_NAME 9 and GENERATION_EXPRESSION 10. They follow the SELECT
    // in structuresIn and must change with it.
    attributes.characterSet = nonEmptyCell(row, 8);
    attributes.collation = nonEmptyCell(row, 9);
    attributes.generationExpression = nonEmptyCell(row, 10);
    attributes.isStoredGenerated =
        attributes.generationExpression && (hasWord("STORED GENERATED") || hasWord("PERSISTENT"));
    attributes.isDefaultExpression = hasWord("DEFAULT_GENERATED");
    attributes.isInvisible = hasWord("INVISIBLE");
    static constexpr std::string_view onUpdate = "on update ";
    if (const std::size_t at = extra.find(onUpdate); at != std::string::npos) {
        // The expression is CURRENT_TIMESTAMP with an optional precision: one word.
        const std::size_t start = at + onUpdate.size();
        // The comma ends the word too: "on update current_timestamp(), INVISIBLE" gives
        // "current_timestamp()".
        const std::size_t end = extra.find_first_of(" ,", start);
        if (std::string expression = extra.substr(start, end == std::string::npos ? std::string::npos : end - start);
            !expression.empty())
            attributes.onUpdate = std::move(expression);
    }
    return attributes;
}

} // namespace

SessionResult<std::vector<std::string>> MySQLSession::databases()
{
    // Each public method here takes the mutex for its whole run, so its statements do not mix with
    // another thread's on the one connection. schemaFor and structuresIn take no lock and count on
    // the caller holding it.
    std::lock_guard lock(m_operationMutex);
    auto found = rows("SHOW DATABASES");
    if (!found)
        return unexpected(std::move(found).error());
    std::vector<std::string> names;
    for (const CatalogRow &row : *found)
        if (auto name = cell(row, 0))
            names.push_back(std::move(*name));
    return names;
}

// A MySQL database is its own schema, so the list holds the current database, or nothing while
// none is chosen. No statement is sent.
SessionResult<std::vector<std::string>> MySQLSession::schemas()
{
    std::lock_guard lock(m_operationMutex);
    if (m_database.empty())
        return std::vector<std::string>{};
    return std::vector<std::string>{m_database};
}

std::optional<std::string> MySQLSession::defaultSchema()
{
    std::lock_guard lock(m_operationMutex);
    if (m_database.empty())
        return std::nullopt;
    return m_database;
}

// Reads m_database without locking: call it with m_operationMutex held.
std::string MySQLSession::schemaFor(const DBObjectRef &ref) const
{
    return ref.schema.value_or(m_database);
}

// Gathers tables, views and sequences, then routines, triggers and events, each group sorted by
// name. Only a failure of the first query fails the call; without a schema and a current database
// the list is empty.
SessionResult<std::vector<DBObject>> MySQLSession::objects(const std::optional<std::string> &schema)
{
    std::lock_guard lock(m_operationMutex);
    const std::string name = schema.value_or(m_database);
    if (name.empty())
        return std::vector<DBObject>{};
    // The name is joined into the statement's text, so it has to be quoted as a literal for each
    // of the queries below.
    const std::string quoted = dialect().quoteLiteral(name);
    std::vector<DBObject> objects;

    auto tables = rows(
        "SELECT TABLE_NAME, TABLE_TYPE, TABLE_COMMENT FROM information_schema.TABLES\nWHERE TABLE_SCHEMA = " + quoted +
        " ORDER BY TABLE_NAME");
    if (!tables)
        return unexpected(std::move(tables).error());
    for (const CatalogRow &row : *tables) {
        auto table = cell(row, 0);
        if (!table)
            continue;
        // An absent type compares unequal to each of the texts below, so such a row stays a table,
        // as does any type not named here.
        const auto type = cell(row, 1);
        DBObjectKind kind = DBObjectKind::table;
        if (type == "VIEW" || type == "SYSTEM VIEW")
            kind = DBObjectKind::view;
        else if (type == "SEQUENCE")
            kind = DBObjectKind::sequence;
        auto comment = cell(row, 2);
        // information_schema puts the word VIEW in the comment column of a view, which is no
        // comment of a user.
        if (comment && (comment->empty() || *comment == "VIEW"))
            comment.reset();
        objects.push_back({{name, std::move(*table), kind}, std::move(comment)});
    }

    // The later lists are extras: a server that refuses one still shows the tables.
    if (auto routines = rows("SELECT ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_COMMENT FROM information_schema.ROUTINES\n"
                             "WHERE ROUTINE_SCHEMA = " +
                             quoted + " ORDER BY ROUTINE_NAME"))
        for (const CatalogRow &row : *routines) {
            auto routine = cell(row, 0);
            if (!routine)
                continue;
            // Whatever is not a PROCEDURE is listed as a function.
            const DBObjectKind kind = cell(row, 1) == "PROCEDURE" ? DBObjectKind::procedure : DBObjectKind::function;
            auto comment = cell(row, 2);
            if (comment && comment->empty())
                comment.reset();
            objects.push_back({{name, std::move(*routine), kind}, std::move(comment)});
        }
    const std::pair<const char *, DBObjectKind> simple[] = {
        {"SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ", DBObjectKind::trigger},
        {"SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = ", DBObjectKind::event},
    };
    // Both queries have one column, so ORDER BY 1 sorts by name whatever that column is called.
    for (const auto &[prefix, kind] : simple)
        if (auto found = rows(prefix + quoted + " ORDER BY 1"))
            for (const CatalogRow &row : *found)
                if (auto object = cell(row, 0))
                    objects.push_back({{name, std::move(*object), kind}, std::nullopt});
    return objects;
}

// Reads one table through structuresIn. A kind without columns gives an empty structure without a
// query, and so does a table that is not found, where structures leaves the entry absent.
SessionResult<TableStructure> MySQLSession::structure(const DBObjectRef &ref)
{
    std::lock_guard lock(m_operationMutex);
    if (!isTableLike(ref.kind))
        return TableStructure{};
    auto found = structuresIn(schemaFor(ref), {ref.name});
    if (!found)
        return unexpected(std::move(found).error());
    // Looked up by the name as stored: a reference written in another case can match rows on the
    // server and still find nothing here.
    const auto structure = found->find(ref.name);
    return structure == found->end() ? TableStructure{} : std::move(structure->second);
}

// The answer has one entry for each reference, in the same order. An entry stays absent when its
// table was not found, and an error in one schema fails the whole call.
SessionResult<std::vector<std::optional<TableStructure>>>
MySQLSession::structures(const std::vector<DBObjectRef> &refs)
{
    std::lock_guard lock(m_operationMutex);
    std::vector<std::optional<TableStructure>> out(refs.size());
    // What the single read answers for an object that has no columns of its own.
    for (std::size_t i = 0; i < refs.size(); ++i)
        if (!isTableLike(refs[i].kind))
            out[i] = TableStructure{};
    // One round of three queries for each schema the references name (the designer's one).
    std::map<std::string, std::vector<std::string>> bySchema;
    // Grouping by schema keeps the number of queries independent of the number of tables: ten
    // tables of one schema take three queries, not thirty.
    for (const DBObjectRef &ref : refs)
        if (isTableLike(ref.kind))
            bySchema[schemaFor(ref)].push_back(ref.name);
    for (const auto &[schema, names] : bySchema) {
        // The found structure is copied into the answer and not moved, since the same table may be
        // referred to twice.
        auto found = structuresIn(schema, names);
        if (!found)
            return unexpected(std::move(found).error());
        // A table every row of which is gone has no columns left: it was dropped meanwhile.
        for (std::size_t i = 0; i < refs.size(); ++i)
            if (isTableLike(refs[i].kind) && schemaFor(refs[i]) == schema)
                if (const auto structure = found->find(refs[i].name); structure != found->end())
                    out[i] = structure->second;
    }
    return out;
}

// Reads columns, indexes and foreign keys of the named tables in three queries and puts them
// together by table. `names` must not be empty, because "IN ()" is no valid SQL; both callers pass
// at least one. The caller holds m_operationMutex.
SessionResult<std::map<std::string, TableStructure>>
MySQLSession::structuresIn(const std::string &schema, const std::vector<std::string> &names)
{
    // Only the rows of COLUMNS create entries. A table that shows up in the later queries alone,
    // say one created in between, is passed over.
    std::map<std::string, TableStructure> byName;
    const SQLDialect quoting = dialect();
    const std::string schemaLiteral = quoting.quoteLiteral(schema);
    std::string list;
    for (const std::string &name : names)
        list += (list.empty() ? "" : ", ") + quoting.quoteLiteral(name);
    const std::string where = "TABLE_SCHEMA = " + schemaLiteral + " AND TABLE_NAME IN (" + list + ")";
    // Every row starts with its table's name as stored; the catalogue compares names without
    // regard to case, so rows are told apart by that exact name.
    auto split = [](const CatalogRow &row) { return CatalogRow(row.begin() + (row.empty() ? 0 : 1), row.end()); };
    auto columns = rows("SELECT TABLE_NAME, COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY, EXTRA, "
                        "COLUMN_COMMENT, ORDINAL_POSITION, CHARACTER_SET_NAME, COLLATION_NAME, "
                        "GENERATION_EXPRESSION\nFROM information_schema.COLUMNS WHERE " +
                        where + "\nORDER BY TABLE_NAME, ORDINAL_POSITION");
    if (!columns)
        return unexpected(std::move(columns).error());
    for (const CatalogRow &whole : *columns) {
        // The first row of a table creates its entry; the ORDER BY then brings its columns in
        // their order of definition.
        TableStructure &structure = byName[cellOrEmpty(whole, 0)];
        // From here on the places count without the table's name: 0 is COLUMN_NAME and 7 is
        // ORDINAL_POSITION.
        const CatalogRow row = split(whole);
        ColumnInfo column;
        column.name = cellOrEmpty(row, 0);
        column.dataType = cellOrEmpty(row, 1);
        column.isNullable = cell(row, 2) == "YES";
        column.defaultValue = cell(row, 3);
        if (column.defaultValue == "NULL")
            column.defaultValue.reset();
        column.isPrimaryKey = cell(row, 4) == "PRI";
        const std::string extra = cellOrEmpty(row, 5);
        // Looked for anywhere in EXTRA, since other words may stand beside it.
        column.isAutoIncrement = extra.find("auto_increment") != std::string::npos;
        column.comment = cell(row, 6);
        if (column.comment && column.comment->empty())
            column.comment.reset();
        column.ordinal = decimal(cell(row, 7)).value_or(0);
        column.attributes = columnAttributes(row, extra);
        structure.columns.push_back(std::move(column));
    }

    // One row per index column, in order: a name holding ", " stays one name.
    auto indexes = rows("SELECT TABLE_NAME, INDEX_NAME, NON_UNIQUE, INDEX_TYPE, COLUMN_NAME, SUB_PART, COLLATION\n"
                        "FROM information_schema.STATISTICS "
                        "WHERE " +
                        where + "\nORDER BY TABLE_NAME, INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX");
    if (!indexes)
        return unexpected(std::move(indexes).error());
    // The parts of each index as its definition writes them, and whether one of them says more
    // than a column's name: a prefix length, DESC, an expression (no column), another kind.
    std::map<std::pair<TableStructure *, std::size_t>, std::pair<std::vector<std::string>, bool>> parts;
    for (const CatalogRow &whole : *indexes) {
        const auto owner = byName.find(cellOrEmpty(whole, 0));
        if (owner == byName.end())
            continue;
        TableStructure &structure = owner->second;
        const CatalogRow row = split(whole);
        // A new name opens a new index; further rows with the same name add their column to it.
        if (structure.indexes.empty() || structure.indexes.back().name != cellOrEmpty(row, 0)) {
            IndexInfo index;
            index.name = cellOrEmpty(row, 0);
            // The catalogue gives NON_UNIQUE, so "0" is what marks a unique index.
            index.isUnique = cell(row, 1) == "0";
            index.method = cell(row, 2);
            index.isPrimary = index.name == "PRIMARY";
            structure.indexes.push_back(std::move(index));
        }
        // A new entry starts with an empty list and false, so the flag may be read before it is
        // first set.
        auto &[written, telling] = parts[{&structure, structure.indexes.size() - 1}];
        // cell returns a new value; binding it to a const reference keeps it alive to the end of
        // the loop's body.
        const auto &column = cell(row, 3);
        std::string part = column ? quoting.quoteIdentifier(*column) : std::string("(espressione)");
        if (const auto &prefix = cell(row, 4))
            part += "(" + *prefix + ")";
        if (cell(row, 5) == "D")
            part += " DESC";
        // One telling part marks the whole index and the mark stays, even when the parts after it
        // are plain columns.
        telling = telling || !column || cell(row, 4) || cell(row, 5) == "D";
        written.push_back(std::move(part));
        // An expression has no column name, so `columns` can be shorter than the list of written
        // parts.
        if (column)
            structure.indexes.back().columns.push_back(*column);
    }
    // Runs after all rows are in, as the definition needs every part. An index on a(10) and b
    // descending becomes KEY `i` (`a`(10),`b` DESC).
    for (auto &[place, index] : parts) {
        IndexInfo &info = place.first->indexes[place.second];
        const std::string kind = info.method.value_or("BTREE");
        // The primary key and a plain BTREE index get no definition: their name, columns and
        // uniqueness already say all there is.
        if (info.isPrimary || (!index.second && kind == "BTREE"))
            continue;
        std::string list;
        for (const std::string &part : index.first)
            list += (list.empty() ? "" : ",") + part; // as SHOW CREATE TABLE writes it
        // FULLTEXT and SPATIAL come first because they take the place of UNIQUE in the syntax.
        const std::string words = kind == "FULLTEXT" || kind == "SPATIAL" ? kind + " KEY "
                                  : info.isUnique                          ? std::string("UNIQUE KEY ")
                                                                           : std::string("KEY ");
        info.definition = words + quoting.quoteIdentifier(info.name) + " (" + list + ")" +
                          (kind == "HASH" ? " USING HASH" : "");
    }

    // KEY_COLUMN_USAGE has the column pairs and REFERENTIAL_CONSTRAINTS the rules. Both have a
    // TABLE_NAME, so the condition is written again with the alias k; the shared `where` would be
    // ambiguous. Asking for a referenced table leaves out primary and unique keys, and
    // ORDINAL_POSITION keeps the columns of a composite key in order.
    auto keys = rows("SELECT k.TABLE_NAME, k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_SCHEMA, k.REFERENCED_TABLE_NAME,\n"
                     "       k.REFERENCED_COLUMN_NAME, r.UPDATE_RULE, r.DELETE_RULE\n"
                     "FROM information_schema.KEY_COLUMN_USAGE k\n"
                     "JOIN information_schema.REFERENTIAL_CONSTRAINTS r\n"
                     "  ON r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND "
                     "r.TABLE_NAME = k.TABLE_NAME\n"
                     "WHERE k.TABLE_SCHEMA = " +
                     schemaLiteral + " AND k.TABLE_NAME IN (" + list + ")" +
                     " AND k.REFERENCED_TABLE_NAME IS NOT NULL\n"
                     "ORDER BY k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION");
    if (!keys)
        return unexpected(std::move(keys).error());
    for (const CatalogRow &whole : *keys) {
        const auto owner = byName.find(cellOrEmpty(whole, 0));
        if (owner == byName.end())
            continue;
        TableStructure &structure = owner->second;
        const CatalogRow row = split(whole);
        // As with the indexes, rows of one key are adjacent and a new name opens the next key.
        if (structure.foreignKeys.empty() || structure.foreignKeys.back().name != cellOrEmpty(row, 0)) {
            ForeignKeyInfo key;
            key.name = cellOrEmpty(row, 0);
            key.referencedSchema = cell(row, 2);
            key.referencedTable = cellOrEmpty(row, 3);
            key.onUpdate = cell(row, 5);
            key.onDelete = cell(row, 6);
            structure.foreignKeys.push_back(std::move(key));
        }
        // Both lists grow by one entry per row, so the same place in each makes a pair: columns[1]
        // refers to referencedColumns[1].
        structure.foreignKeys.back().columns.push_back(cellOrEmpty(row, 1));
        structure.foreignKeys.back().referencedColumns.push_back(cellOrEmpty(row, 4));
    }
    return byName;
}

// The server's estimate from TABLES, not a count of the rows. None for anything but a plain table,
// and also when the query fails, finds no row or returns NULL.
std::optional<std::int64_t> MySQLSession::estimatedRowCount(const DBObjectRef &ref)
{
    std::lock_guard lock(m_operationMutex);
    if (ref.kind != DBObjectKind::table)
        return std::nullopt;
    const SQLDialect quoting = dialect();
    auto found = rows("SELECT TABLE_ROWS FROM information_schema.TABLES\nWHERE TABLE_SCHEMA = " +
                      quoting.quoteLiteral(schemaFor(ref)) + " AND TABLE_NAME = " + quoting.quoteLiteral(ref.name));
    if (!found || found->empty())
        return std::nullopt;
    return decimal(cell(found->front(), 0));
}

} // namespace pelmar
