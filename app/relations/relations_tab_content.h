// RelationsTabContent: the relations tab of an SQL window, holding the designer's model; the
// window's refresh command reloads the tables.
#pragma once

#include <memory>

#include "app/relations/relations_model.h"
#include "app/sql_workspace/workspace_tab.h"

namespace pelmar::app {

class RelationsTabContent final : public WorkspaceTabContent {
public:
    explicit RelationsTabContent(std::shared_ptr<RelationsModel> model) : m_model(std::move(model)) {}
    QString title() const override { return QStringLiteral("Relazioni"); }
    TabCommands commands() override
    {
        TabCommands commands;
        commands.refresh = [model = std::weak_ptr<RelationsModel>(m_model)] {
            if (auto held = model.lock())
                held->load();
        };
        return commands;
    }
    RelationsModel &model() const { return *m_model; }
    const std::shared_ptr<RelationsModel> &sharedModel() const { return m_model; }

private:
    std::shared_ptr<RelationsModel> m_model;
};

// The relations designer's tabs of an SQL window.
class RelationsModelTabFactory final : public RelationsTabFactory {
public:
    std::unique_ptr<WorkspaceTabContent> make(SQLWorkspaceModel &workspace) override
    {
        return std::make_unique<RelationsTabContent>(std::make_shared<RelationsModel>(workspace));
    }
};

} // namespace pelmar::app
