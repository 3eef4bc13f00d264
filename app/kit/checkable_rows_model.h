// CheckableRowsModel: a list of rows a sheet offers to pick from (connections or servers to import),
// each a plain text of one or more lines with a check box, filled in one reset so that tens of
// thousands of rows list at once; a view draws only the rows it shows.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <functional>
#include <vector>

namespace pelmar::app {

class CheckableRowsModel final : public QAbstractListModel {
    Q_OBJECT
public:
    struct Row {
        QString text;
        QString toolTip;
        bool checked = false;
        bool checkable = true;
    };

    using QAbstractListModel::QAbstractListModel;

    // Replaces every row at once.
    void setRows(std::vector<Row> rows);
    const std::vector<Row> &rows() const { return m_rows; }
    // Called when the user ticks or unticks a row (not for setRows).
    void setOnToggled(std::function<void(int row, bool checked)> onToggled) { m_onToggled = std::move(onToggled); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;

private:
    std::vector<Row> m_rows;
    std::function<void(int, bool)> m_onToggled;
};

} // namespace pelmar::app
