// Permission changes of the file browser: the commands as the server's shell gets them (quoted
// argument lists), the sudo retry and the other login, the SFTP walk over the real sftp-server,
// the walk on this computer, and whole changes through the test sshd with and without sudo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ssh/files/file_permissions.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_master.h"
#include "ssh/sftp/sftp_open.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

// The owner, group and inherit fields keep their defaults, so a test that needs them sets them on
// the returned value.
PermissionChange change(std::uint32_t mode, bool recursive = false)
{
    PermissionChange c;
    c.mode = mode;
    c.recursive = recursive;
    return c;
}

TEST(FilePermissionsTest, CommandsQuoteEveryOutsideValue)
{
    // The capital X gives the execute bit to folders and to files that already have one. A
    // recursive 0755 thus leaves a plain text file at 0644 and a script at 0755, while 0640 on the
    // next line has no execute bit and gets no X.
    EXPECT_EQ(change(0755).chmodSpec(), "u=rwX,g=rX,o=rX");
    EXPECT_EQ(change(0640).chmodSpec(), "u=rw,g=r,o=");
    // A class without rights is a dash in the ACL text, where chmodSpec leaves nothing after the
    // equals sign.
    EXPECT_EQ(change(0770).defaultACLSpec(), "u::rwX,g::rwX,o::-");
    EXPECT_EQ(change(02775).octalMode(), "2775");
    EXPECT_EQ(change(0).octalMode(), "0");
    // Bits above 07777 are dropped, so 010755 comes out as 755. The set-group-id digit of 2775
    // lies below that limit and is kept.
    EXPECT_EQ(change(010755).octalMode(), "755");

    // Three steps joined by &&: files first, then the folders beneath, then the top. The -depth
    // option puts contents before their folder, and -mindepth 1 leaves the top to its own chmod
    // because its mode may differ. Links are skipped because chmod would change what they point
    // to.
    EXPECT_EQ(FilePermissions::recursiveChmodCommand(change(0755, true), "/srv/www").value(),
              "find /srv/www -depth '!' -type l '!' -type d -exec chmod u=rwX,g=rX,o=rX '{}' + && find /srv/www "
              "-depth -mindepth 1 -type d -exec chmod 755 '{}' + && chmod 755 /srv/www");
    // A quote inside a path closes the quoted text, adds an escaped quote and opens it again. The
    // set-group-id digit reaches the folders alone: the spec for files says g=rwX, without an s.
    EXPECT_EQ(FilePermissions::recursiveChmodCommand(change(02775, true), "/srv/it's").value(),
              "find '/srv/it'\\''s' -depth '!' -type l '!' -type d -exec chmod u=rwX,g=rwX,o=rX '{}' + && find "
              "'/srv/it'\\''s' -depth -mindepth 1 -type d -exec chmod 2775 '{}' + && chmod 2775 '/srv/it'\\''s'");
    // Folders keep the search bit wherever they let read: a recursive 0640 leaves them openable.
    EXPECT_EQ(FilePermissions::recursiveChmodCommand(change(0640, true), "/srv/p").value(),
              "find /srv/p -depth '!' -type l '!' -type d -exec chmod u=rw,g=r,o= '{}' + && find /srv/p -depth "
              "-mindepth 1 -type d -exec chmod 750 '{}' + && chmod 750 /srv/p");
    // The mode asked for, then the mode of the chosen folder, then that of the folders under it.
    struct FolderCase {
        std::uint32_t mode, top, beneath;
    };
    // Each class that can read also gets search: 0640 becomes 0750 and 0404 becomes 0505, while
    // 0200 reads nothing and stays as it is. Beneath the top the set-user-id and sticky bits go,
    // so 04755 gives 0755 and 01777 gives 0777, but set-group-id stays, as 02640 shows with 02750.
    for (const auto &c :
         {FolderCase{0640, 0750, 0750}, FolderCase{0600, 0700, 0700}, FolderCase{0644, 0755, 0755},
          FolderCase{0750, 0750, 0750}, FolderCase{0200, 0200, 0200}, FolderCase{0404, 0505, 0505},
          FolderCase{02640, 02750, 02750}, FolderCase{04755, 04755, 0755}, FolderCase{01777, 01777, 0777}})
        EXPECT_EQ(std::pair(change(c.mode).folderMode(true), change(c.mode).folderMode(false)),
                  std::pair(c.top, c.beneath))
            << std::oct << c.mode;

    // With no owner set, the argument starts with the colon, which makes chown change the group
    // and leave the owner alone.
    PermissionChange group = change(0644);
    group.group = "staff";
    EXPECT_EQ(FilePermissions::chownCommand(group, "/srv/a b", false).value(), "chown ':staff' '/srv/a b'");
    group.recursive = true;
    group.owner = "www-data";
    EXPECT_EQ(FilePermissions::chownCommand(group, "/srv", true).value(), "chown -R 'www-data:staff' '/srv'");
    // The single quotes keep the shell from running $(x) as a command. A server without setfacl
    // still ends with status 0, so the printed word ACL or NOACL is what tells the two outcomes
    // apart; a setfacl that fails prints neither and gives a failing status.
    EXPECT_EQ(FilePermissions::inheritCommand(change(0770), "/srv/$(x)").value(),
              "find '/srv/$(x)' -type d -exec chmod g+s '{}' + && if command -v setfacl >/dev/null 2>&1; then "
              "setfacl -R -d -m u::rwX,g::rwX,o::- '/srv/$(x)' && echo ACL; else echo NOACL; fi");

    // What could read as an option, or is not an absolute path, never reaches a command.
    PermissionChange hostile = change(0644);
    hostile.owner = "-R";
    EXPECT_FALSE(FilePermissions::chownCommand(hostile, "/srv", false));
    // A colon inside the owner would be read by chown as the start of a group.
    hostile.owner = "a:b";
    EXPECT_FALSE(FilePermissions::chownCommand(hostile, "/srv", false));
    EXPECT_FALSE(FilePermissions::recursiveChmodCommand(change(0755, true), "-rf"));
    // This path is absolute and could be quoted, yet its line break is enough to refuse it.
    EXPECT_FALSE(FilePermissions::inheritCommand(change(0755), "/srv/a\nb"));
}

