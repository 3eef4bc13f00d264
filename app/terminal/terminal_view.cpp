// Painting and input of the terminal widget.
#include "app/terminal/terminal_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>
#include <cmath>
#include <utility>

#include "app/kit/theme.h"
#include "core/paths/path_text.h"

namespace pelmar::app {

namespace {

// The session is built at this size before the widget has one, and sizeHint() asks for the same
// grid. fitToSize() replaces it with what really fits.
constexpr int defaultRows = 24;
// A flood repaints the screen at most this often; a quiet screen at once.
constexpr int repaintMilliseconds = 25;
constexpr int defaultColumns = 80;

// The window's own Ctrl+Shift chords (new and close tab, and the like) pass the terminal by;
// copy and paste are the terminal's.
bool isWindowChord(const QKeyEvent *event)
{
    // Only Ctrl, Shift and Alt are compared, so a keypad or Meta flag on the event doesn't stop a
    // chord from matching.
    const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    if (modifiers != (Qt::ControlModifier | Qt::ShiftModifier))
        return false;
    // Ctrl+Shift+C and Ctrl+Shift+V must not count as window chords: event() then claims them, and
    // they reach keyPressEvent(), which does the copy and the paste. Shift and Control are left
    // out because pressing a modifier is itself a key event, before any chord is complete.
    return event->key() != Qt::Key_C && event->key() != Qt::Key_V && event->key() != Qt::Key_Shift &&
           event->key() != Qt::Key_Control;
}

// `key` is Key_C or Key_V and picks which of the two is tested. Shift+Insert counts only when
// paste is asked about.
bool isCopyOrPaste(const QKeyEvent *event, int key)
{
    const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    return (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) && event->key() == key) ||
           (key == Qt::Key_V && modifiers == Qt::ShiftModifier && event->key() == Qt::Key_Insert);
}

// Numbers the buttons as TerminalScreen::mouseButton() is given them. 0 means a button that is not
// reported, and callers test for it before sending anything.
int buttonNumber(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::RightButton: return 3;
    default: return 0;
    }
}

// A cell that can be drawn together with its neighbours in one run of text: one narrow
// character whose advance is the font's cell.
bool joinsRun(const TerminalCell &cell)
{
    // A blank cell has chars[0] == 0 and so joins too, which lets the spaces between words stay in
    // the run. Wide characters, combining marks and characters from U+2500 up are drawn one cell
    // at a time, so each starts exactly at its own column.
    return cell.width == 1 && cell.chars[1] == 0 && cell.chars[0] < 0x2500;
}

} // namespace

TerminalView::TerminalView(QWidget *parent)
    : QWidget(parent), m_session(new TerminalSession(defaultRows, defaultColumns, this))
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    // Qt doesn't clear the widget before painting, so paintEvent() has to fill the whole rectangle
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Moves arrive with no button held as well, and mouseMoveEvent() can pass them on to a program
    // that asked for mouse events.
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_font.setPointSizeF(12);
    m_font.setStyleHint(QFont::TypeWriter);
    // A run is drawn with a single drawText(), so its characters must advance by the cell width
    // alone. Kerning would shift them off their columns.
    m_font.setKerning(false);
    const QFontMetricsF metrics(m_font, this);
    // The width stays fractional so that a long run and the column grid agree. The height is
    // rounded up to whole pixels, so rows start on pixel boundaries. Both are at least 1 because
    // they are used as divisors.
    m_cellWidth = std::max<qreal>(1, metrics.horizontalAdvance(QLatin1Char('M')));
    m_cellHeight = std::max(1, int(std::ceil(metrics.height())));
    m_ascent = int(std::round(metrics.ascent()));
    applyAppearance();

    TerminalScreen &screen = m_session->screen();
    // Created before `changed` is connected, since scheduleRepaint() uses the timer without
    // testing it.
    m_repaint = new QTimer(this);
    m_repaint->setSingleShot(true);
    connect(m_repaint, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(&screen, &TerminalScreen::changed, this, [this] {
        // Only marks the selection for checking. Comparing its text on every change would be
        // repeated work during a flood, so paintEvent() does it once per frame.
        m_selectionStale = true;
        scheduleRepaint();
    });
    connect(&screen, &TerminalScreen::titleChanged, this, &TerminalView::titleChanged);
    connect(&screen, &TerminalScreen::scrolledOff, this, &TerminalView::scrolledOff);
    connect(m_session, &TerminalSession::finished, this, &TerminalView::finished);
}

