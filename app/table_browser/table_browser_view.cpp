// The table tab's screen.
#include "app/table_browser/table_browser_view.h"

#include <QFrame>
#include <QGridLayout>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/grid/data_grid_view.h"
#include "app/grid/review_changes_sheet.h"
#include "app/kit/tab_keys.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "app/table_browser/filter_bar.h"
#include "app/table_browser/structure_view.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_toolbar.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace {

// Lays out one table tab and keeps its widgets in step with the model. The constructor builds the
// grid page and the bottom strip, then connects the model's changed signal to refresh(), which
// reads the model again and pushes its state into the widgets. User actions go the other way: they
// call the model, and the screen follows through the same signal. The remaining parts come from
// accessors that create them once, and the place functions then show or hide them. A review
// request is also a flag on the model, which refresh() turns into a sheet or a call to the hook.
QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

} // namespace

// Gives no title while there is no result, a load is running, or a row is staged for insertion,
// since the grid then has something to show or is about to. With zero rows, one disabled filter
// and an empty raw condition it gives "Tabella vuota"; enabling that filter, or typing a raw
// condition, gives the filter text instead.
QString TableBrowserView::emptyTitle(const TableBrowserModel &model)
{
    const auto &result = model.result();
    if (!result || !result->rows.empty() || !model.insertions().empty() || model.isLoading())
        return {};
    const bool filtered = std::any_of(model.filters().begin(), model.filters().end(),
                                      [](const FilterRule &rule) { return rule.isEnabled; }) ||
                          !model.rawWhere().empty();
    return filtered ? tr("Nessuna riga corrisponde ai filtri") : tr("Tabella vuota");
}

TableBrowserView::TableBrowserView(TableBrowserModel &model, SettingsStore *settings, ReviewHook review,
                                   QWidget *parent)
    : QWidget(parent), m_model(model), m_settings(settings), m_reviewHook(std::move(review))
{
    setObjectName("tableBrowser");
    // The filter bar, the notice, the banner and the other modes' pages are made when first shown
    // or asked for: a tab opens on its first page without paying for what that page does not show.
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);

    m_content = new QStackedWidget;
    m_dataPage = new QWidget;
    // The grid, the notice and the banner share cell 0,0 of this layout, so the later ones lie
    // over the grid without taking space from it.
    m_layers = new QGridLayout(m_dataPage);
    m_layers->setContentsMargins(0, 0, 0, 0);
    m_grid = new DataGridView;
    m_grid->setObjectName("tableBrowser.grid");
    if (settings) {
        m_grid->followSettings(*settings);
        // The definition is drawn in the editor's font size, which may change while the tab is open.
        QPointer<TableBrowserView> self(this);
        // The queued call lets the refresh run later from the event loop instead of inside the
        // settings notification. The returned id is kept for the destructor, which ends the
        // observation.
        m_fontObserver = settings->observe("editorFontSize", [self](const std::string &) {
            QMetaObject::invokeMethod(
                self.data(),
                [self] {
                    if (self)
                        self->refresh();
                },
                Qt::QueuedConnection);
        });
    }
    m_grid->setProvider(&model);
    // Before the rows move, what is being typed into a cell is staged on its own row.
    connect(&model, &TableBrowserModel::rowsAboutToMove, m_grid, &DataGridView::commitOpenEditor);
    m_layers->addWidget(m_grid, 0, 0);
    m_content->addWidget(m_dataPage);
    // The stretch of 1 gives the spare height to the content, so the strip and the dividers keep
    // their own height.
    m_column->addWidget(m_content, 1);
    m_column->addWidget(divider());

    m_toolbar = new TableBrowserToolbar(model);
    m_toolbar->setReview([this] { m_model.setRequestReview(true); });
    m_toolbar->setOpenChangeLog([this] { m_model.workspace().setShowsChangeLog(true); });
    m_column->addWidget(m_toolbar);

    // A double click on an editable cell is left to the grid; on a read-only one the model is
    // asked to say why.
    connect(m_grid, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &index) {
        if (index.isValid() && !(index.flags() & Qt::ItemIsEditable))
            m_model.explainEditRefusal();
    });
    // The flag is set while refresh() copies the model's selection into the grid. Without it that
    // copy would come back here and be written to the model as if the user had selected the rows.
    connect(m_grid, &DataGridView::selectedRowsChanged, this, [this](const std::set<int> &rows) {
        if (!m_syncingSelection)
            m_model.setSelection(rows);
    });

    auto shortcut = [this](QKeySequence keys, std::function<void()> run) {
        auto *key = new QShortcut(keys, this);
        // The keys act only while the focus is in this view or one of its children, so several
        // open tabs can each register the same ones.
        key->setContext(Qt::WidgetWithChildrenShortcut);
        connect(key, &QShortcut::activated, this, std::move(run));
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_I), [this] {
        if (m_model.mode() == TableBrowserModel::Mode::data && m_model.isEditable())
            m_model.addRow(std::nullopt);
    });
    // The menus give Ctrl+S and Ctrl+F to the selected tab; typed in this one, they act here.
    auto *keys = new TabKeys(*this);
    keys->add(QKeySequence(Qt::CTRL | Qt::Key_S), [this] {
        if (m_model.mode() == TableBrowserModel::Mode::data && m_model.hasPendingChanges())
            m_model.setRequestReview(true);
    });
    keys->add(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        if (m_model.mode() != TableBrowserModel::Mode::data)
            return;
        m_model.toggleFilters();
    });

    connect(&model, &TableBrowserModel::changed, this, &TableBrowserView::refresh);
    // The first state is drawn by hand, because the signal reports only later changes.
    refresh();
}

