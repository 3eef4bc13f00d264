// SSHManager: the table of masters by server id.
#include "ssh/session/ssh_manager.h"

#include <thread>
#include <vector>

#include "core/library/ssh_host_profile.h"

namespace pelmar {

SSHManager &SSHManager::shared()
{
    static SSHManager *manager = new SSHManager;
    return *manager;
}

void SSHManager::pin(std::shared_ptr<SSHMaster> master, const Uuid &id)
{
    std::lock_guard lock(m_mutex);
    m_pinned[id] = std::move(master);
}

std::shared_ptr<SSHMaster> SSHManager::master(const SSHHostProfile &host)
{
    const SSHDestination destination = SSHDestination::fromHost(host);
    const auto lookUp = [&]() -> std::shared_ptr<SSHMaster> {
        std::lock_guard lock(m_mutex);
        if (auto pinned = m_pinned.find(host.id); pinned != m_pinned.end())
            return pinned->second;
        if (auto found = m_masters.find(host.id);
            found != m_masters.end() && found->second->destination() == destination)
            return found->second;
        return nullptr;
    };
    if (auto master = lookUp())
        return master;

    std::lock_guard replacing(m_replaceMutex);
    if (auto master = lookUp())
        return master;
    std::shared_ptr<SSHMaster> old;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_masters.find(host.id); found != m_masters.end()) {
            old = found->second;
            m_masters.erase(found);
        }
    }
    // The old master shares the control path: it is gone before the new one can start.
    if (old)
        old->disconnect();
    std::shared_ptr<SSHMaster> created = SSHMaster::create(destination);
    std::lock_guard lock(m_mutex);
    m_masters[host.id] = created;
    return created;
}

std::shared_ptr<SSHMaster> SSHManager::testMaster(const SSHHostProfile &host)
{
    std::lock_guard lock(m_mutex);
    // A pinned master fixes how the id is reached: its test logs in the same way, on its own.
    const auto pinned = m_pinned.find(host.id);
    std::shared_ptr<SSHMaster> master = SSHMaster::createThrowaway(
        pinned != m_pinned.end() ? pinned->second->destination() : SSHDestination::fromHost(host));
    std::erase_if(m_tests, [](const auto &entry) { return entry.second.expired(); });
    m_tests.emplace(host.id, master);
    return master;
}

std::shared_ptr<SSHMaster> SSHManager::masterForCopy(const SSHHostProfile &host, bool &own)
{
    const SSHDestination destination = SSHDestination::fromHost(host);
    {
        std::lock_guard lock(m_mutex);
        if (auto pinned = m_pinned.find(host.id); pinned != m_pinned.end()) {
            own = false;
            return pinned->second;
        }
        if (auto found = m_masters.find(host.id);
            found != m_masters.end() && found->second->destination() == destination) {
            own = false;
            return found->second;
        }
    }
    own = true;
    return testMaster(host);
}

void SSHManager::abortStarts(const Uuid &id, const std::string &message)
{
    std::vector<std::shared_ptr<SSHMaster>> starting;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_masters.find(id); found != m_masters.end())
            starting.push_back(found->second);
        const auto [first, last] = m_tests.equal_range(id);
        for (auto it = first; it != last; ++it)
            if (auto master = it->second.lock())
                starting.push_back(std::move(master));
    }
    // Only a connecting master is stopped; a connected one is left as it is.
    for (const auto &master : starting)
        master->abort(message);
}

std::shared_ptr<SSHMaster> SSHManager::existingMaster(const Uuid &id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_masters.find(id);
    return found == m_masters.end() ? nullptr : found->second;
}

void SSHManager::disconnect(const Uuid &id)
{
    std::shared_ptr<SSHMaster> master;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_masters.find(id);
        if (found == m_masters.end())
            return;
        master = found->second;
        m_masters.erase(found);
    }
    master->disconnect();
}

void SSHManager::disconnectAll()
{
    std::map<Uuid, std::shared_ptr<SSHMaster>> taken;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_masters);
    }
    std::vector<std::thread> stops;
    for (auto &[id, master] : taken)
        stops.emplace_back([master] { master->disconnect(); });
    for (std::thread &stop : stops)
        stop.join();
}

std::set<Uuid> SSHManager::connectedHosts() const
{
    std::map<Uuid, std::shared_ptr<SSHMaster>> snapshot;
    {
        std::lock_guard lock(m_mutex);
        snapshot = m_masters;
    }
    std::set<Uuid> connected;
    for (const auto &[id, master] : snapshot) {
        if (master->state().kind == SSHMaster::State::Kind::connected)
            connected.insert(id);
    }
    return connected;
}

} // namespace pelmar
