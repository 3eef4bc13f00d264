// The MongoDB window's widgets over its model.
#include "app/mongo/mongo_workspace_view.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/grid/data_grid_view.h"
#include "app/mongo/document_editor_sheet.h"
#include "app/mongo/mongo_panes.h"
#include "app/kit/badges.h"
#include "app/kit/elided_label.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/editor/definition_view.h"

namespace pelmar::app {

namespace {

using Mode = MongoWorkspaceModel::Mode;

// The two values of each pair serve the dark and the light appearance; applyColours picks one with
// resolve(dark).
constexpr ColorPair barColour{0x2D2F3D, 0xF2F2F4};
constexpr ColorPair footerColour{0x21222C, 0xF5F5F7};
// Each collection item keeps its full "database/collection" key under this role, since its visible
// text is the bare collection name, which two databases may share.
constexpr int selectionRole = Qt::UserRole + 1;

// The button comes back without a parent; the layout it is added to hands it to the pane's widget.
// With no focus policy, a click on it leaves the keyboard focus where it was, for example in the
// grid.
QToolButton *footerButton(const QString &text, const char *name)
{
    auto *button = new QToolButton;
    button->setObjectName(name);
    button->setText(text);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// The caption is one point smaller than the default label font, so 10 pt becomes 9 pt. The
// caller's layout takes ownership.
QLabel *captionLabel(const QString &text)
{
    auto *label = new QLabel(text);
    QFont caption = label->font();
    caption.setPointSizeF(caption.pointSizeF() - 1);
    label->setFont(caption);
    return label;
}

// Changes the family but keeps the size of `base`, so the query fields stay as tall as their
// neighbours. The style hint lets Qt choose another fixed-width font where no family called
// "monospace" exists.
QFont monospaced(const QFont &base)
{
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(base.pointSizeF());
    return mono;
}

} // namespace

// Builds all the widgets first, because applyColours and refresh use them without null checks. The
// model is held by reference and must outlive this view; `settings` may be null.
MongoWorkspaceView::MongoWorkspaceView(MongoWorkspaceModel &model, SettingsStore *settings, QWidget *parent)
    : QWidget(parent), m_model(model), m_settings(settings)
{
    setObjectName("mongo.workspace");
    auto *split = new QSplitter(Qt::Horizontal, this);
    split->setObjectName("mongo.split");
    // Neither side can be dragged down to nothing, so the sidebar stays within the 200 to 360
    // pixels set in buildSidebar.
    split->setChildrenCollapsible(false);
    split->addWidget(buildSidebar());

    auto *detail = new QWidget;
    auto *column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
    // Pages are added in the order of the Mode enum (documents 0, indexes 1, command 2), because
    // refresh uses the mode's number as the page index. A new mode needs its page in the matching
    // place.
    m_panes = new QStackedWidget;
    m_panes->addWidget(buildDocuments());
    m_indexes = new MongoIndexPane(model);
    m_panes->addWidget(m_indexes);
    m_command = new MongoCommandPane(model, settings);
    m_panes->addWidget(m_command);
    column->addWidget(m_panes, 1);
    split->addWidget(detail);
    // The detail side takes the extra width when the window grows; the sidebar keeps its own.
    split->setStretchFactor(1, 1);
    split->setSizes({240, 800});

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(split);

    // The current selection and mode are recorded as already shown before the first refresh. That
    // refresh therefore sees no difference and does not call selectionChanged or modeChanged, so
    // building the view starts no fetch by itself.
    m_shownSelection = model.selection();
    m_shownMode = model.mode();
    connect(&m_model, &MongoWorkspaceModel::changed, this, &MongoWorkspaceView::refresh);
    applyColours();
    refresh();
}

// Tears down what could still reach the model, in order: the two dialogs, the signal connection,
// then the grid's provider.
MongoWorkspaceView::~MongoWorkspaceView()
{
    // The sheet and the question belong to the window but work on this model, which may go with
    // this screen (a reconnection builds another).
    delete m_editor.data();
    // Both dialogs are deleted through guarded pointers: one that has already closed and deleted
    // itself reads as null here, and deleting null does nothing.
    delete m_deleteQuestion.data();
    // The grid reads the model to the end; it goes first.
    QObject::disconnect(&m_model, nullptr, this, nullptr);
    // The grid is a child widget, so it is destroyed later, by the QWidget base destructor, after
    // this body has run. Taking the provider away now keeps it from using the model in between.
    if (m_grid)
        m_grid->setProvider(nullptr);
}

WorkspaceActions MongoWorkspaceView::actions() const
{
    WorkspaceActions actions;
    // The returned action can be kept longer than this view or its model, so it captures a guarded
    // pointer to the model and does nothing once that is gone. It does not capture `this`.
    QPointer<MongoWorkspaceModel> model(&m_model);
    actions.refresh = [model] {
        if (model)
            model->reload();
    };
    return actions;
}

QWidget *MongoWorkspaceView::buildSidebar()
{
    m_sidebar = new QTreeWidget;
    m_sidebar->setObjectName("mongo.sidebar");
    m_sidebar->setHeaderHidden(true);
    m_sidebar->setMinimumWidth(200);
    m_sidebar->setMaximumWidth(360);
    m_sidebar->setRootIsDecorated(false);
    m_sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sidebar->setFrameShape(QFrame::NoFrame);
    // User clicks travel from here to the model, and come back as its changed signal, which runs
    // refresh. With no item selected the model receives an empty selection rather than an old key.
    connect(m_sidebar, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (m_sidebar->signalsBlocked())
            return;
        const auto items = m_sidebar->selectedItems();
        std::optional<std::string> selection;
        if (!items.isEmpty())
            selection = items.front()->data(0, selectionRole).toString().toStdString();
        m_model.setSelection(selection);
    });
    return m_sidebar;
}

QWidget *MongoWorkspaceView::buildHeader()
{
    auto *bar = new QWidget;
    bar->setObjectName("mongo.header");
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 7, 12, 7);
    row->setSpacing(10);
    auto *modes = new QHBoxLayout;
    modes->setSpacing(0);
    auto *group = new QButtonGroup(bar);
    group->setExclusive(true);
    // The loop index is at once the Mode value, the button group id and the position in
    // m_modeButtons. These names must follow the order of the enum, or a button would open another
    // pane than the one it names.
    const char *names[] = {"mongo.mode.documents", "mongo.mode.indexes", "mongo.mode.command"};
    for (int i = 0; i < 3; ++i) {
        auto *button = new QToolButton;
        button->setObjectName(names[i]);
        button->setText(MongoWorkspaceModel::modeTitle(Mode(i)));
        button->setCheckable(true);
        // A narrow window shortens the selection's name, never the mode names.
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        group->addButton(button, i);
        modes->addWidget(button);
        m_modeButtons[i] = button;
    }
    // idClicked comes from clicks, not from the setChecked call in refresh, so showing the model's
    // mode does not set it again.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { m_model.setMode(Mode(id)); });
    row->addLayout(modes);
    m_selectionLabel = new ElidedLabel;
    m_selectionLabel->setObjectName("mongo.selection");
    row->addWidget(m_selectionLabel);
    row->addStretch(1);
    m_busy = new QProgressBar;
    m_busy->setObjectName("mongo.busy");
    // An empty range turns the bar into a moving busy indicator, as there is no progress figure to
    // show.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(60, 8);
    m_busy->hide();
    row->addWidget(m_busy);
    // The connection's marks: its environment and read-only.
    m_marks = new QLabel;
    m_marks->setObjectName("mongo.marks");
    row->addWidget(m_marks);
    m_newDocument = new QToolButton;
    m_newDocument->setObjectName("mongo.newDocument");
    m_newDocument->setIcon(QIcon::fromTheme(QStringLiteral("list-add")));
    m_newDocument->setText(tr("Nuovo documento"));
    m_newDocument->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newDocument->setToolTip(tr("Inserisci un documento"));
    m_newDocument->setAutoRaise(true);
    // False asks for an empty editor, whatever row is selected.
    connect(m_newDocument, &QToolButton::clicked, this, [this] { openEditor(false); });
    row->addWidget(m_newDocument);
    m_refresh = new QToolButton;
    m_refresh->setObjectName("mongo.refresh");
    m_refresh->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh")));
    m_refresh->setText(tr("Aggiorna"));
    m_refresh->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_refresh->setToolTip(tr("Aggiorna (Ctrl+R)"));
    m_refresh->setAutoRaise(true);
    // Goes through load rather than reload, so the databases are listed again before the page is
    // fetched.
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_model.load(); });
    row->addWidget(m_refresh);
    return bar;
}