TerminalView::~TerminalView()
{
    // The program is hung up with its terminal, never left running without one.
    m_session->hangUp();
}

void TerminalView::start(const TerminalCommand &command)
{
    // The session launches the program with the screen's current rows and columns, so the grid
    // must be fitted first for the program to start with the right size.
    fitToSize();
    m_session->start(command, homeFolder());
}

QSize TerminalView::cellSize() const
{
    return QSize(int(std::ceil(m_cellWidth)), m_cellHeight);
}

QSize TerminalView::sizeHint() const
{
    return QSize(int(std::ceil(m_cellWidth * defaultColumns)), m_cellHeight * defaultRows);
}

void TerminalView::scheduleRepaint()
{
    // A repaint is already due and will show this change too, so a burst of changes shares one
    // timer.
    if (m_repaint->isActive())
        return;
    // Time since the last paint decides. With a paint 10 ms ago the timer runs for the remaining
    // 15 ms; with one 40 ms ago, or none yet, the update is asked for at once.
    const qint64 since = m_sincePaint.isValid() ? m_sincePaint.elapsed() : repaintMilliseconds;
    if (since >= repaintMilliseconds)
        update();
    else
        m_repaint->start(int(repaintMilliseconds - since));
}

void TerminalView::applyAppearance()
{
    // Cells keep colours as the program chose them and are resolved against the palette when
    // painted, so text already on screen changes colour as well.
    m_session->screen().setPalette(TerminalPalette::forAppearance(darkAppearanceInUse()));
    update();
}

void TerminalView::fitToSize()
{
    // Only whole cells count: a width of 800 with cells 9.6 wide gives 83 columns, and the rest of
    // the strip shows the base colour. A tiny or not yet laid out widget still gets 2 columns and
    // 1 row.
    const int columns = std::max(2, int(width() / m_cellWidth));
    const int rows = std::max(1, height() / m_cellHeight);
    m_session->resize(rows, columns);
    // Done after the resize, because a taller screen can take rows back from the scrollback and
    // leave fewer to scroll over.
    m_scrollOffset = std::min(m_scrollOffset, screen().scrollbackRows());
}

void TerminalView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitToSize();
}

