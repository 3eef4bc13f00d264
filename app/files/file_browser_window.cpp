/*
 * Opens one file browser in a window of its own for an id that is tried as a server first and then
 * as a file access of each server in the library. When neither lookup succeeds, the central widget
 * is a plain message and the browser pointer stays null, which callers of the accessor must
 * expect.
 */
#include "app/files/file_browser_window.h"

#include <QCloseEvent>
#include <QLabel>

#include "app/files/file_browser_view.h"
#include "app/kit/app_model.h"
#include "app/kit/plain_text.h"

namespace pelmar::app {

FileBrowserWindow::FileBrowserWindow(AppModel &app, const Uuid &id, OpenWindow openWindow, QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("files.window"));
    std::optional<SSHHostProfile> host = app.library().host(id);
    std::optional<SSHFileAccess> access;
    if (!host) {
        for (const auto &candidate : app.library().hosts()) {
            if (auto found = candidate.fileAccess(id)) {
                host = candidate;
                access = found;
                break;
            }
        }
    }
    if (!host) {
        setWindowTitle(tr("File"));
        auto *missing = plainLabel(tr("Questo server non è più nella libreria."), this);
        missing->setObjectName(QStringLiteral("files.missing"));
        missing->setAlignment(Qt::AlignCenter);
        setCentralWidget(missing);
        return;
    }
    // The title comes from the profile as adapted to the access; the browser gets the unadapted
    // host and the access separately.
    const SSHHostProfile shown = host->forFileAccess(access);
    setWindowTitle(tr("File di %1").arg(QString::fromStdString(shown.displayName())));
    m_browser = new FileBrowserView(app.settings(), *host, access, {}, this);
    m_browser->setLibrary(app, std::move(openWindow));
    setCentralWidget(m_browser);
    resize(1040, 680);
}

void FileBrowserWindow::closeEvent(QCloseEvent *event)
{
    if (m_browser && !m_browser->closeOnce()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace pelmar::app
