// FileOutlineDelegate: how a cell of a pane's outline is painted: the row's panel (selection,
// hover) by the style, then the icon and one line of text, elided, drawn directly. The style's
// own item painting lays the text out twice per cell, which a scroll through a large folder
// pays for every row it shows. Editing (rename in place) is the standard delegate's.
#pragma once

#include <QStyledItemDelegate>

class QTreeView;

namespace pelmar::app {

class FileOutlineDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// A pane's outline as every pane has it: uniform rows, this delegate, and one line per cell.
void configureFileOutline(QTreeView &outline);

} // namespace pelmar::app
