// SQLWorkspaceModel: the state of one SQL window. It holds the main session (query tabs) and the
// browsing one (catalogue and table tabs; possibly the same object), the catalogue of the
// current database and schema, the tabs in strip order, the pinned tabs and objects kept per
// connection and database in the settings store, and the snapshot carried across a reconnect.
// Session calls run off the GUI thread; every field is read and written on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/editor/sql_completer.h"
#include "app/kit/task.h"
#include "app/sql_workspace/statement_queue.h"
#include "app/sql_workspace/workspace_tab.h"
#include "app/workspace/workspace_model.h"
#include "core/ddl/ddl_plan_runner.h"
#include "core/ddl/table_design.h"
#include "core/library/connection_profile.h"
#include "core/query_library/query_records.h"
#include "core/safety/catalogue_dangers.h"
#include "core/safety/server_change.h"
#include "core/session/sql_session.h"
#include "core/settings/settings_store.h"

namespace pelmar {
class LibraryStore;
struct LocalEngine;
struct SQLiteStoredTable;
} // namespace pelmar

namespace pelmar::app {

class WriteGuard;

// A tab as pinned-tab storage and the reconnect snapshot keep it. Stored, an entry is a JSON
// object of one member named after the kind: {"table": {"_0": ref}}, {"query": {"title", "text",
// "savedQueryID"?}}, {"admin": {"_0": page}}, {"dashboard": {}}, {"relations": {}}.
struct StoredTab {
    WorkspaceTabKind kind = WorkspaceTabKind::query;
    DBObjectRef ref;                  // table
    QString title;                    // query
    QString text;                     // query
    std::optional<Uuid> savedQueryID; // query
    std::string page;                 // admin
    bool operator==(const StoredTab &) const = default;

    Json toJson() const;
    static std::optional<StoredTab> fromJson(const Json &entry);
    // Strict: one entry that cannot be read fails the whole list.
    static std::optional<std::vector<StoredTab>> listFromJson(const Json &list);
};

// What the structure editor opens on: a table, or a new one (no table).
struct SchemaEditorTarget {
    std::optional<DBObjectRef> table;
    bool operator==(const SchemaEditorTarget &) const = default;
};

enum class SchemaEditorPage { columns, indexes, keys, sql };

// The confirmation before a tab that would lose work closes.
struct CloseQuestion {
    QString title; // "Chiudere «…»?"
    QString message;
    QString button; // the destructive answer
    bool operator==(const CloseQuestion &) const = default;
};

// What Ctrl+W does.
struct CloseShortcut {
    enum class Kind { nothing, select, close, closeWindow };
    Kind kind = Kind::nothing;
    std::optional<Uuid> tab;
    bool operator==(const CloseShortcut &) const = default;
};

// What a reconnection carries to the new workspace: the query and table tabs in strip order
// (query texts as typed), their pinned flags, and the position of the selected one among them.
struct SQLWorkspaceSnapshot {
    std::string database;
    std::optional<std::string> schema;
    std::vector<StoredTab> tabs;
    std::optional<int> selected; // none: the selected tab was not carried, or none was selected
    std::vector<bool> pinned;
};

class SQLWorkspaceModel;

// The SQL editor's view of a workspace's completion answers.
class WorkspaceCompletionCatalog final : public CompletionCatalog {
public:
    explicit WorkspaceCompletionCatalog(SQLWorkspaceModel &workspace) : m_workspace(workspace) {}
    SQLFlavor flavor() const override;
    bool hasSchemas() const override;
    std::vector<std::string> schemas() const override;
    std::optional<std::string> currentSchema() const override;
    std::optional<std::vector<DBObject>> completionObjects(const std::optional<std::string> &schema) override;
    std::optional<DBObjectRef> resolveTable(const TableReference &reference) override;
    std::optional<std::vector<ColumnInfo>> completionColumns(const DBObjectRef &table) override;
    std::optional<std::uint64_t> generation() const override;

private:
    SQLWorkspaceModel &m_workspace;
};

struct SQLWorkspaceServices {
    std::shared_ptr<QueryTabFactory> queryTabs; // none: plain query contents
    std::shared_ptr<TableTabFactory> tableTabs; // none: plain table contents
    // The library the window's connection was read from; adopting a detected engine saves the
    // connection there. None (a quick connection): nothing is saved.
    LibraryStore *library = nullptr;
    // A further session to the window's database, which the window's connection keeps and closes
    // when it disconnects (the dashboard's). Any thread. None: the dashboard uses the browsing
    // session.
    std::function<SessionResult<std::shared_ptr<SQLSession>>()> companion{};
    std::shared_ptr<DashboardTabFactory> dashboardTabs{}; // none: a named page
    std::shared_ptr<RelationsTabFactory> relationsTabs{}; // none: a named page
};

class SQLWorkspaceModel : public QObject, public EngineWorkspace {
    Q_OBJECT
public:
    using Services = SQLWorkspaceServices;

