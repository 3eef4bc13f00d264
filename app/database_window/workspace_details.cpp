/*
 * Displays what the details model describes and sends picker clicks back to it as a page choice. A
 * click writes the page through the model; the model's changed signal then runs sync, which
 * updates the picker, the page on top and the content of the details page. Two stacks are nested:
 * the outer one switches pages, the inner one switches between placeholder, row fields and result
 * columns. The history and saved panels are built when first shown and kept, while the row fields
 * are replaced as the inspected row changes.
 */
#include "app/database_window/workspace_details.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/database_window/workspace_details_model.h"
#include "app/query_library/history_panel.h"
#include "app/query_library/history_panel_model.h"
#include "app/query_library/saved_queries_model.h"
#include "app/query_library/saved_queries_panel.h"
#include "app/query/workspace_library_actions.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/row_fields_view.h"
#include "app/table_browser/row_fields_model.h"

namespace pelmar::app {

// Ends with a sync, so the view matches the model before its first signal. Widgets created without
// a parent are adopted by the layout or stack they are added to.
WorkspaceDetails::WorkspaceDetails(WorkspaceDetailsModel *model, AppModel &app, QWidget *parent)
    : QWidget(parent), m_model(model), m_app(app),
      m_actions(std::make_unique<WorkspaceLibraryActions>(model->workspace()))
{
    setObjectName(QStringLiteral("inspector"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *pickerRow = new QWidget;
    auto *pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(10, 8, 10, 8);
    pickerLayout->setSpacing(0);
    m_picker = new QButtonGroup(this);
    m_picker->setExclusive(true);
    int index = 0;
    for (auto page : WorkspaceDetailsModel::pages) {
        auto *button = new QToolButton;
        button->setObjectName(QStringLiteral("inspector.page.%1").arg(QString::fromStdString(
            WorkspaceDetailsModel::rawValue(page))));
        button->setText(WorkspaceDetailsModel::title(page));
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The id is the button's position in WorkspaceDetailsModel::pages; the click handler and
        // sync both index that array with it, so ids must start at 0 and follow its order.
        m_picker->addButton(button, index++);
        pickerLayout->addWidget(button);
    }
    layout->addWidget(pickerRow);
    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setEnabled(false);
    layout->addWidget(divider);

    m_pages = new QStackedWidget;
    m_details = new QStackedWidget;
    m_placeholder = new QLabel;
    m_placeholder->setObjectName(QStringLiteral("inspector.placeholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    m_placeholder->setMargin(14);
    m_details->addWidget(m_placeholder);
    m_columns = new QTreeWidget;
    m_columns->setObjectName(QStringLiteral("inspector.columns"));
    m_columns->setColumnCount(2);
    m_columns->setHeaderHidden(true);
    m_columns->setRootIsDecorated(false);
    m_columns->setWordWrap(true);
    // Off, or the type column, being last, would take the spare width meant for the names.
    m_columns->header()->setStretchLastSection(false);
    m_columns->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_columns->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    auto *resultPage = new QWidget;
    auto *resultLayout = new QVBoxLayout(resultPage);
    resultLayout->setContentsMargins(0, 0, 0, 0);
    resultLayout->setSpacing(0);
    resultLayout->addWidget(m_columns, 1);
    auto *statementTitle = new QLabel(tr("Istruzione"));
    QFont bold = statementTitle->font();
    bold.setBold(true);
    statementTitle->setFont(bold);
    statementTitle->setContentsMargins(6, 8, 6, 2);
    resultLayout->addWidget(statementTitle);
    m_statement = new QLabel;
    m_statement->setObjectName(QStringLiteral("inspector.statement"));
    m_statement->setWordWrap(true);
    m_statement->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_statement->setTextFormat(Qt::PlainText);
    m_statement->setContentsMargins(6, 0, 6, 10);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    m_statement->setFont(mono);
    resultLayout->addWidget(m_statement);
    m_resultPage = resultPage;
    m_details->addWidget(resultPage);
    m_pages->addWidget(m_details);
    layout->addWidget(m_pages, 1);

    connect(m_picker, &QButtonGroup::idClicked, this,
            [this](int id) { m_model->setPage(WorkspaceDetailsModel::pages[id]); });
    connect(m_model, &WorkspaceDetailsModel::changed, this, &WorkspaceDetails::sync);
    sync();
}

// Expects details of kind row, since the table is dereferenced. The new view joins the inner stack
// but is not brought forward; sync does that.
void WorkspaceDetails::showRow(const WorkspaceDetailsModel::Details &details)
{
    dropRow();
    auto *model = new RowFieldsModel(*details.table, details.row);
    m_rowFields = new RowFieldsView(*model);
    // As a child of the view, the fields' model is deleted with it, after the view's own
    // destructor has run.
    model->setParent(m_rowFields);
    m_rowIdentity = details.identity;
    m_details->addWidget(m_rowFields);
}

// Does nothing when no row is shown. The members are cleared at once although the widget lives
// until the event loop deletes it, so the next sync sees no row and builds afresh.
void WorkspaceDetails::dropRow()
{
    if (!m_rowFields)
        return;
    m_details->removeWidget(m_rowFields);
    // Later: the change that replaces it may come from one of its own fields.
    m_rowFields->hide();
    m_rowFields->deleteLater();
    m_rowFields = nullptr;
    m_rowIdentity.clear();
}

// Members are destroyed before the QWidget base deletes its children, so without these deletes the
// panels would outlive the models and library actions they were given. A panel not yet opened is
// null, which delete accepts.
WorkspaceDetails::~WorkspaceDetails()
{
    // The panels read their models: they go first.
    delete m_historyPage;
    delete m_savedPage;
}

void WorkspaceDetails::showPage()
{
    const auto page = m_model->page();
    SQLWorkspaceModel &workspace = m_model->workspace();
    if (page == WorkspaceDetailsModel::Page::history) {
        if (!m_historyPage) {
            m_history = std::make_unique<HistoryPanelModel>(m_app, workspace.profile().id,
                                                            workspace.profile().effectiveKeepsHistory());
            m_historyPage = new HistoryPanel(*m_history, m_actions.get());
            m_pages->addWidget(m_historyPage);
        }
        m_pages->setCurrentWidget(m_historyPage);
    } else if (page == WorkspaceDetailsModel::Page::saved) {
        if (!m_savedPage) {
            m_saved = std::make_unique<SavedQueriesModel>(m_app, workspace.profile().id, workspace.currentDatabase());
            m_savedPage = new SavedQueriesPanel(*m_saved, m_actions.get());
            m_pages->addWidget(m_savedPage);
        }
        m_pages->setCurrentWidget(m_savedPage);
    } else {
        m_pages->setCurrentWidget(m_details);
    }
}

// Fills the details page even while another page is on top, so it is up to date when the user
// returns to it.
void WorkspaceDetails::sync()
{
    const auto page = m_model->page();
    // setChecked does not raise idClicked, so this does not call setPage. In an exclusive group
    // unchecking the checked button is ignored: going from page 0 to page 1, the call for button 0
    // has no effect and checking button 1 releases it.
    for (int id = 0; id < int(std::size(WorkspaceDetailsModel::pages)); ++id)
        m_picker->button(id)->setChecked(WorkspaceDetailsModel::pages[id] == page);
    showPage();

    const auto details = m_model->details();
    if (details.kind == WorkspaceDetailsModel::Details::Kind::row) {
        // The same row of the same page keeps its fields (and what is typed in them).
        if (!m_rowFields || details.identity != m_rowIdentity ||
            m_rowFields->model().table() != details.table) {
            // The table is compared too, so an equal identity from another table tab still
            // rebuilds the fields.
            showRow(details);
        }
        m_details->setCurrentWidget(m_rowFields);
        return;
    }
    dropRow();
    if (details.kind == WorkspaceDetailsModel::Details::Kind::nothing) {
        // The label detects rich text, hence the escaping of both strings before markup is added.
        QString text = QStringLiteral("<b>%1</b>").arg(details.title.toHtmlEscaped());
        if (!details.description.isEmpty())
            text += QStringLiteral("<br>") + details.description.toHtmlEscaped();
        m_placeholder->setText(text);
        m_details->setCurrentWidget(m_placeholder);
        return;
    }
    // clear also removes the heading item, which is why it is added again as the first row.
    m_columns->clear();
    auto *columns = new QTreeWidgetItem(m_columns, {tr("Colonne")});
    columns->setFirstColumnSpanned(true);
    QFont section = columns->font(0);
    section.setBold(true);
    columns->setFont(0, section);
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    for (const auto &[name, type] : details.columns) {
        auto *item = new QTreeWidgetItem(m_columns, {name, type});
        item->setFont(1, mono);
        item->setForeground(1, palette().placeholderText());
    }
    m_statement->setText(details.statement);
    m_details->setCurrentWidget(m_resultPage);
}

} // namespace pelmar::app
