// TabViewFactory: makes the widget that shows one tab of an SQL window; each kind of tab has its
// factory in its own area, and the window chains them.
#pragma once

class QWidget;

namespace pelmar::app {

class SQLWorkspaceModel;
struct WorkspaceTab;

class TabViewFactory {
public:
    virtual ~TabViewFactory() = default;
    // None: the placeholder.
    virtual QWidget *make(SQLWorkspaceModel &workspace, WorkspaceTab &tab, QWidget *parent) = 0;
};

} // namespace pelmar::app
