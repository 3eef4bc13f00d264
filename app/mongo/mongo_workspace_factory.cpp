// Builds the MongoDB window's model for the workspace window once a document session is open.
#include "app/mongo/mongo_workspace_factory.h"

#include "app/mongo/mongo_workspace_model.h"

namespace pelmar::app {

WorkspaceModel::WorkspaceFactory withMongoWorkspace(WorkspaceModel::WorkspaceFactory others)
{
    return [others](WorkspaceModel &window, const std::shared_ptr<DatabaseSession> &main,
                    const std::shared_ptr<DatabaseSession> &browser) -> std::unique_ptr<EngineWorkspace> {
        auto documents = std::dynamic_pointer_cast<DocumentSession>(main);
        if (!documents || !window.profile())
            return others ? others(window, main, browser) : nullptr;
        auto model = std::make_unique<MongoWorkspaceModel>(documents, *window.profile(), window.writeGuard());
        model->load();
        return model;
    };
}

} // namespace pelmar::app
