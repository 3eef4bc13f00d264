// EditorApps: the desktop's applications that can edit a file, read from the freedesktop desktop
// entries and MIME associations (XDG data and config folders), an application named by its path
// (a desktop entry or a program), and its start with the file as one argument, never through a
// shell.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::app {

struct EditorApp {
    // The desktop entry's path, or the program's path for a plain program.
    std::string path;
    QString name;
    QString icon;
    // The Exec line split into words (field codes still in), or the program alone.
    std::vector<std::string> exec;

    bool operator==(const EditorApp &other) const { return path == other.path; }
};

namespace EditorApps {

// A desktop entry (".desktop") or an executable program at `path`; nothing when it is neither.
std::optional<EditorApp> fromPath(const std::string &path);

// The MIME type of a file by its name (plain text when the name tells nothing).
QString mimeTypeFor(const std::string &fileName);

// The applications whose entries take the file's type (or a type it inherits), then the common
// text editors that are installed, sorted by name; never this program.
std::vector<EditorApp> appsFor(const std::string &fileName);

// The desktop's default application for the file's type, when it is not this program.
std::optional<EditorApp> defaultFor(const std::string &fileName);

// The program and its arguments that open `file`: field codes replaced by the file (one
// argument each), and the file added last when the line names no place for it.
std::pair<std::string, std::vector<std::string>> command(const EditorApp &app, const std::string &file);

// Splits an Exec value the way the desktop entry rules say (quotes and their escapes); nothing
// when a quote is left open.
std::optional<std::vector<std::string>> splitExec(const std::string &exec);

// Starts the application detached; the Italian error text when it cannot be started.
// The file's bytes reach the program as they are; `failed` gets the text of an end with an
// error (on a thread of the launch's own).
std::optional<QString> launch(const EditorApp &app, const std::string &file,
                              std::function<void(QString)> failed = {});

} // namespace EditorApps

} // namespace pelmar::app
