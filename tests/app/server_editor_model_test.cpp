// The server editor's rules without widgets: when the test and the save are enabled, the record
// built from each mode, the port filter, the values refused because ssh would read them as options,
// the texts, the SFTP access list and the key file chosen beside a public key.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/kit/key_picker_menu.h"
#include "app/server_editor/host_editor_model.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/qt_wait.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using Mode = HostEditorModel::Mode;

// Gives a test its own temporary folder, an AppModel whose files all lie in it, and a secret store
// held in memory, so no real keychain or settings are touched. The folder is declared before the
// app, so it is destroyed after it and the files stay in place while the app shuts down.
struct HostEditorModelFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    // Two entries on purpose: "db" has a host name, a user and a port, "cache" nothing but its
    // alias, so the tests can see both an entry's host name being used and the fallback to the
    // alias. The list must not be empty, because editor() waits for aliases to appear.
    std::vector<SSHConfigFile::Entry> entries{{"db", "10.0.0.5", "admin", 2222, std::nullopt},
                                              {"cache", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
    }
    // Builds an opened model over the fixture's app and runs the event loop until the aliases are
    // there, for at most five seconds. Without the wait a test could look up an alias before the
    // entries have been read. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value, so after a timeout the model is still returned.
    std::unique_ptr<HostEditorModel> editor(SSHHostProfile host = fresh(), bool isNew = true)
    {
        HostEditorServices services;
        // Reads the fixture's list at the time of the call through the captured pointer, so the
        // fixture has to outlive the model.
        services.configEntries = [this] { return entries; };
        auto model = std::make_unique<HostEditorModel>(*app, std::move(host), isNew, nullptr, services);
        model->open();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->aliases().empty(); }, 5000));
        return model;
    }
    // Static because it serves as a default argument of editor(), where no object is at hand. The
    // random id matters: settings keys and keychain items are looked up by it.
    static SSHHostProfile fresh()
    {
        SSHHostProfile host;
        host.id = Uuid::random();
        return host;
    }
};

TEST_F(HostEditorModelFixture, CanSaveFollowsTheShownModeOnly)
{
    const struct {
        Mode mode;
        std::string hostname;
        // No value means setAlias is not called at all; an empty string means it is called with an
        // empty alias. Both must block the save in alias mode.
        std::optional<std::string> alias;
        std::string port;
        bool canSave;
    } cases[] = {
        {Mode::manual, "", std::nullopt, "", false},
        {Mode::manual, " \t ", std::nullopt, "", false},
        {Mode::manual, "web01", std::nullopt, "", true},
        // A port out of range, or digits that make none, block both; an empty user does not.
        {Mode::manual, "web01", std::nullopt, "0", false},
        {Mode::manual, "web01", std::nullopt, "65536", false},
        {Mode::manual, "web01", std::nullopt, "99999999999999999999999", false},
        {Mode::manual, "web01", std::nullopt, "\u0662\u0662", false},
        {Mode::manual, "web01", std::nullopt, "1", true},
        {Mode::manual, "web01", std::nullopt, "65535", true},
        // The alias mode's ssh reads no port of the sheet.
        {Mode::alias, "", "db", "0", true},
        // The alias is not looked at in manual mode, nor the host name in alias mode.
        {Mode::manual, "web01", "db", "", true},
        {Mode::alias, "web01", std::nullopt, "", false},
        {Mode::alias, "web01", "", "", false},
        {Mode::alias, "", "db", "", true},
        {Mode::alias, "", "cache", "", true},
    };
    for (const auto &c : cases) {
        // A new model for each row, so that no text or mode is carried over from the row before.
        auto model = editor();
        model->setMode(c.mode);
        model->setHostname(QString::fromStdString(c.hostname));
        if (c.alias)
            model->setAlias(QString::fromStdString(*c.alias));
        model->setPortText(QString::fromUtf8(c.port.c_str()));
        EXPECT_EQ(model->canSave(), c.canSave) << c.hostname << " / " << c.alias.value_or("(none)") << " / " << c.port;
        // The port message is checked just where the port is the one thing wrong: manual mode, a
        // host name given, a port typed and the save refused. That picks the rows "0", "65536",
        // the overlong number and the two Arabic-Indic digits; the rows with a blank host have no
        // port and are left out.
        if (!c.canSave && !c.port.empty() && c.mode == Mode::manual && !c.hostname.empty()) {
            EXPECT_EQ(model->inputProblem(), QString("La porta deve essere un numero da 1 a 65535.")) << c.port;
        }
        // The connection test follows the same rule as the save in each of these rows.
        EXPECT_EQ(model->canTest(), c.canSave);
    }
}

