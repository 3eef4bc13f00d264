// SSHDestination: common options, identity options and the validation of names on command lines.
#include "ssh/session/ssh_destination.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <functional>

#include "core/library/ssh_host_profile.h"
#include "core/process/process_runner.h"
#include "core/safety/outside_value.h"
#include "ssh/agent/agent_keys.h"
#include "ssh/config/ssh_config_file.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/text_lines.h"

namespace pelmar {

namespace {

// Follows links and accepts folders too; a dangling link or an unreachable path counts as absent.
bool fileExists(const std::string &path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool isPortText(std::string_view text)
{
    // Five digits at most keep std::stoll from overflowing or throwing, and the digit check
    // refuses signs and spaces. "99999" gets through here and is left to the range check.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    return OutsideValue::isValidPort(std::stoll(std::string(text)));
}

SSHError unsafeName(std::string_view name)
{
    return SSHError{fmt::format("Il nome «{}» non è valido per SSH: non può essere vuoto, iniziare con «-» o "
                                "contenere caratteri di controllo, spazi o caratteri speciali della shell.",
                                [&] {
                                    std::string shown;
                                    // Control characters become "?" so that the message cannot
                                    // disturb where it is shown. The cast keeps UTF-8 bytes from
                                    // 0x80 up from turning negative and being replaced as well.
                                    for (char c : name)
                                        shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
                                    return shown;
                                }())};
}

} // namespace

// An alias leaves port, user, key and jump host to the ssh configuration, so without a file login
// it carries no options at all. A plain hostname takes them from the profile. A file login
// replaces user and key in both cases, while port and jump host still follow the alias or the
// profile. Options are added as flag and value pairs, which validate() relies on.
SSHDestination SSHDestination::fromHost(const SSHHostProfile &host)
{
    const auto isSet = [](const std::optional<std::string> &field) { return field && !field->empty(); };
    const auto appendIdentity = [](std::vector<std::string> &options, const std::optional<std::string> &identity) {
        if (identity && !identity->empty()) {
            const auto pair = identityOptions(AgentKeys::identityFilePath(*identity));
            options.insert(options.end(), pair.begin(), pair.end());
        }
    };
    SSHDestination result;
    result.hostID = host.id;
    const bool usesAlias = isSet(host.configAlias);
    result.destination = usesAlias ? *host.configAlias : host.hostname;
    if (!host.fileLogin) {
        if (usesAlias)
            return result;
        if (host.port)
            result.options.insert(result.options.end(), {"-p", std::to_string(*host.port)});
        if (!host.username.empty())
            result.options.insert(result.options.end(), {"-l", host.username});
        appendIdentity(result.options, host.identityFile);
        if (isSet(host.jumpHost))
            result.options.insert(result.options.end(), {"-J", *host.jumpHost});
        return result;
    }
    if (!usesAlias) {
        if (host.port)
            result.options.insert(result.options.end(), {"-p", std::to_string(*host.port)});
        if (isSet(host.jumpHost))
            result.options.insert(result.options.end(), {"-J", *host.jumpHost});
    }
    // On the command line -l wins over a User set for the alias in the configuration.
    result.options.insert(result.options.end(), {"-l", host.fileLogin->username});
    appendIdentity(result.options, host.fileLogin->identityFile);
    return result;
}

namespace {

// Patterns as IgnoreUnknown takes them; anything else is not passed on.
bool isPatternList(std::string_view list)
{
    // An empty list would leave a bare comma in front of our own entry in compatibilityOptions().
    if (list.empty())
        return false;
    for (char c : list) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             std::string_view("*?!,_-").find(c) != std::string_view::npos;
        if (!allowed)
            return false;
    }
    return true;
}

std::string lowercased(std::string text)
{
    // Only ASCII letters change, whatever the locale; keywords need no more.
    for (char &c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

// The IgnoreUnknown line before the first Host or Match block of the file, the one that holds
// for every destination.
std::optional<std::string> globalIgnoreUnknown(const std::string &path)
{
    // Read as the configuration reader reads it: a FIFO or a device is no configuration.
    const std::optional<std::string> text = SSHConfigFile::readConfigurationFile(path);
    if (!text)
        return std::nullopt;
    std::istringstream file(*text);
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        // A keyword may be followed by blanks or "=". In "IgnoreUnknown=Foo" the keyword ends at
        // 13 and the value starts at 14.
        const std::size_t end = line.find_first_of(" \t=", start);
        if (end == std::string::npos)
            continue;
        const std::string keyword = lowercased(line.substr(start, end - start));
        // From here on lines hold only for some destinations, so the search ends.
        if (keyword == "host" || keyword == "match")
            return std::nullopt;
        if (keyword != "ignoreunknown")
            continue;
        std::size_t value = line.find_first_not_of(" \t=", end);
        if (value == std::string::npos)
            return std::nullopt;
        std::string text = line.substr(value);
        // Drops trailing blanks and the carriage return of CRLF files. If nothing else is left,
        // npos + 1 is 0 and the whole text goes; isPatternList() then refuses the empty list.
        text.erase(text.find_last_not_of(" \t\r") + 1);
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
            text = text.substr(1, text.size() - 2);
        return text;
    }
    return std::nullopt;
}

} // namespace

// Asks ssh itself with -G, which prints the settings for a destination without connecting. Our own
// IgnoreUnknown must stay out of these arguments, or ssh would report it in place of the user's.
std::optional<std::string> SSHDestination::userIgnoredUnknown(const std::string &destination,
                                                              const std::vector<std::string> &options)
{
    if (!isSafeName(destination))
        return std::nullopt;
    std::vector<std::string> arguments = {"-G"};
    const std::vector<std::string> home = SSHConfigFile::homeOptions();
    arguments.insert(arguments.end(), home.begin(), home.end());
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"--", destination});
    ProcessRunOptions run;
    // Even with -G, ssh runs the commands of Match exec lines, which may hang.
    run.timeout = std::chrono::seconds(5);
    auto output = ProcessRunner::run(SSHEnvironment::sshPath, arguments, run);
    std::optional<std::string> list;
    if (output && output->status == 0) {
        for (const std::string &line : nonEmptyLines(output->text()))
            if (line.rfind("ignoreunknown ", 0) == 0)
                list = line.substr(14);
    } else {
        // ssh stopped at an option only our list covers: the configuration file says it.
        std::string file = SSHConfigFile::defaultPath();
        // The caller's -F names the file ssh would have read; with several, the last one counts
        // here.
        for (std::size_t i = 0; i + 1 < options.size(); ++i)
            if (options[i] == "-F")
                file = options[i + 1];
        list = globalIgnoreUnknown(file);
    }
    // The list is joined into an option value, so one with unexpected characters is treated as
    // absent.
    if (list && !isPatternList(*list))
        return std::nullopt;
    return list;
}

