// The PostgreSQL session of the benchmarks that read from the test server: logged in as one of
// the users of scripts/test-services, without TLS; the program ends with status 2 when it cannot.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "drivers/postgres/postgres_session.h"

namespace pelmar::bench {

// `userVariable` names the user: "PG_SUPERUSER", "PG_SCRAM_USER" …
inline ConnectParameters postgresParameters(const char *userVariable)
{
    ConnectParameters p;
    p.engine = DatabaseEngine::postgresql;
    p.endpoint = WireEndpoint::tcp(testVariable("PG_HOST"), std::stoi(testVariable("PG_PORT")));
    p.username = testVariable(userVariable);
    p.password = testVariable("PASSWORD");
    p.database = testVariable("PG_DB");
    p.tls = TLSMode::disabled;
    return p;
}

// libpq's connection string for the same user and server, without TLS.
inline std::string libpqConninfo(const char *userVariable)
{
    return "host=" + testVariable("PG_HOST") + " port=" + testVariable("PG_PORT") + " user=" +
           testVariable(userVariable) + " dbname=" + testVariable("PG_DB") + " password=" + testVariable("PASSWORD") +
           " sslmode=disable";
}

inline std::shared_ptr<PostgresSession> openPostgres(const char *userVariable)
{
    auto session = PostgresSession::open(postgresParameters(userVariable));
    if (!session) {
        std::fprintf(stderr, "cannot connect: %s\n", errorMessage(session.error()).c_str());
        std::exit(2);
    }
    return std::move(session).value();
}

// libpq logged in as the same user, for an anchor.
inline PGconn *openLibpq(const char *userVariable)
{
    PGconn *connection = PQconnectdb(libpqConninfo(userVariable).c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(connection));
        std::exit(2);
    }
    return connection;
}

// The statement's result; the program ends with status 2 when it fails (a fixture's setup).
inline QueryResult executeOrExit(SQLSession &session, const std::string &sql)
{
    auto answer = session.execute(sql, std::nullopt);
    if (!answer) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), errorMessage(answer.error()).c_str());
        std::exit(2);
    }
    return std::move(answer).value();
}

// psql on the same server, logged in as the trust user: no password travels on its command line.
inline std::vector<std::string> psqlArguments()
{
    return {"/usr/bin/psql",
            "-X",
            "-q",
            "-h",
            testVariable("PG_HOST"),
            "-p",
            testVariable("PG_PORT"),
            "-U",
            testVariable("PG_TRUST_USER"),
            "-d",
            testVariable("PG_DB")};
}

} // namespace pelmar::bench
