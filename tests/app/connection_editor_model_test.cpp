// The connection editor's model without widgets: the sections and rows per engine group, the
// pasted address, the tunnel choice, normalisation and the port rule; the save sequence against a
// temporary library and the real secret store; "Prova" against the real servers and through the
// test sshd; results dropped after an edit or a close; the key menu with a real ssh-agent.
#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <filesystem>
#include <fstream>

#include "app/connection_editor/connection_editor_model.h"
#include "app/kit/app_model.h"
#include "core/process/process_runner.h"
#include "core/process/process_stream.h"
#include "core/secrets/in_memory_secret_store.h"
#include "core/secrets/libsecret_store.h"
#include "core/secrets/queued_secret_store.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"
#include "tests/support/qt_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_sshd_server.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Model = ConnectionEditorModel;

QStringList keys(const std::vector<Model::Section> &sections)
{
    QStringList out;
    for (const auto &section : sections)
        out << section.key;
    return out;
}

QStringList rowKeys(const Model &model, const QString &section)
{
    QStringList out;
    for (const auto &s : model.sections())
        if (s.key == section)
            for (const auto &row : s.rows)
                out << row.key;
    return out;
}

bool waitFor(const std::function<bool()> &done, int ms = 30000)
{
    return QTest::qWaitFor(done, ms);
}

// A secret store whose writes fail, as a locked or absent Secret Service does.
class RefusingStore final : public SecretStore {
public:
    Result<std::optional<std::string>, KeychainError> find(const std::string &) override
    {
        return std::optional<std::string>();
    }
    Result<bool, KeychainError> update(const std::string &, std::string_view) override { return false; }
    Result<void, KeychainError> add(const std::string &, const std::string &, std::string_view) override
    {
        return unexpected(KeychainError{-2, "portachiavi bloccato"});
    }
    Result<void, KeychainError> remove(const std::string &) override { return {}; }
};

struct EditorFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    std::vector<ConnectionProfile> saved;
    SSHManager manager;

    void SetUp() override { makeApp(Keychain(std::make_shared<InMemorySecretStore>())); }
    void makeApp(Keychain keychain, std::filesystem::path library = {})
    {
        app.reset();
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(
            AppModel::Files{library.empty() ? root / "library.json" : library, root / "settings.json", root / "Icons"},
            std::move(keychain));
    }
    std::unique_ptr<Model> editor(ConnectionProfile profile, bool isNew = true, bool external = false,
                                  std::optional<std::string> password = std::nullopt)
    {
        Model::Services services;
        services.manager = &manager;
        services.iconsFolder = std::filesystem::path(home.path().toStdString()) / "Icons";
        auto model = std::make_unique<Model>(
            *app, std::move(profile), isNew, external, std::move(password),
            [this](const ConnectionProfile &p) { saved.push_back(p); }, services);
        model->open();
        return model;
    }
    static ConnectionProfile fresh(DatabaseEngine engine = DatabaseEngine::postgresql, std::string host = "")
    {
        ConnectionProfile p;
        p.id = Uuid::random();
        p.engine = engine;
        p.host = std::move(host);
        return p;
    }
    SSHHostProfile server(const std::string &name)
    {
        SSHHostProfile s;
        s.id = Uuid::random();
        s.name = name;
        s.hostname = name + ".example";
        s.username = "deploy";
        app->library().saveHost(s);
        return s;
    }
    ConnectionProfile postgres(const std::string &user = "PG_SCRAM_USER")
    {
        ConnectionProfile p = fresh(DatabaseEngine::postgresql, test::env("PG_HOST"));
        p.port = test::envPort("PG_PORT");
        p.username = test::env(user);
        p.database = test::env("PG_DB");
        p.tls = TLSMode::disabled;
        return p;
    }
};

