// Companions and the close order of an opened connection.
#include "monitor/opener/opened_connection.h"

namespace pelmar {

OpenedConnection::OpenedConnection(ConnectionProfile profile, std::shared_ptr<DatabaseSession> session,
                                   std::shared_ptr<SSHMaster> master, std::optional<int> tunnelPort,
                                   ConnectParameters parameters, Connect connect)
    : m_profile(std::move(profile)), m_session(std::move(session)), m_master(std::move(master)),
      m_tunnelPort(m_master ? tunnelPort : std::nullopt), m_parameters(std::move(parameters)),
      m_connect(std::move(connect))
{
}

std::vector<std::shared_ptr<DatabaseSession>> OpenedConnection::companions() const
{
    std::lock_guard lock(m_companionsMutex);
    return m_companions;
}

SessionResult<std::shared_ptr<DatabaseSession>> OpenedConnection::openCompanion()
{
    auto session = m_connect(m_parameters);
    if (!session)
        return unexpected(session.error());
    std::lock_guard lock(m_companionsMutex);
    m_companions.push_back(*session);
    return *session;
}

void OpenedConnection::close()
{
    for (const auto &companion : companions())
        companion->close();
    m_session->close();
    if (m_master && m_tunnelPort)
        m_master->closeTunnel(*m_tunnelPort);
}

} // namespace pelmar
