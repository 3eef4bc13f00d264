// The table browser's side of the SQL workspace: table tabs whose content is a TableBrowserModel
// on the workspace's sessions and the window's write guard, and their views.
#pragma once

#include <functional>
#include <memory>

#include "app/sql_workspace/tab_view_factory.h"
#include "app/sql_workspace/workspace_tab.h"
#include "app/table_browser/table_browser_model.h"
#include "app/table_browser/table_browser_view.h"

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class WorkspaceModel;

class TableBrowserContent : public TableTabContent {
public:
    explicit TableBrowserContent(std::unique_ptr<TableBrowserModel> model);
    TableBrowserModel &model() const { return *m_model; }
    int pendingEdits() const override { return m_model->pendingChangeCount(); }
    void discardPendingEdits() override { m_model->discardChanges(); }
    void cancel() override { m_model->cancelLoad(); }
    void startLoading(std::chrono::milliseconds delay) override { m_model->reload(delay); }
    void structureChanged() override { m_model->reloadStructure(); }
    // Refresh without staged changes, their review with them, the filter bar, and stopping a load.
    TabCommands commands() override;

private:
    std::unique_ptr<TableBrowserModel> m_model;
};

class TableModelTabFactory : public TableTabFactory {
public:
    // The window's write guard at the time a tab is made; it outlives the tab.
    using GuardSource = std::function<WriteGuard *()>;
    TableModelTabFactory(GuardSource guard, const SettingsStore &settings);
    // `window` outlives its workspace and so every tab of it.
    TableModelTabFactory(WorkspaceModel &window, const SettingsStore &settings);
    std::unique_ptr<TableTabContent> make(SQLWorkspaceModel &workspace, const DBObjectRef &ref) override;

private:
    GuardSource m_guard;
    const SettingsStore &m_settings;
};

// Table tabs get their view; every other tab goes to `others`.
class TableTabViewFactory : public TabViewFactory {
public:
    // `settings` (the grid's density and colours, the editor's font size) outlives the views;
    // `review` presents the review of staged changes (none: not offered).
    explicit TableTabViewFactory(std::shared_ptr<TabViewFactory> others = {}, SettingsStore *settings = nullptr,
                                 TableBrowserView::ReviewHook review = {});
    QWidget *make(SQLWorkspaceModel &workspace, WorkspaceTab &tab, QWidget *parent) override;

private:
    std::shared_ptr<TabViewFactory> m_others;
    SettingsStore *m_settings = nullptr;
    TableBrowserView::ReviewHook m_review;
};

} // namespace pelmar::app
