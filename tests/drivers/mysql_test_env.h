// The MariaDB test server of scripts/test-services as ConnectParameters, a root session over the
// unix socket for fixtures, and small helpers for reading results.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "drivers/connect/connect_parameters.h"
#include "drivers/mysql/mysql_session.h"
#include "tests/support/test_env.h"

namespace pelmar::test {

inline ConnectParameters mysqlParameters(const std::string &userVariable = "MYSQL_NATIVE_USER",
                                         TLSMode tls = TLSMode::disabled)
{
    ConnectParameters parameters;
    parameters.engine = DatabaseEngine::mysql;
    parameters.endpoint = WireEndpoint::tcp(env("MYSQL_HOST"), envPort("MYSQL_PORT"));
    parameters.username = env(userVariable);
    parameters.password = env("PASSWORD");
    parameters.database = env("MYSQL_DB");
    parameters.tls = tls;
    return parameters;
}

inline ConnectParameters mysqlSocketParameters(const std::string &userVariable = "MYSQL_ROOT_USER")
{
    ConnectParameters parameters = mysqlParameters(userVariable);
    parameters.endpoint = WireEndpoint::unixSocket(env("MYSQL_SOCKET"));
    parameters.database = "";
    return parameters;
}

inline std::shared_ptr<MySQLSession> openMySQL(const ConnectParameters &parameters)
{
    auto session = MySQLSession::open(parameters);
    EXPECT_TRUE(session.hasValue()) << (session ? "" : errorMessage(session.error()));
    return session ? std::move(session).value() : nullptr;
}

inline QueryResult run(MySQLSession &session, const std::string &sql, std::optional<std::size_t> cap = std::nullopt)
{
    auto result = session.execute(sql, cap);
    EXPECT_TRUE(result.hasValue()) << sql << ": " << (result ? "" : errorMessage(result.error()));
    return result ? std::move(result).value() : QueryResult{};
}

// The first cell of a statement's first row as text ("" when there is none, "NULL" for NULL).
inline std::string firstText(MySQLSession &session, const std::string &sql)
{
    QueryResult result = run(session, sql);
    if (result.rows.empty() || result.rows.front().empty())
        return {};
    return result.rows.front().front().stringValue().value_or("NULL");
}

// A database of its own for one test, reachable by the native test user; dropped at the end.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const std::string &prefix) : name(uniqueName(prefix))
    {
        root = openMySQL(mysqlSocketParameters());
        if (!root)
            return;
        run(*root, "CREATE DATABASE `" + name + "`");
        for (const char *host : {"127.0.0.1", "localhost"})
            run(*root, "GRANT ALL ON `" + name + "`.* TO " + env("MYSQL_NATIVE_USER") + "@'" + host + "'");
    }
    ~ScratchDatabase()
    {
        if (root) {
            (void)root->execute("DROP DATABASE IF EXISTS `" + name + "`", std::nullopt);
            root->close();
        }
    }
    ConnectParameters parameters() const
    {
        ConnectParameters parameters = mysqlParameters();
        parameters.database = name;
        return parameters;
    }

    std::string name;
    std::shared_ptr<MySQLSession> root;
};

} // namespace pelmar::test
