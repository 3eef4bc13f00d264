// The terminal screen over libvterm's screen layer: libvterm keeps the visible cells, this class
// keeps the scrollback, the properties the program sets, and the bytes that go back to it.
#include "app/terminal/terminal_screen.h"

#include "app/terminal/vterm_library.h"

#include <vterm.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace pelmar::app {

namespace {

TerminalColour fromVTerm(const VTermColor &colour)
{
    TerminalColour result;
    // Tested first, because a default colour also carries an ordinary colour value, which would
    // otherwise be taken as a fixed one.
    if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return result;
    // The index is kept rather than a colour, so a later palette change also recolours text
    // already written.
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
        result.kind = TerminalColour::Kind::indexed;
        result.index = colour.indexed.idx;
        return result;
    }
    result.kind = TerminalColour::Kind::rgb;
    result.red = colour.rgb.red;
    result.green = colour.rgb.green;
    result.blue = colour.rgb.blue;
    return result;
}

TerminalCell fromVTerm(const VTermScreenCell &source)
{
    TerminalCell cell;
    // The right half of a wide character holds a marker of its own in place of a character.
    if (source.chars[0] == std::uint32_t(-1)) {
        // Width 0 marks the right half: text() skips it, and popLine() turns it back into
        // libvterm's marker.
        cell.width = 0;
    } else {
        // Stops at the shorter of the two arrays. The zero is copied before the break, so a
        // shorter text ends in a terminator.
        for (std::size_t index = 0; index < cell.chars.size() && index < VTERM_MAX_CHARS_PER_CELL; ++index) {
            cell.chars[index] = source.chars[index];
            if (!source.chars[index])
                break;
        }
        // At least 1, since 0 is reserved for the right half of a wide character.
        cell.width = std::uint8_t(std::max<int>(1, source.width));
    }
    cell.foreground = fromVTerm(source.fg);
    cell.background = fromVTerm(source.bg);
    cell.bold = source.attrs.bold;
    cell.italic = source.attrs.italic;
    // Every underline style becomes one flag; popLine() hands it back as a single underline.
    cell.underline = source.attrs.underline != VTERM_UNDERLINE_OFF;
    cell.strike = source.attrs.strike;
    cell.reverse = source.attrs.reverse;
    return cell;
}

// The way back from fromVTerm(), for lines returned to libvterm. `foreground` matters only for a
// default colour, which has a separate flag for each role.
VTermColor toVTerm(const TerminalColour &colour, bool foreground)
{
    VTermColor result;
    switch (colour.kind) {
    case TerminalColour::Kind::defaultColour:
        // Black is a filler that makes the value well formed; the flag added next is what marks it
        // as the default.
        vterm_color_rgb(&result, 0, 0, 0);
        result.type |= foreground ? VTERM_COLOR_DEFAULT_FG : VTERM_COLOR_DEFAULT_BG;
        break;
    case TerminalColour::Kind::indexed: vterm_color_indexed(&result, colour.index); break;
    case TerminalColour::Kind::rgb: vterm_color_rgb(&result, colour.red, colour.green, colour.blue); break;
    }
    return result;
}

VTermModifier modifiersOf(Qt::KeyboardModifiers modifiers)
{
    // Other modifiers, such as Meta or the keypad flag, are dropped.
    int result = VTERM_MOD_NONE;
    if (modifiers & Qt::ShiftModifier)
        result |= VTERM_MOD_SHIFT;
    if (modifiers & Qt::AltModifier)
        result |= VTERM_MOD_ALT;
    if (modifiers & Qt::ControlModifier)
        result |= VTERM_MOD_CTRL;
    return VTermModifier(result);
}

