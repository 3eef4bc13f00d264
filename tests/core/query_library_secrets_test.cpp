// Every engine's statement forms that carry a password or a secret, each with a canary in the
// secret's place: run through the history (its server error quoting the statement, as MySQL's and
// SQL Server's messages do) and through "Salva", then every file the query library wrote is
// searched for the canary. The rest of each statement stays readable.
#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "core/query_library/query_library.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

struct SecretForm {
    const char *engine;
    // "@@" stands where the canary goes; a second secret of the statement is "##".
    std::string statement;
    // A word of the statement that stays in the clear.
    const char *kept;
};

const SecretForm forms[] = {
    // MySQL and MariaDB.
    {"mysql", "ALTER USER 'app'@'%' IDENTIFIED BY '@@' REPLACE '##'", "REPLACE"},
    {"mysql", "ALTER USER app IDENTIFIED BY '@@' REPLACE '##' RETAIN CURRENT PASSWORD", "RETAIN"},
    {"mysql", "SET PASSWORD FOR app = '@@' REPLACE '##'", "REPLACE"},
    {"mysql", "SET PASSWORD = '@@' REPLACE '##' RETAIN CURRENT PASSWORD", "RETAIN"},
    {"mysql", "ALTER USER app IDENTIFIED WITH caching_sha2_password BY '@@' REPLACE '##'", "caching_sha2_password"},
    {"mysql", "CREATE USER app IDENTIFIED VIA ed25519 USING PASSWORD('@@')", "ed25519"},
    {"mysql", "CHANGE REPLICATION SOURCE TO SOURCE_HOST='h', SOURCE_PASSWORD='@@'", "SOURCE_HOST"},
    {"mysql", "CREATE SERVER s FOREIGN DATA WRAPPER mysql OPTIONS (USER 'u', PASSWORD '@@')", "WRAPPER"},
    {"mysql", "SELECT AES_ENCRYPT('data', '@@')", "AES_ENCRYPT"},
    // PostgreSQL.
    {"postgresql", "ALTER ROLE app WITH ENCRYPTED PASSWORD '@@'", "ROLE"},
    {"postgresql", "COPY t FROM PROGRAM 'PGPASSWORD=@@ psql -h db -c \"select 1\"'", "psql"},
    {"postgresql", "COPY t TO PROGRAM 'env PGPASSWORD=''@@'' pg_dump -h db app'", "pg_dump"},
    {"postgresql", "COPY t FROM PROGRAM 'MYSQL_PWD=@@ mysql -h db -e \"select 1\"'", "mysql"},
    {"postgresql", "SELECT dblink_connect('host=db user=u password=@@ dbname=app')", "dbname"},
    {"postgresql", "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password '@@')", "MAPPING"},
    {"postgresql", "ALTER SYSTEM SET primary_conninfo = 'host=db user=rep password=@@'", "primary_conninfo"},
    {"postgresql", "SELECT pgp_sym_encrypt('data', '@@')", "pgp_sym_encrypt"},
    {"postgresql", "SELECT crypt('@@', gen_salt('bf'))", "gen_salt"},
    // SQL Server.
    {"sqlserver", "CREATE CREDENTIAL c WITH IDENTITY = 'u', SECRET = '@@'", "IDENTITY"},
    {"sqlserver", "CREATE DATABASE SCOPED CREDENTIAL c WITH IDENTITY = 'SHARED ACCESS SIGNATURE', SECRET = N'@@'",
     "SCOPED"},
    {"sqlserver", "ALTER CREDENTIAL c WITH IDENTITY = 'u', SECRET = '@@'", "ALTER"},
    {"sqlserver", "ALTER LOGIN sa WITH PASSWORD = '@@' OLD_PASSWORD = '##'", "LOGIN"},
    {"sqlserver", "CREATE MASTER KEY ENCRYPTION BY PASSWORD = '@@'", "MASTER"},
    {"sqlserver", "BACKUP DATABASE d TO DISK = 'd.bak' WITH MEDIAPASSWORD = '@@'", "d.bak"},
    {"sqlserver", "EXEC sp_addlogin 'app', '@@'", "sp_addlogin"},
    {"sqlserver", "EXEC sp_password '##', '@@', 'app'", "sp_password"},
    {"sqlserver",
     "EXEC sp_addlinkedsrvlogin @rmtsrvname = 'S', @useself = 'false', @rmtuser = 'u', @rmtpassword = '@@'", "rmtuser"},
    {"sqlserver", "EXEC master.dbo.sp_addlinkedsrvlogin 'S', 'false', NULL, 'u', '@@'", "sp_addlinkedsrvlogin"},
    {"sqlserver", "CREATE SYMMETRIC KEY k WITH KEY_SOURCE = '@@', ALGORITHM = AES_256 ENCRYPTION BY PASSWORD = '##'",
     "ALGORITHM"},
    {"sqlserver", "SELECT ENCRYPTBYPASSPHRASE('@@', 'data')", "ENCRYPTBYPASSPHRASE"},
    // DuckDB.
    {"duckdb", "CREATE SECRET s3s (TYPE s3, KEY_ID 'AKIA', SECRET '@@', REGION 'eu-west-1')", "REGION"},
    {"duckdb", "CREATE PERSISTENT SECRET (TYPE s3, KEY_ID 'AKIA', SECRET '@@', SESSION_TOKEN '##')", "PERSISTENT"},
    {"duckdb", "CREATE SECRET az (TYPE azure, CONNECTION_STRING 'DefaultEndpointsProtocol=https;AccountKey=@@')",
     "azure"},
    {"duckdb", "CREATE SECRET hf (TYPE huggingface, TOKEN '@@')", "huggingface"},
    {"duckdb", "CREATE SECRET pg (TYPE postgres, HOST 'db', USER 'u', PASSWORD '@@')", "postgres"},
    {"duckdb", "CREATE SECRET h (TYPE http, EXTRA_HTTP_HEADERS MAP {'Authorization': 'Bearer @@'})", "http"},
    {"duckdb", "ATTACH 'host=db user=u password=@@ dbname=app' AS pg (TYPE postgres)", "ATTACH"},
    {"duckdb", "SET s3_secret_access_key = '@@'", "SET"},
    {"duckdb", "SET s3_session_token = '@@'", "SET"},
    // ClickHouse.
    {"clickhouse", "CREATE USER u IDENTIFIED WITH sha256_password BY '@@'", "sha256_password"},
    {"clickhouse", "SELECT * FROM mysql('db:3306', 'app', 't', 'u', '@@')", "FROM"},
    {"clickhouse", "SELECT * FROM postgresql('db:5432', 'app', 't', 'u', '@@')", "FROM"},
    {"clickhouse", "SELECT * FROM remote('db:9000', 'app', 't', 'u', '@@')", "FROM"},
    {"clickhouse", "SELECT * FROM s3('https://b.s3.amazonaws.com/f.csv', 'AKIA', '@@', 'CSV')", "CSV"},
    {"clickhouse", "CREATE TABLE t (x Int8) ENGINE = MySQL('db:3306', 'app', 't', 'u', '@@')", "ENGINE"},
    {"clickhouse", "CREATE NAMED COLLECTION c AS host = 'db', password = '@@'", "COLLECTION"},
    {"clickhouse", "BACKUP TABLE t TO S3('https://b/x', 'AKIA', '@@')", "BACKUP"},
    // Any engine: a URL's password.
    {"postgresql", "SELECT 1 -- postgres://bob:@@@db/app", "SELECT"},
};

