// The grid widget: columns, header, cells, selection, sort bridge, editing, menu and keys.
#include "app/grid/data_grid_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>

#include "app/grid/row_copies.h"
#include "app/shell/theme.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace {

constexpr int sampleRows = 60;
// Bounds of a column fitted to its values.
constexpr int minimumColumnWidth = 64;
constexpr int maximumColumnWidth = 360;

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

QFont systemFont(double size, QFont::Weight weight = QFont::Normal)
{
    QFont font = QApplication::font();
    font.setPointSizeF(size);
    font.setWeight(weight);
    return font;
}

QFont monospaceFont(double size)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(size);
    return font;
}

QFont italicFont(double size)
{
    QFont font = systemFont(size);
    font.setItalic(true);
    return font;
}

// Whether `text` fits in `width` without measuring it: a short text of characters the grid's fonts
// draw themselves (Latin, no combining marks, no line breaks), each at most the widest glyph.
bool surelyFits(const QString &text, const QFontMetrics &metrics, int width)
{
    constexpr char16_t latinEnd = 0x0250;
    if (text.size() > 64 || qsizetype(width) < text.size() * metrics.maxWidth())
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < latinEnd; });
}

// Draws one cell by its value's kind and its row's marks (Part of the grid's look: stripes come
// from the view's background, marks, selection and tints from here).
class GridCellDelegate : public QStyledItemDelegate {
public:
    explicit GridCellDelegate(DataGridView *grid) : QStyledItemDelegate(grid), m_grid(grid) {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        GridDataProvider *provider = m_grid->provider();
        if (!provider)
            return;
        const bool dark = darkAppearanceInUse();
        const int row = index.row();
        const int column = index.column();
        const QRect rect = option.rect;
        const GridCellState rowState = provider->cellState(row, 0);
        if (option.state & QStyle::State_Selected)
            painter->fillRect(rect, EditorColors::selection.resolve(dark));
        else if (rowState == GridCellState::deleted)
            painter->fillRect(rect, withAlpha(EditorColors::red.resolve(dark), 0.16));
        else if (rowState == GridCellState::inserted)
            painter->fillRect(rect, withAlpha(EditorColors::green.resolve(dark), 0.14));
        const GridCellState state = provider->cellState(row, column);
        // The value in place where the provider holds it: no copy of a long payload per paint.
        DBValue copied;
        const DBValue *shown = provider->shownValue(row, column);
        if (!shown) {
            copied = provider->value(row, column);
            shown = &copied;
        }
        const DBValue &value = *shown;
        const bool placeholderDefault =
            state == GridCellState::inserted && value.kind() == DBValueKind::text && value.payload() == "DEFAULT";
        if (state == GridCellState::edited && !placeholderDefault)
            painter->fillRect(rect, withAlpha(EditorColors::orange.resolve(dark), 0.22));
        painter->setPen(EditorColors::gridLine.resolve(dark));
        painter->drawLine(rect.topRight(), rect.bottomRight());

        const GridMetrics &m = m_grid->metrics();
        const double fs = m.fontSize;
        QFont font = systemFont(fs);
        QColor color = EditorColors::foreground.resolve(dark);
        const QColor muted = EditorColors::comment.resolve(dark);
        const bool colors = m_grid->valueColors();
        QString text;
        if (provider->isMissing(row, column)) {
            text = QStringLiteral("—");
            font = systemFont(fs - 1);
            color = withAlpha(muted, 0.6);
        } else {
            text = QString::fromStdString(value.cellText());
            switch (value.kind()) {
            case DBValueKind::null:
                font = italicFont(fs - 1);
                color = muted;
                break;
            case DBValueKind::text:
                if (placeholderDefault) {
                    font = italicFont(fs - 1);
                    color = muted;
                }
                break;
            case DBValueKind::number:
            case DBValueKind::boolean:
                if (colors)
                    color = EditorColors::purple.resolve(dark);
                break;
            case DBValueKind::bytes:
                font = monospaceFont(fs - 1);
                color = muted;
                break;
            case DBValueKind::json: font = monospaceFont(fs - 1); break;
            case DBValueKind::temporal:
                if (colors)
                    color = EditorColors::cyan.resolve(dark);
                break;
            }
        }
        if (rowState == GridCellState::deleted) {
            font.setStrikeOut(true);
            color = muted;
        }
        const auto &columns = provider->columns();
        const bool right =
            (std::size_t(column) < columns.size() && columns[std::size_t(column)].isNumeric) || value.isNumber();
        const int padding = int(m.padding);
        const QRect textRect = rect.adjusted(padding, 0, -padding, 0);
        painter->setFont(font);
        painter->setPen(color);
        const int alignment = int((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        const QFontMetrics metrics(font);
        // Most cells fit with room to spare: shaping the text once more only to find that costs
        // about a third of the grid's first paint.
        if (surelyFits(text, metrics, textRect.width()))
            painter->drawText(textRect, alignment, text);
        else
            painter->drawText(textRect, alignment, metrics.elidedText(text, Qt::ElideRight, textRect.width()));
    }

    // The editor in the cell's own font, over the whole cell.
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (editor)
            editor->setFont(systemFont(m_grid->metrics().fontSize));
        return editor;
    }

    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        editor->setGeometry(option.rect);
    }

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        // The grid updating in place while the user types leaves the typed text as it is.
        if (auto *line = qobject_cast<QLineEdit *>(editor); line && line->isModified())
            return;
        QStyledItemDelegate::setEditorData(editor, index);
    }

