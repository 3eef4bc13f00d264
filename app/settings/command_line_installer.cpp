// Installing the command-line tool.
#include "app/settings/command_line_installer.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "core/paths/app_paths.h"
#include "core/paths/path_text.h"
#include "core/process/process_runner.h"

namespace pelmar::app {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> bytesOf(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> locate(const std::string &name, const std::string &searchPath)
{
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        const auto end = searchPath.find(':', start);
        const std::string folder = searchPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && folder.front() == '/') {
            const fs::path candidate = fs::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate))
                return candidate.string();
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

CommandLineInstaller::CommandLineInstaller(fs::path source, fs::path systemFolder, fs::path userFolder)
    : m_source(std::move(source)), m_systemFolder(std::move(systemFolder)),
      m_userFolder(userFolder.empty() ? fs::path(homeFolder()) / ".local" / "bin" : std::move(userFolder))
{
}

std::optional<fs::path> CommandLineInstaller::findTool(const fs::path &programFolder)
{
    for (const fs::path &candidate : {programFolder / "pelmar", programFolder.parent_path() / "cli" / "pelmar"})
        if (fs::is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return std::nullopt;
}

CommandLineInstaller::State CommandLineInstaller::state(const fs::path &target) const
{
    if (!fs::is_regular_file(target) || ::access(target.c_str(), X_OK) != 0)
        return State::notInstalled;
    const auto installed = bytesOf(target);
    const auto own = bytesOf(m_source);
    return installed && own && *installed == *own ? State::current : State::different;
}

CommandLineInstaller::Result CommandLineInstaller::installSystemWide(const std::optional<std::string> &searchPath) const
{
    const char *path = std::getenv("PATH");
    const auto pkexec = locate("pkexec", searchPath.value_or(path ? path : "/usr/bin:/bin"));
    if (!pkexec)
        return {Outcome::failed, "pkexec non è installato: installa il comando nella tua cartella personale."};
    // -D makes the missing folders; the paths are arguments of their own, whatever they hold.
    ProcessRunOptions options;
    if (searchPath) {
        auto environment = ProcessRunner::environment({});
        environment["PATH"] = *searchPath;
        options.environment = environment;
    }
    auto run = ProcessRunner::run(*pkexec, {"/usr/bin/install", "-D", "-m", "755", "--", m_source.string(),
                                            systemTarget().string()},
                                  options);
    if (!run)
        return {Outcome::failed, "Impossibile avviare pkexec."};
    // pkexec: 126 when the request was dismissed, 127 when not authorised.
    if (run->status == 0 && !run->wasSignalled)
        return {Outcome::installed, {}};
    if (run->status == 126)
        return {Outcome::cancelled, {}};
    std::string message = run->errorText();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return {Outcome::failed, message.empty() ? "Installazione non riuscita." : message};
}

CommandLineInstaller::Result CommandLineInstaller::installForUser() const
{
    const auto bytes = bytesOf(m_source);
    if (!bytes)
        return {Outcome::failed, "Installazione non riuscita: il comando pelmar non si trova accanto al programma."};
    if (auto folder = AppPaths::createFolder(m_userFolder); !folder)
        return {Outcome::failed, errorMessage(folder.error())};
    if (auto written = AppPaths::writeFileAtomically(userTarget(), *bytes, false); !written)
        return {Outcome::failed, errorMessage(written.error())};
    std::error_code error;
    fs::permissions(userTarget(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec,
                    error);
    if (error)
        return {Outcome::failed, "Installazione non riuscita."};
    return {Outcome::installed, {}};
}

std::string CommandLineInstaller::usageLine()
{
    return "pelmar Shop · pelmar Shop -e \"SELECT 1\" · pelmar postgres://utente@server/db · pelmar app.db";
}

} // namespace pelmar::app
