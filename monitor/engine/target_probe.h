// TargetProbe: the check behind one monitor target. A connection is opened with the connection
// opener and pinged (its response time; degraded beyond 2 s); a server's SSH master is brought up
// without prompting. A failed check is a down sample with the reason; a connection whose password
// is needed but not saved, or whose record is gone, is unknown.
#pragma once

#include <functional>
#include <optional>

#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "monitor/engine/health.h"
#include "monitor/opener/connection_opener.h"

namespace pelmar::monitor {

struct ProbeLookup {
    // The connection and the server it goes through; absent when the record is gone.
    std::function<std::optional<std::pair<ConnectionProfile, std::optional<SSHHostProfile>>>(const Uuid &)> connection;
    std::function<std::optional<SSHHostProfile>(const Uuid &)> host;
    OpenerServices opener;
};

class TargetProbe {
public:
    static constexpr double degradedAfterMilliseconds = 2000;

    // A check that fails while this process has no file descriptor left is unknown, with
    // localFailureText(): the failure is this computer's, and says nothing of the server.
    static HealthSample check(const MonitorTarget &target, const ProbeLookup &lookup);
    static const std::string &localFailureText();
    static HealthSample checkConnection(const MonitorTarget &target, const ConnectionProfile &profile,
                                        const std::optional<SSHHostProfile> &host, const OpenerServices &services);
    static HealthSample checkHost(const MonitorTarget &target, const SSHHostProfile &host, SSHManager *manager);

    // The command run on a server and the figures read from its output: load, CPU use over one
    // second, memory in use and the fullest disk; degraded with the problems listed beyond the
    // limits (CPU above 90 %, memory or a disk above 95 %).
    static const std::string &figuresCommand();
    static void applyFigures(HealthSample &sample, const std::string &output);

private:
    static HealthSample checkTarget(const MonitorTarget &target, const ProbeLookup &lookup);
};

} // namespace pelmar::monitor
