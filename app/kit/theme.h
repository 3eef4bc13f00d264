// The one palette of the program: the editor colours, the brand accent and the tile colour, each a
// pair of a dark and a light value, and the application-wide appearance (Fusion, light or dark)
// that every window is drawn in.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <cstdint>

class QEvent;
class QObject;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

struct ColorPair {
    std::uint32_t dark;
    std::uint32_t light;
    QColor resolve(bool darkAppearance) const;
    // Resolved against the appearance in use.
    QColor current() const;
};

namespace EditorColors {
inline constexpr ColorPair background{0x282A36, 0xFFFFFF};
inline constexpr ColorPair currentLine{0x44475A, 0xF2F2F4};
inline constexpr ColorPair selection{0x44475A, 0xD9DCE3};
inline constexpr ColorPair foreground{0xF8F8F2, 0x1F1F1F};
inline constexpr ColorPair comment{0x6272A4, 0x635D97};
inline constexpr ColorPair cyan{0x8BE9FD, 0x036A96};
inline constexpr ColorPair green{0x50FA7B, 0x14710A};
inline constexpr ColorPair orange{0xFFB86C, 0xA34D14};
inline constexpr ColorPair pink{0xFF82B3, 0xA3144D};
inline constexpr ColorPair purple{0xBD93F9, 0x644AC9};
inline constexpr ColorPair red{0xFF5555, 0xCB3A2A};
inline constexpr ColorPair yellow{0xF1FA8C, 0x846E15};
inline constexpr ColorPair stripe{0x2E303E, 0xF2F2F4};
inline constexpr ColorPair gridLine{0x3B3E50, 0xE3E3E6};
} // namespace EditorColors

// The accent of the whole program, under this one name.
inline constexpr ColorPair brandAccent{0x00D9B2, 0x00997E};
inline constexpr ColorPair pinkAccent = EditorColors::pink;
inline constexpr ColorPair tileColor{0x2D2F3D, 0xF2F2F4};
// Bars under a canvas and card headers; the outlines of cards.
inline constexpr ColorPair barColor{0x21222C, 0xF5F5F7};
inline constexpr ColorPair borderColor{0x191A21, 0xE3E3E6};
inline constexpr ColorPair secondaryText{0xA6A8B3, 0x6E6E73};

enum class Appearance { system, light, dark };

// "system", "light" or "dark"; anything else, or nothing, reads as dark.
Appearance appearanceFromSetting(const QString &value);
Appearance storedAppearance(const SettingsStore &settings);

QPalette paletteFor(bool darkAppearance);
// `palette` with the editor's page, text and selection colours: the views that show code or
// data as text.
QPalette withEditorColours(QPalette palette, bool darkAppearance);
// Sets Fusion and the palette of the appearance on the running application.
void applyAppearance(Appearance appearance);
// Whether the application is drawn dark now.
bool darkAppearanceInUse();
// Makes `watcher` an event filter of the application object, where a switch of appearance is told.
void followAppearance(QObject *watcher);
// In the watcher's event filter: true for the application's palette change that a switch between
// light and dark brings, once per switch; `dark` holds the appearance the watcher was drawn in. A
// widget with a style sheet keeps a palette of its own, and a window's palette may not change on
// the switch: the application object always hears of it.
bool appearanceSwitched(const QObject *watched, const QEvent *event, bool &dark);

} // namespace pelmar::app
