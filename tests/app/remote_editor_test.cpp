// The editor of server files: the edit cache's layout, names and purge; the desktop's editing
// applications; and, on the test sshd, a scripted application whose saves reach the server, and
// a server file changed meanwhile with each of the conflict's three answers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QTreeView>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "app/files/file_browser_view.h"
#include "app/files/file_pane_item_model.h"
#include "app/remote_files/editing_strip.h"
#include "app/remote_files/remote_editor.h"
#include "core/process/process_runner.h"
#include "core/settings/settings_store.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_manager.h"
#include "tests/app/file_browser_fixture.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, so a missing copy shows up as a failed comparison and not as an exception.
std::string readText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first line lets the script be started directly as a program, with the file to edit as "$1".
// Permissions are replaced by read, write and run for the owner alone.
void writeScript(const fs::path &path, const std::string &body)
{
    filetest::writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

using test::ScopedEnv;

// Works on files and folders alike. On a folder it must come after its entries are made, since
// adding an entry renews the folder's modification time.
void age(const fs::path &path, std::chrono::seconds by)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// Only paths are computed here, so the editors get no RemoteFiles. The layout checked is the cache
// root, then the first 8 characters of the server's id, then a folder of 12 hex digits, then the
// file's own name.
TEST(EditCacheTest, CopiesLieInPrivateFoldersNamedByServerAndPath)
{
    test::TemporaryFolder temp;
    SettingsStore settings{temp.path / "settings.json"};
    const Uuid a = *Uuid::parse("0A1B2C3D-0000-4000-8000-000000000001");
    const Uuid b = *Uuid::parse("FFEEDDCC-0000-4000-8000-000000000002");
    RemoteEditor::Services services;
    services.cacheRoot = temp.path / "Modifiche";
    RemoteEditor first(settings, a, nullptr, services);
    RemoteEditor second(settings, b, nullptr, services);

    // Two files of the same name in different server folders. Each keeps its name for the editor,
    // so the folder above it has to keep the copies apart.
    const fs::path one = first.cachePath("/srv/www/index.php");
    const fs::path other = first.cachePath("/srv/old/index.php");
    EXPECT_EQ(one.filename(), "index.php");
    EXPECT_EQ(other.filename(), "index.php");
    EXPECT_NE(one.parent_path(), other.parent_path());
    EXPECT_EQ(one.parent_path().parent_path(), temp.path / "Modifiche" / "0A1B2C3D");
    EXPECT_EQ(one.parent_path().filename().string().size(), 12u);
    EXPECT_EQ(one.parent_path().filename().string().find_first_not_of("0123456789abcdef"), std::string::npos);
    const fs::path elsewhere = second.cachePath("/srv/www/index.php");
    // The same path on another server gives another 12-digit folder, so the name depends on the
    // server as well as on the path.
    EXPECT_NE(elsewhere.parent_path().filename(), one.parent_path().filename());
    EXPECT_EQ(elsewhere.parent_path().parent_path().filename(), "FFEEDDCC");
}

// The local name is the last part of the server path, without a closing slash. An empty part, "."
// and ".." become "file", because they would otherwise point at a folder. Control characters and
// backslashes are each replaced by one underscore, so "a\nb\tc\x7f" gives "a_b_c_".
TEST(EditCacheTest, AServerNameNeverBecomesALocalPath)
{
    const struct {
        std::string remote;
        std::string local;
    } cases[] = {
        {"/srv/a.txt", "a.txt"},          {"/srv/folder/", "folder"},       {"/srv/..", "file"},
        {"/srv/.", "file"},               {"/", "file"},                    {"/srv/a\nb\tc\x7f", "a_b_c_"},
        {"/srv/back\\slash", "back_slash"}, {"relative", "relative"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RemoteEditor::localName(c.remote), c.local) << c.remote;
}

// The age that counts is that of the 12-digit folder, not that of the file in it nor that of the
// server's folder above. All entries are created first and aged afterwards, so that creating one
// does not undo the ageing of another.
TEST(EditCacheTest, ThePurgeRemovesCopyFoldersOlderThanSevenDaysOnly)
{
    test::TemporaryFolder temp;
    const fs::path root = temp.path / "Modifiche";
    const fs::path host = root / "0A1B2C3D";
    filetest::writeFile(host / "aaaaaaaaaaaa" / "old.txt", "old");
    filetest::writeFile(host / "bbbbbbbbbbbb" / "young.txt", "young");
    filetest::writeFile(root / "EMPTYHOS" / "cccccccccccc" / "gone.txt", "gone");
    filetest::writeFile(host / "dddddddddddd" / "stale-copy-in-a-young-folder.txt", "kept");
    // One minute past the limit here and one minute short of it on the next line, so the two
    // folders test the boundary from both sides.
    age(host / "aaaaaaaaaaaa", std::chrono::seconds(RemoteEditor::staleSeconds + 60));
    age(host / "bbbbbbbbbbbb", std::chrono::seconds(RemoteEditor::staleSeconds - 60));
    age(root / "EMPTYHOS" / "cccccccccccc", std::chrono::seconds(RemoteEditor::staleSeconds + 3600));
    // The file is three times past the limit but its folder is new, so the copy must stay.
    age(host / "dddddddddddd" / "stale-copy-in-a-young-folder.txt", std::chrono::seconds(RemoteEditor::staleSeconds * 3));
    // The server's folder itself is well past the limit. The young copies below must survive all
    // the same, which a purge judging by this level would not allow.
    age(host, std::chrono::seconds(RemoteEditor::staleSeconds * 2));

    RemoteEditor::purgeStaleCopies(root);
    EXPECT_FALSE(fs::exists(host / "aaaaaaaaaaaa"));
    EXPECT_TRUE(fs::exists(host / "bbbbbbbbbbbb" / "young.txt"));
    EXPECT_FALSE(fs::exists(root / "EMPTYHOS" / "cccccccccccc"));
    EXPECT_TRUE(fs::exists(root / "EMPTYHOS")) << "a server's folder stays, even emptied";
    EXPECT_TRUE(fs::exists(host / "dddddddddddd" / "stale-copy-in-a-young-folder.txt"));
    // A cache root that does not exist is accepted. There is nothing to compare: an exception
    // would fail the test.
    RemoteEditor::purgeStaleCopies(temp.path / "missing");
}

TEST(EditorAppsTest, ExecLinesSplitAndTakeTheFileAsOneArgument)
{
    // Quotes group words into one argument and are dropped, a backslash keeps the quote inside a
    // word, and field codes such as %U pass through for command() to replace.
    EXPECT_EQ(EditorApps::splitExec(R"(gedit --new-window "a b" "q\"uote" %U)"),
              (std::vector<std::string>{"gedit", "--new-window", "a b", "q\"uote", "%U"}));
    // A quote left open gives no result at all, not a list of the pieces read so far.
    EXPECT_FALSE(EditorApps::splitExec(R"(gedit "open)"));

    EditorApp app;
    app.path = "/usr/share/applications/ed.desktop";
    app.name = "Ed";
    // Spaces, a semicolon and a command substitution in the name: the file must arrive as one
    // unchanged argument, with no shell to interpret it.
    const std::string file = "/tmp/x y; rm -rf ~/$(id).txt";
    // What each field code turns into. %f and %F give the path, %U a fully encoded file URL, %c
    // the application's name, %k the desktop file's path, and %d nothing. "100%%" becomes "100%".
    // When no code stands for the file, it is added at the end, as with the plain {"ed"}.
    const struct {
        std::vector<std::string> exec;
        std::vector<std::string> arguments;
    } cases[] = {
        {{"ed", "%f"}, {file}},
        {{"ed", "--name=%c", "%F"}, {"--name=Ed", file}},
        {{"ed"}, {file}},
        {{"ed", "%U"}, {QUrl::fromLocalFile(QString::fromStdString(file)).toString(QUrl::FullyEncoded).toStdString()}},
        {{"ed", "%k", "%d", "100%%"}, {"/usr/share/applications/ed.desktop", "100%", file}},
    };
    for (const auto &c : cases) {
        app.exec = c.exec;
        // The program comes back apart from its arguments, which is why the expected lists start
        // after "ed".
        const auto [program, arguments] = EditorApps::command(app, file);
        EXPECT_EQ(program, "ed");
        EXPECT_EQ(arguments, c.arguments) << c.exec.back();
    }
}

// The applications come from desktop files in a temporary data folder, and the default from a
// mimeapps.list in a temporary configuration folder. The steps build on each other: the list for a
// type, its default, a stored preference, then that preference once its desktop file is gone.
TEST(EditorAppsTest, TheDesktopsApplicationsForAFileTypeAndItsDefault)
{
    test::TemporaryFolder temp;
    const fs::path apps = temp.path / "data" / "applications";
    filetest::writeFile(apps / "zeta.desktop",
                        "[Desktop Entry]\nType=Application\nName=Zeta\nExec=zeta %F\nMimeType=text/plain;\n");
    // This entry has an Italian name beside the plain one and an Exec line without a field code.
    // The lists below expect the Italian name.
    filetest::writeFile(apps / "alfa.desktop", "[Desktop Entry]\nType=Application\nName=Alfa\nName[it]=Alfa "
                                               "italiano\nExec=alfa\nMimeType=text/x-csrc;text/plain;\n");
    filetest::writeFile(apps / "pictures.desktop",
                        "[Desktop Entry]\nType=Application\nName=Pictures\nExec=pics %f\nMimeType=image/png;\n");
    filetest::writeFile(apps / "com.corvatinelo.pelmar.desktop",
                        "[Desktop Entry]\nType=Application\nName=Pelmar\nExec=pelmar-desktop %f\nMimeType=text/plain;\n");
    // The first default is this program's own entry, so the choice has to go on to the second.
    filetest::writeFile(temp.path / "config" / "mimeapps.list",
                        "[Default Applications]\ntext/plain=com.corvatinelo.pelmar.desktop;zeta.desktop;\n");
    // All four variables are set so that the applications installed on the machine stay out of the
    // results. The system lists point at a folder that does not exist, because left unset they
    // would fall back to the standard system folders.
    ScopedEnv data("XDG_DATA_HOME", (temp.path / "data").string());
    ScopedEnv dirs("XDG_DATA_DIRS", (temp.path / "none").string());
    ScopedEnv config("XDG_CONFIG_HOME", (temp.path / "config").string());
    ScopedEnv configDirs("XDG_CONFIG_DIRS", (temp.path / "none").string());

    std::vector<QString> names;
    for (const auto &app : EditorApps::appsFor("notes.txt"))
        names.push_back(app.name);
    // Alfa comes before Zeta although its file was written later. Pictures is left out by its
    // type, and this program's own entry although it accepts plain text.
    EXPECT_EQ(names, (std::vector<QString>{"Alfa italiano", "Zeta"}));
    names.clear();
    // Zeta declares only text/plain, so it is found for a C source only if the parent types of
    // text/x-csrc are looked up too.
    for (const auto &app : EditorApps::appsFor("main.c"))
        names.push_back(app.name);
    EXPECT_EQ(names, (std::vector<QString>{"Alfa italiano", "Zeta"})) << "C source is also plain text";
    const auto chosen = EditorApps::defaultFor("notes.txt");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "Zeta") << "this program itself is passed over";

    SettingsStore settings{temp.path / "settings.json"};
    // A stored preference wins over the desktop's default, which is Zeta.
    RemoteEditor::setPreferredApp(settings, EditorApps::fromPath((apps / "alfa.desktop").string()));
    EXPECT_EQ(RemoteEditor::editorApp(settings, "notes.txt")->name, "Alfa italiano");
    fs::remove(apps / "alfa.desktop");
    EXPECT_EQ(RemoteEditor::editorApp(settings, "notes.txt")->name, "Zeta") << "a deleted preference is passed over";
    // Without an application the setting is removed, not stored as an empty value.
    RemoteEditor::setPreferredApp(settings, std::nullopt);
    EXPECT_FALSE(settings.isStored("files.editorApp"));
}

// The test sshd: a work folder in the login folder, and the server file read back with ssh.
class RemoteEditorServerTest : public ::testing::Test {
protected:
    // The order matters: the profile gets its id before the connection is pinned under it, and the
    // pin comes before the RemoteFiles whose opener is made from the same profile. A failed
    // assertion ends the set-up there and skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ASSERT_TRUE(server.load());
        // A folder of its own per test process: the tests of this fixture run side by side.
        control = test::freshFolder("RemoteEditorServer-" + std::to_string(::getpid()));
        destination = server.keyDestination(server.knownHostsCopy(control));
        master = SSHMaster::create(destination);
        host.id = Uuid::random();
        host.name = "prova";
        SSHManager::shared().pin(master, host.id);
        files = std::make_shared<RemoteFiles>(RemoteFiles::masterOpener(host));
        auto client = files->client();
        ASSERT_TRUE(client) << errorMessage(client.error());
        // Resolving "." gives the absolute path of the login folder, so that the paths built on it
        // work over the file client and in ssh commands alike.
        auto home = client.value()->realPath(".");
        ASSERT_TRUE(home);
        // The random part keeps tests running side by side out of each other's folder on the
        // shared server.
        work = home.value() + "/pelmar-edit-" + Uuid::random().text().substr(0, 8);
        ASSERT_TRUE(client.value()->makeDirectory(work));
        settings = std::make_unique<SettingsStore>(temp.path / "settings.json");
    }

    // Runs after an incomplete SetUp too, hence the checks for null. The work folder is removed
    // while the connection is still open; then the files are closed, and the master connection
    // last.
    void TearDown() override
    {
        if (files) {
            if (auto client = files->client())
                (void)client.value()->removeItem(work);
            files->close();
        }
        if (master)
            master->disconnect();
    }

    // Runs a command in an ssh process of its own, so that the server's content is checked without
    // going through the RemoteFiles under test. A failure is recorded but does not stop the test;
    // the output so far, or an empty string, is returned.
    std::string onServer(const std::string &command)
    {
        std::vector<std::string> arguments = server.keyDestination(server.knownHosts).options;
        // BatchMode makes ssh fail instead of waiting for a password. The command is one argument
        // that the server's shell interprets, so callers quote their paths.
        arguments.insert(arguments.end(), {"-o", "BatchMode=yes", destination.destination, command});
        auto output = ProcessRunner::run("/usr/bin/ssh", arguments);
        EXPECT_TRUE(output && output->status == 0) << (output ? output->stderrBytes : std::string("no start"));
        return output ? output->stdoutBytes : std::string();
    }

    // Creates the file through the server's shell, inside single quotes, so neither name nor
    // content may contain one. The returned item has just a name and a path; its other fields keep
    // their defaults.
    FileItem put(const std::string &name, const std::string &content)
    {
        // The echo after && runs only if the write succeeded, so its output confirms that the file
        // exists.
        const std::string made = onServer("printf '%s' '" + content + "' > '" + work + "/" + name + "' && echo made");
        EXPECT_EQ(made, "made\n") << name;
        FileItem item;
        item.name = name;
        item.path = work + "/" + name;
        return item;
    }

    // Writes the script as the preferred application and builds an editor that uses it. The
    // script's path is the same at each call, so a later call replaces the earlier script.
    // Questions and errors are collected in the fixture, which therefore has to outlive the
    // editor.
    std::unique_ptr<RemoteEditor> editor(const std::string &script, std::function<EditConflictChoice()> answer = {})
    {
        const fs::path program = temp.path / "apps" / "editor.sh";
        writeScript(program, script);
        (void)settings->set("files.editorApp", Json(program.string()));
        RemoteEditor::Services services;
        services.cacheRoot = temp.path / "Modifiche";
        // Without an answer the callback stays unset, for tests in which no conflict is expected.
        if (answer)
            services.askConflict = [this, answer](const QString &message, const QString &) {
                asked.push_back(message);
                return answer();
            };
        auto made = std::make_unique<RemoteEditor>(*settings, host.id, files, services);
        QObject::connect(made.get(), &RemoteEditor::errorText, [this](const QString &text) { errors.push_back(text); });
        return made;
    }

    // Waits up to 30 seconds while the event loop keeps running, which the editor's work needs.
    // The state alone is not enough: no operation may still be running, so that the server file
    // and the copy can be read right after. A state that already holds returns at once, so callers
    // first wait for some other sign of change.
    static bool waitFor(RemoteEditor &editor, const std::string &path, EditState state)
    {
        return QTest::qWaitFor(
            [&] {
                const EditSession *session = editor.session(path);
                return session && session->state == state && editor.operationsRunning() == 0;
            },
            30000);
    }

    test::SSHTestServer server;
    // Declared before the settings store, so that it is destroyed after the store whose file lies
    // in it.
    test::TemporaryFolder temp;
    std::string control;
    SSHDestination destination;
    std::shared_ptr<SSHMaster> master;
    SSHHostProfile host;
    std::shared_ptr<RemoteFiles> files;
    std::string work;
    std::unique_ptr<SettingsStore> settings;
    // The conflict messages in the order asked. Tests that count them per round clear this first.
    std::vector<QString> asked;
    std::vector<QString> errors;
};

TEST_F(RemoteEditorServerTest, ASavedCopyReachesTheServerWhetherWrittenInPlaceOrRenamedOverIt)
{
    // Programs save in two ways. Appending keeps the same file, while the rename puts a new file
    // under the old name, which a watch tied to the first file alone would miss.
    const struct {
        const char *title;
        std::string script;
    } cases[] = {
        {"in place", "echo 'riga aggiunta' >> \"$1\""},
        {"by rename", "cp \"$1\" \"$1.new\" && echo 'riga aggiunta' >> \"$1.new\" && mv \"$1.new\" \"$1\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        auto edit = editor(c.script);
        // The files are config-a.ini and config-b.ini, so the second round does not start from
        // what the first one saved.
        const FileItem item = put(std::string("config-") + (c.title[0] == 'i' ? "a" : "b") + ".ini", "prima\n");
        edit->open(item, std::nullopt);
        ASSERT_TRUE(waitFor(*edit, item.path, EditState::saved))
            << (errors.empty() ? std::string() : errors.back().toStdString());
        EXPECT_EQ(onServer("cat '" + item.path + "'"), "prima\nriga aggiunta\n");
        // The reference is used only until stop(), which empties the sessions.
        const EditSession &session = *edit->session(item.path);
        EXPECT_TRUE(fs::path(session.localPath).string().starts_with((temp.path / "Modifiche").string()));
        struct stat info {};
        ASSERT_EQ(::stat(fs::path(session.localPath).parent_path().c_str(), &info), 0);
        // The folder holding the copy is open to its owner only.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_FALSE(edit->hasUnsentChanges());
        edit->stop();
        EXPECT_TRUE(edit->sessions().empty());
        EXPECT_FALSE(edit->isWatching());
    }
}

TEST_F(RemoteEditorServerTest, AServerFileChangedMeanwhileIsAConflictWithThreeAnswers)
{
    // Overwriting leaves both sides with the local text and ends as saved. Taking the server's
    // version replaces the copy, so the session is back at opened with nothing to send. Deciding
    // later changes neither side and stays in conflict.
    const struct {
        EditConflictChoice choice;
        EditState ends;
        std::string server;
        std::string copy;
    } cases[] = {
        {EditConflictChoice::overwriteServer, EditState::saved, "prima\nqui\n", "prima\nqui\n"},
        {EditConflictChoice::takeServer, EditState::opened, "cambiato sul server\n", "cambiato sul server\n"},
        {EditConflictChoice::decideLater, EditState::conflict, "cambiato sul server\n", "prima\nqui\n"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(round);
        asked.clear();
        // The script ends at once without touching the file, so the test itself plays the editor
        // by writing the copy.
        auto edit = editor("exit 0", [&] { return c.choice; });
        const FileItem item = put("page-" + std::to_string(round++) + ".php", "prima\n");
        edit->open(item, std::nullopt);
        ASSERT_TRUE(waitFor(*edit, item.path, EditState::opened));
        const std::string copy = edit->session(item.path)->localPath;

        // Someone else writes the server file, then the copy is saved here.
        onServer("printf 'cambiato sul server\\n' > '" + item.path + "'; touch -d '2001-01-01' '" + item.path + "'");
        // By now the server file has grown from 6 to 20 bytes, but its time has been set back to
        // 2001. A check for a newer file would not notice it; any difference has to count.
        filetest::writeFile(copy, "prima\nqui\n");
        // The question is awaited first because the session is already in the opened state. For
        // takeServer the next wait would otherwise succeed before the save had even been noticed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.empty(); }, 30000));
        ASSERT_TRUE(waitFor(*edit, item.path, c.ends));
        EXPECT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], QStringLiteral("«%1» è cambiato sul server da quando l'hai aperto.")
                                .arg(QString::fromStdString(item.name)));
        EXPECT_EQ(onServer("cat '" + item.path + "'"), c.server);
        EXPECT_EQ(readText(copy), c.copy);
        if (c.choice == EditConflictChoice::decideLater) {
            // Later saves wait for the decision.
            filetest::writeFile(copy, "prima\nqui\nancora\n");
            // Three times the look interval gives a wrongly started upload time to happen before
            // the server file is read.
            QTest::qWait(3 * RemoteEditor::lookMilliseconds);
            EXPECT_EQ(edit->session(item.path)->state, EditState::conflict);
            EXPECT_EQ(onServer("cat '" + item.path + "'"), "cambiato sul server\n");
            EXPECT_TRUE(edit->hasUnsentChanges(item.path));
        }
        edit->stop();
    }
}

// A script on the server is copied as a private file that cannot run; a server change that keeps
// the size and the second is still a conflict; a name that is not UTF-8 reaches the editor as
// its bytes, so that its save reaches the server; an editor that fails is told.
TEST_F(RemoteEditorServerTest, CopiesArePrivateContentDecidesAndOddNamesReachTheEditor)
{
    {
        auto edit = editor("exit 0", [] { return EditConflictChoice::decideLater; });
        const FileItem item = put("run.sh", "echo uno\n");
        onServer("chmod 755 '" + item.path + "'");
        edit->open(item, std::nullopt);
        ASSERT_TRUE(waitFor(*edit, item.path, EditState::opened));
        const std::string copy = edit->session(item.path)->localPath;
        struct stat info {};
        ASSERT_EQ(::stat(copy.c_str(), &info), 0);
        // The server file is 0755, but the copy has neither its run bits nor access for others.
        // The mask 07777 also covers the set-id and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        // The same size and the same second, other bytes.
        onServer("cp -p '" + item.path + "' '" + item.path + ".ref' && printf 'echo DUE\\n' > '" + item.path +
                 "' && touch -r '" + item.path + ".ref' '" + item.path + "'");
        // All three texts are 9 bytes long and the server file's time was copied back from the
        // .ref file, so size and time match what was opened. Only comparing the content can reveal
        // the change.
        filetest::writeFile(copy, "echo tre\n");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.empty(); }, 30000));
        ASSERT_TRUE(waitFor(*edit, item.path, EditState::conflict));
        EXPECT_EQ(onServer("cat '" + item.path + "'"), "echo DUE\n");
        edit->stop();
    }
    {
        auto edit = editor("echo 'riga aggiunta' >> \"$1\"");
        // The byte E9 followed by a full stop is not valid UTF-8. Converting the name to text and
        // back would lose it, and the script would append to some other file than the copy.
        const FileItem item = put("caf\xe9.txt", "prima\n");
        edit->open(item, std::nullopt);
        ASSERT_TRUE(waitFor(*edit, item.path, EditState::saved))
            << (errors.empty() ? std::string() : errors.back().toStdString());
        EXPECT_EQ(onServer("cat '" + item.path + "'"), "prima\nriga aggiunta\n");
        edit->stop();
    }
    {
        auto edit = editor("exit 3");
        const FileItem item = put("broken.txt", "x\n");
        edit->open(item, std::nullopt);
        // An exit code other than zero marks the session as failed, and the error text tells the
        // user the code.
        ASSERT_TRUE(waitFor(*edit, item.path, EditState::failed));
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.back().indexOf(QStringLiteral("non è riuscita (codice 3)")), -1) << errors.back().toStdString();
        edit->stop();
    }
}

