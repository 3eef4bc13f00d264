// The test servers' own command-line clients (psql as the test database's SCRAM user, mariadb as
// its native-password user, sqlite3 on a file), for checking what a server holds after the
// program wrote to it. Header-only; it needs a Qt event loop only for QProcess.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <filesystem>
#include <string>

#include "core/library/database_engine.h"
#include "tests/support/test_env.h"

namespace pelmar::test {

// What the client printed: one line per row, cells joined by "|", NULL as NULL. With `mustSucceed`
// a failure of the client fails the test.
inline std::string serverClient(DatabaseEngine engine, const std::string &sql,
                                const std::filesystem::path &sqliteFile = {}, bool mustSucceed = true)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString program;
    QStringList arguments;
    auto qs = [](const std::string &text) { return QString::fromStdString(text); };
    switch (engine) {
    case DatabaseEngine::postgresql:
        program = "psql";
        environment.insert("PGPASSWORD", qs(env("PASSWORD")));
        arguments << "-X" << "-q" << "-At" << "-F" << "|" << "-P" << "null=NULL" << "-v" << "ON_ERROR_STOP=1"
                  << "-h" << qs(env("PG_HOST")) << "-p" << qs(env("PG_PORT")) << "-U" << qs(env("PG_SCRAM_USER"))
                  << "-d" << qs(env("PG_DB")) << "-c" << qs(sql);
        break;
    case DatabaseEngine::mysql:
    case DatabaseEngine::mariadb:
        program = "mariadb";
        environment.insert("MYSQL_PWD", qs(env("PASSWORD")));
        arguments << "--protocol=tcp" << "-h" << qs(env("MYSQL_HOST")) << "-P" << qs(env("MYSQL_PORT")) << "-u"
                  << qs(env("MYSQL_NATIVE_USER")) << "-N" << "-B" << qs(env("MYSQL_DB")) << "-e" << qs(sql);
        break;
    default:
        program = "sqlite3";
        arguments << "-bail" << "-separator" << "|" << "-nullvalue" << "NULL" << qs(sqliteFile.string()) << qs(sql);
        break;
    }
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(20000)) << program.toStdString();
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    if (mustSucceed) {
        EXPECT_EQ(process.exitCode(), 0) << program.toStdString() << ": " << sql << ": " << errors.toStdString();
    }
    QString out = QString::fromUtf8(process.readAllStandardOutput());
    out.replace('\t', '|');
    return out.trimmed().toStdString();
}

} // namespace pelmar::test
