// The PostgreSQL test server of scripts/test-services as ConnectParameters, and a superuser
// session for setting up and inspecting fixtures.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drivers/connect/connect_parameters.h"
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

} // namespace pelmar::test
