// CommandExecutor: the place where a shell script runs, this computer or one saved SSH server,
// behind one contract. The script travels as one argument of /bin/sh -c (here) or through the
// server's control master (there); the executor adds no quoting of its own. A non-zero exit
// status is the caller's to judge.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/process/process_output.h"
#include "core/process/process_stream.h"
#include "ssh/session/ssh_error.h"

namespace pelmar {

class SSHMaster;

// A script whose answer a reader cannot use, in the reader's own words (its time ran out, it
// sent more than the reader keeps).
struct ScriptFailure {
    std::string description;
    ErrorText text() const { return {description, {}, {}}; }
    bool operator==(const ScriptFailure &) const = default;
};

// A failure of the executor itself: the shell could not start here, or ssh failed there; or a
// run that had to succeed ended with a non-zero status or short of its end.
class ExecutorError {
public:
    ExecutorError(ProcessError error) : m_error(std::move(error)) {}
    ExecutorError(SSHError error) : m_error(std::move(error)) {}
    ExecutorError(ScriptFailure error) : m_error(std::move(error)) {}

    const ProcessError *processError() const { return std::get_if<ProcessError>(&m_error); }
    const SSHError *sshError() const { return std::get_if<SSHError>(&m_error); }
    ErrorText text() const
    {
        return std::visit([](const auto &error) { return ErrorText(error.text()); }, m_error);
    }
    bool operator==(const ExecutorError &) const = default;

private:
    std::variant<ProcessError, SSHError, ScriptFailure> m_error;
};

class CommandExecutor {
public:
    virtual ~CommandExecutor() = default;

    virtual bool isLocal() const = 0;
    virtual std::string displayName() const = 0;
    // Bytes kept per output stream of the host scripts: their output is a few kilobytes, and a
    // machine that sends more has the script terminated.
    static constexpr std::size_t scriptOutputLimit = 4u << 20;

    // Runs the script to its end whatever its exit status; beyond `outputLimit` bytes on either
    // output the script is terminated and the output marked.
    virtual Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                                     std::optional<std::chrono::duration<double>> timeout,
                                                     std::size_t outputLimit = scriptOutputLimit) const = 0;
    virtual Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                         const ProcessInput &input) const = 0;

    // As run(), and a status other than 0 is a ProcessError named after this place, carrying the
    // whole output.
    Result<ProcessOutput, ExecutorError> runExpectingSuccess(const std::string &script,
                                                             const std::optional<std::string> &input,
                                                             std::optional<std::chrono::duration<double>> timeout,
                                                             std::size_t outputLimit = scriptOutputLimit) const;
};

// This computer: /bin/sh -c through the process runner, with the runner's fixed environment.
class LocalExecutor final : public CommandExecutor {
public:
    bool isLocal() const override { return true; }
    std::string displayName() const override;
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit = scriptOutputLimit) const override;
    Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                 const ProcessInput &input) const override;
};

// One saved server through its control master, shared with every other user of that server.
class SSHExecutor final : public CommandExecutor {
public:
    SSHExecutor(std::shared_ptr<SSHMaster> master, std::string displayName)
        : m_master(std::move(master)), m_displayName(std::move(displayName))
    {
    }

    const std::shared_ptr<SSHMaster> &master() const { return m_master; }
    bool isLocal() const override { return false; }
    std::string displayName() const override { return m_displayName; }
    Result<ProcessOutput, ExecutorError> run(const std::string &script, const std::optional<std::string> &input,
                                             std::optional<std::chrono::duration<double>> timeout,
                                             std::size_t outputLimit = scriptOutputLimit) const override;
    Result<std::unique_ptr<ProcessStream>, ExecutorError> stream(const std::string &script,
                                                                 const ProcessInput &input) const override;

private:
    std::shared_ptr<SSHMaster> m_master;
    std::string m_displayName;
};

} // namespace pelmar
