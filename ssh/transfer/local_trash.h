// Moving a local item to the user's trash (the freedesktop.org trash in the data folder): the
// item and an info record with its old path and the time, never deleted outright.
#pragma once

#include <optional>
#include <string>

#include "core/base/result.h"
#include "ssh/files/local_system.h"
#include "ssh/sftp/sftp_wire.h"

namespace pelmar {

// $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::string localTrashFolder();

// The trash of the file system whose top folder is `top`: $top/.Trash/$uid when $top/.Trash is a
// folder with the sticky bit (made when missing), else $top/.Trash-$uid (made when missing); each
// refused when it is anything but this user's own folder.
Result<std::string, SFTPError> topFolderTrash(const std::string &top);

// Moves `path` (a file, a link or a whole folder) into the trash: the home trash, or for an item
// on another file system the trash at the top of that one (topFolderTrash). The trash
// records it as `recordedAs` when given (an item put aside under another name goes under its
// own), else as `path`.
Result<void, SFTPError> moveToTrash(const std::string &path, const std::optional<std::string> &recordedAs = {},
                                    LocalSystem &system = LocalSystem::real());

} // namespace pelmar
