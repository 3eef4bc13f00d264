// ConnectionOpener: opens a saved connection for whoever needs a live session. It finds the
// password (the caller's, else the saved one), sets up the SSH tunnel through the server's
// control master for server engines behind an SSH server, and asks the database connector.
// It also tells command-line programs where they must run to reach the database.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "core/secrets/keychain_item.h"
#include "host/executor/command_executor.h"
#include "monitor/opener/opened_connection.h"
#include "ssh/session/ssh_error.h"

namespace pelmar {

class SSHManager;

// Why an open failed: the connector's error, or the SSH layer's when the tunnel could not be set up.
class OpenError {
public:
    OpenError(SessionError error) : m_error(std::move(error)) {}
    OpenError(SSHError error) : m_error(std::move(error)) {}

    const SessionError *sessionError() const { return std::get_if<SessionError>(&m_error); }
    const SSHError *sshError() const { return std::get_if<SSHError>(&m_error); }
    ErrorText text() const
    {
        return std::visit([](const auto &error) { return ErrorText(error.text()); }, m_error);
    }
    bool operator==(const OpenError &) const = default;

private:
    std::variant<SessionError, SSHError> m_error;
};

// Where a program that talks to the database runs and which address it uses: this computer, or
// the server through its control master.
struct CommandTarget {
    std::shared_ptr<const CommandExecutor> executor;
    std::string host;
    int port = 0;
};

// What the opener reaches out to; every empty member means the program's own.
struct OpenerServices {
    // Reads a saved secret; by default the system's secret store.
    std::function<std::optional<std::string>(const KeychainItem &)> readSecret;
    // Opens a session; by default DatabaseConnector::open.
    OpenedConnection::Connect connect;
    // Hands out control masters; by default SSHManager::shared().
    SSHManager *manager = nullptr;
};

class ConnectionOpener {
public:
    ConnectionOpener() = delete;

    // `password`: the one the caller holds (an empty text counts as given). Without it, the saved
    // one when the profile saves its password; finding none is no error.
    static Result<std::shared_ptr<OpenedConnection>, OpenError>
    open(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host,
         const std::optional<std::string> &password = std::nullopt);
    static Result<std::shared_ptr<OpenedConnection>, OpenError> open(const ConnectionProfile &profile,
                                                                     const std::optional<SSHHostProfile> &host,
                                                                     const std::optional<std::string> &password,
                                                                     const OpenerServices &services);

    // Whether a connection of this engine behind an SSH server goes through a tunnel: only the
    // server engines; files are local and cloud services are reached directly.
    static bool usesTunnel(DatabaseEngine engine);
    // The failure of a session opened through a tunnel, worded for where it happened.
    static SessionError throughTunnel(const SessionError &error, const ConnectionProfile &profile,
                                      const SSHHostProfile &host);
    // The Italian text of why a connection made to go through an SSH server that is not there
    // (deleted, or not in this library) cannot be reached at all: never straight to the database.
    static std::optional<std::string> missingServer(const ConnectionProfile &profile,
                                                    const std::optional<SSHHostProfile> &host);

    static CommandTarget commandTarget(const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host,
                                       SSHManager *manager = nullptr);
};

// How a refused login reads wherever it is shown: the server's words (empty when the server was
// never asked, the password missing); none for any other failure, the client's own refusals
// (a password that would travel in clear) included.
std::optional<std::string> refusedLoginWords(const OpenError &error);
// Italian first, then the server's words, bounded and with hidden characters made visible.
ErrorText refusedLoginText(const std::string &serverWords);

} // namespace pelmar
