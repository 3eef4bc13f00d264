/*
 * Turns a key press into a pane action in two stages. The event overload finds a positional key,
 * from the scan code or failing that from the key Qt reports, and packs four modifier flags. The
 * other overload matches that pair against a fixed table, after dealing with the one arrow whose
 * meaning depends on the side. Nothing here holds state, so the same press on the same side gives
 * the same command.
 */
#include "app/files/file_command.h"

#include <QKeyEvent>

namespace pelmar::app {

namespace {

constexpr PaneModifiers none{};
// Filled by position: shift, command, option, control. Reordering the fields of PaneModifiers
// would silently change these shortcuts.
constexpr PaneModifiers command{false, true, false, false};
constexpr PaneModifiers commandShift{true, true, false, false};
constexpr PaneModifiers commandOption{false, true, true, false};

struct Binding {
    PaneKey key;
    PaneModifiers modifiers;
    FileCommand command;
};

// Modifiers must match exactly, so one key can serve two rows: V with Ctrl is paste, V with Ctrl
// and Alt is pasteMove. The right and left arrows are absent because their command depends on the
// side.
constexpr Binding bindings[] = {
    {PaneKey::o, command, FileCommand::open},
    {PaneKey::downArrow, command, FileCommand::open},
    {PaneKey::upArrow, command, FileCommand::parent},
    {PaneKey::leftBracket, command, FileCommand::back},
    {PaneKey::rightBracket, command, FileCommand::forward},
    {PaneKey::tab, none, FileCommand::switchPane},
    {PaneKey::space, none, FileCommand::view},
    {PaneKey::y, command, FileCommand::view},
    {PaneKey::e, command, FileCommand::edit},
    {PaneKey::returnKey, none, FileCommand::rename},
    {PaneKey::keypadEnter, none, FileCommand::rename},
    {PaneKey::n, commandShift, FileCommand::newFolder},
    {PaneKey::backspace, command, FileCommand::remove},
    {PaneKey::i, command, FileCommand::info},
    {PaneKey::s, commandShift, FileCommand::sync},
    {PaneKey::g, commandShift, FileCommand::goTo},
    {PaneKey::c, command, FileCommand::clipboardCopy},
    {PaneKey::v, command, FileCommand::paste},
    {PaneKey::v, commandOption, FileCommand::pasteMove},
    {PaneKey::r, command, FileCommand::refresh},
    {PaneKey::period, commandShift, FileCommand::toggleHidden},
};

// Linux input codes of the table's keys (X and Wayland report them plus 8 as scan codes).
struct ScanCode {
    unsigned code;
    PaneKey key;
};

// A key bound in the table above, or used as the side's arrow, needs an entry here too, or presses
// that carry a scan code will not reach it.
constexpr ScanCode scanCodes[] = {
    {24, PaneKey::o},         {108, PaneKey::downArrow}, {103, PaneKey::upArrow},    {26, PaneKey::leftBracket},
    {27, PaneKey::rightBracket}, {15, PaneKey::tab},     {57, PaneKey::space},       {21, PaneKey::y},
    {18, PaneKey::e},         {106, PaneKey::rightArrow}, {105, PaneKey::leftArrow}, {28, PaneKey::returnKey},
    {96, PaneKey::keypadEnter}, {49, PaneKey::n},        {14, PaneKey::backspace},   {23, PaneKey::i},
    {31, PaneKey::s},         {34, PaneKey::g},          {46, PaneKey::c},           {47, PaneKey::v},
    {19, PaneKey::r},         {52, PaneKey::period},
};

std::optional<PaneKey> keyFromQt(int key, bool keypad)
{
    switch (key) {
    case Qt::Key_O: return PaneKey::o;
    case Qt::Key_Down: return PaneKey::downArrow;
    case Qt::Key_Up: return PaneKey::upArrow;
    case Qt::Key_BracketLeft: return PaneKey::leftBracket;
    case Qt::Key_BracketRight: return PaneKey::rightBracket;
    case Qt::Key_Tab: return PaneKey::tab;
    case Qt::Key_Space: return PaneKey::space;
    case Qt::Key_Y: return PaneKey::y;
    case Qt::Key_E: return PaneKey::e;
    case Qt::Key_Right: return PaneKey::rightArrow;
    case Qt::Key_Left: return PaneKey::leftArrow;
    case Qt::Key_Return: return PaneKey::returnKey;
    // Without the keypad flag, Enter counts as Return.
    case Qt::Key_Enter: return keypad ? PaneKey::keypadEnter : PaneKey::returnKey;
    case Qt::Key_N: return PaneKey::n;
    case Qt::Key_Backspace: return PaneKey::backspace;
    case Qt::Key_I: return PaneKey::i;
    case Qt::Key_S: return PaneKey::s;
    case Qt::Key_G: return PaneKey::g;
    case Qt::Key_C: return PaneKey::c;
    case Qt::Key_V: return PaneKey::v;
    case Qt::Key_R: return PaneKey::r;
    // With Shift held, layouts such as the US one report Greater for the period key, and the
    // period binding needs Shift.
    case Qt::Key_Period:
    case Qt::Key_Greater: return PaneKey::period;
    default: return std::nullopt;
    }
}

} // namespace

std::optional<FileCommand> fileCommand(PaneKey key, PaneModifiers modifiers, FileSide side)
{
    // The copy and move arrows point toward the other pane: the server pane is on the left.
    const PaneKey across = side == FileSide::remote ? PaneKey::rightArrow : PaneKey::leftArrow;
    // The arrow toward the other pane is settled here whatever the modifiers; the opposite one
    // falls through to the table, has no row there and gives nothing.
    if (key == across) {
        if (modifiers == command)
            return FileCommand::copy;
        if (modifiers == commandOption)
            return FileCommand::move;
        return std::nullopt;
    }
    for (const auto &binding : bindings)
        if (binding.key == key && binding.modifiers == modifiers)
            return binding.command;
    return std::nullopt;
}

std::optional<FileCommand> fileCommand(const QKeyEvent &event, FileSide side)
{
    std::optional<PaneKey> key;
    // A scan code missing from the list leaves the key absent; there is no second try with Qt's
    // key. The O key arrives as 32, which is 24 + 8.
    if (const unsigned scan = event.nativeScanCode(); scan > 8) {
        for (const auto &entry : scanCodes)
            if (entry.code + 8 == scan)
                key = entry.key;
    } else {
        // No scan code (synthesised events): the key Qt reports.
        key = keyFromQt(event.key(), event.modifiers().testFlag(Qt::KeypadModifier));
    }
    if (!key)
        return std::nullopt;
    const auto flags = event.modifiers();
    // The keypad flag is left out, so arrows or Enter carrying it still compare equal to the
    // bindings.
    const PaneModifiers modifiers{flags.testFlag(Qt::ShiftModifier), flags.testFlag(Qt::ControlModifier),
                                  flags.testFlag(Qt::AltModifier), flags.testFlag(Qt::MetaModifier)};
    return fileCommand(*key, modifiers, side);
}

} // namespace pelmar::app