QWidget *MongoWorkspaceView::buildDocuments()
{
    auto *pane = new QWidget;
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_filterBar = new QWidget;
    m_filterBar->setObjectName("mongo.filterBar");
    // Without this the bar would not paint the Window colour that applyColours puts in its
    // palette. The footer needs it for the same reason.
    m_filterBar->setAutoFillBackground(true);
    auto *bar = new QHBoxLayout(m_filterBar);
    bar->setContentsMargins(12, 7, 12, 7);
    bar->setSpacing(8);
    bar->addWidget(captionLabel(tr("Filtro")));
    m_filter = new QLineEdit;
    m_filter->setObjectName("mongo.filter");
    m_filter->setPlaceholderText(QStringLiteral("{ campo: \"valore\" }"));
    m_filter->setFont(monospaced(m_filter->font()));
    // textEdited reports typing but not setText, so the text refresh writes into the field does
    // not come back to the model. Each keystroke updates the model's filter; Return or the button
    // then submits it.
    connect(m_filter, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.setFilter(text.toStdString()); });
    connect(m_filter, &QLineEdit::returnPressed, this, &MongoWorkspaceView::submitQuery);
    bar->addWidget(m_filter, 1);
    bar->addWidget(captionLabel(tr("Ordina")));
    m_sort = new QLineEdit;
    m_sort->setObjectName("mongo.sort");
    m_sort->setPlaceholderText(QStringLiteral("{ _id: -1 }"));
    m_sort->setFont(monospaced(m_sort->font()));
    m_sort->setMaximumWidth(200);
    connect(m_sort, &QLineEdit::textEdited, this, [this](const QString &text) { m_model.setSort(text.toStdString()); });
    connect(m_sort, &QLineEdit::returnPressed, this, &MongoWorkspaceView::submitQuery);
    bar->addWidget(m_sort);
    m_find = new QPushButton(tr("Trova"));
    m_find->setObjectName("mongo.find");
    connect(m_find, &QPushButton::clicked, this, &MongoWorkspaceView::submitQuery);
    bar->addWidget(m_find);
    column->addWidget(m_filterBar);

    auto *gridArea = new QWidget;
    auto *stack = new QVBoxLayout(gridArea);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_grid = new DataGridView;
    m_grid->setObjectName("mongo.grid");
    if (m_settings)
        m_grid->followSettings(*m_settings);
    m_grid->setProvider(&m_model, &m_model);
    // Rows the user selects go to the model. While refresh is copying the model's rows into the
    // grid the flag is up, and the echo is ignored.
    connect(m_grid, &DataGridView::selectedRowsChanged, this, [this](const std::set<int> &rows) {
        if (!m_syncingGridSelection)
            m_model.setRowSelection(rows);
    });
    stack->addWidget(m_grid, 1);
    m_banner = new ErrorBanner;
    m_banner->setDismiss([this] { m_model.clearError(); });
    m_banner->hide();
    auto *bannerRow = new QHBoxLayout;
    bannerRow->setContentsMargins(12, 6, 12, 10);
    bannerRow->addWidget(m_banner);
    stack->addLayout(bannerRow);
    column->addWidget(gridArea, 1);

    m_footer = new QWidget;
    m_footer->setObjectName("mongo.footer");
    m_footer->setAutoFillBackground(true);
    // The fixed height keeps the grid from jumping when refresh shows or hides the three document
    // buttons.
    m_footer->setFixedHeight(32);
    auto *footer = new QHBoxLayout(m_footer);
    footer->setContentsMargins(12, 0, 12, 0);
    footer->setSpacing(10);
    m_edit = footerButton(tr("Modifica"), "mongo.edit");
    connect(m_edit, &QToolButton::clicked, this, [this] { openEditor(true); });
    m_copy = footerButton(tr("Copia JSON"), "mongo.copyJson");
    // The document is looked up at the moment of the click, so the text copied belongs to the page
    // now shown. Without a selected document the clipboard is left alone.
    connect(m_copy, &QToolButton::clicked, this, [this] {
        if (const DocumentRow *document = m_model.selectedDocument())
            copyToPasteboard(QString::fromStdString(document->json));
    });
    m_delete = footerButton(tr("Elimina"), "mongo.delete");
    connect(m_delete, &QToolButton::clicked, this, &MongoWorkspaceView::askDelete);
    footer->addWidget(m_edit);
    footer->addWidget(m_copy);
    footer->addWidget(m_delete);
    footer->addStretch(1);
    m_pageLabel = new QLabel;
    m_pageLabel->setObjectName("mongo.pageLabel");
    footer->addWidget(m_pageLabel);
    m_previous = footerButton(QString(), "mongo.previous");
    m_previous->setArrowType(Qt::LeftArrow);
    m_previous->setToolTip(tr("Pagina precedente"));
    // The page is set first because reload fetches the model's current page. There is no bounds
    // check here: refresh disables this button on page 0, and the next button when the page holds
    // fewer than 100 documents. After a page of 37 rows, for example, there is no step forward.
    connect(m_previous, &QToolButton::clicked, this, [this] {
        m_model.setPage(m_model.page() - 1);
        m_model.reload();
    });
    m_next = footerButton(QString(), "mongo.next");
    m_next->setArrowType(Qt::RightArrow);
    m_next->setToolTip(tr("Pagina successiva"));
    connect(m_next, &QToolButton::clicked, this, [this] {
        m_model.setPage(m_model.page() + 1);
        m_model.reload();
    });
    footer->addWidget(m_previous);
    footer->addWidget(m_next);
    column->addWidget(m_footer);
    return pane;
}