    SQLWorkspaceModel(std::shared_ptr<SQLSession> session, std::shared_ptr<SQLSession> browser,
                      ConnectionProfile profile, SettingsStore &settings, Services services = {},
                      QObject *parent = nullptr);
    ~SQLWorkspaceModel() override;

    const std::shared_ptr<SQLSession> &session() const { return m_session; }
    const std::shared_ptr<SQLSession> &browser() const { return m_browser; }
    // The turns of the query tabs on the main session.
    const std::shared_ptr<StatementQueue> &statementQueue() const { return m_statementQueue; }
    const ConnectionProfile &profile() const { return m_profile; }
    // The connection took another id (sync's first merge): the window goes on under it, as one
    // opened afterwards would (connectionIDChanged).
    void followConnectionID(const std::map<Uuid, Uuid> &moves);
    // The window's gate for writes; it outlives the workspace. None: every write is refused.
    WriteGuard *writeGuard() const { return m_writeGuard; }
    void setWriteGuard(WriteGuard *guard) { m_writeGuard = guard; }
    SettingsStore &settings() const { return m_settings; }
    // The program's local engine for the assistant; none where the program has none (tests).
    const LocalEngine *localEngine() const { return m_localEngine; }
    void setLocalEngine(const LocalEngine *engine) { m_localEngine = engine; }

    // Grows by one whenever an edit or an undo is recorded in the change log, so that an open
    // change-log list reloads.
    std::int64_t changeLogRevision() const { return m_changeLogRevision; }
    void noteChangeLogged();
    // The window shows its change-log sheet while this is true; closing the sheet clears it.
    bool showsChangeLog() const { return m_showsChangeLog; }
    void setShowsChangeLog(bool shows);
    // Asks the open table tabs of the object (schema, name and kind all equal) without staged
    // changes of their own to reload.
    void reloadTables(const DBObjectRef &table);

    const std::vector<std::string> &databases() const { return m_databases; }
    const std::string &currentDatabase() const { return m_currentDatabase; }
    const std::vector<std::string> &schemas() const { return m_schemas; }
    const std::optional<std::string> &currentSchema() const { return m_currentSchema; }
    const std::vector<DBObject> &objects() const { return m_objects; }
    // Grows by one whenever `objects` is replaced, so that a view redraws its list only then.
    std::uint64_t objectsRevision() const { return m_objectsRevision; }
    bool isLoadingObjects() const { return m_loadingObjects; }
    // Any catalogue read runs: the first load, a reload or a new read of the lists.
    bool isReadingCatalogue() const { return !m_catalogueReads.empty(); }
    const std::optional<QString> &catalogError() const { return m_catalogError; }
    // The object tree reports the failures of its own statements here; a successful catalogue
    // load clears it.
    void setCatalogError(std::optional<QString> error);
    const std::vector<std::unique_ptr<WorkspaceTab>> &tabs() const { return m_tabs; }
    const std::optional<Uuid> &selectedTabID() const { return m_selectedTabID; }
    const std::vector<std::string> &pinnedObjectIDs() const { return m_pinnedObjectIDs; }
    int queryCounter() const { return m_queryCounter; }

    WorkspaceTab *tab(const Uuid &id) const;
    WorkspaceTab *selectedTab() const;
    int indexOf(const Uuid &id) const;
    void selectTab(const Uuid &id);

