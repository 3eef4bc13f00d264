// The terminal's two palettes.
#include "app/terminal/terminal_palette.h"

#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Normal colours 0-7, then their bright forms 8-15. In the light table 15 is the text colour,
// not white, so that "bright white" text stays readable on the white background.
constexpr std::array<ColorPair, 16> ansiColours{{
    {0x21222C, 0x1F1F1F},
    {0xFF5555, 0xCB3A2A},
    {0x50FA7B, 0x14710A},
    {0xF1FA8C, 0x846E15},
    {0xBD93F9, 0x644AC9},
    {0xFF79C6, 0xA3144D},
    {0x8BE9FD, 0x036A96},
    {0xF8F8F2, 0x6C664B},
    {0x6272A4, 0x635D97},
    {0xFF6E6E, 0xD74C3D},
    {0x69FF94, 0x198D0C},
    {0xFFFFA5, 0x9E841A},
    {0xD6ACFF, 0x7862D0},
    {0xFF92DF, 0xBF1D5C},
    {0xA4FFFF, 0x047FB4},
    {0xFFFFFF, 0x1F1F1F},
}};

} // namespace

TerminalPalette TerminalPalette::forAppearance(bool dark)
{
    TerminalPalette palette;
    for (std::size_t index = 0; index < ansiColours.size(); ++index)
        palette.ansi[index] = ansiColours[index].resolve(dark);
    palette.foreground = EditorColors::foreground.resolve(dark);
    palette.background = EditorColors::background.resolve(dark);
    palette.cursor = palette.foreground;
    palette.selection = EditorColors::selection.resolve(dark);
    return palette;
}

} // namespace pelmar::app
