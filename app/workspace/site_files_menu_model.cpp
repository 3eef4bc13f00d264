// The site-files menu's items and where they lead.
#include "app/workspace/site_files_menu_model.h"

#include "app/kit/app_model.h"
#include "app/kit/menu_commands.h"

namespace pelmar::app {

SiteFilesMenuModel::SiteFilesMenuModel(AppModel &app, ConnectionProfile profile, SSHHostProfile host,
                                       OpenWindow openWindow, QObject *parent)
    : QObject(parent), m_app(app), m_profile(std::move(profile)), m_host(std::move(host)),
      m_openWindow(std::move(openWindow))
{
}

bool SiteFilesMenuModel::applies(const AppModel &app, const ConnectionProfile &profile)
{
    return app.library().host(profile.sshHostID).has_value();
}

std::optional<SSHFileAccess> SiteFilesMenuModel::access() const
{
    // The server as the library holds it now: an access added meanwhile counts.
    const auto host = m_app.library().host(m_host.id);
    return (host ? *host : m_host).fileAccess(m_profile.fileAccessID);
}

QString SiteFilesMenuModel::tooltip() const
{
    const auto found = access();
    if (!found)
        return tr("File del sito: aggiungi un utente SFTP");
    return tr("File del sito come ") + QString::fromStdString(found->username);
}

std::vector<SiteFilesMenuModel::Item> SiteFilesMenuModel::items() const
{
    const bool hasAccess = access().has_value();
    return {
        {Action::openAccess, tr("Accedi via SFTP"), hasAccess, hasAccess ? QString() : tr("Nessun utente SFTP per questo sito.")},
        {Action::editAccess, hasAccess ? tr("Modifica utente SFTP") : tr("Aggiungi utente SFTP"), true, {}},
        {Action::divider, {}, true, {}},
        {Action::openServerFiles, tr("File del server con l'utente SSH"), true, {}},
    };
}

void SiteFilesMenuModel::run(Action action)
{
    switch (action) {
    case Action::openAccess:
        if (const auto found = access())
            openFiles(found);
        return;
    case Action::openServerFiles: openFiles(std::nullopt); return;
    case Action::editAccess: emit editAccessRequested(); return;
    case Action::divider: return;
    }
}

void SiteFilesMenuModel::openFiles(const std::optional<SSHFileAccess> &access)
{
    if (access && !access->username.empty()) {
        m_openWindow(WindowKind::files, access->id);
        return;
    }
    m_app.requestFilesSection(m_host.id);
    m_openWindow(WindowKind::host, m_host.id);
}

} // namespace pelmar::app
