// This computer's real shell with the host facts script replaced by fixed facts: reads that take
// milliseconds and facts a test chooses.
#pragma once

#include <atomic>
#include <mutex>

#include "host/executor/command_executor.h"
#include "host/facts/host_probe.h"
#include "host/services/service_manager.h"

namespace pelmar::test {

// This computer's shell, with the facts script replaced by fixed facts; the first `failures`
// reads fail as a script that exits with status 1.
class CannedFacts final : public CommandExecutor {
public:
    explicit CannedFacts(std::string facts, int failures = 0) : m_facts(std::move(facts)), m_failures(failures) {}
    // The facts of the reads from now on.
    void setOutput(std::string facts)
    {
        std::lock_guard lock(m_mutex);
        m_facts = std::move(facts);
    }
    bool isLocal() const override { return true; }
    std::string displayName() const override { return m_local.displayName(); }
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit) const override
    {
        if (script != HostProbe::factsScript())
            return m_local.run(script, input, timeout, outputLimit);
        if (m_failures-- > 0)
            return m_local.run("echo 'nessuna risposta' >&2; exit 1", input, timeout, outputLimit);
        // On standard input, as facts larger than one argument can be must pass too.
        std::lock_guard lock(m_mutex);
        return m_local.run("exec cat", m_facts, timeout, outputLimit);
    }
    Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                 const ProcessInput &input) const override
    {
        return m_local.stream(script, input);
    }

private:
    LocalExecutor m_local;
    mutable std::mutex m_mutex;
    std::string m_facts;
    mutable std::atomic<int> m_failures;
};

} // namespace pelmar::test
