// Table tabs in the SQL workspace.
#include "app/table_browser/table_tab_factories.h"

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/table_browser/table_browser_view.h"
#include "app/workspace/workspace_model.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

// Connects table tabs to the SQL workspace: one factory makes a tab's content around a new model,
// the other makes the widget that shows it. The content owns the model and turns its state into
// the tab's commands, announcing a change of commands whenever the model changes. The view only
// refers to that model, so the content has to outlive it. The base class reads the object
// reference before the model is moved into the member, and that order must stay.
TableBrowserContent::TableBrowserContent(std::unique_ptr<TableBrowserModel> model)
    : TableTabContent(model->ref()), m_model(std::move(model))
{
    // Staged changes and loads decide the commands.
    QObject::connect(m_model.get(), &TableBrowserModel::changed, m_model.get(), [this] { noteCommandsChanged(); });
}

// Apply and refresh exclude each other: with staged changes the tab offers the review, otherwise a
// reload without delay. Cancel is there only during a load. The commands hold a plain pointer to
// the model, so they are valid only as long as this content.
TabCommands TableBrowserContent::commands()
{
    TableBrowserModel *model = m_model.get();
    TabCommands commands;
    if (model->hasPendingChanges())
        commands.apply = [model] { model->setRequestReview(true); };
    else
        commands.refresh = [model] { model->reload(std::chrono::milliseconds(0)); };
    commands.toggleFilters = [model] { model->toggleFilters(); };
    if (model->isLoading())
        commands.cancel = [model] { model->cancelLoad(); };
    return commands;
}

TableModelTabFactory::TableModelTabFactory(GuardSource guard, const SettingsStore &settings)
    : m_guard(std::move(guard)), m_settings(settings)
{
}

TableModelTabFactory::TableModelTabFactory(WorkspaceModel &window, const SettingsStore &settings)
    : TableModelTabFactory([&window] { return window.writeGuard(); }, settings)
{
}

std::unique_ptr<TableTabContent> TableModelTabFactory::make(SQLWorkspaceModel &workspace, const DBObjectRef &ref)
{
    // Without a guard source the model gets a null guard, and without a stored page size it gets
    // 300 rows.
    auto model = std::make_unique<TableBrowserModel>(ref, workspace, m_guard ? m_guard() : nullptr,
                                                     m_settings.integer("pageSize").value_or(300));
    // Objects that are not table-like open on their definition.
    if (!isTableLike(ref.kind))
        model->setInitialMode(TableBrowserModel::Mode::definition);
    auto content = std::make_unique<TableBrowserContent>(std::move(model));
    // The first staged change keeps a preview tab open.
    TableBrowserContent *self = content.get();
    // No tab holds the content yet while this runs, so the tab is looked up by its content when
    // the callback fires. If none matches, nothing happens.
    content->model().setMarkPermanent([&workspace, self] {
        for (const auto &tab : workspace.tabs())
            if (tab->content.get() == self) {
                workspace.keepOpen(tab->id);
                return;
            }
    });
    // The strip marks the tabs that hold staged changes.
    QObject::connect(&content->model(), &TableBrowserModel::changed, &workspace,
                     [&workspace] { workspace.notePendingEdits(); });
    return content;
}

TableTabViewFactory::TableTabViewFactory(std::shared_ptr<TabViewFactory> others, SettingsStore *settings,
                                         TableBrowserView::ReviewHook review)
    : m_others(std::move(others)), m_settings(settings), m_review(std::move(review))
{
}

QWidget *TableTabViewFactory::make(SQLWorkspaceModel &workspace, WorkspaceTab &tab, QWidget *parent)
{
    // Other kinds of content go to the next factory; with none given the result is null, which the
    // caller has to expect.
    if (auto *content = dynamic_cast<TableBrowserContent *>(tab.content.get()))
        return new TableBrowserView(content->model(), m_settings, m_review, parent);
    if (m_others)
        return m_others->make(workspace, tab, parent);
    return nullptr;
}

} // namespace pelmar::app
