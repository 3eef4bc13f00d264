// ConnectParameters: what every driver is opened with, built once from a saved connection, its
// password and the local port of an SSH tunnel. Sessions keep a copy to reopen and to cancel.
#pragma once

#include <optional>
#include <string>

#include "core/library/connection_profile.h"
#include "core/library/database_engine.h"
#include "drivers/wire/tls_options.h"
#include "drivers/wire/wire_endpoint.h"

namespace pelmar {

struct ConnectParameters {
    DatabaseEngine engine = DatabaseEngine::postgresql;
    WireEndpoint endpoint;
    std::string username;
    std::optional<std::string> password;
    std::string database;
    TLSMode tls = TLSMode::disabled;
    std::optional<std::string> filePath;
    std::string authDatabase;
    bool readOnly = false;
    std::optional<TLSFiles> tlsFiles;
    // The server's own host name when `endpoint` is a stand-in for it (an SSH tunnel's local
    // port): TLS sends and checks this name instead of "127.0.0.1".
    std::optional<std::string> tlsServerName;

    ConnectParameters() = default;
    // The memberwise form; tlsFiles and tlsServerName are left absent.
    ConnectParameters(DatabaseEngine engine, WireEndpoint endpoint, std::string username,
                      std::optional<std::string> password, std::string database, TLSMode tls,
                      std::optional<std::string> filePath, std::string authDatabase, bool readOnly);
    // From a saved connection: the tunnel port, when given, replaces host and socket path by
    // 127.0.0.1 and that port. Never fails.
    ConnectParameters(const ConnectionProfile &profile, std::optional<std::string> password,
                      std::optional<int> tunnelPort);

    // The TLS settings the wire drivers (PostgreSQL, MySQL, Redis, Cassandra) upgrade with.
    TLSOptions tlsOptions() const;

    bool operator==(const ConnectParameters &) const = default;
};

} // namespace pelmar