TEST_F(HostEditorModelFixture, ValuesSSHWouldReadAsOptionsAreRefusedInItalian)
{
    const struct {
        Mode mode;
        std::string hostname, user, jump, alias;
        const char *problem; // a piece of the text shown; none when accepted
    } cases[] = {
        {Mode::manual, "-oProxyCommand=touch /tmp/x", "", "", "", "«Host» inizia con «-»"},
        {Mode::manual, "web01", "-lroot", "", "", "«Utente» inizia con «-»"},
        {Mode::manual, "web01", "", "-Jevil", "", "«Jump host» inizia con «-»"},
        {Mode::manual, "web 01", "", "", "", "«Host» contiene spazi"},
        {Mode::manual, " web01", "", "", "", "«Host» contiene spazi"},
        {Mode::manual, "web01", "de\tploy", "", "", "«Utente» contiene caratteri di controllo"},
        {Mode::manual, "web01", "", " bastion", "", "«Jump host»"},
        {Mode::manual, "web01", "deploy", "admin@bastion:22,hop2", "", nullptr},
        {Mode::manual, "web01.example.com", "DOMAIN\\deploy", "", "", nullptr},
        {Mode::alias, "", "", "", "-oProxyCommand=x", "«Host» inizia con «-»"},
        // Values of the other mode are not what ssh will read.
        {Mode::alias, "-x", "-y", "-z", "db", nullptr},
    };
    for (const auto &c : cases) {
        auto model = editor();
        model->setMode(c.mode);
        model->setHostname(QString::fromStdString(c.hostname));
        model->setUsername(QString::fromStdString(c.user));
        model->setJumpHostText(QString::fromStdString(c.jump));
        // Rows with an empty alias leave the model's alias unset instead of setting it to an empty
        // one.
        if (!c.alias.empty())
            model->setAlias(QString::fromStdString(c.alias));
        const auto problem = model->inputProblem();
        // A null problem marks an accepted row: there must be no message, and the save must be
        // enabled too.
        if (!c.problem) {
            EXPECT_FALSE(problem) << c.hostname << ": " << problem.value_or(QString()).toStdString();
            EXPECT_TRUE(model->canSave()) << c.hostname;
            continue;
        }
        // An ASSERT, since the next line dereferences the optional; a missing message ends the
        // test at that row.
        ASSERT_TRUE(problem) << c.hostname << " " << c.user << " " << c.jump << " " << c.alias;
        // Compares a piece of the message, so the rest of the sentence may change. The " bastion"
        // row asks for no more than the field's label.
        EXPECT_TRUE(problem->contains(QString::fromUtf8(c.problem))) << problem->toStdString();
        EXPECT_FALSE(model->canSave());
        EXPECT_FALSE(model->canTest());
        // Calls save() although canSave() is false, to show that save() itself refuses and does
        // not rely on a disabled button. The app is shared by all rows, so one record slipping
        // through would make this check fail for the refused rows after it as well.
        model->save();
        EXPECT_TRUE(app->library().hosts().empty()) << "a refused server is never saved";
    }
}

