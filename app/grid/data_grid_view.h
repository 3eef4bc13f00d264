// DataGridView: the one grid of the program, a QTableView over a GridTableModel. It lays out the
// columns (sampled widths, two-line headers, row labels that only widen), hides columns by name,
// bridges header clicks to the provider's sort, keeps the selection of rows, draws the cells by
// value kind and edit state, and offers the context menu, the keys and the copy command.
#pragma once

#include <QSet>
#include <QTableView>
#include <memory>
#include <set>

#include "app/grid/grid_menu.h"
#include "app/grid/grid_metrics.h"
#include "app/grid/grid_table_model.h"

class QMenu;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

struct GridFonts;

class DataGridView : public QTableView {
    Q_OBJECT
public:
    explicit DataGridView(QWidget *parent = nullptr);
    ~DataGridView() override;

    // Density and value colours from "gridDensity" and "gridValueColors", followed while the grid
    // lives; `settings` must outlive the grid.
    void followSettings(SettingsStore &settings);

    // The provider shown; `notifier` (the provider's QObject, when it has one with a
    // gridChanged() signal) makes the grid update on every change, and its rowsAboutToMove()
    // signal, when it has one, commits the open cell editor first.
    void setProvider(GridDataProvider *provider, QObject *notifier = nullptr);
    GridDataProvider *provider() const { return m_model.provider(); }
    GridTableModel &tableModel() { return m_model; }

    // The update rule (see GridTableModel::update), then hidden columns, the sort indicator and a
    // pending edit request.
    void refresh();

    void setActions(DataGridActions actions) { m_actions = std::move(actions); }
    void setHiddenColumns(const QSet<QString> &names);
    void setDensity(double density);
    void setValueColors(bool on);
    const GridMetrics &metrics() const { return m_metrics; }
    // The fonts of the cells and headers at the density's size in the application's font.
    const GridFonts &fonts() const;
    bool valueColors() const { return m_valueColors; }

    std::set<int> selectedRows() const;
    void setSelectedRows(const std::set<int> &rows);

    // The TSV of the selected rows on the clipboard; nothing when no row is selected.
    void copySelection();
    void deleteSelectedRows();
    // The context menu for a click at a grid cell (row -1 outside rows, column -1 for the labels).
    GridMenu menuFor(int row, int column);
    QMenu *buildMenu(const GridMenu &menu, QWidget *parent);

    int rowNumberColumnWidth() const;
    // The view position of the first visible editable column of `row`, or -1.
    int firstEditableColumn(int row) const;

public slots:
    // Hands the text typed in the open cell editor to the provider while its row is still where
    // the editor shows it; the editor stays open. A provider calls for it before its rows move, so
    // that what was typed lands in the row it was typed in rather than being dropped with the
    // editor. Nothing when no editor is open, nothing was typed or the rows have moved already.
    void commitOpenEditor();

signals:
    void selectedRowsChanged(const std::set<int> &rows);

private slots:
    void scheduleRefresh();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // A value typed into a cell: its column widens when the value needs more room.
    void commitData(QWidget *editor) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyColours();
    void rebuildColumns();
    // After columns were sized with the header's signals held: the scroll range and the rows laid
    // out at once, before the next paint.
    void layOutResizedColumns();
    // The width a cell's text needs, padding included (before the columns' bounds).
    int cellTextWidth(const QString &text) const;
    // The width the sampled first rows of `column` need, padding included; 0 without rows.
    int sampledWidth(int column) const;
    // After a reload that moved the rows: the columns widen to what the new rows hold.
    void refitAfterRowsMoved();
    void applyHiddenColumns();
    void syncSortIndicator();
    void widenRowNumberColumn();
    void headerClicked(int section);
    void beginEditing(int row, int column);
    void popupMenu(int row, int column, const QPoint &globalPos);

    GridTableModel m_model;
    GridDataProvider *m_provider = nullptr;
    QObject *m_notifier = nullptr;
    bool m_refreshQueued = false;
    bool m_editQueued = false;
    SettingsStore *m_settings = nullptr;
    std::vector<int> m_settingsTokens;
    DataGridActions m_actions;
    QSet<QString> m_hiddenColumns;
    GridMetrics m_metrics = GridMetrics::forDensity(1.0);
    mutable std::unique_ptr<GridFonts> m_fonts; // made on first use, again when the size or font change
    bool m_valueColors = false;
    std::int64_t m_fittedLayout = -1; // the row layout the widths were fitted to
    int m_fittedRows = 0;             // and how many rows it had then (rows still arriving widen them)
    bool m_darkColours = true;        // the appearance the colours were picked for
};

// The grid's stripes where a screen has no grid to show yet, at the density's row height.
class EmptyGridBackground : public QWidget {
public:
    explicit EmptyGridBackground(QWidget *parent = nullptr);
    void setDensity(double density);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_density = 1.0;
};

} // namespace pelmar::app
