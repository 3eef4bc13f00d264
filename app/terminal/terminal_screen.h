// TerminalScreen: the screen of a terminal over libvterm: it reads the program's output, keeps the
// cells, the cursor, the scrollback and the program's title, and turns keys, text, pastes and mouse
// events into the bytes the program reads. QtCore only, so it runs without a display.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QObject>
#include <optional>
#include <string>
#include <QString>
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "app/terminal/terminal_palette.h"

struct VTerm;
struct VTermScreen;

namespace pelmar::app {

struct VTermLibrary;

// A colour as the program chose it; it becomes a QColor only against a palette.
struct TerminalColour {
    enum class Kind : std::uint8_t { defaultColour, indexed, rgb };
    Kind kind = Kind::defaultColour;
    std::uint8_t index = 0;
    std::uint8_t red = 0, green = 0, blue = 0;
    bool operator==(const TerminalColour &) const = default;
};

struct TerminalCell {
    // The base character and its combining marks; a blank cell has none.
    std::array<char32_t, 6> chars{};
    // 2 for a wide character, 0 for the right half it covers.
    std::uint8_t width = 1;
    TerminalColour foreground;
    TerminalColour background;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    bool reverse = false;

    QString text() const;
    bool isBlank() const { return chars[0] == 0; }
};

// A cell position; rows below zero are scrollback rows, -1 the newest.
struct TerminalPoint {
    int row = 0;
    int column = 0;
    auto operator<=>(const TerminalPoint &) const = default;
};

class TerminalScreen : public QObject {
    Q_OBJECT
public:
    static constexpr int scrollbackLimit = 10000;

    TerminalScreen(int rows, int columns, QObject *parent = nullptr);
    ~TerminalScreen() override;

    int rows() const { return m_rows; }
    int columns() const { return m_columns; }
    void resize(int rows, int columns);

    // The program's output; what the program asked to be answered goes out through `output`.
    void feed(const char *bytes, std::size_t length);
    void feed(const QByteArray &bytes) { feed(bytes.constData(), std::size_t(bytes.size())); }

    int scrollbackRows() const { return int(m_scrollback.size()); }
    // `row` from -scrollbackRows() to rows() - 1; outside that, a blank cell.
    TerminalCell cell(int row, int column) const;
    // One row's text without its trailing blanks.
    QString rowText(int row) const;
    // The text from `from` to `to` (both included), rows joined by line ends.
    QString text(TerminalPoint from, TerminalPoint to) const;
    // Every row of the screen (not the scrollback), joined by line ends.
    QString screenText() const;

    void setPalette(const TerminalPalette &palette);
    const TerminalPalette &palette() const { return m_palette; }
    // The colours a cell is drawn in: its own, resolved and swapped for reverse video.
    QColor foregroundOf(const TerminalCell &cell) const;
    QColor backgroundOf(const TerminalCell &cell) const;
    QColor resolve(const TerminalColour &colour, bool foreground) const;

    TerminalPoint cursor() const { return m_cursor; }
    bool cursorVisible() const { return m_cursorVisible; }
    enum class CursorShape { block, underline, bar };
    CursorShape cursorShape() const { return m_cursorShape; }
    bool alternateScreen() const { return m_alternateScreen; }
    // The whole screen in reverse video (DECSCNM).
    bool reverseScreen() const { return m_reverseScreen; }
    // Whether the program asked for mouse events.
    bool mouseReporting() const { return m_mouseMode != 0; }
    QString title() const { return m_title; }

    // A key as Qt reports it; false when it is not one the terminal sends.
    bool keyPress(int key, Qt::KeyboardModifiers modifiers, const QString &text);
    // Text the user pasted: inside the bracketed-paste marks when the program asked for them,
    // and never carrying the end mark or any other control sequence of its own.
    void paste(const QString &text);
    void mouseMove(TerminalPoint point, Qt::KeyboardModifiers modifiers);
    void mouseButton(int button, bool pressed, Qt::KeyboardModifiers modifiers);
    void focusChanged(bool focused);

signals:
    void changed();
    void titleChanged(const QString &title);
    void output(const QByteArray &bytes);
    // `count` rows left the screen for the scrollback (below zero: came back from it).
    void scrolledOff(int count);
    void bell();

private:
    friend struct TerminalScreenCallbacks;
    void flush();
    TerminalCell screenCell(int row, int column) const;

    const VTermLibrary *m_vt = nullptr;
    VTerm *m_vterm = nullptr;
    VTermScreen *m_screen = nullptr;
    int m_rows;
    int m_columns;
    TerminalPalette m_palette;
    std::deque<std::vector<TerminalCell>> m_scrollback;
    QByteArray m_pendingOutput;
    TerminalPoint m_cursor;
    bool m_cursorVisible = true;
    CursorShape m_cursorShape = CursorShape::block;
    bool m_alternateScreen = false;
    bool m_reverseScreen = false;
    // The character sets as the program designated them, and as DECSC saved them.
    struct Charsets {
        char g0 = 'B';
        char g1 = 'B';
        bool shifted = false;
    };
    enum class CharsetScan { text, escape, designateG0, designateG1 };
    Charsets m_charsets;
    std::optional<Charsets> m_savedCharsets;
    CharsetScan m_charsetScan = CharsetScan::text;
    int m_mouseMode = 0;
    QString m_title;
    bool m_dirty = false;
    int m_scrolledOff = 0;
    bool m_titleChanged = false;
    bool m_bell = false;
};

} // namespace pelmar::app
