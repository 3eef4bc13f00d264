// The design diff: what changed between the design read at the start and the edited design,
// matched by originalName. All comparisons are exact.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/ddl/ddl_generator.h"

namespace pelmar {

namespace {

bool sameIndex(const TableDesign::Index &a, const TableDesign::Index &b)
{
    return a.name == b.name && a.columns == b.columns && a.isUnique == b.isUnique;
}

// Steps shared by indexes and foreign keys: a changed element is dropped and added again, an
// element no edited one refers to is dropped, a new one is added.
template <typename Element, typename Same>
void diffElements(const std::vector<Element> &from, const std::vector<Element> &to, Same same,
                  std::vector<Element> &dropped, std::vector<Element> &added)
{
    std::unordered_map<std::string, const Element *> byOriginalName;
    for (const Element &element : from)
        if (element.originalName)
            byOriginalName.emplace(*element.originalName, &element);
    std::set<std::string> referred;
    for (const Element &element : to) {
        if (element.originalName)
            referred.insert(*element.originalName);
        auto found = element.originalName ? byOriginalName.find(*element.originalName) : byOriginalName.end();
        if (found == byOriginalName.end()) {
            added.push_back(element);
            continue;
        }
        if (same(*found->second, element))
            continue;
        added.push_back(element);
        dropped.push_back(*found->second);
    }
    for (const Element &element : from)
        if (!referred.contains(element.originalName.value_or(element.name)))
            dropped.push_back(element);
}

} // namespace

bool DDLGenerator::sameForeignKey(const TableDesign::ForeignKey &a, const TableDesign::ForeignKey &b)
{
    auto action = [](const std::optional<std::string> &words) { return words.value_or("NO ACTION"); };
    return a.name == b.name && a.columns == b.columns && a.referencedTable == b.referencedTable &&
           a.referencedSchema == b.referencedSchema && a.referencedColumns == b.referencedColumns &&
           action(a.onUpdate) == action(b.onUpdate) && action(a.onDelete) == action(b.onDelete);
}

std::vector<DDLGenerator::LostIndex> DDLGenerator::indexesLostWithColumns(const TableDesign &from,
                                                                          const TableDesign &to)
{
    std::set<std::string> keptOriginals, namesAfter;
    for (const TableDesign::Column &column : to.columns) {
        if (column.originalName)
            keptOriginals.insert(*column.originalName);
        namesAfter.insert(column.name);
    }
    std::set<std::string> namesBefore;
    for (const TableDesign::Column &column : from.columns)
        namesBefore.insert(column.name);
    std::set<std::string> kept;
    for (const TableDesign::Index &index : to.indexes)
        if (index.originalName)
            kept.insert(*index.originalName);
    std::vector<LostIndex> lost;
    for (const TableDesign::Index &index : from.indexes) {
        const std::string name = index.originalName.value_or(index.name);
        if (!kept.contains(name))
            continue;
        // A dropped column, unless a column of the same name stands in the table afterwards; an
        // entry that names no column (an expression) is none.
        for (const std::string &column : index.columns)
            if (namesBefore.contains(column) && !keptOriginals.contains(column) && !namesAfter.contains(column)) {
                lost.push_back({name, column});
                break;
            }
    }
    return lost;
}

DDLGenerator::Changes DDLGenerator::changes(const TableDesign &from, const TableDesign &to)
{
    Changes result;

    std::unordered_map<std::string, const TableDesign::Column *> byOriginalName;
    for (const TableDesign::Column &column : to.columns)
        if (column.originalName)
            byOriginalName.emplace(*column.originalName, &column); // the first claimant wins
    for (const TableDesign::Column &column : from.columns) {
        auto found = byOriginalName.find(column.name);
        if (found != byOriginalName.end())
            result.kept.emplace_back(column, *found->second);
        else
            result.droppedColumns.push_back(column);
    }
    for (const TableDesign::Column &column : to.columns)
        if (!column.originalName)
            result.addedColumns.push_back(column);

    diffElements(from.indexes, to.indexes, sameIndex, result.droppedIndexes, result.addedIndexes);
    for (const LostIndex &lost : indexesLostWithColumns(from, to)) {
        const auto named = [&lost](const TableDesign::Index &index) {
            return index.originalName.value_or(index.name) == lost.index;
        };
        std::erase_if(result.addedIndexes, [&lost](const TableDesign::Index &index) {
            return index.originalName && *index.originalName == lost.index;
        });
        if (std::none_of(result.droppedIndexes.begin(), result.droppedIndexes.end(), named))
            for (const TableDesign::Index &index : from.indexes)
                if (named(index))
                    result.droppedIndexes.push_back(index);
    }
    diffElements(from.foreignKeys, to.foreignKeys, sameForeignKey, result.droppedKeys, result.addedKeys);

    std::vector<std::string> fromKey;
    for (const TableDesign::Column &column : from.columns)
        if (column.isPrimaryKey)
            fromKey.push_back(column.name);
    std::vector<std::string> toKey;
    for (const TableDesign::Column &column : to.columns)
        if (column.isPrimaryKey)
            toKey.push_back(column.originalName ? *column.originalName : "+" + column.name);
    result.primaryKeyChanged = fromKey != toKey;
    return result;
}

} // namespace pelmar
