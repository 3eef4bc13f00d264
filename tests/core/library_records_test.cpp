// Library records: JSON decoding tables, round trips, titles and derived values.
#include <gtest/gtest.h>

#include "core/library/library_snapshot.h"
#include "core/paths/path_text.h"

namespace pelmar {

namespace {

const char *const kID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

Json parsed(const std::string &text)
{
    auto json = parseJSON(text);
    EXPECT_TRUE(json) << text;
    return json ? *json : Json();
}

ConnectionProfile decodedProfile(const std::string &fields)
{
    auto profile = ConnectionProfile::fromJson(parsed("{\"id\":\"" + std::string(kID) + "\"" + fields + "}"));
    EXPECT_TRUE(profile) << fields << ": " << (profile ? "" : errorMessage(profile.error()));
    return profile ? *profile : ConnectionProfile{};
}

} // namespace

TEST(ConnectionProfile, MinimalObjectTakesTheDefaults)
{
    const Timestamp before = Timestamp::now();
    const ConnectionProfile profile = decodedProfile(R"(,"engine":"mysql")");
    EXPECT_EQ(profile.id.text(), kID);
    EXPECT_EQ(profile.engine, DatabaseEngine::mysql);
    EXPECT_EQ(profile.name, "");
    EXPECT_EQ(profile.host, "127.0.0.1");
    EXPECT_EQ(profile.username, "root");
    EXPECT_EQ(profile.database, "");
    EXPECT_EQ(profile.tls, TLSMode::preferred);
    EXPECT_EQ(profile.environment, ConnectionEnvironment::development);
    EXPECT_TRUE(profile.savesPassword);
    EXPECT_FALSE(profile.isFavorite || profile.isReadOnly || profile.isMonitored);
    EXPECT_GE(profile.createdAt, before.wholeSeconds());
    EXPECT_LE(profile.createdAt, Timestamp::now());
    EXPECT_FALSE(profile.port || profile.socketPath || profile.filePath || profile.sshHostID || profile.color ||
                 profile.icon || profile.groupID || profile.lastConnectedAt || profile.keepsHistory ||
                 profile.fileAccessID || profile.syncsWithICloud || profile.tlsCertificatePath || profile.tlsKeyPath ||
                 profile.tlsCAPath);
    EXPECT_EQ(profile.effectivePort(), 3306);
}

TEST(ConnectionProfile, DecodeTable)
{
    struct Case {
        std::string json;
        std::optional<JsonError::Kind> failure; // absent: decodes
        std::string failingKey;
        std::function<void(const ConnectionProfile &)> check;
    };
    const std::string id = std::string("\"id\":\"") + kID + "\"";
    const Case cases[] = {
        {"{" + id + "}", JsonError::Kind::missingKey, "engine", {}},
        {"{" + id + ",\"engine\":\"MySQL\"}", JsonError::Kind::invalidValue, "engine", {}},
        {"{" + id + ",\"engine\":null}", JsonError::Kind::nullValue, "engine", {}},
        {"{\"engine\":\"mysql\"}", JsonError::Kind::missingKey, "id", {}},
        {"{\"engine\":\"mysql\",\"id\":\"x\"}", JsonError::Kind::invalidValue, "id", {}},
        // engine is read before id: both wrong reports engine.
        {"{\"engine\":7}", JsonError::Kind::wrongType, "engine", {}},
        {"{" + id + ",\"engine\":\"mysql\",\"tls\":\"verify-full\"}", JsonError::Kind::invalidValue, "tls", {}},
        {"{" + id + ",\"engine\":\"mysql\",\"port\":\"3307\"}", JsonError::Kind::wrongType, "port", {}},
        {"{" + id + ",\"engine\":\"mysql\",\"isFavorite\":1}", JsonError::Kind::wrongType, "isFavorite", {}},
        {"{" + id + ",\"engine\":\"mysql\",\"environment\":1}", JsonError::Kind::wrongType, "environment", {}},
        {"{" + id + ",\"engine\":\"mysql\",\"createdAt\":\"yesterday\"}",
         JsonError::Kind::invalidValue,
         "createdAt",
         {}},
        {"{" + id + ",\"engine\":\"mysql\",\"tlsCAPath\":false}", JsonError::Kind::wrongType, "tlsCAPath", {}},
        {"[]", JsonError::Kind::notAnObject, "", {}},
        {"{" + id + ",\"engine\":\"mysql\",\"environment\":\"staging\"}", std::nullopt, "",
         [](const ConnectionProfile &p) { EXPECT_EQ(p.environment, ConnectionEnvironment::development); }},
        {"{" + id + ",\"engine\":\"mysql\",\"environment\":\"production\"}", std::nullopt, "",
         [](const ConnectionProfile &p) { EXPECT_EQ(p.environment, ConnectionEnvironment::production); }},
        {"{" + id + ",\"engine\":\"mysql\",\"port\":null,\"name\":null,\"host\":null,\"unknown\":[1]}", std::nullopt,
         "",
         [](const ConnectionProfile &p) {
             EXPECT_FALSE(p.port);
             EXPECT_EQ(p.effectivePort(), 3306);
             EXPECT_EQ(p.host, "127.0.0.1");
         }},
        {"{" + id + ",\"engine\":\"postgresql\",\"username\":\"\"}", std::nullopt, "",
         [](const ConnectionProfile &p) { EXPECT_EQ(p.username, ""); }},
        {"{" + id + ",\"engine\":\"postgresql\",\"username\":null}", std::nullopt, "",
         [](const ConnectionProfile &p) { EXPECT_EQ(p.username, "postgres"); }},
        {"{" + id + ",\"engine\":\"sqlite\"}", std::nullopt, "",
         [](const ConnectionProfile &p) { EXPECT_EQ(p.username, ""); }},
        {"{" + id + ",\"engine\":\"redis\",\"createdAt\":\"2024-01-02T03:04:05Z\",\"keepsHistory\":false}",
         std::nullopt, "",
         [](const ConnectionProfile &p) {
             EXPECT_EQ(p.createdAt.iso8601(), "2024-01-02T03:04:05Z");
             EXPECT_EQ(p.keepsHistory, false);
             EXPECT_FALSE(p.effectiveKeepsHistory());
         }},
    };
    for (const Case &c : cases) {
        auto result = ConnectionProfile::fromJson(parsed(c.json));
        ASSERT_EQ(result.hasValue(), !c.failure.has_value()) << c.json;
        if (c.failure) {
            EXPECT_EQ(result.error().kind, *c.failure) << c.json;
            EXPECT_EQ(result.error().key, c.failingKey) << c.json;
        } else if (c.check) {
            c.check(*result);
        }
    }
}

TEST(ConnectionProfile, EncodingWritesOptionalsOnlyWhenPresentAndRoundTrips)
{
    ConnectionProfile profile = decodedProfile(R"(,"engine":"postgresql","createdAt":"2024-01-02T03:04:05Z")");
    Json json = profile.toJson();
    EXPECT_FALSE(json.contains("keepsHistory"));
    EXPECT_FALSE(json.contains("port"));
    EXPECT_TRUE(json.contains("notes"));
    EXPECT_EQ(json["isFavorite"], false);
    EXPECT_EQ(json["id"], kID);
    EXPECT_TRUE(ConnectionProfile::fromJson(json)->effectiveKeepsHistory());
    profile.setEffectiveKeepsHistory(true);
    EXPECT_EQ(profile.toJson()["keepsHistory"], true);

    ConnectionProfile full = profile;
    full.port = 6543;
    full.socketPath = "/run/pg.sock";
    full.filePath = "/x.db";
    full.sshHostID = Uuid::random();
    full.color = "red";
    full.icon = "a.png";
    full.groupID = Uuid::random();
    full.lastConnectedAt = Timestamp::fromUnixSeconds(1700000000);
    full.fileAccessID = Uuid::random();
    full.syncsWithICloud = false;
    full.tlsCertificatePath = "c";
    full.tlsKeyPath = "k";
    full.tlsCAPath = "a";
    full.environment = ConnectionEnvironment::production;
    full.tls = TLSMode::verifyFull;
    full.notes = "n\u00e8";
    for (const ConnectionProfile &record : {profile, full}) {
        auto back = ConnectionProfile::fromJson(*parseJSON(prettyJSON(record.toJson())));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, record);
        EXPECT_EQ(std::hash<ConnectionProfile>{}(*back), std::hash<ConnectionProfile>{}(record));
    }
    ConnectionProfile other = full;
    other.notes += " ";
    EXPECT_NE(other, full);
}

