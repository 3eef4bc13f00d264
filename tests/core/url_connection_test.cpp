// Connection URLs: one table of texts and what they parse to, problems, and render round trips.
#include <gtest/gtest.h>

#include "core/library/connection_url.h"
#include "core/paths/path_text.h"

// The expectation table leaves trailing fields to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelmar {

namespace {

using Kind = ConnectionURLProblem::Kind;

struct Expect {
    DatabaseEngine engine = DatabaseEngine::postgresql;
    std::string host;
    std::optional<std::int64_t> port;
    std::string username;
    std::optional<std::string> password;
    std::string database;
    std::optional<TLSMode> tls;
    std::optional<std::string> socketPath;
    std::optional<std::string> filePath;
    std::optional<std::string> authDatabase;
    TLSFiles tlsFiles;
};

} // namespace

TEST(ConnectionURL, ParseTable)
{
    using E = DatabaseEngine;
    struct Case {
        std::string text;
        Expect expect;
    };
    const Case cases[] = {
        {"postgres://alice:s3cret@db.example:5433/app?sslmode=require",
         {E::postgresql, "db.example", 5433, "alice", "s3cret", "app", TLSMode::required}},
        {"  DATABASE_URL = \"postgresql://u@h/d\"\n", {E::postgresql, "h", {}, "u", {}, "d"}},
        {"export_url='mysql://root@h:3306/x'", {E::mysql, "h", {}, "root", {}, "x"}},
        {"JDBC:mysql://h:3307/x", {E::mysql, "h", 3307, "", {}, "x"}},
        {"jdbc:postgresql://h/x?port=6432", {E::postgresql, "h", 6432, "", {}, "x"}},
        {"postgres://h:5432/x?port=6432", {E::postgresql, "h", 6432, "", {}, "x"}},
        {"postgres://h:6000/x?port=6432", {E::postgresql, "h", 6000, "", {}, "x"}},
        {"redis://h/2", {E::redis, "h", {}, "", {}, "2"}},
        {"redis://h", {E::redis, "h", {}, "", {}, "0"}},
        {"redis://h/x", {E::redis, "h", {}, "", {}, "0"}},
        {"redis://:pw@h/+07", {E::redis, "h", {}, "", "pw", "7"}},
        {"rediss://h", {E::redis, "h", {}, "", {}, "0", TLSMode::required}},
        {"valkey://h:6380", {E::redis, "h", 6380, "", {}, "0"}},
        {"postgres://[::1]:6432/db", {E::postgresql, "::1", 6432, "", {}, "db"}},
        {"postgres://[fe80::1%25eth0]/db", {E::postgresql, "fe80::1%25eth0", {}, "", {}, "db"}},
        {"postgres:///db?host=/var/run/postgresql",
         {E::postgresql, "127.0.0.1", {}, "", {}, "db", {}, "/var/run/postgresql"}},
        {"postgres://h/db?host=other", {E::postgresql, "h", {}, "", {}, "db"}},
        {"postgres:///db?host=other&user=bob&password=pw&dbname=ignored",
         {E::postgresql, "other", {}, "bob", "pw", "db"}},
        {"postgres://h?dbname=first&database=second", {E::postgresql, "h", {}, "", {}, "first"}},
        {"postgres://h?username=u&authToken=tok", {E::postgresql, "h", {}, "u", "tok"}},
        {"sqlite:///Users/me/data.db", {E::sqlite, "", {}, "", {}, "", {}, {}, "/Users/me/data.db"}},
        {"sqlite://localhost/tmp/x.db", {E::sqlite, "", {}, "", {}, "", {}, {}, "/tmp/x.db"}},
        {"sqlite://x.db?mode=ro", {E::sqlite, "", {}, "", {}, "", {}, {}, "/x.db"}},
        {"file:///a%20b+c.db", {E::sqlite, "", {}, "", {}, "", {}, {}, "/a b+c.db"}},
        {"duckdb://~/w.duckdb", {E::duckdb, "", {}, "", {}, "", {}, {}, "~/w.duckdb"}},
        {"mysql://us%40er:p%2Fw+x@h/d%20b+", {E::mysql, "h", {}, "us@er", "p/w+x", "d b+"}},
        {"mysql://u:p@ss@h/d", {E::mysql, "h", {}, "u", "p@ss", "d"}},
        {"mysql://u:@h", {E::mysql, "h", {}, "u", ""}},
        {"mysql://u:100%@h", {E::mysql, "h", {}, "u", "100%"}},
        {"mongodb://a:27017,b:27018/app?authSource=admin&tls=true",
         {E::mongodb, "a", {}, "", {}, "app", TLSMode::required, {}, {}, "admin"}},
        {"mongodb://h/?tlsAllowInvalidCertificates=true", {E::mongodb, "h", {}, "", {}, "", TLSMode::required}},
        {"mongodb://h/?tlsAllowInvalidCertificates=TRUE", {E::mongodb, "h"}},
        {"postgres://h?sslmode=verify-ca", {E::postgresql, "h", {}, "", {}, "", TLSMode::verifyFull}},
        {"postgres://h?sslmode=bogus&ssl=true", {E::postgresql, "h", {}, "", {}, "", TLSMode::required}},
        {"postgres://h?ssl=maybe&tls=no", {E::postgresql, "h", {}, "", {}, "", TLSMode::disabled}},
        {"mysql://h?useSSL=false", {E::mysql, "h", {}, "", {}, "", TLSMode::disabled}},
        {"mysql://h?ssl-mode=VERIFY_IDENTITY", {E::mysql, "h", {}, "", {}, "", TLSMode::verifyFull}},
        {"mysql://h?ssl=yes", {E::mysql, "h", {}, "", {}, "", TLSMode::required}},
        {"postgres://h?sslcert=c.pem&sslkey=k.pem&sslrootcert=ca.pem&sslca=other",
         {E::postgresql, "h", {}, "", {}, "", {}, {}, {}, {}, {"c.pem", "k.pem", "ca.pem"}}},
        {"mongodb://h?tlsCertificateKeyFile=both.pem&tlsCAFile=ca.pem",
         {E::mongodb, "h", {}, "", {}, "", {}, {}, {}, {}, {"both.pem", "both.pem", "ca.pem"}}},
        {"postgres://h:/db", {E::postgresql, "h", {}, "", {}, "db"}},
        {"postgres://h/db#frag?sslmode=require", {E::postgresql, "h", {}, "", {}, "db"}},
        {"postgres://h/db?&&=x&sslmode=&sslmode=require", {E::postgresql, "h", {}, "", {}, "db", TLSMode::required}},
        {"CockroachDB://root@h:26257/defaultdb", {E::cockroachdb, "h", {}, "root", {}, "defaultdb"}},
        {"ch://h:9000", {E::clickhouse, "h", 9000}},
        {"mssql://sa@h:1433", {E::sqlserver, "h", {}, "sa"}},
        {"sqlserver://sa@h/shop?encrypt=false", {E::sqlserver, "h", {}, "sa", {}, "shop", TLSMode::disabled}},
        {"mssql://h?Encrypt=True", {E::sqlserver, "h", {}, "", {}, "", TLSMode::required}},
        {"mssql://h?encrypt=no", {E::sqlserver, "h", {}, "", {}, "", TLSMode::disabled}},
    };
    for (const Case &c : cases) {
        auto url = ConnectionURL::parse(c.text);
        ASSERT_TRUE(url) << c.text << ": " << errorMessage(url.error());
        const Expect &e = c.expect;
        EXPECT_EQ(url->engine, e.engine) << c.text;
        EXPECT_EQ(url->host, e.host) << c.text;
        EXPECT_EQ(url->port, e.port) << c.text;
        EXPECT_EQ(url->username, e.username) << c.text;
        EXPECT_EQ(url->password, e.password) << c.text;
        EXPECT_EQ(url->database, e.database) << c.text;
        EXPECT_EQ(url->tls, e.tls) << c.text;
        EXPECT_EQ(url->socketPath, e.socketPath) << c.text;
        EXPECT_EQ(url->filePath, e.filePath) << c.text;
        EXPECT_EQ(url->authDatabase, e.authDatabase) << c.text;
        EXPECT_EQ(url->tlsFiles, e.tlsFiles) << c.text;
    }
}

