// The eliding label's drawing and tooltip.
#include "app/kit/elided_label.h"
#include "app/kit/plain_text.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextDocument>

namespace pelmar::app {

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    m_mode = mode;
    update();
}

QString ElidedLabel::shownText() const
{
    return fontMetrics().elidedText(text(), m_mode, contentsRect().width());
}

void ElidedLabel::setOwnToolTip(const QString &tip)
{
    m_ownTip = tip;
    setToolTip(tip);
}

QSize ElidedLabel::minimumSizeHint() const
{
    // As narrow as a letter and "…": the layout may give it less than its text needs.
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("W…")) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 1,
            QLabel::sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    const QString shown = shownText();
    updateToolTip(shown);
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    const Qt::Alignment alignment = this->alignment();
    style()->drawItemText(&painter, contentsRect(), int(alignment), option.palette, isEnabled(), shown,
                          foregroundRole());
}

void ElidedLabel::updateToolTip(const QString &shown)
{
    if (m_ownTip)
        return;
    QString tip;
    // The whole text while it is cut, shown as it is, never as markup.
    if (shown != text())
        tip = Qt::mightBeRichText(text()) ? literalRichText(text()) : text();
    if (toolTip() != tip)
        setToolTip(tip);
}

} // namespace pelmar::app
