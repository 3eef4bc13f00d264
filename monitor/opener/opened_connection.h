// OpenedConnection: a live main session with the SSH tunnel it runs through (when there is one)
// and the companion sessions opened later over the same route. Closing it closes the companions in
// opening order, then the main session, then the tunnel; the server's control master stays up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/library/connection_profile.h"
#include "core/session/database_session.h"
#include "drivers/connect/connect_parameters.h"
#include "ssh/session/ssh_master.h"

namespace pelmar {

class OpenedConnection {
public:
    using Connect = std::function<SessionResult<std::shared_ptr<DatabaseSession>>(const ConnectParameters &)>;

    // `master` and `tunnelPort` are both present or both absent. `connect` opens companions.
    OpenedConnection(ConnectionProfile profile, std::shared_ptr<DatabaseSession> session,
                     std::shared_ptr<SSHMaster> master, std::optional<int> tunnelPort, ConnectParameters parameters,
                     Connect connect);
    OpenedConnection(const OpenedConnection &) = delete;
    OpenedConnection &operator=(const OpenedConnection &) = delete;
    // Closes nothing: the owner calls close().
    ~OpenedConnection() = default;

    const ConnectionProfile &profile() const { return m_profile; }
    const std::shared_ptr<DatabaseSession> &session() const { return m_session; }
    const std::shared_ptr<SSHMaster> &master() const { return m_master; }
    const std::optional<int> &tunnelPort() const { return m_tunnelPort; }
    const ConnectParameters &parameters() const { return m_parameters; }
    std::vector<std::shared_ptr<DatabaseSession>> companions() const;

    // One more session with the same parameters (same tunnel, endpoint, password); kept in the
    // companion list. A failure leaves the list unchanged.
    SessionResult<std::shared_ptr<DatabaseSession>> openCompanion();
    // Companions of a snapshot in list order, the main session, then the tunnel. Never fails;
    // calling it again closes the same sessions and the tunnel again.
    void close();

private:
    const ConnectionProfile m_profile;
    const std::shared_ptr<DatabaseSession> m_session;
    const std::shared_ptr<SSHMaster> m_master;
    const std::optional<int> m_tunnelPort;
    const ConnectParameters m_parameters;
    const Connect m_connect;
    // Guards only the list; never held while a session opens or closes.
    mutable std::mutex m_companionsMutex;
    std::vector<std::shared_ptr<DatabaseSession>> m_companions;
};

} // namespace pelmar