TEST(ConnectionProfile, DerivedValues)
{
    const std::string home = homeFolder();
    struct Case {
        std::string fields;
        std::string displayName;
        std::string addressText;
        bool onThisMac;
        bool external;
    };
    const Case cases[] = {
        {R"(,"engine":"sqlite","name":"  ","filePath":"/data/app.db")", "app.db", "/data/app.db", true, false},
        {R"(,"engine":"duckdb","filePath":")" + home + R"(/w/x.duckdb")", "x.duckdb", "~/w/x.duckdb", true, false},
        {R"(,"engine":"postgresql","name":" a ","host":"dbhost","username":"alice","database":"app")", " a ",
         "alice@dbhost:5432/app", false, true},
        {R"(,"engine":"postgresql","host":"LOCALHOST","username":"")", "LOCALHOST", "LOCALHOST:5432", true, false},
        {R"(,"engine":"postgresql","host":" localhost","username":"")", " localhost", " localhost:5432", false, true},
        {R"(,"engine":"postgresql","host":"","username":"","sshHostID":")" + std::string(kID) + "\"", "PostgreSQL",
         ":5432", false, false},
        {R"(,"engine":"postgresql","host":"")", "PostgreSQL", "postgres@:5432", true, false},
        {R"(,"engine":"redis","host":"cache","database":"2")", "cache", "cache:6379 · db2", false, true},
        {R"(,"engine":"redis","host":"cache","database":"x")", "cache", "cache:6379 · db0", false, true},
        {R"(,"engine":"redis","host":"cache","database":"-3","port":7000)", "cache", "cache:7000 · db-3", false, true},
        {R"(,"engine":"redis","host":"cache","database":"+-3")", "cache", "cache:6379 · db0", false, true},
        {R"(,"engine":"redis","host":"cache","database":"+4")", "cache", "cache:6379 · db4", false, true},
        {R"(,"engine":"mysql","host":"h","socketPath":"/run/mysqld/mysql.sock","database":"shop")", "h",
         "root@mysql.sock/shop", true, false},
        {R"(,"engine":"d1","host":"acct","database":"")", "acct", "acct · ", false, true},
        {R"(,"engine":"bigquery","host":"proj","database":"set")", "proj", "proj.set", false, true},
        {R"(,"engine":"bigquery","host":"","database":"")", "BigQuery", "", false, true},
        {R"(,"engine":"snowflake","host":"localhost","username":"u")", "localhost", "u@localhost", false, true},
        {R"(,"engine":"libsql","host":"libsql://db.turso.io")", "libsql://db.turso.io", "libsql://db.turso.io", false,
         true},
    };
    for (const Case &c : cases) {
        const ConnectionProfile profile = decodedProfile(c.fields);
        EXPECT_EQ(profile.displayName(), c.displayName) << c.fields;
        EXPECT_EQ(profile.addressText(), c.addressText) << c.fields;
        EXPECT_EQ(profile.isOnThisMac(), c.onThisMac) << c.fields;
        EXPECT_EQ(profile.isExternal(), c.external) << c.fields;
        EXPECT_EQ(profile.effectiveSyncsWithICloud(), !c.onThisMac) << c.fields;
    }
}

