/*
 * Makes dashboard tabs around a running model and finds that model again later, from a tab's
 * content or by searching the window's tabs.
 */
#include "app/dashboards/dashboard_tab_content.h"

#include "app/sql_workspace/sql_workspace_model.h"

namespace pelmar::app {

std::unique_ptr<WorkspaceTabContent> DashboardModelTabFactory::make(SQLWorkspaceModel &workspace)
{
    DashboardModel::Services services;
    services.clock = m_clock;
    auto content = std::make_unique<DashboardTabContent>(std::make_shared<DashboardModel>(workspace, services));
    // The loops run from the moment the tab exists until it closes, seen or not.
    content->model().start();
    return content;
}

void DashboardModelTabFactory::addPanel(WorkspaceTabContent &content, const QString &sql, const QString &title)
{
    if (auto *dashboard = dynamic_cast<DashboardTabContent *>(&content))
        dashboard->model().addPanel(sql, title);
}

// The first dashboard tab in tab order wins; one whose content is of another type is passed over.
// The pointer is borrowed from the tab, so it must not be kept beyond it.
DashboardModel *dashboardOf(const SQLWorkspaceModel &workspace)
{
    for (const auto &tab : workspace.tabs())
        if (tab->kind == WorkspaceTabKind::dashboard)
            if (auto *content = dynamic_cast<DashboardTabContent *>(tab->content.get()))
                return &content->model();
    return nullptr;
}

} // namespace pelmar::app