TEST_F(HostEditorModelFixture, TheBuiltRecordOfEachMode)
{
    const struct {
        Mode mode;
        std::string name, hostname;
        std::optional<std::string> alias;
        std::string builtName, builtHost;
        std::optional<std::string> builtAlias;
    } cases[] = {
        // Manual mode drops the alias; a blank name becomes the host name, another stays as typed.
        {Mode::manual, "", "web01", "db", "web01", "web01", std::nullopt},
        {Mode::manual, "  \t", "web01", std::nullopt, "web01", "web01", std::nullopt},
        {Mode::manual, " Sito ", "web01", std::nullopt, " Sito ", "web01", std::nullopt},
        // Alias mode takes the entry's host name, else the alias itself, else nothing.
        {Mode::alias, "", "typed.example", "db", "db", "10.0.0.5", "db"},
        {Mode::alias, "", "typed.example", "cache", "cache", "cache", "cache"},
        {Mode::alias, "", "typed.example", "gone", "gone", "gone", "gone"},
        {Mode::alias, "", "typed.example", "", "", "", ""},
        {Mode::alias, "Produzione", "typed.example", "db", "Produzione", "10.0.0.5", "db"},
    };
    for (const auto &c : cases) {
        SSHHostProfile start = fresh();
        // The user and port differ from the "db" entry's "admin" and 2222, so a record that picked
        // them up from the entry would fail the checks below.
        start.username = "deploy";
        start.port = 2200;
        start.jumpHost = "bastion";
        auto model = editor(start);
        model->setMode(c.mode);
        model->setName(QString::fromStdString(c.name));
        model->setHostname(QString::fromStdString(c.hostname));
        if (c.alias)
            model->setAlias(QString::fromStdString(*c.alias));
        const SSHHostProfile built = model->builtHost();
        EXPECT_EQ(built.name, c.builtName) << c.hostname << " " << c.alias.value_or("");
        EXPECT_EQ(built.hostname, c.builtHost);
        // An absent alias and an empty one are different results: manual mode gives no value even
        // after "db" was set, alias mode with an empty alias gives "".
        EXPECT_EQ(built.configAlias, c.builtAlias);
        // The other fields go as they are, in both modes.
        EXPECT_EQ(built.id, start.id);
        EXPECT_EQ(built.username, "deploy");
        EXPECT_EQ(built.port, 2200);
        EXPECT_EQ(built.jumpHost, "bastion");
    }
}

TEST_F(HostEditorModelFixture, ThePortFieldKeepsDigitsOnly)
{
    const struct {
        QString typed, shown;
        // The number kept in the record, apart from the text shown. An overlong number and
        // Arabic-Indic digits stay visible but give no port, just like an empty field. The record
        // alone therefore cannot tell a bad port from none, although the first may not be saved
        // and the second may.
        std::optional<std::int64_t> port;
    } cases[] = {
        {"2a2", "22", 22},
        {"", "", std::nullopt},
        {"99999999999999999999999", "99999999999999999999999", std::nullopt},
        {QString::fromUtf8("٢٢"), QString::fromUtf8("٢٢"), std::nullopt}, // Arabic-Indic digits
        {"  8022 ", "8022", 8022},
    };
    for (const auto &c : cases) {
        auto model = editor();
        model->setPortText(c.typed);
        EXPECT_EQ(model->portText(), c.shown) << c.typed.toStdString();
        EXPECT_EQ(model->host().port, c.port) << c.typed.toStdString();
    }
}

