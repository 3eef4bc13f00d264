// The reader of the ssh configuration: Host, Match, HostName, User, Port, ProxyJump and Include;
// every other keyword is left to ssh itself.
#include "ssh/config/ssh_config_file.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "core/base/unicode.h"
#include "core/paths/path_text.h"
#include "core/process/process_output.h"
#include "core/process/process_runner.h"
#include "ssh/session/ssh_destination.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/text_lines.h"

namespace pelmar::SSHConfigFile {

namespace {

std::string trimmed(const std::string &text, std::string_view characters)
{
    const std::size_t begin = text.find_first_not_of(characters);
    if (begin == std::string::npos)
        return {};
    const std::size_t end = text.find_last_not_of(characters);
    return text.substr(begin, end - begin + 1);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

std::optional<std::vector<std::string>> words(std::string_view text)
{
    // As ssh splits a line's arguments: blanks separate words outside quotes; a double or single
    // quote anywhere in a word opens a quoted part that the same quote closes; a backslash before
    // a quote, a backslash or (outside quotes) a space takes it literally; a "#" that begins a
    // word ends the line.
    std::vector<std::string> result;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && isBlank(text[i]))
            ++i;
        if (i >= text.size() || text[i] == '#')
            return result;
        std::string word;
        char quote = 0;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\\' && i + 1 < text.size()) {
                const char next = text[i + 1];
                if (next == '\'' || next == '"' || next == '\\' || (quote == 0 && next == ' ')) {
                    word += next;
                    ++i;
                    continue;
                }
            }
            if (quote == 0 && isBlank(c))
                break;
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
                continue;
            }
            if (quote != 0 && c == quote) {
                quote = 0;
                continue;
            }
            word += c;
            // A value longer than any ssh setting can use makes the line unreadable, not a
            // copy of the whole of it.
            if (word.size() > wordLimit)
                return std::nullopt;
        }
        // An unclosed quote: ssh refuses the line.
        if (quote != 0)
            return std::nullopt;
        result.push_back(std::move(word));
        if (result.size() > wordCountLimit)
            return std::nullopt;
    }
}

namespace {

std::optional<std::int64_t> decimalInteger(const std::string &text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Parsed with the sign so that the most negative value is in range too.
    const std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string defaultPath()
{
    return homeFolder() + "/.ssh/config";
}

std::vector<std::string> homeOptions()
{
    const std::string home = standardisedPath(homeFolder());
    const std::optional<std::string> account = accountHomeFolder();
    if (!account || standardisedPath(*account) == home)
        return {};
    // Another user's home (a $HOME kept through sudo): ssh would refuse that user's files, and
    // must not write into them.
    struct stat owner {};
    if (::stat(home.c_str(), &owner) != 0 || owner.st_uid != ::getuid())
        return {};
    // A quote or backslash would need escaping, and Include expands glob characters.
    for (char c : home)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
            std::string_view("\"\\*?[").find(c) != std::string_view::npos)
            return {};
    const std::string text = "# The ssh configuration of " + home +
                             ", then the system's.\n"
                             "Include \"" +
                             home +
                             "/.ssh/config\"\n"
                             "Include /etc/ssh/ssh_config\n"
                             "UserKnownHostsFile \"" +
                             home + "/.ssh/known_hosts\" \"" + home + "/.ssh/known_hosts2\"\n";
    auto folder = SSHEnvironment::prepareControlFolder();
    if (!folder)
        return {};
    // ssh makes the account's ".ssh" when it is missing, never another; known_hosts needs it.
    (void)::mkdir((home + "/.ssh").c_str(), 0700);
    const std::string path = *folder + "/ssh_config";
    {
        std::ifstream current(path, std::ios::binary);
        const std::string present((std::istreambuf_iterator<char>(current)), std::istreambuf_iterator<char>());
        if (current && present == text)
            return {"-F", path};
    }
    // Written beside and renamed, so that an ssh starting meanwhile reads a whole file.
    const std::string written = path + ".new-" + std::to_string(::getpid()) + "-" +
                                std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    {
        std::ofstream out(written, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            return {};
    }
    if (std::rename(written.c_str(), path.c_str()) != 0)
        return {};
    return {"-F", path};
}

std::string standardisedPath(const std::string &path)
{
    const std::string expanded = expandingTilde(path);
    const bool absolute = !expanded.empty() && expanded.front() == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= expanded.size()) {
        const std::size_t slash = expanded.find('/', start);
        const std::string part = expanded.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i)
        result += (i ? "/" : "") + parts[i];
    return result.empty() ? "." : result;
}

std::vector<std::string> includePaths(const std::string &word)
{
    std::string pattern = expandingTilde(word);
    if (pattern.empty() || pattern.front() != '/')
        pattern = homeFolder() + "/.ssh/" + pattern;
    std::vector<std::string> paths;
    glob_t matches{};
    if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
        for (std::size_t i = 0; i < matches.gl_pathc; ++i)
            paths.emplace_back(matches.gl_pathv[i]);
    }
    ::globfree(&matches);
    return paths;
}

