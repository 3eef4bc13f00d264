// Read-only SQL text and the environment tag of the review and change-log sheets.
#include "app/grid/sql_text_pane.h"

#include <QPainter>

#include "app/editor/sql_editor_view.h"
#include "app/kit/badges.h"
#include "app/kit/theme.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

SQLTextPane::SQLTextPane(const SettingsStore *settings, QWidget *parent)
    : ReadOnlySQLView(parent), m_fontSize(settings ? EditorSettings::from(*settings).fontSize : 13)
{
    // A pane of a sheet: framed, with the plain editor's margin, no name of the definition page's.
    setObjectName(QString());
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    document()->setDocumentMargin(4);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Read-only text: no blinking caret.
    setCursorWidth(0);
    show(QString(), SQLFlavor::postgresql, m_fontSize);
}

EnvironmentTagView::EnvironmentTagView(ConnectionEnvironment environment, bool prominent, bool isLocal, QWidget *parent)
    : QWidget(parent), m_environment(environment), m_prominent(prominent), m_isLocal(isLocal)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize EnvironmentTagView::sizeHint() const
{
    QFont tag = font();
    tag.setPixelSize(10);
    tag.setWeight(QFont::DemiBold);
    tag.setLetterSpacing(QFont::AbsoluteSpacing, 0.4);
    const int width = QFontMetrics(tag).horizontalAdvance(environmentLabel(m_environment, m_isLocal).toUpper());
    return {width + 14, 18};
}

void EnvironmentTagView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintEnvironmentTag(painter, QRectF(rect()), m_environment, m_prominent, m_isLocal);
}

} // namespace pelmar::app