std::vector<std::string> SSHDestination::compatibilityOptions(const std::string &destination,
                                                              const std::vector<std::string> &options)
{
    const std::optional<std::string> own = userIgnoredUnknown(destination, options);
    std::vector<std::string> result = SSHConfigFile::homeOptions();
    // ssh keeps the first value it gets, and the command line comes before the files, so ours
    // would hide the user's list unless it repeats it. A list of "Foo*" gives
    // "IgnoreUnknown=Foo*,UseKeychain". UseKeychain is an option of the macOS ssh that other
    // builds reject as unknown.
    result.insert(result.end(), {"-o", "IgnoreUnknown=" + (own ? *own + "," : std::string()) + "UseKeychain"});
    return result;
}

std::vector<std::string> SSHDestination::arguments() const
{
    // accept-new records the key of an unknown host but refuses a changed one. A silent server is
    // given up after about 60 seconds: three unanswered probes, 20 seconds apart. As the first
    // value wins, these also prevail over the same settings in options.
    std::vector<std::string> result = {
        "-o", "StrictHostKeyChecking=accept-new",
        "-o", "ConnectTimeout=15",
        "-o", "ServerAliveInterval=20",
        "-o", "ServerAliveCountMax=3",
        "-o", "LogLevel=ERROR",
    };
    // This starts an ssh process on each call, so arguments() can block for up to the five-second
    // timeout.
    const std::vector<std::string> compatibility = compatibilityOptions(destination, options);
    result.insert(result.end(), compatibility.begin(), compatibility.end());
    result.insert(result.end(), options.begin(), options.end());
    return result;
}

