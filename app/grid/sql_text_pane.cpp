// Read-only SQL text and the environment tag of the review and change-log sheets.
#include "app/grid/sql_text_pane.h"

#include <QFontDatabase>
#include <QPainter>

#include "app/editor/sql_editor_view.h"
#include "app/editor/sql_highlighter.h"
#include "app/kit/badges.h"
#include "app/kit/long_words.h"
#include "app/kit/theme.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

SQLTextPane::SQLTextPane(const SettingsStore *settings, QWidget *parent)
    : QPlainTextEdit(parent), m_highlighter(new SQLHighlighter(m_spans, document()))
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    wrapLongWordsAnywhere(this);
    // Read-only text: no blinking caret.
    setCursorWidth(0);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(settings ? EditorSettings::from(*settings).fontSize : 13);
    setFont(font);
    const bool dark = darkAppearanceInUse();
    m_highlighter->setAppearance(dark);
    QPalette colours = palette();
    colours.setColor(QPalette::Base, EditorColors::background.resolve(dark));
    colours.setColor(QPalette::Text, EditorColors::foreground.resolve(dark));
    setPalette(colours);
}

void SQLTextPane::setSql(const QString &text, SQLFlavor flavor)
{
    if (text == toPlainText() && flavor == m_spans.flavor())
        return;
    // The spans follow the text before the highlighter sees the change.
    m_spans.reset(flavor, text.toStdU16String());
    setPlainText(text);
    m_highlighter->rehighlight();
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