std::string filled(const std::string &form, const std::string &canary)
{
    std::string text = form;
    for (const auto &[mark, value] : {std::pair<std::string, std::string>{"@@", canary}, {"##", "Old" + canary}})
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    return text;
}

TEST(QueryLibrarySecrets, NoSecretOfAnyEngineReachesAnyFileTheLibraryWrites)
{
    test::TemporaryFolder folder;
    const fs::path file = folder.path / "queries.sqlite";
    std::vector<std::string> canaries;
    {
        QueryLibrary store(file);
        int index = 0;
        for (const SecretForm &form : forms) {
            const std::string canary = "Kx9canary" + std::to_string(index++) + "Q";
            canaries.push_back(canary);
            const std::string statement = filled(form.statement, canary);
            SCOPED_TRACE(statement);
            HistoryRecording run;
            run.statement = statement;
            run.connectionID = Uuid::random();
            run.connectionName = "c";
            run.engine = form.engine;
            // The server's refusal quotes the statement from its middle on, as MySQL's "near '…'"
            // does, and whole, as others do.
            run.error = "You have an error in your SQL syntax near '" + statement.substr(statement.size() / 2) +
                        "' at line 1; statement: " + statement;
            ASSERT_TRUE(store.record(run));
            run.error.reset();
            ASSERT_TRUE(store.record(run));
            SavedQuery query{
                Uuid::random(),           std::nullopt, "q",        statement, run.connectionID, std::nullopt,
                std::string(form.engine), Timestamp(),  Timestamp()};
            ASSERT_TRUE(store.save(query));

            // What the history and the saved query keep still reads as the statement.
            const std::string kept = QueryLibrary::redact(statement);
            EXPECT_NE(kept.find(form.kept), std::string::npos) << kept;
            EXPECT_NE(kept.find("\u2022\u2022\u2022"), std::string::npos) << kept;
            EXPECT_EQ(kept.find(canary), std::string::npos) << kept;
            EXPECT_EQ(QueryLibrary::redactMessage(statement, "near '" + statement + "'").find(canary),
                      std::string::npos);
        }
    }
    std::vector<fs::path> written;
    for (const auto &entry : fs::recursive_directory_iterator(folder.path))
        if (entry.is_regular_file())
            written.push_back(entry.path());
    ASSERT_FALSE(written.empty());
    for (const fs::path &path : written) {
        const std::string content = test::fileContent(path.string());
        for (std::size_t i = 0; i < canaries.size(); ++i)
            EXPECT_EQ(content.find(canaries[i]), std::string::npos)
                << path.filename() << " keeps the secret of: " << filled(forms[i].statement, canaries[i]);
    }
}

