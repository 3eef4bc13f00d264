// The workspace window's builder of the SQL workspace: a relational connection gets an
// SQLWorkspaceModel whose catalogue starts loading at once; other engines get none.
#pragma once

#include <memory>

#include "app/sql_workspace/workspace_tab.h"
#include "app/workspace/workspace_model.h"

namespace pelmar::app {

WorkspaceModel::WorkspaceFactory sqlWorkspaceFactory(std::shared_ptr<QueryTabFactory> queryTabs = {});

// `services` with the SQL workspace's builder when it names none.
WorkspaceModel::Services withSQLWorkspace(WorkspaceModel::Services services);

} // namespace pelmar::app
