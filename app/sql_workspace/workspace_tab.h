// WorkspaceTab: one tab of an SQL window and the model it shows. The tab owns its content; the
// content refers back to its workspace without owning it. Query tabs are made through a
// QueryTabFactory, so that the query screen supplies its own model; until it does, a plain
// content keeps the title and text.
#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/uuid.h"
#include "core/query/db_object.h"

namespace pelmar::app {

class SQLWorkspaceModel;

enum class WorkspaceTabKind { table, query, admin, dashboard, relations };

// What a tab offers the "Query" menu; an absent action is not offered.
struct TabCommands {
    std::function<void()> runCurrent;
    std::function<void()> runAll;
    std::function<void()> cancel;
    std::function<void()> refresh;
    std::function<void()> apply;
    std::function<void()> toggleFilters;
};

// What every tab's model offers the workspace.
class WorkspaceTabContent {
public:
    virtual ~WorkspaceTabContent() = default;
    // Read afresh whenever the menu is brought up to date.
    virtual TabCommands commands() { return {}; }
    // Called whenever what commands() offers may have changed; the screen sets it.
    void setCommandsChanged(std::function<void()> changed) { m_commandsChanged = std::move(changed); }
    virtual QString title() const = 0;
    // Called whenever title() may have changed; the workspace sets it, so that its strip follows.
    void setTitleChanged(std::function<void()> changed) { m_titleChanged = std::move(changed); }
    // Edits made in the tab and not yet applied (staged rows, result edits); counted by the quit
    // guard and asked about before the tab closes.
    virtual int pendingEdits() const { return 0; }
    // Drops those edits (the user chose to lose them).
    virtual void discardPendingEdits() {}
    // Stops what the tab runs (a statement, a load); called when the tab closes or is replaced.
    virtual void cancel() {}
    // Called after each statement the tab ran on the window's query session, with whether that
    // session was then inside a transaction; the workspace sets it, so that its pending work
    // names the tab that opened one.
    void setTransactionSeen(std::function<void(bool open)> seen) { m_transactionSeen = std::move(seen); }

protected:
    void noteTransactionSeen(bool open) const
    {
        if (m_transactionSeen)
            m_transactionSeen(open);
    }
    void noteCommandsChanged() const
    {
        if (m_commandsChanged)
            m_commandsChanged();
    }
    void noteTitleChanged() const
    {
        if (m_titleChanged)
            m_titleChanged();
    }

private:
    std::function<void()> m_commandsChanged;
    std::function<void()> m_titleChanged;
    std::function<void(bool)> m_transactionSeen;
};

class QueryTabContent : public WorkspaceTabContent {
public:
    // The editor's text as a pinned tab stores it: passwords masked as in the query history.
    virtual QString storedText() const = 0;
    // The text differs from the one last run or saved: closing asks first.
    virtual bool hasUnsavedChanges() const { return false; }
    // A statement runs: closing the tab stops it, so closing asks first.
    virtual bool isRunning() const { return false; }
    // The editor's text as typed: what a reconnection carries across.
    virtual QString editorText() const { return storedText(); }
    virtual std::optional<Uuid> savedQueryID() const = 0;
};

class QueryTabFactory {
public:
    virtual ~QueryTabFactory() = default;
    virtual std::unique_ptr<QueryTabContent> make(SQLWorkspaceModel &workspace, const QString &title,
                                                  const QString &text, std::optional<Uuid> savedQueryID) = 0;
};

// Keeps title and text only; stands in until the query screen supplies its factory.
class PlainQueryContent : public QueryTabContent {
public:
    PlainQueryContent(QString title, QString text, std::optional<Uuid> savedQueryID)
        : m_title(std::move(title)), m_text(std::move(text)), m_savedQueryID(savedQueryID)
    {
    }
    QString title() const override { return m_title; }
    QString storedText() const override { return m_text; }
    std::optional<Uuid> savedQueryID() const override { return m_savedQueryID; }
    const QString &text() const { return m_text; }

private:
    QString m_title;
    QString m_text;
    std::optional<Uuid> m_savedQueryID;
};

class PlainQueryTabFactory : public QueryTabFactory {
public:
    std::unique_ptr<QueryTabContent> make(SQLWorkspaceModel &, const QString &title, const QString &text,
                                          std::optional<Uuid> savedQueryID) override
    {
        return std::make_unique<PlainQueryContent>(title, text, savedQueryID);
    }
};

// A table tab's object; the table browser fills it with its rows and structure.
class TableTabContent : public WorkspaceTabContent {
public:
    explicit TableTabContent(DBObjectRef ref) : m_ref(std::move(ref)) {}
    // After a structure change of its table: forget the structure, definition and row count
    // and load them again now.
    virtual void structureChanged() {}
    const DBObjectRef &ref() const { return m_ref; }
    QString title() const override { return QString::fromStdString(m_ref.name); }
    int pendingEdits() const override { return m_pendingEdits; }
    void setPendingEdits(int count) { m_pendingEdits = count; }
    // Starts the tab's first load after `delay` (a preview tab waits a little).
    virtual void startLoading(std::chrono::milliseconds) {}

private:
    DBObjectRef m_ref;
    int m_pendingEdits = 0;
};

// Builds the table tabs; the table browser supplies it, else a plain content names the object.
class TableTabFactory {
public:
    virtual ~TableTabFactory() = default;
    virtual std::unique_ptr<TableTabContent> make(SQLWorkspaceModel &workspace, const DBObjectRef &ref) = 0;
};

// Builds the live dashboard's tab; the dashboards area supplies it, else a named page stands in.
class DashboardTabFactory {
public:
    virtual ~DashboardTabFactory() = default;
    // The tab's content, its loops running from now until the tab closes.
    virtual std::unique_ptr<WorkspaceTabContent> make(SQLWorkspaceModel &workspace) = 0;
    // Adds a panel of `sql` to a dashboard tab this factory made.
    virtual void addPanel(WorkspaceTabContent &content, const QString &sql, const QString &title) = 0;
};

// Builds the relations designer's tab; the relations area supplies it, else a named page stands in.
class RelationsTabFactory {
public:
    virtual ~RelationsTabFactory() = default;
    virtual std::unique_ptr<WorkspaceTabContent> make(SQLWorkspaceModel &workspace) = 0;
};

// An administration page: named by the tab.
class NamedTabContent : public WorkspaceTabContent {
public:
    explicit NamedTabContent(QString title, std::string page = {}) : m_title(std::move(title)), m_page(std::move(page))
    {
    }
    QString title() const override { return m_title; }
    const std::string &page() const { return m_page; }
    // The page's reload, given by the view that holds the page's model; not offered without one.
    void setRefresh(std::function<void()> refresh)
    {
        m_refresh = std::move(refresh);
        noteCommandsChanged();
    }
    TabCommands commands() override
    {
        TabCommands commands;
        commands.refresh = m_refresh;
        return commands;
    }

private:
    QString m_title;
    std::string m_page;
    std::function<void()> m_refresh;
};

struct WorkspaceTab {
    Uuid id = Uuid::random();
    WorkspaceTabKind kind = WorkspaceTabKind::query;
    // Shared with the screen that shows it: a tab dropped from the strip (replaced, closed) keeps
    // its content until the content's view is gone, since the view reads it until then.
    std::shared_ptr<WorkspaceTabContent> content;
    bool isPreview = false;
    bool isPinned = false;

    const TableTabContent *table() const
    {
        return kind == WorkspaceTabKind::table ? static_cast<const TableTabContent *>(content.get()) : nullptr;
    }
    const QueryTabContent *query() const
    {
        return kind == WorkspaceTabKind::query ? static_cast<const QueryTabContent *>(content.get()) : nullptr;
    }
    QString title() const { return content ? content->title() : QString(); }
    // The symbol the tab strip shows for it: by the object's kind, the page, or the content.
    QString symbol() const;
};

} // namespace pelmar::app