// Built again on each refresh, since the set of actions depends on whether changes are staged. The
// actions hold this view, so they must not be run after it is gone.
DataGridActions TableBrowserView::rowActions()
{
    DataGridActions actions;
    actions.deleteRows = [this](const std::set<int> &rows) { m_model.deleteRows(rows); };
    actions.duplicateRow = [this](int row) { m_model.addRow(row); };
    // Left out while changes are staged: the grid then offers no filter by value.
    if (!m_model.hasPendingChanges())
        actions.filterByValue = [this](const std::string &name, const DBValue &value) {
            // A null cell becomes an isNull rule with an empty text, because comparing with equals
            // would not match nulls in SQL. A cell holding 42 becomes an equals rule with the text
            // "42".
            m_model.appendFilters({FilterRule(name, value.isNull() ? FilterOperator::isNull : FilterOperator::equals,
                                              value.stringValue().value_or(""))});
            m_model.setShowFilters(true);
            m_model.applyFilters();
        };
    actions.copyAsInsert = [this](const std::set<int> &rows) { return m_model.insertStatements(rows); };
    return actions;
}

TableBrowserView::~TableBrowserView()
{
    // The id stays -1 when no settings were given, so there is nothing to remove.
    if (m_settings && m_fontObserver >= 0)
        m_settings->removeObserver(m_fontObserver);
}

// Runs on every model change, so it must be cheap to repeat and must not create parts that the
// current state does not need. The grid is brought up to date in every mode, even while another
// page is in front.
void TableBrowserView::refresh()
{
    using Mode = TableBrowserModel::Mode;
    const Mode mode = m_model.mode();
    // Once made, the bar is placed on each refresh so that it can also be hidden again. Before
    // that it is made only when it has to show, and filterBar() places it itself.
    if (m_filterBar)
        placeFilterBar();
    else if (mode == Mode::data && m_model.showFilters())
        filterBar();

    switch (mode) {
    case Mode::data: m_content->setCurrentWidget(m_dataPage); break;
    case Mode::structure:
        structureView()->refresh();
        m_content->setCurrentWidget(m_structure);
        break;
    case Mode::definition: {
        // Stays without a value while the model has no definition, which keeps that case apart
        // from a definition that is an empty text.
        std::optional<QString> text;
        if (m_model.definition())
            text = QString::fromStdString(*m_model.definition());
        const double fontSize = m_settings ? m_settings->number("editorFontSize").value_or(13.0) : 13.0;
        definitionView()->show(text, m_model.error(), m_model.workspace().session()->dialect().flavor, fontSize);
        m_content->setCurrentWidget(m_definition);
        break;
    }
    }

    QSet<QString> hidden;
    for (const std::string &name : m_model.hiddenColumns())
        hidden.insert(QString::fromStdString(name));
    m_grid->setHiddenColumns(hidden);
    m_grid->setActions(rowActions());
    m_grid->refresh();
    // The selection is set after the grid has refreshed, so the row numbers refer to the new rows.
    // It is skipped when both sides already agree.
    if (m_grid->selectedRows() != m_model.selection()) {
        m_syncingSelection = true;
        m_grid->setSelectedRows(m_model.selection());
        m_syncingSelection = false;
    }
    if (m_notice || (mode == Mode::data && !emptyTitle(m_model).isEmpty()))
        placeNotice();
    if (m_banner || (mode == Mode::data && m_model.error()))
        placeBanner();

    // Comes last, so the grid already shows the staged state when the review opens over it.
    if (m_model.requestReview())
        presentReview();
}