VTermKey keyOf(int key)
{
    switch (key) {
    case Qt::Key_Return: return VTERM_KEY_ENTER;
    case Qt::Key_Enter: return VTERM_KEY_KP_ENTER;
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as a key of its own; keyPress() adds the Shift back.
    case Qt::Key_Backtab: return VTERM_KEY_TAB;
    case Qt::Key_Backspace: return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape: return VTERM_KEY_ESCAPE;
    case Qt::Key_Up: return VTERM_KEY_UP;
    case Qt::Key_Down: return VTERM_KEY_DOWN;
    case Qt::Key_Left: return VTERM_KEY_LEFT;
    case Qt::Key_Right: return VTERM_KEY_RIGHT;
    case Qt::Key_Insert: return VTERM_KEY_INS;
    case Qt::Key_Delete: return VTERM_KEY_DEL;
    case Qt::Key_Home: return VTERM_KEY_HOME;
    case Qt::Key_End: return VTERM_KEY_END;
    case Qt::Key_PageUp: return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown: return VTERM_KEY_PAGEDOWN;
    default:
        // F1 becomes function key 1, F5 becomes 5.
        if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
            return VTermKey(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
        return VTERM_KEY_NONE;
    }
}

// The control character of Ctrl with a key: letters and @ [ \ ] ^ _ map onto 0-31, space and
// 2 onto NUL, as every terminal sends them; none for other keys.
std::optional<char32_t> controlCharacter(int key)
{
    // Ctrl+C gives 3, Ctrl+Z gives 26.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return char32_t(key - Qt::Key_A + 1);
    switch (key) {
    case Qt::Key_Space:
    case Qt::Key_At:
    case Qt::Key_2: return char32_t(0);
    case Qt::Key_BracketLeft: return char32_t(0x1B);
    case Qt::Key_Backslash: return char32_t(0x1C);
    case Qt::Key_BracketRight: return char32_t(0x1D);
    case Qt::Key_AsciiCircum: return char32_t(0x1E);
    case Qt::Key_Underscore:
    // Ctrl with the minus key gives the same character as with underscore, so Shift is not needed.
    case Qt::Key_Minus: return char32_t(0x1F);
    default: return std::nullopt;
    }
}

// The 256-colour table above the 16 of the palette: a 6×6×6 cube, then 24 greys.
QColor extendedColour(int index)
{
    // Index 196 gives cube 180, so levels 5, 0, 0 and the colour (255, 0, 0). Indices below 16
    // must not come here; resolve() takes those from the palette.
    if (index < 232) {
        static constexpr int levels[] = {0, 95, 135, 175, 215, 255};
        const int cube = index - 16;
        return QColor(levels[cube / 36], levels[(cube / 6) % 6], levels[cube % 6]);
    }
    // The greys run from 8 at index 232 to 238 at index 255.
    const int grey = 8 + (index - 232) * 10;
    return QColor(grey, grey, grey);
}

} // namespace

QString TerminalCell::text() const
{
    QString result;
    // The first character may be followed by combining marks, which all join one string. A
    // character above U+FFFF becomes a surrogate pair.
    for (char32_t point : chars) {
        if (!point)
            break;
        result += QString::fromUcs4(&point, 1);
    }
    return result;
}

// libvterm's callbacks, each handed the screen as its user pointer.
struct TerminalScreenCallbacks {
    // Valid only because the constructor registers `this` as the user pointer for both kinds of
    // callback.
    static TerminalScreen &self(void *user) { return *static_cast<TerminalScreen *>(user); }

