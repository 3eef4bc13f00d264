// Candidates of the SQL completion list, drawn from the catalogue and the fixed vocabularies.
#include "app/editor/sql_completer.h"

#include <algorithm>

#include "core/base/unicode.h"
#include "core/session/sql_session.h"
#include "core/sqltext/sql_keywords.h"
#include "core/sqltext/sql_lexer.h"

namespace pelmar::app {

namespace {

bool isLower(char16_t c)
{
    return c >= u'a' && c <= u'z';
}
bool isUpper(char16_t c)
{
    return c >= u'A' && c <= u'Z';
}
bool isDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

bool isBareIdentifier(SQLFlavor flavor, std::u16string_view name)
{
    if (name.empty())
        return false;
    switch (flavor) {
    case SQLFlavor::postgresql:
        if (!(isLower(name[0]) || name[0] == u'_'))
            return false;
        return std::all_of(name.begin(), name.end(),
                           [](char16_t c) { return isLower(c) || isDigit(c) || c == u'_' || c == u'$'; });
    case SQLFlavor::mysql: {
        bool hasNonDigit = false;
        for (const char16_t c : name) {
            const bool letter = isLower(c) || isUpper(c) || c == u'_' || c == u'$';
            if (!letter && !isDigit(c))
                return false;
            hasNonDigit |= letter;
        }
        return hasNonDigit;
    }
    case SQLFlavor::cql:
        if (!(isLower(name[0]) || name[0] == u'_'))
            return false;
        return std::all_of(name.begin(), name.end(), [](char16_t c) { return isLower(c) || isDigit(c) || c == u'_'; });
    case SQLFlavor::sqlite:
    case SQLFlavor::sqlserver:
    case SQLFlavor::clickhouse:
    case SQLFlavor::bigquery:
        if (!(isLower(name[0]) || isUpper(name[0]) || name[0] == u'_'))
            return false;
        return std::all_of(name.begin(), name.end(),
                           [](char16_t c) { return isLower(c) || isUpper(c) || isDigit(c) || c == u'_'; });
    }
    return false;
}

// Words keep their stored case after no prefix or an upper-case first letter, else go lower-case.
std::u16string cased(std::u16string_view word, std::u16string_view prefix)
{
    std::u16string text(word);
    if (prefix.empty() || isUpper(prefix[0]))
        return text;
    for (char16_t &c : text)
        if (isUpper(c))
            c = static_cast<char16_t>(c - u'A' + u'a');
    return text;
}

void addKeywords(std::vector<CompletionCandidate> &out, std::u16string_view prefix, SQLFlavor flavor)
{
    std::vector<std::string> words;
    for (const std::string &word : SQLKeywords::keywords())
        if (SQLKeywords::offeredIn(word, flavor))
            words.push_back(word);
    std::sort(words.begin(), words.end());
    for (const std::string &word : words)
        out.emplace_back(CompletionCandidate::Kind::keyword, cased(toUTF16(word), prefix));
}

std::u16string u16(const std::string &text)
{
    return toUTF16(text);
}

} // namespace

std::string CompletionCatalogue::columnsKey(const DBObjectRef &table)
{
    std::string key = table.schema.value_or("") + "." + table.name;
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

Result<CompletionCatalogue, std::string> readCompletionCatalogue(SQLSession &session,
                                                                 const std::optional<std::string> &schema)
{
    CompletionCatalogue catalogue;
    catalogue.flavor = session.dialect().flavor;
    catalogue.hasSchemas = session.hasSchemas();
    if (catalogue.hasSchemas) {
        auto schemas = session.schemas();
        if (!schemas)
            return unexpected(errorMessage(schemas.error()));
        catalogue.schemas = std::move(*schemas);
        catalogue.currentSchema = schema ? schema : session.defaultSchema();
    }
    auto objects = session.objects(catalogue.currentSchema);
    if (!objects)
        return unexpected(errorMessage(objects.error()));
    for (const DBObject &object : *objects) {
        if (!isTableLike(object.ref.kind))
            continue;
        auto structure = session.structure(object.ref);
        if (!structure)
            return unexpected(errorMessage(structure.error()));
        catalogue.columns[CompletionCatalogue::columnsKey(object.ref)] = std::move(structure->columns);
    }
    catalogue.objects[catalogue.currentSchema.value_or("")] = std::move(*objects);
    return catalogue;
}

const std::vector<DBObject> *MemoryCompletionCatalog::objectsOf(const std::optional<std::string> &schema) const
{
    const std::string key = schema.value_or(m_catalogue.currentSchema.value_or(""));
    const auto found = m_catalogue.objects.find(key);
    return found == m_catalogue.objects.end() ? nullptr : &found->second;
}

std::optional<std::vector<DBObject>>
MemoryCompletionCatalog::completionObjects(const std::optional<std::string> &schema)
{
    if (const auto *objects = objectsOf(schema))
        return *objects;
    if (!schema)
        return std::vector<DBObject>{};
    const bool known = std::any_of(m_catalogue.schemas.begin(), m_catalogue.schemas.end(), [&](const std::string &s) {
        return sqltext::upperAscii(toUTF16(s)) == sqltext::upperAscii(toUTF16(*schema));
    });
    // A known schema that was never read is "still loading"; an unknown one has nothing.
    return known ? std::nullopt : std::optional<std::vector<DBObject>>(std::vector<DBObject>{});
}

std::optional<DBObjectRef> MemoryCompletionCatalog::resolveTable(const TableReference &reference)
{
    if (reference.isCTE || !reference.name)
        return std::nullopt;
    const std::string name = toUTF8(*reference.name);
    std::optional<std::string> schema;
    if (reference.schema)
        schema = toUTF8(*reference.schema);
    if (const auto *objects = objectsOf(schema)) {
        const std::u16string wanted = sqltext::upperAscii(*reference.name);
        for (const DBObject &object : *objects)
            if (isTableLike(object.ref.kind) && sqltext::upperAscii(toUTF16(object.ref.name)) == wanted)
                return object.ref;
    }
    if (schema)
        return DBObjectRef{schema, name, DBObjectKind::table};
    return std::nullopt;
}

std::optional<std::vector<ColumnInfo>> MemoryCompletionCatalog::completionColumns(const DBObjectRef &table)
{
    const auto found = m_catalogue.columns.find(CompletionCatalogue::columnsKey(table));
    if (found == m_catalogue.columns.end())
        return std::nullopt;
    return found->second;
}

std::u16string SQLCompleter::insertionName(std::u16string_view name, const CompletionContext &context) const
{
    const SQLFlavor flavor = m_catalog.flavor();
    const bool bare = !context.isQuoted && isBareIdentifier(flavor, name) &&
                      !SQLKeywords::isKeyword(sqltext::upperAsciiNarrow(name));
    if (bare)
        return std::u16string(name);
    return toUTF16(quoteIdentifier(flavor, toUTF8(name)));
}

const std::vector<CompletionCandidate> &SQLCompleter::ranked(const CompletionContext &context) const
{
    static const std::vector<CompletionCandidate> none;
    if (context.expectation.kind == CompletionContext::Expectation::Case::nothing)
        return none;
    const std::optional<std::uint64_t> generation = m_catalog.generation();
    std::optional<PoolKey> key;
    if (generation)
        key = PoolKey{*generation,
                      m_catalog.flavor(),
                      context.expectation,
                      context.cteNames,
                      context.isQuoted,
                      !context.prefix.empty() && !isUpper(context.prefix[0])};
    if (!key || key != m_poolKey) {
        std::unordered_set<CompletionCandidate::Kind> preferred;
        std::vector<CompletionCandidate> list = gather(context, preferred);
        m_pool = CompletionRanker::Pool(std::move(list), preferred);
        m_poolKey = std::move(key);
    }
    return m_pool.ranking(context.prefix, limit, &m_sortKeys);
}

std::vector<CompletionCandidate> SQLCompleter::gather(const CompletionContext &context,
                                                      std::unordered_set<CompletionCandidate::Kind> &preferred) const
{
    using Kind = CompletionCandidate::Kind;
    using Case = CompletionContext::Expectation::Case;
    const auto &expectation = context.expectation;
    std::vector<CompletionCandidate> list;
    switch (expectation.kind) {
    case Case::nothing: return {};
    case Case::keyword: addKeywords(list, context.prefix, m_catalog.flavor()); break;
    case Case::table: {
        std::optional<std::string> schema;
        if (expectation.schema)
            schema = toUTF8(*expectation.schema);
        for (const DBObject &object : m_catalog.completionObjects(schema).value_or(std::vector<DBObject>{})) {
            if (!isTableLike(object.ref.kind))
                continue;
            const std::u16string name = u16(object.ref.name);
            if (object.ref.kind == DBObjectKind::table)
                list.emplace_back(Kind::table, name, insertionName(name, context));
            else
                list.emplace_back(Kind::view, name, insertionName(name, context), u16(singularLabel(object.ref.kind)));
        }
        if (!expectation.schema) {
            for (const std::u16string &cte : context.cteNames)
                list.emplace_back(Kind::table, cte, insertionName(cte, context), u"CTE");
            if (m_catalog.hasSchemas()) {
                const auto current = m_catalog.currentSchema();
                for (const std::string &name : m_catalog.schemas())
                    if (name != current)
                        list.emplace_back(Kind::schema, u16(name), insertionName(u16(name), context) + u".", u"schema");
            }
        }
        preferred = {Kind::table, Kind::view};
        break;
    }
    case Case::column: {
        const auto labelOf = [](const TableReference &reference) {
            return reference.alias ? reference.alias : reference.name;
        };
        std::vector<std::u16string> labels;
        for (const TableReference &reference : expectation.tables)
            if (const auto label = labelOf(reference);
                label && std::find(labels.begin(), labels.end(), *label) == labels.end())
                labels.push_back(*label);
        for (const TableReference &reference : expectation.tables) {
            const auto resolved = m_catalog.resolveTable(reference);
            if (!resolved)
                continue;
            const auto columns = m_catalog.completionColumns(*resolved);
            if (!columns)
                continue;
            const std::u16string label = labelOf(reference).value_or(u16(resolved->name));
            for (const ColumnInfo &column : *columns) {
                std::u16string detail = u16(column.dataType);
                if (labels.size() >= 2)
                    detail += u" · " + label;
                list.emplace_back(Kind::column, u16(column.name), insertionName(u16(column.name), context), detail);
            }
        }
        if (!expectation.qualified) {
            for (const TableReference &reference : expectation.tables) {
                const auto label = labelOf(reference);
                if (!label)
                    continue;
                std::optional<std::u16string> detail;
                if (reference.alias && reference.name)
                    detail = *reference.name;
                else if (reference.alias)
                    detail = u"sottoquery";
                list.emplace_back(Kind::alias, *label, insertionName(*label, context) + u".", detail);
            }
            for (const std::string_view function : SQLKeywords::functions(m_catalog.flavor())) {
                const std::u16string name = cased(toUTF16(function), context.prefix);
                list.emplace_back(Kind::function, name, name + u"()", std::nullopt, 1);
            }
            addKeywords(list, context.prefix, m_catalog.flavor());
        }
        preferred = {Kind::column};
        break;
    }
    }
    return list;
}

} // namespace pelmar::app