TEST_F(EditorFixture, EngineGroupsDecideSectionsRowsAndPlaceholders)
{
    const struct {
        DatabaseEngine engine;
        QStringList sections;
        QString section;
        QStringList rows;
    } cases[] = {
        {DatabaseEngine::postgresql,
         {"general", "access", "server", "options", "notes"},
         "access",
         {"access.database", "access.username", "access.password", "access.savesPassword", "test.database"}},
        {DatabaseEngine::redis,
         {"general", "access", "server", "options", "notes"},
         "access",
         {"access.redisDatabase", "access.username", "access.password", "access.savesPassword", "test.database"}},
        {DatabaseEngine::mongodb,
         {"general", "access", "server", "options", "notes"},
         "access",
         {"access.database", "access.username", "access.password", "access.savesPassword", "access.authDatabase",
          "test.database"}},
        {DatabaseEngine::mysql,
         {"general", "access", "server", "options", "notes"},
         "server",
         {"server.ssh", "server.kind", "server.host", "server.port", "server.tls", "server.certificate", "server.ca"}},
        {DatabaseEngine::sqlserver,
         {"general", "access", "server", "options", "notes"},
         "server",
         {"server.ssh", "server.host", "server.port", "server.tls", "server.certificate", "server.ca"}},
        {DatabaseEngine::sqlite, {"general", "file", "options", "notes"}, "file", {"file.database", "test.database"}},
        {DatabaseEngine::duckdb, {"general", "file", "options", "notes"}, "file", {"file.database", "test.database"}},
        {DatabaseEngine::libsql,
         {"general", "cloud", "options", "notes"},
         "cloud",
         {"cloud.host", "cloud.token", "cloud.savesPassword", "test.database"}},
        {DatabaseEngine::d1,
         {"general", "cloud", "options", "notes"},
         "cloud",
         {"cloud.host", "cloud.d1Database", "cloud.token", "cloud.savesPassword", "test.database"}},
        {DatabaseEngine::snowflake,
         {"general", "cloud", "options", "notes"},
         "cloud",
         {"cloud.host", "cloud.username", "cloud.token", "cloud.database", "cloud.warehouse", "cloud.savesPassword",
          "test.database"}},
        {DatabaseEngine::bigquery,
         {"general", "cloud", "options", "notes"},
         "cloud",
         {"cloud.keyFile", "cloud.host", "cloud.database", "test.database"}},
    };
    auto model = editor(fresh());
    for (const auto &c : cases) {
        model->setEngine(c.engine);
        const std::string name(rawValue(c.engine));
        EXPECT_EQ(keys(model->sections()), c.sections) << name;
        EXPECT_EQ(rowKeys(*model, c.section), c.rows) << name;
    }

    // Placeholders follow the engine.
    const struct {
        DatabaseEngine engine;
        QString key, placeholder;
    } placeholders[] = {
        {DatabaseEngine::postgresql, "access.database", "postgres"},
        {DatabaseEngine::mongodb, "access.database", "admin"},
        {DatabaseEngine::mongodb, "access.authDatabase", "admin"},
        {DatabaseEngine::mysql, "access.database", "nessuno"},
        {DatabaseEngine::redis, "access.username", "default"},
        {DatabaseEngine::postgresql, "server.port", "5432"},
        {DatabaseEngine::mysql, "server.port", "3306"},
        {DatabaseEngine::mongodb, "server.port", "27017"},
        {DatabaseEngine::postgresql, "general.name", "PostgreSQL su 127.0.0.1"},
        {DatabaseEngine::sqlite, "general.name", "Database SQLite"},
        {DatabaseEngine::libsql, "cloud.token", "Token del database"},
        {DatabaseEngine::d1, "cloud.host", "ID dell'account Cloudflare"},
        {DatabaseEngine::sqlite, "file.database", "Nessun file"},
    };
    for (const auto &p : placeholders) {
        model->setEngine(p.engine);
        const auto row = model->row(p.key);
        ASSERT_TRUE(row) << p.key.toStdString();
        EXPECT_EQ(row->placeholder, p.placeholder) << p.key.toStdString();
    }

    // The socket replaces the address rows; an SSH server brings them back and adds the site section.
    model->setEngine(DatabaseEngine::postgresql);
    model->setUseSocket(true);
    EXPECT_EQ(rowKeys(*model, "server"), (QStringList{"server.ssh", "server.kind", "server.socket"}));
    EXPECT_EQ(model->row("server.socket")->placeholder, "/tmp/.s.PGSQL.5432");
    EXPECT_FALSE(model->isComplete());
    model->setEngine(DatabaseEngine::mongodb);
    EXPECT_EQ(model->row("server.socket")->placeholder, "/tmp/mysql.sock");
    const auto web = server("web");
    model->setEngine(DatabaseEngine::postgresql);
    model->chooseSSH(web.id);
    EXPECT_EQ(rowKeys(*model, "server"),
              (QStringList{"server.ssh", "server.hostSummary", "server.tunnelTest", "server.host", "server.port",
                           "server.tls", "server.certificate", "server.ca"}));
    EXPECT_TRUE(model->isComplete());
    EXPECT_TRUE(keys(model->sections()).contains("site"));
    EXPECT_EQ(model->serverFooter().size(), 1) << "no TLS text while the socket is chosen";
    EXPECT_EQ(model->testAllTitle(), "Prova tutto");
    model->setEngine(DatabaseEngine::sqlite);
    EXPECT_FALSE(keys(model->sections()).contains("site"));
    EXPECT_FALSE(model->normalizedProfile().sshHostID);

    // TLS off hides the PEM rows; the key row waits for a certificate.
    model->setEngine(DatabaseEngine::postgresql);
    model->setUseSocket(false);
    model->setTLS(TLSMode::disabled);
    EXPECT_FALSE(model->row("server.certificate"));
    model->setTLS(TLSMode::required);
    EXPECT_FALSE(model->row("server.key"));
    model->setCertificatePath(QDir::homePath().toStdString() + "/certs/client.pem");
    EXPECT_EQ(model->row("server.certificate")->text, "~/certs/client.pem");
    EXPECT_TRUE(model->row("server.key"));
    model->setEngine(DatabaseEngine::redis);
    EXPECT_FALSE(model->row("options.history"));
    EXPECT_EQ(model->optionsFooter().size(), 2);
}

TEST_F(EditorFixture, OpeningStateComesFromTheProfile)
{
    auto noPort = editor(fresh(DatabaseEngine::postgresql, "db.example"));
    EXPECT_EQ(noPort->portText(), "");
    EXPECT_EQ(noPort->sshSelection(), std::nullopt) << "a remote host is a direct connection";

    ConnectionProfile emptySocket = fresh();
    emptySocket.socketPath = "";
    emptySocket.port = 6543;
    auto socket = editor(emptySocket);
    EXPECT_FALSE(socket->useSocket());
    EXPECT_EQ(socket->portText(), "6543");
    EXPECT_EQ(socket->sshSelection(), thisMacID()) << "an empty host of an ordinary connection is this computer";

    auto external = editor(fresh(), true, true);
    EXPECT_TRUE(external->isDirect());
    EXPECT_EQ(external->sshSelection(), std::nullopt);

    auto quick = editor(fresh(), true, false, std::string("segreto"));
    EXPECT_EQ(quick->password(), "segreto");

    ConnectionProfile redis = fresh(DatabaseEngine::redis);
    redis.database = "3";
    EXPECT_EQ(editor(redis)->redisDatabaseIndex(), 3);
    redis.database = "x";
    EXPECT_EQ(editor(redis)->redisDatabaseIndex(), 0);
}

