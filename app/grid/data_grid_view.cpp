// The grid widget: columns, header, cells, selection, sort bridge, editing, menu and keys.
#include "app/grid/data_grid_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTimer>

#include <algorithm>

#include "app/grid/grid_fonts.h"
#include "app/grid/row_copies.h"
#include "app/kit/theme.h"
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
        // The column's dividing line as a one-pixel fill: the raster engine's fastest path.
        painter->fillRect(QRect(rect.right(), rect.top(), 1, rect.height()), EditorColors::gridLine.resolve(dark));

        const GridMetrics &m = m_grid->metrics();
        const GridFonts &fonts = m_grid->fonts();
        const GridFont *font = &fonts.regular;
        QColor color = EditorColors::foreground.resolve(dark);
        const QColor muted = EditorColors::comment.resolve(dark);
        const bool colors = m_grid->valueColors();
        QString text;
        if (provider->isMissing(row, column)) {
            text = QStringLiteral("—");
            font = &fonts.small;
            color = withAlpha(muted, 0.6);
        } else {
            text = QString::fromStdString(provider->shownText(value, column));
            switch (value.kind()) {
            case DBValueKind::null:
                font = &fonts.italic;
                color = muted;
                break;
            case DBValueKind::text:
                if (placeholderDefault) {
                    font = &fonts.italic;
                    color = muted;
                }
                break;
            case DBValueKind::number:
            case DBValueKind::boolean:
                if (colors)
                    color = EditorColors::purple.resolve(dark);
                break;
            case DBValueKind::bytes:
                font = &fonts.monospace;
                color = muted;
                break;
            case DBValueKind::json: font = &fonts.monospace; break;
            case DBValueKind::temporal:
                if (colors)
                    color = EditorColors::cyan.resolve(dark);
                break;
            }
        }
        const auto &columns = provider->columns();
        const bool right =
            (std::size_t(column) < columns.size() && columns[std::size_t(column)].isNumeric) || value.isNumber();
        const int padding = int(m.padding);
        const QRect textRect = rect.adjusted(padding, 0, -padding, 0);
        if (rowState == GridCellState::deleted) {
            QFont struck = font->font();
            struck.setStrikeOut(true);
            painter->setFont(struck);
            color = muted;
        } else {
            painter->setFont(font->font());
        }
        painter->setPen(color);
        font->draw(*painter, textRect, right ? Qt::AlignRight : Qt::AlignLeft, text);
    }

    // The editor in the cell's own font, over the whole cell.
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QWidget *editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (editor)
            editor->setFont(m_grid->fonts().regular.font());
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

    // The row labels' width, which the grid fits to the labels itself.
    void setLabelWidth(int width)
    {
        m_labelWidth = width;
        setFixedWidth(width);
    }

    // Across a header of fixed thickness, the thickness: the view asks on every layout (even
    // halfway through a change of the fixed width), and the standard hint measures up to two
    // hundred labels to find it.
    QSize sizeHint() const override
    {
        if (orientation() == Qt::Vertical && m_labelWidth >= 0)
            return QSize(m_labelWidth, length());
        if (orientation() == Qt::Horizontal && minimumHeight() == maximumHeight())
            return QSize(length(), minimumHeight());
        return QHeaderView::sizeHint();
    }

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
        const GridFonts &fonts = m_grid->fonts();
        if (orientation() == Qt::Vertical) {
            painter->setFont(fonts.small.font());
            painter->setPen(EditorColors::comment.resolve(dark));
            fonts.small.draw(*painter, rect.adjusted(int(m.padding), 0, -int(m.padding), 0), Qt::AlignRight,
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
        const GridFont &nameFont = fonts.headerName;
        const GridFont &typeFont = fonts.headerType;
        const int total = nameFont.metrics().height() + (type.isEmpty() ? 0 : typeFont.metrics().height());
        int top = rect.center().y() - total / 2;
        painter->setFont(nameFont.font());
        painter->setPen(secondaryText.resolve(dark));
        nameFont.draw(*painter, QRect(textRect.left(), top, textRect.width(), nameFont.metrics().height()),
                      Qt::Alignment(alignment), name);
        if (!type.isEmpty()) {
            top += nameFont.metrics().height();
            painter->setFont(typeFont.font());
            painter->setPen(withAlpha(secondaryText.resolve(dark), 0.7));
            typeFont.draw(*painter, QRect(textRect.left(), top, textRect.width(), typeFont.metrics().height()),
                          Qt::Alignment(alignment), type);
        }
    }

private:
    DataGridView *m_grid;
    int m_labelWidth = -1;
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
    // The paint event fills all it draws over with the grid's background and stripes.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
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
    // The kept lines of text stay: they are glyphs of the grid's own fonts, drawn in the painter's
    // colours of the moment, and a new application font makes new fonts (see `fonts`).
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
    // A reset lays the rows out on a zero timer, which would run after the next paint and then
    // draw every cell again: laid out now, that paint is the finished one.
    executeDelayedItemsLayout();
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
    static_cast<GridHeaderView *>(verticalHeader())->setLabelWidth(rowNumberColumnWidth());
    if (!provider)
        return;
    const GridFonts &measure = fonts();
    const auto &columns = provider->columns();
    {
        QHeaderView *header = horizontalHeader();
        const QSignalBlocker quiet(header);
        // With its updates on, each resize asks the header where the section now lies on screen,
        // which recomputes every section's position after the last resize: sizing n columns took
        // n^2 steps (minutes for a million). With them off a resize only sets the section's size,
        // and the positions are computed once, at the layout below.
        const bool updating = header->updatesEnabled();
        header->setUpdatesEnabled(false);
        const auto restore = qScopeGuard([header, updating] { header->setUpdatesEnabled(updating); });
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const int title = std::max(measure.headerName.utf8Width(columns[i].name),
                                       measure.headerType.utf8Width(columns[i].typeName)) +
                              34;
            header->resizeSection(
                int(i), std::clamp(std::max(title, sampledWidth(int(i))), minimumColumnWidth, maximumColumnWidth));
        }
    }
    layOutResizedColumns();
    m_fittedLayout = provider->rowLayoutRevision();
    m_fittedRows = provider->rowCount();
    applyHiddenColumns();
}

