// Reading how far a MySQL or MariaDB dump got before its restore stopped.
#include "host/backup/dump_progress.h"

#include <algorithm>
#include <cctype>

namespace pelmar {

namespace {

// The backquoted name after `prefix` at the start of the line ("CREATE TABLE `a``b`" gives a`b).
std::optional<std::string> nameAfter(std::string_view line, std::string_view prefix)
{
    if (!line.starts_with(prefix) || line.size() <= prefix.size() || line[prefix.size()] != '`')
        return std::nullopt;
    std::string name;
    for (std::size_t i = prefix.size() + 1; i < line.size(); ++i) {
        if (line[i] == '`') {
            if (i + 1 < line.size() && line[i + 1] == '`') {
                name += '`';
                ++i;
                continue;
            }
            return name;
        }
        name += line[i];
    }
    return std::nullopt;
}

void forget(std::vector<std::string> &names, const std::string &name)
{
    std::erase(names, name);
}

} // namespace

std::optional<std::size_t> DumpProgress::failedLine(std::string_view toolError)
{
    const std::string_view marker = " at line ";
    const std::size_t at = toolError.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t line = 0;
    std::size_t i = at + marker.size();
    const std::size_t start = i;
    for (; i < toolError.size() && std::isdigit(static_cast<unsigned char>(toolError[i])) && i - start < 18; ++i)
        line = line * 10 + static_cast<std::size_t>(toolError[i] - '0');
    if (i == start || line == 0)
        return std::nullopt;
    return line;
}

DumpProgress DumpProgress::of(std::istream &dump, std::size_t line, std::size_t byteLimit)
{
    DumpProgress progress;
    std::optional<std::string> loading; // the table made again last, whose rows follow
    std::string text;
    std::size_t read = 0;
    std::size_t number = 1;
    for (; number <= line && read <= byteLimit; ++number) {
        if (!std::getline(dump, text)) {
            // The file ended before the line: the table being loaded got all its rows.
            if (loading)
                progress.replaced.push_back(*loading);
            break;
        }
        read += text.size() + 1;
        if (number == line) {
            // The statement that failed: rows of the table being loaded leave it half loaded; a
            // new table's statement leaves the one before whole.
            if (loading && nameAfter(text, "INSERT INTO ") == loading)
                progress.partial = loading;
            else if (loading)
                progress.replaced.push_back(*loading);
            break;
        }
        if (auto dropped = nameAfter(text, "DROP TABLE IF EXISTS ")) {
            if (loading)
                progress.replaced.push_back(*loading);
            loading.reset();
            forget(progress.dropped, *dropped);
            forget(progress.replaced, *dropped);
            progress.dropped.push_back(*dropped);
        } else if (auto made = nameAfter(text, "CREATE TABLE ")) {
            if (loading && loading != made)
                progress.replaced.push_back(*loading);
            forget(progress.dropped, *made);
            forget(progress.replaced, *made);
            loading = made;
        }
    }
    return progress;
}

} // namespace pelmar