TEST(ConnectionProfile, TLSFilesAndSharingCopy)
{
    ConnectionProfile profile = decodedProfile(R"(,"engine":"postgresql","tlsCAPath":"~/ca.pem","tlsKeyPath":" \t")");
    const auto files = profile.tlsFiles();
    ASSERT_TRUE(files);
    EXPECT_FALSE(files->certificate);
    EXPECT_FALSE(files->key);
    EXPECT_EQ(files->ca, homeFolder() + "/ca.pem");
    profile.tlsCAPath = "";
    EXPECT_FALSE(profile.tlsFiles());

    profile.icon = "i.png";
    profile.groupID = Uuid::random();
    profile.lastConnectedAt = Timestamp::now();
    profile.syncsWithICloud = true;
    profile.isFavorite = profile.isMonitored = profile.isReadOnly = true;
    const ConnectionProfile shared = profile.forSharing();
    EXPECT_FALSE(shared.icon || shared.groupID || shared.lastConnectedAt || shared.syncsWithICloud);
    EXPECT_FALSE(shared.isFavorite || shared.isMonitored);
    EXPECT_TRUE(shared.isReadOnly);
    EXPECT_EQ(shared.id, profile.id);
}

TEST(SSHHostProfile, DecodeTableAndRoundTrip)
{
    const std::string id = std::string("\"id\":\"") + kID + "\"";
    struct Case {
        std::string json;
        bool decodes;
        std::string failingKey;
    };
    const Case cases[] = {
        {"{" + id + "}", true, ""},
        {"{" + id + ",\"hostname\":null,\"environment\":\"prod\",\"extra\":1}", true, ""},
        {"{}", false, "id"},
        {"{" + id + ",\"port\":\"22\"}", false, "port"},
        {"{" + id + ",\"fileAccesses\":{}}", false, "fileAccesses"},
        {"{" + id + ",\"fileAccesses\":[{\"id\":\"" + kID + "\",\"username\":\"u\"}]}", false, "fileAccesses[0].name"},
        {"{" + id + ",\"fileAccesses\":[{\"id\":\"" + kID + "\",\"name\":\"n\",\"username\":null}]}", false,
         "fileAccesses[0].username"},
        {"{" + id + ",\"fileAccesses\":[{\"id\":\"" + kID + "\",\"name\":\"n\",\"username\":\"u\"}]}", true, ""},
    };
    for (const Case &c : cases) {
        auto host = SSHHostProfile::fromJson(parsed(c.json));
        ASSERT_EQ(host.hasValue(), c.decodes) << c.json;
        if (!c.decodes) {
            EXPECT_EQ(host.error().key, c.failingKey) << c.json;
        }
    }

    auto minimal = SSHHostProfile::fromJson(parsed("{" + id + "}"));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->hostname.empty() && minimal->username.empty() && minimal->name.empty());
    EXPECT_TRUE(minimal->savesPassword);
    EXPECT_TRUE(minimal->fileAccesses.empty());
    EXPECT_EQ(minimal->environment, ConnectionEnvironment::development);
    EXPECT_TRUE(minimal->toJson().contains("fileAccesses"));

    SSHHostProfile host = *minimal;
    host.createdAt = Timestamp::fromUnixSeconds(1700000000);
    host.name = "web";
    host.port = 2222;
    host.jumpHost = "bastion";
    host.environment = ConnectionEnvironment::production;
    host.fileAccesses.push_back({Uuid::random(), "deploy", "www", "~/.ssh/id", "/var/www"});
    EXPECT_EQ(SSHHostProfile::fromJson(host.toJson()).value(), host);

    // A login view keeps the login's id and joined name, and loses fileLogin when stored.
    const SSHHostProfile view = host.forFileAccess(host.fileAccesses[0]);
    EXPECT_EQ(view.id, host.fileAccesses[0].id);
    EXPECT_EQ(view.name, "web — deploy");
    ASSERT_TRUE(view.fileLogin);
    EXPECT_NE(view, host.forFileAccess(std::nullopt));
    auto stored = SSHHostProfile::fromJson(view.toJson());
    EXPECT_FALSE(stored->fileLogin);
    EXPECT_EQ(stored->id, view.id);
    EXPECT_EQ(stored->name, "web — deploy");

    SSHFileAccess blank = host.fileAccesses[0];
    blank.username = "  ";
    EXPECT_EQ(host.forFileAccess(blank), host);
    EXPECT_EQ(host.fileAccess(host.fileAccesses[0].id), host.fileAccesses[0]);
    EXPECT_FALSE(host.fileAccess(std::nullopt));
    EXPECT_FALSE(host.fileAccess(Uuid::random()));
}

