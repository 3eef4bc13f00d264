/*
 * Turns the state of the SQL workspace into the toolbar band's items and menu entries, and carries
 * out what a click on one of them asks for. items() is the reading side: it asks the workspace
 * afresh on each call and takes the two menus from backupMenu() and structureMenu(), so nothing is
 * cached between redraws. The two run() overloads are the acting side and pass the chosen action
 * to the workspace, or to a Screen callback for what belongs to the window. WorkspaceGeometry and
 * the TopBandLayout functions stand apart from the model and supply the numbers by which the band
 * is placed and shortened.
 */
#include "app/database_window/toolbar_band_model.h"

#include <algorithm>

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/transfer/transfer_menu.h"
#include "host/backup/backup_planner.h"

namespace pelmar::app {

// The frame is stored before the signal goes out, because TopBand::place() answers the signal by
// reading detail() back. An equal frame returns early, so repeated layout passes cause no further
// placement.
void WorkspaceGeometry::setDetail(const QRect &detail)
{
    if (detail == m_detail)
        return;
    m_detail = detail;
    emit detailChanged(m_detail);
}

namespace TopBandLayout {

// Of the column only the left edge counts. With the column at x 260 in a window 1280 wide, the
// band starts at 268 and is 1280 - 260 - 16 = 1004 wide, so it ends at 1272. A window too narrow
// for that gives width 0, not a negative one.
QRect frame(const QRect &detail, int windowWidth)
{
    return QRect(detail.x() + 8, 8, std::max(windowWidth - detail.x() - 16, 0), height);
}

// The current form picks the threshold, so a width wavering around one limit does not make the
// band flicker. A whole band at 860 stays whole, at 850 drops to titles, and at 870 keeps its
// titles, since only 886 brings the hints back. A large jump skips the middle step: whole at 600
// goes straight to symbols, and symbols at 900 straight to whole.
Form formAfter(Form form, int detailWidth)
{
    if (detailWidth >= (form == Form::whole ? 856 : 886))
        return Form::whole;
    if (detailWidth >= (form == Form::symbols ? 670 : 640))
        return Form::titles;
    return Form::symbols;
}

} // namespace TopBandLayout

std::optional<DBObjectRef> ToolbarBandModel::selectedTable() const
{
    const WorkspaceTab *tab = m_workspace.selectedTab();
    const TableTabContent *table = tab ? tab->table() : nullptr;
    // A table tab may also hold another kind of object, so its kind is tested as well. Import and
    // structure editing both rest on this answer.
    if (!table || table->ref().kind != DBObjectKind::table)
        return std::nullopt;
    return table->ref();
}

std::vector<BandMenuEntry> ToolbarBandModel::backupMenu() const
{
    using A = BandMenuEntry::Action;
    // Backup and restore are offered as the window's transfer menu offers them, with its reasons.
    const auto transfer = transferMenuItems(m_workspace.profile());
    // Returns a copy of the matching item. The transfer menu has to list both backup and restore,
    // disabled or not, because the search result is used without a test for the end.
    const auto offered = [&transfer](TransferMenuItem::Action action) {
        return *std::find_if(transfer.begin(), transfer.end(),
                             [action](const TransferMenuItem &item) { return item.action == action; });
    };
    const TransferMenuItem backup = offered(TransferMenuItem::Action::backup);
    const TransferMenuItem restore = offered(TransferMenuItem::Action::restore);
    std::vector<BandMenuEntry> menu = {
        {A::backup, QStringLiteral("Backup"), QStringLiteral("document-save"), backup.enabled, backup.reason},
        {A::restore, QStringLiteral("Ripristina"), QStringLiteral("document-open"), restore.enabled, restore.reason},
        {A::divider, {}, {}, true, {}},
        {A::exportTables,
         QStringLiteral("Esporta tabelle"),
         QStringLiteral("document-export"),
         m_workspace.canRequestExport(),
         {}},
    };
    const auto table = selectedTable();
    // Without a selected table or transaction support the import entry is left out altogether; a
    // read-only profile or a workspace that cannot take the request now leaves it visible but
    // disabled.
    if (table && m_workspace.session()->transactionSupport() != TransactionSupport::none)
        menu.push_back({A::importCSV,
                        QStringLiteral("Importa CSV in «%1»").arg(QString::fromStdString(table->name)),
                        QStringLiteral("document-import"),
                        !m_workspace.profile().isReadOnly && m_workspace.canRequestImport(),
                        {}});
    menu.push_back({A::divider, {}, {}, true, {}});
    menu.push_back(
        {A::changeLog, QStringLiteral("Registro delle modifiche"), QStringLiteral("view-history"), true, {}});
    menu.push_back({A::safetyCopies, QStringLiteral("Copie di sicurezza"), QStringLiteral("folder"), true, {}});
    return menu;
}

std::vector<BandMenuEntry> ToolbarBandModel::structureMenu() const
{
    using A = BandMenuEntry::Action;
    // An empty optional means the feature is available. A filled one both disables the entry and
    // becomes its tooltip, so the two cannot disagree.
    const std::optional<QString> noEditor = m_workspace.structureEditorUnavailableReason();
    const std::optional<QString> noRelations = m_workspace.relationsUnavailableReason();
    std::vector<BandMenuEntry> menu = {
        {A::newTable, QStringLiteral("Nuova tabella"), QStringLiteral("list-add"), !noEditor,
         noEditor.value_or(QString())},
        {A::relations, QStringLiteral("Progetta relazioni"), QStringLiteral("network-wired"), !noRelations,
         noRelations.value_or(QString())},
    };
    // Editing needs a selected table to name, so this entry comes and goes with the tab, while the
    // two above it stay and are merely disabled.
    if (const auto table = selectedTable(); table && m_workspace.supportsStructureEditing())
        menu.push_back({A::editStructure,
                        QStringLiteral("Modifica struttura di «%1»").arg(QString::fromStdString(table->name)),
                        QStringLiteral("document-properties"), !noEditor, noEditor.value_or(QString())});
    return menu;
}

// The same seven actions come back on every call, in the order the buttons stand. ToolbarBand
// makes its buttons once and later looks each one up by action, so an item that does not apply is
// disabled here and never dropped.
std::vector<BandItem> ToolbarBandModel::items() const
{
    using A = BandItem::Action;
    const std::optional<QString> noRelations = m_workspace.relationsUnavailableReason();
    std::vector<BandItem> items;
    items.push_back({A::newQuery,
                     QStringLiteral("Query"),
                     QStringLiteral("list-add"),
                     QStringLiteral("Ctrl+T"),
                     QStringLiteral("Nuova query (Ctrl+T)"),
                     true,
                     true,
                     {}});
    items.push_back({A::refresh,
                     QStringLiteral("Aggiorna"),
                     QStringLiteral("view-refresh"),
                     QStringLiteral("Ctrl+R"),
                     QStringLiteral("Ricarica la scheda e l'elenco degli oggetti (Ctrl+R)"),
                     true,
                     true,
                     {}});
    items.push_back({A::backupMenu,
                     QStringLiteral("Backup"),
                     QStringLiteral("package-x-generic"),
                     {},
                     QStringLiteral("Backup, ripristino, esportazione e importazione"),
                     true,
                     true,
                     backupMenu()});
    // When the dashboard is unavailable, the reason takes the place of the usual description in
    // the tooltip, so the disabled button explains itself. The relations item below does the same.
    const std::optional<QString> noDashboard = m_workspace.dashboardUnavailableReason();
    items.push_back(
        {A::dashboard,
         QStringLiteral("Live Dashboard"),
         QStringLiteral("utilities-system-monitor"),
         {},
         noDashboard.value_or(QStringLiteral("Live Dashboard: pannelli di query che si aggiornano da soli")),
         !noDashboard,
         false,
         {}});
    items.push_back({A::relations,
                     QStringLiteral("Progetta relazioni"),
                     QStringLiteral("network-wired"),
                     {},
                     noRelations.value_or(QStringLiteral("Progetta relazioni: le tabelle dello schema in un disegno, "
                                                         "collegate trascinando")),
                     !noRelations,
                     false,
                     {}});
    items.push_back({A::structureMenu,
                     QStringLiteral("Struttura"),
                     QStringLiteral("document-properties"),
                     {},
                     QStringLiteral("Crea una tabella o modificane la struttura"),
                     !m_workspace.profile().isReadOnly,
                     false,
                     structureMenu()});
    items.push_back({A::inspector,
                     QStringLiteral("Inspector"),
                     QStringLiteral("view-right-new"),
                     {},
                     QStringLiteral("Mostra o nascondi l'inspector: dettagli della riga, cronologia, query salvate"),
                     true,
                     false,
                     {}});
    return items;
}

void ToolbarBandModel::run(BandItem::Action action, const Screen &screen) const
{
    using A = BandItem::Action;
    switch (action) {
    case A::newQuery: m_workspace.openQuery(QString()); break;
    case A::refresh:
        // The tab's callback is optional: a tab without a reload of its own still gets the
        // catalogue reloaded.
        if (screen.refreshTab)
            screen.refreshTab();
        m_workspace.reloadCatalogue();
        break;
    case A::dashboard: (void)m_workspace.openDashboard(); break;
    case A::relations: m_workspace.openRelations(); break;
    case A::inspector:
        if (screen.toggleInspector)
            screen.toggleInspector();
        break;
    case A::backupMenu:
    case A::structureMenu: break; // menus: their entries act
    }
}

void ToolbarBandModel::run(BandMenuEntry::Action action, const Screen &screen) const
{
    using A = BandMenuEntry::Action;
    switch (action) {
    case A::backup:
    case A::restore:
        // Both entries share one callback; the flag is true for restore and false for backup.
        if (screen.openBackup)
            screen.openBackup(action == A::restore);
        break;
    case A::exportTables: m_workspace.requestExport({}); break;
    case A::importCSV:
        // An entry carries only its action, not the table in its title, so the table is looked up
        // again at the click. If the selected tab no longer shows a table, nothing happens.
        if (const auto table = selectedTable())
            m_workspace.requestImport(*table);
        break;
    case A::changeLog: m_workspace.setShowsChangeLog(true); break;
    case A::safetyCopies:
        if (screen.openSafetyCopies)
            screen.openSafetyCopies();
        break;
    // A default target names no table, which sets this apart from editing the structure of the
    // selected one; both open on the columns page.
    case A::newTable: m_workspace.editStructure(SchemaEditorTarget{}, SchemaEditorPage::columns); break;
    case A::relations: m_workspace.openRelations(); break;
    case A::editStructure:
        if (const auto table = selectedTable())
            m_workspace.editStructure(SchemaEditorTarget{*table}, SchemaEditorPage::columns);
        break;
    case A::divider: break;
    }
}

} // namespace pelmar::app