// Null when no editor is open: the sheet deletes itself on close and the guarded pointer clears.
DocumentEditorSheet *MongoWorkspaceView::editorSheet() const
{
    return m_editor;
}

QMessageBox *MongoWorkspaceView::deleteQuestion() const
{
    return m_deleteQuestion;
}

QToolButton *MongoWorkspaceView::modeButton(Mode mode) const
{
    return m_modeButtons[int(mode)];
}

// Runs the query from its first page. Pages count from 0 with 100 documents each, so page 2 starts
// at document 201; a new filter matching 30 documents would show nothing there.
void MongoWorkspaceView::submitQuery()
{
    if (m_model.page() != 0)
        m_model.setPage(0);
    m_model.reload();
}

// Opens the editor on a copy of the selected document, or on none for a new one. At most one sheet
// is open at a time, and asking to edit with nothing selected does nothing.
void MongoWorkspaceView::openEditor(bool forSelectedDocument)
{
    if (m_editor)
        return;
    std::optional<DocumentRow> document;
    if (forSelectedDocument) {
        const DocumentRow *selected = m_model.selectedDocument();
        if (!selected)
            return;
        // selectedDocument points at a row the model owns, and a reload may replace the page while
        // the sheet is open, so the sheet gets its own copy.
        document = *selected;
    }
    auto *sheet = new DocumentEditorSheet(m_model, std::move(document), m_settings, window());
    // Closing deletes the sheet, which clears m_editor and allows the next openEditor call to go
    // ahead.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_editor = sheet;
    sheet->open();
}

