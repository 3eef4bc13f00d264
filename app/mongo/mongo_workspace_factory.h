// The workspace window's builder of the MongoDB workspace: a MongoDB connection gets a
// MongoWorkspaceModel over the window's write guard, loading at once; any other session goes to
// the builder given.
#pragma once

#include "app/workspace/workspace_model.h"

namespace pelmar::app {

WorkspaceModel::WorkspaceFactory withMongoWorkspace(WorkspaceModel::WorkspaceFactory others);

} // namespace pelmar::app