TEST_F(HostEditorModelFixture, ModeFieldsAndTexts)
{
    // An alias that is present but empty opens in manual mode; a filled one opens in alias mode.
    SSHHostProfile withEmptyAlias = fresh();
    withEmptyAlias.configAlias = "";
    EXPECT_EQ(editor(withEmptyAlias, false)->mode(), Mode::manual);
    SSHHostProfile withAlias = fresh();
    withAlias.configAlias = "db";
    auto aliased = editor(withAlias, false);
    EXPECT_EQ(aliased->mode(), Mode::alias);
    EXPECT_EQ(aliased->namePrompt(), "db");
    EXPECT_EQ(aliased->saveTitle(), "Salva");
    // With an empty alias the prompt is empty, not the "Server" that a record without any alias
    // gets below.
    EXPECT_EQ(editor(withEmptyAlias)->namePrompt(), "");

    auto model = editor();
    EXPECT_EQ(model->namePrompt(), "Server");
    EXPECT_EQ(model->saveTitle(), "Crea");
    model->setHostname("web01");
    EXPECT_EQ(model->namePrompt(), "web01");
    // The list starts with a placeholder whose alias is empty, then follows the entries in order.
    // A title adds the host name when the entry has one, so "db" gets its address and "cache"
    // stands alone.
    const auto choices = model->aliasChoices();
    ASSERT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices[0].title, "Scegli");
    EXPECT_EQ(choices[0].alias, "");
    EXPECT_EQ(choices[1].title, QString::fromUtf8("db — 10.0.0.5"));
    EXPECT_EQ(choices[2].title, "cache");
    // Switching the mode clears nothing.
    model->setMode(Mode::alias);
    model->setAlias("db");
    model->setMode(Mode::manual);
    EXPECT_EQ(model->host().hostname, "web01");
    EXPECT_EQ(model->host().configAlias, "db");
    // The index counts the placeholder as 0, so "db" is 1, and it is still answered after going
    // back to manual mode.
    EXPECT_EQ(model->aliasIndex(), 1);

    // Clearing the text removes the jump host instead of storing an empty string.
    model->setJumpHostText("");
    EXPECT_FALSE(model->host().jumpHost);
    EXPECT_TRUE(model->optionsFooter().startsWith("Ogni 1 minuto (Impostazioni → Monitoraggio)"))
        << model->optionsFooter().toStdString();
    EXPECT_EQ(model->keyText(), "");
    // The identity here is a whole public key line, not a path. The text shown takes the comment
    // at its end, "lavoro", and marks the key as one held by the agent.
    model->setIdentityFile("ssh-ed25519 AAAAC3Nz lavoro");
    EXPECT_EQ(model->keyText(), QString::fromUtf8("lavoro · agente"));
    EXPECT_TRUE(model->connectionFooter().startsWith("Senza una chiave Pelmar usa l'agent SSH"));
    model->setMode(Mode::alias);
    EXPECT_TRUE(model->connectionFooter().startsWith("OpenSSH usa utente, porta"));
}

TEST(HostEditorTexts, TestResultsAndAccessSubtitles)
{
    // The command's output names the system first and the machine second; the text shown swaps
    // them. In the second row the carriage returns and blank lines are dropped, leaving "Linux
    // 6.1.0-18-amd64" and "db01". A single line is shown as it is, with its spaces kept.
    const struct {
        std::string output;
        QString shown;
    } results[] = {
        {"Linux 6.8.0\nweb01\n", QString::fromUtf8("web01 · Linux 6.8.0")},
        {"\r\nLinux 6.1.0-18-amd64\r\n\r\ndb01\r\n", QString::fromUtf8("db01 · Linux 6.1.0-18-amd64")},
        {"", ""},
        {" spaced \n", " spaced "},
    };
    for (const auto &r : results)
        EXPECT_EQ(HostEditorModel::testResultText(r.output), r.shown) << r.output;

    // An empty user reads as the SSH account and a missing remote folder as the login folder. The
    // access's name, "Sito" in the second check, is not part of the subtitle.
    EXPECT_EQ(HostEditorModel::accessSubtitle(SSHFileAccess{Uuid::random(), "", "", {}, {}}),
              QString::fromUtf8("account SSH · cartella di login"));
    EXPECT_EQ(HostEditorModel::accessSubtitle(SSHFileAccess{Uuid::random(), "Sito", "www", {}, "/var/www"}),
              QString::fromUtf8("www · /var/www"));
}

