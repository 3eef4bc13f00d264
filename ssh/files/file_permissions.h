// Permission changes of the file browser: new mode bits, optionally a new owner and group,
// recursion and inheritance. On this computer the bits are set directly; on the server one
// SFTP request does what it can, and shell commands (argument lists quoted for the POSIX shell,
// run by sh through the control master) do recursive changes, owners and inheritance, retried
// with non-interactive sudo where a permission is missing or with the server's own login.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/process/process_output.h"
#include "ssh/files/file_item.h"
#include "ssh/files/local_system.h"
#include "ssh/session/ssh_error.h"

namespace pelmar {

class RemoteFiles;
class SFTPClient;
class SSHMaster;

struct PermissionChange {
    std::uint32_t mode = 0;
    std::string owner; // empty: unchanged
    std::string group; // empty: unchanged
    bool recursive = false;
    bool inherit = false; // server only

    // "u=rwX,g=rX,o=rX" for 0o755.
    std::string chmodSpec() const;
    // "u::rwX,g::rwX,o::-" for 0o770.
    std::string defaultACLSpec() const;
    // The mode masked with 0o7777 in octal without leading zeros ("755", "2775", "0").
    std::string octalMode() const;
    // What a recursive change gives a folder: the mode, with the search bit wherever it lets
    // read, so that the folders stay openable (0640 gives 0750); the top folder keeps set-user-id.
    std::uint32_t folderMode(bool top) const;
};

// Runs one command on the server; the shell there is sh whatever the login shell.
using CommandRunner = std::function<Result<ProcessOutput, SSHError>(const std::string &command)>;

namespace FilePermissions {

inline constexpr int commandTimeoutSeconds = 300;

// A runner over a control master, with the time limit of permission commands.
CommandRunner masterRunner(std::shared_ptr<SSHMaster> master);

// The commands, or the refusal of an outside value that cannot go into one (a path that is not
// absolute, an owner or group that could read as an option or holds a control character).
Result<std::string, SSHError> recursiveChmodCommand(const PermissionChange &change, const std::string &path);
Result<std::string, SSHError> chownCommand(const PermissionChange &change, const std::string &path, bool realFolder);
Result<std::string, SSHError> inheritCommand(const PermissionChange &change, const std::string &path);

// The standard output of a command that succeeded; a permission refusal is tried once more as
// `sudo -n sh -c '<command>'` when `trySudo` (the whole command, not only its first step).
Result<std::string, SSHError> run(const std::string &command, const CommandRunner &runner, bool trySudo);
// On the primary login (sudo only without a fallback), then on the fallback login with sudo.
Result<std::string, SSHError> runWithFallback(const std::string &command, const CommandRunner &primary,
                                              const std::optional<CommandRunner> &fallback);

// Everything beneath the folder over SFTP (links left alone), then the folder itself.
Result<void, SFTPError> applyOverSFTP(SFTPClient &client, const std::string &folder, const PermissionChange &change);

// This computer: the bits of each item, and with recursion everything beneath a real folder.
Result<void, SFTPError> applyOnComputer(const PermissionChange &change, const std::vector<FileItem> &items,
                                        LocalSystem &system = LocalSystem::real());

// The server: each item in order; the first failure ends the work (as its user text). The result
// is the first note, if any.
Result<std::optional<std::string>, Error> applyOnServer(const PermissionChange &change,
                                                        const std::vector<FileItem> &items, RemoteFiles &files,
                                                        const CommandRunner &primary,
                                                        const std::optional<CommandRunner> &fallback);

} // namespace FilePermissions

} // namespace pelmar
