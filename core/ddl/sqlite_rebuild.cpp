// Readying SQLite rebuild plans for the table as stored: refusal of what a design cannot carry,
// the table rebuilt under its stored names and renamed afterwards, its counter carried over.
#include "core/ddl/sqlite_rebuild.h"

#include <algorithm>

#include "core/base/unicode.h"
#include "core/ddl/ddl_generator.h"
#include "core/ddl/ddl_text.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar {

namespace {

using sqltext::equalsUpper;

SQLTokens significantTokens(const std::string &sql)
{
    SQLTokens tokens = SQLLexer{SQLFlavor::sqlite}.tokenize(toUTF16(sql));
    tokens.eraseIf([](const SQLToken &token) { return !token.isSignificant(); });
    return tokens;
}

bool isPunctuation(const SQLToken &token, char16_t c)
{
    return token.kind == SQLToken::Kind::punctuation && token.text.size() == 1 && token.text[0] == c;
}

bool isWord(const SQLToken &token, std::string_view upper)
{
    return token.kind == SQLToken::Kind::word && equalsUpper(token.text, upper);
}

void addOnce(std::vector<std::string> &list, const std::string &item)
{
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

bool sameName(std::string_view a, std::string_view b)
{
    return ddltext::lowered(a) == ddltext::lowered(b);
}

// Whether the text names `name` as an identifier (a word or a quoted name).
bool namesIdentifier(const SQLTokens &tokens, const std::string &name)
{
    return std::any_of(tokens.begin(), tokens.end(), [&](const SQLToken &token) {
        const std::optional<std::u16string> identifier = token.identifier();
        return identifier && sameName(toUTF8(*identifier), name);
    });
}

// Whether the PRIMARY KEY at `primary` is written DESC: on a column, INTEGER PRIMARY KEY DESC is no
// rowid alias by SQLite's rule, and in a key list the order belongs to the key's index; a table
// made again from the design would have neither.
bool descendingPrimaryKey(const SQLTokens &tokens, std::size_t primary)
{
    std::size_t i = primary + 1;
    if (i >= tokens.size() || !isWord(tokens[i], "KEY"))
        return false;
    ++i;
    if (i < tokens.size() && isWord(tokens[i], "DESC"))
        return true;
    if (i >= tokens.size() || !isPunctuation(tokens[i], u'('))
        return false;
    for (int depth = 0; i < tokens.size(); ++i) {
        if (isPunctuation(tokens[i], u'('))
            ++depth;
        else if (isPunctuation(tokens[i], u')') && --depth == 0)
            return false;
        else if (isWord(tokens[i], "DESC"))
            return true;
    }
    return false;
}

} // namespace

bool SQLiteRebuild::isRebuild(const DDLPlan &plan)
{
    return std::find(plan.before.begin(), plan.before.end(), foreignKeysOff) != plan.before.end();
}

bool SQLiteRebuild::needsStoredTable(const DDLPlan &plan, const TableDesign &from, const TableDesign &to)
{
    if (from.name.empty() || plan.isEmpty())
        return false;
    return isRebuild(plan) ||
           std::any_of(to.indexes.begin(), to.indexes.end(), [](const auto &index) { return index.originalName; });
}

bool SQLiteRebuild::hasCounter(const std::string &tableSQL)
{
    const SQLTokens tokens = significantTokens(tableSQL);
    return std::any_of(tokens.begin(), tokens.end(), [](const SQLToken &token) { return isWord(token, "AUTOINCREMENT"); });
}

std::string SQLiteRebuild::storedTableQuery(const DBObjectRef &table, const SQLDialect &dialect)
{
    std::string master = "sqlite_master";
    if (table.schema && !table.schema->empty() && *table.schema != "main")
        master = dialect.quoteIdentifier(*table.schema) + ".sqlite_master";
    const std::string own = "tbl_name = " + dialect.quoteLiteral(table.name) + " COLLATE NOCASE";
    return "SELECT type, name, sql, " + own + " FROM " + master + " WHERE sql IS NOT NULL AND ((" + own +
           " AND type IN ('table', 'index', 'trigger')) OR type IN ('view', 'trigger')) ORDER BY type = 'table' "
           "AND " +
           own + " DESC, rowid";
}

std::string SQLiteRebuild::foreignKeyCheckOf(const DBObjectRef &table, const SQLDialect &dialect)
{
    const std::string name = dialect.quoteLiteral(table.name);
    std::string source = "pragma_foreign_key_check";
    if (table.schema && !table.schema->empty() && *table.schema != "main")
        source += "(NULL, " + dialect.quoteLiteral(*table.schema) + ")";
    return std::string(foreignKeyCheckOfPrefix) + name + " COLLATE NOCASE FROM " + source;
}

void SQLiteStoredTable::add(const std::string &type, const std::string &name, const std::string &sql, bool own)
{
    if (type == "table" && own)
        tableSQL = sql;
    else if (type == "index" && own)
        indexSQL.emplace_back(name, sql);
    else if (type == "trigger" && own) {
        triggerSQL.push_back(sql);
        triggerNames.push_back(name);
    } else if (type == "view" || type == "trigger")
        dependentSQL.emplace_back(type, name, sql);
}

std::vector<std::string> SQLiteRebuild::unsupportedFeatures(const std::string &tableSQL)
{
    const SQLTokens tokens = significantTokens(tableSQL);
    std::vector<std::string> features;
    int depth = 0;
    bool listClosed = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const SQLToken &token = tokens[i];
        if (isPunctuation(token, u'(')) {
            ++depth;
            continue;
        }
        if (isPunctuation(token, u')')) {
            if (--depth == 0)
                listClosed = true;
            continue;
        }
        if (!listClosed) {
            // Inside the column list these are keywords SQLite does not take as bare names.
            if (isWord(token, "PRIMARY") && descendingPrimaryKey(tokens, i))
                addOnce(features, "chiave primaria in ordine discendente (PRIMARY KEY DESC)");
            else if (isWord(token, "CHECK"))
                addOnce(features, "vincoli CHECK");
            else if (isWord(token, "INITIALLY") && i + 1 < tokens.size() && isWord(tokens[i + 1], "DEFERRED"))
                addOnce(features, "chiavi esterne differite (DEFERRABLE INITIALLY DEFERRED)");
            else if (isWord(token, "ON") && i + 1 < tokens.size() && isWord(tokens[i + 1], "CONFLICT"))
                addOnce(features, "clausole ON CONFLICT");
            else if (isWord(token, "AS") && i + 1 < tokens.size() && isPunctuation(tokens[i + 1], u'('))
                addOnce(features, "colonne generate");
            else if (isWord(token, "COLLATE"))
                addOnce(features, "regole di confronto (COLLATE)");
            continue;
        }
        if (isWord(token, "WITHOUT"))
            addOnce(features, "WITHOUT ROWID");
        else if (isWord(token, "STRICT"))
            addOnce(features, "STRICT");
    }
    return features;
}

