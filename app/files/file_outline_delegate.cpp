/*
 * Splits the painting of a cell in two: the style draws the item control from a copy of the option
 * stripped of text and icon, then the icon and text saved from that copy are painted over it. The
 * setup function gives a tree view this delegate together with the uniform, unwrapped rows that
 * suit a single line of text.
 */
#include "app/files/file_outline_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QTreeView>

namespace pelmar::app {

void FileOutlineDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem cell = option;
    initStyleOption(&cell, index);
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    // The panel alone: no text, so the style lays nothing out.
    const QString text = cell.text;
    cell.text.clear();
    const QIcon icon = cell.icon;
    cell.icon = QIcon();
    cell.features &= ~QStyleOptionViewItem::HasDisplay;
    cell.features &= ~QStyleOptionViewItem::HasDecoration;
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    QRect area = cell.rect.adjusted(margin, 0, -margin, 0);
    const bool selected = cell.state & QStyle::State_Selected;
    if (!icon.isNull()) {
        const QSize size = cell.decorationSize;
        const QRect place(area.left(), area.top() + (area.height() - size.height()) / 2, size.width(), size.height());
        icon.paint(painter, place, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
        // QRect::right() is the last pixel inside, hence the + 1: with a margin of 3 and a 16
        // pixel icon in a cell starting at 0, the icon covers 3 to 18 and the text starts at 22.
        area.setLeft(place.right() + 1 + margin);
    }
    // Left before save(), so the early return owes the painter no restore().
    if (text.isEmpty() || area.width() <= 0)
        return;
    const QPalette::ColorGroup group = !(cell.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (cell.state & QStyle::State_Active)  ? QPalette::Normal
                                                                              : QPalette::Inactive;
    painter->save();
    painter->setFont(cell.font);
    painter->setPen(cell.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    const QFontMetrics metrics(cell.font);
    const QString shown = metrics.horizontalAdvance(text) > area.width()
                              ? metrics.elidedText(text, cell.textElideMode, area.width())
                              : text;
    // An alignment without a horizontal part falls back to left.
    const Qt::Alignment horizontal = cell.displayAlignment & Qt::AlignHorizontal_Mask;
    painter->drawText(area, int(horizontal ? horizontal : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    painter->restore();
}

void configureFileOutline(QTreeView &outline)
{
    outline.setUniformRowHeights(true);
    outline.setWordWrap(false);
    // The view does not take ownership of its delegate; the parent passed here deletes it with the
    // outline.
    outline.setItemDelegate(new FileOutlineDelegate(&outline));
}

} // namespace pelmar::app
