// The relations designer's layouts file.
#include "app/relations/relations_layout_file.h"

#include <system_error>
#include <vector>

#include "core/base/timestamp.h"
#include "core/paths/app_paths.h"

namespace pelmar::app {

namespace {

// The whole file as one object: absent when it does not read or decode. A missing file is an
// empty object.
std::optional<Json> readAll(const std::filesystem::path &file)
{
    // symlink_status looks at the link itself, so a link whose target is gone does not pass for a
    // missing file: it goes on to the read below.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)))
        return Json::object();
    auto bytes = AppPaths::readOutsideFile(file, RelationsLayoutFile::sizeLimit);
    if (!bytes)
        return std::nullopt;
    auto parsed = parseJSON(*bytes);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(*parsed);
}

// An ISO stamp such as 2024-05-01T10:20:30Z becomes 2024-05-01-102030, since a colon is not
// allowed in Windows file names.
std::string stampForFileName()
{
    std::string compact;
    for (char c : Timestamp::now().iso8601())
        if (c != ':' && c != 'Z')
            compact.push_back(c == 'T' ? '-' : c);
    return compact;
}

} // namespace

std::filesystem::path RelationsLayoutFile::beside(const std::filesystem::path &settingsFile)
{
    return settingsFile.parent_path() / "relations-layouts.json";
}

std::optional<RelationsLayoutFile::Layout> RelationsLayoutFile::read(const std::string &key) const
{
    const auto all = readAll(m_file);
    if (!all || !all->contains(key))
        return std::nullopt;
    const Json &entry = (*all)[key];
    if (!entry.is_object())
        return std::nullopt;
    Layout layout;
    if (entry.contains("positions"))
        layout.positions = entry["positions"];
    // The type is tested before get<bool>(), so a "grid" of another type counts as false.
    layout.grid = entry.contains("grid") && entry["grid"].is_boolean() && entry["grid"].get<bool>();
    return layout;
}

Status RelationsLayoutFile::write(const std::string &key, const Layout &layout) const
{
    auto all = readAll(m_file);
    if (!all) {
        // Kept: the write would otherwise replace what could still be read by hand.
        const auto aside = m_file.parent_path() / ("relations-layouts-unreadable-" + stampForFileName() + ".json");
        std::error_code error;
        // The rename comes before any write, and a failure returns here with the unreadable file
        // still in its place. After it the object starts empty, so the new file holds this one
        // entry.
        std::filesystem::rename(m_file, aside, error);
        if (error)
            return unexpected(Error("Le disposizioni delle relazioni non sono leggibili e non è stato possibile "
                                    "metterle da parte: " +
                                    error.message()));
        all = Json::object();
    }
    (*all)[key] = Json{{"positions", layout.positions}, {"grid", layout.grid}};
    return AppPaths::writeFileAtomically(m_file, compactJSON(*all));
}

std::string RelationsLayoutFile::connectionPrefix(const Uuid &id)
{
    return "relations." + id.text() + ".";
}

bool RelationsLayoutFile::move(const std::map<Uuid, Uuid> &moves) const
{
    // An unreadable file is left as it is, for the next write to put aside.
    auto all = readAll(m_file);
    if (!all || all->empty())
        return false;
    bool moved = false;
    for (const auto &[from, to] : moves) {
        if (from == to)
            continue;
        const std::string oldPrefix = connectionPrefix(from), newPrefix = connectionPrefix(to);
        // The keys are gathered first because the loop below inserts into and erases from the
        // object that items() walks.
        std::vector<std::string> keys;
        for (const auto &[key, entry] : all->items())
            if (key.starts_with(oldPrefix))
                keys.push_back(key);
        for (const std::string &key : keys) {
            // With ids A and B, "relations.A.shop.public" becomes "relations.B.shop.public": the
            // database and schema part is carried over as it is, escapes included.
            const std::string target = newPrefix + key.substr(oldPrefix.size());
            if (all->contains(target))
                continue;
            (*all)[target] = std::move((*all)[key]);
            all->erase(key);
            moved = true;
        }
    }
    // False covers both nothing to move and a write that failed; without a move the file is not
    // written at all.
    return moved && AppPaths::writeFileAtomically(m_file, compactJSON(*all));
}

} // namespace pelmar::app