// Chooses between key file and agent. For "id_ed25519.pub" with "id_ed25519" beside it, the
// private file is used and the agent left out. With the public half alone, the agent must hold the
// private key, and IdentitiesOnly keeps ssh from offering its other keys. A path without ".pub" is
// taken as a private key, whether or not it exists.
std::vector<std::string> SSHDestination::identityOptions(const std::string &keyPath)
{
    const std::string suffix = ".pub";
    // The length check comes first because the subtraction below would wrap around for a shorter
    // path.
    if (keyPath.size() >= suffix.size() &&
        keyPath.compare(keyPath.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string privateKey = keyPath.substr(0, keyPath.size() - suffix.size());
        if (fileExists(privateKey))
            return {"-i", privateKey, "-o", "IdentityAgent=none"};
        return {"-i", keyPath, "-o", "IdentitiesOnly=yes"};
    }
    return {"-i", keyPath, "-o", "IdentityAgent=none"};
}

bool SSHDestination::isSafeName(std::string_view name)
{
    return OutsideValue::isSafeSSHName(name);
}

Result<void, SSHError> SSHDestination::validate() const
{
    if (!isSafeName(destination))
        return unexpected(unsafeName(destination));
    // The last "@" separates user from host. In "me@-x" the whole text starts with a letter, but
    // the host part starts with "-", so it is checked on its own.
    const std::size_t at = destination.rfind('@');
    if (at != std::string::npos && !isSafeName(std::string_view(destination).substr(at + 1)))
        return unexpected(unsafeName(destination));
    // Steps by two, so options must hold flag and value pairs; a single flag among them would
    // shift the checks onto the wrong strings.
    for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
        const std::string &flag = options[i];
        const std::string &value = options[i + 1];
        // Flags not named here, such as the "-o" of identityOptions(), pass with their value
        // unchecked; a new flag that carries outside text needs its own case.
        const bool safe = flag == "-J"   ? OutsideValue::isSafeJumpList(value)
                          : flag == "-l" ? isSafeName(value)
                          : flag == "-p" ? isPortText(value)
                          : flag == "-i" ? OutsideValue::isSafeArgument(value)
                                         : true;
        if (!safe)
            return unexpected(unsafeName(value));
    }
    return {};
}

Result<std::vector<std::string>, SSHError> SSHDestination::commandLine(const std::vector<std::string> &leading,
                                                                       const std::vector<std::string> &trailing) const
{
    // Validation comes before arguments(), which already hands the destination and options to an
    // ssh process.
    if (auto valid = validate(); !valid)
        return unexpected(valid.error());
    std::vector<std::string> line = leading;
    const std::vector<std::string> common = arguments();
    line.insert(line.end(), common.begin(), common.end());
    // ssh reads options after the destination too; "--" ends them, so nothing that follows is
    // ever taken as an option.
    line.push_back("--");
    line.push_back(destination);
    line.insert(line.end(), trailing.begin(), trailing.end());
    return line;
}

std::size_t hashValue(const SSHDestination &destination)
{
    std::size_t seed = hashValue(destination.hostID);
    // Mixing in the shifted seed makes order count, so the same options in another order normally
    // hash differently.
    const auto combine = [&](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::string>{}(destination.destination));
    combine(destination.options.size());
    for (const std::string &option : destination.options)
        combine(std::hash<std::string>{}(option));
    return seed;
}

} // namespace pelmar
