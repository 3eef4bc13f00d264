// Checks of library records that come from outside (share files, imported files) before they are
// offered for import: every value that later reaches a command line or a path must be plain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar {

// Why the value may not reach a command line or a path (a leading "-", a control character or a
// line break), or absent when it is plain. `label` names the field in the text.
std::optional<std::string> unsafeValueReason(std::string_view value, std::string_view label);

// The first reason to refuse the record, or absent: host and user name, and an icon that is not a
// plain file name.
std::optional<std::string> refusalReason(const ConnectionProfile &profile);
// Host name, configuration alias, jump host, user name, identity file, and the user names and
// identity files of its SFTP logins.
std::optional<std::string> refusalReason(const SSHHostProfile &host);

} // namespace pelmar
