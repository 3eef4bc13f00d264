// Building the Redis window model for a connected key-value session.
#include "app/redis/redis_workspace_factory.h"

#include "app/redis/redis_workspace_model.h"

namespace pelmar::app {

std::unique_ptr<EngineWorkspace> makeRedisWorkspace(WorkspaceModel &window,
                                                    const std::shared_ptr<DatabaseSession> &main)
{
    auto session = std::dynamic_pointer_cast<KeyValueSession>(main);
    if (!session || !window.profile())
        return nullptr;
    auto model = std::make_unique<RedisWorkspaceModel>(std::move(session), *window.profile(), window.writeGuard());
    model->load();
    return model;
}

} // namespace pelmar::app