private:
    DataGridView *m_grid;
};

// Two-line column titles (name, type) and the row labels.
class GridHeaderView : public QHeaderView {
public:
    GridHeaderView(Qt::Orientation orientation, DataGridView *grid) : QHeaderView(orientation, grid), m_grid(grid) {}

protected:
    void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override
    {
        const bool dark = darkAppearanceInUse();
        painter->fillRect(rect, EditorColors::background.resolve(dark));
        painter->setPen(EditorColors::gridLine.resolve(dark));
        painter->drawLine(rect.bottomLeft(), rect.bottomRight());
        painter->drawLine(rect.topRight(), rect.bottomRight());
        QAbstractItemModel *source = model();
        if (!source)
            return;
        const GridMetrics &m = m_grid->metrics();
        if (orientation() == Qt::Vertical) {
            painter->setFont(systemFont(m.fontSize - 1));
            painter->setPen(EditorColors::comment.resolve(dark));
            painter->drawText(rect.adjusted(int(m.padding), 0, -int(m.padding), 0), Qt::AlignRight | Qt::AlignVCenter,
                              source->headerData(logicalIndex, Qt::Vertical).toString());
            return;
        }
        const QString name = source->headerData(logicalIndex, Qt::Horizontal).toString();
        const QString type = source->headerData(logicalIndex, Qt::Horizontal, GridTableModel::typeNameRole).toString();
        const int alignment =
            source->headerData(logicalIndex, Qt::Horizontal, Qt::TextAlignmentRole).toInt() & Qt::AlignHorizontal_Mask;
        QRect textRect = rect.adjusted(7, 0, -7, 0);
        if (isSortIndicatorShown() && sortIndicatorSection() == logicalIndex) {
            const QRect arrow(textRect.right() - 8, rect.center().y() - 3, 8, 6);
            textRect.setRight(std::max(textRect.left(), arrow.left() - 2));
            QPolygon triangle;
            if (sortIndicatorOrder() == Qt::AscendingOrder)
                triangle << QPoint(arrow.left(), arrow.bottom()) << QPoint(arrow.right(), arrow.bottom())
                         << QPoint(arrow.center().x(), arrow.top());
            else
                triangle << QPoint(arrow.left(), arrow.top()) << QPoint(arrow.right(), arrow.top())
                         << QPoint(arrow.center().x(), arrow.bottom());
            painter->setBrush(secondaryText.resolve(dark));
            painter->setPen(Qt::NoPen);
            painter->drawPolygon(triangle);
        }
        const QFont nameFont = systemFont(12, QFont::DemiBold);
        const QFont typeFont = systemFont(10);
        const QFontMetrics nameMetrics(nameFont);
        const QFontMetrics typeMetrics(typeFont);
        const int total = nameMetrics.height() + (type.isEmpty() ? 0 : typeMetrics.height());
        int top = rect.center().y() - total / 2;
        painter->setFont(nameFont);
        painter->setPen(secondaryText.resolve(dark));
        painter->drawText(QRect(textRect.left(), top, textRect.width(), nameMetrics.height()),
                          alignment | Qt::AlignVCenter, nameMetrics.elidedText(name, Qt::ElideRight, textRect.width()));
        if (!type.isEmpty()) {
            top += nameMetrics.height();
            painter->setFont(typeFont);
            painter->setPen(withAlpha(secondaryText.resolve(dark), 0.7));
            painter->drawText(QRect(textRect.left(), top, textRect.width(), typeMetrics.height()),
                              alignment | Qt::AlignVCenter,
                              typeMetrics.elidedText(type, Qt::ElideRight, textRect.width()));
        }
    }

private:
    DataGridView *m_grid;
};

} // namespace

