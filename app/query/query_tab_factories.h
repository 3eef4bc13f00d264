// The query screen's side of the SQL workspace: query tabs whose content is a QueryModel on the
// workspace's main session and the window's write guard, and their views.
#pragma once

#include <memory>

#include "app/query/query_model.h"
#include "app/sql_workspace/tab_view_factory.h"
#include "app/sql_workspace/workspace_tab.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class AppModel;
class WorkspaceModel;
class WriteGuard;

class QueryModelContent : public QueryTabContent {
public:
    QueryModelContent(std::unique_ptr<QueryModel> model, std::optional<Uuid> savedQueryID);
    QueryModel &model() { return *m_model; }
    QString title() const override { return m_model->title(); }
    // The text with the query history's password masking.
    QString storedText() const override;
    QString editorText() const override { return m_model->text(); }
    bool hasUnsavedChanges() const override { return m_model->hasUnsavedChanges(); }
    bool isRunning() const override { return m_model->isRunning(); }
    // The tab's saved query is its model's: the model records it with each run and updates it.
    std::optional<Uuid> savedQueryID() const override { return m_model->savedQueryID(); }
    int pendingEdits() const override { return m_model->pendingEdits(); }
    void discardPendingEdits() override { m_model->discardPendingEdits(); }
    void setSavedQueryID(std::optional<Uuid> id) { m_model->setSavedQueryID(id); }
    void cancel() override { m_model->cancel(); }
    TabCommands commands() override;

private:
    std::unique_ptr<QueryModel> m_model;
};

class QueryModelTabFactory : public QueryTabFactory {
public:
    // `window` outlives its workspace and so every tab of it.
    QueryModelTabFactory(WorkspaceModel &window, const SettingsStore &settings);
    std::unique_ptr<QueryTabContent> make(SQLWorkspaceModel &workspace, const QString &title, const QString &text,
                                          std::optional<Uuid> savedQueryID) override;

private:
    WorkspaceModel &m_window;
    const SettingsStore &m_settings;
};

class QueryTabViewFactory : public TabViewFactory {
public:
    // `guard`, the window's write guard, outlives the views; without it admin pages end no session.
    // `app`, when given, lets query tabs store themselves in its query library.
    explicit QueryTabViewFactory(WriteGuard *guard = nullptr, AppModel *app = nullptr) : m_guard(guard), m_app(app)
    {
    }
    // Query tabs and administration pages (each view owns its page's model and starts its load).
    QWidget *make(SQLWorkspaceModel &workspace, WorkspaceTab &tab, QWidget *parent) override;

private:
    WriteGuard *m_guard;
    AppModel *m_app;
};

} // namespace pelmar::app
