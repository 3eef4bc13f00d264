// Remote entries and "/"-separated remote paths, and the checks that keep names taken from a
// server from leaving the local folder they are written into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ssh/sftp/sftp_wire.h"

namespace pelmar {

struct SFTPEntry {
    std::string name;
    std::string path;
    SFTPAttributes attributes;
    std::optional<std::string> owner;
    std::optional<std::string> group;

    const std::string &id() const { return path; }
    bool isDirectory() const { return attributes.mode && (*attributes.mode & 0xF000) == 0x4000; }
    bool isSymlink() const { return attributes.mode && (*attributes.mode & 0xF000) == 0xA000; }
    std::optional<std::uint64_t> size() const { return attributes.size; }
    std::optional<SFTPTime> modified() const { return attributes.modificationTime; }

    // The name is not compared: an entry is its path.
    bool operator==(const SFTPEntry &other) const
    {
        return path == other.path && attributes == other.attributes && owner == other.owner && group == other.group;
    }
};

namespace SFTPPath {

std::string join(std::string_view folder, std::string_view name);
std::string parent(std::string_view path);
std::string name(std::string_view path);

// "name n.ext" for "name.ext" ("name n" without an extension; a leading dot is no extension):
// the name of a copy kept beside an item of the same name.
std::string numberedName(std::string_view name, int number);

// The hidden name of a temporary sibling standing for `name` while it is written, moved aside or
// replaced: a fixed prefix, the purpose ("download", "upload", "new", ...) and a hash of the name,
// so that it stays short whatever the length of the name and is the same on every try.
std::string temporaryName(std::string_view name, std::string_view purpose);
// Whether `name` is such a temporary name.
bool isTemporaryName(std::string_view name);

// A name a server may give an item of a listing: not empty, not "." or "..", no "/" and no NUL.
bool isAcceptableRemoteName(std::string_view name);

// A server name that may become one component of a local path: an acceptable remote name.
bool isSafeLocalName(std::string_view name);

// `root` joined with a relative path built from server names, or absent when a component is
// unsafe or the lexical result would leave `root`.
std::optional<std::string> localPathUnder(const std::string &root, std::string_view relative);

} // namespace SFTPPath

} // namespace pelmar
