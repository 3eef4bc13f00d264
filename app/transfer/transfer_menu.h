// The SQL window's transfers: export of tables, CSV import, backup and restore, each enabled from
// the connection (with the reason when not), and the presenting of their sheets.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/library/connection_profile.h"
#include "core/query/db_object.h"

class QWidget;

namespace pelmar::app {

class AppModel;
class SQLWorkspaceModel;
class WorkspaceModel;

struct TransferMenuItem {
    enum class Action { exportTables, importCSV, backup, restore };
    Action action;
    QString text;
    bool enabled = true;
    QString reason; // why it is disabled
};

// `importTable`: the table of the selected tab, which a CSV import fills; none disables it.
std::vector<TransferMenuItem> transferMenuItems(const ConnectionProfile &profile,
                                                const std::optional<DBObjectRef> &importTable = std::nullopt);

// The backup sheet (`restore`: in restore mode) over `parent`, for the workspace's connection and
// current database.
void presentBackup(AppModel &app, const SQLWorkspaceModel &workspace, QWidget *parent, bool restore);

// The export and import sheets the workspace asks for (its band's Backup menu, its object tree),
// over the window of `screen` for the workspace's connection and current database, while `screen`
// lives; an export opens a session of its own on the window's open connection, an import runs on
// the browsing session behind the window's write guard.
void presentTransferRequests(AppModel &app, WorkspaceModel &window, SQLWorkspaceModel &workspace, QWidget *screen);

} // namespace pelmar::app
