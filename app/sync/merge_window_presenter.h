// The merge window's place in the program: the window made for the plan that waits now (or the
// note that there is nothing to merge), and the rule that opens it while a plan waits and closes
// it when none does.
#pragma once

class QWidget;

namespace pelmar::app {

class AppModel;
class WindowRegistry;

QWidget *makeSyncMergeWindow(AppModel &model);
void presentSyncMerge(AppModel &model, WindowRegistry &windows);

} // namespace pelmar::app
