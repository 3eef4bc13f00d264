#include "app/query/workspace_library_actions.h"

#include "app/query/query_tab_factories.h"
#include "app/sql_workspace/sql_workspace_model.h"

namespace pelmar::app {

namespace {

QueryModelContent *queryContent(WorkspaceTab *tab)
{
    return tab ? dynamic_cast<QueryModelContent *>(tab->content.get()) : nullptr;
}

} // namespace

void WorkspaceLibraryActions::openQuery(const QString &text, const std::optional<QString> &title,
                                        std::optional<Uuid> savedQueryID)
{
    m_workspace.openQuery(text, title, savedQueryID);
}

void WorkspaceLibraryActions::openSavedQuery(const SavedQuery &query)
{
    m_workspace.openSavedQuery(query);
}

void WorkspaceLibraryActions::openHistoryEntry(const HistoryEntry &entry, const std::vector<SavedQuery> &savedQueries)
{
    m_workspace.openHistoryEntry(entry, savedQueries);
}

void WorkspaceLibraryActions::insertIntoEditor(const QString &text)
{
    if (QueryModelContent *content = queryContent(m_workspace.selectedTab())) {
        content->model().insertText(text);
        return;
    }
    m_workspace.openQuery(text);
}

std::optional<SaveQueryRequest> WorkspaceLibraryActions::saveRequestForSelectedTab() const
{
    QueryModelContent *content = queryContent(m_workspace.selectedTab());
    if (!content)
        return std::nullopt;
    SaveQueryRequest request = windowConnection();
    request.statement = content->model().text().toStdString();
    request.database = m_workspace.currentDatabase();
    request.suggestedName = content->model().title();
    return request;
}

void WorkspaceLibraryActions::linkSelectedTab(const SavedQuery &query)
{
    if (QueryModelContent *content = queryContent(m_workspace.selectedTab())) {
        content->setSavedQueryID(query.id);
        content->model().setTitle(QString::fromStdString(query.name));
        content->model().keepText();
    }
}

void WorkspaceLibraryActions::savedQueryRenamed(const SavedQuery &query)
{
    for (const auto &tab : m_workspace.tabs())
        if (QueryModelContent *content = queryContent(tab.get()); content && content->savedQueryID() == query.id)
            content->model().setTitle(QString::fromStdString(query.name));
}

void WorkspaceLibraryActions::savedQueryDeleted(const Uuid &id)
{
    for (const auto &tab : m_workspace.tabs())
        if (QueryModelContent *content = queryContent(tab.get()); content && content->savedQueryID() == id)
            content->setSavedQueryID(std::nullopt);
}

SaveQueryRequest WorkspaceLibraryActions::windowConnection() const
{
    SaveQueryRequest request;
    const ConnectionProfile &profile = m_workspace.profile();
    request.connectionID = profile.id;
    request.connectionName = profile.displayName();
    request.engine = std::string(rawValue(profile.engine));
    return request;
}

void WorkspaceLibraryActions::onChange(QObject *context, std::function<void()> callback)
{
    QObject::connect(&m_workspace, &SQLWorkspaceModel::changed, context, std::move(callback));
}

} // namespace pelmar::app
