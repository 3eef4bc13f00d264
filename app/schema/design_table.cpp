// The editor tables, the column picker and the page bar.
#include "app/schema/design_table.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

#include "app/schema/schema_editor_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

// Supplies a table whose cells are covered by editors, a button whose menu ticks columns, and a
// bar with add and remove buttons. In the table, rows are known by id: setRows stores the ids in
// row order, place tags an editor with its row's id through this property, and focusMoved reads
// the tag back to select the row being edited. m_showing marks the changes that setRows and
// showSelection make, so that the selection callback hears only the others.
const char *rowProperty = "designRowId";

} // namespace

DesignTable::DesignTable(std::vector<Column> columns, QWidget *parent) : QTableWidget(parent)
{
    setColumnCount(static_cast<int>(columns.size()));
    QStringList headers;
    for (const auto &column : columns)
        headers << column.header;
    setHorizontalHeaderLabels(headers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setShowGrid(false);
    setAlternatingRowColors(true);
    verticalHeader()->setDefaultSectionSize(30);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The row numbers are the handles that select rows, since editors cover the cells.
    verticalHeader()->setMinimumWidth(26);
    verticalHeader()->setDefaultAlignment(Qt::AlignCenter);
    QHeaderView *header = horizontalHeader();
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
        const Column &column = columns[static_cast<std::size_t>(i)];
        // Width 0 asks for a column that takes the remaining space. Other widths are applied here
        // once, and the user can drag them only if the column is resizable.
        if (column.width == 0) {
            header->setSectionResizeMode(i, QHeaderView::Stretch);
        } else {
            header->setSectionResizeMode(i, column.resizable ? QHeaderView::Interactive : QHeaderView::Fixed);
            header->resizeSection(i, column.width);
        }
    }
    // Editors are see-through, so that the row's stripe and its selection show behind them; the
    // selection is a light tint that keeps the editors' text readable.
    QColor chosen = brandAccent.current();
    chosen.setAlphaF(0.22f);
    setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"
                                 "QTableWidget::item:selected { background: rgba(%1, %2, %3, %4); }")
                      .arg(chosen.red())
                      .arg(chosen.green())
                      .arg(chosen.blue())
                      .arg(chosen.alphaF()));
    connect(this, &QTableWidget::itemSelectionChanged, this, [this] {
        // Selections applied by setRows and showSelection are not reported back, which keeps the
        // table and its caller from answering each other in a loop.
        if (m_showing || !m_selectionChanged)
            return;
        std::set<Uuid> selected;
        for (const QModelIndex &index : selectionModel()->selectedRows())
            if (index.row() < static_cast<int>(m_ids.size()))
                selected.insert(m_ids[static_cast<std::size_t>(index.row())]);
        m_selectionChanged(std::move(selected));
    });
    // The signal covers the whole application, so it also arrives for widgets outside this table;
    // focusMoved sorts those out.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { focusMoved(now); });
}

bool DesignTable::setRows(const std::vector<Uuid> &ids, const std::function<void(int, const Uuid &)> &makeRow)
{
    // The same ids in the same order leave the editors standing, so the focus and the cursor
    // survive a refresh. makeRow is not called then, and the false result tells the caller that
    // the existing editors were not rebuilt.
    if (ids == m_ids && rowCount() == static_cast<int>(ids.size()))
        return false;
    m_showing = true;
    m_ids = ids;
    // This drops the selection as well, without a report because m_showing is set; showSelection
    // can put it back once the rows exist.
    clearContents();
    setRowCount(static_cast<int>(ids.size()));
    for (int row = 0; row < static_cast<int>(ids.size()); ++row) {
        for (int column = 0; column < columnCount(); ++column)
            setItem(row, column, new QTableWidgetItem);
        makeRow(row, ids[static_cast<std::size_t>(row)]);
    }
    m_showing = false;
    return true;
}

void DesignTable::place(int row, int column, QWidget *editor, const Uuid &id)
{
    // The tag is the id and not the row number, so focusMoved finds the row by looking it up in
    // m_ids. The table takes ownership of the editor.
    editor->setProperty(rowProperty, QString::fromStdString(id.text()));
    setCellWidget(row, column, editor);
}

