// SyncMergeRowDelegate: draws the merge window's rows (a question with its three options, a row
// of differing settings with "Questo computer" / "Cloud" and the two sides' values, an addition
// list that opens on a click) and turns a click on an option into the answer. The rows are
// painted, not made of widgets, so that a list of thousands costs only the rows on screen.
#pragma once

#include <QRect>
#include <QStyledItemDelegate>

#include <optional>

#include "sync/merge/sync_merge.h"

class QAbstractItemView;

namespace pelmar::app {

class SyncMergeRows;

class SyncMergeRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // `view` gives the width rows are laid out in.
    explicit SyncMergeRowDelegate(QAbstractItemView *view);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

    // Where an option of the row at `index` is drawn, in the view's viewport; empty when the row
    // has no such option.
    QRect choiceRect(const QModelIndex &index, SyncMerge::Choice choice) const;
    // Where an addition's title is drawn (a click there opens or closes it).
    QRect disclosureRect(const QModelIndex &index) const;

private:
    QRect choiceRectIn(const QRect &row, const QModelIndex &index, SyncMerge::Choice choice) const;
    std::optional<SyncMerge::Choice> choiceAt(const QRect &row, const QModelIndex &index, const QPoint &at) const;
    int width() const;

    QAbstractItemView *m_view;
};

} // namespace pelmar::app