std::optional<std::string> readConfigurationFile(const std::string &path)
{
    // Without blocking: a FIFO named by an Include would hold the open (and the reader) for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat info {};
    // Only a regular file: a device (/dev/zero, a terminal) or a FIFO is no configuration.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
        static_cast<std::uint64_t>(info.st_size) <= fileSizeLimit) {
        std::string bytes;
        bytes.resize(static_cast<std::size_t>(info.st_size));
        std::size_t filled = 0;
        bool failed = false;
        // A file that grew since fstat is read up to its size then, never past the limit.
        while (filled < bytes.size()) {
            const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0) {
                failed = true;
                break;
            }
            if (count == 0)
                break;
            filled += static_cast<std::size_t>(count);
        }
        if (!failed) {
            bytes.resize(filled);
            text = std::move(bytes);
        }
    }
    ::close(fd);
    return text;
}

namespace {

void readFile(const std::string &path, std::vector<Entry> &entries, std::set<std::string> &visited, int depth)
{
    // ssh's own bound on nested Include lines; every file counts once.
    if (depth > includeDepthLimit || visited.size() >= fileCountLimit || entries.size() >= entryLimit)
        return;
    const std::string standard = standardisedPath(path);
    if (!visited.insert(standard).second)
        return;
    const std::optional<std::string> text = readConfigurationFile(standard);
    if (!text)
        return;

    // Indexes into `entries` of the aliases that the latest Host line of this file opened.
    std::vector<std::size_t> openBlock;
    for (const std::string &rawLine : nonEmptyLines(*text)) {
        // A line of bytes that are not UTF-8 (or hold a NUL) is left out, not the file around it.
        if (!isValidUTF8(rawLine) || rawLine.find('\0') != std::string::npos)
            continue;
        const std::string line = trimmed(rawLine, " \t");
        if (line.empty() || line.front() == '#')
            continue;
        // The keyword ends at a blank or "="; one "=" may stand between it and its arguments.
        const std::size_t separator = line.find_first_of(" \t=");
        std::string keyword = line.substr(0, separator);
        std::string_view rest =
            separator == std::string::npos ? std::string_view() : std::string_view(line).substr(separator);
        while (!rest.empty() && isBlank(rest.front()))
            rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '=')
            rest.remove_prefix(1);
        const std::optional<std::vector<std::string>> arguments = words(rest);
        if (!arguments)
            continue;
        // The keywords of one value take exactly one word, not empty, as ssh requires.
        const bool oneValue = arguments->size() == 1 && !arguments->front().empty();
        const std::string value = oneValue ? arguments->front() : std::string();
        for (char &c : keyword)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);

        if (keyword == "include") {
            for (const std::string &word : *arguments) {
                for (const std::string &included : includePaths(word))
                    readFile(included, entries, visited, depth + 1);
            }
        } else if (keyword == "host") {
            openBlock.clear();
            for (const std::string &pattern : *arguments) {
                if (pattern.empty() || pattern.find_first_of("*?") != std::string::npos || pattern.front() == '!')
                    continue;
                if (entries.size() >= entryLimit)
                    break;
                entries.push_back(Entry{pattern, {}, {}, {}, {}});
                openBlock.push_back(entries.size() - 1);
            }
        } else if (keyword == "match") {
            openBlock.clear();
        } else if (!oneValue) {
            continue;
        } else if (keyword == "hostname" || keyword == "user" || keyword == "proxyjump") {
            for (std::size_t index : openBlock) {
                Entry &entry = entries[index];
                std::optional<std::string> &field = keyword == "hostname" ? entry.hostname
                                                    : keyword == "user"   ? entry.user
                                                                          : entry.proxyJump;
                if (!field)
                    field = value;
            }
        } else if (keyword == "port") {
            const std::optional<std::int64_t> port = decimalInteger(value);
            for (std::size_t index : openBlock) {
                if (!entries[index].port && port)
                    entries[index].port = port;
            }
        }
    }
}

} // namespace

void read(const std::string &path, std::vector<Entry> &entries, std::set<std::string> &visited)
{
    readFile(path, entries, visited, 0);
}

std::vector<Entry> entries(const std::string &path)
{
    std::vector<Entry> all;
    std::set<std::string> visited;
    read(path, all, visited);
    std::vector<Entry> unique;
    std::set<std::string> seen;
    for (Entry &entry : all) {
        if (seen.insert(entry.alias).second)
            unique.push_back(std::move(entry));
    }
    return unique;
}

std::map<std::string, std::string> effectiveOptions(const std::string &alias)
{
    std::map<std::string, std::string> options;
    if (!SSHDestination::isSafeName(alias))
        return options;
    ProcessRunOptions run;
    run.timeout = std::chrono::seconds(5);
    std::vector<std::string> arguments = {"-G"};
    for (const std::string &option : SSHDestination::compatibilityOptions(alias))
        arguments.push_back(option);
    arguments.insert(arguments.end(), {"--", alias});
    auto output = ProcessRunner::run(SSHEnvironment::sshPath, arguments, run);
    if (!output || output->status != 0)
        return options;
    for (const std::string &line : nonEmptyLines(output->text())) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos)
            continue;
        const std::size_t space = line.find(' ', first);
        if (space == std::string::npos || space + 1 >= line.size())
            continue;
        options.emplace(line.substr(0, space), line.substr(space + 1));
    }
    return options;
}

} // namespace pelmar::SSHConfigFile
