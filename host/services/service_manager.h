// Database services of a machine: systemd units, Homebrew services and Docker containers whose
// name (Docker: image) points to a known engine; discovery with one fixed script, start, stop
// and restart (as root through sudo where systemd needs it), and the command that shows logs.
// Names read from a machine reach a command line only checked and single-quoted.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "core/library/database_engine.h"
#include "core/process/shell_words.h"
#include "host/executor/command_executor.h"

namespace pelmar {

struct DatabaseService {
    enum class Manager { systemd, homebrew, docker };
    enum class Status { running, stopped, failed, unknown };
    enum class Action { start, stop, restart };

    std::string name;
    Manager manager = Manager::systemd;
    Status status = Status::unknown;
    std::string detail;
    std::optional<DatabaseEngine> engine;
    std::vector<std::string> logPaths;

    // The manager's raw value, ":" and the name.
    std::string id() const;
    bool operator==(const DatabaseService &) const = default;

    static std::string_view rawValue(Manager manager);
    static std::string_view label(Manager manager);
    static std::string_view rawValue(Status status);
    static std::string_view label(Status status);
    static std::string_view rawValue(Action action);
    static std::string_view label(Action action);
    static constexpr std::array<Action, 3> allActions{Action::start, Action::stop, Action::restart};
};

// On a Linux machine with apt: whether the Debian package of an engine's server is installed, and
// the package that installs it.
struct InstallHint {
    DatabaseEngine engine = DatabaseEngine::postgresql;
    std::string package;
    bool installed = false;

    bool operator==(const InstallHint &) const = default;
};

// One discovery: the services, and the install hints when the machine has apt.
struct ServiceDiscovery {
    std::vector<DatabaseService> services;
    std::vector<InstallHint> installHints;
    // Why the services are not the whole list (the script's time, its output limit, a manager that
    // did not answer or failed), as one Italian sentence; absent when every listing ended whole.
    std::optional<std::string> incomplete;

    bool operator==(const ServiceDiscovery &) const = default;
};

class ServiceError {
public:
    enum class Kind { failed, sudoPasswordRequired, executor, outcomeUnknown };

    static ServiceError failed(std::string message) { return ServiceError(Kind::failed, std::move(message)); }
    // The command was sent and its end never came back (the connection broke, its time ran out):
    // whether it ran is not known. The message says so.
    static ServiceError outcomeUnknown(std::string message)
    {
        return ServiceError(Kind::outcomeUnknown, std::move(message));
    }
    static ServiceError sudoPasswordRequired() { return ServiceError(Kind::sudoPasswordRequired, {}); }
    ServiceError(ExecutorError error) : m_kind(Kind::executor), m_executorError(std::move(error)) {}

    Kind kind() const { return m_kind; }
    const std::string &message() const { return m_message; }
    const ExecutorError *executorError() const { return m_executorError ? &*m_executorError : nullptr; }
    ErrorText text() const;
    bool operator==(const ServiceError &) const = default;

private:
    ServiceError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    std::string m_message;
    std::optional<ExecutorError> m_executorError;
};

namespace ServiceManager {

inline constexpr std::chrono::seconds discoveryTimeout{30};
inline constexpr std::chrono::seconds dockerTimeout{10};
inline constexpr std::chrono::seconds actionTimeout{60};
inline constexpr std::chrono::seconds sudoTimeout{90};

// The bounds of one discovery: the whole script's time and output, and docker ps's own time.
struct DiscoveryLimits {
    std::chrono::duration<double> timeout = discoveryTimeout;
    std::chrono::seconds dockerTimeout = ServiceManager::dockerTimeout;
    std::size_t outputLimit = CommandExecutor::scriptOutputLimit;
};

const std::string &discoveryScript();
std::string discoveryScript(std::chrono::seconds dockerTimeout);

// One run of the discovery script (30 s); the services found, whole or not.
Result<std::vector<DatabaseService>, ExecutorError> services(const CommandExecutor &executor);
// One run of the discovery script, with what it says of its own completeness.
Result<ServiceDiscovery, ExecutorError> discover(const CommandExecutor &executor, const DiscoveryLimits &limits = {});
// Never fails: malformed lines and unreadable Homebrew JSON yield fewer services.
std::vector<DatabaseService> parse(std::string_view output);
// What the output says of its own sections: a listing opened and never ended, a manager that
// failed or did not answer in its time, Homebrew's answer that is not its JSON. Empty when whole.
std::vector<std::string> sectionProblems(std::string_view output, std::chrono::seconds dockerTimeout = dockerTimeout);
std::optional<DatabaseEngine> guessEngine(std::string_view name);
// The "@@apt" section of the discovery output: one hint per engine Debian packages (PostgreSQL,
// MariaDB, Redis); none when the section is missing.
std::vector<InstallHint> installHints(std::string_view output);

using pelmar::shellQuoted;

// Why a name or log path read from a machine may not reach a command line; absent when it may.
std::optional<std::string> nameProblem(std::string_view name);

Result<void, ServiceError> perform(DatabaseService::Action action, const DatabaseService &service,
                                   const CommandExecutor &executor,
                                   const std::optional<std::string> &sudoPassword = std::nullopt);
// Runs the command as root: directly when the login is root, else "sudo -n", then, with a
// password, "sudo -S" reading it from standard input.
Result<void, ServiceError> runPrivileged(const std::string &command, const CommandExecutor &executor,
                                         const std::optional<std::string> &sudoPassword);
// What the log of a systemd service shows on a server without journalctl.
inline constexpr std::string_view missingJournalText =
    "Su questo server manca journalctl: il log di systemd non si può leggere da qui.";
// What the log of a systemd service shows when the login may not read its journal and sudo asks
// for a password.
inline constexpr std::string_view unreadableJournalText =
    "Questo utente non può leggere il journal del servizio e sudo chiede una password: serve il gruppo "
    "systemd-journal (o adm), oppure sudo senza password per journalctl.";
// The command that prints the service's last `lines` log lines (and follows new ones).
Result<std::string, ServiceError> logCommand(const DatabaseService &service, int lines, bool follow);

} // namespace ServiceManager

} // namespace pelmar
