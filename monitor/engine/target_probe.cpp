// One check per target, timed on the monotonic clock.
#include "monitor/engine/target_probe.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "ssh/session/ssh_manager.h"

namespace pelmar::monitor {

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

HealthSample sampleOf(const MonitorTarget &target, HealthState state, std::optional<std::string> message = {})
{
    HealthSample sample(target, SampleClock::now(), state);
    sample.message = std::move(message);
    return sample;
}

// Whether this process has run out of file descriptors (its own limit or the system's).
bool descriptorsExhausted()
{
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return false;
    }
    return errno == EMFILE || errno == ENFILE;
}

} // namespace

HealthSample TargetProbe::check(const MonitorTarget &target, const ProbeLookup &lookup)
{
    HealthSample sample = checkTarget(target, lookup);
    // A check that could not open its socket or pipe failed here, not on the server.
    if (sample.state == HealthState::down && descriptorsExhausted())
        return sampleOf(target, HealthState::unknown, localFailureText());
    return sample;
}

const std::string &TargetProbe::localFailureText()
{
    static const std::string text =
        "Controllo non eseguito: questo computer ha troppi file aperti. Lo stato del server non è noto.";
    return text;
}

HealthSample TargetProbe::checkTarget(const MonitorTarget &target, const ProbeLookup &lookup)
{
    if (target.isHost()) {
        auto host = lookup.host ? lookup.host(target.id()) : std::nullopt;
        if (!host)
            return sampleOf(target, HealthState::unknown);
        return checkHost(target, *host, lookup.opener.manager);
    }
    auto found = lookup.connection ? lookup.connection(target.id()) : std::nullopt;
    if (!found)
        return sampleOf(target, HealthState::unknown);
    return checkConnection(target, found->first, found->second, lookup.opener);
}

HealthSample TargetProbe::checkConnection(const MonitorTarget &target, const ConnectionProfile &profile,
                                          const std::optional<SSHHostProfile> &host, const OpenerServices &services)
{
    const auto started = std::chrono::steady_clock::now();
    auto opened = ConnectionOpener::open(profile, host, std::nullopt, services);
    if (!opened) {
        const OpenError &error = opened.error();
        const SessionError *sessionError = error.sessionError();
        const ConnectionError *connectionError = sessionError ? sessionError->connectionError() : nullptr;
        // Without its password the connection cannot be checked: that says nothing about the server.
        if (connectionError && connectionError->kind() == ConnectionError::Kind::missingPassword)
            return sampleOf(target, HealthState::unknown, error.text().description);
        return sampleOf(target, HealthState::down, error.text().description);
    }
    auto connection = opened.value();
    auto pinged = connection->session()->ping();
    const double latency = millisecondsSince(started);
    connection->close();
    if (!pinged)
        return sampleOf(target, HealthState::down, pinged.error().text().description);
    HealthSample sample =
        sampleOf(target, latency > degradedAfterMilliseconds ? HealthState::degraded : HealthState::up);
    sample.latencyMilliseconds = latency;
    return sample;
}

HealthSample TargetProbe::checkHost(const MonitorTarget &target, const SSHHostProfile &host, SSHManager *manager)
{
    SSHManager &ssh = manager ? *manager : SSHManager::shared();
    auto master = ssh.master(host);
    if (!master)
        return sampleOf(target, HealthState::down, "Server SSH non disponibile.");
    auto connected = master->connect(false);
    if (!connected)
        return sampleOf(target, HealthState::down, connected.error().text().description);
    auto figures = master->run(figuresCommand(), std::nullopt, std::chrono::seconds(10));
    if (!figures)
        return sampleOf(target, HealthState::down, figures.error().text().description);
    HealthSample sample = sampleOf(target, HealthState::up);
    applyFigures(sample, figures->stdoutBytes);
    return sample;
}

const std::string &TargetProbe::figuresCommand()
{
    static const std::string command = "cat /proc/loadavg; head -n 1 /proc/stat; sleep 1; head -n 1 /proc/stat; "
                                       "grep -E '^(MemTotal|MemAvailable):' /proc/meminfo; "
                                       "df -P -l -x tmpfs -x devtmpfs -x squashfs -x overlay 2>/dev/null | tail -n +2";
    return command;
}

void TargetProbe::applyFigures(HealthSample &sample, const std::string &output)
{
    std::istringstream lines(output);
    std::string line;
    std::vector<std::vector<double>> cpuLines;
    double memTotal = 0, memAvailable = 0;
    std::optional<double> fullest;
    bool first = true;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string head;
        words >> head;
        if (first) {
            first = false;
            try {
                sample.load = std::stod(head);
            } catch (...) {
            }
            continue;
        }
        if (head == "cpu") {
            std::vector<double> values;
            double value = 0;
            while (words >> value)
                values.push_back(value);
            cpuLines.push_back(values);
        } else if (head == "MemTotal:") {
            words >> memTotal;
        } else if (head == "MemAvailable:") {
            words >> memAvailable;
        } else if (!head.empty()) {
            std::string size, used, available, capacity;
            words >> size >> used >> available >> capacity;
            if (capacity.size() > 1 && capacity.back() == '%') {
                try {
                    const double percent = std::stod(capacity.substr(0, capacity.size() - 1));
                    fullest = std::max(fullest.value_or(0), percent);
                } catch (...) {
                }
            }
        }
    }
    if (cpuLines.size() == 2 && cpuLines[0].size() >= 4 && cpuLines[0].size() == cpuLines[1].size()) {
        double total = 0, idle = 0;
        for (std::size_t i = 0; i < cpuLines[0].size() && i < 8; ++i) {
            const double delta = cpuLines[1][i] - cpuLines[0][i];
            total += delta;
            if (i == 3 || i == 4) // idle and iowait
                idle += delta;
        }
        if (total > 0)
            sample.cpuPercent = 100.0 * (total - idle) / total;
    }
    if (memTotal > 0)
        sample.memoryPercent = 100.0 * (memTotal - memAvailable) / memTotal;
    sample.diskPercent = fullest;

    std::string problems;
    const auto add = [&](const char *text) { problems += (problems.empty() ? "" : ", ") + std::string(text); };
    if (sample.cpuPercent.value_or(0) > 90)
        add("CPU oltre il 90%");
    if (sample.memoryPercent.value_or(0) > 95)
        add("Memoria oltre il 95%");
    if (sample.diskPercent.value_or(0) > 95)
        add("Disco oltre il 95%");
    if (!problems.empty()) {
        sample.state = HealthState::degraded;
        sample.message = problems;
    }
}

} // namespace pelmar::monitor