    static int damage(VTermRect, void *user)
    {
        // The rectangle is not kept: flush() reports one change for the whole screen, however many
        // pieces were damaged.
        self(user).m_dirty = true;
        return 1;
    }
    static int moveRect(VTermRect, VTermRect, void *user)
    {
        self(user).m_dirty = true;
        // 0 tells libvterm that the move was not carried out here, so it reports the destination
        // as damaged instead.
        return 0;
    }
    static int moveCursor(VTermPos position, VTermPos, int visible, void *user)
    {
        auto &screen = self(user);
        screen.m_cursor = {position.row, position.col};
        screen.m_cursorVisible = visible;
        screen.m_dirty = true;
        return 1;
    }
    static int setProperty(VTermProp property, VTermValue *value, void *user)
    {
        auto &screen = self(user);
        switch (property) {
        case VTERM_PROP_CURSORVISIBLE: screen.m_cursorVisible = value->boolean; break;
        case VTERM_PROP_ALTSCREEN: screen.m_alternateScreen = value->boolean; break;
        case VTERM_PROP_REVERSE: screen.m_reverseScreen = value->boolean; break;
        case VTERM_PROP_MOUSE: screen.m_mouseMode = value->number; break;
        case VTERM_PROP_CURSORSHAPE:
            screen.m_cursorShape =
                value->number == VTERM_PROP_CURSORSHAPE_UNDERLINE  ? TerminalScreen::CursorShape::underline
                : value->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? TerminalScreen::CursorShape::bar
                                                                   : TerminalScreen::CursorShape::block;
            break;
        case VTERM_PROP_TITLE: {
            // A null string would make no valid title, so it counts as an empty one.
            const QString title = QString::fromUtf8(value->string ? value->string : "");
            // Programs often set the same title at each prompt; only a different one is announced.
            if (title != screen.m_title) {
                screen.m_title = title;
                screen.m_titleChanged = true;
            }
            break;
        }
        default: break;
        }
        screen.m_dirty = true;
        // 1 accepts the property, including those not followed here; libvterm stores a value only
        // when it is accepted.
        return 1;
    }
    static int bell(void *user)
    {
        self(user).m_bell = true;
        return 1;
    }
    static int pushLine(int columns, const VTermScreenCell *cells, void *user)
    {
        auto &screen = self(user);
        // Trailing blanks on the default background are left out: most lines are short.
        int used = columns;
        // A blank with a background colour or in reverse is visible, so it stops the trimming.
        // With "ls" alone on an 80-column row, 2 cells are stored; cell() and popLine() fill in
        // the rest.
        while (used > 0 && cells[used - 1].chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&cells[used - 1].bg) &&
               !cells[used - 1].attrs.reverse)
            --used;
        std::vector<TerminalCell> line;
        line.reserve(std::size_t(used));
        for (int column = 0; column < used; ++column)
            line.push_back(fromVTerm(cells[column]));
        screen.m_scrollback.push_back(std::move(line));
        // At the limit the oldest line goes for each new one. m_scrolledOff still counts the push,
        // though the number of rows no longer grows.
        if (int(screen.m_scrollback.size()) > TerminalScreen::scrollbackLimit)
            screen.m_scrollback.pop_front();
        ++screen.m_scrolledOff;
        return 1;
    }
    // libvterm asks for the newest line back when the screen gets taller.
    static int popLine(int columns, VTermScreenCell *cells, void *user)
    {
        auto &screen = self(user);
        // 0 says that there is no line to give, and the cells are left untouched.
        if (screen.m_scrollback.empty())
            return 0;
        const std::vector<TerminalCell> line = std::move(screen.m_scrollback.back());
        screen.m_scrollback.pop_back();
        for (int column = 0; column < columns; ++column) {
            // The stored line may be shorter than the row, through trimming or a narrower screen,
            // and is then padded with empty cells. If it is longer, what lies beyond `columns` is
            // lost.
            const TerminalCell cell = column < int(line.size()) ? line[std::size_t(column)] : TerminalCell();
            VTermScreenCell &target = cells[column];
            target = VTermScreenCell{};
            if (cell.width == 0) {
                target.chars[0] = std::uint32_t(-1);
            } else {
                for (std::size_t index = 0; index < VTERM_MAX_CHARS_PER_CELL && cell.chars[index]; ++index)
                    target.chars[index] = cell.chars[index];
            }
            target.width = char(std::max<int>(1, cell.width));
            target.fg = toVTerm(cell.foreground, true);
            target.bg = toVTerm(cell.background, false);
            target.attrs.bold = cell.bold;
            target.attrs.italic = cell.italic;
            target.attrs.underline = cell.underline ? VTERM_UNDERLINE_SINGLE : VTERM_UNDERLINE_OFF;
            target.attrs.strike = cell.strike;
            target.attrs.reverse = cell.reverse;
        }
        // Undoes one push, so the count is net and can be negative: two pops without a push leave
        // -2.
        --screen.m_scrolledOff;
        return 1;
    }
    static void output(const char *bytes, std::size_t length, void *user)
    {
        // Only collected here. flush() emits the bytes later, so no receiver runs while libvterm
        // is in the middle of its input.
        self(user).m_pendingOutput.append(bytes, qsizetype(length));
    }
};

namespace {

// Filled by position, so the order must follow the library's struct; the null stands in the resize
// slot. libvterm keeps the pointer it is given, so the table has to outlive every screen.
const VTermScreenCallbacks screenCallbacks = {
    TerminalScreenCallbacks::damage,      TerminalScreenCallbacks::moveRect, TerminalScreenCallbacks::moveCursor,
    TerminalScreenCallbacks::setProperty, TerminalScreenCallbacks::bell,     nullptr,
    TerminalScreenCallbacks::pushLine,    TerminalScreenCallbacks::popLine,
};

} // namespace