DataGridView::DataGridView(QWidget *parent) : QTableView(parent)
{
    setObjectName(QStringLiteral("grid.table"));
    setHorizontalHeader(new GridHeaderView(Qt::Horizontal, this));
    setVerticalHeader(new GridHeaderView(Qt::Vertical, this));
    setModel(&m_model);
    setItemDelegate(new GridCellDelegate(this));
    setShowGrid(false);
    setWordWrap(false);
    setAlternatingRowColors(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSortingEnabled(false);
    horizontalHeader()->setObjectName(QStringLiteral("grid.header"));
    horizontalHeader()->setSectionsMovable(true);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setMinimumSectionSize(40);
    horizontalHeader()->setMaximumSectionSize(2000);
    horizontalHeader()->setFixedHeight(gridHeaderHeight);
    horizontalHeader()->setHighlightSections(false);
    verticalHeader()->setObjectName(QStringLiteral("grid.rowNumbers"));
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(int(m_metrics.rowHeight));
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setSectionsClickable(true);
    verticalHeader()->setHighlightSections(false);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &DataGridView::headerClicked);
    // A right click on the row labels offers the copy entries and row actions, no cell entries.
    verticalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(verticalHeader(), &QHeaderView::customContextMenuRequested, this, [this](const QPoint &at) {
        popupMenu(verticalHeader()->logicalIndexAt(at), -1, verticalHeader()->mapToGlobal(at));
    });
    applyColours();
    setCornerButtonEnabled(false);
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { emit selectedRowsChanged(selectedRows()); });
    connect(&m_model, &GridTableModel::columnsRebuilt, this, &DataGridView::rebuildColumns);
    connect(&m_model, &GridTableModel::rowsReloaded, this, &DataGridView::widenRowNumberColumn);
    connect(&m_model, &GridTableModel::rowsReloaded, this, &DataGridView::refitAfterRowsMoved);
}

void DataGridView::applyColours()
{
    // The corner over the row labels in the grid's own background.
    QPalette colors = palette();
    const bool dark = darkAppearanceInUse();
    m_darkColours = dark;
    colors.setColor(QPalette::Button, EditorColors::background.resolve(dark));
    colors.setColor(QPalette::Base, EditorColors::background.resolve(dark));
    colors.setColor(QPalette::Window, EditorColors::background.resolve(dark));
    setPalette(colors);
}

