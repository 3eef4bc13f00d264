// SQLWorkspaceView: the SQL window's connected screen: the tab strip over the selected tab's
// content. A tab's content comes from a TabViewFactory (the query screen supplies the query
// tabs'); a tab no factory builds shows its title and kind.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/sql_workspace/sql_workspace_model.h"
#include "app/sql_workspace/tab_view_factory.h"
#include "app/database_window/toolbar_band_model.h"
#include "app/database_window/workspace_tab_bar.h"
#include "app/workspace/workspace_actions.h"

class QLabel;
class QSplitter;
class QStackedWidget;
class QVBoxLayout;
class QToolButton;
class QTabBar;

namespace pelmar::app {
class TopBand;
class ToolbarBand;
} // namespace pelmar::app

namespace pelmar::app {

class ChangeLogSheet;
class SchemaEditorSheet;

class SQLWorkspaceView : public QWidget {
    Q_OBJECT
public:
    // `ask` answers a close question (true: close); none: a message box asks.
    using Ask = std::function<bool(const CloseQuestion &question)>;

    SQLWorkspaceView(SQLWorkspaceModel &model, std::shared_ptr<TabViewFactory> views = {}, Ask ask = {},
                     QWidget *parent = nullptr);
    ~SQLWorkspaceView() override;

    WorkspaceTabBar *tabBar() const { return m_bar; }
    TopBand *topBand() const { return m_topBand; }
    ToolbarBand *toolbarBand() const { return m_band; }
    WorkspaceGeometry &geometry() { return m_geometry; }
    bool isCompactToolbar() const { return m_bandForm != TopBandLayout::Form::whole; }
    TopBandLayout::Form bandForm() const { return m_bandForm; }
    // The connection bar goes into the top band, before the toolbar band.
    void setConnectionBar(QWidget *bar);
    // The backup sheet's mode the band asked for last (true: restore); none before.
    std::optional<bool> backupRequest() const { return m_backupRequest; }
    // The sidebar column left of the tabs (the object tree); the view takes it over.
    void setSidebar(QWidget *sidebar, int idealWidth);
    QWidget *sidebar() const { return m_sidebar; }
    QWidget *contentOf(const Uuid &id) const;
    // The strip's close button and menu: asks first when the tab would lose work.
    void requestClose(const Uuid &id);
    // Ctrl+W.
    void closeSelectedTab();
    // The selected tab's own reload, when it offers one.
    void refreshSelectedTab();
    // What the "Query" menu offers for this screen now: a new query always, closing the selected
    // tab (pinned ones too) and the selected tab's own commands.
    WorkspaceActions actions();
    // The pane beside the selected tab's content; hidden without a split.
    QWidget *splitPane() const { return m_splitPane; }
    QWidget *emptyState() const { return m_empty; }

    // The change-log sheet on screen while the model asks for it.
    ChangeLogSheet *changeLogSheet() const;
    // The structure editor now shown; none while the workspace asks for none.
    SchemaEditorSheet *schemaEditorSheet() const;

    static QString placeholderText(const WorkspaceTab &tab);
    static QString tooltip(const WorkspaceTab &tab);

    // The strip's context menu of a tab, in order.
    struct MenuItem {
        QString text;
        std::function<void()> action;
    };
    std::vector<MenuItem> menuItems(const Uuid &id);

signals:
    void backupRequested(bool restore);
    // What actions() gives may have changed: another tab selected, a tab's commands changed.
    void actionsChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Each tab's view, with a share of the content it reads: the view may outlive the tab.
    struct ShownContent {
        QWidget *view = nullptr;
        std::shared_ptr<WorkspaceTabContent> content;
    };
    void refresh();
    void trackDetail();
    void showSplit(WorkspaceTab *split);
    void presentChangeLog();
    void presentSchemaEditor();
    // Lets the view go; the content it read is released only once the view is destroyed.
    void retire(ShownContent shown);

    SQLWorkspaceModel &m_model;
    std::shared_ptr<TabViewFactory> m_views;
    Ask m_ask;
    WorkspaceTabBar *m_bar = nullptr;
    QStackedWidget *m_stack = nullptr;
    QSplitter *m_splitter = nullptr;
    QWidget *m_sidebar = nullptr;
    QToolButton *m_newQuery = nullptr;
    WorkspaceGeometry m_geometry;
    TopBand *m_topBand = nullptr;
    ToolbarBand *m_band = nullptr;
    TopBandLayout::Form m_bandForm = TopBandLayout::Form::whole;
    std::optional<bool> m_backupRequest;
    QToolButton *m_changeLogButton = nullptr;
    QPointer<ChangeLogSheet> m_changeLog;
    QPointer<SchemaEditorSheet> m_schemaEditor;
    std::map<Uuid, ShownContent> m_contents;
    QWidget *m_detail = nullptr; // the column right of the sidebar
    QSplitter *m_tabSplitter = nullptr;
    QWidget *m_splitPane = nullptr;
    QLabel *m_splitSymbol = nullptr;
    QLabel *m_splitTitle = nullptr;
    QVBoxLayout *m_splitHolder = nullptr;
    std::optional<Uuid> m_splitShown;
    QWidget *m_empty = nullptr;
    bool m_refreshing = false;
};

} // namespace pelmar::app