// Sizes are raised to at least 1 by 1. The dark palette serves until setPalette() gives another.
TerminalScreen::TerminalScreen(int rows, int columns, QObject *parent)
    : QObject(parent), m_rows(std::max(1, rows)), m_columns(std::max(1, columns)),
      m_palette(TerminalPalette::forAppearance(true))
{
    // Without libvterm the screen stays blank and deaf; the terminal's page says why.
    const auto library = vtermLibrary();
    if (!library)
        return;
    // m_vt and m_vterm are set together, so the other methods test m_vterm alone before using
    // either.
    m_vt = *library;
    m_vterm = m_vt->new_(m_rows, m_columns);
    m_vt->set_utf8(m_vterm, 1);
    m_vt->output_set_callback(m_vterm, TerminalScreenCallbacks::output, this);
    m_screen = m_vt->obtain_screen(m_vterm);
    // Registered before the reset, so that the properties the reset sets already reach this
    // object.
    m_vt->screen_set_callbacks(m_screen, &screenCallbacks, this);
    // Damage is merged and held by the library until it is asked for, which is why flush() begins
    // by asking.
    m_vt->screen_set_damage_merge(m_screen, VTERM_DAMAGE_SCROLL);
    m_vt->screen_enable_altscreen(m_screen, 1);
    m_vt->screen_reset(m_screen, 1);
}

TerminalScreen::~TerminalScreen()
{
    // This also frees the screen layer, which belongs to the terminal.
    if (m_vterm)
        m_vt->free(m_vterm);
}

void TerminalScreen::resize(int rows, int columns)
{
    rows = std::max(1, rows);
    columns = std::max(1, columns);
    if (rows == m_rows && columns == m_columns)
        return;
    // The size is recorded even without the library, so the bounds in cell() and text() still
    // follow it.
    m_rows = rows;
    m_columns = columns;
    if (!m_vterm)
        return;
    // This can push lines into the scrollback or take some back; flush() then reports the net
    // number.
    m_vt->set_size(m_vterm, rows, columns);
    m_dirty = true;
    flush();
}

// Bytes pass to libvterm unchanged while a small scanner follows them. Its state is a member, so
// an escape sequence split between two calls is still recognised.
void TerminalScreen::feed(const char *bytes, std::size_t length)
{
    if (length == 0 || !m_vterm)
        return;
    // The character sets go with the cursor through DECSC and DECRC, which the library leaves
    // out: the sets designated and shifted in are followed here, and put back after a restore.
    std::size_t from = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        switch (m_charsetScan) {
        case CharsetScan::text:
            // ESC may begin a designation, a save or a restore. Byte 0x0E shifts to G1 and 0x0F
            // back to G0.
            if (c == '\x1b')
                m_charsetScan = CharsetScan::escape;
            else if (c == '\x0e')
                m_charsets.shifted = true;
            else if (c == '\x0f')
                m_charsets.shifted = false;
            break;
        case CharsetScan::escape:
            // After "(" or ")" the next byte names the set. Any other byte ends the scan, apart
            // from the cases below.
            m_charsetScan = c == '(' ? CharsetScan::designateG0 : c == ')' ? CharsetScan::designateG1 : CharsetScan::text;
            if (c == '7') {
                m_savedCharsets = m_charsets;
            } else if (c == '8' && m_savedCharsets) {
                // The library must see the "8" first, or its own restore would come after the sets
                // put back here. Moving `from` on keeps these bytes from being written twice.
                m_vt->input_write(m_vterm, bytes + from, i + 1 - from);
                from = i + 1;
                const Charsets saved = *m_savedCharsets;
                // With saved sets B and 0, unshifted, this is ESC ( B, ESC ) 0 and 0x0F. An ESC 8
                // with nothing saved goes through without it.
                const std::string restore = std::string("\x1b(") + saved.g0 + "\x1b)" + saved.g1 + (saved.shifted ? "\x0e" : "\x0f");
                m_vt->input_write(m_vterm, restore.data(), restore.size());
                m_charsets = saved;
            } else if (c == '\x1b') {
                // A second ESC starts a new sequence rather than ending the scan.
                m_charsetScan = CharsetScan::escape;
            }
            break;
        case CharsetScan::designateG0:
        case CharsetScan::designateG1:
            (m_charsetScan == CharsetScan::designateG0 ? m_charsets.g0 : m_charsets.g1) = c;
            m_charsetScan = CharsetScan::text;
            break;
        }
    }
    // Without a restore, `from` is still 0 and the whole input goes over in one write.
    if (from < length)
        m_vt->input_write(m_vterm, bytes + from, length - from);
    flush();
}