// A login that answers from a script and records what it was asked to run.
struct ScriptedLogin {
    // Commands in the order they were run; the tests count them to tell whether a retry took
    // place.
    std::vector<std::string> ran;
    // Must be set before the runner is used, since calling an empty std::function throws.
    std::function<ProcessOutput(const std::string &)> answer;

    // The returned runner keeps a pointer to this object, which therefore has to outlive it. It
    // answers with a ProcessOutput even for a refusal: a failed command is a non-zero status here,
    // not an SSHError.
    CommandRunner runner()
    {
        return [this](const std::string &command) -> Result<ProcessOutput, SSHError> {
            ran.push_back(command);
            return answer(command);
        };
    }
};

ProcessOutput output(int status, std::string out, std::string err = {})
{
    ProcessOutput o;
    o.status = status;
    o.stdoutBytes = std::move(out);
    o.stderrBytes = std::move(err);
    return o;
}

TEST(FilePermissionsTest, SudoRetryAndTheOtherLogin)
{
    // The plain command fails for lack of rights and the one under sudo fails for lack of a
    // password, so both attempts are refused.
    ScriptedLogin refused;
    refused.answer = [](const std::string &command) {
        return command.rfind("sudo", 0) == 0 ? output(1, "", "sudo: a password is required")
                                             : output(1, "", "chown: changing ownership: Operation not permitted\n");
    };
    auto ran = FilePermissions::run("chown 'root' '/srv' && echo x", refused.runner(), true);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message.find("sudo chown"), std::string::npos);
    // The whole command runs under sudo, not only its first step.
    ASSERT_EQ(refused.ran.size(), 2u);
    // With -n sudo fails at once instead of waiting for a password nobody can type. The command
    // travels as one argument of sh -c, its own quotes escaped; without that, the outer shell
    // would split it at && and run the second half without sudo.
    EXPECT_EQ(refused.ran[1], "sudo -n sh -c 'chown '\\''root'\\'' '\\''/srv'\\'' && echo x'");

    ScriptedLogin quiet;
    // Nothing here speaks of missing rights, so there is no second run. The error output is only
    // blanks, which counts as empty and gives the general message.
    quiet.answer = [](const std::string &) { return output(2, "", " \n"); };
    EXPECT_EQ(FilePermissions::run("x", quiet.runner(), true).error().message, "Il server non ha applicato la modifica.");
    EXPECT_EQ(quiet.ran.size(), 1u);

    // With a fallback login the primary gets no sudo retry; a confined account is named.
    ScriptedLogin primary, fallback;
    primary.answer = [](const std::string &) { return output(1, "", "Operation not permitted"); };
    // The other login cannot find a path that the first one was merely not allowed to change, and
    // this difference is what the message about a confined account rests on.
    fallback.answer = [](const std::string &) { return output(1, "", "chown: cannot access '/x': No such file or directory"); };
    auto other = FilePermissions::runWithFallback("chown ':g' '/x'", primary.runner(), fallback.runner());
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message.find("account chiuso nella sua cartella"), std::string::npos);
    EXPECT_EQ(primary.ran.size(), 1u);
    EXPECT_EQ(fallback.ran.size(), 1u);

    ScriptedLogin works;
    // The primary still refuses, so the text returned comes from the second login, with its line
    // break kept.
    works.answer = [](const std::string &) { return output(0, "ACL\n"); };
    EXPECT_EQ(FilePermissions::runWithFallback("x", primary.runner(), works.runner()).value(), "ACL\n");
}

