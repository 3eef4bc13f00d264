// SiteFilesMenuModel: the "File del sito" menu of a database window whose connection runs
// through a saved SSH server: the site's files through the connection's SFTP access, adding or
// changing that access, and the server's own files with its SSH user.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <vector>

#include "app/kit/window_kind.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::app {

class AppModel;

class SiteFilesMenuModel : public QObject {
    Q_OBJECT
public:
    enum class Action { openAccess, editAccess, openServerFiles, divider };
    struct Item {
        Action action;
        QString title;
        bool enabled = true;
        QString reason; // why it is disabled
    };

    SiteFilesMenuModel(AppModel &app, ConnectionProfile profile, SSHHostProfile host, OpenWindow openWindow,
                       QObject *parent = nullptr);

    // The menu of the profile, when its server is in the library; none otherwise.
    static bool applies(const AppModel &app, const ConnectionProfile &profile);

    std::optional<SSHFileAccess> access() const;
    QString title() const { return tr("File del sito"); }
    QString tooltip() const;
    std::vector<Item> items() const;
    void run(Action action);
    // The access's own window when it has a user of its own, else the server window at its files.
    void openFiles(const std::optional<SSHFileAccess> &access);

signals:
    // The site access sheet is asked for (the window shows it).
    void editAccessRequested();

private:
    AppModel &m_app;
    ConnectionProfile m_profile;
    SSHHostProfile m_host;
    OpenWindow m_openWindow;
};

} // namespace pelmar::app