void DataGridView::layOutResizedColumns()
{
    // The header's signals were held while the columns were sized: each resize would have queued
    // the table's own relayout on a zero timer, which runs after the next paint, shows the
    // horizontal scroll bar only then and draws every cell a second time. Laid out here, the
    // first paint of the rows is the finished one.
    updateGeometries();
    viewport()->update();
}

int DataGridView::cellTextWidth(const QString &text) const
{
    return fonts().regular.width(text) + 2 * int(m_metrics.padding) + 6;
}

int DataGridView::sampledWidth(int column) const
{
    GridDataProvider *provider = m_model.provider();
    const GridFont &font = fonts().regular;
    const int samples = std::min(provider->rowCount(), sampleRows);
    int width = 0;
    for (int r = 0; r < samples; ++r) {
        // The value in place where the provider holds it: no copy of each sampled value.
        const DBValue *shown = provider->shownValue(r, column);
        const std::string text =
            shown ? provider->shownText(*shown, column) : provider->shownText(provider->value(r, column), column);
        width = std::max(width, font.utf8Width(text));
        if (width >= maximumColumnWidth)
            break;
    }
    return samples > 0 ? width + 2 * int(m_metrics.padding) + 6 : 0;
}

const GridFonts &DataGridView::fonts() const
{
    const QFont application = QApplication::font();
    if (!m_fonts || !m_fonts->isFor(application, m_metrics.fontSize))
        m_fonts = std::make_unique<GridFonts>(application, m_metrics.fontSize);
    return *m_fonts;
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
    // Other rows under the same columns (another page, a new sort or filter, rows arriving): a
    // column only widens, up to the fitted maximum, so what the user narrowed or widened by hand
    // mostly stays.
    // Rows that arrived after the fit, while the sampled ones were still coming (a result read as
    // it streams), count as other rows too.
    GridDataProvider *provider = m_model.provider();
    const bool arrived = provider && m_fittedRows < sampleRows && provider->rowCount() > m_fittedRows;
    if (!provider || (provider->rowLayoutRevision() == m_fittedLayout && !arrived))
        return;
    m_fittedLayout = provider->rowLayoutRevision();
    m_fittedRows = provider->rowCount();
    const int columns = int(provider->columns().size());
    bool widened = false;
    {
        const QSignalBlocker quiet(horizontalHeader());
        for (int i = 0; i < columns && i < horizontalHeader()->count(); ++i) {
            const int width = std::min(sampledWidth(i), maximumColumnWidth);
            if (width > horizontalHeader()->sectionSize(i)) {
                horizontalHeader()->resizeSection(i, width);
                widened = true;
            }
        }
    }
    if (widened)
        layOutResizedColumns();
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
    return std::max(36, fonts().small.metrics().horizontalAdvance(sample) + 2 * int(m_metrics.padding));
}

void DataGridView::widenRowNumberColumn()
{
    const int wanted = rowNumberColumnWidth();
    if (wanted > verticalHeader()->width())
        static_cast<GridHeaderView *>(verticalHeader())->setLabelWidth(wanted);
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
