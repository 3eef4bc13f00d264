// The colouring hooks shared by the SQL editor and the read-only SQL views.
#include "app/editor/coloured_sql_view.h"

#include <QScrollBar>
#include <QTextBlock>

#include "app/editor/sql_editor_colouring.h"
#include "app/kit/theme.h"

namespace pelmar::app {

ColouredSQLView::ColouredSQLView(SQLFlavor flavor, QWidget *parent) : QPlainTextEdit(parent), m_spans(flavor)
{
    m_colouring = new SQLEditorColouring(
        m_spans, *document(), [this] { return visibleBlocks(); }, this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { m_colouring->colourVisible(); });
}

void ColouredSQLView::useEditorPalette(bool dark)
{
    setPalette(withEditorColours(palette(), dark));
}

void ColouredSQLView::paintEvent(QPaintEvent *event)
{
    // A view that came to blocks still waiting for their colours (a jump, a paste) colours them
    // before it lays them out.
    m_colouring->colourVisible();
    QPlainTextEdit::paintEvent(event);
}

void ColouredSQLView::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    m_colouring->colourVisible();
}

std::pair<int, int> ColouredSQLView::visibleBlocks() const
{
    return visibleBlockNumbers(firstVisibleBlock(), *document(), viewport()->height(),
                               QFontMetricsF(font()).lineSpacing());
}

} // namespace pelmar::app
