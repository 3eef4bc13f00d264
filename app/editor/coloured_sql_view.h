// A plain-text view of SQL coloured by the editor's own colouring: the span table it colours from,
// the lines on screen coloured before each paint, after a resize and after a scroll, and the
// editor's colours for text, background and selection. The SQL editor and the read-only SQL views
// are such views; each keeps its span table following its text in its own way.
#pragma once

#include <QPlainTextEdit>
#include <utility>

#include "app/editor/sql_highlight_spans.h"

namespace pelmar::app {

class SQLEditorColouring;

class ColouredSQLView : public QPlainTextEdit {
    Q_OBJECT
public:
    SQLEditorColouring *colouring() const { return m_colouring; }
    const SQLHighlightSpans &spans() const { return m_spans; }

protected:
    explicit ColouredSQLView(SQLFlavor flavor, QWidget *parent = nullptr);
    // The editor's palette in the light or the dark appearance; the colouring's formats are the
    // caller's to change.
    void useEditorPalette(bool dark);
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

    SQLHighlightSpans m_spans;
    SQLEditorColouring *m_colouring = nullptr;

private:
    // The numbers of the first and the last block on screen, from the lines each took when last
    // laid out (without laying any out).
    std::pair<int, int> visibleBlocks() const;
};

} // namespace pelmar::app
