// The SFTP access window.
#include "app/files/sftp_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/files/file_browser_view.h"
#include "app/kit/app_model.h"
#include "app/kit/plain_text.h"

namespace pelmar::app {

// Builds the note page, then leaves it to refresh to choose between the note and a browser.
SFTPWindow::SFTPWindow(AppModel &app, const Uuid &accessID, Services services, QWidget *parent)
    : QMainWindow(parent), m_app(app), m_accessID(accessID), m_services(std::move(services))
{
    setObjectName(QStringLiteral("sftp.window"));
    setMinimumSize(720, 460);
    resize(1040, 680);
    m_pages = new QStackedWidget(this);
    auto *gone = new QWidget(m_pages);
    gone->setObjectName(QStringLiteral("sftp.gone"));
    auto *layout = new QVBoxLayout(gone);
    layout->addStretch(1);
    auto *title = new QLabel(tr("Accesso non più disponibile"), gone);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto *text = new QLabel(tr("L'utente SFTP è stato tolto dal suo server."), gone);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    layout->addStretch(1);
    // Added first, so that the note is page 0, the index refresh switches to; browsers come after
    // it.
    m_pages->addWidget(gone);
    setCentralWidget(m_pages);
    connect(&m_app, &AppModel::libraryChanged, this, &SFTPWindow::refresh);
    refresh();
}

std::optional<SSHHostProfile> SFTPWindow::host(const AppModel &app, const Uuid &accessID)
{
    for (const auto &server : app.library().hosts())
        if (server.fileAccess(accessID))
            return server;
    return std::nullopt;
}

void SFTPWindow::refresh()
{
    const auto server = host(m_app, m_accessID);
    const auto access = server ? server->fileAccess(m_accessID) : std::nullopt;
    if (!server || !access) {
        setWindowTitle(tr("SFTP"));
        // A browser made earlier stays behind the note together with m_shownAccess, so an access
        // that comes back unchanged shows the same browser again.
        m_pages->setCurrentIndex(0);
        return;
    }
    // An empty alias counts as none: with the alias "web" the title ends in "@web", without one it
    // ends in the host name.
    const std::string where = server->configAlias && !server->configAlias->empty() ? *server->configAlias : server->hostname;
    setWindowTitle(tr("%1 — SFTP · %2@%3")
                       .arg(QString::fromStdString(access->displayName()), QString::fromStdString(access->username),
                            QString::fromStdString(where)));
    // A changed access (user, key, folders) is a new login: a new browser; an unchanged one keeps
    // the running browser even when the server's own fields changed.
    if (m_browser && m_shownAccess == access) {
        m_pages->setCurrentWidget(m_browser);
        return;
    }
    if (m_browser) {
        // The connection is closed at once, because deleteLater destroys the widget only when
        // control is back in the event loop.
        m_browser->model().closeConnection();
        m_browser->deleteLater();
    }
    // Kept for the comparison above when the library changes next.
    m_shownAccess = access;
    m_browser = new FileBrowserView(m_app.settings(), *server, access,
                                    m_services ? m_services() : FileBrowserModel::Services{}, m_pages);
    m_pages->addWidget(m_browser);
    m_pages->setCurrentWidget(m_browser);
}

void SFTPWindow::closeEvent(QCloseEvent *event)
{
    // While closeOnce answers false the window stays open. Without a browser there is nothing to
    // ask, and the window closes.
    if (m_browser && !m_browser->closeOnce()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

} // namespace pelmar::app
