// ObjectTreeModel: the sidebar of an SQL window. It lists the catalogue of the workspace's
// current schema by kind, the pinned objects and the administration pages the engine offers,
// filters them by name, opens the selected node in the workspace's tabs, and builds the context
// menu of an object with its actions. The destructive ones (empty, drop) and the renaming and
// copying of a table build their statements from catalogue values, wait for a confirmation, and
// pass the window's write guard before they run on the browsing session; their failures go to
// the workspace's catalogue error, which the tree shows as its top row.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/sql_workspace/admin_pages.h"
#include "core/base/uuid.h"
#include "core/query/db_object.h"

namespace pelmar::app {

class SQLWorkspaceModel;
class WriteGuard;

struct ObjectTreeGroup {
    DBObjectKind kind;
    std::vector<DBObject> objects;
};

enum class ObjectAction {
    open,
    togglePin,
    selectQuery,
    showDefinition,
    editStructure,
    newTable,
    exportObject,
    importCSV,
    copyName,
    rename,
    duplicate,
    truncate,
    drop
};

struct ObjectMenuEntry {
    ObjectAction action;
    QString text;
    bool separatorBefore = false;
    bool destructive = false;
    // Disabled entries say why; the view shows the reason as the entry's tip.
    bool enabled = true;
    QString disabledReason;
    // rename and duplicate: the view asks for a name first (askName with its label).
    bool asksName = false;
};

struct ObjectTreeConfirmation {
    Uuid id = Uuid::random();
    QString title;
    QString message;
    // What "Esegui" runs, in order; `atomic`: in one transaction.
    std::vector<std::string> statements;
    bool atomic = false;
    // The table whose rows or whole self the statements destroy: a production database asks for
    // its typed name first.
    std::optional<DBObjectRef> table;
};

// The safety copy of a table a destructive statement empties or drops. `note` gives the line its
// confirmation shows about the copy (none: nothing to say, copies off); `copy` makes the copy just
// before the statement runs and answers the failure's text, which stops the statement. Both block
// (they count rows, copy files) and are called off the GUI thread.
struct ObjectTreeSafety {
    std::function<std::optional<QString>(const DBObjectRef &table)> note;
    std::function<std::optional<QString>(const DBObjectRef &table)> copy;
};

class ObjectTreeModel : public QObject {
    Q_OBJECT
public:
    enum class EmptyState { none, loading, emptyDatabase };

    // Without a guard every write is refused.
    ObjectTreeModel(SQLWorkspaceModel &workspace, WriteGuard *guard, QObject *parent = nullptr);

    SQLWorkspaceModel &workspace() const { return m_workspace; }
    void setSafety(ObjectTreeSafety safety) { m_safety = std::move(safety); }

    const QString &filter() const { return m_filter; }
    void setFilter(const QString &text);
    bool isCollapsed(DBObjectKind kind) const { return m_collapsed.count(kind) > 0; }
    // Folding is remembered while a filter shows every section unfolded.
    void setCollapsed(DBObjectKind kind, bool collapsed);
    bool isExpanded(DBObjectKind kind) const { return !isCollapsed(kind) || !m_filter.isEmpty(); }

    std::vector<ObjectTreeGroup> groups() const;
    std::vector<DBObject> pinnedObjects() const;
    bool showsPinned() const { return m_filter.isEmpty() && !pinnedObjects().empty(); }
    std::vector<AdminKind> adminKinds() const;
    bool showsAdmin() const { return m_filter.isEmpty() && !adminKinds().empty(); }
    // The administration pages' group: "Server", or "Database" for a file, which has no server.
    QString adminTitle() const;
    EmptyState emptyState() const;
    // Whether a catalogue read runs (the first load or a reload), which stopLoading() ends.
    bool isReadingCatalogue() const;
    // The Stop of every catalogue read: it ends at once and the top row says so.
    void stopLoading();
    std::optional<QString> catalogError() const;

    static std::string pinnedID(const DBObject &object) { return "pin:" + object.id(); }
    static std::string adminID(AdminKind kind) { return "admin:" + std::string(rawValue(kind)); }
    static QString sectionTitle(DBObjectKind kind);
    static QString symbol(DBObjectKind kind);
    static QString adminSymbol(AdminKind kind);
    // The object row's tip: its comment, else schema.name.
    static QString tooltip(const DBObject &object);

    std::optional<DBObject> object(const std::string &nodeID) const;
    const std::optional<std::string> &selection() const { return m_selection; }
    // A new selection opens its node: a page, or the object in a preview tab.
    void setSelection(const std::optional<std::string> &nodeID);
    // A double click: the object in a permanent tab.
    void openPermanently(const std::string &nodeID);

    std::vector<ObjectMenuEntry> menu(const DBObject &object) const;
    // Runs an entry that needs no dialog, or starts building a confirmation (empty, drop).
    void trigger(ObjectAction action, const DBObject &object);
    // The text "Copia nome" puts on the clipboard.
    QString copyNameText(const DBObject &object) const;
    static QString newNameLabel(ObjectAction action);
    // Why a typed name cannot be used; none when it can.
    std::optional<QString> nameProblem(const DBObject &object, const QString &name) const;
    // After the name was asked: builds the confirmation of a rename or a copy.
    void confirmRename(const DBObject &object, const QString &newName);
    void confirmDuplicate(const DBObject &object, const QString &newName);
    void confirmTruncate(const DBObject &object);
    void confirmDrop(const DBObject &object);

    const std::optional<ObjectTreeConfirmation> &confirmation() const { return m_confirmation; }
    void dismissConfirmation();
    // "Esegui": the typed name on production for a table, the read-only refusal, the unlock, then
    // the statements on the browsing session and a reload of the objects.
    void run(ObjectTreeConfirmation confirmation);
    bool isBusy() const { return m_busy > 0; }

    static QString truncateTitle(const DBObject &object);
    static QString dropTitle(const DBObject &object);
    static QString dropEntryText(DBObjectKind kind);

signals:
    void changed();
    void confirmationChanged();
    // A run ended: true when its statements ran and the objects were reloaded.
    void runFinished(bool succeeded);

private:
    bool readOnly() const;
    void present(ObjectTreeConfirmation confirmation);
    // Appends the safety note of the confirmation's table, then presents it.
    void presentWithNote(ObjectTreeConfirmation confirmation);
    void fail(const QString &text);
    void execute(ObjectTreeConfirmation confirmation);

    SQLWorkspaceModel &m_workspace;
    WriteGuard *m_guard;
    ObjectTreeSafety m_safety;
    QString m_filter;
    std::set<DBObjectKind> m_collapsed;
    std::optional<std::string> m_selection;
    std::optional<ObjectTreeConfirmation> m_confirmation;
    int m_busy = 0;
};

} // namespace pelmar::app
