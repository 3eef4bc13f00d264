// Password masking from the tokens: one table of cases per engine, each case the statement and
// what the history keeps of it, with the passwords the masking found.
#include <gtest/gtest.h>

#include "core/query_library/query_library.h"
#include "core/sqltext/password_mask.h"

namespace pelmar {
namespace {

struct MaskCase {
    std::string in;
    std::string out;
    std::vector<std::string> secrets;
};

void checkTable(SQLFlavor flavor, const std::vector<MaskCase> &cases, const SQLTextRules &rules = {})
{
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(c.in);
        const MaskedPasswords masked = maskPasswords(c.in, flavor, rules);
        EXPECT_EQ(masked.text, c.out);
        EXPECT_EQ(masked.secrets, c.secrets);
        // The history masks at least as much, whatever engine the text came from.
        const std::string kept = QueryLibrary::redact(c.in);
        for (const std::string &secret : c.secrets)
            EXPECT_EQ(kept.find(secret), std::string::npos) << kept;
    }
}

TEST(PasswordMask, PostgreSQL)
{
    checkTable(SQLFlavor::postgresql,
               {
                   {"ALTER ROLE bob PASSWORD 'hunter2'", "ALTER ROLE bob PASSWORD '•••'", {"hunter2"}},
                   {"ALTER ROLE bob PASSWORD E'hun\\'ter2'", "ALTER ROLE bob PASSWORD E'•••'", {"hun\\'ter2"}},
                   {"ALTER ROLE bob PASSWORD $$hunter2$$", "ALTER ROLE bob PASSWORD $$•••$$", {"hunter2"}},
                   {"ALTER ROLE bob PASSWORD $x$hun'ter2$x$", "ALTER ROLE bob PASSWORD $x$•••$x$", {"hun'ter2"}},
                   {"ALTER ROLE bob PASSWORD /* c */ 'hunter2'", "ALTER ROLE bob PASSWORD /* c */ '•••'", {"hunter2"}},
                   {"ALTER ROLE bob PASSWORD -- line\n 'hunter2'", "ALTER ROLE bob PASSWORD -- line\n '•••'",
                    {"hunter2"}},
                   {"CREATE ROLE r LOGIN ENCRYPTED PASSWORD U&'hunt\\0065r2'",
                    "CREATE ROLE r LOGIN ENCRYPTED PASSWORD U&'•••'",
                    {"hunt\\0065r2"}},
                   {"ALTER USER x WITH PASSWORD 'it''s'", "ALTER USER x WITH PASSWORD '•••'", {"it''s"}},
                   {"SELECT dblink_connect('c', 'host=db password=s3cret dbname=app')",
                    "SELECT dblink_connect('c', 'host=db password=••• dbname=app')",
                    {"s3cret"}},
                   {"SELECT dblink_connect('host=db password = ''s 3'' user=u')",
                    "SELECT dblink_connect('host=db password = ••• user=u')",
                    {"''s 3''"}},
                   {"CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password 'pw1')",
                    "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password '•••')",
                    {"pw1"}},
                   {"ALTER ROLE bob PASSWORD 'never closed", "ALTER ROLE bob PASSWORD '•••", {"never closed"}},
                   {"ALTER ROLE bob PASSWORD NULL", "ALTER ROLE bob PASSWORD NULL", {}},
                   {"SELECT 'password' AS word, \"password\" FROM t", "SELECT 'password' AS word, \"password\" FROM t",
                    {}},
                   {"-- PASSWORD 'x' in a comment is no statement", "-- PASSWORD 'x' in a comment is no statement", {}},
               });
}

TEST(PasswordMask, MariaDBAndMySQL)
{
    checkTable(SQLFlavor::mysql,
               {
                   {"SET PASSWORD FOR 'x'@'%' = 'hunter2'", "SET PASSWORD FOR 'x'@'%' = '•••'", {"hunter2"}},
                   {"SET PASSWORD = PASSWORD('hunter2')", "SET PASSWORD = PASSWORD('•••')", {"hunter2"}},
                   {"CREATE USER u IDENTIFIED BY \"hunter2\"", "CREATE USER u IDENTIFIED BY \"•••\"", {"hunter2"}},
                   {"CREATE USER u IDENTIFIED BY /* c */ 'hunter2'", "CREATE USER u IDENTIFIED BY /* c */ '•••'",
                    {"hunter2"}},
                   {"ALTER USER u IDENTIFIED WITH mysql_native_password BY 'pw'",
                    "ALTER USER u IDENTIFIED WITH mysql_native_password BY '•••'",
                    {"pw"}},
                   {"CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('pw')",
                    "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('•••')",
                    {"pw"}},
                   {"CREATE USER u IDENTIFIED BY _utf8mb4'pw'", "CREATE USER u IDENTIFIED BY _utf8mb4'•••'", {"pw"}},
                   {"GRANT ALL ON *.* TO u IDENTIFIED BY 'a\\'b'", "GRANT ALL ON *.* TO u IDENTIFIED BY '•••'",
                    {"a\\'b"}},
                   {"CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='pw2'",
                    "CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='•••'",
                    {"pw2"}},
                   {"SELECT 1 /*! , 'x' */", "SELECT 1 /*! , 'x' */", {}},
                   // The current password given to be replaced is a password too.
                   {"ALTER USER u IDENTIFIED BY 'new1' REPLACE 'old1'", "ALTER USER u IDENTIFIED BY '•••' REPLACE '•••'",
                    {"new1", "old1"}},
                   {"SET PASSWORD FOR u = 'new1' REPLACE /* c */ 'old1' RETAIN CURRENT PASSWORD",
                    "SET PASSWORD FOR u = '•••' REPLACE /* c */ '•••' RETAIN CURRENT PASSWORD",
                    {"new1", "old1"}},
                   {"SELECT REPLACE('a', 'b', 'c')", "SELECT REPLACE('a', 'b', 'c')", {}},
                   {"SELECT AES_DECRYPT(col, 'k3y') FROM t", "SELECT AES_DECRYPT(col, '•••') FROM t", {"k3y"}},
               });
    // With ANSI_QUOTES a "…" is a name: a password in it is masked all the same.
    SQLTextRules ansi;
    ansi.ansiQuotes = true;
    checkTable(SQLFlavor::mysql,
               {{"CREATE USER u IDENTIFIED BY \"hunter2\"", "CREATE USER u IDENTIFIED BY \"•••\"", {"hunter2"}}}, ansi);
}

TEST(PasswordMask, SQLServer)
{
    checkTable(SQLFlavor::sqlserver,
               {
                   {"ALTER LOGIN sa WITH PASSWORD = N'hunter2'", "ALTER LOGIN sa WITH PASSWORD = N'•••'", {"hunter2"}},
                   {"ALTER LOGIN sa WITH PASSWORD = 'new1' OLD_PASSWORD = 'old1'",
                    "ALTER LOGIN sa WITH PASSWORD = '•••' OLD_PASSWORD = '•••'",
                    {"new1", "old1"}},
                   {"CREATE LOGIN [x] WITH PASSWORD = 'p' MUST_CHANGE, CHECK_POLICY = ON",
                    "CREATE LOGIN [x] WITH PASSWORD = '•••' MUST_CHANGE, CHECK_POLICY = ON",
                    {"p"}},
                   {"CREATE DATABASE SCOPED CREDENTIAL c WITH IDENTITY = 'SHARED ACCESS SIGNATURE', SECRET = 'sv=1&sig=x'",
                    "CREATE DATABASE SCOPED CREDENTIAL c WITH IDENTITY = 'SHARED ACCESS SIGNATURE', SECRET = '•••'",
                    {"sv=1&sig=x"}},
                   {"CREATE LOGIN x WITH PASSWORD = 0x0200ABCD HASHED", "CREATE LOGIN x WITH PASSWORD = 0x••• HASHED",
                    {"0200ABCD"}},
                   {"EXEC sp_addlogin 'app', N'pw1', 'db'\nSELECT 'a', 'b'",
                    "EXEC sp_addlogin 'app', N'•••', 'db'\nSELECT 'a', 'b'",
                    {"pw1"}},
                   {"EXEC sp_password @old = NULL, @new = 'pw2', @loginame = 'app'",
                    "EXEC sp_password @old = NULL, @new = '•••', @loginame = 'app'",
                    {"pw2"}},
                   {"EXEC sp_addlinkedsrvlogin @rmtsrvname = 'S', @rmtpassword = 'pw3'",
                    "EXEC sp_addlinkedsrvlogin @rmtsrvname = 'S', @rmtpassword = '•••'",
                    {"pw3"}},
               });
}

TEST(PasswordMask, DuckDBAndClickHouse)
{
    checkTable(SQLFlavor::postgresql,
               {
                   {"CREATE SECRET s (TYPE s3, KEY_ID 'AKIA', SECRET 'sec1', SESSION_TOKEN 'tok1')",
                    "CREATE SECRET s (TYPE s3, KEY_ID 'AKIA', SECRET '•••', SESSION_TOKEN '•••')",
                    {"sec1", "tok1"}},
                   {"CREATE SECRET (TYPE http, EXTRA_HTTP_HEADERS MAP {'Authorization': 'Bearer t1'})",
                    "CREATE SECRET (TYPE http, EXTRA_HTTP_HEADERS MAP {'Authorization': '•••'})",
                    {"Bearer t1"}},
                   {"COPY t FROM PROGRAM 'PGPASSWORD=pw1 psql -h db'", "COPY t FROM PROGRAM 'PGPASSWORD=••• psql -h db'",
                    {"pw1"}},
                   {"COPY t FROM PROGRAM 'export PGPASSWORD=\"p w\"; psql'",
                    "COPY t FROM PROGRAM 'export PGPASSWORD=•••; psql'",
                    {"\"p w\""}},
                   {"SELECT * FROM mysql('db:3306', 'app', 't', 'u', 'pw2')",
                    "SELECT * FROM mysql('db:3306', 'app', 't', 'u', '•••')",
                    {"pw2"}},
                   {"SELECT * FROM s3('https://b/f.csv', 'AKIA', 'sk1', 'CSV')",
                    "SELECT * FROM s3('https://b/f.csv', 'AKIA', '•••', 'CSV')",
                    {"sk1"}},
                   // The words alone, as names, stay.
                   {"SELECT secret, token FROM vault WHERE mysql = 1", "SELECT secret, token FROM vault WHERE mysql = 1",
                    {}},
               });
}

} // namespace
} // namespace pelmar
