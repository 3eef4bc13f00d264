// TerminalView: the widget of one terminal session. It paints the screen's cells in a monospace
// font with the theme's terminal palette, sends keys, pastes and (when the program asks) mouse
// events to the program, scrolls back with the wheel, selects with the mouse and copies, and
// passes its size on to the program. Ctrl+Shift chords other than copy and paste are left to the
// window's shortcuts; every other key belongs to the program.
#pragma once

#include <QElapsedTimer>
#include <QFont>
#include <QWidget>
#include <optional>

#include "app/terminal/terminal_session.h"

class QTimer;

namespace pelmar::app {

class TerminalView : public QWidget {
    Q_OBJECT
public:
    explicit TerminalView(QWidget *parent = nullptr);
    ~TerminalView() override;

    TerminalSession &session() { return *m_session; }
    TerminalScreen &screen() { return m_session->screen(); }
    // Starts the command in the user's home folder.
    void start(const TerminalCommand &command);

    // Rows scrolled back into the history; 0 shows the live screen.
    int scrollOffset() const { return m_scrollOffset; }
    QString selectedText() const;
    void copySelection();
    void pasteClipboard();
    QSize cellSize() const;

    QSize sizeHint() const override;

signals:
    void titleChanged(const QString &title);
    void finished(int status);

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void applyAppearance();
    void scheduleRepaint();
    void fitToSize();
    TerminalPoint pointAt(const QPointF &position) const;
    bool reportsMouse(Qt::KeyboardModifiers modifiers) const;
    void scrolledOff(int count);
    void scrollBy(int rows);
    bool isSelected(TerminalPoint point) const;
    // The text of a selection just made, to tell when the content under it changes.
    void takeSelection();
    void dropStaleSelection();

    TerminalSession *m_session;
    QFont m_font;
    qreal m_cellWidth = 8;
    int m_cellHeight = 16;
    int m_ascent = 12;
    int m_scrollOffset = 0;
    std::optional<TerminalPoint> m_selectionAnchor;
    std::optional<TerminalPoint> m_selectionEnd;
    bool m_selecting = false;
    std::optional<QString> m_selectedText;
    bool m_selectionStale = false;
    // Wheel turn not yet a whole notch (120 units).
    int m_wheelRemainder = 0;
    QElapsedTimer m_sincePaint;
    QTimer *m_repaint;
};

} // namespace pelmar::app