TEST_F(EditorFixture, PastedAddressesFillTheFields)
{
    const auto web = server("web");
    const struct {
        const char *text;
        DatabaseEngine engine;
        const char *host;
        const char *portText;
        const char *user;
        const char *database;
        const char *password; // the field afterwards
        bool keepsServer;
        const char *problem;
    } cases[] = {
        {"DATABASE_URL=postgres://anna:s3gr%2Fto@db.example.com:6543/negozio", DatabaseEngine::postgresql,
         "db.example.com", "6543", "anna", "negozio", "s3gr/to", false, nullptr},
        {"DATABASE_URL=\"postgres://anna@db.example.com:5432/negozio\"", DatabaseEngine::postgresql, "db.example.com",
         "", "anna", "negozio", "prima", false, nullptr},
        {"jdbc:mysql://root@localhost/app", DatabaseEngine::mysql, "localhost", "", "root", "app", "prima", true,
         nullptr},
        {"redis://:pw@127.0.0.1:6380/2", DatabaseEngine::redis, "127.0.0.1", "6380", "", "2", "pw", true, nullptr},
        {"postgres://u@localhost/d?host=/run/postgresql", DatabaseEngine::postgresql, "localhost", "", "u", "d",
         "prima", false, nullptr},
        {"ftp://x@y/z", DatabaseEngine::mysql, "vecchio", "1234", "io", "db", "prima", true,
         "Pelmar non conosce gli indirizzi «ftp://»."},
        {"", DatabaseEngine::mysql, "vecchio", "1234", "io", "db", "prima", true,
         "Non è l'indirizzo di un database (es. postgres://utente@host:5432/database)."},
        {"postgres://h:70000/d", DatabaseEngine::mysql, "vecchio", "1234", "io", "db", "prima", true,
         "Porta non valida: 70000."},
    };
    for (const auto &c : cases) {
        ConnectionProfile start = fresh(DatabaseEngine::mysql, "vecchio");
        start.port = 1234;
        start.username = "io";
        start.database = "db";
        start.name = "Nome scelto";
        start.sshHostID = web.id;
        auto model = editor(start, true, false, std::string("prima"));
        model->setUrlText(QString::fromUtf8(c.text));
        model->applyURL();
        const auto &p = model->profile();
        EXPECT_EQ(p.engine, c.engine) << c.text;
        EXPECT_EQ(p.host, c.host) << c.text;
        EXPECT_EQ(model->portText(), c.portText) << c.text;
        EXPECT_EQ(p.username, c.user) << c.text;
        EXPECT_EQ(p.database, c.database) << c.text;
        EXPECT_EQ(model->password(), QString::fromUtf8(c.password)) << c.text;
        EXPECT_EQ(p.sshHostID.has_value(), c.keepsServer) << c.text;
        EXPECT_EQ(p.name, "Nome scelto") << c.text;
        EXPECT_EQ(model->urlProblem().value_or(QString()), QString::fromUtf8(c.problem ? c.problem : "")) << c.text;
        EXPECT_EQ(model->urlText(), c.problem ? QString::fromUtf8(c.text) : QString()) << c.text;
        // The password never reaches the record.
        EXPECT_EQ(p.toJson().dump().find("s3gr"), std::string::npos) << c.text;
    }

    // A URL typed into the host field is read as one; a scheme not in the table is left as typed.
    auto model = editor(fresh(DatabaseEngine::mysql, "x"));
    model->setHost("postgres://anna:pw@db.example.com:6543/negozio");
    EXPECT_EQ(model->profile().host, "db.example.com");
    EXPECT_EQ(model->profile().engine, DatabaseEngine::postgresql);
    EXPECT_EQ(model->password(), "pw");
    EXPECT_TRUE(model->isDirect());
    model->setHost("ftp://qualcosa");
    EXPECT_EQ(model->profile().host, "ftp://qualcosa");

    // A file URL changes only the engine and the path.
    model->setHost("db.example.com");
    model->setUrlText("sqlite:///tmp/negozio.db");
    model->applyURL();
    EXPECT_EQ(model->profile().engine, DatabaseEngine::sqlite);
    EXPECT_EQ(model->profile().filePath, "/tmp/negozio.db");
    EXPECT_EQ(model->profile().host, "db.example.com");
}