TEST_F(RemoteEditorServerTest, OpeningAgainReplacesOnlyAnUntouchedCopy)
{
    auto edit = editor("exit 0");
    const FileItem item = put("readme.txt", "uno\n");
    edit->open(item, std::nullopt);
    ASSERT_TRUE(waitFor(*edit, item.path, EditState::opened));
    const std::string copy = edit->session(item.path)->localPath;
    onServer("printf 'due, più lungo\\n' > '" + item.path + "'");
    // The copy still equals what was downloaded, so opening again may replace it with the longer
    // server version.
    edit->open(item, std::nullopt);
    // Waits for the content and not for a state, because the session was already opened before the
    // second call.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readText(copy) == "due, più lungo\n"; }, 30000));
    // The second opening reuses the session for that path instead of adding another.
    EXPECT_EQ(edit->sessions().size(), 1u);
    edit->stop();
}

// The user's road: the file selected in the server pane, Ctrl+E, the strip showing the save, and
// a conflict resolved from the strip.
TEST_F(RemoteEditorServerTest, TheBrowsersEditCommandAndItsStrip)
{
    // Script, folder settings and server file are all in place before the view is built, so that
    // the panes start in these folders and the first listing contains the file.
    const fs::path program = temp.path / "apps" / "editor.sh";
    writeScript(program, "echo 'dal computer' >> \"$1\"");
    (void)settings->set("files.editorApp", Json(program.string()));
    (void)settings->set("files." + host.id.text() + ".remote", Json(work));
    (void)settings->set("files." + host.id.text() + ".local", Json(temp.path.string()));
    const FileItem item = put("style.css", "body{}\n");
    FileBrowserModel::Services services;
    services.remoteFiles = files;
    services.previewRoot = (temp.path / "previews").string();
    services.editor.cacheRoot = temp.path / "Modifiche";
    // The first question, asked by the save, is put off; the second, asked by the strip's button,
    // overwrites the server. The counter is declared before the view because the callback refers
    // to it for as long as the view lives.
    int questions = 0;
    services.editor.askConflict = [&](const QString &, const QString &) {
        ++questions;
        return questions == 1 ? EditConflictChoice::decideLater : EditConflictChoice::overwriteServer;
    };
    FileBrowserView view(*settings, host, std::nullopt, services);
    view.resize(1000, 640);
    view.show();
    // The listing has to be finished before the file's index can be looked up in the model.
    ASSERT_TRUE(filetest::settled(view.model(), 60000));
    auto *tree = view.findChild<QTreeView *>("files.remote.outline");
    auto *items = static_cast<FilePaneItemModel *>(tree->model());
    tree->setFocus();
    tree->selectionModel()->setCurrentIndex(items->indexOf(item.path),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QTest::keyClick(tree, Qt::Key_E, Qt::ControlModifier);
    RemoteEditor &edit = view.model().editor();
    ASSERT_TRUE(waitFor(edit, item.path, EditState::saved));
    EXPECT_EQ(onServer("cat '" + item.path + "'"), "body{}\ndal computer\n");
    // Gives the text of the first visible state label, or an empty string if there is none. It
    // searches again at each call, so it keeps no pointer to a label the strip might replace.
    auto state = [&] {
        const auto labels = view.findChildren<QLabel *>("files.editing.state");
        for (QLabel *label : labels)
            if (label->isVisible())
                return label->text();
        return QString();
    };
    // The text ends with the time of the save, so only its beginning can be compared.
    EXPECT_TRUE(QTest::qWaitFor([&] { return state().startsWith("Salvato sul server alle "); }, 10000))
        << state().toStdString();

    // The server file changes first and the copy afterwards, so the save meets a server file that
    // differs from the one last sent.
    onServer("printf 'altro\\n' > '" + item.path + "'");
    filetest::writeFile(edit.session(item.path)->localPath, "body{color:red}\n");
    ASSERT_TRUE(waitFor(edit, item.path, EditState::conflict));
    ASSERT_TRUE(QTest::qWaitFor([&] { return state() == "Cambiato anche sul server"; }, 10000));
    QPushButton *resolve = nullptr;
    // The button may appear only after the strip has been updated, so the search is repeated until
    // a visible one is found.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (auto *button : view.findChildren<QPushButton *>("files.editing.resolve"))
                if (button->isVisible())
                    resolve = button;
            return resolve != nullptr;
        },
        10000));
    QTest::mouseClick(resolve, Qt::LeftButton);
    ASSERT_TRUE(waitFor(edit, item.path, EditState::saved));
    // Exactly two: one when the save met the conflict and one from the button. The same conflict
    // was not asked about again in between.
    EXPECT_EQ(questions, 2);
    EXPECT_EQ(onServer("cat '" + item.path + "'"), "body{color:red}\n");
    // With the last change on the server nothing is left unsent, so the view agrees to close.
    EXPECT_TRUE(view.confirmClose());
}

} // namespace
} // namespace pelmar::app
