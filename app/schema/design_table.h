// The pieces the editor's three tables share: DesignTable, a table of editors in cells whose rows
// are design elements keyed by id (rows are rebuilt only when the list of ids changes, so typing
// keeps its focus; a row is selected when one of its editors takes the focus); ColumnsMenu, the
// drop-down picker of an ordered list of column names; and the bar of add and remove buttons
// with the page's note under each table.
#pragma once

#include <QPushButton>
#include <QTableWidget>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/base/uuid.h"

class QLabel;

namespace pelmar::app {

class DesignTable : public QTableWidget {
    Q_OBJECT
public:
    struct Column {
        QString header;
        int width;          // the ideal width; 0: the column takes the room left
        bool resizable = true;
    };

    DesignTable(std::vector<Column> columns, QWidget *parent = nullptr);

    // Rebuilds the rows when `ids` differ from the rows shown; `makeRow` puts the editors of one
    // row in place. Answers whether it rebuilt.
    bool setRows(const std::vector<Uuid> &ids, const std::function<void(int row, const Uuid &id)> &makeRow);
    // Places an editor in a cell, tagged with its row's id.
    void place(int row, int column, QWidget *editor, const Uuid &id);
    // The editor of a cell, as placed.
    template <typename W> W *editor(int row, int column) const { return qobject_cast<W *>(cellWidget(row, column)); }
    const std::vector<Uuid> &ids() const { return m_ids; }

    void showSelection(const std::set<Uuid> &selected);
    void setSelectionChanged(std::function<void(std::set<Uuid>)> changed) { m_selectionChanged = std::move(changed); }

private:
    void focusMoved(QWidget *now);
    std::vector<Uuid> m_ids;
    std::function<void(std::set<Uuid>)> m_selectionChanged;
    bool m_showing = false;
};

// The label is the chosen names joined by ", ", or "Scegli" when none is chosen; the entries are
// the options, ticked when chosen; a choice toggles its name.
class ColumnsMenu : public QPushButton {
    Q_OBJECT
public:
    ColumnsMenu(std::function<std::vector<std::string>()> options, QWidget *parent = nullptr);
    void setSelection(const std::vector<std::string> &selection);
    const std::vector<std::string> &selection() const { return m_selection; }
    // Runs with the new list after a choice.
    void setChanged(std::function<void(std::vector<std::string>)> changed) { m_changed = std::move(changed); }
    // The entries now offered, as the menu shows them (for tests and the screenshots).
    void fillMenu();

private:
    std::function<std::vector<std::string>()> m_options;
    std::vector<std::string> m_selection;
    std::function<void(std::vector<std::string>)> m_changed;
};

// "+" and "−", then the note, left-aligned in a row 34 high.
struct PageBar {
    QWidget *bar = nullptr;
    QPushButton *add = nullptr;
    QPushButton *remove = nullptr;
    QLabel *note = nullptr;
};
PageBar makePageBar(const QString &objectPrefix, const QString &note, QWidget *parent);

} // namespace pelmar::app
