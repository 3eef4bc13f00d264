// SSHDestination: how one saved server is reached by ssh (the alias or host name and the server's
// own options), and the pieces every ssh command line shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/uuid.h"
#include "ssh/session/ssh_error.h"

namespace pelmar {

struct SSHHostProfile;

struct SSHDestination {
    Uuid hostID;
    // The ssh configuration alias or the host name: the last argument before a remote command.
    std::string destination;
    // The server's own arguments, in pairs ("-p", "-l", "-i", "-o", "-J" each with its value).
    std::vector<std::string> options;

    bool operator==(const SSHDestination &) const = default;

    // The destination of a saved server, or of the copy that stands for one of its SFTP logins.
    static SSHDestination fromHost(const SSHHostProfile &host);

    // A user's configuration written for macOS names UseKeychain, which this ssh does not know
    // and would stop at; every run that reads the configuration tells ssh to pass over it. An
    // IgnoreUnknown given on the command line replaces the configuration's own, so the user's list
    // for `destination` (with `options`) comes first: read with `ssh -G`, or, when ssh cannot read
    // the configuration without ours, from its global IgnoreUnknown line. The home's options
    // (SSHConfigFile::homeOptions) come first, so that ssh reads the files this program reads.
    static std::vector<std::string> compatibilityOptions(const std::string &destination,
                                                         const std::vector<std::string> &options = {});
    // The IgnoreUnknown patterns the user's configuration sets for the destination; absent when
    // none is set or it cannot be read.
    static std::optional<std::string> userIgnoredUnknown(const std::string &destination,
                                                         const std::vector<std::string> &options);

    // The ten common options and the compatibility options, followed by `options`; the
    // destination is not part of it.
    std::vector<std::string> arguments() const;

    // "-i" and the key, then the agent switch: a private key alone, or a public key file that
    // selects the matching agent key.
    static std::vector<std::string> identityOptions(const std::string &keyPath);

    // A name that reaches an ssh command line (OutsideValue::isSafeSSHName): not empty, no
    // leading "-", no control characters, blanks or characters special to a shell.
    static bool isSafeName(std::string_view name);

    // Checks the destination and the user, port (1 to 65535), key and jump-host values before ssh
    // is run.
    Result<void, SSHError> validate() const;

    // leading, the common and server options, "--", the destination, then trailing; fails
    // without building anything when validate() fails.
    Result<std::vector<std::string>, SSHError> commandLine(const std::vector<std::string> &leading,
                                                           const std::vector<std::string> &trailing = {}) const;
};

std::size_t hashValue(const SSHDestination &destination);

} // namespace pelmar
