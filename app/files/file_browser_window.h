// FileBrowserWindow: the window of one server's files, or of one of its SFTP accesses, showing
// the file browser alone. Closing it while transfers run asks first; closing ends its transfers
// and closes its channels.
#pragma once

#include <QMainWindow>

#include "app/kit/window_kind.h"
#include "core/base/uuid.h"

namespace pelmar::app {

class AppModel;
class FileBrowserView;

class FileBrowserWindow : public QMainWindow {
    Q_OBJECT
public:
    // `id` names a server or one of its SFTP accesses; a server's browser opens the windows of its
    // accesses through `openWindow`.
    FileBrowserWindow(AppModel &app, const Uuid &id, OpenWindow openWindow = {}, QWidget *parent = nullptr);

    FileBrowserView *browser() const { return m_browser; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    FileBrowserView *m_browser = nullptr;
};

} // namespace pelmar::app