TEST(HostEditorTexts, AKeyFileChosenBesideItsPublicKey)
{
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    // HOME is pointed at the temporary folder so that "~" stands for it. The old value is copied
    // into a string first, because setenv may invalidate the pointer from getenv. The checks below
    // are EXPECTs so that a failing one still reaches the line that puts HOME back.
    const char *previous = std::getenv("HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("HOME", root.c_str(), 1);
    std::filesystem::create_directories(root / ".ssh");
    // Each stream is a temporary, closed at the end of its statement, so the files exist before
    // keyFileChoice looks for them.
    std::ofstream(root / ".ssh/id_ed25519") << "private";
    std::ofstream(root / ".ssh/id_ed25519.pub") << "public";
    std::ofstream(root / ".ssh/deploy.pub") << "public";
    EXPECT_EQ(keyFileChoice((root / ".ssh/id_ed25519.pub").string()), "~/.ssh/id_ed25519");
    // "deploy.pub" has no private file beside it, so the choice stays the public file;
    // "id_ed25519.pub" above loses its suffix because its partner exists.
    EXPECT_EQ(keyFileChoice((root / ".ssh/deploy.pub").string()), "~/.ssh/deploy.pub");
    EXPECT_EQ(keyFileChoice((root / ".ssh/id_ed25519").string()), "~/.ssh/id_ed25519");
    EXPECT_EQ(keyFileChoice("/etc/ssh/ssh_host_ed25519_key"), "/etc/ssh/ssh_host_ed25519_key");
    ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(HostEditorModelFixture, SFTPAccessesWaitForTheSave)
{
    SSHHostProfile start = fresh();
    const SSHFileAccess first{Uuid::random(), "uno", "u1", {}, {}};
    const SSHFileAccess second{Uuid::random(), "due", "u2", {}, {}};
    const SSHFileAccess third{Uuid::random(), "tre", "u3", {}, {}};
    start.fileAccesses = {first, second, third};
    (void)app->settings().set("files." + second.id.text() + ".localDefault", std::string("/srv/ultima"));
    auto model = editor(start, false);
    EXPECT_EQ(model->originalAccessIDs().size(), 3u);
    EXPECT_TRUE(model->accessesFooter().startsWith("Ogni utente SFTP si apre"));

    // Editing the second keeps its place; its folder starts as the one last used.
    model->editAccess(second.id);
    ASSERT_TRUE(model->editingAccess());
    EXPECT_FALSE(model->editingAccess()->isNew);
    // Nothing was typed in the sheet for this access yet, so the folder comes from its
    // "files.<id>.localDefault" setting.
    EXPECT_EQ(model->startingLocalFolder(second.id), "/srv/ultima");
    SSHFileAccess renamed = second;
    renamed.name = "seconda";
    // The renamed copy keeps its id, which is how saveAccess finds the entry to replace. The
    // missing folder counts as a choice: it clears the folder, and from then on the setting is no
    // longer consulted.
    model->saveAccess(renamed, "pw-2", std::nullopt);
    model->closeAccessEditor();
    EXPECT_EQ(model->host().fileAccesses[1].name, "seconda");
    // A folder cleared here shows cleared, whatever was used last.
    EXPECT_EQ(model->startingLocalFolder(second.id), std::nullopt);
    // An empty password keeps the one typed before.
    model->saveAccess(renamed, "", "/tmp/qui");
    EXPECT_EQ(model->accessPasswords().at(second.id), "pw-2");
    EXPECT_EQ(model->localFolders().at(second.id), "/tmp/qui");

    // A new one always lands last; removing one touches only the list.
    model->addAccess();
    ASSERT_TRUE(model->editingAccess()->isNew);
    // A copy, because closing the access editor on the next line ends the editing state it is read
    // from.
    const SSHFileAccess added = model->editingAccess()->access;
    model->closeAccessEditor();
    EXPECT_EQ(model->host().fileAccesses.size(), 3u) << "a cancelled access editor adds nothing";
    // This id is not in the list yet, so the access is appended: three become four, and removing
    // the second brings them back to three.
    model->saveAccess(added, "", std::nullopt);
    EXPECT_EQ(model->host().fileAccesses.back().id, added.id);
    model->removeAccess(second.id);
    EXPECT_EQ(model->host().fileAccesses.size(), 3u);
    // The typed password outlives the removal, as does the folder, which the save below still
    // writes.
    EXPECT_EQ(model->accessPasswords().count(second.id), 1u);
    EXPECT_EQ(app->library().hosts().size(), 0u) << "nothing reaches the library before the save";

    // The save writes the folders typed in the sheet, also for an access removed since, clears
    // the one cleared, and leaves the untouched ones alone.
    (void)app->settings().set("files." + first.id.text() + ".localDefault", std::string("/srv/prima"));
    (void)app->settings().set("files." + third.id.text() + ".localDefault", std::string("/srv/terza"));
    // Saving the third access without a folder marks it as cleared, so its "/srv/terza" goes with
    // the save. The first was never saved in the sheet, so its "/srv/prima" must survive.
    model->saveAccess(third, "", std::nullopt);
    // The starting record has no host name, and manual mode would refuse to save without one.
    model->setHostname("web01");
    model->save();
    // An ASSERT, because the next line dereferences the record found in the library.
    ASSERT_TRUE(model->isFinished());
    EXPECT_EQ(app->library().host(start.id)->fileAccesses.size(), 3u);
    EXPECT_EQ(app->settings().text("files." + second.id.text() + ".localDefault"), "/tmp/qui");
    EXPECT_EQ(app->settings().text("files." + first.id.text() + ".localDefault"), "/srv/prima");
    EXPECT_FALSE(app->settings().text("files." + third.id.text() + ".localDefault"));
}

TEST_F(HostEditorModelFixture, RemovedAccessesKeepTheirSecretsUntilTheRecordIsSaved)
{
    // The library cannot be written: a file stands where its folder should be.
    const std::filesystem::path root = home.path().toStdString();
    // A plain file named "blocker" makes "blocker/library.json" impossible to create, whoever runs
    // the test; taking away write permission would not stop root.
    std::ofstream(root / "blocker") << "x";
    // The test keeps its own Keychain and hands it to both apps, so it can read what the models
    // keep or delete, and the secrets outlast the change of app.
    const Keychain keychain(std::make_shared<InMemorySecretStore>());
    app = std::make_unique<AppModel>(AppModel::Files{root / "blocker/library.json", root / "settings.json", root / "Icons"},
                                     keychain);
    SSHHostProfile start = fresh();
    // A valid host name, so that the save gets past the input checks and fails at the writing.
    start.hostname = "web01";
    start.savesPassword = true;
    const SSHFileAccess kept{Uuid::random(), "uno", "u1", {}, {}};
    const SSHFileAccess removed{Uuid::random(), "due", "u2", {}, {}};
    start.fileAccesses = {kept, removed};
    // Three ids with a password and a passphrase each make six secrets. Each value contains its
    // id, so a mix-up between records would show.
    for (const Uuid &id : {start.id, kept.id, removed.id}) {
        ASSERT_TRUE(keychain.save("pw-" + id.text(), KeychainItem::sshPassword(id)));
        ASSERT_TRUE(keychain.save("pp-" + id.text(), KeychainItem::sshPassphrase(id)));
    }

    // The second pass also turns off the saved password, so a failed save then has one more reason
    // to delete something and must still leave all six secrets alone.
    for (const bool dropsPasswords : {false, true}) {
        // Made inside the loop, so each pass starts from the same record and the model is gone
        // before the app it was built on is replaced below.
        auto model = editor(start, false);
        model->removeAccess(removed.id);
        model->setSavesPassword(!dropsPasswords);
        model->save();
        ASSERT_TRUE(model->saveProblem());
        EXPECT_FALSE(model->isFinished());
        for (const Uuid &id : {start.id, kept.id, removed.id}) {
            EXPECT_EQ(keychain.read(KeychainItem::sshPassword(id)), "pw-" + id.text()) << "a failed save deletes nothing";
            EXPECT_EQ(keychain.read(KeychainItem::sshPassphrase(id)), "pp-" + id.text());
        }
    }

    // Once the record is written, the removed access's secrets go, the kept ones stay.
    app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                     keychain);
    auto model = editor(start, false);
    model->removeAccess(removed.id);
    model->save();
    ASSERT_TRUE(model->isFinished()) << model->saveProblem().value_or(QString()).toStdString();
    EXPECT_FALSE(keychain.read(KeychainItem::sshPassword(removed.id)));
    EXPECT_FALSE(keychain.read(KeychainItem::sshPassphrase(removed.id)));
    EXPECT_EQ(keychain.read(KeychainItem::sshPassword(kept.id)), "pw-" + kept.id.text());
    // The server's own password stays as well, since savesPassword is still on in this record.
    EXPECT_EQ(keychain.read(KeychainItem::sshPassword(start.id)), "pw-" + start.id.text());
}

} // namespace
