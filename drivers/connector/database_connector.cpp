// The engine switch of the connector.
#include "drivers/connector/database_connector.h"

#include <fmt/format.h>

#include "drivers/bigquery/bigquery_catalog.h"
#include "drivers/cassandra/cassandra_catalog.h"
#include "drivers/cassandra/cassandra_executor.h"
#include "drivers/clickhouse/clickhouse_catalog.h"
#include "drivers/clickhouse/clickhouse_executor.h"
#include "drivers/duckdb/duckdb_executor.h"
#include "drivers/remote/information_schema_catalog.h"
#include "drivers/d1/d1_executor.h"
#include "drivers/libsql/libsql_executor.h"
#include "drivers/mongo/mongo_session.h"
#include "drivers/mysql/mysql_session.h"
#include "drivers/postgres/postgres_session.h"
#include "drivers/redis/redis_session.h"
#include "drivers/remote/remote_sql_session.h"
#include "drivers/remote/sqlite_remote_catalog.h"
#include "drivers/snowflake/snowflake_executor.h"
#include "drivers/sqlite/sqlite_session.h"
#include "drivers/sqlserver/sqlserver_catalog.h"
#include "drivers/sqlserver/sqlserver_executor.h"

namespace pelmar {

namespace {

// Lets the cases of open() share one return type: the driver's own session pointer becomes a
// pointer to the base class. Ownership moves along with it, and a failure is passed on unchanged.
template <typename Session>
SessionResult<std::shared_ptr<DatabaseSession>> opened(SessionResult<std::shared_ptr<Session>> result)
{
    if (!result)
        return unexpected(result.error());
    return std::shared_ptr<DatabaseSession>(std::move(result).value());
}

// The new session is checked once by its ping ("SELECT 1", within the ping's bound); a request
// that never reached the server becomes the connector's network advice, a server that did not
// answer in time fails as the time-out it is.
SessionResult<std::shared_ptr<DatabaseSession>> judged(std::shared_ptr<RemoteSQLSession> session,
                                                       const SessionResult<void> &probe, std::string_view engine)
{
    // Only a protocolViolation is reworded, because it means that what came back was not the
    // engine's protocol. A time-out, a refused login or any other failure keeps its own kind and
    // text, so the caller can still tell them apart.
    if (!probe) {
        // Null when the failure is not a connection error, hence the test before kind() is read.
        const ConnectionError *error = probe.error().connectionError();
        if (error && error->kind() == ConnectionError::Kind::protocolViolation)
            return unexpected(SessionError(ConnectionError::network(
                fmt::format("Il server {} non risponde all'indirizzo indicato: {}", engine, errorMessage(*error)))));
        return unexpected(probe.error());
    }
    return std::shared_ptr<DatabaseSession>(std::move(session));
}

// Wraps the ping and its verdict for sessions that need no second attempt. openClickHouse() calls
// judged() itself where it has to look at the ping's result before deciding.
SessionResult<std::shared_ptr<DatabaseSession>> checked(std::shared_ptr<RemoteSQLSession> session,
                                                        std::string_view engine)
{
    // The ping stands in a statement of its own because the order in which arguments are evaluated
    // is not fixed: written inside the call below, it could run after `session` had been moved
    // from, on a null pointer.
    const auto probe = session->ping();
    return judged(std::move(session), probe, engine);
}

// Builds the session without pinging it, so that openClickHouse() can call it once with the given
// parameters and once with the plain ones, and judge each ping in its own way.
SessionResult<std::shared_ptr<RemoteSQLSession>> clickHouseSession(const ConnectParameters &parameters)
{
    auto executor = ClickHouseExecutor::open(parameters);
    if (!executor)
        return unexpected(executor.error());
    // An empty database name becomes "default"; the session is therefore never created with an
    // empty name.
    return std::make_shared<RemoteSQLSession>(DatabaseEngine::clickhouse, *executor,
                                              std::make_shared<ClickHouseCatalog>(),
                                              parameters.database.empty() ? "default" : parameters.database,
                                              ClickHouseCatalog::adminSupport());
}

// A failure that leaves open whether anything answered HTTP at all: no TLS handshake, no reply.
bool reachedNoHTTP(const SessionError &error)
{
    // An error that is no connection error, or one of another kind, gives false: something did
    // answer, and openClickHouse() must then report that answer instead of trying again without
    // TLS.
    const ConnectionError *connection = error.connectionError();
    return connection && (connection->kind() == ConnectionError::Kind::protocolViolation ||
                          connection->kind() == ConnectionError::Kind::timeout ||
                          connection->kind() == ConnectionError::Kind::network);
}

// TLS "preferred": over TLS where the server speaks it, else over plain HTTP, but never with a
// password to another computer: then the plain server is asked nothing secret, only whether it
// answers, and the failure says why the connection stops there.
SessionResult<std::shared_ptr<DatabaseSession>> openClickHouse(const ConnectParameters &parameters)
{
    auto session = clickHouseSession(parameters);
    if (!session)
        return unexpected(session.error());
    // Every mode but `preferred` gets this one attempt. A mode that asks for TLS must leave here,
    // since the code below may go on to plain HTTP.
    if (parameters.tls != TLSMode::preferred)
        return checked(std::move(*session), "ClickHouse");
    // Kept for the rest of the function: when plain HTTP gets nowhere either, this same result is
    // reported without a second ping.
    const auto secure = (*session)->ping();
    // A refusal that came over TLS ends the search too. Going on would send the password again,
    // this time in clear, to a server that has already said no.
    if (secure || !reachedNoHTTP(secure.error()))
        return judged(std::move(*session), secure, "ClickHouse");
    // A copy, so that the first session and its parameters stay as they were for the verdicts
    // below that return to the TLS attempt.
    ConnectParameters plain = parameters;
    plain.tls = TLSMode::disabled;
    // Connections without a password and those to a loopback host skip this block and get a real
    // plain session further down. With a password and a remote host, each path through the block
    // returns a failure.
    if (parameters.password && !isLoopbackHost(parameters.endpoint.host)) {
        // Removed before the executor is opened, so that nothing the plain attempt sends can
        // contain it.
        plain.password.reset();
        auto bare = ClickHouseExecutor::open(plain);
        if (bare) {
            auto answered = (*bare)->ping();
            // A refusal for want of a password counts as an answer here: it shows that the server
            // speaks plain HTTP, which is all this ping has to find out.
            if (answered || !reachedNoHTTP(answered.error()))
                return unexpected(SessionError(ConnectionError::network(
                    "Il server ClickHouse risponde solo senza TLS, e la password non viaggia in chiaro verso un altro "
                    "computer: attiva TLS sul server (o usa la sua porta HTTPS) oppure collegati senza password.")));
        }
        // The plain server could not be opened or did not answer, so advice about its missing TLS
        // would be unfounded: the TLS failure is reported.
        return judged(std::move(*session), secure, "ClickHouse");
    }
    // From here on nothing secret can cross the network in clear: either there is no password or
    // the host is this computer.
    auto fallback = clickHouseSession(plain);
    if (!fallback)
        return unexpected(fallback.error());
    const auto answered = (*fallback)->ping();
    // Any answer settles it for the plain session, a refusal included: judged() returns the
    // session or that refusal.
    if (answered || !reachedNoHTTP(answered.error()))
        return judged(std::move(*fallback), answered, "ClickHouse");
    // Neither way reached a server: the TLS attempt's failure says it.
    return judged(std::move(*session), secure, "ClickHouse");
}

// Describes DuckDB to the shared information_schema catalogue. What differs is set here: the list
// of databases, the schemas to hide, and a reader of its own for definitions.
std::shared_ptr<const SQLCatalog> duckDBCatalog()
{
    InformationSchemaCatalog::Settings settings;
    settings.hasSchemas = true;
    settings.dialect = SQLDialect(SQLFlavor::postgresql, false);
    // `NOT internal` leaves out the databases DuckDB keeps for itself, such as system and temp.
    settings.databaseList = InformationSchemaCatalog::firstCells(
        "SELECT database_name FROM duckdb_databases() WHERE NOT internal ORDER BY 1");
    settings.hiddenSchemas = {"information_schema", "pg_catalog", "sys", "INFORMATION_SCHEMA"};
    settings.filtersCatalog = true;
    settings.defaultSchemaName = "main";
    // Copied out because the lambda below outlives this function and `settings` is moved away at
    // its end: the lambda needs a dialect of its own.
    const SQLDialect dialect = settings.dialect;
    settings.ddl = [dialect](const QueryRunner &run, const std::string &database,
                             const DBObjectRef &object) -> SessionResult<std::optional<std::string>> {
        // Anything that is not a view is looked up among the tables.
        const bool view = object.kind == DBObjectKind::view;
        // The names are compared as values, so they are quoted as literals, not as identifiers.
        // For a table orders with no schema, in database shop, the text asks duckdb_tables() for
        // table_name 'orders', schema_name 'main' and database_name 'shop'.
        const std::string sql = fmt::format(
            "SELECT sql FROM {} WHERE {} = {} AND schema_name = {}\n    AND database_name = {}",
            view ? "duckdb_views()" : "duckdb_tables()", view ? "view_name" : "table_name",
            dialect.quoteLiteral(object.name), dialect.quoteLiteral(object.schema.value_or("main")),
            dialect.quoteLiteral(database));
        auto rows = run(sql);
        if (!rows)
            return unexpected(rows.error());
        // No row, a row without cells and a NULL cell all mean that there is no definition to
        // show, which is a success with an empty value, not an error. The order matters: front()
        // may be called only once the rows are known not to be empty.
        if (rows->empty() || rows->front().empty() || !rows->front()[0])
            return std::optional<std::string>();
        return rows->front()[0];
    };
    return std::make_shared<InformationSchemaCatalog>(std::move(settings));
}

// No ping follows: a file that DuckDBExecutor::open() accepts is taken as connected.
SessionResult<std::shared_ptr<DatabaseSession>> openDuckDB(const ConnectParameters &parameters)
{
    if (!parameters.filePath || parameters.filePath->empty())
        return unexpected(SessionError(ConnectionError::unsupported("nessun file DuckDB indicato")));
    auto executor = DuckDBExecutor::open(*parameters.filePath, parameters.readOnly);
    if (!executor)
        return unexpected(executor.error());
    // Derived from the path the executor reports, not from the one in the parameters; the session
    // takes it as its current database.
    const std::string database = DuckDBExecutor::databaseName((*executor)->path());
    return std::shared_ptr<DatabaseSession>(
        std::make_shared<RemoteSQLSession>(DatabaseEngine::duckdb, *executor, duckDBCatalog(), database));
}

// Refuses a Unix socket before any executor is created. The text passed in is what the error names
// as unsupported; openBigQuery() uses it to name the key file it needs.
SessionResult<std::shared_ptr<DatabaseSession>> socketRefused(const std::string &engine)
{
    return unexpected(SessionError(ConnectionError::unsupported(engine)));
}

// A missing set of TLS files, a missing CA and an empty CA path all give nullopt, so the executor
// never receives an empty path as if it were a file.
std::optional<std::string> caFileOf(const ConnectParameters &parameters)
{
    if (parameters.tlsFiles && parameters.tlsFiles->ca && !parameters.tlsFiles->ca->empty())
        return *parameters.tlsFiles->ca;
    return std::nullopt;
}

SessionResult<std::shared_ptr<DatabaseSession>> openLibSQL(const ConnectParameters &parameters)
{
    if (parameters.endpoint.isUnixSocket())
        return socketRefused("libSQL");
    // TLS is asked for in every mode but `disabled`. `preferred` therefore means TLS here, and
    // this function makes no second attempt without it, unlike openClickHouse().
    auto executor = LibSQLExecutor::create(parameters.endpoint.host, parameters.endpoint.port, parameters.password,
                                           parameters.tls != TLSMode::disabled, caFileOf(parameters));
    if (!executor)
        return unexpected(executor.error());
    // The host stands in for the database name, both in the catalogue and in the session:
    // parameters.database is not read for this engine.
    auto session = std::make_shared<RemoteSQLSession>(DatabaseEngine::libsql, *executor,
                                                      std::make_shared<SQLiteRemoteCatalog>(parameters.endpoint.host),
                                                      parameters.endpoint.host);
    return checked(std::move(session), "libSQL");
}

SessionResult<std::shared_ptr<DatabaseSession>> openD1(const ConnectParameters &parameters)
{
    if (parameters.endpoint.isUnixSocket())
        return socketRefused("D1");
    auto executor = D1Executor::create(parameters.endpoint.host, parameters.database, parameters.password);
    if (!executor)
        return unexpected(executor.error());
    // The catalogue and the session must be given the same database name the executor was created
    // with, or the tree would show one name while statements ran on another.
    auto session = std::make_shared<RemoteSQLSession>(
        DatabaseEngine::d1, *executor, std::make_shared<SQLiteRemoteCatalog>(parameters.database), parameters.database);
    return checked(std::move(session), "D1");
}

SessionResult<std::shared_ptr<DatabaseSession>> openSnowflake(const ConnectParameters &parameters)
{
    if (parameters.endpoint.isUnixSocket())
        return socketRefused("Snowflake");
    auto executor = SnowflakeExecutor::create(parameters.endpoint.host, parameters.password, parameters.database,
                                              parameters.authDatabase);
    if (!executor)
        return unexpected(executor.error());
    // The catalogue is the shared information_schema one, with the settings the executor's class
    // supplies. The session reaches the caller only after the ping in checked().
    auto session = std::make_shared<RemoteSQLSession>(
        DatabaseEngine::snowflake, *executor,
        std::make_shared<InformationSchemaCatalog>(SnowflakeExecutor::catalogSettings()), parameters.database);
    return checked(std::move(session), "Snowflake");
}

SessionResult<std::shared_ptr<DatabaseSession>> openBigQuery(const ConnectParameters &parameters)
{
    // Both cases get the same text, which names the service account key: without its file there is
    // nothing to sign in with. The test also has to come before filePath is dereferenced below.
    if (parameters.endpoint.isUnixSocket() || !parameters.filePath)
        return socketRefused("chiave JSON di un service account di Google Cloud");
    auto executor = BigQueryExecutor::create(*parameters.filePath, parameters.endpoint.host, parameters.database);
    if (!executor)
        return unexpected(executor.error());
    // The catalogue holds the executor too, so the two share one. The session's database is the
    // project the executor reports, not parameters.database.
    auto session = std::make_shared<RemoteSQLSession>(
        DatabaseEngine::bigquery, *executor, std::make_shared<BigQueryCatalog>(*executor), (*executor)->project());
    // BigQuery is checked by listing the project's datasets.
    auto probe = session->schemas();
    // The same sorting of failures as in judged(), which cannot be used because its probe is a
    // ping's empty result, while this one carries a list. The list itself is dropped: only its
    // success counts.
    if (!probe) {
        const ConnectionError *error = probe.error().connectionError();
        if (error && error->kind() == ConnectionError::Kind::protocolViolation)
            return unexpected(SessionError(
                ConnectionError::network(fmt::format("Il server BigQuery non risponde: {}", errorMessage(*error)))));
        return unexpected(probe.error());
    }
    return std::shared_ptr<DatabaseSession>(std::move(session));
}

// The login already proved the connection: no further check.
SessionResult<std::shared_ptr<DatabaseSession>> openCassandra(const ConnectParameters &parameters)
{
    auto executor = CassandraExecutor::open(parameters);
    if (!executor)
        return unexpected(executor.error());
    return std::shared_ptr<DatabaseSession>(std::make_shared<RemoteSQLSession>(
        DatabaseEngine::cassandra, *executor, std::make_shared<CassandraCatalog>(), parameters.database));
}

// SQL Server gets no check beyond its login.
SessionResult<std::shared_ptr<DatabaseSession>> openSQLServer(const ConnectParameters &parameters)
{
    auto executor = SQLServerExecutor::open(parameters);
    if (!executor)
        return unexpected(executor.error());
    // Asked of the executor after the login instead of taken from the parameters, so that the
    // session starts from the database the executor reports.
    std::string database = (*executor)->database();
    return std::shared_ptr<DatabaseSession>(std::make_shared<RemoteSQLSession>(
        DatabaseEngine::sqlserver, *executor,
        std::make_shared<InformationSchemaCatalog>(sqlserver::catalogSettings()), std::move(database),
        sqlserver::adminSupport()));
}

} // namespace

// Must list the same engines as the switch in open(). One named only here would be offered and
// then end in unavailable(); one named only there would work but be reported as impossible to
// open.
bool DatabaseConnector::canOpen(DatabaseEngine engine)
{
    switch (engine) {
    case DatabaseEngine::postgresql:
    case DatabaseEngine::cockroachdb:
    case DatabaseEngine::redshift:
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb:
    case DatabaseEngine::sqlite:
    case DatabaseEngine::redis:
    case DatabaseEngine::clickhouse:
    case DatabaseEngine::duckdb:
    case DatabaseEngine::libsql:
    case DatabaseEngine::d1:
    case DatabaseEngine::snowflake:
    case DatabaseEngine::bigquery:
    case DatabaseEngine::cassandra:
    case DatabaseEngine::sqlserver:
    case DatabaseEngine::mongodb: return true;
    // Because of this default the compiler does not warn about an engine added to the enum: it is
    // simply reported as not available until it is listed above.
    default: return false;
    }
}

// Builds the error without raising it, so that open() can wrap it in a SessionError for an engine
// it has no case for.
ConnectionError DatabaseConnector::unavailable(DatabaseEngine engine)
{
    return ConnectionError::unsupported(
        fmt::format("connessioni {} in questa versione di Pelmar", displayName(engine)));
}

// Engines with a session class of their own go through opened(), which only converts the pointer.
// The others have a function above that puts an executor and a catalogue into a RemoteSQLSession
// and, where the login is not proof enough, checks it.
SessionResult<std::shared_ptr<DatabaseSession>> DatabaseConnector::open(const ConnectParameters &parameters)
{
    // Each driver's open already turns its transport failures into NetworkErrors' advice
    // (openFailure); server refusals and driver errors pass as they are.
    switch (parameters.engine) {
    // Three engines share one driver; `parameters.engine` still tells it which of them was asked
    // for.
    case DatabaseEngine::postgresql:
    case DatabaseEngine::cockroachdb:
    case DatabaseEngine::redshift: return opened(PostgresSession::open(parameters));
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb: return opened(MySQLSession::open(parameters));
    case DatabaseEngine::sqlite: return opened(SQLiteSession::open(parameters));
    case DatabaseEngine::redis: return opened(RedisSession::open(parameters));
    case DatabaseEngine::clickhouse: return openClickHouse(parameters);
    case DatabaseEngine::duckdb: return openDuckDB(parameters);
    case DatabaseEngine::libsql: return openLibSQL(parameters);
    case DatabaseEngine::d1: return openD1(parameters);
    case DatabaseEngine::snowflake: return openSnowflake(parameters);
    case DatabaseEngine::bigquery: return openBigQuery(parameters);
    case DatabaseEngine::cassandra: return openCassandra(parameters);
    case DatabaseEngine::sqlserver: return openSQLServer(parameters);
    case DatabaseEngine::mongodb: return opened(MongoSession::open(parameters));
    default: return unexpected(SessionError(unavailable(parameters.engine)));
    }
}

} // namespace pelmar