TEST(ConnectionURL, Problems)
{
    struct Case {
        std::string text;
        ConnectionURLProblem problem;
        std::string message;
    };
    const Case cases[] = {
        {"foo://x", {Kind::unknownScheme, "foo"}, "Pelmar non conosce gli indirizzi «foo://»."},
        {"FOO://x", {Kind::unknownScheme, "foo"}, "Pelmar non conosce gli indirizzi «foo://»."},
        {"my db://x", {Kind::notAURL, ""}, ""},
        {"://x", {Kind::notAURL, ""}, ""},
        {"host=db port=5432 dbname=app",
         {Kind::notAURL, ""},
         "Non è l'indirizzo di un database (es. postgres://utente@host:5432/database)."},
        {"db.example:5432", {Kind::notAURL, ""}, ""},
        {"mongodb+srv://c.example/db",
         {Kind::srvUnsupported, ""},
         "Gli indirizzi mongodb+srv:// non sono ancora supportati: usa l'indirizzo con host e porta (mongodb://…)."},
        {"sqlserver://host:1433;databaseName=app",
         {Kind::badPort, "1433;databaseName=app"},
         "Porta non valida: dopo «:» va un numero da 1 a 65535."},
        {"postgres://h:0/x", {Kind::badPort, "0"}, ""},
        {"postgres://h:70000/x", {Kind::badPort, "70000"}, "Porta non valida: 70000."},
        // A password typed before its "@" reads as a port; the problem never quotes it.
        {"mysql://root:hunter2", {Kind::badPort, "hunter2"}, "Porta non valida: dopo «:» va un numero da 1 a 65535."},
        {"mysql://root:1234567890123", {Kind::badPort, "1234567890123"},
         "Porta non valida: dopo «:» va un numero da 1 a 65535."},
        // A raw "/", "?" or "#" in a password would end the address there; the problem never
        // quotes the text around it, which is part of the password.
        {"mysql://u:a/b@h/d",
         {Kind::userInfoNotEncoded, ""},
         "Il nome utente o la password contengono «/», «?» o «#» non codificati: scrivili come %2F, %3F e %23."},
        {"postgres://app:s3cr/et@db.example:5432/billing", {Kind::userInfoNotEncoded, ""}, ""},
        {"postgres://app:s3cr?et@db.example/billing", {Kind::userInfoNotEncoded, ""}, ""},
        {"postgres://app:s3cr#et@db.example/billing", {Kind::userInfoNotEncoded, ""}, ""},
        {"postgres://h:65536/x", {Kind::badPort, "65536"}, ""},
        {"postgres://h:-5/x", {Kind::badPort, "-5"}, ""},
        {"postgres://h:abc/x", {Kind::badPort, "abc"}, ""},
        {"postgres://h:99999999999999999999/x", {Kind::badPort, "99999999999999999999"}, ""},
        {"postgres://h/x?port=70000", {Kind::badPort, "70000"}, ""},
    };
    for (const Case &c : cases) {
        auto url = ConnectionURL::parse(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_EQ(url.error(), c.problem) << c.text;
        if (!c.message.empty()) {
            EXPECT_EQ(errorMessage(url.error()), c.message);
        }
    }
    EXPECT_EQ(ConnectionURL::parse("postgres://h:+6000/x")->port, 6000);

    // Control characters once decoded: the name that reaches a socket would not be the one shown.
    const std::pair<std::string, std::string> controls[] = {
        {"postgres://127.0.0.1%00.bank.example/db", "host"},
        {"postgres://u%0Ax@h/db", "utente"},
        {"postgres://h/db%00x", "database"},
        {"postgres://h/db?dbname=x&user=%1B", "utente"},
        {"postgres://h/db?host=/run%00/x", "socket"},
        {"mongodb://h/db?authSource=a%0D", "database di autenticazione"},
        {"postgres://h/db?sslrootcert=/ca%00.pem", "autorità di certificazione"},
        {"sqlite:///data/a%00.db", "file"},
        {"postgres://h%E2%80%A8x/db", "host"},
    };
    for (const auto &[text, field] : controls) {
        auto url = ConnectionURL::parse(text);
        ASSERT_FALSE(url) << text;
        EXPECT_EQ(url.error(), (ConnectionURLProblem{Kind::controlCharacter, field})) << text;
        EXPECT_EQ(errorMessage(url.error()),
                  "L'indirizzo contiene caratteri di controllo nel campo «" + field + "» e non viene usato.");
    }
}

// The password of an address is found wherever an unencoded character would end it, and only
// there: an "@" in an option's value is not a user part.
TEST(ConnectionURL, PasswordMasking)
{
    const std::pair<std::string, std::string> cases[] = {
        {"postgres://app:s3cret@db.example/billing", "postgres://app:••••••@db.example/billing"},
        {"postgres://app:s3cr/et@db.example:5432/billing", "postgres://app:••••••@db.example:5432/billing"},
        {"postgres://app:s3cr?et@db.example/billing", "postgres://app:••••••@db.example/billing"},
        {"mysql://u:p@ss@h/d", "mysql://u:••••••@h/d"},
        {"pelmar://connect?url=postgres://u:pw/x@h/db", "pelmar://connect?url=postgres://u:••••••@h/db"},
        {"postgres://app@db.example/billing", "postgres://app@db.example/billing"},
        {"postgres://db.example:5432/billing?user=a@b", "postgres://db.example:5432/billing?user=a@b"},
        {"postgres://db.example/billing", "postgres://db.example/billing"},
        {"not a url", "not a url"},
        // A password still being typed, before its "@": secret up to the end of the text; a port
        // of digits, a list of hosts, an IPv6 address and a user without password stay.
        {"mysql://root:hunter2", "mysql://root:••••••"},
        {"mysql://root:p", "mysql://root:••••••"},
        {"mysql://root:", "mysql://root:"},
        {"postgres://a@b:XK", "postgres://a@b:••••••"},
        {"postgres://app@db.example:5432/x", "postgres://app@db.example:5432/x"},
        {"postgres://app@[::1]:5432/x", "postgres://app@[::1]:5432/x"},
        {"mysql://root:pa/ss?x#y", "mysql://root:••••••"},
        {"mysql://root:pw/x?a=b@c", "mysql://root:••••••"},
        {"postgres://db.example:5432", "postgres://db.example:5432"},
        {"postgres://h1:5432,h2:5433/db", "postgres://h1:5432,h2:5433/db"},
        {"postgres://[::1]:5432/db", "postgres://[::1]:5432/db"},
        {"postgres://app@db.example/billing?sslmode=disable", "postgres://app@db.example/billing?sslmode=disable"},
        // Options that carry a secret, in any case and encoding of their name, wherever they stand.
        {"postgres://app@h/db?password=s3cret", "postgres://app@h/db?password=••••••"},
        {"postgres://h/db?sslmode=disable&PassWord=s3&user=a#frag", "postgres://h/db?sslmode=disable&PassWord=••••••&user=a#frag"},
        {"postgres://h/db?pass%77ord=s3", "postgres://h/db?pass%77ord=••••••"},
        {"snowflake://u@acct/db?authtoken=tok&warehouse=w", "snowflake://u@acct/db?authtoken=••••••&warehouse=w"},
        {"postgres://u:pw@h/db?password=two", "postgres://u:••••••@h/db?password=••••••"},
        {"postgres://h/db?password=", "postgres://h/db?password="},
        {"postgres://h/db?sslpassword=k&sslmode=require", "postgres://h/db?sslpassword=••••••&sslmode=require"},
        {"mongodb://h/db?tlsCertificateKeyFilePassword=k", "mongodb://h/db?tlsCertificateKeyFilePassword=••••••"},
        {"bigquery://p/d?client_secret=c&token=t", "bigquery://p/d?client_secret=••••••&token=••••••"},
        {"sqlserver://h/db?PWD=p&user=u", "sqlserver://h/db?PWD=••••••&user=u"},
        {"postgres://h/db?tokens_seen=2&pwdx=1", "postgres://h/db?tokens_seen=2&pwdx=1"},
        // A later "://" does not hide the address before it: an option's value, a second address.
        {"postgres://u:pw@h/db?authenticator=https://okta.example",
         "postgres://u:••••••@h/db?authenticator=https://okta.example"},
        {"snowflake://u:pw@acct/db?authenticator=https://x.okta.com&warehouse=w",
         "snowflake://u:••••••@acct/db?authenticator=https://x.okta.com&warehouse=w"},
        {"postgres://u:pw@h/db?authenticator=https://a:b@okta&password=z",
         "postgres://u:••••••@h/db?authenticator=https://a:••••••@okta&password=••••••"},
        {"DATABASE_URL=postgres://u:pw@h/d?next=ftp://z", "DATABASE_URL=postgres://u:••••••@h/d?next=ftp://z"},
        {"postgres://a:b1@h/db postgres://c:d2@h2/db", "postgres://a:••••••@h2/db"},
        {"mysql://root:p://q@h/db", "mysql://root:••••••@h/db"},
        {"mysql://root:p://q", "mysql://root:••••••"},
        {"pelmar://connect?url=postgres://u:pw@h/db&password=z", "pelmar://connect?url=postgres://u:••••••@h/db&password=••••••"},
    };
    for (const auto &[text, masked] : cases)
        EXPECT_EQ(ConnectionURL::masked(text), masked) << text;
}

// What parse() takes for the password is always among the secrets the masking hides: both read
// the address from its first "://".
TEST(ConnectionURL, ThePasswordParseReadsIsMasked)
{
    const std::pair<const char *, const char *> cases[] = {
        {"postgres://u:pw1@h/db?authenticator=https://okta.example", "pw1"},
        {"postgres://u:pw2@h/db?authenticator=https://a:b@okta", "pw2"},
        {"jdbc:postgresql://u:pw3@h/db?x=https://y", "pw3"},
        {"DATABASE_URL='mysql://u:pw4@h/d?next=ftp://z'", "pw4"},
        {"mysql://u:p%3A%2F%2Fw@h/d", "p://w"},
        {"sqlserver://sa:pw5@127.0.0.1:1433/master", "pw5"},
    };
    for (const auto &[text, password] : cases) {
        auto url = ConnectionURL::parse(text);
        ASSERT_TRUE(url) << text << ": " << errorMessage(url.error());
        EXPECT_EQ(url->password, password) << text;
        const std::string masked = ConnectionURL::masked(text);
        EXPECT_EQ(masked.find(url->password->substr(0, 3)), std::string::npos) << masked;
    }
}

TEST(ConnectionURL, DetectEngine)
{
    const std::pair<const char *, bool> cases[] = {
        {"postgres://h", true},      {"jdbc:mysql://h", true}, {"JDBC:SQLSERVER://h", true},
        {"mongodb+srv://h", true},   {"foo://h", false},       {" postgres://h", false},
        {"URL=postgres://h", false}, {"postgres:h", false},    {"", false},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(ConnectionURL::detectEngine(text), expected) << text;
}

TEST(ConnectionURL, ApplyCopiesAddressFieldsButNeverThePassword)
{
    ConnectionProfile profile;
    profile.name = "mine";
    profile.port = 1;
    profile.socketPath = "/old";
    profile.tls = TLSMode::disabled;
    profile.authDatabase = "kept";
    profile.environment = ConnectionEnvironment::production;
    ConnectionURL::parse("mongodb://u:pw@:27017/app?sslcert=c")->apply(profile);
    EXPECT_EQ(profile.engine, DatabaseEngine::mongodb);
    EXPECT_EQ(profile.host, "127.0.0.1");
    EXPECT_FALSE(profile.port);
    EXPECT_FALSE(profile.socketPath);
    EXPECT_EQ(profile.username, "u");
    EXPECT_EQ(profile.database, "app");
    EXPECT_EQ(profile.tls, TLSMode::disabled);
    EXPECT_EQ(profile.authDatabase, "kept");
    EXPECT_EQ(profile.tlsCertificatePath, "c");
    EXPECT_FALSE(profile.tlsKeyPath);
    EXPECT_EQ(profile.name, "mine");
    EXPECT_EQ(profile.environment, ConnectionEnvironment::production);

    ConnectionProfile file;
    file.host = "unchanged";
    ConnectionURL::parse("duckdb://~/w.duckdb")->apply(file);
    EXPECT_EQ(file.engine, DatabaseEngine::duckdb);
    EXPECT_EQ(file.filePath, homeFolder() + "/w.duckdb");
    EXPECT_EQ(file.host, "unchanged");
}

TEST(ConnectionURL, RenderTableAndRoundTripForEveryEngine)
{
    ConnectionProfile pg;
    pg.engine = DatabaseEngine::postgresql;
    pg.host = "db";
    pg.username = "al ice";
    pg.database = "app/x";
    pg.socketPath = "/run/pg&x";
    pg.tls = TLSMode::verifyFull;
    EXPECT_EQ(ConnectionURL::string(pg), "postgresql://al%20ice@db/app%2Fx?host=/run/pg%26x&sslmode=verify-full");
    EXPECT_EQ(ConnectionURL::string(pg, std::string("p+w:@/")),
              "postgresql://al%20ice:p+w%3A%40%2F@db/app%2Fx?host=/run/pg%26x&sslmode=verify-full");
    pg.username.clear();
    pg.host = "::1";
    pg.port = 5432;
    pg.tls = TLSMode::preferred;
    pg.socketPath.reset();
    pg.database.clear();
    EXPECT_EQ(ConnectionURL::string(pg), "postgresql://[::1]:5432");
    EXPECT_EQ(ConnectionURL::string(pg, std::string("pw")), "postgresql://:pw@[::1]:5432");
    ConnectionProfile file;
    file.engine = DatabaseEngine::sqlite;
    file.filePath = "/data/my db?#.sqlite";
    EXPECT_EQ(ConnectionURL::string(file), "sqlite:///data/my%20db%3F%23.sqlite");
    EXPECT_EQ(ConnectionURL::parse(ConnectionURL::string(file))->filePath, file.filePath);

    // Hosts with the characters that end or split the address part come back as they were.
    const std::pair<std::string, std::string> hosts[] = {
        {"h@evil", "postgresql://h%40evil/db"},
        {"h/evil", "postgresql://h%2Fevil/db"},
        {"h?evil", "postgresql://h%3Fevil/db"},
        {"h#evil", "postgresql://h%23evil/db"},
        {"h%40", "postgresql://h%2540/db"},
        {"a,b", "postgresql://a%2Cb/db"},
        {"fe80::1%eth0", "postgresql://[fe80::1%eth0]/db"},
        {"h:1]", "postgresql://h%3A1%5D/db"},
        {"a:b@c", "postgresql://a%3Ab%40c/db"},
    };
    for (const auto &[host, rendered] : hosts) {
        ConnectionProfile profile;
        profile.host = host;
        profile.database = "db";
        EXPECT_EQ(ConnectionURL::string(profile), rendered);
        auto url = ConnectionURL::parse(rendered);
        ASSERT_TRUE(url) << rendered;
        EXPECT_EQ(url->host, host);
        EXPECT_EQ(url->username, "");
        EXPECT_EQ(url->database, "db");
    }
    EXPECT_EQ(ConnectionURL::parse("postgres://h%40evil/db")->host, "h@evil");

    for (DatabaseEngine engine : allDatabaseEngines) {
        for (TLSMode mode : allTLSModes) {
            for (std::optional<std::int64_t> port :
                 {std::optional<std::int64_t>(), std::optional<std::int64_t>(4321),
                  defaultPort(engine) ? std::optional<std::int64_t>(*defaultPort(engine))
                                      : std::optional<std::int64_t>()}) {
                ConnectionProfile profile;
                profile.engine = engine;
                profile.host = "";
                profile.port = port;
                profile.username = "us@r+";
                profile.database = engine == DatabaseEngine::redis ? "3" : "d b";
                profile.tls = mode;
                profile.authDatabase = "admin";
                profile.filePath = "/tmp/f+ile.db";
                const std::string text = ConnectionURL::string(profile, std::string("p@ss w+rd"));
                auto url = ConnectionURL::parse(text);
                ASSERT_TRUE(url) << text;
                EXPECT_EQ(url->engine, engine) << text;
                if (engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb) {
                    EXPECT_EQ(url->filePath, profile.filePath) << text;
                    continue;
                }
                EXPECT_EQ(url->host, "127.0.0.1") << text;
                EXPECT_EQ(url->username, profile.username) << text;
                EXPECT_EQ(url->password, "p@ss w+rd") << text;
                EXPECT_EQ(url->database, profile.database) << text;
                EXPECT_EQ(url->port, port == defaultPort(engine) ? std::nullopt : port) << text;
                std::optional<TLSMode> tls;
                const bool strong = mode == TLSMode::required || mode == TLSMode::verifyFull;
                if (engine == DatabaseEngine::postgresql || engine == DatabaseEngine::mysql ||
                    engine == DatabaseEngine::mariadb)
                    tls = mode == TLSMode::preferred ? std::nullopt : std::optional<TLSMode>(mode);
                else if (engine == DatabaseEngine::mongodb || engine == DatabaseEngine::redis)
                    tls = strong ? std::optional<TLSMode>(TLSMode::required) : std::nullopt;
                else if (engine == DatabaseEngine::sqlserver)
                    tls = strong                      ? std::optional<TLSMode>(TLSMode::required)
                          : mode == TLSMode::disabled ? std::optional<TLSMode>(TLSMode::disabled)
                                                      : std::nullopt;
                EXPECT_EQ(url->tls, tls) << text;
                EXPECT_EQ(url->authDatabase,
                          engine == DatabaseEngine::mongodb ? std::optional<std::string>("admin") : std::nullopt)
                    << text;
            }
        }
    }
}

} // namespace pelmar