// A file written by an earlier version keeps a secret it did not mask: opening it masks the rows
// once, in the history (statement and error) and in the saved queries.
TEST(QueryLibrarySecrets, RowsKeptByAnEarlierVersionAreMaskedAtOpen)
{
    test::TemporaryFolder folder;
    const fs::path file = folder.path / "queries.sqlite";
    const std::string statement = "ALTER USER app IDENTIFIED BY 'Nw9canaryQ' REPLACE 'Od9canaryQ'";
    {
        QueryLibrary store(file);
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string quoted =
        "'" + std::string("ALTER USER app IDENTIFIED BY ''Nw9canaryQ'' REPLACE ''Od9canaryQ''") + "'";
    for (const std::string &sql :
         {"INSERT INTO history VALUES ('" + Uuid::random().text() + "', '" + Uuid::random().text() +
              "', 'c', 'mysql', '', " + quoted + ", 1000, NULL, NULL, 'near ''Od9canaryQ''', 1, NULL)",
          "INSERT INTO saved VALUES ('" + Uuid::random().text() + "', NULL, 'q', " + quoted +
              ", NULL, 'mysql', 1000, 1000, NULL)",
          std::string("PRAGMA user_version = 1")})
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    {
        QueryLibrary store(file);
        auto history = store.searchHistory(std::nullopt, "", -1);
        ASSERT_TRUE(history);
        ASSERT_EQ(history->size(), 1u);
        EXPECT_EQ(history->front().statement, QueryLibrary::redact(statement));
        EXPECT_EQ(history->front().error, "near '\u2022\u2022\u2022'");
        auto saved = store.savedQueries();
        ASSERT_TRUE(saved);
        ASSERT_EQ(saved->size(), 1u);
        EXPECT_EQ(saved->front().statement, QueryLibrary::redact(statement));
    }
    for (const auto &entry : fs::directory_iterator(folder.path)) {
        const std::string content = test::fileContent(entry.path());
        EXPECT_EQ(content.find("canaryQ"), std::string::npos) << entry.path().filename();
    }
}

} // namespace
} // namespace pelmar