bool SQLiteRebuild::isPartialOrExpressionIndex(const std::string &indexSQL)
{
    const SQLTokens tokens = significantTokens(indexSQL);
    auto open = std::find_if(tokens.begin(), tokens.end(), [](const SQLToken &t) { return isPunctuation(t, u'('); });
    if (open == tokens.end())
        return true; // no column list at all: nothing a design could stand for
    // The items of the column list: a name, then COLLATE and a name, then ASC or DESC.
    auto plainItem = [](const std::vector<const SQLToken *> &item) {
        std::size_t i = 0;
        if (i >= item.size() || !item[i]->identifier())
            return false;
        ++i;
        if (i + 1 < item.size() && isWord(*item[i], "COLLATE") && item[i + 1]->identifier())
            i += 2;
        if (i < item.size() && (isWord(*item[i], "ASC") || isWord(*item[i], "DESC")))
            ++i;
        return i == item.size();
    };
    std::vector<const SQLToken *> item;
    auto it = open + 1;
    for (; it != tokens.end(); ++it) {
        if (isPunctuation(*it, u'('))
            return true; // a call or a parenthesised expression
        if (isPunctuation(*it, u')') || isPunctuation(*it, u',')) {
            if (!plainItem(item))
                return true;
            item.clear();
            if (isPunctuation(*it, u')'))
                break;
            continue;
        }
        item.push_back(&*it);
    }
    if (it == tokens.end())
        return true;
    return std::any_of(it + 1, tokens.end(), [](const SQLToken &t) { return isWord(t, "WHERE"); });
}