// Asks before deleting, without blocking: open returns at once and the answer arrives through
// buttonClicked. A second request while the question is open is ignored.
void MongoWorkspaceView::askDelete()
{
    const DocumentRow *selected = m_model.selectedDocument();
    if (!selected || m_deleteQuestion)
        return;
    // The id is copied now, so the deletion applies to the document named in the question even if
    // the selection or the page changes before the answer.
    const std::string id = selected->idJSON;
    const QString title = tr("Eliminare il documento selezionato?");
    QMessageBox *box = plainMessageBox(QMessageBox::Warning, title, title, QString::fromStdString(id),
                                       QMessageBox::NoButton, window());
    box->setObjectName("mongo.deleteQuestion");
    QPushButton *remove = box->addButton(tr("Elimina"), QMessageBox::DestructiveRole);
    remove->setObjectName("mongo.deleteQuestion.delete");
    QPushButton *cancel = box->addButton(tr("Annulla"), QMessageBox::RejectRole);
    // Return and Escape both lead to cancel, so deleting takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPointer<MongoWorkspaceModel> model(&m_model);
    // The pressed button is compared by pointer, so anything but the delete button leaves the
    // document in place. The model is checked again because the answer comes later.
    connect(box, &QMessageBox::buttonClicked, this, [model, remove, id](QAbstractButton *button) {
        if (model && button == remove)
            model->deleteDocument(id);
    });
    m_deleteQuestion = box;
    box->open();
}

