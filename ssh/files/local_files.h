// LocalFiles: the file source of this computer. Deleting moves the item to the user's trash (the
// freedesktop.org trash), never deletes it outright; this platform has no packages, so a folder
// is always a folder.
#pragma once

#include "ssh/files/file_identity.h"
#include "ssh/files/file_item.h"

#include <memory>

namespace pelmar {

class LocalFiles : public FileSource {
public:
    // `system` makes every call on the files (the real system calls when null).
    explicit LocalFiles(std::shared_ptr<LocalSystem> system = nullptr);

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
    // Copies a file, a link (as a link) or a whole folder to a new path that must not exist,
    // with the dates and modes of the source; a folder takes its mode once it is filled, so that
    // a read-only one is copied too. Nothing is left of a copy that fails.
    static Result<void, SFTPError> copy(const std::string &from, const std::string &to,
                                        LocalSystem &system = LocalSystem::real());

    // How a move put an item at its new path: renamed in one step, or copied from another file
    // system, its source still to be removed (removeMovedSource) once the copy is in place.
    enum class Placement { renamed, copied };
    static Result<Placement, SFTPError> place(const std::string &from, const std::string &to,
                                              LocalSystem &system = LocalSystem::real());
    // Removes the source of a copied move: only while it is still what was copied (`before`) and
    // is not the item now at `placed`.
    static Result<void, SFTPError> removeMovedSource(const std::string &from, const FileIdentity &before,
                                                     const std::string &placed,
                                                     LocalSystem &system = LocalSystem::real());
    // The failure text of a move whose copy arrived at `placed` but whose source stayed.
    static std::string sourceStayedText(const std::string &from, const std::string &placed, const SFTPError &error);

    LocalSystem &system() const { return m_system; }

private:
    std::shared_ptr<LocalSystem> m_ownSystem;
    LocalSystem &m_system;
};

} // namespace pelmar