bool TerminalView::event(QEvent *event)
{
    // Keys that a menu or window shortcut would take (Ctrl+W, Ctrl+T, Ctrl+Q…) are the shell's
    // while the terminal has the focus.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Accepting the override makes Qt deliver the key as an ordinary key press instead of
        // triggering the shortcut. Window chords are left unaccepted, so their shortcuts still
        // fire.
        if (!isWindowChord(key)) {
            key->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void TerminalView::changeEvent(QEvent *event)
{
    // The program switched between light and dark: the application's palette reached this widget.
    if (event->type() == QEvent::PaletteChange)
        applyAppearance();
    QWidget::changeEvent(event);
}

bool TerminalView::focusNextPrevChild(bool)
{
    // Tab and Shift+Tab go to the program.
    return false;
}

TerminalPoint TerminalView::pointAt(const QPointF &position) const
{
    const TerminalScreen &screen = m_session->screen();
    // Clamping keeps a drag that leaves the widget on the nearest edge cell.
    const int row = std::clamp(int(position.y() / m_cellHeight), 0, screen.rows() - 1);
    const int column = std::clamp(int(position.x() / m_cellWidth), 0, screen.columns() - 1);
    // Turns a line of the view into a row of the screen. Scrolled back by 5, the third line (2) is
    // row -3, a scrollback row.
    return {row - m_scrollOffset, column};
}

bool TerminalView::isSelected(TerminalPoint point) const
{
    // Equal ends are what a plain click leaves behind, and that selects nothing.
    if (!m_selectionAnchor || !m_selectionEnd || *m_selectionAnchor == *m_selectionEnd)
        return false;
    // The ends are sorted because a drag may go up or left. Points compare by row and then column,
    // so the selection follows the text: from row 2 column 70 to row 3 column 5 it takes the end
    // of row 2 and the first six cells of row 3.
    const auto [first, last] = std::minmax(*m_selectionAnchor, *m_selectionEnd);
    return first <= point && point <= last;
}

QString TerminalView::selectedText() const
{
    if (!m_selectionAnchor || !m_selectionEnd || *m_selectionAnchor == *m_selectionEnd)
        return {};
    const QString text = m_session->screen().text(*m_selectionAnchor, *m_selectionEnd);
    // Content that changed under a made selection is not what was selected.
    if (!m_selecting && m_selectedText && text != *m_selectedText)
        return {};
    return text;
}

void TerminalView::takeSelection()
{
    // The old text must go first, or selectedText() would compare the new range with it and return
    // nothing. Callers also clear m_selecting before this, as the selection is then complete.
    m_selectedText.reset();
    m_selectedText = selectedText();
}

void TerminalView::dropStaleSelection()
{
    // During a drag there is no taken text to compare with, so the selection is left alone.
    if (m_selecting || !m_selectedText || !m_selectionAnchor || !m_selectionEnd)
        return;
    if (m_session->screen().text(*m_selectionAnchor, *m_selectionEnd) == *m_selectedText)
        return;
    m_selectionAnchor.reset();
    m_selectionEnd.reset();
    m_selectedText.reset();
}

void TerminalView::copySelection()
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QApplication::clipboard()->setText(text);
}

void TerminalView::pasteClipboard()
{
    const QString text = QApplication::clipboard()->text();
    if (text.isEmpty())
        return;
    // Returns to the live screen, where the pasted text will appear. An empty clipboard has
    // already returned and leaves the view where it was.
    scrollBy(-m_scrollOffset);
    m_session->screen().paste(text);
}

void TerminalView::scrolledOff(int count)
{
    // What is on screen, scrollback included, keeps its place: the selection and a view scrolled
    // back move with the rows.
    if (m_selectionAnchor && m_selectionEnd) {
        // When 3 rows scroll off, a selection on row 1 moves to row -2, where its text now is. A
        // negative count moves it back down.
        m_selectionAnchor->row -= count;
        m_selectionEnd->row -= count;
        // The selection is dropped only when its lower end is also past the oldest kept row. While
        // part of it remains in the scrollback, it stays.
        if (std::max(m_selectionAnchor->row, m_selectionEnd->row) < -screen().scrollbackRows())
            m_selectionAnchor.reset(), m_selectionEnd.reset();
    }
    // At offset 0 the view follows new output. Scrolled back by 10, it goes to 13 when 3 rows
    // leave, so the same lines stay in view until the scrollback's end stops it.
    if (m_scrollOffset > 0)
        m_scrollOffset = std::clamp(m_scrollOffset + count, 0, screen().scrollbackRows());
}

void TerminalView::scrollBy(int rows)
{
    // A positive count goes back into the scrollback, a negative one towards the live screen.
    // Passing -m_scrollOffset therefore always lands on the live screen.
    const int offset = std::clamp(m_scrollOffset + rows, 0, screen().scrollbackRows());
    if (offset == m_scrollOffset)
        return;
    m_scrollOffset = offset;
    update();
}

void TerminalView::paintEvent(QPaintEvent *)
{
    // Once per frame, not per change: a selection whose content changed goes.
    if (std::exchange(m_selectionStale, false))
        dropStaleSelection();
    const TerminalScreen &screen = m_session->screen();
    const TerminalPalette &palette = screen.palette();
    // Restarted on each paint, whatever caused it, as scheduleRepaint() measures its interval from
    // here.
    m_sincePaint.start();
    QPainter painter(this);
    // Reverse video of the whole screen shows its blank cells, and the rest, in the text colour.
    const QColor base = screen.reverseScreen() ? palette.foreground : palette.background;
    painter.fillRect(rect(), base);
    QFont bold = m_font;
    bold.setBold(true);
    const auto fontFor = [&](const TerminalCell &cell) {
        if (!cell.bold && !cell.italic && !cell.underline && !cell.strike)
            return m_font;
        QFont font = cell.bold ? bold : m_font;
        font.setItalic(cell.italic);
        font.setUnderline(cell.underline);
        font.setStrikeOut(cell.strike);
        return font;
    };
    // The cursor's row belongs to the live screen, so it is not drawn while the view is scrolled
    // back.
    const bool showCursor = m_scrollOffset == 0 && screen.cursorVisible();
    // A block cursor swaps the colours of its cell; a bar or underline is drawn over the cell.
    const bool blockCursor = hasFocus() && screen.cursorShape() == TerminalScreen::CursorShape::block;
    const TerminalPoint cursor = screen.cursor();

    for (int line = 0; line < screen.rows(); ++line) {
        const int row = line - m_scrollOffset;
        const int top = line * m_cellHeight;
        int column = 0;
        while (column < screen.columns()) {
            const TerminalCell cell = screen.cell(row, column);
            const bool selected = isSelected({row, column});
            const bool cursorHere = showCursor && blockCursor && TerminalPoint{row, column} == cursor;
            QColor foreground = screen.foregroundOf(cell);
            QColor background = selected ? palette.selection : screen.backgroundOf(cell);
            if (cursorHere)
                std::swap(foreground, background), background = palette.cursor;
            // A run: the following cells that look the same and can be drawn in one go.
            QString run = cell.isBlank() ? QStringLiteral(" ") : cell.text();
            // A wide character advances two columns. The minimum of 1 keeps the loop moving if it
            // lands on a cell of width 0.
            int span = std::max<int>(1, cell.width);
            if (joinsRun(cell) && !cursorHere) {
                while (column + span < screen.columns()) {
                    const TerminalCell next = screen.cell(row, column + span);
                    const TerminalPoint nextPoint{row, column + span};
                    // The run ends at the first cell that would look different. The cursor's cell
                    // is always drawn alone, and backgrounds are not compared inside a selection
                    // because all its cells share the selection colour.
                    if (!joinsRun(next) || isSelected(nextPoint) != selected ||
                        (showCursor && blockCursor && nextPoint == cursor) || next.bold != cell.bold ||
                        next.italic != cell.italic || next.underline != cell.underline || next.strike != cell.strike ||
                        screen.foregroundOf(next) != screen.foregroundOf(cell) ||
                        (!selected && screen.backgroundOf(next) != screen.backgroundOf(cell)))
                        break;
                    run += next.isBlank() ? QStringLiteral(" ") : next.text();
                    ++span;
                }
            }
            const QRectF area(column * m_cellWidth, top, span * m_cellWidth, m_cellHeight);
            // The base colour already covers the widget, so only cells that differ from it need
            // filling.
            if (background != base)
                painter.fillRect(area, background);
            // Blank runs need no text drawn, unless an underline or strike-through has to show
            // across the spaces.
            if (!run.trimmed().isEmpty() || cell.underline || cell.strike) {
                painter.setFont(fontFor(cell));
                painter.setPen(foreground);
                // drawText() takes the baseline, not the top of the cell, hence the ascent.
                painter.drawText(QPointF(area.left(), top + m_ascent), run);
            }
            column += span;
        }
    }
    if (showCursor && !blockCursor) {
        const QRectF cellArea(cursor.column * m_cellWidth, cursor.row * m_cellHeight, m_cellWidth, m_cellHeight);
        if (!hasFocus()) {
            painter.setPen(palette.cursor);
            painter.setBrush(Qt::NoBrush);
            // The outline's pen falls just outside the right and bottom edges, so the rectangle is
            // one pixel smaller to stay within the cell.
            painter.drawRect(cellArea.adjusted(0, 0, -1, -1));
        } else if (screen.cursorShape() == TerminalScreen::CursorShape::bar) {
            painter.fillRect(QRectF(cellArea.left(), cellArea.top(), 2, cellArea.height()), palette.cursor);
        } else {
            painter.fillRect(QRectF(cellArea.left(), cellArea.bottom() - 2, cellArea.width(), 2), palette.cursor);
        }
    }
}

void TerminalView::keyPressEvent(QKeyEvent *event)
{
    if (isCopyOrPaste(event, Qt::Key_C)) {
        copySelection();
        return;
    }
    if (isCopyOrPaste(event, Qt::Key_V)) {
        pasteClipboard();
        return;
    }
    if (event->modifiers() & Qt::ShiftModifier) {
        // One line of the old page stays in view for orientation: 24 rows scroll by 23. On the
        // alternate screen these keys go on to the program instead.
        const int page = std::max(1, screen().rows() - 1);
        if (event->key() == Qt::Key_PageUp && !screen().alternateScreen())
            return scrollBy(page);
        if (event->key() == Qt::Key_PageDown && !screen().alternateScreen())
            return scrollBy(-page);
    }
    // Only a key that the terminal sends brings the view back to the live screen. Any other leaves
    // the scroll position alone and goes to QWidget.
    if (m_session->screen().keyPress(event->key(), event->modifiers(), event->text())) {
        scrollBy(-m_scrollOffset);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TerminalView::inputMethodEvent(QInputMethodEvent *event)
{
    if (!event->commitString().isEmpty()) {
        scrollBy(-m_scrollOffset);
        // Composed text has no key of its own, so it goes in as key 0 with the committed string as
        // its text.
        m_session->screen().keyPress(0, Qt::NoModifier, event->commitString());
    }
    event->accept();
}

bool TerminalView::reportsMouse(Qt::KeyboardModifiers modifiers) const
{
    // Shift selects even while the program takes the mouse, as in every terminal.
    return m_session->screen().mouseReporting() && !(modifiers & Qt::ShiftModifier) && m_scrollOffset == 0;
}

void TerminalView::mousePressEvent(QMouseEvent *event)
{
    setFocus(Qt::MouseFocusReason);
    const TerminalPoint point = pointAt(event->position());
    if (reportsMouse(event->modifiers())) {
        if (const int button = buttonNumber(event->button())) {
            // mouseButton() carries no position, so the move has to come first to tell the screen
            // where the press happens.
            screen().mouseMove(point, event->modifiers());
            screen().mouseButton(button, true, event->modifiers());
        }
        return;
    }
    if (event->button() == Qt::LeftButton) {
        m_selectionAnchor = point;
        m_selectionEnd = point;
        // The text taken for the previous selection must not be compared with the new drag.
        m_selectedText.reset();
        m_selecting = true;
        update();
    } else if (event->button() == Qt::MiddleButton) {
        const QString text = QApplication::clipboard()->text(QClipboard::Selection);
        if (!text.isEmpty())
            screen().paste(text);
    }
}

void TerminalView::mouseMoveEvent(QMouseEvent *event)
{
    const TerminalPoint point = pointAt(event->position());
    // A drag already begun goes on as a selection, even if the program asks for the mouse
    // meanwhile. The release handler keeps the same order.
    if (m_selecting) {
        m_selectionEnd = point;
        update();
        return;
    }
    if (reportsMouse(event->modifiers()))
        screen().mouseMove(point, event->modifiers());
}

void TerminalView::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_selecting && event->button() == Qt::LeftButton) {
        // Cleared before takeSelection(), so that the text is recorded as a finished selection.
        // The X11-style selection clipboard is then filled where the platform has one, for a
        // middle click to paste.
        m_selecting = false;
        takeSelection();
        const QString text = selectedText();
        if (!text.isEmpty() && QApplication::clipboard()->supportsSelection())
            QApplication::clipboard()->setText(text, QClipboard::Selection);
        return;
    }
    if (reportsMouse(event->modifiers())) {
        if (const int button = buttonNumber(event->button())) {
            screen().mouseMove(pointAt(event->position()), event->modifiers());
            screen().mouseButton(button, false, event->modifiers());
        }
    }
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Qt sends this event in place of the second press, so the program, or another button's
    // action, would miss that press if it weren't handed on.
    if (reportsMouse(event->modifiers()) || event->button() != Qt::LeftButton)
        return mousePressEvent(event);
    // A double click selects the word under the pointer.
    const TerminalPoint point = pointAt(event->position());
    // A word here is any stretch of cells without spaces, so a path or an option with its
    // punctuation is taken whole. It is looked for within one row only.
    const auto isWordCell = [&](int column) {
        const QString text = screen().cell(point.row, column).text();
        return !text.isEmpty() && !text.at(0).isSpace();
    };
    if (!isWordCell(point.column))
        return;
    int first = point.column;
    int last = point.column;
    while (first > 0 && isWordCell(first - 1))
        --first;
    while (last + 1 < screen().columns() && isWordCell(last + 1))
        ++last;
    m_selectionAnchor = TerminalPoint{point.row, first};
    m_selectionEnd = TerminalPoint{point.row, last};
    // The release that follows must not be taken for the end of a drag.
    m_selecting = false;
    takeSelection();
    update();
}

void TerminalView::wheelEvent(QWheelEvent *event)
{
    // A touchpad's small steps add up to whole notches; a turn the other way starts afresh.
    const int delta = event->angleDelta().y();
    if ((delta > 0 && m_wheelRemainder < 0) || (delta < 0 && m_wheelRemainder > 0))
        m_wheelRemainder = 0;
    m_wheelRemainder += delta;
    // A notch is 120 units. Three steps of 50 add up to 150, which gives one notch and leaves 30
    // for the next event. Division truncates towards zero, so both directions behave alike.
    const int notches = m_wheelRemainder / 120;
    m_wheelRemainder -= notches * 120;
    if (notches == 0)
        return;
    if (reportsMouse(event->modifiers())) {
        // Buttons 4 and 5 are the wheel's, up and down.
        const TerminalPoint point = pointAt(event->position());
        screen().mouseMove(point, event->modifiers());
        // Each notch is sent as one press, with no release.
        for (int step = 0; step < std::abs(notches); ++step)
            screen().mouseButton(notches > 0 ? 4 : 5, true, event->modifiers());
        return;
    }
    // Three rows per notch; turning the wheel up is positive and goes back into the scrollback.
    scrollBy(notches * 3);
}

void TerminalView::contextMenuEvent(QContextMenuEvent *event)
{
    // The right button is the program's while it takes the mouse.
    if (reportsMouse(event->modifiers()))
        return;
    auto *menu = new QMenu(this);
    // popup() returns at once, so the menu has to delete itself when it closes, or one would pile
    // up under the widget at each right click.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("terminal.menu"));
    QAction *copy = menu->addAction(tr("Copia"), this, &TerminalView::copySelection);
    copy->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    copy->setEnabled(!selectedText().isEmpty());
    QAction *paste = menu->addAction(tr("Incolla"), this, &TerminalView::pasteClipboard);
    paste->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_V));
    paste->setEnabled(!QApplication::clipboard()->text().isEmpty());
    menu->popup(event->globalPos());
}

void TerminalView::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // The screen is told so that it can pass the change to the program, and the repaint switches
    // the cursor between its focused shape and the outline.
    m_session->screen().focusChanged(true);
    update();
}

void TerminalView::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    m_session->screen().focusChanged(false);
    update();
}

} // namespace pelmar::app
