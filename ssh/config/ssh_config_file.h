// SSHConfigFile: the Host aliases of the user's ssh configuration (with its Include files) and
// ssh's own effective settings of one alias. The user's files are only read; nothing is cached
// between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

namespace SSHConfigFile {

struct Entry {
    std::string alias;
    std::optional<std::string> hostname;
    std::optional<std::string> user;
    std::optional<std::int64_t> port;
    std::optional<std::string> proxyJump;

    bool operator==(const Entry &) const = default;
};

// The bounds of one reading: the largest file read, the deepest Include (ssh's own), the files
// and the aliases of the whole reading.
inline constexpr std::uint64_t fileSizeLimit = 16u << 20;
inline constexpr int includeDepthLimit = 16;
inline constexpr std::size_t fileCountLimit = 1024;
inline constexpr std::size_t entryLimit = 100'000;
// The longest word of a line (no host name, user or path ssh uses comes near it) and the most
// words on one line.
inline constexpr std::size_t wordLimit = 4096;
inline constexpr std::size_t wordCountLimit = 10'000;

// The arguments of a configuration line as ssh splits them (quotes anywhere in a word, any blank
// between words, backslash escapes, "#" ending the line); absent when ssh would refuse the line (an
// unclosed quote) or a word or the count passes its limit.
std::optional<std::vector<std::string>> words(std::string_view text);

// The home folder's ".ssh/config".
std::string defaultPath();

// ssh reads its configuration and known_hosts files under the home folder of the user database
// entry, this program under $HOME. When the two differ, these options make ssh read the files this
// program reads: "-F" and a file in the control folder that includes $HOME's ".ssh/config", then
// the system-wide configuration (which -F alone would drop), and ends with $HOME's known_hosts
// files as the UserKnownHostsFile default, so that a value either configuration sets still wins.
// $HOME's ".ssh" is made (0700) when missing, as ssh does in the account's home.
// Empty when the homes agree, when $HOME is not this user's own folder, when it holds a character
// an ssh configuration word cannot carry plainly, or when the file cannot be written.
std::vector<std::string> homeOptions();

// The concrete aliases in file order, one entry per alias (the first block that names it).
std::vector<Entry> entries(const std::string &path);

// Reads one file into `entries`; `visited` holds the standardised paths already read. A line
// that is not UTF-8 is skipped, the rest of its file still read.
void read(const std::string &path, std::vector<Entry> &entries, std::set<std::string> &visited);

// The bytes of a regular file of at most fileSizeLimit bytes, opened without blocking; absent for
// anything else (missing, a FIFO, a device, a folder, too large, unreadable).
std::optional<std::string> readConfigurationFile(const std::string &path);

// The files one word of an Include line names: "~" expanded, relative to "~/.ssh", glob(3) order.
std::vector<std::string> includePaths(const std::string &word);

// ssh's effective settings for the alias ("ssh -G"), keys in lower case; empty when ssh fails.
std::map<std::string, std::string> effectiveOptions(const std::string &alias);

// "~" expanded, "." and ".." resolved, repeated and trailing slashes removed.
std::string standardisedPath(const std::string &path);

} // namespace SSHConfigFile

} // namespace pelmar
