// ResultGridModel: the grid provider over one query result, with a debounced client-side filter,
// a stable client-side sort by column name, and the hooks through which a result editor stages
// and applies typed edits. Filtering and sorting work on row indices; the rows stay as the server
// sent them.
#pragma once

#include <QObject>
#include <QTimer>
#include <map>
#include <memory>

#include "app/grid/grid_data_provider.h"

namespace pelmar::app {

// The staged edits of a result read from one table: result row -> column -> text (absent = NULL).
using ResultEditMap = std::map<std::size_t, std::map<int, std::optional<std::string>>>;

// What the grid model needs of the editor that stages the edits of a result.
class ResultGridEditor {
public:
    virtual ~ResultGridEditor() = default;
    // Result column -> the edited table's column; a column absent here cannot be edited.
    virtual const std::map<int, std::string> &editableColumns() const = 0;
    virtual const ResultEditMap &edits() const = 0;
    // Records a typed text for one result row and column; drops an edit equal to `original`.
    virtual void stage(const std::optional<std::string> &text, std::size_t row, int column,
                       const DBValue &original) = 0;
};

class ResultGridModel : public QObject, public GridDataProvider {
    Q_OBJECT
public:
    static constexpr int filterDelayMs = 150;

    explicit ResultGridModel(QueryResult result, QObject *parent = nullptr);

    const QueryResult &result() const { return m_result; }
    // The owner calls applyOrder() after replacing the result (a reload of the same page).
    void setResult(QueryResult result)
    {
        emit rowsAboutToMove();
        m_result = std::move(result);
        m_rowsReplaced = true;
    }
    const std::vector<std::size_t> &order() const { return m_order; }

    // Rows of a result still being read, after those it holds, in the order they arrived; rows
    // already shown keep their positions.
    void appendRows(const ResultRows &rows);
    // The end of a read whose rows were appended: the statement's own account (columns, counts,
    // truncation, messages) takes the place of the one the grid began with, and the rows stay.
    void finishRows(QueryResult account);

    const QString &filterText() const { return m_filterText; }
    // Every write re-filters: at once for an empty text, else after a pause of filterDelayMs.
    void setFilterText(const QString &text);
    bool isFilterPending() const { return m_pendingFilter.isActive(); }

    ResultGridEditor *editor() const { return m_editor.get(); }
    void setEditor(std::shared_ptr<ResultGridEditor> editor) { m_editor = std::move(editor); }

    // Rebuilds the order from the result, the filter and the sort, and grows the revision.
    void applyOrder();
    // Writes applied edits into the result (NULL for absent; a number in a numeric column stays a
    // number, any other text a text value), then re-orders.
    void applyEdits(const ResultEditMap &edits);

    const std::vector<ResultColumn> &columns() const override { return m_result.columns; }
    int rowCount() const override { return int(m_order.size()); }
    std::int64_t gridRevision() const override { return m_revision; }
    std::int64_t rowLayoutRevision() const override { return m_layoutRevision; }
    bool isEditable() const override { return m_editor != nullptr; }
    DBValue value(int row, int column) const override;
    // The loaded value without copying it; NULL outside the table. Staged edits are not seen.
    const DBValue &loadedValue(int row, int column) const;
    const DBValue *shownValue(int row, int column) const override;
    GridCellState cellState(int row, int column) const override;
    void setValue(const std::optional<std::string> &text, int row, int column) override;
    std::optional<GridSort> gridSort() const override { return m_sort; }
    void setGridSort(const GridSort &sort) override;
    bool isColumnEditable(int column) const override;

signals:
    // The revision moved.
    void gridChanged();
    // Sent while every grid position still shows its row, just before the rows move (another
    // order or filter, a replaced result): a text being typed into a cell can still be staged on
    // its own row.
    void rowsAboutToMove();

private:
    bool rowMatches(const ResultRow &row, const std::string &foldedNeedle) const;
    const std::map<int, std::optional<std::string>> *stagedRow(int row) const;

    QueryResult m_result;
    std::vector<std::size_t> m_order;
    std::int64_t m_revision = 0;
    std::int64_t m_layoutRevision = 0;
    // A result set since the last applyOrder(): its rows may be others at the same indices.
    bool m_rowsReplaced = false;
    std::optional<GridSort> m_sort;
    QString m_filterText;
    QTimer m_pendingFilter;
    std::shared_ptr<ResultGridEditor> m_editor;
};

// Filter text with blanks of every kind removed from both ends, line breaks kept.
QString trimmedFilterText(const QString &text);

} // namespace pelmar::app