    // Catalogue. `done` runs on the GUI thread when the operation has ended, whatever its outcome.
    // Reads the databases, the current database, its schemas, the objects of the current (else
    // the default) schema, then the pinned objects and tabs of that database; opens an empty query
    // tab when none is open.
    void loadCatalog(std::function<void()> done = {});
    // The catalogue tree's Stop: every catalogue read that runs (the first load, a reload, a new
    // read of the lists) ends at once, also while the server stalls, and the tree says it was
    // stopped (catalogError()). Nothing when none runs.
    void stopLoadingCatalog();
    // Refused while a tab holds staged edits (a table tab's rows or a query result's cells, which
    // belong to the database they were read from). Both sessions move; when the main one cannot,
    // the browsing one is moved back, so that both stay on one database.
    void selectDatabase(const std::string &name, std::function<void()> done = {});
    void selectSchema(const std::optional<std::string> &schema, std::function<void()> done = {});
    void reloadObjects(std::function<void()> done = {});
    // The databases and schemas the server lists now (ones made since the window connected
    // appear), then the objects.
    void reloadCatalogue(std::function<void()> done = {});
    // The check every guard of this window asks whether a statement may change the server: the
    // statement's tokens, and on read-only and production PostgreSQL and MySQL/MariaDB
    // connections the catalogue's dangers as last read (while they are being read, or when they
    // could not be, every statement counts as one that may change the server). Holds what it
    // needs, so it can be used on a worker thread.
    ServerChangeCheck changeCheck() const;
    // The check for statements that run without the user having typed them: stored dashboard
    // panels (from a file that sync or a shared folder can bring in) each time they run, the
    // panel editor's trial, the assistant's own EXPLAIN of its proposal. On PostgreSQL and
    // MySQL/MariaDB it holds the catalogue's dangers whatever the connection, read from the first
    // call on; until they are known every statement counts as one that may change the server.
    ServerChangeCheck unattendedChangeCheck();
    // The catalogue's dangers are needed and being read: what waits for them runs when
    // catalogueDangersChanged() is emitted.
    bool catalogueDangersPending() const
    {
        return watchesCatalogueDangers() && m_readingCatalogueDangers && !m_catalogueDangers &&
               !m_catalogueDangersProblem;
    }
    // Why a read of a table tab may not run: on a read-only connection, the statement names one
    // of the catalogue's dangers or the catalogue is not known; on a production one, it names a
    // danger (the read would change the server unasked). Absent elsewhere.
    std::optional<QString> catalogueRefusal(std::u16string_view statement) const;
    // catalogueRefusal() as the catalogue stands now, for a statement made on a worker thread:
    // the check holds what it needs (the dangers as read, or the refusal every statement gets).
    using CatalogueCheck = std::function<std::optional<QString>(std::u16string_view)>;
    CatalogueCheck catalogueRefusalCheck() const;

    // Tabs.
    void openQuery(const QString &text, const std::optional<QString> &title = std::nullopt,
                   std::optional<Uuid> savedQueryID = std::nullopt);
    void openSelectQuery(const DBObjectRef &ref);
    // Selects the query tab linked to the saved query (its text as the user left it), else opens
    // one with its statement, name and id.
    void openSavedQuery(const SavedQuery &query);
    // The saved query the entry belongs to among `savedQueries`, else a new numbered tab with the
    // entry's statement.
    void openHistoryEntry(const HistoryEntry &entry, const std::vector<SavedQuery> &savedQueries);
    void openTable(const DBObjectRef &ref, bool preview);
    void openAdmin(const std::string &page);
    // Hand-offs to the window's export and CSV import sheets, which listen to the signals below.
    void requestExport(std::vector<DBObjectRef> refs) { emit exportRequested(std::move(refs)); }
    void requestImport(const DBObjectRef &into) { emit importRequested(into); }
    bool canRequestExport() const;
    bool canRequestImport() const;
    // Why the live dashboard cannot open in this window; none when it can. Every entry point
    // (the toolbar band, a query tab's "add to the dashboard") is disabled with this text.
    std::optional<QString> dashboardUnavailableReason() const;
    // A further session to the window's database (see Services::companion); fails without one.
    SessionResult<std::shared_ptr<SQLSession>> openCompanion() const;
    // The same as a function that may run on any thread after the workspace is gone.
    std::function<SessionResult<std::shared_ptr<SQLSession>>()> companionOpener() const;
    // Opens or selects the live dashboard, adding a panel for `sql` when given; answers the
    // refusal instead when the dashboard is not available, and opens nothing.
    std::optional<QString> openDashboard(const std::optional<QString> &sql = std::nullopt,
                                         const QString &title = QString());
    // Why the relations designer or the structure editor cannot open in this window; none when
    // it can. Their entries are disabled with this text.
    std::optional<QString> relationsUnavailableReason() const;
    std::optional<QString> structureEditorUnavailableReason() const;
    // The relations designer, for the engines with structure editing; appended, or selected.
    // Nothing opens while it is unavailable.
    void openRelations();
    // PostgreSQL, MySQL, MariaDB and SQLite.
    bool supportsStructureEditing() const;
    // The engine the server turned out to be (MariaDB behind a MySQL connection or the other way
    // round); none when it is the profile's.
    const std::optional<DatabaseEngine> &engineMismatch() const { return m_engineMismatch; }
    // The note the object tree shows about it, its button and the button's help; empty without a
    // mismatch.
    QString engineMismatchText() const;
    QString adoptEngineButtonText() const;
    QString adoptEngineHelp() const;
    // Stores the detected engine in the library's record of the connection; the window keeps its
    // own profile until it connects again. A connection the library does not hold (a quick
    // connection) keeps the note.
    void adoptDetectedEngine();

