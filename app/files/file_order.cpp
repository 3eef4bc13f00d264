/*
 * Filters and sorts a directory listing for display. A listing computes its name keys once;
 * arranging then sorts indexes rather than items, by column value first and by name key on a tie,
 * and copies the items out in their final order. The listing itself is unchanged and can be
 * arranged again with other settings.
 */
#include "app/files/file_order.h"

#include <algorithm>
#include <numeric>

#include "core/base/unicode.h"

namespace pelmar::app {

std::optional<FileSortKey> fileSortKey(const std::string &text)
{
    // Matching goes through fileSortKeyText, so the two directions agree; a new key must be added
    // to this list and to the switch.
    for (auto key : {FileSortKey::name, FileSortKey::size, FileSortKey::modified, FileSortKey::permissions})
        if (text == fileSortKeyText(key))
            return key;
    return std::nullopt;
}

const char *fileSortKeyText(FileSortKey key)
{
    switch (key) {
    case FileSortKey::name: return "name";
    case FileSortKey::size: return "size";
    case FileSortKey::modified: return "modified";
    case FileSortKey::permissions: return "permissions";
    }
    return "name";
}

FileListing FileListing::from(std::vector<FileItem> items)
{
    FileListing listing;
    // nameKeys and items share their indexes; the keys are taken before the items are moved away.
    listing.nameKeys.reserve(items.size());
    for (const auto &item : items)
        listing.nameKeys.push_back(standardSortKey(item.name));
    listing.items = std::move(items);
    return listing;
}

std::set<std::string> FileListing::names() const
{
    std::set<std::string> names;
    for (const auto &item : items)
        names.insert(item.name);
    return names;
}

namespace {

template <typename T>
int compareValues(const T &a, const T &b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

std::vector<FileItem> FileOrder::arranged(const FileListing &listing) const
{
    std::vector<std::size_t> shown;
    shown.reserve(listing.items.size());
    // A leading dot hides an item; the name is tested for emptiness before its first character is
    // read.
    for (std::size_t i = 0; i < listing.items.size(); ++i)
        if (showHidden || listing.items[i].name.empty() || listing.items[i].name[0] != '.')
            shown.push_back(i);
    const auto &items = listing.items;
    const auto &keys = listing.nameKeys;
    auto compareByColumn = [&](std::size_t a, std::size_t b) {
        const FileItem &x = items[a];
        const FileItem &y = items[b];
        switch (key) {
        case FileSortKey::name: return 0;
        // Unknown sizes count as -1, below an empty file's 0: ascending gives unknown, 0, 5.
        case FileSortKey::size: return compareValues(x.size.value_or(-1), y.size.value_or(-1));
        case FileSortKey::modified:
            return compareValues(x.modified.value_or(SFTPTime::min()), y.modified.value_or(SFTPTime::min()));
        case FileSortKey::permissions: return compareValues(x.permissions.value_or(0), y.permissions.value_or(0));
        }
        return 0;
    };
    std::stable_sort(shown.begin(), shown.end(), [&](std::size_t a, std::size_t b) {
        // Folders come first in both directions.
        if (items[a].isDirectory != items[b].isDirectory)
            return items[a].isDirectory;
        int result = compareByColumn(a, b);
        if (result == 0)
            result = keys[a].compare(keys[b]);
        // Descending flips the name tie-break as well. Both tests are strict, so equal items give
        // false, as stable_sort requires, and keep their listing order.
        return ascending ? result < 0 : result > 0;
    });
    std::vector<FileItem> arranged;
    arranged.reserve(shown.size());
    for (auto i : shown)
        arranged.push_back(items[i]);
    return arranged;
}

} // namespace pelmar::app