void DesignTable::showSelection(const std::set<Uuid> &selected)
{
    std::set<Uuid> shown;
    for (const QModelIndex &index : selectionModel()->selectedRows())
        if (index.row() < static_cast<int>(m_ids.size()))
            shown.insert(m_ids[static_cast<std::size_t>(index.row())]);
    // Compared as sets of ids, so a call with what the table already shows touches nothing.
    if (shown == selected)
        return;
    m_showing = true;
    clearSelection();
    // Ids that are not in the table are passed over. Each match is added as a whole row: with rows
    // A, B, C and the set {A, C}, rows 0 and 2 end up selected.
    for (int row = 0; row < static_cast<int>(m_ids.size()); ++row)
        if (selected.count(m_ids[static_cast<std::size_t>(row)]))
            selectionModel()->select(model()->index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
    m_showing = false;
}

void DesignTable::focusMoved(QWidget *now)
{
    // The focus may land on a child of the placed editor, so the walk climbs the parents until one
    // carries the tag. It gives up at the table itself, or at the top of the parent chain for a
    // widget elsewhere.
    for (QWidget *widget = now; widget && widget != this; widget = widget->parentWidget()) {
        const QVariant id = widget->property(rowProperty);
        if (!id.isValid())
            continue;
        const auto found = std::find_if(m_ids.begin(), m_ids.end(),
                                        [&](const Uuid &row) { return QString::fromStdString(row.text()) == id.toString(); });
        // A tagged editor of another DesignTable ends here when its id is not among these rows.
        if (found == m_ids.end())
            return;
        const int row = static_cast<int>(found - m_ids.begin());
        // Typing in a row that is not selected makes it the selection; one already among
        // several selected rows keeps them all.
        if (!selectionModel()->isRowSelected(row, QModelIndex()))
            selectRow(row);
        return;
    }
}

ColumnsMenu::ColumnsMenu(std::function<std::vector<std::string>()> options, QWidget *parent)
    : QPushButton(parent), m_options(std::move(options))
{
    setFlat(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *menu = new QMenu(this);
    setMenu(menu);
    // Filled each time it opens, so the options and the ticks are those of that moment.
    connect(menu, &QMenu::aboutToShow, this, &ColumnsMenu::fillMenu);
    setSelection({});
}

void ColumnsMenu::setSelection(const std::vector<std::string> &selection)
{
    // An empty label marks the call from the constructor. Its empty selection equals the initial
    // m_selection, so without this test the early return would leave the new button without text
    // or style.
    const bool first = text().isEmpty();
    if (!first && selection == m_selection)
        return;
    m_selection = selection;
    setText(mnemonicSafe(SchemaEditorModel::columnsLabel(selection)));
    const QString colour =
        selection.empty() ? QStringLiteral("color: %1;").arg(secondaryText.current().name()) : QString();
    setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 4px; border: none; %1 }").arg(colour));
}

void ColumnsMenu::fillMenu()
{
    QMenu *entries = menu();
    entries->clear();
    for (const std::string &name : m_options()) {
        QAction *action = entries->addAction(mnemonicSafe(QString::fromStdString(name)));
        action->setCheckable(true);
        action->setChecked(std::find(m_selection.begin(), m_selection.end(), name) != m_selection.end());
        connect(action, &QAction::triggered, this, [this, name] {
            // The next selection is computed from m_selection at the click and stored before the
            // callback runs. setSelection itself does not call m_changed, so a selection set from
            // outside is not reported.
            const auto next = SchemaEditorModel::toggled(m_selection, name);
            setSelection(next);
            if (m_changed)
                m_changed(next);
        });
    }
}

PageBar makePageBar(const QString &objectPrefix, const QString &note, QWidget *parent)
{
    PageBar out;
    out.bar = new QWidget(parent);
    out.bar->setFixedHeight(34);
    auto *row = new QHBoxLayout(out.bar);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(4);
    auto button = [&](const QString &icon, const QString &fallback, const QString &name, const QString &tip) {
        auto *b = new QPushButton(QIcon::fromTheme(icon), QString(), out.bar);
        // A theme without the icon gives a null one; the button then shows the fallback character.
        if (b->icon().isNull())
            b->setText(fallback);
        b->setObjectName(objectPrefix + name);
        b->setFlat(true);
        // A click leaves the keyboard focus where it was, so pressing the button does not by
        // itself trigger focusMoved.
        b->setFocusPolicy(Qt::NoFocus);
        b->setFixedWidth(20);
        b->setToolTip(tip);
        row->addWidget(b);
        return b;
    };
    out.add = button(QStringLiteral("list-add"), QStringLiteral("+"), QStringLiteral(".add"), QObject::tr("Aggiungi"));
    out.remove = button(QStringLiteral("list-remove"), QString(QChar(0x2212)), QStringLiteral(".remove"),
                        QObject::tr("Rimuovi le righe selezionate"));
    row->addSpacing(8);
    out.note = new QLabel(note, out.bar);
    out.note->setObjectName(objectPrefix + QStringLiteral(".note"));
    out.note->setWordWrap(true);
    QFont caption = out.note->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    out.note->setFont(caption);
    out.note->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    // Room for two lines of the reduced font plus 2 pixels: with a line spacing of 14 that makes
    // 30, which fits the bar's fixed 34.
    out.note->setMaximumHeight(QFontMetrics(caption).lineSpacing() * 2 + 2);
    row->addWidget(out.note, 1);
    return out;
}

} // namespace pelmar::app