    // Requests the screen's sheets answer; a set value presents the sheet, the sheet clears it.
    // The structure editor is never asked for on an engine without structure editing.
    void editStructure(const SchemaEditorTarget &target, SchemaEditorPage page = SchemaEditorPage::columns);
    const std::optional<SchemaEditorTarget> &schemaEditorTarget() const { return m_schemaEditorTarget; }
    SchemaEditorPage schemaEditorPage() const { return m_schemaEditorPage; }
    void clearSchemaEditorTarget();
    // Where a new tab goes: after the selected tab, and never before the pinned ones.
    int newTabIndex() const;
    // The question to ask before closing the tab (staged or result edits, a query text never run
    // nor saved); none: it closes without one.
    std::optional<CloseQuestion> closeQuestion(const Uuid &id) const;
    // Closes at once (cancelling what the tab runs); the caller asked first when needed.
    void closeTab(const Uuid &id);
    // Ctrl+W: a pinned tab is never closed by it (the first unpinned tab is selected instead);
    // with no tab selected the window closes.
    CloseShortcut closeShortcut() const;
    // Side by side: the tab shown beside the selected one (never the selected one itself).
    WorkspaceTab *splitTab() const;
    const std::optional<Uuid> &splitTabID() const { return m_splitTabID; }
    // Moves the selection off the tab when it is the selected one (to the first other tab); with
    // a single tab nothing happens.
    void openInSplit(const Uuid &id);
    void endSplit();
    // The tab strip's click: on the split tab, the two trade places.
    void selectFromStrip(const Uuid &id);
    // "Scambia le schede".
    void swapSplit();
    void setPinned(const Uuid &id, bool pinned);
    // A preview tab becomes an ordinary one (a double click on it).
    void keepOpen(const Uuid &id);
    void togglePinnedObject(const DBObjectRef &ref);

    // Structure changes, run on the browsing session. Preparing readies an SQLite rebuild of
    // `from` into `to` from the table as SQLite stores it (indexes and triggers come back; a
    // table the rebuild would lose part of is refused with the reason); any other plan comes
    // back as it is. `done` runs on the GUI thread.
    void prepareStructureChange(DDLPlan plan, TableDesign from, TableDesign to,
                                std::function<void(SessionResult<DDLPlan>)> done);
    // What SQLite stores for `table` (its CREATE TABLE, indexes, triggers and the views and
    // triggers around it), read on `session`; any thread.
    static SessionResult<SQLiteStoredTable> readSQLiteTable(SQLSession &session, const DBObjectRef &table);
    // Runs the prepared plan: before, the body in one checked transaction when atomic, after
    // (also when the body failed, so that foreign keys come back on).
    void applyStructureChange(DDLPlan plan, std::function<void(SessionResult<DDLApplied>)> done);
    // Table tabs of `table` (as it was; none: a new table): closed when it was renamed, else
    // told to load their structure again.
    void refreshAfterStructureChange(const std::optional<DBObjectRef> &table, const std::string &newName);

    // A table tab of the object holds staged edits (a rename refuses then: they were made against
    // the old name).
    bool hasStagedEdits(const DBObjectRef &ref) const;
    static QString renameWithStagedEditsText(const QString &name);

