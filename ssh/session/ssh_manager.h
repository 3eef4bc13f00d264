// SSHManager: the one place that hands out control masters, one per saved server id for the
// whole run of the program, replaced when the server's destination changes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/base/uuid.h"
#include "ssh/session/ssh_master.h"

namespace pelmar {

struct SSHHostProfile;

class SSHManager {
public:
    static SSHManager &shared();
    SSHManager() = default;
    SSHManager(const SSHManager &) = delete;
    SSHManager &operator=(const SSHManager &) = delete;

    // A master fixed for the id; looked up before the others and never stopped by the manager. The
    // id's test masters log in with its destination.
    void pin(std::shared_ptr<SSHMaster> master, const Uuid &id);
    // The server's master: the same object while its destination is unchanged; a changed
    // destination stops the old master before a new idle one is handed out.
    std::shared_ptr<SSHMaster> master(const SSHHostProfile &host);
    std::shared_ptr<SSHMaster> existingMaster(const Uuid &id) const;
    // For a caller holding a copy of a server that may differ from the saved one (an editor's
    // fields): the server's master when it already stands for exactly this destination, else a
    // master of its own (as testMaster, which the caller disconnects). The server's master is
    // never replaced nor stopped. `own` says which one it is.
    std::shared_ptr<SSHMaster> masterForCopy(const SSHHostProfile &host, bool &own);
    // A master of its own for testing a server's settings, saved or still being edited: never
    // handed out by master(), so the server's master and the sessions on it are left alone and a
    // login that worked before proves nothing about the tested settings. The caller disconnects it.
    std::shared_ptr<SSHMaster> testMaster(const SSHHostProfile &host);
    // Stops the starts of the server's masters, its own and those of its tests, with `message`
    // (a question of theirs the user cancelled).
    void abortStarts(const Uuid &id, const std::string &message);
    void disconnect(const Uuid &id);
    // Stops every master at once (in parallel) and empties the table first.
    void disconnectAll();
    std::set<Uuid> connectedHosts() const;

private:
    mutable std::mutex m_mutex;
    // Held while a master is replaced, so that overlapping calls end with one new master.
    std::mutex m_replaceMutex;
    std::map<Uuid, std::shared_ptr<SSHMaster>> m_masters;
    std::map<Uuid, std::shared_ptr<SSHMaster>> m_pinned;
    // The test masters still alive, by server.
    std::multimap<Uuid, std::weak_ptr<SSHMaster>> m_tests;
};

} // namespace pelmar