TEST_F(EditorFixture, TunnelChoicePortAndNormalisation)
{
    const auto web = server("web");
    const struct {
        const char *host;
        std::optional<Uuid> choice;
        const char *hostAfter;
        std::optional<Uuid> selection;
    } cases[] = {
        {"db.example", thisMacID(), "127.0.0.1", thisMacID()},
        {"localhost", thisMacID(), "localhost", thisMacID()},
        {"127.0.0.1", std::nullopt, "", std::nullopt},
        {"db.example", std::nullopt, "db.example", std::nullopt},
        {"db.example", web.id, "db.example", web.id},
        {"db.example", Model::newServerTag(), "db.example", std::nullopt},
    };
    for (const auto &c : cases) {
        auto model = editor(fresh(DatabaseEngine::postgresql, c.host));
        model->chooseSSH(c.choice);
        EXPECT_EQ(model->profile().host, c.hostAfter) << c.host;
        EXPECT_EQ(model->sshSelection(), c.selection) << c.host;
    }
    auto model = editor(fresh());
    const auto choices = model->sshChoices();
    ASSERT_EQ(choices.size(), 6u);
    EXPECT_EQ(choices[0].title, "Questo computer");
    EXPECT_EQ(choices[3].tag, web.id);
    EXPECT_EQ(choices[5].title, "Nuovo server SSH");
    EXPECT_TRUE(choices[5].enabled);
    // Choosing it asks for the server editor and leaves the choice as it was.
    QSignalSpy asked(model.get(), &ConnectionEditorModel::newServerRequested);
    const auto before = model->sshSelection();
    model->chooseSSH(Model::newServerTag());
    EXPECT_EQ(asked.count(), 1);
    EXPECT_EQ(model->sshSelection(), before);
    SSHHostProfile created;
    created.id = Uuid::random();
    created.hostname = "nuovo.example";
    app->library().saveHost(created);
    model->serverSaved(created, true);
    EXPECT_EQ(model->sshSelection(), created.id);
    EXPECT_TRUE(model->row("server.hostSummary")->enabled);
    model->chooseSSH(std::nullopt);

    // Port: digits only; out of range is refused before save or test.
    model->setPortText("54a32");
    EXPECT_EQ(model->portText(), "5432");
    EXPECT_EQ(model->profile().port, 5432);
    EXPECT_TRUE(model->canSave());
    for (const char *bad : {"0", "70000", "99999999999999999999"}) {
        model->setPortText(bad);
        EXPECT_EQ(model->portProblem().value_or(""), "La porta deve essere un numero da 1 a 65535.") << bad;
        EXPECT_TRUE(model->row("server.portProblem")) << bad;
        EXPECT_FALSE(model->canSave()) << bad;
        EXPECT_FALSE(model->canTestAll()) << bad;
    }
    model->setPortText("");
    EXPECT_FALSE(model->profile().port);
    EXPECT_TRUE(model->canSave());

    // Normalisation: blank host and name, socket kept only without a server.
    model->setHost("   ");
    model->setName(" \t");
    EXPECT_EQ(model->normalizedProfile().host, "127.0.0.1");
    EXPECT_EQ(model->normalizedProfile().name, "PostgreSQL su    ");
    model->setHost("");
    EXPECT_EQ(model->normalizedProfile().name, "PostgreSQL su 127.0.0.1");
    model->setName(" Mio ");
    EXPECT_EQ(model->normalizedProfile().name, " Mio ");
    model->setSocketPath("/tmp/s");
    EXPECT_FALSE(model->normalizedProfile().socketPath);
    model->setUseSocket(true);
    EXPECT_EQ(model->normalizedProfile().socketPath, "/tmp/s");
    model->chooseSSH(web.id);
    EXPECT_FALSE(model->normalizedProfile().socketPath);

    const struct {
        DatabaseEngine engine;
        const char *host, *database, *username;
        bool complete;
    } completeness[] = {
        {DatabaseEngine::d1, "acc", "", "", false},        {DatabaseEngine::d1, "acc", "db", "", true},
        {DatabaseEngine::snowflake, "acc", "", "", false}, {DatabaseEngine::snowflake, "acc", "", "u", true},
        {DatabaseEngine::libsql, " \t", "", "", false},    {DatabaseEngine::libsql, "libsql://x", "", "", true},
        {DatabaseEngine::bigquery, "p", "d", "", false},
    };
    for (const auto &c : completeness) {
        auto cloud = editor(fresh(c.engine, c.host));
        cloud->setDatabase(c.database);
        cloud->setUsername(c.username);
        EXPECT_EQ(cloud->isComplete(), c.complete) << rawValue(c.engine) << " " << c.host;
    }
}

TEST_F(EditorFixture, HelpTextsFollowTheChoices)
{
    auto model = editor(fresh());
    EXPECT_TRUE(model->productionHelp().isEmpty());
    model->setEnvironment(ConnectionEnvironment::production);
    EXPECT_TRUE(model->productionHelp().startsWith("In produzione le scritture partono bloccate"));
    (void)app->settings().set("confirmProductionWrites", false);
    EXPECT_TRUE(model->productionHelp().startsWith("La conferma per le modifiche in produzione è disattivata"));
    (void)app->settings().set("monitorInterval", std::int64_t(300));
    EXPECT_TRUE(model->optionsFooter().last().contains("ogni 5 minuti (lo cambi"))
        << model->optionsFooter().last().toStdString();
    EXPECT_TRUE(model->row("options.sync"));
    EXPECT_FALSE(model->syncsWithICloudChoice());
    model->setHost("db.example");
    EXPECT_FALSE(model->row("options.sync"));
    EXPECT_TRUE(model->syncsWithICloudChoice());
    // The monitor follows the switch through the saved record.
    EXPECT_TRUE(model->row("options.monitored")->enabled);
    model->setMonitored(true);
    EXPECT_TRUE(model->profile().isMonitored);

    model->setBadgeColor("#00aa11");
    EXPECT_EQ(model->profile().color, "#00AA11");
    EXPECT_EQ(model->badgeColor(), "#00AA11");
    model->update([](ConnectionProfile &p) { p.color = " #12345"; });
    EXPECT_EQ(model->badgeColor(), "#33669E");
    model->resetAppearance();
    EXPECT_FALSE(model->profile().color);
    EXPECT_TRUE(model->removesIcon());
}

TEST_F(EditorFixture, SaveSequenceWithTheRealSecretStore)
{
    PELMAR_REQUIRE_ENV("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", test::env("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    auto queued = std::make_shared<QueuedSecretStore>(std::make_shared<LibsecretStore>());
    makeApp(Keychain(queued));
    const auto stored = [](const Uuid &id) {
        QProcess lookup;
        lookup.start("secret-tool", {"lookup", "service", "com.corvatinelo.pelmar", "account",
                                     QString::fromStdString(KeychainItem::connectionPassword(id).account())});
        lookup.waitForFinished(10000);
        return QString::fromUtf8(lookup.readAllStandardOutput());
    };

    // A new connection: password stored, record saved with its suggested name, caller told.
    ConnectionProfile p = fresh(DatabaseEngine::libsql, "libsql://negozio.turso.io");
    auto model = editor(p);
    model->setPassword("tok-1");
    model->setPendingIcon(QByteArray("\x89PNG fake", 9));
    model->save();
    ASSERT_TRUE(waitFor([&] { return model->isFinished() || model->saveProblem(); }));
    ASSERT_FALSE(model->saveProblem()) << model->saveProblem()->toStdString();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name, "libSQL · libsql://negozio.turso.io");
    const auto record = app->library().connection(p.id);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->icon);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home.path().toStdString()) / "Icons" / *record->icon));
    EXPECT_EQ(stored(p.id), "tok-1");
    EXPECT_EQ(record->toJson().dump().find("tok-1"), std::string::npos);

    // Reopened: the placeholder says it is stored, the field is empty; saving again keeps it.
    auto again = editor(*record, false);
    ASSERT_TRUE(waitFor([&] { return again->hasStoredPassword(); }));
    EXPECT_EQ(again->row("cloud.token")->placeholder, "Salvato nel portachiavi di sistema");
    EXPECT_TRUE(again->password().isEmpty());
    again->resetAppearance();
    again->save();
    ASSERT_TRUE(waitFor([&] { return again->isFinished(); }));
    EXPECT_EQ(stored(p.id), "tok-1");
    EXPECT_FALSE(app->library().connection(p.id)->icon);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home.path().toStdString()) / "Icons" / *record->icon));

    // Not saving the password any more removes it.
    auto off = editor(*app->library().connection(p.id), false);
    off->setSavesPassword(false);
    off->save();
    ASSERT_TRUE(waitFor([&] { return off->isFinished(); }));
    EXPECT_EQ(stored(p.id), "");

    // A test with a typed password that is closed leaves nothing in the store.
    ConnectionProfile q = postgres();
    auto tested = editor(q);
    tested->setPassword("digitata");
    tested->startTest();
    tested->close();
    tested.reset();
    queued->flush();
    EXPECT_EQ(stored(q.id), "");
}

