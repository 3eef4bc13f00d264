// Readying SQLite rebuild plans for the table as stored: refusal of what a design cannot carry,
// triggers created again, legacy_alter_table around the rename.
#include "core/ddl/sqlite_rebuild.h"

#include <algorithm>

#include "core/base/unicode.h"
#include "core/ddl/ddl_generator.h"
#include "core/ddl/ddl_text.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar {

namespace {

using sqltext::equalsUpper;

std::vector<SQLToken> significantTokens(const std::string &sql)
{
    std::vector<SQLToken> tokens = SQLLexer{SQLFlavor::sqlite}.tokenize(toUTF16(sql));
    std::erase_if(tokens, [](const SQLToken &token) { return !token.isSignificant(); });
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

// A stored CREATE TRIGGER or CREATE INDEX text with the table it is ON renamed; unchanged when
// that clause is not found.
std::string retargeted(const std::string &sql, std::string_view objectWord, const std::string &quotedName)
{
    const std::u16string text = toUTF16(sql);
    std::vector<SQLToken> tokens = SQLLexer{SQLFlavor::sqlite}.tokenize(text);
    std::erase_if(tokens, [](const SQLToken &token) { return !token.isSignificant(); });
    bool sawTrigger = false;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (isWord(tokens[i], objectWord))
            sawTrigger = true;
        if (!sawTrigger || !isWord(tokens[i], "ON"))
            continue;
        std::size_t nameIndex = i + 1;
        if (nameIndex + 2 < tokens.size() && isPunctuation(tokens[nameIndex + 1], u'.'))
            nameIndex += 2; // schema.name: keep the schema
        const UTF16Range range = tokens[nameIndex].range;
        return toUTF8(text.substr(0, range.location)) + quotedName + toUTF8(text.substr(range.location + range.length));
    }
    return sql;
}

} // namespace

bool SQLiteRebuild::isRebuild(const DDLPlan &plan)
{
    return std::find(plan.before.begin(), plan.before.end(), foreignKeysOff) != plan.before.end();
}

std::string SQLiteRebuild::storedTableQuery(const DBObjectRef &table, const SQLDialect &dialect)
{
    std::string master = "sqlite_master";
    if (table.schema && !table.schema->empty() && *table.schema != "main")
        master = dialect.quoteIdentifier(*table.schema) + ".sqlite_master";
    return "SELECT type, name, sql FROM " + master + " WHERE tbl_name = " + dialect.quoteLiteral(table.name) +
           " COLLATE NOCASE AND type IN ('table', 'index', 'trigger') AND sql IS NOT NULL ORDER BY type = 'table' "
           "DESC, rowid";
}

void SQLiteStoredTable::add(const std::string &type, const std::string &name, const std::string &sql)
{
    if (type == "table")
        tableSQL = sql;
    else if (type == "index")
        indexSQL.emplace_back(name, sql);
    else if (type == "trigger")
        triggerSQL.push_back(sql);
}

std::vector<std::string> SQLiteRebuild::unsupportedFeatures(const std::string &tableSQL)
{
    const std::vector<SQLToken> tokens = significantTokens(tableSQL);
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
            if (isWord(token, "CHECK"))
                addOnce(features, "vincoli CHECK");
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

Result<DDLPlan, DDLProblem> SQLiteRebuild::prepare(const DDLPlan &plan, const TableDesign &from, const TableDesign &to,
                                                   const SQLiteStoredTable &stored, const SQLDialect &dialect)
{
    const bool rebuild = isRebuild(plan);
    const std::vector<TableDesign::Index> changed = DDLGenerator::changes(from, to).addedIndexes;
    // A rebuild creates every index again: those the edit left alone from their stored text, the
    // others from the design.
    std::vector<std::pair<const TableDesign::Index *, const std::string *>> restored;
    std::vector<const TableDesign::Index *> designed;
    for (const TableDesign::Index &index : rebuild ? to.indexes : changed) {
        const bool untouched =
            rebuild && index.originalName && index.name == *index.originalName &&
            std::none_of(changed.begin(), changed.end(), [&](const auto &c) { return c.id == index.id; });
        auto storedIndex = std::find_if(stored.indexSQL.begin(), stored.indexSQL.end(), [&](const auto &entry) {
            return untouched && entry.first == *index.originalName;
        });
        if (storedIndex != stored.indexSQL.end())
            restored.emplace_back(&index, &storedIndex->second);
        else
            designed.push_back(&index);
    }
    // SQLite takes a double-quoted name that matches no column for a string, so an index over a
    // column the table does not have would silently index a constant.
    for (const TableDesign::Index *index : designed)
        for (const std::string &name : index->columns)
            if (std::none_of(to.columns.begin(), to.columns.end(), [&](const TableDesign::Column &column) {
                    return ddltext::lowered(column.name) == ddltext::lowered(name);
                }))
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

    DDLPlan ready = plan;
    const DDLGenerator generator(dialect);
    const std::string quotedName = dialect.quoteIdentifier(to.name);
    auto onNewName = [&](const std::string &sql, std::string_view objectWord) {
        return from.name == to.name ? sql : retargeted(sql, objectWord, quotedName);
    };
    for (const auto &[index, sql] : restored)
        std::replace(ready.statements.begin(), ready.statements.end(), generator.createIndexStatement(*index, to.ref()),
                     onNewName(*sql, "INDEX"));
    ready.before.push_back(std::string(legacyAlterOn));
    ready.after.insert(ready.after.begin(), std::string(legacyAlterOff));
    // DROP TABLE took the triggers along; they come back on the table under its new name.
    auto check = std::find(ready.statements.begin(), ready.statements.end(), foreignKeyCheck);
    std::vector<std::string> triggers;
    for (const std::string &sql : stored.triggerSQL)
        triggers.push_back(onNewName(sql, "TRIGGER"));
    ready.statements.insert(check, triggers.begin(), triggers.end());
    return ready;
}

} // namespace pelmar