FilterBar *TableBrowserView::filterBar()
{
    if (!m_filterBar) {
        m_filterBar = new FilterBar(m_model);
        m_filterDivider = divider();
        // Positions 0 and 1 put the bar and its divider above the content, which was added to the
        // column earlier.
        m_column->insertWidget(0, m_filterBar);
        m_column->insertWidget(1, m_filterDivider);
        placeFilterBar();
    }
    return m_filterBar;
}

void TableBrowserView::placeFilterBar()
{
    const bool bar = m_model.mode() == TableBrowserModel::Mode::data && m_model.showFilters();
    m_filterBar->setVisible(bar);
    m_filterDivider->setVisible(bar);
    if (bar)
        m_filterBar->refresh();
}

StructureView *TableBrowserView::structureView()
{
    if (!m_structure) {
        m_structure = new StructureView(m_model);
        m_content->addWidget(m_structure);
    }
    return m_structure;
}

DefinitionView *TableBrowserView::definitionView()
{
    if (!m_definition) {
        m_definition = new DefinitionView;
        m_content->addWidget(m_definition);
    }
    return m_definition;
}

UnavailableNotice *TableBrowserView::emptyNotice()
{
    if (!m_notice) {
        m_notice = new UnavailableNotice;
        m_notice->setObjectName("tableBrowser.emptyNotice");
        // Clicks pass through the notice to the grid beneath it.
        m_notice->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_layers->addWidget(m_notice, 0, 0, Qt::AlignCenter);
        // placeNotice() calls back into this function; the member is already set by then, so the
        // second call returns at once.
        placeNotice();
    }
    return m_notice;
}

void TableBrowserView::placeNotice()
{
    const QString empty = emptyTitle(m_model);
    emptyNotice()->setTexts(empty, QString());
    m_notice->setVisible(m_model.mode() == TableBrowserModel::Mode::data && !empty.isEmpty());
}

ErrorBanner *TableBrowserView::errorBanner()
{
    if (!m_banner) {
        m_banner = new ErrorBanner;
        m_banner->setDismiss([this] { m_model.setError(std::nullopt); });
        auto *bannerHolder = new QWidget;
        auto *bannerMargins = new QVBoxLayout(bannerHolder);
        bannerMargins->setContentsMargins(12, 12, 12, 12);
        bannerMargins->addWidget(m_banner);
        m_layers->addWidget(bannerHolder, 0, 0, Qt::AlignBottom);
        placeBanner();
    }
    return m_banner;
}

void TableBrowserView::placeBanner()
{
    // The holder is hidden rather than the banner alone, so its 12-pixel margins do not stay over
    // the grid.
    errorBanner()->parentWidget()->setVisible(m_model.mode() == TableBrowserModel::Mode::data &&
                                              m_model.error().has_value());
    if (m_model.error())
        m_banner->setMessage(*m_model.error());
}

ReviewChangesSheet *TableBrowserView::reviewSheet() const
{
    return m_review.data();
}

void TableBrowserView::presentReview()
{
    // The model can change while the sheet is open and the request still stands; this keeps a
    // refresh from opening a second sheet.
    if (m_review)
        return;
    // A request with nothing staged shows the sheet too: its count is 0 and it applies nothing.
    if (m_reviewHook) {
        // The request is cleared before the hook runs, so a refresh during the hook does not
        // present the review again.
        m_model.setRequestReview(false);
        m_reviewHook(m_model, this);
        return;
    }
    auto *sheet = new ReviewChangesSheet(m_model, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Set before the sheet opens, so the guard above already holds. The pointer clears itself when
    // the closed sheet is deleted.
    m_review = sheet;
    // Closing the sheet, by a successful apply or by the user, ends the request.
    connect(sheet, &QDialog::finished, this, [this] { m_model.setRequestReview(false); });
    sheet->open();
}

} // namespace pelmar::app
