// AgentKeys: the keys of the user's SSH agent (the one the ssh configuration names, else
// SSH_AUTH_SOCK) and the ".pub" files that point ssh at one of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

namespace AgentKeys {

struct Key {
    // The whole listing line: type, blob and comment as the agent printed them.
    std::string line;
    // The first word without "ssh-", upper-cased.
    std::string type;
    // The comment, else the type.
    std::string name;

    bool operator==(const Key &) const = default;

    static std::optional<Key> fromLine(std::string_view line);
};

// The agent socket: ssh's "identityagent" for localhost, else this program's SSH_AUTH_SOCK.
std::optional<std::string> agentSocket();
// "ssh-add -L" of that agent; empty when there is no agent, no key or any failure.
std::vector<Key> list();
std::vector<Key> parse(std::string_view listing);

// A key file path for a stored identity value: a public-key line becomes a file in the keys
// folder (named by the FNV-1a hash of type and blob); anything else is a path with "~" expanded.
std::string identityFilePath(const std::string &value);

// The folder of those files: "Keys" in the application's support folder.
std::string keysFolder();

// The standard 64-bit FNV-1a hash.
std::uint64_t fnv1a64(std::string_view bytes);

} // namespace AgentKeys

} // namespace pelmar
