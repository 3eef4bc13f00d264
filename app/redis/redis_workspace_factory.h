// The workspace window's builder of the Redis window model: a key-value connection gets a
// RedisWorkspaceModel over the window's write guard, whose first loading starts at once.
#pragma once

#include <memory>

#include "app/workspace/workspace_model.h"

namespace pelmar::app {

// None for a session that is not a key-value one.
std::unique_ptr<EngineWorkspace> makeRedisWorkspace(WorkspaceModel &window,
                                                    const std::shared_ptr<DatabaseSession> &main);

} // namespace pelmar::app
