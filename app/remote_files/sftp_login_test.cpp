// The SFTP login check.
#include "app/remote_files/sftp_login_test.h"

#include <QStringList>

#include "app/kit/formatting.h"
#include "ssh/session/ssh_master.h"
#include "ssh/sftp/sftp_open.h"

namespace pelmar::app {

namespace {

// Runs the check as a chain of steps, open, resolve, list, in which the first failure ends it and
// its error text becomes the result. Once the channel is open, each way out closes it first.
// runSFTPLoginTest wraps the chain and disconnects the master afterwards, on success and on
// reported failure alike.
TestState loginTest(SSHMaster &master, const SSHHostProfile &host, const std::optional<SSHFileAccess> &access)
{
    auto opened = openSFTP(master);
    if (!opened)
        return TestState::failure(QString::fromStdString(errorMessage(opened.error())));
    auto client = opened.value();
    // Without a configured folder the check starts from ".", which an SFTP server resolves to the
    // login's default directory.
    const std::string start = access && access->remoteFolder && !access->remoteFolder->empty() ? *access->remoteFolder : ".";
    auto folder = client->realPath(start);
    if (!folder) {
        client->close();
        return TestState::failure(QString::fromStdString(errorMessage(folder.error())));
    }
    auto entries = client->list(folder.value());
    client->close();
    if (!entries)
        return TestState::failure(QString::fromStdString(errorMessage(entries.error())));
    // Names starting with a dot are left out: .ssh, docs and a.txt count as 2.
    long long visible = 0;
    for (const auto &entry : entries.value())
        visible += entry.name.starts_with('.') ? 0 : 1;
    QStringList parts;
    const std::string user = access && !access->username.empty() ? access->username : host.username;
    if (!user.empty())
        parts << QString::fromStdString(user);
    parts << QString::fromStdString(folder.value());
    parts << (visible == 1 ? QObject::tr("1 elemento") : QObject::tr("%1 elementi").arg(countText(visible)));
    return TestState::success(parts.join(QStringLiteral(" · ")));
}

} // namespace

// `master` must not be null, since it is dereferenced at once. The channel is already closed when
// the master is disconnected.
TestState runSFTPLoginTest(const std::shared_ptr<SSHMaster> &master, const SSHHostProfile &host,
                           const std::optional<SSHFileAccess> &access)
{
    TestState result = loginTest(*master, host, access);
    master->disconnect();
    return result;
}

} // namespace pelmar::app