TEST(SSHHostProfile, TitlesAndSubtitles)
{
    struct Case {
        std::string name;
        std::optional<std::string> alias;
        std::string hostname, username;
        std::optional<std::int64_t> port;
        std::string displayName, subtitle;
    };
    const Case cases[] = {
        {"Web", std::nullopt, "h", "u", 22, "Web", "u@h"},
        {" \t", "prod", "h", "u", 2222, "prod", "prod (da ~/.ssh/config)"},
        {"", "", "h", "", 2222, "h", "h:2222"},
        {"", std::nullopt, "", "", std::nullopt, "", ""},
    };
    for (const Case &c : cases) {
        SSHHostProfile host;
        host.name = c.name;
        host.configAlias = c.alias;
        host.hostname = c.hostname;
        host.username = c.username;
        host.port = c.port;
        EXPECT_EQ(host.displayName(), c.displayName) << c.hostname;
        EXPECT_EQ(host.subtitle(), c.subtitle) << c.hostname;
    }

    struct AccessCase {
        std::string name, username;
        std::optional<std::string> folder;
        std::string displayName;
    };
    const AccessCase accessCases[] = {
        {"Deploy", "www", "/srv", "Deploy"},
        {" ", "www", "/srv", "www"},
        {" ", "", "/var/www/", "www"},
        {"", "", "/", "/"},
        {"", "", "", ""},
        {"", "", std::nullopt, "Account SSH"},
    };
    for (const AccessCase &c : accessCases)
        EXPECT_EQ((SSHFileAccess{Uuid(), c.name, c.username, std::nullopt, c.folder}.displayName()), c.displayName);
}