void DataGridView::changeEvent(QEvent *event)
{
    QTableView::changeEvent(event);
    // A new application palette reaches a widget as a change of its own palette. On a change of
    // the appearance the colours picked for the old one go (the headers draw with the appearance
    // in use on every paint).
    if (event->type() == QEvent::PaletteChange && m_darkColours != darkAppearanceInUse()) {
        applyColours();
        horizontalHeader()->viewport()->update();
        verticalHeader()->viewport()->update();
        viewport()->update();
    }
}

DataGridView::~DataGridView()
{
    if (m_settings)
        for (const int token : m_settingsTokens)
            m_settings->removeObserver(token);
}

void DataGridView::followSettings(SettingsStore &settings)
{
    m_settings = &settings;
    const auto read = [this] {
        setDensity(m_settings->number("gridDensity").value_or(0.0));
        setValueColors(m_settings->boolean("gridValueColors").value_or(false));
    };
    read();
    QPointer<DataGridView> self(this);
    for (const char *key : {"gridDensity", "gridValueColors"})
        m_settingsTokens.push_back(settings.observe(key, [self, read](const std::string &) {
            // Observers run on the thread that changed the setting; the grid reads it on its own.
            if (!self)
                return;
            QMetaObject::invokeMethod(
                self.data(),
                [self, read] {
                    if (self)
                        read();
                },
                Qt::QueuedConnection);
        }));
}

void DataGridView::setProvider(GridDataProvider *provider, QObject *notifier)
{
    if (m_notifier)
        disconnect(m_notifier, nullptr, this, nullptr);
    m_provider = provider;
    m_notifier = notifier;
    if (notifier) {
        connect(notifier, SIGNAL(gridChanged()), this, SLOT(scheduleRefresh()));
        if (notifier->metaObject()->indexOfSignal("rowsAboutToMove()") >= 0)
            connect(notifier, SIGNAL(rowsAboutToMove()), this, SLOT(commitOpenEditor()));
        // By the time destroyed() is sent the provider part is gone: nothing may ask it again.
        connect(notifier, &QObject::destroyed, this, [this] {
            m_notifier = nullptr;
            m_provider = nullptr;
            m_model.update(nullptr);
        });
    }
    refresh();
}

void DataGridView::commitOpenEditor()
{
    if (state() != QAbstractItemView::EditingState || !m_provider || m_model.provider() != m_provider ||
        !m_model.rowsInStep())
        return;
    const QModelIndex index = currentIndex();
    auto *line = qobject_cast<QLineEdit *>(index.isValid() ? indexWidget(index) : nullptr);
    if (line && line->isModified())
        commitData(line);
}

void DataGridView::scheduleRefresh()
{
    // Queued: a change made while an editor commits must not reset the model under it.
    if (m_refreshQueued)
        return;
    m_refreshQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshQueued = false;
        refresh();
    });
}

void DataGridView::refresh()
{
    const std::set<int> selected = selectedRows();
    const auto before = m_model.provider();
    m_model.update(m_provider);
    applyHiddenColumns();
    syncSortIndicator();
    if (m_provider && before == m_provider && !selected.empty() && selectedRows() != selected)
        setSelectedRows(selected);
    // After this update (and its reload) has finished; one pending start at a time.
    if (m_provider && m_provider->gridEditRequest() && !m_editQueued) {
        const GridCellRef cell = *m_provider->gridEditRequest();
        m_editQueued = true;
        QTimer::singleShot(0, this, [this, cell] {
            m_editQueued = false;
            beginEditing(cell.row, cell.column);
        });
    }
}

void DataGridView::setHiddenColumns(const QSet<QString> &names)
{
    m_hiddenColumns = names;
    applyHiddenColumns();
}

void DataGridView::setDensity(double density)
{
    const GridMetrics metrics = GridMetrics::forDensity(density);
    if (metrics == m_metrics)
        return;
    m_metrics = metrics;
    verticalHeader()->setDefaultSectionSize(int(m_metrics.rowHeight));
    widenRowNumberColumn();
    viewport()->update();
}

void DataGridView::setValueColors(bool on)
{
    if (on == m_valueColors)
        return;
    m_valueColors = on;
    viewport()->update();
}