Result<DDLPlan, DDLProblem> SQLiteRebuild::prepare(const DDLPlan &plan, const TableDesign &from, const TableDesign &to,
                                                   const SQLiteStoredTable &stored, const SQLDialect &dialect)
{
    const bool rebuild = isRebuild(plan);
    const DDLGenerator::Changes diff = DDLGenerator::changes(from, to);
    const std::vector<TableDesign::Index> &changed = diff.addedIndexes;
    // A rebuild creates every index again: those the edit left alone from their stored text, the
    // others from the design.
    std::vector<const std::string *> restored;
    std::vector<const TableDesign::Index *> designed;
    // An index whose columns changed only by following their renames is left alone: the rename
    // of the column rewrites its stored text.
    auto followsRenames = [&](const TableDesign::Index &index) {
        auto old = std::find_if(from.indexes.begin(), from.indexes.end(),
                                [&](const auto &o) { return o.originalName == index.originalName; });
        if (old == from.indexes.end() || old->isUnique != index.isUnique || old->columns.size() != index.columns.size())
            return false;
        for (std::size_t i = 0; i < index.columns.size(); ++i) {
            auto kept = std::find_if(diff.kept.begin(), diff.kept.end(),
                                     [&](const auto &pair) { return pair.first.name == old->columns[i]; });
            if ((kept == diff.kept.end() ? old->columns[i] : kept->second.name) != index.columns[i])
                return false;
        }
        return true;
    };
    const auto lost = DDLGenerator::indexesLostWithColumns(from, to);
    for (const TableDesign::Index &index : rebuild ? to.indexes : changed) {
        // An index over a dropped column goes with it.
        if (index.originalName && std::any_of(lost.begin(), lost.end(), [&](const DDLGenerator::LostIndex &gone) {
                return gone.index == *index.originalName;
            }))
            continue;
        const bool untouched =
            rebuild && index.originalName && index.name == *index.originalName &&
            (std::none_of(changed.begin(), changed.end(), [&](const auto &c) { return c.id == index.id; }) ||
             followsRenames(index));
        auto storedIndex = std::find_if(stored.indexSQL.begin(), stored.indexSQL.end(), [&](const auto &entry) {
            return untouched && entry.first == *index.originalName;
        });
        if (storedIndex != stored.indexSQL.end())
            restored.push_back(&storedIndex->second);
        else
            designed.push_back(&index);
    }
    // A partial index or one on an expression made anew from the design would lose its
    // condition or its expression.
    for (const TableDesign::Index *index : designed) {
        if (!index->originalName)
            continue;
        auto storedIndex = std::find_if(stored.indexSQL.begin(), stored.indexSQL.end(),
                                        [&](const auto &entry) { return sameName(entry.first, *index->originalName); });
        if (storedIndex != stored.indexSQL.end() && isPartialOrExpressionIndex(storedIndex->second))
            return unexpected(DDLProblem{"Un indice della tabella è parziale o su un'espressione: l'editor non sa "
                                         "ricrearlo. Fai questa modifica con l'SQL in una query."});
    }
    // SQLite takes a double-quoted name that matches no column for a string, so an index over a
    // column the table does not have would silently index a constant.
    for (const TableDesign::Index *index : designed)
        for (const std::string &name : index->columns)
            if (std::none_of(to.columns.begin(), to.columns.end(),
                             [&](const TableDesign::Column &column) { return sameName(column.name, name); }))
                return unexpected(DDLProblem{"L'indice «" + index->name + "» usa la colonna «" + name +
                                             "», che la tabella non ha. Nessuna modifica applicata."});
    if (!rebuild)
        return plan;
    const std::vector<std::string> features = unsupportedFeatures(stored.tableSQL);
    if (!features.empty()) {
        std::string list;
        for (std::size_t i = 0; i < features.size(); ++i)
            list += (i == 0 ? "" : ", ") + features[i];
        return unexpected(DDLProblem{"Per questa modifica la tabella «" + from.name +
                                     "» andrebbe ricreata, e si perderebbe ciò che il designer non gestisce: " + list +
                                     ". Nessuna modifica applicata."});
    }
    // A renamed column is renamed by SQLite, which rewrites what names it; a dropped one would
    // leave the views and triggers that use it broken.
    auto refusal = [&](const std::string &type, const std::string &name,
                       const std::string &sql) -> std::optional<DDLProblem> {
        const SQLTokens tokens = significantTokens(sql);
        if (!namesIdentifier(tokens, from.name))
            return std::nullopt;
        for (const TableDesign::Column &column : diff.droppedColumns)
            if (namesIdentifier(tokens, column.name))
                return DDLProblem{std::string(type == "view" ? "La vista «" : "Il trigger «") + name +
                                  "» usa la colonna «" + column.name +
                                  "», che la modifica elimina, e smetterebbe di funzionare. Nessuna modifica "
                                  "applicata."};
        return std::nullopt;
    };
    for (std::size_t i = 0; i < stored.triggerSQL.size(); ++i)
        if (auto problem = refusal("trigger", i < stored.triggerNames.size() ? stored.triggerNames[i] : std::string(),
                                   stored.triggerSQL[i]))
            return unexpected(*problem);
    for (const auto &[type, name, sql] : stored.dependentSQL)
        if (auto problem = refusal(type, name, sql))
            return unexpected(*problem);

    const DDLGenerator generator(dialect);
    const std::string T = dialect.qualifiedName(DBObjectRef{from.schema, from.name, DBObjectKind::table});
    const DBObjectRef work{from.schema, std::string(workPrefix) + from.name, DBObjectKind::table};
    const std::string W = dialect.qualifiedName(work);
    const bool storedCounter = hasCounter(stored.tableSQL);

    // The new table under the stored column names; a new column whose name a kept one still
    // holds waits under a name of its own.
    TableDesign interim = to;
    std::vector<std::pair<std::string, std::string>> renames; // (interim name, final name)
    std::vector<std::pair<std::string, std::string>> copied;  // (interim name, stored name)
    for (std::size_t i = 0; i < interim.columns.size(); ++i) {
        TableDesign::Column &column = interim.columns[i];
        auto kept = std::find_if(diff.kept.begin(), diff.kept.end(),
                                 [&](const auto &pair) { return pair.second.id == column.id; });
        if (kept != diff.kept.end()) {
            column.name = kept->first.name;
            copied.emplace_back(column.name, kept->first.name);
            // SQLite reports every lone INTEGER PRIMARY KEY as auto-increment; the keyword is
            // written only where the stored table has it or the edit asks for it anew.
            if (column.isAutoIncrement && kept->first.isAutoIncrement && !storedCounter)
                column.isAutoIncrement = false;
        } else if (std::any_of(diff.kept.begin(), diff.kept.end(),
                               [&](const auto &pair) { return sameName(pair.first.name, column.name); })) {
            column.name = "pelmar_tmp_" + std::to_string(i);
        }
        if (column.name != to.columns[i].name)
            renames.emplace_back(column.name, to.columns[i].name);
    }
    auto interimName = [&](const std::string &finalName) {
        for (std::size_t i = 0; i < to.columns.size(); ++i)
            if (to.columns[i].name == finalName)
                return interim.columns[i].name;
        for (std::size_t i = 0; i < to.columns.size(); ++i)
            if (sameName(to.columns[i].name, finalName))
                return interim.columns[i].name;
        return finalName;
    };
    for (TableDesign::ForeignKey &key : interim.foreignKeys)
        for (std::string &name : key.columns)
            name = interimName(name);
    const bool keepsCounter = storedCounter &&
                              std::count_if(interim.columns.begin(), interim.columns.end(),
                                            [](const auto &c) { return c.isPrimaryKey; }) == 1 &&
                              std::any_of(interim.columns.begin(), interim.columns.end(),
                                          [](const auto &c) { return c.isPrimaryKey && c.isAutoIncrement; });

    DDLPlan ready;
    ready.isAtomic = true;
    ready.before = plan.before;
    ready.before.push_back(std::string(legacyAlterOn));
    ready.after = plan.after;
    ready.after.insert(ready.after.begin(), std::string(legacyAlterOff));
    std::vector<std::string> &out = ready.statements;
    out.push_back(generator.createTableStatement(interim, work));
    if (!copied.empty()) {
        std::string into;
        std::string source;
        for (const auto &[interimColumn, storedColumn] : copied) {
            into += (into.empty() ? "" : ", ") + dialect.quoteIdentifier(interimColumn);
            source += (source.empty() ? "" : ", ") + dialect.quoteIdentifier(storedColumn);
        }
        // The rows keep their rowids, which an external-content index or anything else may have
        // stored: copied apart from the columns unless the new table's INTEGER PRIMARY KEY is the
        // rowid itself (then that column carries it). Each side names the rowid by a name that no
        // column of its own takes.
        const auto rowidName = [](const std::vector<TableDesign::Column> &columns) -> std::optional<std::string> {
            for (const char *name : {"rowid", "_rowid_", "oid"})
                if (std::none_of(columns.begin(), columns.end(),
                                 [&](const TableDesign::Column &column) { return sameName(column.name, name); }))
                    return std::string(name);
            return std::nullopt;
        };
        const auto keys = std::count_if(interim.columns.begin(), interim.columns.end(),
                                        [](const TableDesign::Column &column) { return column.isPrimaryKey; });
        const bool interimAlias =
            keys == 1 && std::any_of(interim.columns.begin(), interim.columns.end(), [](const TableDesign::Column &c) {
                return c.isPrimaryKey && sameName(c.dataType, "INTEGER");
            });
        const auto newRowid = rowidName(interim.columns), storedRowid = rowidName(from.columns);
        if (!interimAlias && newRowid && storedRowid) {
            into = *newRowid + ", " + into;
            source = *storedRowid + ", " + source;
        }
        out.push_back("INSERT INTO " + W + " (" + into + ") SELECT " + source + " FROM " + T);
    }
    if (keepsCounter) {
        // The counter goes on from where it stood, not from the largest id copied.
        std::string sequence = "sqlite_sequence";
        if (from.schema && !from.schema->empty() && *from.schema != "main")
            sequence = dialect.quoteIdentifier(*from.schema) + ".sqlite_sequence";
        out.push_back("DELETE FROM " + sequence + " WHERE name = " + dialect.quoteLiteral(work.name));
        out.push_back("INSERT INTO " + sequence + " (name, seq) SELECT " + dialect.quoteLiteral(work.name) +
                      ", seq FROM " + sequence + " WHERE name = " + dialect.quoteLiteral(from.name) +
                      " COLLATE NOCASE");
    }
    out.push_back("DROP TABLE " + T);
    out.push_back("ALTER TABLE " + W + " RENAME TO " + dialect.quoteIdentifier(from.name));
    // DROP TABLE took the indexes and triggers along; they come back as stored.
    for (const std::string *sql : restored)
        out.push_back(*sql);
    for (const std::string &sql : stored.triggerSQL)
        out.push_back(sql);
    out.push_back(std::string(legacyAlterOff));
    // A rename onto a name another column still holds (or the same name in another letter case)
    // goes through a name of its own first.
    const bool clashes = std::any_of(renames.begin(), renames.end(), [&](const auto &rename) {
        return std::any_of(interim.columns.begin(), interim.columns.end(),
                           [&](const auto &c) { return sameName(c.name, rename.second); });
    });
    auto renameColumn = [&](const std::string &a, const std::string &b) {
        out.push_back("ALTER TABLE " + T + " RENAME COLUMN " + dialect.quoteIdentifier(a) + " TO " +
                      dialect.quoteIdentifier(b));
    };
    for (std::size_t i = 0; i < renames.size(); ++i)
        renameColumn(renames[i].first, clashes ? "pelmar_tmp_rename_" + std::to_string(i) : renames[i].second);
    if (clashes)
        for (std::size_t i = 0; i < renames.size(); ++i)
            renameColumn("pelmar_tmp_rename_" + std::to_string(i), renames[i].second);
    if (to.name != from.name) {
        if (sameName(to.name, from.name)) {
            out.push_back("ALTER TABLE " + T + " RENAME TO " + dialect.quoteIdentifier(work.name));
            out.push_back("ALTER TABLE " + W + " RENAME TO " + dialect.quoteIdentifier(to.name));
        } else {
            out.push_back("ALTER TABLE " + T + " RENAME TO " + dialect.quoteIdentifier(to.name));
        }
    }
    for (const TableDesign::Index *index : designed)
        out.push_back(generator.createIndexStatement(*index, to.ref()));
    out.push_back(foreignKeyCheckOf(to.ref(), dialect));
    return ready;
}

} // namespace pelmar