// Turns what the callbacks noted into signals. Methods that call into the library to change
// something end here, or their effects would wait for the next call.
void TerminalScreen::flush()
{
    if (!m_vterm)
        return;
    // Comes first, since it triggers the damage callbacks that set m_dirty, tested last.
    m_vt->screen_flush_damage(m_screen);
    if (!m_pendingOutput.isEmpty()) {
        // Emptied before the signal, as are the notes below, so a receiver that calls back into
        // the screen does not send the same bytes twice.
        const QByteArray bytes = std::exchange(m_pendingOutput, {});
        emit output(bytes);
    }
    // Sent ahead of `changed`, so a receiver can shift positions by the number of rows before it
    // redraws.
    if (m_scrolledOff != 0)
        emit scrolledOff(std::exchange(m_scrolledOff, 0));
    if (std::exchange(m_titleChanged, false))
        emit titleChanged(m_title);
    if (std::exchange(m_bell, false))
        emit bell();
    if (std::exchange(m_dirty, false))
        emit changed();
}

TerminalCell TerminalScreen::screenCell(int row, int column) const
{
    VTermScreenCell source;
    // A position the library rejects, or no library at all, gives an empty cell.
    if (!m_vterm || !m_vt->screen_get_cell(m_screen, VTermPos{row, column}, &source))
        return {};
    return fromVTerm(source);
}

TerminalCell TerminalScreen::cell(int row, int column) const
{
    // Rows from 0 up are the visible screen, negative rows the scrollback, with -1 the newest
    // line.
    if (column < 0 || column >= m_columns || row >= m_rows || row < -scrollbackRows())
        return {};
    if (row >= 0)
        return screenCell(row, column);
    // With 100 lines stored, row -1 is index 99 and row -100 is index 0.
    const auto &line = m_scrollback[std::size_t(scrollbackRows() + row)];
    return column < int(line.size()) ? line[std::size_t(column)] : TerminalCell();
}

QString TerminalScreen::rowText(int row) const
{
    return text({row, 0}, {row, m_columns - 1});
}

QString TerminalScreen::text(TerminalPoint from, TerminalPoint to) const
{
    // The points may come in either order, as in a selection dragged upwards. Both ends are
    // included.
    if (to < from)
        std::swap(from, to);
    QString result;
    for (int row = from.row; row <= to.row; ++row) {
        // From (2, 5) to (4, 3): row 2 from column 5 on, all of row 3, and row 4 up to column 3.
        const int first = row == from.row ? from.column : 0;
        const int last = row == to.row ? to.column : m_columns - 1;
        QString line;
        for (int column = first; column <= last; ++column) {
            const TerminalCell here = cell(row, column);
            // The left half has already given the whole character.
            if (here.width == 0)
                continue;
            line += here.isBlank() ? QStringLiteral(" ") : here.text();
        }
        // Trailing spaces go whether the program wrote them or the cells are empty, since the two
        // cannot be told apart here.
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        // Each screen row becomes a line, even where a long line was merely wrapped.
        if (row != from.row)
            result += QLatin1Char('\n');
        result += line;
    }
    return result;
}

QString TerminalScreen::screenText() const
{
    return text({0, 0}, {m_rows - 1, m_columns - 1});
}

void TerminalScreen::setPalette(const TerminalPalette &palette)
{
    // An equal palette causes no redraw. Cells need no update, because their colours are resolved
    // when asked for.
    if (palette == m_palette)
        return;
    m_palette = palette;
    emit changed();
}

QColor TerminalScreen::resolve(const TerminalColour &colour, bool foreground) const
{
    switch (colour.kind) {
    case TerminalColour::Kind::defaultColour:
        // Reverse video of the whole screen (DECSCNM) is in the cells' own reverse flag already.
        return foreground ? m_palette.foreground : m_palette.background;
    case TerminalColour::Kind::indexed:
        // The first 16 follow the palette; the others are the same in both appearances.
        return colour.index < 16 ? m_palette.ansi[colour.index] : extendedColour(colour.index);
    case TerminalColour::Kind::rgb: return QColor(colour.red, colour.green, colour.blue);
    }
    return m_palette.foreground;
}

