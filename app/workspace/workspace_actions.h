// WorkspaceActions: what the focused database window offers to the "Query" menu, one optional
// action per item; WorkspaceCommands keeps the menu's entries in step with the focused window.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "app/kit/menu_commands.h"

namespace pelmar::app {

struct WorkspaceActions {
    std::function<void()> runCurrent;
    std::function<void()> runAll;
    std::function<void()> cancel;
    std::function<void()> newQuery;
    std::function<void()> refresh;
    std::function<void()> apply;
    std::function<void()> closeTab;
    std::function<void()> toggleFilters;

    // The menu entry ids in the order of the fields above.
    static const std::vector<QString> &entryIDs();
    std::vector<std::function<void()>> inEntryOrder() const;
};

// Tells that a window's actions may have changed while the focus stayed where it was.
class WorkspaceActionsNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void changed();
};

// A window that publishes actions; the connecting, password and failure screens publish none.
class WorkspaceActionsPublisher {
public:
    virtual ~WorkspaceActionsPublisher() = default;
    virtual WorkspaceActions workspaceActions() const = 0;
    // None: the actions are read again only when the focus moves.
    virtual WorkspaceActionsNotifier *actionsNotifier() const { return nullptr; }
};

class WorkspaceCommands : public QObject {
    Q_OBJECT
public:
    // Follows the application's active window.
    explicit WorkspaceCommands(MenuCommands &menus, QObject *parent = nullptr);

    // Takes the actions of `window` (none: every entry disabled).
    void apply(const WorkspaceActionsPublisher *window);
    // Takes the actions of the active window, and follows their changes until another one is.
    void refresh();
    static QString noWindowReason();

private:
    // Many changes in a row are read once, after the work that made them.
    void scheduleRefresh();

    // The shell's menus may go before this object does.
    QPointer<MenuCommands> m_menus;
    QPointer<WorkspaceActionsNotifier> m_notifier;
    QMetaObject::Connection m_watch;
    bool m_refreshScheduled = false;
};

} // namespace pelmar::app
