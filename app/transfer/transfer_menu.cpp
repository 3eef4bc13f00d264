/*
 * Works out which transfers a connection allows, with the reason for each one refused, and opens
 * their sheets. Export and import start from signals of the workspace, which
 * presentTransferRequests() ties to the presenting functions; backup and restore are opened by a
 * direct call. The sheets are window-modal, do not block the caller and delete themselves when
 * closed.
 */
#include "app/transfer/transfer_menu.h"

#include <QWidget>

#include "app/kit/app_model.h"
#include "app/kit/plain_text.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/transfer/backup_sheet.h"
#include "app/transfer/export_tables_sheet.h"
#include "app/transfer/import_csv_sheet.h"
#include "app/workspace/workspace_model.h"
#include "host/backup/backup_planner.h"
#include "monitor/opener/opened_connection.h"

namespace pelmar::app {

// Returns the four entries in a fixed order: export, import, backup, restore. Unavailable ones
// stay in the list, disabled and with a reason.
std::vector<TransferMenuItem> transferMenuItems(const ConnectionProfile &profile,
                                                const std::optional<DBObjectRef> &importTable)
{
    using Action = TransferMenuItem::Action;
    std::vector<TransferMenuItem> items;
    items.push_back({Action::exportTables, QObject::tr("Esporta tabelle…"), true, {}});
    if (importTable)
        items.push_back({Action::importCSV,
                         QObject::tr("Importa CSV in «%1»…").arg(QString::fromStdString(importTable->name)),
                         true,
                         {}});
    else
        items.push_back({Action::importCSV, QObject::tr("Importa CSV…"), false,
                         QObject::tr("Apri prima la tabella che riceve le righe.")});
    const bool backups = !BackupPlanner::formats(profile.engine).empty();
    TransferMenuItem backup{Action::backup, QObject::tr("Backup…"), backups, {}};
    if (!backups)
        backup.reason = QObject::tr("Pelmar non sa fare il backup di questo motore.");
    // Restore starts from the backup's state and reason, and the branches below can only disable
    // it. Each one tests backups first, so the reason for an unsupported engine is not
    // overwritten. The first match wins: a read-only SQLite connection gives the read-only reason.
    TransferMenuItem restore{Action::restore, QObject::tr("Ripristina…"), backups, backup.reason};
    if (backups && profile.isReadOnly) {
        restore.enabled = false;
        restore.reason = QObject::tr("La connessione è in sola lettura.");
    } else if (backups && profile.engine == DatabaseEngine::sqlite) {
        // The planner has no restore for a database file.
        restore.enabled = false;
        restore.reason = QObject::tr("Un database SQLite si ripristina sostituendo il suo file.");
    } else if (backups && profile.engine == DatabaseEngine::redis) {
        restore.enabled = false;
        restore.reason = QObject::tr("Uno snapshot RDB si ripristina dal server Redis stesso.");
    }
    items.push_back(backup);
    items.push_back(restore);
    return items;
}

namespace {

// Nothing is opened here: the returned function opens a session each time it is called. It holds a
// shared pointer, so the connection object lives as long as the function does. A missing
// connection, a failed opening and a session that is not SQL each come back as an error.
ExportTablesModel::Companion companionOf(std::shared_ptr<OpenedConnection> connection)
{
    return [connection]() -> Result<std::shared_ptr<SQLSession>, Error> {
        if (!connection)
            return unexpected(Error(QObject::tr("La connessione non è aperta.").toStdString()));
        auto session = connection->openCompanion();
        if (!session)
            return unexpected(Error(errorMessage(session.error())));
        auto sql = std::dynamic_pointer_cast<SQLSession>(*session);
        // The cast gives null when the companion session is of another kind.
        if (!sql)
            return unexpected(Error(QObject::tr("La seconda connessione non è SQL.").toStdString()));
        return sql;
    };
}

void presentExport(AppModel &app, WorkspaceModel &window, SQLWorkspaceModel &workspace, QWidget *parent,
                   const std::vector<DBObjectRef> &selection)
{
    auto *sheet = new ExportTablesSheet(app.settings(), workspace.objects(), workspace.currentDatabase(), selection,
                                        companionOf(window.opened()), parent);
    // The sheet is created with new and no one keeps it, so closing it is what frees it.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

void presentImport(AppModel &app, WorkspaceModel &window, SQLWorkspaceModel &workspace, QWidget *parent,
                   const DBObjectRef &table)
{
    // An import writes to the table and its model takes the guard by reference, so without a guard
    // no sheet opens.
    if (!window.writeGuard())
        return;
    // The sheet shares the window's browsing session instead of opening one. Safety copies are on
    // unless the setting says otherwise.
    auto *sheet = new ImportCSVSheet(*window.writeGuard(), workspace.profile(), workspace.browser(), table,
                                     app.settings().boolean("safetyCopies").value_or(true), parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // Table tabs showing the table load it again.
    QObject::connect(&sheet->model(), &ImportCSVModel::imported, &workspace,
                     [&workspace, table] { workspace.reloadTables(table); });
    // open() returns at once, so the sheet is already on screen when begin() loads the columns and
    // then brings up the chooser over it.
    sheet->open();
    sheet->begin();
}

} // namespace

// One sheet serves both directions, and the flag picks its mode.
void presentBackup(AppModel &app, const SQLWorkspaceModel &workspace, QWidget *parent, bool restore)
{
    auto *sheet =
        new BackupSheet(app, workspace.profile(), workspace.currentDatabase(),
                        restore ? BackupSheetModel::Mode::restore : BackupSheetModel::Mode::backup, {}, parent);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
}

// Call it once per screen: each call adds its own connections, so a second one would open two
// sheets per request. The lambdas hold app, window and workspace by reference, and these must
// outlive the connections, which end with the screen or the workspace.
void presentTransferRequests(AppModel &app, WorkspaceModel &window, SQLWorkspaceModel &workspace, QWidget *screen)
{
    // The band's Backup menu and the object tree's Esporta and Importa CSV hand their objects over.
    QObject::connect(&workspace, &SQLWorkspaceModel::exportRequested, screen,
                     [&app, &window, &workspace, screen](std::vector<DBObjectRef> refs) {
                         // The parent window is looked up at each request, so a screen moved to
                         // another window gets its sheet there.
                         presentExport(app, window, workspace, screen->window(), refs);
                     });
    QObject::connect(&workspace, &SQLWorkspaceModel::importRequested, screen,
                     [&app, &window, &workspace, screen](DBObjectRef into) {
                         presentImport(app, window, workspace, screen->window(), into);
                     });
}

} // namespace pelmar::app
