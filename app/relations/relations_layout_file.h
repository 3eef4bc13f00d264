// RelationsLayoutFile: the relations designer's card layouts, in a file of their own beside the
// settings ("relations-layouts.json"), so that neither a layout's size nor its writes reach the
// general settings file. The file is one JSON object keyed by the layout's key, each entry
// {"positions": {table: [x, y]}, "grid": true}. A write reads the file first and replaces only its
// own entry, so that two windows keep each other's layouts; a file that does not decode is moved
// aside before anything is written over it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "core/base/result.h"
#include "core/base/uuid.h"

namespace pelmar::app {

class RelationsLayoutFile {
public:
    struct Layout {
        Json positions = Json::object();
        bool grid = false;

        bool operator==(const Layout &) const = default;
    };

    // The file beside the settings file.
    static std::filesystem::path beside(const std::filesystem::path &settingsFile);
    // Files past this size are not read (a layout of the designer's 80 tables is a few KiB).
    static constexpr std::size_t sizeLimit = std::size_t{16} << 20;

    explicit RelationsLayoutFile(std::filesystem::path file) : m_file(std::move(file)) {}
    const std::filesystem::path &file() const { return m_file; }

    // The layout stored under `key`, absent when there is none (or the file does not read).
    std::optional<Layout> read(const std::string &key) const;
    // Stores `layout` under `key`, the other entries as the file holds them now.
    Status write(const std::string &key, const Layout &layout) const;

    // How every key of a connection's layouts begins: "relations.<id>.".
    static std::string connectionPrefix(const Uuid &id);
    // The layouts of each connection that took another id go under that id, in one read and one
    // write of the file; a layout already kept under the new id stays, and the old one with it.
    // Whether anything moved.
    bool move(const std::map<Uuid, Uuid> &moves) const;

private:
    std::filesystem::path m_file;
};

} // namespace pelmar::app
