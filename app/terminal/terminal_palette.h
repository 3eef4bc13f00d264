// The colours of a terminal: the 16 ANSI colours of the light and the dark appearance, and the
// text, background, caret and selection colours taken from the editor's.
#pragma once

#include <QColor>
#include <array>

namespace pelmar::app {

struct TerminalPalette {
    std::array<QColor, 16> ansi;
    QColor foreground;
    QColor background;
    QColor cursor;
    QColor selection;

    static TerminalPalette forAppearance(bool dark);
    bool operator==(const TerminalPalette &) const = default;
};

} // namespace pelmar::app
