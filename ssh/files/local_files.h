// LocalFiles: the file source of this computer. Deleting moves the item to the user's trash (the
// freedesktop.org trash), never deletes it outright; this platform has no packages, so a folder
// is always a folder.
#pragma once

#include "ssh/files/file_item.h"

namespace pelmar {

class LocalFiles : public FileSource {
public:
    Result<std::string, SFTPError> home() override;
    Result<std::vector<FileItem>, SFTPError> list(const std::string &folder) override;
    Result<void, SFTPError> makeFolder(const std::string &path) override;
    Result<void, SFTPError> move(const std::string &from, const std::string &to) override;
    Result<void, SFTPError> remove(const std::string &path) override;
    Result<bool, SFTPError> exists(const std::string &path) override;
    Result<std::string, SFTPError> canonicalPath(const std::string &path) override;
    Result<void, SFTPError> replaceWith(const std::string &replacement, const std::string &target) override;

    // One entry; unreadable attributes leave the fields they feed absent.
    static FileItem item(const std::string &folder, const std::string &name);
    // Copies a file, a link (as a link) or a whole folder to a new path that must not exist.
    static Result<void, SFTPError> copy(const std::string &from, const std::string &to);
};

} // namespace pelmar