QColor TerminalScreen::foregroundOf(const TerminalCell &cell) const
{
    // The default background must still resolve as a background when it colours the text, so the
    // flag goes with the colour, not with its use.
    return cell.reverse ? resolve(cell.background, false) : resolve(cell.foreground, true);
}

QColor TerminalScreen::backgroundOf(const TerminalCell &cell) const
{
    return cell.reverse ? resolve(cell.foreground, true) : resolve(cell.background, false);
}

// False means that nothing was sent, so the caller can treat the key as its own.
bool TerminalScreen::keyPress(int key, Qt::KeyboardModifiers modifiers, const QString &text)
{
    if (!m_vterm)
        return false;
    const VTermModifier mod = modifiersOf(modifiers);
    // Named keys come first, so Ctrl+Left goes out as a key with its modifier and never reaches
    // the control characters.
    if (const VTermKey special = keyOf(key); special != VTERM_KEY_NONE) {
        const bool backtab = key == Qt::Key_Backtab;
        m_vt->keyboard_key(m_vterm, special, backtab ? VTermModifier(mod | VTERM_MOD_SHIFT) : mod);
    } else if (modifiers & Qt::ControlModifier) {
        const auto control = controlCharacter(key);
        if (!control)
            return false;
        // libvterm sends Ctrl with some characters as a CSI u sequence that shells do not read;
        // the plain control character is what they expect.
        m_vt->keyboard_unichar(m_vterm, *control, VTermModifier(mod & VTERM_MOD_ALT));
    } else if (!text.isEmpty()) {
        for (char32_t point : text.toUcs4()) {
            // Skipped even when the text holds nothing else; the key still counts as handled.
            if (point < 0x20 || point == 0x7F)
                continue;
            // Shift is already in the character itself, so Alt alone is passed on.
            m_vt->keyboard_unichar(m_vterm, point, VTermModifier(mod & VTERM_MOD_ALT));
        }
    } else {
        return false;
    }
    flush();
    return true;
}

void TerminalScreen::paste(const QString &text)
{
    if (!m_vterm)
        return;
    QString clean;
    clean.reserve(text.size());
    for (int index = 0; index < text.size(); ++index) {
        const QChar here = text.at(index);
        // "a\r\nb" becomes "a\rb": the CR is skipped here and the LF turns into one, so a line end
        // is not sent twice.
        if (here == QLatin1Char('\r') && index + 1 < text.size() && text.at(index + 1) == QLatin1Char('\n'))
            continue;
        if (here == QLatin1Char('\n') || here == QLatin1Char('\r'))
            clean += QLatin1Char('\r');
        else if (here == QLatin1Char('\t') || (here.unicode() >= 0x20 && here.unicode() != 0x7F &&
                                               !(here.unicode() >= 0x80 && here.unicode() < 0xA0)))
            clean += here;
        // Escape and the other control characters are dropped: a pasted end-of-paste mark would
        // let the rest of the clipboard run as typed commands.
    }
    // The library sends the paste marks only if the program has asked for them.
    m_vt->keyboard_start_paste(m_vterm);
    for (char32_t point : clean.toUcs4())
        m_vt->keyboard_unichar(m_vterm, point, VTERM_MOD_NONE);
    m_vt->keyboard_end_paste(m_vterm);
    flush();
}

void TerminalScreen::mouseMove(TerminalPoint point, Qt::KeyboardModifiers modifiers)
{
    if (!m_vterm)
        return;
    // The library keeps the position, and reports the move only in a mouse mode that wants it.
    m_vt->mouse_move(m_vterm, point.row, point.column, modifiersOf(modifiers));
    flush();
}

void TerminalScreen::mouseButton(int button, bool pressed, Qt::KeyboardModifiers modifiers)
{
    if (!m_vterm)
        return;
    // The report uses the position of the last mouseMove(), so that must be called first.
    m_vt->mouse_button(m_vterm, button, pressed, modifiersOf(modifiers));
    flush();
}

void TerminalScreen::focusChanged(bool focused)
{
    if (!m_vterm)
        return;
    // The library sends a focus report only to a program that has turned them on.
    VTermState *state = m_vt->obtain_state(m_vterm);
    if (focused)
        m_vt->state_focus_in(state);
    else
        m_vt->state_focus_out(state);
    flush();
}

} // namespace pelmar::app
