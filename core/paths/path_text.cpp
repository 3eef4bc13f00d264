// Path texts.
#include "core/paths/path_text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pelmar {

std::string homeFolder()
{
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    return accountHomeFolder().value_or("/");
}

namespace {

// A field of this user's entry in the user database; none when there is no entry or it is empty.
std::optional<std::string> accountField(char *passwd::*field)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->*field &&
        *(found->*field))
        return std::string(found->*field);
    return std::nullopt;
}

} // namespace

std::optional<std::string> accountHomeFolder()
{
    return accountField(&passwd::pw_dir);
}

std::optional<std::string> accountLoginShell()
{
    return accountField(&passwd::pw_shell);
}

std::string expandingTilde(std::string_view path)
{
    if (path == "~")
        return homeFolder();
    if (path.starts_with("~/")) {
        std::string home = homeFolder();
        while (home.size() > 1 && home.back() == '/')
            home.pop_back();
        return home + std::string(path.substr(1));
    }
    return std::string(path);
}

std::string abbreviatingWithTilde(std::string_view path)
{
    std::string home = homeFolder();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (home.empty() || home == "/")
        return std::string(path);
    if (path == home)
        return "~";
    if (path.starts_with(home) && path.size() > home.size() && path[home.size()] == '/')
        return "~" + std::string(path.substr(home.size()));
    return std::string(path);
}

std::string lastPathComponent(std::string_view path)
{
    if (path.empty())
        return {};
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    if (end == 0)
        return "/";
    const std::size_t slash = path.rfind('/', end - 1);
    return std::string(slash == std::string_view::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1));
}

} // namespace pelmar
