// The Query menu's entries following the focused workspace window.
#include "app/workspace/workspace_actions.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "app/kit/menu_commands.h"

namespace pelmar::app {

const std::vector<QString> &WorkspaceActions::entryIDs()
{
    static const std::vector<QString> ids = {
        QStringLiteral("query.runCurrent"), QStringLiteral("query.runAll"),        QStringLiteral("query.cancel"),
        QStringLiteral("query.newQuery"),   QStringLiteral("query.refresh"),       QStringLiteral("query.apply"),
        QStringLiteral("query.closeTab"),   QStringLiteral("query.toggleFilters"),
    };
    return ids;
}

std::vector<std::function<void()>> WorkspaceActions::inEntryOrder() const
{
    return {runCurrent, runAll, cancel, newQuery, refresh, apply, closeTab, toggleFilters};
}

WorkspaceCommands::WorkspaceCommands(MenuCommands &menus, QObject *parent) : QObject(parent), m_menus(&menus)
{
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        connect(application, &QApplication::focusChanged, this, &WorkspaceCommands::refresh);
        // A window may come to the front with no widget taking the focus.
        connect(application, &QGuiApplication::focusWindowChanged, this, &WorkspaceCommands::scheduleRefresh);
    }
    apply(nullptr);
}

QString WorkspaceCommands::noWindowReason()
{
    return tr("Disponibile in una finestra di database connessa.");
}

void WorkspaceCommands::refresh()
{
    QWidget *active = QApplication::activeWindow();
    const auto *window = dynamic_cast<const WorkspaceActionsPublisher *>(active);
    WorkspaceActionsNotifier *notifier = window ? window->actionsNotifier() : nullptr;
    if (notifier != m_notifier) {
        disconnect(m_watch);
        m_notifier = notifier;
        if (notifier)
            m_watch = connect(notifier, &WorkspaceActionsNotifier::changed, this, &WorkspaceCommands::scheduleRefresh);
    }
    apply(window);
}

void WorkspaceCommands::scheduleRefresh()
{
    if (m_refreshScheduled)
        return;
    m_refreshScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_refreshScheduled = false;
        refresh();
    });
}

void WorkspaceCommands::apply(const WorkspaceActionsPublisher *window)
{
    if (!m_menus)
        return;
    const WorkspaceActions actions = window ? window->workspaceActions() : WorkspaceActions{};
    const auto ids = WorkspaceActions::entryIDs();
    const auto fields = actions.inEntryOrder();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        m_menus->setAction(ids[i], fields[i]);
        if (!fields[i])
            m_menus->setAvailable(ids[i], false, noWindowReason());
    }
}

} // namespace pelmar::app