// The temporary stream closes at the end of its statement, so the data is written before the mode
// changes. Using chmod afterwards gives the exact mode whatever the umask is.
void writeFile(const fs::path &path, const std::string &data, mode_t mode)
{
    std::ofstream(path) << data;
    ::chmod(path.c_str(), mode);
}

mode_t modeOf(const fs::path &path)
{
    // Zeroed first, so a path that cannot be read gives mode 0. The lstat call describes a link
    // itself and not its target, and the mask removes the file type bits.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A folder with a plain file, an executable, a subfolder and a link to the plain file.
void makeTree(const fs::path &root)
{
    fs::create_directories(root / "sub");
    writeFile(root / "plain", "p", 0600);
    writeFile(root / "sub/tool", "t", 0700);
    fs::create_symlink(root / "plain", root / "link");
}

TEST(FilePermissionsTest, WalksKeepExecutableBitsOnlyWhereTheyWere)
{
    {
        TemporaryFolder temp;
        makeTree(temp.path);
        FileItem item{"t", temp.path.string(), true, false, {}, {}, 0700, {}, {}};
        ASSERT_TRUE(FilePermissions::applyOnComputer(change(0777, true), {item}));
        EXPECT_EQ(modeOf(temp.path), 0777u);
        EXPECT_EQ(modeOf(temp.path / "sub"), 0777u);
        // The file started at 0600 with no execute bit, so 0777 gives it 0666; the tool started at
        // 0700 and gets the full 0777.
        EXPECT_EQ(modeOf(temp.path / "plain"), 0666u);
        EXPECT_EQ(modeOf(temp.path / "sub/tool"), 0777u);
    }
    {
        TemporaryFolder temp;
        makeTree(temp.path);
        // The server program talks over pipes, with no ssh connection and no login between.
        auto client = SFTPClient::start("/usr/lib/openssh/sftp-server", {}, std::nullopt);
        ASSERT_TRUE(client);
        // The change is not marked recursive, yet the walk goes through the whole tree: calling
        // applyOverSFTP is itself the request to recurse.
        ASSERT_TRUE(FilePermissions::applyOverSFTP(*client.value(), temp.path.string(), change(06775)));
        EXPECT_EQ(modeOf(temp.path), 06775u);
        // From 06775 the top keeps both special bits, a folder beneath loses set-user-id and keeps
        // 02775, and the files lose both.
        EXPECT_EQ(modeOf(temp.path / "sub"), 02775u);
        EXPECT_EQ(modeOf(temp.path / "plain"), 0664u);
        EXPECT_EQ(modeOf(temp.path / "sub/tool"), 0775u);
    }
}

// The same on this computer, run as an ordinary user (a child that gives up root when the tests
// run as root, since root enters any folder).
TEST(FilePermissionsTest, LocalRecursiveChangesReachEveryItemWhateverTheMode)
{
    // The first two modes have no search bit, so giving them to a folder as they stand would shut
    // the walk out of it. The third has one and serves as the ordinary case.
    for (const std::uint32_t mode : {0640u, 0600u, 0750u}) {
        // A writable array, because mkdtemp puts the chosen name over the X letters. It is set up
        // again on each round, so each mode gets a new tree.
        char pattern[] = "/tmp/pelmar-perm-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        const fs::path top(pattern);
        makeTree(top);
        const bool root = ::geteuid() == 0;
        const uid_t user = 65534;
        if (root) {
            // The tree must belong to the user the child becomes, since an ordinary user can
            // change the mode of its own files alone. With lchown the link itself changes hands.
            for (const auto &path : {top, top / "sub", top / "plain", top / "sub/tool", top / "link"})
                ASSERT_EQ(::lchown(path.c_str(), user, user), 0);
        }
        ::chmod(top.c_str(), 0755);
        FileItem item{"t", top.string(), true, false, {}, {}, 0755, {}, {}};
        // Giving up root with setuid cannot be undone, so it happens in a child and the test
        // process keeps its rights for the checks and the cleanup.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once setuid has dropped root, setgid would be refused. Status
            // 3 marks this step, apart from status 1 for a change that failed.
            if (root && (::setgid(user) != 0 || ::setuid(user) != 0))
                ::_exit(3);
            ::_exit(FilePermissions::applyOnComputer(change(mode, true), {item}) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::oct << mode;
        EXPECT_EQ(modeOf(top), change(mode).folderMode(true)) << std::oct << mode;
        EXPECT_EQ(modeOf(top / "sub"), change(mode).folderMode(false)) << std::oct << mode;
        // The plain file had no execute bit and gets none: 0750 leaves it at 0640. The tool had
        // one, so it takes the mode as asked.
        EXPECT_EQ(modeOf(top / "plain"), mode & 0666);
        EXPECT_EQ(modeOf(top / "sub/tool"), mode);
        ::chmod(top.c_str(), 0700);
        ::chmod((top / "sub").c_str(), 0700);
        fs::remove_all(top);
    }
}

struct ServerPermissionsTest : ::testing::Test {
    // A failed ASSERT here ends the setup early and the test body is not run, but TearDown still
    // is, so it has to cope with members that were never filled.
    void SetUp() override
    {
        ASSERT_TRUE(server.load());
        folder = test::freshFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        master = SSHMaster::create(server.keyDestination(server.knownHostsCopy(folder)));
        // The lambda reads the master when a channel is opened, so the master has to be in place
        // before the first call to client().
        files = std::make_shared<RemoteFiles>([this](SFTPCancellation *cancel) { return openSFTP(*master, cancel); });
        auto client = files->client();
        ASSERT_TRUE(client) << errorMessage(client.error());
        // The path is made absolute because the command builders refuse others, and the process id
        // keeps runs at the same time apart.
        root = client.value()->realPath(".").value() + "/perm-" + std::to_string(::getpid());
        (void)client.value()->removeItem(root);
        ASSERT_TRUE(client.value()->makeDirectories(root + "/tree/sub"));
        login = FilePermissions::masterRunner(master);
        auto group = login("id -gn");
        ASSERT_TRUE(group);
        // The login's own group, which it may assign without sudo. The output of id ends with a
        // line break that would spoil the group name.
        ownGroup = trimUnicodeWhitespace(group.value().text());
    }
    void TearDown() override
    {
        // When the setup stopped before making the files, an error stands in for the client and
        // the removal is skipped. The removal comes before the disconnect because its channel runs
        // over the master.
        if (auto client = files ? files->client() : unexpected(SFTPError::badMessage()); client)
            (void)client.value()->removeItem(root);
        if (master)
            master->disconnect();
    }
    mode_t remoteMode(const std::string &path)
    {
        // A server that sends no permissions gives 0, which fails the comparisons instead of
        // stopping the test.
        return files->client().value()->lstat(path).value().permissions().value_or(0);
    }
    FileItem folderItem(const std::string &path) { return FileItem{"tree", path, true, false, {}, {}, {}, {}, {}}; }

    test::SSHTestServer server;
    std::string folder, root, ownGroup;
    std::shared_ptr<SSHMaster> master;
    std::shared_ptr<RemoteFiles> files;
    CommandRunner login;
};

TEST_F(ServerPermissionsTest, RecursiveModeGroupAndInheritanceThroughTheShell)
{
    PermissionChange c = change(02750, true);
    c.group = ownGroup;
    c.inherit = true;
    auto applied = FilePermissions::applyOnServer(c, {folderItem(root + "/tree")}, *files, login, std::nullopt);
    ASSERT_TRUE(applied) << errorMessage(applied.error());
    EXPECT_EQ(remoteMode(root + "/tree"), 02750u);
    EXPECT_EQ(remoteMode(root + "/tree/sub") & 02000, 02000u);
    // The server itself is asked, because the expected result depends on whether setfacl is
    // installed there. The change succeeds either way, and the result holds a value exactly when
    // the tool is missing.
    const bool hasACL = login("command -v setfacl").value().status == 0;
    EXPECT_EQ(applied.value().has_value(), !hasACL);
}

// Modes without the search bit included: the server's user is not root, so a folder changed
// before its contents would lock the walk out of them.
TEST_F(ServerPermissionsTest, RecursiveChangesReachEveryItemWhateverTheMode)
{
    ScriptedLogin noShell;
    // Answers the way an account limited to SFTP does, so the same change has to be carried out
    // over the SFTP channel.
    noShell.answer = [](const std::string &) { return output(1, "", "This service allows sftp connections only."); };
    auto client = files->client().value();
    TemporaryFolder local;
    writeFile(local.path / "f", "f", 0644);
    for (const bool shell : {false, true}) {
        for (const std::uint32_t mode : {0700u, 0640u, 0600u}) {
            // Each round starts with the file at 0644, without an execute bit. The upload can
            // enter the folders because the round before left both at 0700.
            ASSERT_TRUE(client->upload((local.path / "f").string(), root + "/tree/sub/f", {}));
            ASSERT_TRUE(client->setPermissions(root + "/tree/sub/f", 0644));
            auto applied = FilePermissions::applyOnServer(change(mode, true), {folderItem(root + "/tree")}, *files,
                                                          shell ? login : noShell.runner(), {});
            ASSERT_TRUE(applied) << mode << ": " << errorMessage(applied.error());
            EXPECT_EQ(remoteMode(root + "/tree"), change(mode).folderMode(true));
            // Read back with the search bit given again, folder by folder from the top.
            ASSERT_TRUE(client->setPermissions(root + "/tree", 0700));
            EXPECT_EQ(remoteMode(root + "/tree/sub"), change(mode).folderMode(false))
                << (shell ? "shell " : "sftp ") << std::oct << mode;
            ASSERT_TRUE(client->setPermissions(root + "/tree/sub", 0700));
            // The file had no execute bit, so 0700 leaves it at 0600 on both routes.
            EXPECT_EQ(remoteMode(root + "/tree/sub/f"), mode & 0666) << (shell ? "shell " : "sftp ") << std::oct << mode;
        }
    }
}

TEST_F(ServerPermissionsTest, AnOwnerOnlyRootMayGiveAsksForSudo)
{
    PermissionChange c = change(0755);
    // An ordinary account may not give its files to another user, so the owner step fails whatever
    // the mode.
    c.owner = "root";
    auto applied = FilePermissions::applyOnServer(c, {folderItem(root + "/tree")}, *files, login, std::nullopt);
    ASSERT_FALSE(applied);
    EXPECT_NE(errorMessage(applied.error()).find("Serve l'amministratore (sudo)"), std::string::npos);
    // The mode was set before the owner failed and stays set.
    EXPECT_EQ(remoteMode(root + "/tree"), 0755u);
}

} // namespace
} // namespace pelmar
