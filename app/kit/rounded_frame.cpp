// The rounded outline around a statement box.
#include "app/kit/rounded_frame.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/kit/theme.h"

namespace pelmar::app {

RoundedFrame::RoundedFrame(QWidget *content, QWidget *parent) : QWidget(parent), m_content(content)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(inset, inset, inset, inset);
    layout->setSpacing(0);
    layout->addWidget(content);
}

void RoundedFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline's middle lies half a point in, so that the whole line is inside the shape.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    painter.fillPath(shape, m_content->palette().color(QPalette::Base));
    painter.setPen(QPen(EditorColors::gridLine.current(), 1));
    painter.drawPath(shape);
}

} // namespace pelmar::app
