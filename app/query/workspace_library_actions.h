// WorkspaceLibraryActions: the query library panels' actions on one SQL window's tabs.
#pragma once

#include "app/query_library/query_library_actions.h"

namespace pelmar::app {

class SQLWorkspaceModel;

class WorkspaceLibraryActions final : public QueryLibraryActions {
public:
    // `workspace` outlives the panels that hold these actions.
    explicit WorkspaceLibraryActions(SQLWorkspaceModel &workspace) : m_workspace(workspace) {}

    void openQuery(const QString &text, const std::optional<QString> &title, std::optional<Uuid> savedQueryID) override;
    void openSavedQuery(const SavedQuery &query) override;
    void openHistoryEntry(const HistoryEntry &entry, const std::vector<SavedQuery> &savedQueries) override;
    void insertIntoEditor(const QString &text) override;
    std::optional<SaveQueryRequest> saveRequestForSelectedTab() const override;
    void linkSelectedTab(const SavedQuery &query) override;
    void savedQueryRenamed(const SavedQuery &query) override;
    void savedQueryDeleted(const Uuid &id) override;
    SaveQueryRequest windowConnection() const override;
    void onChange(QObject *context, std::function<void()> callback) override;

private:
    SQLWorkspaceModel &m_workspace;
};

} // namespace pelmar::app