    // Quit guard and reconnect: edits not yet applied, over every tab.
    int pendingEdits() const;
    // A tab's staged edits changed: tells the screen when a tab gains its first or loses its last.
    void notePendingEdits();
    // Tabs holding such edits: what the quit question counts.
    int tabsWithPendingEdits() const;
    // Staged tabs, and unpinned query tabs whose text is neither run nor saved (a pinned tab's
    // text is kept with the pinned tabs).
    PendingWork pendingWork() const override;
    // A transaction the user opened by hand is open on the query session, as that session last
    // saw it (never waits for a statement that runs).
    bool handOpenedTransaction() const;
    // The tab that opened it, while it is open and the tab is in the strip.
    const std::optional<Uuid> &transactionTab() const { return m_transactionTab; }
    static QString openTransactionSwitchText();
    // One tab's share of it; `pinnedTextIsLost` when the tab itself goes.
    static PendingWork tabWork(const WorkspaceTab &tab, bool pinnedTextIsLost);
    void discardPendingEdits() override;

    std::string defaultsKey(const std::string &prefix) const;
    // Writes the pinned tabs, in strip order, under the connection's and database's key; none
    // removes the value. A window with no database and no tab writes nothing.
    void savePinnedTabs() override;
    // A pinned query's text changed: the pinned tabs are saved once, 1 s after the last change;
    // nothing when no query tab is pinned.
    void scheduleSavePinnedTabs();
    bool isPinnedSavePending() const;
    // Reads only the workspace and its tabs, never a session.
    std::optional<std::any> snapshot() override;
    // Switches to the snapshot's database, then to its schema when the schema list still holds
    // it, then, when it carries tabs, replaces the tabs with them. Waits for a running catalogue
    // load first.
    void restore(const std::any &snapshot) override;
    // True from restore() until it has ended.
    bool isRestoring() const { return m_restoring; }

    // Completion: answers at once from the current objects or the caches; absent while the
    // load it started runs on the browsing session. Every finished load raises the revision.
    // The caches are emptied by a database switch and by reloadObjects(); a failed load is kept
    // as an empty list until then.
    SQLFlavor flavor() const { return m_flavor; }
    bool hasSchemas() const { return m_hasSchemas; }
    std::optional<std::vector<DBObject>> completionObjects(const std::optional<std::string> &schema);
    std::optional<DBObjectRef> resolveTable(const TableReference &reference);
    std::optional<std::vector<ColumnInfo>> completionColumns(const DBObjectRef &table);
    // The columns the cache holds for the table, without starting a load.
    std::optional<std::vector<ColumnInfo>> cachedColumns(const DBObjectRef &table) const;
    CompletionCatalog &completionCatalog() { return m_completionCatalog; }
    int completionRevision() const { return m_completionRevision; }
    // Moves with every change of what completion answers: the objects, schemas, current schema,
    // and the caches (filled or emptied).
    std::uint64_t completionGeneration() const { return m_completionGeneration; }
    // Keys of the loads in flight: column keys and "schema:" marks.
    const std::set<std::string> &completionLoads() const { return m_completionLoads; }
    // The schema, a dot and the name, lower-cased.
    static std::string columnKey(const DBObjectRef &table);

    static QString stagedEditsText();
    static QString movedBackText(const QString &problem);
    static QString splitText(const QString &problem);

signals:
    void changed();
    // followConnectionID() moved the window to the connection's new id.
    void connectionIDChanged(const pelmar::Uuid &from, const pelmar::Uuid &to);
    void completionRevisionChanged(int revision);
    void exportRequested(std::vector<DBObjectRef> refs);
    void importRequested(DBObjectRef into);
    void changeLogChanged();
    // Table tabs of the table without staged changes reload their rows.
    void tableReloadRequested(const DBObjectRef &table);
    // The catalogue's dangers were read again (or their read failed).
    void catalogueDangersChanged();

private:
    struct Catalogue;
    void applyCatalogue(Catalogue catalogue);
    // Pins the open tabs that match stored entries and opens the others, all at the front.
    void restorePinned();
    void insertTab(std::unique_ptr<WorkspaceTab> tab, int index);
    // A query tab's statement left the query session inside a transaction, or outside any.
    void noteTransactionSeen(const Uuid &tab, bool open);
    // ROLLBACK on the query session in the query tabs' turn, when a transaction is still open then.
    void rollBackHandOpenedTransaction();
    std::unique_ptr<WorkspaceTab> makeTab(const StoredTab &stored,
                                          std::chrono::milliseconds loadDelay = std::chrono::milliseconds(0));
    // `masked`: the query text as pins store it; else as typed (the reconnect snapshot).
    StoredTab storedForm(const WorkspaceTab &tab, bool masked = true) const;
    bool hasStagedEdits() const;
    // After the browsing session moved: its table tabs and schema belonged to the old database.
    void dropTableTabs();
    void resetCompletionCaches();
    void finishCompletionLoad(const std::string &key);