TEST_F(EditorFixture, FailedWritesAreShownAndTheSheetKeepsWhatWasTyped)
{
    // The secret store refuses.
    makeApp(Keychain(std::make_shared<RefusingStore>()));
    auto model = editor(fresh(DatabaseEngine::postgresql, "db.example"));
    model->setPassword("pw");
    model->setName("Negozio");
    model->save();
    ASSERT_TRUE(waitFor([&] { return model->saveProblem().has_value(); }));
    EXPECT_TRUE(model->saveProblem()->contains("portachiavi bloccato")) << model->saveProblem()->toStdString();
    EXPECT_FALSE(model->isFinished());
    EXPECT_EQ(model->password(), "pw");
    EXPECT_EQ(model->profile().name, "Negozio");
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(app->library().connections().empty());

    // The library cannot be written: a file stands where its folder should be.
    const std::filesystem::path blocker = std::filesystem::path(home.path().toStdString()) / "blocker";
    std::ofstream(blocker) << "x";
    makeApp(Keychain(std::make_shared<InMemorySecretStore>()), blocker / "library.json");
    auto second = editor(fresh(DatabaseEngine::postgresql, "db.example"));
    second->setName("Negozio");
    second->save();
    ASSERT_TRUE(waitFor([&] { return second->saveProblem().has_value() || second->isFinished(); }));
    ASSERT_TRUE(second->saveProblem());
    EXPECT_TRUE(second->saveProblem()->startsWith("Impossibile salvare la libreria"))
        << second->saveProblem()->toStdString();
    EXPECT_FALSE(second->isFinished());
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(second->canSave());
}

// Two editors of one connection (the failure screen's and the inspector's), and a star set while
// one is open: each save writes only what its own editor changed, onto the record as stored now.
TEST_F(EditorFixture, ASaveKeepsWhatOthersChangedWhileTheEditorWasOpen)
{
    ConnectionProfile stored = fresh(DatabaseEngine::postgresql, "db.example");
    stored.name = "Vendite";
    stored.username = "app";
    app->library().saveConnection(stored);

    auto first = editor(stored, false);
    auto second = editor(stored, false);
    first->setName("Vendite 2026");
    first->save();
    ASSERT_TRUE(waitFor([&] { return first->isFinished() || first->saveProblem(); }));
    ASSERT_FALSE(first->saveProblem()) << first->saveProblem()->toStdString();
    app->library().setFavorite(true, {stored.id});

    second->setHost("db2.example");
    second->save();
    ASSERT_TRUE(waitFor([&] { return second->isFinished() || second->saveProblem(); }));
    ASSERT_FALSE(second->saveProblem()) << second->saveProblem()->toStdString();

    const auto now = app->library().connection(stored.id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->name, "Vendite 2026");
    EXPECT_EQ(now->host, "db2.example");
    EXPECT_TRUE(now->isFavorite);
    EXPECT_EQ(now->username, "app");

    // The same field changed in both: the later save's value stays, and the user is told.
    auto third = editor(*now, false);
    auto fourth = editor(*now, false);
    third->setName("Terzo");
    third->save();
    ASSERT_TRUE(waitFor([&] { return third->isFinished() || third->saveProblem(); }));
    fourth->setName("Quarto");
    fourth->save();
    ASSERT_TRUE(waitFor([&] { return fourth->isFinished() || fourth->saveProblem(); }));
    EXPECT_EQ(app->library().connection(stored.id)->name, "Quarto");
    ASSERT_TRUE(app->library().loadIssue());
    EXPECT_NE(app->library().loadIssue()->find("modificato altrove"), std::string::npos);
}