void DataGridView::rebuildColumns()
{
    GridDataProvider *provider = m_model.provider();
    verticalHeader()->setFixedWidth(rowNumberColumnWidth());
    if (!provider)
        return;
    const QFontMetrics nameMetrics(systemFont(12, QFont::DemiBold));
    const QFontMetrics typeMetrics(systemFont(10));
    const auto &columns = provider->columns();
    const int samples = std::min(provider->rowCount(), sampleRows);
    for (std::size_t i = 0; i < columns.size(); ++i) {
        int width = std::max(nameMetrics.horizontalAdvance(QString::fromStdString(columns[i].name)),
                             typeMetrics.horizontalAdvance(QString::fromStdString(columns[i].typeName))) +
                    34;
        for (int r = 0; r < samples; ++r)
            width = std::max(width, cellTextWidth(QString::fromStdString(provider->value(r, int(i)).cellText())));
        horizontalHeader()->resizeSection(int(i), std::clamp(width, minimumColumnWidth, maximumColumnWidth));
    }
    m_fittedLayout = provider->rowLayoutRevision();
    applyHiddenColumns();
}

int DataGridView::cellTextWidth(const QString &text) const
{
    return QFontMetrics(systemFont(m_metrics.fontSize)).horizontalAdvance(text) + 2 * int(m_metrics.padding) + 6;
}

void DataGridView::commitData(QWidget *editor)
{
    const QModelIndex index = currentIndex();
    QTableView::commitData(editor);
    const auto *line = qobject_cast<QLineEdit *>(editor);
    if (!line || !index.isValid())
        return;
    // Only ever wider, so that a column the user narrowed is not undone by a short value.
    const int needed = std::min(cellTextWidth(line->text()), maximumColumnWidth);
    if (needed > horizontalHeader()->sectionSize(index.column()))
        horizontalHeader()->resizeSection(index.column(), needed);
}

void DataGridView::refitAfterRowsMoved()
{
    // Other rows under the same columns (another page, a new sort or filter): a column only
    // widens, up to the fitted maximum, so what the user narrowed or widened by hand mostly stays.
    GridDataProvider *provider = m_model.provider();
    if (!provider || provider->rowLayoutRevision() == m_fittedLayout)
        return;
    m_fittedLayout = provider->rowLayoutRevision();
    const int samples = std::min(provider->rowCount(), sampleRows);
    const int columns = int(provider->columns().size());
    for (int i = 0; i < columns && i < horizontalHeader()->count(); ++i) {
        int width = 0;
        for (int r = 0; r < samples; ++r)
            width = std::max(width, cellTextWidth(QString::fromStdString(provider->value(r, i).cellText())));
        width = std::min(width, maximumColumnWidth);
        if (width > horizontalHeader()->sectionSize(i))
            horizontalHeader()->resizeSection(i, width);
    }
}

void DataGridView::applyHiddenColumns()
{
    GridDataProvider *provider = m_model.provider();
    if (!provider)
        return;
    const auto &columns = provider->columns();
    for (int i = 0; i < m_model.columnCount() && std::size_t(i) < columns.size(); ++i) {
        const bool hidden = m_hiddenColumns.contains(QString::fromStdString(columns[std::size_t(i)].name));
        if (isColumnHidden(i) != hidden)
            setColumnHidden(i, hidden);
    }
}