TEST(SSHFileAccess, TrimmedAsItIsStored)
{
    const struct {
        SSHFileAccess access;
        SSHFileAccess stored;
    } cases[] = {
        // Spaces and tabs go, line breaks stay; the key stays as chosen while there is a user.
        {{Uuid(), " Sito\t", "\twww ", " ~/.ssh/k", " /srv "}, {Uuid(), "Sito", "www", " ~/.ssh/k", "/srv"}},
        {{Uuid(), "a\n", "www", std::nullopt, std::nullopt}, {Uuid(), "a\n", "www", std::nullopt, std::nullopt}},
        // Without a user of its own the access has no key; a blank folder is no folder.
        {{Uuid(), "", " \t", "~/.ssh/k", " \t "}, {Uuid(), "", "", std::nullopt, std::nullopt}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.access.trimmed(), c.stored) << c.access.name;
}

TEST(SSHKeyReference, TellsAgentLinesFromPaths)
{
    const std::string home = homeFolder();
    struct Case {
        std::string text;
        bool publicKeyLine;
        std::string displayName;
    };
    const Case cases[] = {
        {"ssh-ed25519 AAAAC3Nza me@laptop work", true, "me@laptop work · agente"},
        {"ssh-ed25519 AAAAC3Nza", true, "ssh-ed25519 · agente"},
        {"  ecdsa-sha2-nistp256 AAAA  c", true, "c · agente"},
        {"sk-ssh-ed25519@openssh.com AAAA", true, "sk-ssh-ed25519@openssh.com · agente"},
        {"ssh-ed25519", false, "ssh-ed25519"},
        {home + "/.ssh/id_ed25519", false, "~/.ssh/id_ed25519"},
        {"/keys/ssh-x with space", false, "/keys/ssh-x with space"},
        {"ssh-keys/my key", true, "ssh-keys/my · agente"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SSHKeyReference::isPublicKeyLine(c.text), c.publicKeyLine) << c.text;
        EXPECT_EQ(SSHKeyReference::displayName(c.text), c.displayName) << c.text;
    }
}

TEST(LibrarySnapshot, DecodesWholeOrFailsWhole)
{
    auto empty = LibrarySnapshot::fromJson(parsed("{}"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, LibrarySnapshot{});
    const Json written = empty->toJson();
    for (const char *key : {"version", "connections", "hosts", "groups"})
        EXPECT_TRUE(written.contains(key)) << key;

    const std::string good = std::string(R"({"id":")") + kID + R"(","engine":"mysql"})";
    const std::string bad = std::string(R"({"id":")") + kID + R"(","engine":"oracle"})";
    auto failing = LibrarySnapshot::fromJson(parsed("{\"version\":7,\"connections\":[" + good + "," + bad + "]}"));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().key, "connections[1].engine");
    EXPECT_FALSE(LibrarySnapshot::fromJson(parsed(R"({"groups":[{"id":")" + std::string(kID) + R"(","name":"g"}]})")));

    auto read =
        LibrarySnapshot::fromJson(parsed("{\"version\":7,\"connections\":[" + good + "],\"groups\":[{\"id\":\"" + kID +
                                         "\",\"name\":\"g\",\"sortIndex\":3}],\"hosts\":null}"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 7);
    EXPECT_EQ(read->groups.at(0).sortIndex, 3);
    EXPECT_EQ(LibrarySnapshot::fromJson(read->toJson()).value(), *read);
}

} // namespace pelmar