TEST_F(EditorFixture, NewSQLiteFileNeverReplacesData)
{
    const std::filesystem::path folder = home.path().toStdString();
    auto model = editor(fresh(DatabaseEngine::sqlite));
    EXPECT_FALSE(model->canSave());
    const std::string path = (folder / "nuovo.sqlite").string();
    model->createDatabaseFile(path);
    ASSERT_TRUE(waitFor([&] { return model->profile().filePath.has_value(); }));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(model->suggestedName(), "nuovo.sqlite");

    // A file with data stays as it is and the editor says so.
    const std::string full = (folder / "pieno.sqlite").string();
    std::ofstream(full) << "SQLite format 3";
    model->createDatabaseFile(full);
    ASSERT_TRUE(waitFor([&] { return model->fileProblem().has_value(); }));
    EXPECT_TRUE(model->fileProblem()->contains("non è vuoto"));
    EXPECT_EQ(std::filesystem::file_size(full), 15u);
    EXPECT_EQ(model->profile().filePath, path);
    EXPECT_TRUE(model->row("file.problem"));

    model->createDatabaseFile((folder / "manca" / "x.sqlite").string());
    ASSERT_TRUE(
        waitFor([&] { return model->fileProblem() && model->fileProblem()->startsWith("Impossibile creare"); }));

    // The empty file opens as a database.
    model->setFilePath(path);
    model->startTest();
    ASSERT_TRUE(waitFor([&] { return !model->test().isRunning(); }));
    EXPECT_EQ(model->test().kind, TestState::Kind::success) << model->test().text.toStdString();

    // DuckDB: only the path.
    model->setEngine(DatabaseEngine::duckdb);
    const std::string duck = (folder / "d.duckdb").string();
    model->createDatabaseFile(duck);
    EXPECT_EQ(model->profile().filePath, duck);
    EXPECT_FALSE(std::filesystem::exists(duck));
}

TEST_F(EditorFixture, DatabaseTestsAgainstTheRealServers)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    PELMAR_REQUIRE_ENV("MYSQL_HOST");
    PELMAR_REQUIRE_ENV("REDIS_HOST");
    const std::string password = test::env("PASSWORD");
    const std::string folder = home.path().toStdString();

    // A client certificate signed by the test CA.
    const std::string key = folder + "/client.key", csr = folder + "/client.csr", cert = folder + "/client.crt";
    ASSERT_EQ(
        QProcess::execute("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", QString::fromStdString(key),
                                      "-subj", "/CN=ts_tls", "-out", QString::fromStdString(csr)}),
        0);
    ASSERT_EQ(QProcess::execute("openssl", {"x509", "-req", "-in", QString::fromStdString(csr), "-CA",
                                            QString::fromStdString(test::env("TLS_CA")), "-CAkey",
                                            QString::fromStdString(test::env("TLS_CA_KEY")), "-CAcreateserial", "-out",
                                            QString::fromStdString(cert), "-days", "2"}),
              0);

    const auto pgWith = [&](TLSMode mode, std::optional<std::string> ca, std::optional<std::string> certificate,
                            std::optional<std::string> certificateKey, const char *host) {
        ConnectionProfile p = postgres("PG_TLS_USER");
        p.host = host;
        p.tls = mode;
        p.tlsCAPath = ca;
        p.tlsCertificatePath = certificate;
        p.tlsKeyPath = certificateKey;
        return p;
    };
    ConnectionProfile mysqlAsMySQL = fresh(DatabaseEngine::mysql, test::env("MYSQL_HOST"));
    mysqlAsMySQL.port = test::envPort("MYSQL_PORT");
    mysqlAsMySQL.username = test::env("MYSQL_NATIVE_USER");
    mysqlAsMySQL.database = test::env("MYSQL_DB");
    mysqlAsMySQL.tls = TLSMode::disabled;
    ConnectionProfile redis = fresh(DatabaseEngine::redis, test::env("REDIS_HOST"));
    redis.port = test::envPort("REDIS_PORT");
    redis.tls = TLSMode::disabled;

    const struct {
        const char *name;
        ConnectionProfile profile;
        std::string password;
        TestState::Kind kind;
        const char *contains;
    } cases[] = {
        {"password", postgres(), password, TestState::Kind::success, "."},
        {"wrong password", postgres(), "sbagliata", TestState::Kind::failure, ""},
        {"TLS verified with the test CA", pgWith(TLSMode::verifyFull, test::env("TLS_CA"), {}, {}, "localhost"),
         password, TestState::Kind::success, "."},
        {"TLS verified without the CA", pgWith(TLSMode::verifyFull, {}, {}, {}, "localhost"), password,
         TestState::Kind::failure, ""},
        {"client certificate", pgWith(TLSMode::verifyFull, test::env("TLS_CA"), cert, key, "localhost"), password,
         TestState::Kind::success, "."},
        {"client certificate missing", pgWith(TLSMode::required, {}, folder + "/nessuno.crt", key, "127.0.0.1"),
         password, TestState::Kind::failure, ""},
        {"MariaDB", mysqlAsMySQL, password, TestState::Kind::success, "MariaDB"},
        {"Redis", redis, password, TestState::Kind::success, "."},
    };
    for (const auto &c : cases) {
        auto model = editor(c.profile);
        model->setPassword(QString::fromStdString(c.password));
        ASSERT_TRUE(model->canTestAll()) << c.name;
        model->testAll();
        EXPECT_TRUE(model->test().isRunning()) << c.name;
        EXPECT_FALSE(model->canTestAll()) << c.name;
        ASSERT_TRUE(waitFor([&] { return !model->test().isRunning(); })) << c.name;
        EXPECT_EQ(model->test().kind, c.kind) << c.name << ": " << model->test().text.toStdString();
        EXPECT_TRUE(model->test().text.contains(QString::fromUtf8(c.contains)))
            << c.name << ": " << model->test().text.toStdString();
        EXPECT_FALSE(model->test().text.isEmpty()) << c.name;
    }

    // A MySQL profile answered by MariaDB shows the mismatch; its button switches the engine.
    auto model = editor(mysqlAsMySQL);
    model->setPassword(QString::fromStdString(password));
    model->startTest();
    ASSERT_TRUE(waitFor([&] { return !model->test().isRunning(); }));
    ASSERT_EQ(model->detectedMismatch(), DatabaseEngine::mariadb);
    EXPECT_EQ(model->mismatchText(), "Il server è MariaDB, non MySQL");
    EXPECT_EQ(model->useDetectedTitle(), "Usa MariaDB");
    model->useDetectedEngine(DatabaseEngine::mariadb);
    EXPECT_EQ(model->test(), TestState::idle());
    model->startTest();
    ASSERT_TRUE(waitFor([&] { return !model->test().isRunning(); }));
    EXPECT_EQ(model->test().kind, TestState::Kind::success);
    EXPECT_FALSE(model->detectedMismatch());
}