void DataGridView::syncSortIndicator()
{
    GridDataProvider *provider = m_model.provider();
    const auto sort = provider ? provider->gridSort() : std::nullopt;
    std::optional<std::size_t> column;
    if (sort) {
        const auto &columns = provider->columns();
        for (std::size_t i = 0; i < columns.size() && !column; ++i)
            if (columns[i].name == sort->column)
                column = i;
    }
    horizontalHeader()->setSortIndicatorShown(column.has_value());
    if (column)
        horizontalHeader()->setSortIndicator(int(*column), sort->ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void DataGridView::headerClicked(int section)
{
    GridDataProvider *provider = m_model.provider();
    if (!provider || section < 0 || std::size_t(section) >= provider->columns().size())
        return;
    const std::string name = provider->columns()[std::size_t(section)].name;
    const auto current = provider->gridSort();
    const bool ascending = !(current && current->column == name && current->ascending);
    provider->setGridSort({name, ascending});
    refresh();
}

int DataGridView::rowNumberColumnWidth() const
{
    GridDataProvider *provider = m_model.provider();
    const QString label =
        provider ? QString::fromStdString(provider->rowLabel(std::max(provider->rowCount() - 1, 0))) : QString();
    const QString sample = label.size() > 2 ? label + QLatin1Char('9') : QStringLiteral("999");
    const QFontMetrics metrics(systemFont(m_metrics.fontSize - 1));
    return std::max(36, metrics.horizontalAdvance(sample) + 2 * int(m_metrics.padding));
}

void DataGridView::widenRowNumberColumn()
{
    const int wanted = rowNumberColumnWidth();
    if (wanted > verticalHeader()->width())
        verticalHeader()->setFixedWidth(wanted);
}

std::set<int> DataGridView::selectedRows() const
{
    std::set<int> rows;
    if (!selectionModel())
        return rows;
    for (const QModelIndex &index : selectionModel()->selectedRows())
        rows.insert(index.row());
    return rows;
}

void DataGridView::setSelectedRows(const std::set<int> &rows)
{
    QItemSelection selection;
    const int lastColumn = m_model.columnCount() - 1;
    if (lastColumn >= 0)
        for (const int row : rows)
            if (row >= 0 && row < m_model.rowCount())
                selection.select(m_model.index(row, 0), m_model.index(row, lastColumn));
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    // Keyboard navigation goes on from the first selected row.
    if (!rows.empty() && *rows.begin() >= 0 && *rows.begin() < m_model.rowCount() && lastColumn >= 0)
        selectionModel()->setCurrentIndex(m_model.index(*rows.begin(), std::max(currentIndex().column(), 0)),
                                          QItemSelectionModel::NoUpdate);
}

namespace {
void writePasteboard(const std::string &text)
{
    QApplication::clipboard()->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}
} // namespace

void DataGridView::copySelection()
{
    const std::set<int> rows = selectedRows();
    if (!m_model.provider() || rows.empty())
        return;
    writePasteboard(tabSeparatedText(*m_model.provider(), rows, false));
}

void DataGridView::deleteSelectedRows()
{
    GridDataProvider *provider = m_model.provider();
    const std::set<int> rows = selectedRows();
    if (provider && provider->isEditable() && m_actions.deleteRows && !rows.empty())
        m_actions.deleteRows(rows);
}

int DataGridView::firstEditableColumn(int row) const
{
    for (int visual = 0; visual < horizontalHeader()->count(); ++visual) {
        const int logical = horizontalHeader()->logicalIndex(visual);
        if (logical < 0 || isColumnHidden(logical))
            continue;
        if (m_model.isCellEditable(row, logical))
            return logical;
    }
    return -1;
}

void DataGridView::beginEditing(int row, int column)
{
    GridDataProvider *provider = m_model.provider();
    if (!provider)
        return;
    provider->clearGridEditRequest();
    if (column < 0 || column >= m_model.columnCount() || row < 0 || row >= m_model.rowCount())
        return;
    if (!provider->value(row, column).isInlineEditable())
        return;
    const QModelIndex index = m_model.index(row, column);
    scrollTo(index);
    setSelectedRows({row});
    setFocus();
    setCurrentIndex(index);
    edit(index);
}

void DataGridView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        deleteSelectedRows();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Return && state() != QAbstractItemView::EditingState) {
        const std::set<int> rows = selectedRows();
        const int row = currentIndex().isValid() && rows.contains(currentIndex().row()) ? currentIndex().row()
                        : rows.empty()                                                  ? -1
                                                                                        : *rows.begin();
        const int column = row >= 0 ? firstEditableColumn(row) : -1;
        if (column >= 0) {
            const QModelIndex index = m_model.index(row, column);
            setCurrentIndex(index);
            edit(index);
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

GridMenu DataGridView::menuFor(int row, int column)
{
    GridMenu menu;
    GridDataProvider *provider = m_model.provider();
    if (!provider)
        return menu;
    GridMenuRequest request{row, column, selectedRows()};
    QPointer<DataGridView> self(this);
    menu = buildGridMenu(
        *provider, request, m_actions, [self]() -> GridDataProvider * { return self ? self->provider() : nullptr; },
        writePasteboard);
    if (menu.selectRows)
        setSelectedRows(menu.rows);
    return menu;
}

QMenu *DataGridView::buildMenu(const GridMenu &menu, QWidget *parent)
{
    auto *qmenu = new QMenu(tr("Griglia"), parent);
    qmenu->setObjectName(QStringLiteral("grid.menu"));
    const std::function<void(QMenu *, const std::vector<GridMenuEntry> &)> fill =
        [&](QMenu *target, const std::vector<GridMenuEntry> &entries) {
            for (const GridMenuEntry &entry : entries) {
                if (entry.isSeparator()) {
                    target->addSeparator();
                    continue;
                }
                if (!entry.submenu.empty()) {
                    QMenu *sub = target->addMenu(entry.title);
                    sub->setObjectName(QStringLiteral("grid.menu.") + entry.id);
                    sub->menuAction()->setObjectName(QStringLiteral("grid.menu.") + entry.id);
                    fill(sub, entry.submenu);
                    continue;
                }
                QAction *action = target->addAction(entry.title);
                action->setObjectName(QStringLiteral("grid.menu.") + entry.id);
                connect(action, &QAction::triggered, this, entry.run);
            }
        };
    fill(qmenu, menu.entries);
    return qmenu;
}

void DataGridView::contextMenuEvent(QContextMenuEvent *event)
{
    // The scroll area hands the viewport's event on with viewport coordinates.
    const QModelIndex index = indexAt(event->pos());
    popupMenu(index.isValid() ? index.row() : -1, index.isValid() ? index.column() : -1, event->globalPos());
}

void DataGridView::popupMenu(int row, int column, const QPoint &globalPos)
{
    const GridMenu menu = menuFor(row, column);
    if (menu.entries.empty())
        return;
    QMenu *qmenu = buildMenu(menu, this);
    qmenu->setAttribute(Qt::WA_DeleteOnClose);
    qmenu->popup(globalPos);
}

void DataGridView::paintEvent(QPaintEvent *event)
{
    {
        QPainter painter(viewport());
        const bool dark = darkAppearanceInUse();
        const QRect clip = event->rect();
        painter.fillRect(clip, EditorColors::background.resolve(dark));
        const int band = int(m_metrics.rowHeight);
        if (band > 0) {
            const int offset = verticalOffset();
            const QColor stripe = EditorColors::stripe.resolve(dark);
            for (int i = (clip.top() + offset) / band; i * band - offset <= clip.bottom(); ++i)
                if (i % 2 == 1)
                    painter.fillRect(QRect(clip.left(), i * band - offset, clip.width(), band), stripe);
        }
    }
    QTableView::paintEvent(event);
}

EmptyGridBackground::EmptyGridBackground(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("grid.emptyBackground"));
}

void EmptyGridBackground::setDensity(double density)
{
    m_density = density;
    update();
}

void EmptyGridBackground::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool dark = darkAppearanceInUse();
    painter.fillRect(rect(), EditorColors::background.resolve(dark));
    const int band = m_density > 0 ? int(GridMetrics::forDensity(m_density).rowHeight) : 22;
    for (int top = band; top < height(); top += 2 * band)
        painter.fillRect(QRect(0, top, width(), band), EditorColors::stripe.resolve(dark));
}

} // namespace pelmar::app