    std::shared_ptr<SQLSession> m_session;
    std::shared_ptr<SQLSession> m_browser;
    // The stop flag of each catalogue read that runs, set by stopLoadingCatalog(); each read has
    // its own, taken by beginCatalogueRead() and given back by endCatalogueRead().
    std::vector<std::shared_ptr<std::atomic<bool>>> m_catalogueReads;
    std::shared_ptr<std::atomic<bool>> beginCatalogueRead();
    void endCatalogueRead(const std::shared_ptr<std::atomic<bool>> &stopped);
    std::shared_ptr<StatementQueue> m_statementQueue = std::make_shared<StatementQueue>();
    std::optional<Uuid> m_transactionTab;
    ConnectionProfile m_profile;
    // The catalogue's dangers as last read on a read-only PostgreSQL connection, or why they could
    // not be read; neither before the first read has ended.
    std::shared_ptr<const CatalogueDangers> m_catalogueDangers;
    std::optional<QString> m_catalogueDangersProblem;
    bool m_readingCatalogueDangers = false;
    void applyCatalogueDangers(SessionResult<CatalogueDangers> dangers);
    bool watchesCatalogueDangers() const;
    bool guardsNeedCatalogueDangers() const;
    ServerChangeCheck checkWithDangers() const;
    bool m_unattendedNeedDangers = false;
    SettingsStore &m_settings;
    std::shared_ptr<QueryTabFactory> m_queryTabs;
    std::shared_ptr<TableTabFactory> m_tableTabs;
    std::function<SessionResult<std::shared_ptr<SQLSession>>()> m_companion;
    std::shared_ptr<DashboardTabFactory> m_dashboardTabs;
    std::shared_ptr<RelationsTabFactory> m_relationsTabs;
    WriteGuard *m_writeGuard = nullptr;
    const LocalEngine *m_localEngine = nullptr;
    std::int64_t m_changeLogRevision = 0;
    bool m_showsChangeLog = false;

    std::vector<std::string> m_databases;
    std::string m_currentDatabase;
    std::vector<std::string> m_schemas;
    std::optional<std::string> m_currentSchema;
    std::vector<DBObject> m_objects;
    std::uint64_t m_objectsRevision = 0;
    bool m_loadingObjects = false;
    std::optional<QString> m_catalogError;
    std::vector<std::unique_ptr<WorkspaceTab>> m_tabs;
    std::optional<Uuid> m_selectedTabID;
    std::optional<Uuid> m_splitTabID;
    LibraryStore *m_library = nullptr;
    std::set<Uuid> m_tabsWithEdits; // as last told
    std::optional<DatabaseEngine> m_engineMismatch;
    std::vector<std::string> m_pinnedObjectIDs;
    int m_queryCounter = 0;
    QTimer m_pinnedSave;
    bool m_restoring = false;
    std::optional<SQLWorkspaceSnapshot> m_pendingRestore; // waits for the running catalogue load

    std::optional<SchemaEditorTarget> m_schemaEditorTarget;
    SchemaEditorPage m_schemaEditorPage = SchemaEditorPage::columns;

    SQLFlavor m_flavor = SQLFlavor::postgresql;
    bool m_hasSchemas = false;
    std::map<std::string, std::vector<DBObject>> m_schemaObjectCache; // by schema as asked
    std::map<std::string, std::vector<ColumnInfo>> m_columnCache;     // by column key
    std::set<std::string> m_completionLoads;
    int m_completionRevision = 0;
    // Raised wherever the members completion reads above (and m_objects, m_schemas,
    // m_currentSchema) change.
    std::uint64_t m_completionGeneration = 0;
    WorkspaceCompletionCatalog m_completionCatalog{*this};
};

} // namespace pelmar::app