TEST_F(EditorFixture, ResultsAfterAnEditOrACloseAreDropped)
{
    PELMAR_REQUIRE_ENV("PG_HOST");
    auto model = editor(postgres());
    model->setPassword(QString::fromStdString(test::env("PASSWORD")));
    model->startTest();
    model->setHost("localhost");
    EXPECT_EQ(model->test(), TestState::idle());
    model->startTest();
    model->setEngine(DatabaseEngine::cockroachdb);
    EXPECT_EQ(model->test(), TestState::idle());
    model->setEngine(DatabaseEngine::postgresql);
    model->startTest();
    model->close();
    EXPECT_EQ(model->test(), TestState::idle());
    // Every test started above has ended and its result came back.
    PELMAR_WAIT_FOR_POOL(60000);
    EXPECT_EQ(model->test(), TestState::idle());

    // A finished result goes back to idle when the engine changes.
    model->startTest();
    ASSERT_TRUE(waitFor([&] { return !model->test().isRunning(); }));
    EXPECT_EQ(model->test().kind, TestState::Kind::success);
    model->setEngine(DatabaseEngine::redshift);
    EXPECT_EQ(model->test(), TestState::idle());
}

// MySQL 8's side of a login, replayed from recorded bytes: greeting, OK, the session's set-up query.
class RecordedMySQLServer {
public:
    RecordedMySQLServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RecordedMySQLServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        if (m_thread.joinable())
            m_thread.join();
    }
    int port() const { return m_port; }

private:
    static std::string packet(std::uint8_t sequence, const std::string &payload)
    {
        std::string out{char(payload.size() & 0xFF), char((payload.size() >> 8) & 0xFF),
                        char((payload.size() >> 16) & 0xFF), char(sequence)};
        return out + payload;
    }
    static std::string readPacket(int fd)
    {
        char header[4];
        if (::recv(fd, header, 4, MSG_WAITALL) != 4)
            return {};
        const std::size_t length = std::size_t(std::uint8_t(header[0])) | std::size_t(std::uint8_t(header[1])) << 8 |
                                   std::size_t(std::uint8_t(header[2])) << 16;
        std::string payload(length, '\0');
        if (length && ::recv(fd, payload.data(), length, MSG_WAITALL) != ssize_t(length))
            return {};
        return payload;
    }
    static void send(int fd, const std::string &bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void serve()
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        const std::string scramble = "abcdefghijklmnopqrst";
        std::string greeting = std::string(1, char(10)) + "8.0.36" + '\0' + std::string("\x07\x00\x00\x00", 4) +
                               scramble.substr(0, 8) + '\0' + std::string("\x07\xA2", 2) + char(45) +
                               std::string("\x02\x00", 2) + std::string("\x2E\x00", 2) + char(21) +
                               std::string(10, '\0') + scramble.substr(8) + '\0' + "mysql_native_password" + '\0';
        const std::string ok = std::string("\x00\x00\x00\x02\x00\x00\x00", 7);
        send(fd, packet(0, greeting));
        readPacket(fd);
        send(fd, packet(2, ok));
        for (;;) {
            const std::string command = readPacket(fd);
            if (command.empty() || command[0] != '\x03')
                break;
            if (!command.starts_with("\x03SELECT @@SESSION.sql_mode")) {
                send(fd, packet(1, ok));
                continue;
            }
            std::string reply = packet(1, "\x04");
            for (std::uint8_t i = 0; i < 4; ++i)
                reply += packet(std::uint8_t(2 + i),
                                std::string("\x03"
                                            "def\x00\x00\x00\x01x\x00\x0c\x2d\x00\x00\x00\x00\x01\xfd\x00"
                                            "\x00\x00\x00\x00",
                                            23));
            const std::string eof("\xFE\x00\x00\x02\x00", 5);
            reply += packet(6, eof) +
                     packet(7, "\x14NO_BACKSLASH_ESCAPES\xFB\x04"
                               "4096\x06latin1") +
                     packet(8, eof);
            send(fd, reply);
        }
        ::close(fd);
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
};

TEST_F(EditorFixture, AMariaDBProfileAnsweredByMySQLShowsTheMismatch)
{
    RecordedMySQLServer server;
    ConnectionProfile p = fresh(DatabaseEngine::mariadb, "127.0.0.1");
    p.port = server.port();
    p.username = "alice";
    p.tls = TLSMode::disabled;
    auto model = editor(p);
    model->setPassword("pw");
    model->startTest();
    ASSERT_TRUE(waitFor([&] { return !model->test().isRunning(); }));
    ASSERT_EQ(model->test().kind, TestState::Kind::success) << model->test().text.toStdString();
    EXPECT_EQ(model->detectedMismatch(), DatabaseEngine::mysql);
    EXPECT_EQ(model->mismatchText(), "Il server è MySQL, non MariaDB");
    EXPECT_EQ(model->useDetectedTitle(), "Usa MySQL");
}

// The test sshd as a saved server of the library, its master pinned with the test's own
// known_hosts and key.
struct TunnelFixture : EditorFixture, test::TestSSHDServer {
    bool load()
    {
        if (!TestSSHDServer::load())
            return false;
        app->library().saveHost(host);
        manager.pin(master, host.id);
        return true;
    }
    void TearDown() override
    {
        if (master)
            master->disconnect();
    }
};

