// SFTPWindow: the window of one SFTP access: the file browser whose server side logs in as the
// access. The server and the access are looked up in the library again on every change, so the
// title follows edits at once, an edited access starts a new browser, and an access removed from
// its server (or its server from the library) leaves a note in place of the browser.
#pragma once

#include <QMainWindow>
#include <functional>
#include <optional>

#include "app/files/file_browser_model.h"
#include "core/library/ssh_host_profile.h"

class QStackedWidget;

namespace pelmar::app {

class AppModel;
class FileBrowserView;

class SFTPWindow : public QMainWindow {
    Q_OBJECT
public:
    // `services` make each browser's replacements of its defaults (tests, pictures).
    using Services = std::function<FileBrowserModel::Services()>;
    SFTPWindow(AppModel &app, const Uuid &accessID, Services services = {}, QWidget *parent = nullptr);

    // The first server in library order that holds the access.
    static std::optional<SSHHostProfile> host(const AppModel &app, const Uuid &accessID);
    FileBrowserView *browser() const { return m_browser; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void refresh();

    AppModel &m_app;
    const Uuid m_accessID;
    Services m_services;
    QStackedWidget *m_pages = nullptr;
    FileBrowserView *m_browser = nullptr;
    std::optional<SSHFileAccess> m_shownAccess;
};

} // namespace pelmar::app
