// The PostgreSQL test server of scripts/test-services as ConnectParameters, and a superuser
// session for setting up and inspecting fixtures.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "drivers/connect/connect_parameters.h"
#include "drivers/postgres/pg_connection.h"
#include "drivers/postgres/postgres_session.h"
#include "tests/support/test_env.h"

namespace pelmar::test {

inline ConnectParameters postgresParameters(const std::string &userVariable = "PG_SCRAM_USER",
                                            TLSMode tls = TLSMode::disabled)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::postgresql;
    parameters.endpoint = WireEndpoint::tcp(env("PG_HOST"), envPort("PG_PORT"));
    parameters.username = env(userVariable);
    parameters.password = env("PASSWORD");
    parameters.database = env("PG_DB");
    parameters.tls = tls;
    return parameters;
}

inline std::shared_ptr<PostgresSession> openPostgres(const ConnectParameters &parameters)
{
    auto session = PostgresSession::open(parameters);
    EXPECT_TRUE(session.hasValue()) << (session ? "" : errorMessage(session.error()));
    return session ? std::move(session).value() : nullptr;
}

inline std::shared_ptr<PostgresSession> openSuperuser()
{
    return openPostgres(postgresParameters("PG_SUPERUSER"));
}

// The value of the first cell of a statement's first row as text ("" when there is none).
inline std::string firstText(PostgresSession &session, const std::string &sql)
{
    auto result = session.execute(sql, std::nullopt);
    EXPECT_TRUE(result.hasValue()) << sql << ": " << (result ? "" : errorMessage(result.error()));
    if (!result || result->rows.empty() || result->rows.front().empty())
        return {};
    return result->rows.front().front().stringValue().value_or("NULL");
}

// A connection of the test user, logged in, to the server on `port` (the test server's by default):
// the protocol's own calls without a session around them. Null when it cannot log in.
inline std::unique_ptr<PGConnection> openPGConnection(int port = envPort("PG_PORT"))
{
    auto wire = WireConnection::open(WireEndpoint::tcp(env("PG_HOST"), port), std::chrono::seconds(5));
    if (!wire)
        return nullptr;
    auto connection = std::make_unique<PGConnection>(std::shared_ptr<WireConnection>(std::move(wire).value()));
    if (!connection->startup(env("PG_SCRAM_USER"), env("PG_DB"), env("PASSWORD"), false))
        return nullptr;
    return connection;
}

} // namespace pelmar::test