// Rebuilds the tree when the databases or collections differ from those it shows. refresh runs on
// each model change, and rebuilding every time would throw away the items along with the scroll
// position and any folded section.
void MongoWorkspaceView::rebuildSidebar()
{
    // The key is the whole tree as text, one name per line, with a tab before collections. A
    // database "shop" with "orders", followed by an unlisted "logs", gives
    // "shop\n\torders\nlogs\n". A database not listed yet and one without collections give the
    // same key, and the same tree.
    std::string key;
    for (const std::string &database : m_model.databases()) {
        key += database + '\n';
        if (const auto *list = m_model.collections(database))
            for (const std::string &name : *list)
                key += '\t' + name + '\n';
    }
    if (key == m_sidebarKey)
        return;
    m_sidebarKey = key;
    // clear drops the selected item, which would otherwise signal an empty selection and make the
    // handler in buildSidebar wipe the model's. syncSidebarSelection restores the highlight
    // afterwards.
    const QSignalBlocker blocker(m_sidebar);
    m_sidebar->clear();
    const QIcon icon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
    for (const std::string &database : m_model.databases()) {
        auto *section = new QTreeWidgetItem(m_sidebar);
        section->setText(0, QString::fromStdString(database));
        // Database rows lack the selectable flag, so the handler never reads a key from one; they
        // carry none.
        section->setFlags(Qt::ItemIsEnabled);
        QFont bold = section->font(0);
        bold.setBold(true);
        section->setFont(0, bold);
        if (const auto *list = m_model.collections(database))
            for (const std::string &name : *list) {
                auto *item = new QTreeWidgetItem(section);
                item->setText(0, QString::fromStdString(name));
                item->setIcon(0, icon);
                item->setData(0, selectionRole, QString::fromStdString(database + "/" + name));
                item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            }
        // The sidebar draws no expand arrows at the top level, so the sections are opened here.
        section->setExpanded(true);
    }
}

// Highlights the item whose key equals the model's selection, with signals blocked so that the
// model is not told of its own choice. It walks the items, so it must follow rebuildSidebar.
void MongoWorkspaceView::syncSidebarSelection()
{
    const QSignalBlocker blocker(m_sidebar);
    const QString wanted = QString::fromStdString(m_model.selection().value_or(std::string()));
    QTreeWidgetItem *match = nullptr;
    for (int i = 0; i < m_sidebar->topLevelItemCount() && !match; ++i) {
        QTreeWidgetItem *section = m_sidebar->topLevelItem(i);
        for (int j = 0; j < section->childCount(); ++j)
            if (m_model.selection() && section->child(j)->data(0, selectionRole).toString() == wanted) {
                match = section->child(j);
                break;
            }
    }
    if (match) {
        // An item can be current without being selected, since clearSelection leaves the current
        // item as it is. Both are checked, so the highlight returns in that case too.
        if (m_sidebar->currentItem() != match || !match->isSelected())
            m_sidebar->setCurrentItem(match);
    } else {
        // Reached with no selection, or with one whose collection is not in the tree. The model
        // keeps its selection; the tree merely shows none.
        m_sidebar->clearSelection();
    }
}

// Fetches what depends on the collection. The page goes back to 0 before the reload, as the old
// page number belongs to another collection. Indexes are fetched here if their pane is showing;
// otherwise modeChanged does it when the pane is opened.
void MongoWorkspaceView::selectionChanged()
{
    if (m_model.page() != 0)
        m_model.setPage(0);
    m_model.reload();
    if (m_model.mode() == Mode::indexes)
        m_model.loadIndexes();
}

void MongoWorkspaceView::modeChanged()
{
    if (m_model.mode() == Mode::indexes)
        m_model.loadIndexes();
}

