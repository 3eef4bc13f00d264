// The order of a file pane: hidden entries left out on request, folders first, then the sort
// column, then the name in the file manager's natural order. The collation key of every name is
// computed once, when its listing arrives, so that arranging a large folder compares bytes only.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ssh/files/file_item.h"

namespace pelmar::app {

enum class FileSortKey { name, size, modified, permissions };

// "name", "size", "modified", "permissions"; absent for any other text.
std::optional<FileSortKey> fileSortKey(const std::string &text);
const char *fileSortKeyText(FileSortKey key);

// One listing as it arrived, with the collation key of each entry's name.
struct FileListing {
    std::vector<FileItem> items;
    std::vector<std::string> nameKeys;

    static FileListing from(std::vector<FileItem> items);
    std::set<std::string> names() const;
    bool operator==(const FileListing &other) const { return items == other.items; }
};

struct FileOrder {
    FileSortKey key = FileSortKey::name;
    bool ascending = true;
    bool showHidden = false;

    std::vector<FileItem> arranged(const FileListing &listing) const;
};

} // namespace pelmar::app
