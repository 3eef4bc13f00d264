// CheckableRowsModel: rows as plain display text with a check state.
#include "app/kit/checkable_rows_model.h"

namespace pelmar::app {

void CheckableRowsModel::setRows(std::vector<Row> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int CheckableRowsModel::rowCount(const QModelIndex &parent) const
{
    // A flat list has no rows under a row, so a valid parent gives zero.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant CheckableRowsModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const Row &row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return row.text;
    case Qt::ToolTipRole: return row.toolTip.isEmpty() ? QVariant() : QVariant(row.toolTip);
    case Qt::CheckStateRole: return row.checked ? Qt::Checked : Qt::Unchecked;
    default: return {};
    }
}

Qt::ItemFlags CheckableRowsModel::flags(const QModelIndex &index) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return Qt::NoItemFlags;
    // Without ItemIsEnabled the view shows the row as disabled, and setData() refuses it because
    // it tests these same flags.
    if (!m_rows[static_cast<std::size_t>(index.row())].checkable)
        return Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
}

bool CheckableRowsModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // flags() also turns down an invalid or out-of-range index, so the row access below needs no
    // check of its own.
    if (role != Qt::CheckStateRole || !(flags(index) & Qt::ItemIsUserCheckable))
        return false;
    Row &row = m_rows[static_cast<std::size_t>(index.row())];
    const bool checked = value.toInt() == Qt::Checked;
    // Setting the state a row already has succeeds without a signal or a callback.
    if (row.checked == checked)
        return true;
    row.checked = checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    // Called once the model holds the new state, so the callback can read rows(); `row` is not
    // used after it, as the callback may replace the rows.
    if (m_onToggled)
        m_onToggled(index.row(), checked);
    return true;
}

} // namespace pelmar::app
