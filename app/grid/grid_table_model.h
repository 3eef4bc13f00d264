// The Qt table model over a grid provider, read lazily: it asks the provider for a cell only when
// the view draws it, and hands out the cut one-line cell text, never a whole large value. It
// rebuilds its columns only when the provider instance or the column names change, and reloads
// its rows only when the provider's revision moves: in place while every row stays where it was,
// by a reset when rows may have moved.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>

#include "app/grid/grid_data_provider.h"

namespace pelmar::app {

class GridTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { typeNameRole = Qt::UserRole + 1, stateRole, kindRole, missingRole };

    explicit GridTableModel(QObject *parent = nullptr) : QAbstractTableModel(parent) {}

    GridDataProvider *provider() const { return m_provider; }
    // The update rule: same provider and column names -> reload only when the revision moved (the
    // cells in place when the row layout and count stayed, else a reset); otherwise rebuild the
    // columns and reload.
    void update(GridDataProvider *provider);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // The end of an in-place edit: stages the typed text unless it leaves the cell as it was.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    // Whether the cell can be edited in place now.
    bool isCellEditable(int row, int column) const;
    // Whether every grid position still shows the row the views last heard of: no change of the
    // row layout is waiting for update().
    bool rowsInStep() const;

signals:
    void columnsRebuilt();
    void rowsReloaded();

private:
    GridDataProvider *m_provider = nullptr;
    std::vector<std::string> m_signature;
    std::int64_t m_revision = -1;
    std::int64_t m_layoutRevision = -1;
    int m_rows = 0;
};

// Tool tip of a cell: the first 2000 characters of a plain text longer than 80 characters.
QString cellToolTip(const DBValue &value);

} // namespace pelmar::app
