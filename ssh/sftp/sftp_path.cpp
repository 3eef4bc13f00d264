// Text operations on remote paths and the local-path guard for server names.
#include "ssh/sftp/sftp_path.h"

#include <cstdint>
#include <filesystem>

namespace pelmar::SFTPPath {

std::string join(std::string_view folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    std::string result(folder);
    if (result.back() != '/')
        result.push_back('/');
    result.append(name);
    return result;
}

std::string parent(std::string_view path)
{
    if (path == "/")
        return "/";
    std::string_view text = path;
    if (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (slash == 0)
        return "/";
    return std::string(text.substr(0, slash));
}

std::string name(std::string_view path)
{
    std::string_view text = path;
    if (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    std::string_view last;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        if (end > start)
            last = text.substr(start, end - start);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return std::string(last.empty() ? text : last);
}

bool isAcceptableRemoteName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool isSafeLocalName(std::string_view name)
{
    // The name reaches only system calls, never a command line: a leading "-" or a line break
    // is an ordinary part of a file name here.
    return isAcceptableRemoteName(name);
}

std::optional<std::string> localPathUnder(const std::string &root, std::string_view relative)
{
    if (root.empty() || relative.empty())
        return std::nullopt;
    std::filesystem::path result(root);
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
        const std::string_view component = relative.substr(start, end - start);
        if (!isSafeLocalName(component))
            return std::nullopt;
        result /= std::string(component);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    // The components are plain names, so the lexical result stays under root; checked anyway.
    const auto normalRoot = std::filesystem::path(root).lexically_normal();
    const auto normal = result.lexically_normal();
    const auto rel = normal.lexically_relative(normalRoot);
    if (rel.empty() || *rel.begin() == "..")
        return std::nullopt;
    return normal.string();
}

std::string numberedName(std::string_view name, int number)
{
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string_view::npos && dot > 0;
    const std::string_view stem = hasExtension ? name.substr(0, dot) : name;
    const std::string_view extension = hasExtension ? name.substr(dot) : std::string_view();
    return std::string(stem) + " " + std::to_string(number) + std::string(extension);
}

std::string temporaryName(std::string_view name, std::string_view purpose)
{
    // FNV-1a: stable across runs and builds, unlike std::hash.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = ".pelmar-";
    text += purpose;
    text += '-';
    for (int shift = 60; shift >= 0; shift -= 4)
        text += digits[(hash >> shift) & 0xF];
    return text;
}

bool isTemporaryName(std::string_view name)
{
    return name.rfind(".pelmar-", 0) == 0 && name.size() > 17 && name[name.size() - 17] == '-';
}
} // namespace pelmar::SFTPPath
