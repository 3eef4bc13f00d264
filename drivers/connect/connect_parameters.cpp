// ConnectParameters from a saved connection.
#include "drivers/connect/connect_parameters.h"

#include "core/paths/path_text.h"

namespace pelmar {

ConnectParameters::ConnectParameters(DatabaseEngine engine, WireEndpoint endpoint, std::string username,
                                     std::optional<std::string> password, std::string database, TLSMode tls,
                                     std::optional<std::string> filePath, std::string authDatabase, bool readOnly)
    : engine(engine), endpoint(std::move(endpoint)), username(std::move(username)), password(std::move(password)),
      database(std::move(database)), tls(tls), filePath(std::move(filePath)), authDatabase(std::move(authDatabase)),
      readOnly(readOnly)
{
}

ConnectParameters::ConnectParameters(const ConnectionProfile &profile, std::optional<std::string> password,
                                     std::optional<int> tunnelPort)
    : engine(profile.engine), username(profile.username), password(std::move(password)), database(profile.database),
      tls(profile.tls), authDatabase(profile.authDatabase), readOnly(profile.isReadOnly), tlsFiles(profile.tlsFiles())
{
    if (tunnelPort) {
        endpoint = WireEndpoint::tcp("127.0.0.1", *tunnelPort);
        // Through the tunnel the address is ours; the certificate still names the real server.
        if (!profile.host.empty())
            tlsServerName = profile.host;
    } else if (profile.socketPath && !profile.socketPath->empty()) {
        endpoint = WireEndpoint::unixSocket(expandingTilde(*profile.socketPath));
    } else {
        const std::optional<std::int64_t> port = profile.effectivePort();
        endpoint =
            WireEndpoint::tcp(profile.host.empty() ? "127.0.0.1" : profile.host, port ? static_cast<int>(*port) : 0);
    }
    if (profile.filePath)
        filePath = expandingTilde(*profile.filePath);
}

TLSOptions ConnectParameters::tlsOptions() const
{
    return {tlsVerification(tls, tlsFiles), tlsFiles, tlsServerName};
}

} // namespace pelmar
