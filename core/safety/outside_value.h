// The one validation layer of values that come from outside (share files, imported files, synced
// records, links, server replies) before they reach a path or a command line. Each rule is
// written here once; the importers, the library store and the ssh layer ask these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::OutsideValue {

// A C0 control character, DEL, or the Unicode line and paragraph separators or NEL.
bool hasControlOrLineBreak(std::string_view value);

// A name that stands for a file inside one of our folders: not empty, not "." or "..", no "/",
// no leading "-", no control character.
bool isPlainFileName(std::string_view name);

// A value passed as one argument of a command (a path, a key): no leading "-" and no control
// character or line break. Empty is allowed.
bool isSafeArgument(std::string_view value);

// A host, user or alias name on an ssh command line: not empty, a safe argument, and none of the
// characters a shell or ssh itself gives a meaning: blanks, quotes, "$", "`", ";", "&", "|", "<",
// ">", "(", ")", "{", "}", "*", "?", "!", "#", "~" and ",". A backslash is allowed (Windows
// servers name domain users "DOMAIN\user").
bool isSafeSSHName(std::string_view name);

// A jump list ("a,user@b:22"): every hop is a safe ssh name, and so is its host after "user@".
bool isSafeJumpList(std::string_view list);

// 1 to 65535.
bool isValidPort(std::int64_t port);

// The same rules with the user text of the refusal; `label` names the field. Absent when the
// value passes.
std::optional<std::string> argumentProblem(std::string_view value, std::string_view label);
std::optional<std::string> sshNameProblem(std::string_view value, std::string_view label);
std::optional<std::string> jumpListProblem(std::string_view list, std::string_view label);
std::optional<std::string> portProblem(const std::optional<std::int64_t> &port, std::string_view label);

// A folder path typed to be opened: no control character or line break, at most 4096 bytes
// (PATH_MAX), and "/" first unless `relativeAllowed` (a server resolves other paths its own way).
std::optional<std::string> folderPathProblem(std::string_view path, bool relativeAllowed);

} // namespace pelmar::OutsideValue
