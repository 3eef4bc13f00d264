/*
 * Works out what the details column shows and signals when that may have changed. Visibility and
 * page are not stored here: they are read from the settings at each call, and setters write there
 * and let the settings observers raise changed. The other sources of that signal are the workspace
 * and the content of the selected tab, which followSelectedTab keeps connected. details() computes
 * a new snapshot from the followed tab each time it is called.
 */
#include "app/database_window/workspace_details_model.h"

#include "app/query/query_model.h"
#include "app/query/query_tab_factories.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/row_fields_model.h"
#include "app/table_browser/table_tab_factories.h"
#include "core/settings/settings_store.h"

#include <QThread>

namespace pelmar::app {

QString WorkspaceDetailsModel::title(Page page)
{
    switch (page) {
    case Page::details: return QStringLiteral("Dettagli");
    case Page::history: return QStringLiteral("Cronologia");
    case Page::saved: return QStringLiteral("Salvate");
    }
    return {};
}

// These strings are what the settings store, so altering one would make a saved choice
// unrecognised and send the user back to the details page.
std::string WorkspaceDetailsModel::rawValue(Page page)
{
    switch (page) {
    case Page::details: return "details";
    case Page::history: return "history";
    case Page::saved: return "saved";
    }
    return {};
}

// The match is exact: "history" gives a page, "History" gives nullopt.
std::optional<WorkspaceDetailsModel::Page> WorkspaceDetailsModel::pageOf(const std::string &raw)
{
    for (Page page : pages)
        if (rawValue(page) == raw)
            return page;
    return std::nullopt;
}

WorkspaceDetailsModel::WorkspaceDetailsModel(SQLWorkspaceModel &workspace, SettingsStore &settings, QObject *parent)
    : QObject(parent), m_workspace(workspace), m_settings(settings)
{
    // The followed tab is updated before the signal, so listeners calling details() already read
    // the new selection.
    connect(&m_workspace, &SQLWorkspaceModel::changed, this, [this] {
        followSelectedTab();
        emit changed();
    });
    followSelectedTab();
    // Observers run on the thread that changed the setting: the model tells on its own thread.
    QPointer<WorkspaceDetailsModel> self(this);
    for (const char *key : {"workspaceInspector", "workspaceInspectorPage"})
        m_settingsObservers.push_back(m_settings.observe(key, [self](const std::string &) {
            if (!self)
                return;
            // Listeners include widgets, so a change made on another thread is queued to the
            // model's thread instead of being signalled directly.
            if (QThread::currentThread() == self->thread())
                emit self->changed();
            else
                QMetaObject::invokeMethod(
                    self.data(),
                    [self] {
                        if (self)
                            emit self->changed();
                    },
                    Qt::QueuedConnection);
        }));
}

// The store outlives the model, so its observers have to be removed here.
WorkspaceDetailsModel::~WorkspaceDetailsModel()
{
    for (const int token : m_settingsObservers)
        m_settings.removeObserver(token);
}

bool WorkspaceDetailsModel::isShown() const
{
    return m_settings.boolean("workspaceInspector").value_or(false);
}

void WorkspaceDetailsModel::setShown(bool shown)
{
    if (shown == isShown())
        return;
    (void)m_settings.set("workspaceInspector", shown);
}

// Falls back to the details page twice: when nothing is stored, and when the stored text names no
// page.
WorkspaceDetailsModel::Page WorkspaceDetailsModel::page() const
{
    return pageOf(m_settings.text("workspaceInspectorPage").value_or("details")).value_or(Page::details);
}

void WorkspaceDetailsModel::setPage(Page page)
{
    if (page == this->page())
        return;
    (void)m_settings.set("workspaceInspectorPage", rawValue(page));
}

// At most one of the two pointers is set, as a tab has a single kind. With neither, details()
// returns the general placeholder.
void WorkspaceDetailsModel::followSelectedTab()
{
    // The details follow the result picked in the selected query tab, or the selection, page and
    // mode of the selected table tab.
    QueryModel *model = nullptr;
    TableBrowserModel *table = nullptr;
    if (WorkspaceTab *tab = m_workspace.selectedTab()) {
        if (tab->kind == WorkspaceTabKind::query)
            if (auto *content = dynamic_cast<QueryModelContent *>(tab->content.get()))
                model = &content->model();
        if (tab->kind == WorkspaceTabKind::table)
            if (auto *content = dynamic_cast<TableBrowserContent *>(tab->content.get()))
                table = &content->model();
    }
    // Workspace changes that leave the same content selected keep the existing connection.
    if (model == m_followed && table == m_followedTable)
        return;
    // Drops the previous tab's connection, so changes in a tab no longer selected stop raising
    // changed; on the first call the handle is empty and this does nothing.
    disconnect(m_results);
    m_followed = model;
    m_followedTable = table;
    if (model)
        m_results = connect(model, &QueryModel::resultsChanged, this, &WorkspaceDetailsModel::changed);
    else if (table)
        m_results = connect(table, &TableBrowserModel::changed, this, &WorkspaceDetailsModel::changed);
}

WorkspaceDetailsModel::Details WorkspaceDetailsModel::details() const
{
    Details details;
    details.title = QStringLiteral("Nessun dettaglio");
    if (TableBrowserModel *table = m_followedTable.data(); table && table->mode() == TableBrowserModel::Mode::data) {
        const auto &selection = table->selection();
        // Requires exactly one selected row that is still in range: with 50 rows, 0 to 49 pass,
        // while a selection of 50 left from a longer page gives the placeholder.
        if (selection.size() != 1 || *selection.begin() < 0 || *selection.begin() >= table->rowCount()) {
            details.title = QStringLiteral("Nessuna riga selezionata");
            details.description = QStringLiteral("Seleziona una riga per vederne e modificarne i campi.");
            return details;
        }
        details.kind = Details::Kind::row;
        details.table = table;
        details.row = *selection.begin();
        details.identity = RowFieldsModel::identity(*table, details.row);
        return details;
    }
    if (!m_followed)
        return details;
    const int index = m_followed->selectedResult();
    const auto &results = m_followed->results();
    // A result index outside the list, such as -1 or 2 when there are two results, leaves the
    // general placeholder.
    if (index < 0 || std::size_t(index) >= results.size())
        return details;
    const QueryResult &result = results[std::size_t(index)]->result();
    details.kind = Details::Kind::resultColumns;
    for (const auto &column : result.columns)
        details.columns.emplace_back(QString::fromStdString(column.name), QString::fromStdString(column.typeName));
    details.statement = QString::fromStdString(result.statement);
    return details;
}

} // namespace pelmar::app
