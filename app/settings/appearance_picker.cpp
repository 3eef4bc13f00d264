// The painted miniature windows.
#include "app/settings/appearance_picker.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/settings/settings_pages_model.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

constexpr int thumbWidth = 68, thumbHeight = 46, padding = 3, spacing = 14, labelHeight = 18;

void paintMiniWindow(QPainter &painter, const QRectF &frame, bool dark)
{
    const QColor base = dark ? QColor(0x282A36) : QColor(0xFFFFFF);
    const QColor sidebar = dark ? QColor(0x21222C) : QColor(0xF5F5F7);
    const QColor lines = dark ? QColor(0x44475A) : QColor(0xD9DCE3);
    painter.setPen(Qt::NoPen);
    painter.setBrush(base);
    painter.drawRoundedRect(frame, 6, 6);
    const QRectF side(frame.left(), frame.top(), frame.width() * 0.32, frame.height());
    QPainterPath sidePath;
    sidePath.addRoundedRect(side, 6, 6);
    painter.fillPath(sidePath, sidebar);
    const double x = frame.left() + 5, y = frame.top() + 5;
    const QColor buttons[] = {QColor::fromRgbF(1.0f, 0.37f, 0.34f), QColor::fromRgbF(1.0f, 0.74f, 0.18f),
                              QColor::fromRgbF(0.16f, 0.79f, 0.25f)};
    for (int i = 0; i < 3; ++i) {
        painter.setBrush(buttons[i]);
        painter.drawEllipse(QPointF(x + i * 5 + 1.5, y + 1.5), 1.5, 1.5);
    }
    painter.setBrush(brandAccent.current());
    painter.drawRoundedRect(QRectF(x, y + 8, side.width() - 10, 3), 1.5, 1.5);
    painter.setBrush(lines);
    for (int i = 0; i < 3; ++i)
        painter.drawRoundedRect(QRectF(x, y + 15 + i * 6, side.width() - 10, 3), 1.5, 1.5);
    const double content = side.right() + 6;
    for (int i = 0; i < 4; ++i)
        painter.drawRoundedRect(QRectF(content, y + 4 + i * 8, frame.right() - content - 6 - (i % 2) * 10, 3), 1.5, 1.5);
}

} // namespace

AppearancePicker::AppearancePicker(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settings.appearancePicker"));
    setCursor(Qt::PointingHandCursor);
}

QSize AppearancePicker::sizeHint() const
{
    return QSize(3 * (thumbWidth + 2 * padding) + 2 * spacing, thumbHeight + 2 * padding + 6 + labelHeight);
}

QRect AppearancePicker::thumbnailRect(int index) const
{
    return QRect(index * (thumbWidth + 2 * padding + spacing), 0, thumbWidth + 2 * padding, thumbHeight + 2 * padding);
}

QString AppearancePicker::optionAt(const QPoint &point) const
{
    const auto &options = SettingsPagesModel::appearances();
    for (int i = 0; i < static_cast<int>(options.size()); ++i)
        if (thumbnailRect(i).adjusted(0, 0, 0, 6 + labelHeight).contains(point))
            return options[static_cast<std::size_t>(i)].first;
    return {};
}

void AppearancePicker::setSelection(const QString &value)
{
    if (value == m_selection)
        return;
    m_selection = value;
    update();
}

void AppearancePicker::mousePressEvent(QMouseEvent *event)
{
    const QString option = optionAt(event->position().toPoint());
    if (option.isEmpty())
        return;
    setSelection(option);
    emit chosen(option);
}

void AppearancePicker::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto &options = SettingsPagesModel::appearances();
    for (int i = 0; i < static_cast<int>(options.size()); ++i) {
        const auto &[value, label] = options[static_cast<std::size_t>(i)];
        const QRect outer = thumbnailRect(i);
        const QRectF thumb = QRectF(outer).adjusted(padding, padding, -padding, -padding);
        if (value == QLatin1String("system")) {
            // Light above the diagonal, dark below it.
            painter.save();
            QPainterPath upper;
            upper.moveTo(thumb.topLeft());
            upper.lineTo(thumb.topRight());
            upper.lineTo(thumb.bottomLeft());
            upper.closeSubpath();
            painter.setClipPath(upper);
            paintMiniWindow(painter, thumb, false);
            QPainterPath lower;
            lower.moveTo(thumb.topRight());
            lower.lineTo(thumb.bottomRight());
            lower.lineTo(thumb.bottomLeft());
            lower.closeSubpath();
            painter.setClipPath(lower);
            paintMiniWindow(painter, thumb, true);
            painter.restore();
        } else {
            paintMiniWindow(painter, thumb, value == QLatin1String("dark"));
        }
        const bool selected = value == m_selection;
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(selected ? brandAccent.current() : QColor(0, 0, 0, 0), 2.5));
        painter.drawRoundedRect(QRectF(outer).adjusted(1.25, 1.25, -1.25, -1.25), 9, 9);
        painter.setPen(selected ? EditorColors::foreground.current() : secondaryText.current());
        painter.drawText(QRect(outer.left(), outer.bottom() + 6, outer.width(), labelHeight), Qt::AlignHCenter | Qt::AlignTop,
                         label);
    }
}

} // namespace pelmar::app
