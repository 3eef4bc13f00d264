// FileCommand: every action on one file pane, and the fixed table that turns a key press in a
// pane into one. Keys are matched by their position on the keyboard (the scan code when the
// platform gives one) and by the exact set of modifiers, never by the character they type, so
// the bindings stay on the same keys under every layout. Ctrl stands where the other platform has
// Command, Alt for Option and Meta for Control.
#pragma once

#include <optional>

class QKeyEvent;

namespace pelmar::app {

enum class FileSide { remote, local };

enum class FileCommand {
    open,
    parent,
    back,
    forward,
    switchPane,
    view,
    edit,
    copy,
    move,
    rename,
    newFolder,
    remove,
    info,
    sync,
    goTo,
    clipboardCopy,
    paste,
    pasteMove,
    refresh,
    toggleHidden,
    selectAll,
};

// The keys of the table by position (an ANSI keyboard's).
enum class PaneKey {
    o, downArrow, upArrow, leftBracket, rightBracket, tab, space, y, e, rightArrow, leftArrow, returnKey,
    keypadEnter, n, backspace, i, s, g, c, v, r, period,
};

// The four modifiers the table knows, by their role: `command` is Ctrl here.
struct PaneModifiers {
    bool shift = false;
    bool command = false;
    bool option = false;
    bool control = false;
    bool operator==(const PaneModifiers &) const = default;
};

std::optional<FileCommand> fileCommand(PaneKey key, PaneModifiers modifiers, FileSide side);
// The event's key by position and its modifiers; absent for a key outside the table.
std::optional<FileCommand> fileCommand(const QKeyEvent &event, FileSide side);

} // namespace pelmar::app
