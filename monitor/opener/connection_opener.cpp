// Password lookup, the tunnel and the connector call of the opener.
#include "monitor/opener/connection_opener.h"

#include "core/base/display_text.h"
#include "core/secrets/keychain.h"
#include "drivers/connect/network_errors.h"
#include "drivers/connector/database_connector.h"
#include "ssh/session/ssh_manager.h"

namespace pelmar {

namespace {

std::string remoteHost(const ConnectionProfile &profile)
{
    return profile.host.empty() ? "127.0.0.1" : profile.host;
}

int remotePort(const ConnectionProfile &profile)
{
    const auto port = profile.effectivePort();
    return port ? static_cast<int>(*port) : 0;
}

} // namespace

bool ConnectionOpener::usesTunnel(DatabaseEngine engine)
{
    return style(engine) == ConnectionStyle::server;
}

namespace {

const std::string missingServerText =
    "Il server SSH di questa connessione non c'è più: la connessione passa da lì e non si apre direttamente. "
    "Scegli un server, o nessuno, nelle impostazioni della connessione.";

} // namespace

std::optional<std::string> ConnectionOpener::missingServer(const ConnectionProfile &profile,
                                                          const std::optional<SSHHostProfile> &host)
{
    if (profile.sshHostID && !host && usesTunnel(profile.engine))
        return missingServerText;
    return std::nullopt;
}

Result<std::shared_ptr<OpenedConnection>, OpenError> ConnectionOpener::open(const ConnectionProfile &profile,
                                                                            const std::optional<SSHHostProfile> &host,
                                                                            const std::optional<std::string> &password)
{
    return open(profile, host, password, OpenerServices{});
}

Result<std::shared_ptr<OpenedConnection>, OpenError> ConnectionOpener::open(const ConnectionProfile &profile,
                                                                            const std::optional<SSHHostProfile> &host,
                                                                            const std::optional<std::string> &password,
                                                                            const OpenerServices &services)
{
    // A connection made to go through a server that is not there never goes straight to the
    // database port instead, with its password.
    if (auto missing = missingServer(profile, host))
        return unexpected(OpenError(SessionError(ConnectionError::network(*missing))));
    std::optional<std::string> secret = password;
    if (!secret && profile.savesPassword) {
        const KeychainItem item = KeychainItem::connectionPassword(profile.id);
        secret = services.readSecret ? services.readSecret(item) : Keychain::system().read(item);
    }

    std::shared_ptr<SSHMaster> master;
    std::optional<int> tunnelPort;
    if (host && usesTunnel(profile.engine)) {
        SSHManager &manager = services.manager ? *services.manager : SSHManager::shared();
        master = manager.master(*host);
        auto port = master->openTunnel(remoteHost(profile), remotePort(profile));
        if (!port)
            return unexpected(OpenError(port.error()));
        tunnelPort = *port;
    }

    ConnectParameters parameters(profile, secret, tunnelPort);
    OpenedConnection::Connect connect = services.connect ? services.connect : &DatabaseConnector::open;
    auto session = connect(parameters);
    if (!session) {
        // No forward outlives a failed open.
        if (master)
            master->closeTunnel(*tunnelPort);
        if (master)
            return unexpected(OpenError(throughTunnel(session.error(), profile, *host)));
        return unexpected(OpenError(session.error()));
    }
    return std::make_shared<OpenedConnection>(profile, std::move(session).value(), std::move(master), tunnelPort,
                                              std::move(parameters), std::move(connect));
}

SessionError ConnectionOpener::throughTunnel(const SessionError &error, const ConnectionProfile &profile,
                                             const SSHHostProfile &host)
{
    // Through a forward, a database port that is closed at the far end reads here as a server
    // that closed the connection at once (before or after our first bytes went): ssh took it,
    // then found nothing to hand it to.
    const ConnectionError *connection = error.connectionError();
    const bool closedAtOnce = connection && ((connection->kind() == ConnectionError::Kind::network &&
                                              connection->payload() == NetworkErrors::closedAtOnce) ||
                                             connection->kind() == ConnectionError::Kind::connectionClosed);
    if (!closedAtOnce)
        return error;
    return SessionError(ConnectionError::network(
        "Il collegamento attraverso il server SSH «" + host.displayName() +
        "» si è chiuso subito: di solito "
        "nessun servizio risponde a " +
        visibleText(remoteHost(profile), 200) + ":" + std::to_string(remotePort(profile)) +
        " visto da quel server (la porta è chiusa o il database è spento). Controlla indirizzo e porta del "
        "database come li vede il server SSH; se sono giusti, controlla l'impostazione TLS."));
}

CommandTarget ConnectionOpener::commandTarget(const ConnectionProfile &profile,
                                              const std::optional<SSHHostProfile> &host, SSHManager *manager)
{
    CommandTarget target;
    if (host)
        target.executor = std::make_shared<SSHExecutor>((manager ? *manager : SSHManager::shared()).master(*host),
                                                        host->displayName());
    else
        target.executor = std::make_shared<LocalExecutor>();
    target.host = remoteHost(profile);
    target.port = remotePort(profile);
    return target;
}

} // namespace pelmar

namespace pelmar {

namespace {

// Redis says no to a login in a line of its own words, not with a code.
bool isRefusedLoginLine(const std::string &text)
{
    return text.starts_with("WRONGPASS") || text.starts_with("NOAUTH") || text.starts_with("ERR invalid password");
}

// A server's words are shown whole up to this many characters, cut in the middle beyond.
constexpr std::size_t serverWordsCharacters = 500;

} // namespace

std::optional<std::string> refusedLoginWords(const OpenError &error)
{
    const SessionError *session = error.sessionError();
    if (!session)
        return std::nullopt;
    if (const ConnectionError *connection = session->connectionError()) {
        if (connection->kind() == ConnectionError::Kind::missingPassword)
            return std::string();
        if (connection->kind() == ConnectionError::Kind::authentication && isRefusedLoginLine(connection->payload()))
            return connection->payload();
        return std::nullopt;
    }
    if (const DatabaseError *database = session->databaseError()) {
        if (!database->code)
            return std::nullopt;
        const std::string &code = *database->code;
        // SQLSTATE of a refused password and of a refused authorisation, MySQL's access denied,
        // SQL Server's login failure, MongoDB's AuthenticationFailed, Redis's refusals.
        if (code == "28P01" || code == "28000" || code.starts_with("1045") || code == "18456" || code == "18" ||
            code == "WRONGPASS" || code == "NOAUTH")
            return database->message;
    }
    return std::nullopt;
}

ErrorText refusedLoginText(const std::string &serverWords)
{
    ErrorText text{"Il server ha rifiutato l'accesso: controlla l'utente e la password.", {}, {}};
    if (!serverWords.empty())
        text.failureReason = "Il server dice: " + visibleText(serverWords, serverWordsCharacters);
    return text;
}

} // namespace pelmar
