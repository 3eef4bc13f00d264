// Path texts: the user's home folder and login shell, "~" expansion and abbreviation, the last
// path component.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// $HOME when set and not empty, else the home folder of the user database entry.
std::string homeFolder();

// The home folder of the user database entry, whatever $HOME says (where OpenSSH looks).
std::optional<std::string> accountHomeFolder();

// The login shell of the user database entry.
std::optional<std::string> accountLoginShell();

// "~" and "~/rest" become the home folder (and rest); any other text is returned unchanged.
std::string expandingTilde(std::string_view path);

// The home folder at the start of `path` (the whole path, or followed by "/") becomes "~".
std::string abbreviatingWithTilde(std::string_view path);

// The text after the last "/", trailing slashes ignored; "/" stays "/", "" stays "".
std::string lastPathComponent(std::string_view path);

} // namespace pelmar