// Copies the whole state of the model into the widgets and is the one slot for its changed signal.
// Its writes must not feed back into the model, hence the blocked signals, the flag and the
// comparisons below. The calls that fetch come last, once the widgets are up to date.
void MongoWorkspaceView::refresh()
{
    rebuildSidebar();
    syncSidebarSelection();
    const Mode mode = m_model.mode();
    m_modeButtons[int(mode)]->setChecked(true);
    m_panes->setCurrentIndex(int(mode));
    // The key "shop/orders" is shown as "shop.orders", the usual MongoDB form; the model's own key
    // is untouched.
    QString selection = QString::fromStdString(m_model.selection().value_or(std::string()));
    selection.replace(QLatin1Char('/'), QLatin1Char('.'));
    m_selectionLabel->setText(selection);
    m_busy->setVisible(m_model.isLoading());

    const ConnectionProfile &profile = m_model.profile();
    // Marks that do not apply are left out, so the separator appears between two marks and not
    // beside an empty one. With none, the label is hidden.
    QStringList marks;
    const QString environment = environmentLabel(profile.environment, profile.isOnThisMac());
    if (!environment.isEmpty())
        marks << environment;
    if (m_model.isReadOnly())
        marks << tr("Sola lettura");
    m_marks->setText(marks.join(QStringLiteral(" · ")));
    m_marks->setVisible(!marks.isEmpty());

    const bool writable = !m_model.isReadOnly();
    // A new document needs a collection to go into as well as a connection that allows writing.
    m_newDocument->setEnabled(writable && m_model.selectedCollection().has_value());
    // The field is written only when it differs, because setText moves the cursor to the end and
    // would disturb someone typing in the middle of the filter. The sort field follows the same
    // rule.
    if (m_filter->text().toStdString() != m_model.filter())
        m_filter->setText(QString::fromStdString(m_model.filter()));
    if (m_sort->text().toStdString() != m_model.sort())
        m_sort->setText(QString::fromStdString(m_model.sort()));

    // Without a selected document the three buttons disappear. On a read-only connection edit and
    // delete stay visible but disabled, while copying still works.
    const bool oneDocument = m_model.selectedDocument() != nullptr;
    m_edit->setVisible(oneDocument);
    m_copy->setVisible(oneDocument);
    m_delete->setVisible(oneDocument);
    m_edit->setEnabled(writable);
    m_delete->setEnabled(writable);
    m_pageLabel->setText(m_model.pageLabel());
    m_previous->setEnabled(m_model.canGoBack());
    m_next->setEnabled(m_model.canGoForward());
    {
        // A flag is used rather than blocking the grid's signals, so any other listener still
        // hears of the new rows. It is lowered again before the fetching calls at the end.
        m_syncingGridSelection = true;
        if (m_grid->selectedRows() != m_model.rowSelection())
            m_grid->setSelectedRows(m_model.rowSelection());
        m_syncingGridSelection = false;
    }
    if (m_model.error()) {
        m_banner->setMessage(*m_model.error());
        m_banner->show();
    } else {
        m_banner->hide();
    }
    m_indexes->refresh();
    m_command->refresh();

    // The reactions to a new selection and a new mode, whoever made them.
    if (m_model.selection() != m_shownSelection) {
        // The new value is recorded before reacting. The reaction changes the model, which may
        // emit changed and enter refresh again; that inner call then finds the two equal and does
        // not start the fetch twice. The mode below is handled the same way.
        m_shownSelection = m_model.selection();
        selectionChanged();
    }
    if (mode != m_shownMode) {
        m_shownMode = mode;
        modeChanged();
    }
}

// Sets every colour that depends on the appearance or the connection's environment. It runs once
// the widgets are built and again on a palette change, so each call must replace the former
// colours completely.
void MongoWorkspaceView::applyColours()
{
    const bool dark = darkAppearanceInUse();
    for (auto [widget, colour] : {std::pair{m_filterBar, barColour}, std::pair{m_footer, footerColour}}) {
        QPalette colours = widget->palette();
        colours.setColor(QPalette::Window, colour.resolve(dark));
        widget->setPalette(colours);
    }
    const QString secondary = QStringLiteral("color: %1;").arg(secondaryText.resolve(dark).name());
    // The mode switch as one segmented control: the chosen segment in the accent.
    const QString segment =
        QStringLiteral("QToolButton { border: 1px solid %1; padding: 3px 12px; margin: 0; }"
                       "QToolButton:checked { background: %2; color: %3; border-color: %2; }")
            .arg(EditorColors::gridLine.resolve(dark).name(), brandAccent.resolve(dark).name(),
                 EditorColors::background.resolve(true).name());
    // The text of the checked segment takes the dark variant of the editor background in both
    // appearances, as it sits on the accent colour rather than on the window. Its border takes the
    // accent too.
    for (QToolButton *button : m_modeButtons)
        button->setStyleSheet(segment);
    m_sidebar->setStyleSheet(QStringLiteral("QTreeWidget::item { padding: 3px 6px; }"));
    m_selectionLabel->setStyleSheet(secondary);
    m_pageLabel->setStyleSheet(secondary);
    m_marks->setStyleSheet(QStringLiteral("color: %1;").arg(environmentTint(m_model.profile().environment,
                                                                              m_model.profile().isOnThisMac())
                                                                 .name()));
}

// Recolours the widgets when the palette changes. applyColours alters the children and not this
// widget's own palette, so it does not trigger itself.
void MongoWorkspaceView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A palette change that arrives before the footer exists is skipped; the constructor applies
    // the colours itself once everything is built.
    if (event->type() == QEvent::PaletteChange && m_footer)
        applyColours();
}

} // namespace pelmar::app