TEST_F(TunnelFixture, ProvaTuttoGoesThroughTheTestSshd)
{
    ASSERT_TRUE(load());
    PELMAR_REQUIRE_ENV("PG_HOST");
    ConnectionProfile p = postgres();
    p.sshHostID = host.id;
    auto model = editor(p);
    model->setPassword(QString::fromStdString(test::env("PASSWORD")));
    model->setDedicatedSiteUser(true);
    EXPECT_EQ(model->testAllTitle(), "Prova tutto");
    model->testAll();
    EXPECT_TRUE(model->tunnelTest().isRunning());
    ASSERT_TRUE(waitFor([&] { return !model->tunnelTest().isRunning(); }));
    EXPECT_EQ(model->tunnelTest().kind, TestState::Kind::success) << model->tunnelTest().text.toStdString();
    EXPECT_TRUE(model->tunnelTest().text.contains(" · Linux ")) << model->tunnelTest().text.toStdString();
    ASSERT_TRUE(waitFor([&] { return model->test().kind != TestState::Kind::idle && !model->test().isRunning(); }));
    EXPECT_EQ(model->test().kind, TestState::Kind::success) << model->test().text.toStdString();

    // A server that cannot be reached stops the chain before the database.
    SSHHostProfile dead = host;
    dead.id = Uuid::random();
    dead.name = "Spento";
    dead.hostname = "127.0.0.1";
    dead.port = 1;
    app->library().saveHost(dead);
    model->chooseSSH(dead.id);
    EXPECT_EQ(model->test().kind, TestState::Kind::success) << "a finished result stays until the engine changes";
    model->setEngine(DatabaseEngine::postgresql);
    model->setDedicatedSiteUser(true);
    model->testAll();
    ASSERT_TRUE(waitFor([&] { return !model->tunnelTest().isRunning(); }, 60000));
    EXPECT_EQ(model->tunnelTest().kind, TestState::Kind::failure);
    EXPECT_EQ(model->sftpTest(), TestState::failure("Prima deve funzionare il tunnel."));
    PELMAR_WAIT_FOR_POOL(60000);
    EXPECT_FALSE(model->test().isRunning());
}

TEST_F(TunnelFixture, SiteLoginIsStoredWithTheServer)
{
    ASSERT_TRUE(load());
    ConnectionProfile p = fresh(DatabaseEngine::mysql, "127.0.0.1");
    p.sshHostID = host.id;
    auto model = editor(p);
    EXPECT_TRUE(model->siteFooter().startsWith("Facoltativo"));
    model->setDedicatedSiteUser(true);
    EXPECT_EQ(rowKeys(*model, "site"), (QStringList{"site.dedicated", "site.username", "site.key", "site.password",
                                                    "site.remoteFolder", "site.test", "site.localFolder"}));
    EXPECT_TRUE(model->row("site.test")->enabled);
    model->setSiteUsername("  www-data ");
    model->setSiteRemoteFolder("  ");
    model->setSiteLocalFolder("/tmp");
    model->update([](ConnectionProfile &c) { c.name = ""; });
    model->save();
    ASSERT_TRUE(waitFor([&] { return model->isFinished(); }));
    const auto server = app->library().host(host.id);
    ASSERT_EQ(server->fileAccesses.size(), 1u);
    const SSHFileAccess &login = server->fileAccesses[0];
    EXPECT_EQ(login.username, "www-data");
    EXPECT_FALSE(login.remoteFolder);
    EXPECT_EQ(login.name, "127.0.0.1") << "the display name when the login was made";
    EXPECT_EQ(app->library().connection(p.id)->fileAccessID, login.id);
    EXPECT_EQ(app->settings().text("files." + login.id.text() + ".localDefault"), "/tmp");

    // Saved again: the same login is replaced, not added; switched off, the link goes.
    auto again = editor(*app->library().connection(p.id), false);
    ASSERT_TRUE(again->siteAccess());
    EXPECT_EQ(again->siteLocalFolder(), "/tmp");
    again->save();
    ASSERT_TRUE(waitFor([&] { return again->isFinished(); }));
    EXPECT_EQ(app->library().host(host.id)->fileAccesses.size(), 1u);
    auto off = editor(*app->library().connection(p.id), false);
    off->setDedicatedSiteUser(false);
    off->save();
    ASSERT_TRUE(waitFor([&] { return off->isFinished(); }));
    EXPECT_FALSE(app->library().connection(p.id)->fileAccessID);
    EXPECT_EQ(app->library().host(host.id)->fileAccesses.size(), 1u);
}

TEST_F(EditorFixture, KeyMenuListsTheAgentsKeys)
{
    PELMAR_REQUIRE_ENV("SSH_KEY");
    const std::string socket = home.path().toStdString() + "/agent.sock";
    auto agent = ProcessStream::start("/usr/bin/ssh-agent", {"-D", "-a", socket}, std::nullopt, ProcessInput::none());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }, 5000));
    const QByteArray before = qgetenv("SSH_AUTH_SOCK");
    ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);

    auto model = editor(fresh());
    model->loadAgentKeys();
    ASSERT_TRUE(waitFor([&] { return model->agentKeysLoaded(); }));
    EXPECT_TRUE(model->agentKeys().empty());

    ProcessRunOptions options;
    options.environment = ProcessRunner::environment({{"SSH_AUTH_SOCK", socket}});
    auto added = ProcessRunner::run("/usr/bin/ssh-add", {"-q", test::env("SSH_KEY")}, options);
    ASSERT_TRUE(added && added->status == 0);
    model->loadAgentKeys();
    ASSERT_TRUE(waitFor([&] { return !model->agentKeys().empty(); }));
    EXPECT_EQ(model->agentKeys()[0].name, "pelmar-test-client");

    // The chosen key line shows as the key's name.
    model->chooseSSH(server("web").id);
    model->setDedicatedSiteUser(true);
    model->setSiteIdentityFile(model->agentKeys()[0].line);
    EXPECT_EQ(model->row("site.key")->text, "pelmar-test-client · agente");
    if (before.isEmpty())
        ::unsetenv("SSH_AUTH_SOCK");
    else
        ::setenv("SSH_AUTH_SOCK", before.constData(), 1);
    (*agent)->terminate();
}

} // namespace
