// DashboardTabContent: the dashboard tab of an SQL window, holding the dashboard's model. The
// loops start when the tab is made and stop when it closes (cancel()); the window's refresh
// command refreshes every panel.
#pragma once

#include <memory>

#include "app/dashboards/dashboard_model.h"
#include "app/sql_workspace/workspace_tab.h"

namespace pelmar::app {

class DashboardTabContent final : public WorkspaceTabContent {
public:
    explicit DashboardTabContent(std::shared_ptr<DashboardModel> model) : m_model(std::move(model)) {}
    QString title() const override { return QStringLiteral("Live Dashboard"); }
    TabCommands commands() override
    {
        TabCommands commands;
        commands.refresh = [model = std::weak_ptr<DashboardModel>(m_model)] {
            if (auto held = model.lock())
                held->refreshAll();
        };
        return commands;
    }
    void cancel() override { m_model->stop(); }
    DashboardModel &model() const { return *m_model; }
    const std::shared_ptr<DashboardModel> &sharedModel() const { return m_model; }

private:
    std::shared_ptr<DashboardModel> m_model;
};

// The dashboard tabs of an SQL window, their waits on `clock` (none: the monotonic timers; tests
// bring a clock of their own).
class DashboardModelTabFactory final : public DashboardTabFactory {
public:
    explicit DashboardModelTabFactory(std::shared_ptr<RefreshClock> clock = {}) : m_clock(std::move(clock)) {}
    std::unique_ptr<WorkspaceTabContent> make(SQLWorkspaceModel &workspace) override;
    void addPanel(WorkspaceTabContent &content, const QString &sql, const QString &title) override;

private:
    std::shared_ptr<RefreshClock> m_clock;
};

// The model of the window's dashboard tab; none while the window has no dashboard tab.
DashboardModel *dashboardOf(const SQLWorkspaceModel &workspace);

} // namespace pelmar::app
