// SFTPClient against the real OpenSSH sftp-server over pipes and through the test sshd, and
// against a scripted peer for the frames a real server never sends.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ssh/session/ssh_environment.h"
#include "ssh/sftp/sftp_client.h"
#include "ssh/sftp/sftp_open.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;

// Checks the SFTP client from the handshake down to the bytes and modes left on disk. Most tests
// start a client, either on the real sftp-server or on a Python peer whose mode argument picks its
// behaviour, run operations and compare the results with the filesystem, which both sides share.
// Tests that stop a blocked operation run it in one thread and cancel or close from another,
// waiting first for the peer's request log to show that the request arrived. The last test runs
// the same operations through an ssh control master.
constexpr const char *sftpServer = "/usr/lib/openssh/sftp-server";

// Runs sftp-server directly as a child, with no ssh in between. On failure it records the error
// and returns a null pointer, so each caller has to ASSERT on the client before using it.
std::shared_ptr<SFTPClient> startServer()
{
    auto client = SFTPClient::start(sftpServer, {}, std::nullopt);
    EXPECT_TRUE(client) << (client ? "" : errorMessage(client.error()));
    return client ? client.value() : nullptr;
}

// Returns the whole Result, unlike startServer, because several modes are meant to fail during the
// handshake and their tests examine the error. The pid file is passed to the script only when one
// is given; the script also logs the requests it notes in a file beside it, named with ".requests"
// added.
Result<std::shared_ptr<SFTPClient>, SFTPError> startPeer(const std::string &mode, const std::string &pidFile = {},
                                                         SFTPCancellation *cancel = nullptr)
{
    std::vector<std::string> arguments{test::sourceDir() + "/tests/peers/sftp_scripted_peer.py", mode};
    if (!pidFile.empty())
        arguments.push_back(pidFile);
    return SFTPClient::start("/usr/bin/python3", arguments, std::nullopt, cancel);
}

// The same size and seed give the same bytes on each call, since the standard fixes the output of
// mt19937. A test can therefore write patterned(70000, 1) and later call it again for the expected
// content instead of keeping a copy.
std::string patterned(std::size_t size, unsigned seed)
{
    std::string data(size, '\0');
    std::mt19937 random(seed);
    // The conversion keeps the low eight bits of each number, so zeros, newlines and bytes above
    // 127 all turn up and a transfer that treated the data as text would show.
    for (auto &c : data)
        c = char(random());
    return data;
}

// Leaves the file with exactly the given mode: chmod is not subject to the umask, while the mode
// given to a newly created file is. Tests can so set up 0666 or 04755 under whatever umask they
// run with.
void writeFile(const fs::path &path, const std::string &data, mode_t mode = 0644)
{
    // The stream is a temporary destroyed at the end of this statement, so the data is flushed and
    // the file closed before the mode changes. A read-only mode such as 0444 therefore does not
    // get in the way of the write.
    std::ofstream(path, std::ios::binary) << data;
    ::chmod(path.c_str(), mode);
}

// Looks at the path itself and not at what a link leads to, so a link put in place of a file does
// not pass for that file.
mode_t modeOf(const fs::path &path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Drops the file type and keeps the set-uid, set-gid and sticky bits beside the permissions: a
    // regular file of mode 04755 gives 04755, not 0100755. When lstat fails the zeroed struct
    // gives 0.
    return st.st_mode & 07777;
}

// Compares dates at the precision the protocol has: version 3 carries times as whole seconds, so a
// file written just now loses its fraction on the way to the server.
time_t mtimeSeconds(const fs::path &path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mtim.tv_sec;
}

TEST(SFTPClientTest, HandshakeNegotiatesExtensionsAndChunks)
{
    auto client = startServer();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->hasExtension("limits@openssh.com"));
    EXPECT_TRUE(client->hasExtension("posix-rename@openssh.com"));
    EXPECT_TRUE(client->isOpenSSH());
    // The real server announces its own limits, so the read chunk has to rise above the default
    // while staying within the client's maximum. The write chunk is checked against the maximum
    // alone.
    EXPECT_GT(client->readChunk(), SFTPClient::defaultChunk);
    EXPECT_LE(client->readChunk(), SFTPClient::maxChunk);
    EXPECT_LE(client->writeChunk(), SFTPClient::maxChunk);
    EXPECT_TRUE(client->isAlive());
    auto home = client->realPath(".");
    ASSERT_TRUE(home);
    // The server is a child of this process and inherits its working directory, so "." resolves to
    // the directory the tests run in and not to a home folder.
    EXPECT_EQ(home.value(), fs::current_path().string());
    client->close();
    EXPECT_FALSE(client->isAlive());
    // A request made after the close has to return with the lost connection as its error; waiting
    // for a reply here would hang, as no server is left to send one.
    auto after = client->stat("/");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, SFTPError::Kind::connectionLost);
}

TEST(SFTPClientTest, EveryOperationOnTheRealServer)
{
    TemporaryFolder folder;
    const std::string root = folder.path.string();
    auto client = startServer();
    ASSERT_TRUE(client);

    const std::string dir = root + "/d";
    ASSERT_TRUE(client->makeDirectory(dir, 0750));
    EXPECT_EQ(modeOf(dir) & 0777, 0750 & ~0u & 0750);
    writeFile(root + "/d/b.txt", "bee");
    writeFile(root + "/d/a.txt", patterned(70000, 1));
    fs::create_directory(root + "/d/sub");

    auto stat = client->stat(dir + "/a.txt");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat.value().size, 70000u);
    EXPECT_EQ(stat.value().kind(), SFTPAttributes::Kind::file);

    // A missing file is a successful answer without a value here, which keeps "not there" apart
    // from a real failure such as a denied permission. Hence the two checks, first on the result
    // and then on the optional inside it.
    auto missing = client->attributesIfExists(dir + "/none");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing.value().has_value());

    // The mode carries the regular-file type bits, 0100000, above the permissions, as a mode taken
    // from a file's attributes would. The file has to end up with 0755 and no special bits.
    ASSERT_TRUE(client->setPermissions(dir + "/b.txt", 0100755));
    EXPECT_EQ(modeOf(dir + "/b.txt"), 0755u);
    const auto date = sftpTimeFromSeconds(1'600'000'000);
    ASSERT_TRUE(client->setModificationDate(dir + "/b.txt", date));
    // The date is a whole number of seconds, so it comes back from the server equal, with no
    // rounding to allow for.
    EXPECT_EQ(client->stat(dir + "/b.txt").value().modificationTime, date);

    // The link's path comes first and its target second. OpenSSH's server reads the two SYMLINK
    // arguments in the reverse of the order in the protocol draft, so the link is read back from
    // disk as well as through the client: two swaps that cancel out would not pass.
    ASSERT_TRUE(client->createSymlink(dir + "/link", "a.txt"));
    EXPECT_EQ(fs::read_symlink(dir + "/link").string(), "a.txt");
    EXPECT_EQ(client->readLink(dir + "/link").value(), "a.txt");
    // The two calls differ only on links: lstat describes the link, stat the file a.txt behind it.
    EXPECT_EQ(client->lstat(dir + "/link").value().kind(), SFTPAttributes::Kind::symlink);
    EXPECT_EQ(client->stat(dir + "/link").value().kind(), SFTPAttributes::Kind::file);

    auto entries = client->list(dir);
    ASSERT_TRUE(entries);
    std::set<std::string> names;
    for (const auto &entry : entries.value()) {
        names.insert(entry.name);
        EXPECT_EQ(entry.path, dir + "/" + entry.name);
        // The files were created by this process, so this expects the tests to run as root. The
        // chown calls in later tests need that too.
        EXPECT_EQ(entry.owner, "root");
        EXPECT_TRUE(entry.group.has_value());
    }
    // The exact set also shows that "." and "..", which a server's listing includes, are left out
    // of the result.
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "sub", "link"}));

    auto whole = client->readFile(dir + "/a.txt");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole.value(), patterned(70000, 1));
    // The limit is lowered on the live client and applies from the next call: 70000 bytes against
    // 1000 fails instead of returning a cut file. It stays lowered for the rest of this test,
    // which reads no other file whole.
    client->limits.maxFileBytes = 1000;
    auto tooLarge = client->readFile(dir + "/a.txt");
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().kind, SFTPError::Kind::other);

    auto handle = client->open(dir + "/b.txt", sftpOpenRead, {});
    ASSERT_TRUE(handle);
    EXPECT_EQ(client->fstat(handle.value()).value().size, 3u);
    // Offset 1 of the three bytes "bee" leaves two, so asking for 100 returns "ee" and no error.
    // Offset 3 is the end of the file, which is reported as a success without a value, distinct
    // from both an error and an empty string.
    EXPECT_EQ(client->read(handle.value(), 1, 100, "b").value(), std::optional<std::string>("ee"));
    EXPECT_EQ(client->read(handle.value(), 3, 100, "b").value(), std::nullopt);
    ASSERT_TRUE(client->closeHandle(handle.value()));

    // A plain rename onto an existing name is refused; the replacing one goes through.
    auto refused = client->rename(dir + "/b.txt", dir + "/a.txt", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().statusCode(), failureStatus);
    ASSERT_TRUE(client->rename(dir + "/b.txt", dir + "/a.txt", true));
    EXPECT_EQ(test::fileContent(dir + "/a.txt"), "bee");
    EXPECT_FALSE(fs::exists(dir + "/b.txt"));

    // The folder still holds a.txt, link and sub at this point, so the removal must fail, and the
    // error has to carry the path it was about.
    auto notEmpty = client->removeDirectory(dir);
    ASSERT_FALSE(notEmpty);
    EXPECT_EQ(notEmpty.error().path, dir);
    ASSERT_TRUE(client->removeFile(dir + "/link"));
    ASSERT_TRUE(client->removeDirectory(dir + "/sub"));

    auto gone = client->list(root + "/nothing");
    ASSERT_FALSE(gone);
    // The message names the last component of the path, not the whole path.
    EXPECT_EQ(errorMessage(gone.error()), "«nothing» non esiste (più) sul server.");
    auto statOK = client->realPath(root + "/nothing/deeper");
    EXPECT_FALSE(statOK);
}

TEST(SFTPClientTest, ConcurrentRequestsEachGetTheirOwnReply)
{
    TemporaryFolder folder;
    for (int i = 0; i < 40; ++i)
        writeFile(folder.path / std::to_string(i), std::string(std::size_t(i), 'x'));
    auto client = startServer();
    ASSERT_TRUE(client);
    // Counted in an atomic because the eight threads add to it at the same time; it is read only
    // after all of them have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // In a given round the threads ask for different files: in round 0 they start at
                // 0, 7, 14, 21, 28, 35, 2 and 9. File i holds i bytes, so the size in a reply
                // tells which request it belongs to, and a reply handed to the wrong thread is
                // counted.
                const int i = (t * 7 + round) % 40;
                auto attributes = client->stat((folder.path / std::to_string(i)).string());
                if (!attributes || attributes.value().size != std::uint64_t(i))
                    ++wrong;
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SFTPClientTest, DownloadsKeepDateAndMaskedPermissions)
{
    TemporaryFolder folder;
    const fs::path remote = folder.path / "remote";
    const fs::path local = folder.path / "local";
    fs::create_directories(remote);
    fs::create_directories(local);
    auto client = startServer();
    ASSERT_TRUE(client);

    struct Case {
        std::size_t size;
        mode_t serverMode;
        mode_t localMode;
    };
    // The umask can be read only by setting it, so it is set to a throwaway value and put back at
    // once. The expected modes below are computed from it, since the downloads run in this
    // process.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // With a umask of 022 the modes come out as 0640, 0644 and 0755. The last row also expects the
    // set-uid bit of 04755 to be dropped, and the first covers a file with no bytes to read.
    const Case cases[] = {{0, 0640, 0640}, {70000, 0666, 0666 & ~mask}, {3'000'001, 04755, 0755 & ~mask}};
    for (const auto &c : cases) {
        const std::string data = patterned(c.size, unsigned(c.size));
        const fs::path source = remote / ("f" + std::to_string(c.size));
        writeFile(source, data, c.serverMode);
        // The date is set after the content, because writing would move it. It has no fraction of
        // a second, so the comparison further down can be exact even though the protocol carries
        // whole seconds.
        timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
        ::utimensat(AT_FDCWD, source.c_str(), times, 0);
        // New files: the server's mode, masked (a file replaced keeps its own; see below).
        const fs::path target = local / source.filename();
        std::uint64_t progressed = 0;
        // The callback receives the bytes added since the last call, not a running total, so the
        // test sums them; for the empty file the sum has to be 0.
        auto done = client->download(source.string(), target.string(), [&](std::uint64_t n) { progressed += n; });
        ASSERT_TRUE(done) << errorMessage(done.error());
        EXPECT_EQ(test::fileContent(target), data);
        EXPECT_EQ(progressed, c.size);
        EXPECT_EQ(modeOf(target), c.localMode);
        EXPECT_EQ(fs::last_write_time(target).time_since_epoch(), fs::last_write_time(source).time_since_epoch());
        EXPECT_FALSE(fs::exists(local / SFTPPath::temporaryName(source.filename().string(), "download")));
    }

    // A missing folder fails with the local error naming the destination; nothing is created.
    auto missing = client->download((remote / "f0").string(), (local / "no" / "x").string(), {});
    ASSERT_FALSE(missing);
    // The remote file exists, so the missing local folder is the only cause, and the error kind
    // must say that the local side failed.
    EXPECT_EQ(missing.error().kind, SFTPError::Kind::localFile);
    EXPECT_EQ(missing.error().path, (local / "no" / "x").string());

    // Cancelled midway: the old destination stays as it was, the temporary file is gone.
    writeFile(remote / "big", patterned(8'000'000, 9));
    writeFile(local / "big", "previous");
    SFTPCancellation cancel;
    // The first report of progress cancels, so the transfer has already received data when it
    // stops. The cancellation comes from inside the callback, on a path where the download itself
    // is still running.
    auto cancelled = client->download((remote / "big").string(), (local / "big").string(),
                                      [&](std::uint64_t) { cancel.cancel(); }, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
    EXPECT_EQ(test::fileContent(local / "big"), "previous");
    EXPECT_FALSE(fs::exists(local / SFTPPath::temporaryName("big", "download")));
    // The channel goes on after a cancelled transfer.
    EXPECT_TRUE(client->stat((remote / "big").string()));
}

// A download over an existing file keeps that file's mode, and over a link writes the file the
// link leads to: the link stays a link.
TEST(SFTPClientTest, DownloadsKeepTheTargetsModeAndLinks)
{
    TemporaryFolder folder;
    auto client = startServer();
    ASSERT_TRUE(client);
    writeFile(folder.path / "server.txt", "new content", 0644);
    writeFile(folder.path / "private.txt", "old", 0600);
    // The server's file is 0644 and the local one 0600. Taking the server's mode would open a
    // private file to other users, so the mode of the file being replaced wins.
    ASSERT_TRUE(client->download((folder.path / "server.txt").string(), (folder.path / "private.txt").string(), {}));
    EXPECT_EQ(test::fileContent(folder.path / "private.txt"), "new content");
    EXPECT_EQ(modeOf(folder.path / "private.txt"), 0600u);

    writeFile(folder.path / "real.txt", "old", 0640);
    // The target is relative and has to be resolved from the link's own folder; resolved from the
    // working directory it would name a different path.
    fs::create_symlink("real.txt", folder.path / "link.txt");
    ASSERT_TRUE(client->download((folder.path / "server.txt").string(), (folder.path / "link.txt").string(), {}));
    EXPECT_TRUE(fs::is_symlink(folder.path / "link.txt"));
    EXPECT_EQ(test::fileContent(folder.path / "real.txt"), "new content");
    EXPECT_EQ(modeOf(folder.path / "real.txt"), 0640u);

    fs::create_symlink("nowhere", folder.path / "dangling");
    // The link leads to a name that does not exist. The download must refuse, and must not create
    // that name through the link either.
    auto refused = client->download((folder.path / "server.txt").string(), (folder.path / "dangling").string(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(errorMessage(refused.error()), "Il collegamento «dangling» non porta a un file.");
    EXPECT_FALSE(fs::exists(folder.path / "nowhere"));
}

TEST(SFTPClientTest, UploadsReplaceTheTargetOnlyWhenComplete)
{
    TemporaryFolder folder;
    const fs::path remote = folder.path / "remote";
    const fs::path local = folder.path / "local";
    fs::create_directories(remote);
    fs::create_directories(local);
    auto client = startServer();
    ASSERT_TRUE(client);

    // New file from 0666: 0644 on the server; over 0444: stays 0444; over 04750: 04750.
    struct Case {
        std::size_t size;
        mode_t localMode;
        // Mode of a file already on the server under that name; without a value the upload creates
        // a new one.
        std::optional<mode_t> existing;
        mode_t expected;
    };
    const Case cases[] = {{70000, 0666, std::nullopt, 0644},
                          {0, 0600, std::nullopt, 0600},
                          {5'000'000, 0644, 0444, 0444},
                          {10, 0644, 04750, 04750}};
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = "u" + std::to_string(n++);
        // The counter was advanced when the name was made, so u0 is filled with seed 1, u1 with
        // seed 2 and so on, and the contents differ between cases.
        const std::string data = patterned(c.size, unsigned(n));
        writeFile(local / name, data, c.localMode);
        if (c.existing)
            writeFile(remote / name, "old", *c.existing);
        std::uint64_t progressed = 0;
        auto done = client->upload((local / name).string(), (remote / name).string(),
                                   [&](std::uint64_t k) { progressed += k; });
        ASSERT_TRUE(done) << errorMessage(done.error());
        EXPECT_EQ(test::fileContent(remote / name), data);
        EXPECT_EQ(progressed, c.size);
        EXPECT_EQ(modeOf(remote / name), c.expected) << name;
        // The uploaded file takes the local file's date, to the second.
        EXPECT_EQ(mtimeSeconds(remote / name), mtimeSeconds(local / name));
        EXPECT_FALSE(fs::exists(remote / SFTPPath::temporaryName(name, "upload")));
    }

    // Cancelled midway: the old server file is intact and no temporary file is left.
    writeFile(local / "big", patterned(20'000'000, 3));
    writeFile(remote / "big", "the old contents");
    SFTPCancellation cancel;
    std::uint64_t acknowledged = 0;
    auto cancelled = client->upload((local / "big").string(), (remote / "big").string(),
                                    [&](std::uint64_t k) {
                                        acknowledged += k;
                                        // Cancelling waits until more than 2,000,000 of the
                                        // 20,000,000 bytes are reported, so part of the new
                                        // content has been sent by then and there is something to
                                        // clean up.
                                        if (acknowledged > 2'000'000)
                                            cancel.cancel();
                                    },
                                    &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
    EXPECT_EQ(test::fileContent(remote / "big"), "the old contents");
    EXPECT_FALSE(fs::exists(remote / SFTPPath::temporaryName("big", "upload")));

    // Onto a server folder: the server refuses the rename, the temporary file goes.
    fs::create_directories(remote / "afolder" / "inner");
    // The local file has the same name as a server folder that is not empty, so the replacing step
    // at the end of the upload cannot succeed. The folder's content has to survive the attempt.
    writeFile(local / "afolder", "x");
    auto ontoFolder = client->upload((local / "afolder").string(), (remote / "afolder").string(), {});
    ASSERT_FALSE(ontoFolder);
    EXPECT_FALSE(fs::exists(remote / SFTPPath::temporaryName("afolder", "upload")));
    EXPECT_TRUE(fs::is_directory(remote / "afolder" / "inner"));
}

// Over a server link the upload writes the link's target and leaves the link; the target keeps
// its mode, owner and group; a name planted where the temporary file goes is never written
// through.
TEST(SFTPClientTest, UploadsWriteThroughLinksAndKeepTheOldOwner)
{
    TemporaryFolder folder;
    const fs::path remote = folder.path / "remote", local = folder.path / "local", outside = folder.path / "outside";
    fs::create_directories(remote / "releases");
    fs::create_directories(local);
    writeFile(remote / "releases/app.conf", "old", 0640);
    // The ids differ from those of the user running the upload, so a file created afresh would
    // show the wrong owner. Giving a file away like this needs root.
    ASSERT_EQ(::chown((remote / "releases/app.conf").c_str(), 12345, 12346), 0);
    fs::create_symlink("releases/app.conf", remote / "app.conf");
    writeFile(outside, "must stay", 0644);
    // The planted link sits exactly where the temporary file is to be created and leads to a file
    // outside the folder. An open that followed it would write the upload into that file.
    fs::create_symlink(outside, remote / "releases" / SFTPPath::temporaryName("app.conf", "upload"));
    const std::string data = patterned(300000, 9);
    writeFile(local / "app.conf", data, 0644);
    auto client = startServer();
    ASSERT_TRUE(client);

    auto done = client->upload((local / "app.conf").string(), (remote / "app.conf").string(), {});
    ASSERT_TRUE(done) << errorMessage(done.error());
    EXPECT_TRUE(fs::is_symlink(remote / "app.conf"));
    EXPECT_EQ(test::fileContent(remote / "releases/app.conf"), data);
    EXPECT_EQ(modeOf(remote / "releases/app.conf"), 0640u);
    struct stat st {};
    ASSERT_EQ(::lstat((remote / "releases/app.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12346u);
    EXPECT_EQ(test::fileContent(outside), "must stay");
    EXPECT_FALSE(fs::exists(remote / "releases" / SFTPPath::temporaryName("app.conf", "upload")));
    // Asked separately because exists follows links: a link left behind with its target gone would
    // count as absent in the check before.
    EXPECT_FALSE(fs::is_symlink(remote / "releases" / SFTPPath::temporaryName("app.conf", "upload")));
}

// A name that is not UTF-8 stays the server's bytes: listed, downloaded, renamed and removed as
// the file it is, inside a folder that is then removed whole.
TEST(SFTPClientTest, NamesThatAreNotUTF8KeepTheirBytes)
{
    TemporaryFolder folder;
    const fs::path remote = folder.path / "remote";
    // The byte 0xE9 with nothing after it is not valid UTF-8. Each escape is followed by the end
    // of the literal or by a character that is not a hex digit, otherwise the compiler would read
    // more digits into it.
    fs::create_directories(remote / "caf\xE9");
    writeFile(remote / "caf\xE9" / "men\xFC.txt", "latin-1 name");
    auto client = startServer();
    ASSERT_TRUE(client);
    auto listed = client->listRecursively(remote.string());
    ASSERT_TRUE(listed) << errorMessage(listed.error());
    std::vector<std::string> paths;
    for (const auto &entry : listed.value())
        paths.push_back(entry.path);
    const std::string file = (remote / "caf\xE9" / "men\xFC.txt").string();
    // The folder comes before the file inside it, and both paths must match byte for byte; a
    // replacement character in either would make the later download ask for a file that does not
    // exist.
    EXPECT_EQ(paths, (std::vector<std::string>{(remote / "caf\xE9").string(), file}));
    auto done = client->download(file, (folder.path / "copy").string(), {});
    ASSERT_TRUE(done) << errorMessage(done.error());
    EXPECT_EQ(test::fileContent(folder.path / "copy"), "latin-1 name");
    // The new name ends in 0xFF, a byte that UTF-8 does not use at all, so names sent to the
    // server are tested as well as names received from it.
    ASSERT_TRUE(client->rename(file, file + "\xFF", false));
    EXPECT_TRUE(fs::exists(file + "\xFF"));
    ASSERT_TRUE(client->removeItem((remote / "caf\xE9").string()));
    EXPECT_FALSE(fs::exists(remote / "caf\xE9"));
}

TEST(SFTPClientTest, RecursiveOperations)
{
    TemporaryFolder folder;
    const fs::path f = folder.path / "F";
    fs::create_directories(f / "c" / "x");
    fs::create_directories(f / "z");
    writeFile(f / "b", "b");
    writeFile(f / "a", "a");
    fs::create_directory_symlink(f / "z", f / "zz");
    auto client = startServer();
    ASSERT_TRUE(client);

    auto listed = client->listRecursively(f.string());
    ASSERT_TRUE(listed);
    std::vector<std::string> paths;
    for (const auto &entry : listed.value())
        paths.push_back(entry.path.substr(f.string().size() + 1));
    // The entries of one folder come sorted and ahead of those of its subfolders, which is why c/x
    // stands after zz. The folder z is empty and adds nothing of its own.
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "c", "z", "zz", "c/x"}));

    // The tree has a folder below its first level, so a depth of 0 is exceeded. The call must fail
    // and not return a partial list that looks complete.
    client->limits.maxDepth = 0;
    auto tooDeep = client->listRecursively(f.string());
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().kind, SFTPError::Kind::other);
    // Back to the defaults before the next limit is tried; with the depth still at 0 the listing
    // would fail for that reason and the entry limit would go untested. The tree has six entries
    // against the limit of 3.
    client->limits = {};
    client->limits.maxEntries = 3;
    EXPECT_FALSE(client->listRecursively(f.string()));
    client->limits = {};

    SFTPCancellation cancel;
    // Cancelled before the call starts, so the listing has to notice it without depending on a
    // reply.
    cancel.cancel();
    auto cancelled = client->listRecursively(f.string(), &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());

    // The three modes go to different places: 0700 to the folder named, 0711 to folders below it
    // and 0600 to files. A folder needs its execute bits to stay reachable, which a single mode
    // for everything would not allow.
    ASSERT_TRUE(client->setPermissions(f.string(), 0700, true, 0711, 0600));
    EXPECT_EQ(modeOf(f), 0700u);
    EXPECT_EQ(modeOf(f / "c" / "x"), 0711u);
    EXPECT_EQ(modeOf(f / "a"), 0600u);

    ASSERT_TRUE(client->makeDirectories((f / "m" / "n" / "o").string()));
    EXPECT_TRUE(fs::is_directory(f / "m" / "n" / "o"));
    // The path exists but is a file. Treating "already there" as success would let a caller go on
    // as if it had a folder.
    auto ontoFile = client->makeDirectories((f / "a").string());
    ASSERT_FALSE(ontoFile);
    EXPECT_EQ(ontoFile.error().statusCode(), failureStatus);

    // Removing a link to a folder removes the link only; removing the tree removes all.
    ASSERT_TRUE(client->removeItem((f / "zz").string()));
    EXPECT_TRUE(fs::is_directory(f / "z"));
    ASSERT_TRUE(client->removeItem(f.string()));
    EXPECT_FALSE(fs::exists(f));
}

TEST(SFTPClientTest, ServerWithoutExtensionsGetsDefaultChunksAndASafeReplace)
{
    TemporaryFolder folder;
    auto started = startPeer("relay-plain");
    ASSERT_TRUE(started) << errorMessage(started.error());
    auto client = started.value();
    // With no extensions announced there are no limits to read and no posix-rename, so the client
    // has to fall back on the default chunks and on plain renames for the rest of this test.
    EXPECT_TRUE(client->extensions().empty());
    EXPECT_EQ(client->readChunk(), SFTPClient::defaultChunk);
    EXPECT_EQ(client->writeChunk(), SFTPClient::defaultChunk);
    EXPECT_FALSE(client->isOpenSSH());

    writeFile(folder.path / "new", "new");
    writeFile(folder.path / "target", "old");
    // A plain rename does not replace an existing name, so the old target is first moved aside
    // under the hidden name checked below, and that copy has to be gone once the new file is in
    // place.
    ASSERT_TRUE(client->rename((folder.path / "new").string(), (folder.path / "target").string(), true));
    EXPECT_EQ(test::fileContent(folder.path / "target"), "new");
    EXPECT_FALSE(fs::exists(folder.path / ".target.pelmar-replaced"));

    // A rename that the server refuses puts the old target back.
    writeFile(folder.path / "target", "kept");
    // The source does not exist, so the rename fails after the old target may already have been
    // moved aside; the content check shows that it was put back.
    auto refused = client->rename((folder.path / "absent").string(), (folder.path / "target").string(), true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::fileContent(folder.path / "target"), "kept");

    const std::string data = patterned(1'000'000, 4);
    writeFile(folder.path / "up", data);
    ASSERT_TRUE(client->upload((folder.path / "up").string(), (folder.path / "target").string(), {}));
    EXPECT_EQ(test::fileContent(folder.path / "target"), data);
    ASSERT_TRUE(client->download((folder.path / "target").string(), (folder.path / "down").string(), {}));
    EXPECT_EQ(test::fileContent(folder.path / "down"), data);
}

TEST(SFTPClientTest, HostileFramesFailTheChannelNotTheProgram)
{
    for (const char *mode : {"huge", "zero"}) {
        // The start succeeds in both modes, so the bad frame arrives as the answer to a later
        // request and the failure belongs to the channel, not to the handshake.
        auto client = startPeer(mode);
        ASSERT_TRUE(client);
        auto reply = client.value()->stat("/");
        ASSERT_FALSE(reply) << mode;
        EXPECT_EQ(reply.error().kind, SFTPError::Kind::badMessage) << mode;
        EXPECT_FALSE(client.value()->isAlive());
        // Every later request fails at once with the first failure.
        EXPECT_EQ(client.value()->stat("/").error().kind, SFTPError::Kind::badMessage);
    }

    {
        auto client = startPeer("hostile-names");
        ASSERT_TRUE(client);
        auto entries = client.value()->list("dir");
        ASSERT_TRUE(entries);
        std::vector<std::string> names;
        for (const auto &entry : entries.value()) {
            names.push_back(entry.name);
            EXPECT_EQ(entry.owner, "alice");
            EXPECT_EQ(entry.group, "staff");
        }
        // A name that is not UTF-8 keeps its bytes: repaired, it would name another file.
        EXPECT_EQ(names, (std::vector<std::string>{"good", "-dash", "caf\xE9"}));
        EXPECT_TRUE(SFTPPath::isSafeLocalName("-dash"));
    }

    {
        auto client = startPeer("truncated");
        ASSERT_TRUE(client);
        // A reply of the right kind that is cut short fails only its own request. Unlike a bad
        // frame length, it leaves the position in the stream known, so the channel can go on, as
        // the last check of this block requires.
        EXPECT_EQ(client.value()->stat("x").error().kind, SFTPError::Kind::badMessage);
        EXPECT_EQ(client.value()->realPath(".").error().kind, SFTPError::Kind::badMessage);
        EXPECT_EQ(client.value()->removeFile("x").error().kind, SFTPError::Kind::badMessage);
        auto mkdir = client.value()->makeDirectory("/srv/www/");
        ASSERT_FALSE(mkdir);
        // The path in the error keeps the trailing slash the caller passed, and a status without
        // text leaves the message empty.
        EXPECT_EQ(mkdir.error(), SFTPError::status(4, "", "/srv/www/"));
        EXPECT_TRUE(client.value()->isAlive());
    }

    {
        // Unknown types, replies to ids nobody asked and too-short replies are dropped.
        auto client = startPeer("noise");
        ASSERT_TRUE(client);
        auto handle = client.value()->open("x", sftpOpenRead, {});
        ASSERT_TRUE(handle);
        // The open must still receive the reply that was meant for it, with the handle "h", after
        // whatever else the peer sends.
        EXPECT_EQ(handle.value(), "h");
    }

    {
        // A DATA reply longer than the READ asked would overwrite the next chunk's bytes.
        TemporaryFolder folder;
        auto client = startPeer("long-data");
        ASSERT_TRUE(client);
        auto done = client.value()->download("x", (folder.path / "x").string(), {});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, SFTPError::Kind::badMessage);
        EXPECT_FALSE(fs::exists(folder.path / "x"));
        EXPECT_FALSE(fs::exists(folder.path / SFTPPath::temporaryName("x", "download")));
    }
}

// A server that answers reads with no bytes, or lists a folder without end: the reads fail at
// once instead of spinning or "succeeding" with an empty file, and the listing stops at its
// memory bound.
TEST(SFTPClientTest, EmptyReadsAndEndlessListingsFail)
{
    {
        TemporaryFolder folder;
        auto client = startPeer("empty-data");
        ASSERT_TRUE(client);
        auto done = client.value()->download("file", (folder.path / "f").string(), {});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, SFTPError::Kind::badMessage);
        EXPECT_FALSE(fs::exists(folder.path / "f"));
        auto whole = client.value()->readFile("file");
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind, SFTPError::Kind::badMessage);
    }
    for (bool recursive : {false, true}) {
        auto client = startPeer("endless-listing");
        ASSERT_TRUE(client);
        // Lowered to 4,194,304 bytes so that the endless listing reaches its bound quickly. The
        // limit is in bytes and not in entries, and it has to hold for the plain and the recursive
        // listing alike.
        client.value()->limits.maxListingBytes = 4u << 20;
        auto listed = recursive ? client.value()->listRecursively("dir") : client.value()->list("dir");
        ASSERT_FALSE(listed);
        EXPECT_NE(errorMessage(listed.error()).find("supera 4 MB"), std::string::npos) << errorMessage(listed.error());
    }
}

TEST(SFTPClientTest, ShortReadsAndMissingSizesAreReadToTheEnd)
{
    std::string expected(100000, '\0');
    // The pattern repeats after 251 bytes, which no power of two is a multiple of, so a misplaced
    // block is visible: the byte at offset 32768 is 138, where the start of the file has 0.
    for (std::size_t i = 0; i < expected.size(); ++i)
        expected[i] = char(i % 251);
    for (const char *mode : {"short-read", "no-size"}) {
        TemporaryFolder folder;
        auto client = startPeer(mode);
        ASSERT_TRUE(client);
        std::uint64_t progressed = 0;
        auto done =
            client.value()->download("file", (folder.path / "f").string(), [&](std::uint64_t n) { progressed += n; });
        ASSERT_TRUE(done) << errorMessage(done.error());
        EXPECT_EQ(test::fileContent(folder.path / "f"), expected) << mode;
        // Progress has to add up to the whole file once, even where a short reply made the client
        // ask again for the rest of a block.
        EXPECT_EQ(progressed, 100000u) << mode;
    }
}

// A download writes what the server announced and no more: a file that grows or shrinks under
// it fails as changed, one without a size stops at the client's bound, and a caller's ceiling
// holds whatever the server says. Nothing is left behind.
TEST(SFTPClientTest, DownloadsStopAtTheAnnouncedSizeAndTheCeiling)
{
    // One download that must fail: the peer's mode, the caller's own ceiling if there is one, the
    // client's bound for files without an announced size, and a piece of the message that tells
    // which rule stopped it.
    struct Case {
        const char *mode; // the file has 100,000 bytes
        std::optional<std::uint64_t> ceiling;
        std::uint64_t unannounced;
        const char *failure;
    };
    // With 100,000 bytes to serve, the sizes 10, 0 and 32768 make the file look as if it had
    // grown, and 200000 as if it had shrunk. 18446744073709551615 is the largest 64-bit value, so
    // any sum made with it would wrap to a small number. The same size with a ceiling of 50000
    // must fail on the ceiling instead of as a changed file.
    const Case cases[] = {
        {"announce-10", {}, 1u << 30, "è cambiato sul server"},
        {"announce-0", {}, 1u << 30, "è cambiato sul server"},
        {"announce-32768", {}, 1u << 30, "è cambiato sul server"},
        {"announce-200000", {}, 1u << 30, "è cambiato sul server"},
        {"announce-18446744073709551615", {}, 1u << 30, "è cambiato sul server"},
        {"announce-18446744073709551615", 50000, 1u << 30, "supera"},
        {"no-size", {}, 50000, "supera 50 kB"},
        {"no-size", 60000, 1u << 30, "supera 60 kB"},
        {"short-read", 50000, 1u << 30, "supera 50 kB"},
    };
    for (const Case &c : cases) {
        TemporaryFolder folder;
        auto client = startPeer(c.mode);
        ASSERT_TRUE(client) << c.mode;
        client.value()->limits.maxUnannouncedBytes = c.unannounced;
        std::uint64_t progressed = 0;
        auto done = client.value()->download(
            "file", (folder.path / "f").string(), [&](std::uint64_t n) { progressed += n; }, nullptr, c.ceiling);
        ASSERT_FALSE(done) << c.mode;
        EXPECT_NE(errorMessage(done.error()).find(c.failure), std::string::npos)
            << c.mode << ": " << errorMessage(done.error());
        EXPECT_LE(progressed, std::max<std::uint64_t>(c.ceiling.value_or(0), 100000u)) << c.mode;
        // An empty folder rules out both the target and the temporary file, whatever name the
        // latter had.
        EXPECT_TRUE(fs::is_empty(folder.path)) << c.mode;
    }
    // The announced size, exactly, and the ceiling met to the byte, succeed.
    for (const std::optional<std::uint64_t> ceiling :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(100000)}) {
        TemporaryFolder folder;
        auto client = startPeer("announce-100000");
        ASSERT_TRUE(client);
        auto done = client.value()->download("file", (folder.path / "f").string(), {}, nullptr, ceiling);
        ASSERT_TRUE(done) << errorMessage(done.error());
        EXPECT_EQ(fs::file_size(folder.path / "f"), 100000u);
    }
}

// A server that answers every write but keeps nothing: the upload fails, naming what it kept.
TEST(SFTPClientTest, AnUploadTheServerDidNotStoreFails)
{
    TemporaryFolder folder;
    writeFile(folder.path / "up", patterned(5000, 9));
    const std::string pidFile = (folder.path / "keeps.pid").string();
    auto client = startPeer("keeps-nothing", pidFile);
    ASSERT_TRUE(client);
    auto done = client.value()->upload((folder.path / "up").string(), "up", {});
    ASSERT_FALSE(done);
    EXPECT_EQ(errorMessage(done.error()), "Il server ha tenuto 0 byte di «up» su 5000.");
    // The short file never took the old one's place: no RENAME, plain or extended, was sent.
    std::istringstream requests(test::fileContent(pidFile + ".requests"));
    // Each line of the log is the type number of one request. 200 stands for extended requests in
    // general, so any extended request in the log fails the check, not just the renaming one.
    for (std::string kind; std::getline(requests, kind);)
        EXPECT_TRUE(kind != "18" && kind != "200") << "request " << kind << " sent";
}

// A write the server refuses without a reason (sftp-server's answer to a full disk) fails naming
// the likely cause, not the hint of a rename onto a taken name.
TEST(SFTPClientTest, AWriteRefusedWithoutAReasonPointsAtTheDisk)
{
    TemporaryFolder folder;
    writeFile(folder.path / "up", patterned(5000, 2));
    auto client = startPeer("write-fails");
    ASSERT_TRUE(client);
    auto done = client.value()->upload((folder.path / "up").string(), "up", {});
    ASSERT_FALSE(done);
    EXPECT_EQ(errorMessage(done.error()), "Il server non ha potuto scrivere «up»: disco pieno o quota esaurita?");
}

// Names up to the longest a folder takes travel both ways: the temporary beside the target has a
// short name of its own, whatever the target's length.
TEST(SFTPClientTest, LongNamesTravelThroughShortTemporaries)
{
    TemporaryFolder local, remote;
    auto client = startServer();
    ASSERT_TRUE(client);
    for (const std::size_t length : {std::size_t(200), std::size_t(239), std::size_t(250), std::size_t(255)}) {
        SCOPED_TRACE(length);
        // The suffix takes four characters, so the whole name has exactly the tested length: for
        // 255, the longest name Linux filesystems usually take, it is 251 letters and ".txt".
        const std::string name = std::string(length - 4, 'n') + ".txt";
        const std::string data = patterned(70000, unsigned(length));
        writeFile(local.path / name, data);
        auto up = client->upload((local.path / name).string(), (remote.path / name).string(), {});
        ASSERT_TRUE(up) << errorMessage(up.error());
        EXPECT_EQ(test::fileContent(remote.path / name), data);
        // Removed so that the download creates the file anew; left in place, it would turn this
        // step into a replacement, which the calls after it cover.
        fs::remove(local.path / name);
        auto down = client->download((remote.path / name).string(), (local.path / name).string(), {});
        ASSERT_TRUE(down) << errorMessage(down.error());
        EXPECT_EQ(test::fileContent(local.path / name), data);
        // Again over the existing files: the replace goes through the same short names.
        ASSERT_TRUE(client->upload((local.path / name).string(), (remote.path / name).string(), {}));
        ASSERT_TRUE(client->download((remote.path / name).string(), (local.path / name).string(), {}));
    }
    for (const auto *folder : {&local, &remote})
        for (const auto &entry : fs::directory_iterator(folder->path))
            EXPECT_FALSE(SFTPPath::isTemporaryName(entry.path().filename().string())) << entry.path();
    // The temporary's name must not grow with the target's: a name of 255 characters has no room
    // left for a prefix or suffix.
    EXPECT_LE(SFTPPath::temporaryName(std::string(255, 'x'), "download").size(), 40u);
}

TEST(SFTPClientTest, HandshakeOutcomes)
{
    auto limits = startPeer("limits");
    ASSERT_TRUE(limits);
    // The announced limits are applied to each direction separately, and here they end at opposite
    // bounds: reads at the default chunk and writes at the client's maximum.
    EXPECT_EQ(limits.value()->readChunk(), SFTPClient::defaultChunk);
    EXPECT_EQ(limits.value()->writeChunk(), SFTPClient::maxChunk);
    EXPECT_EQ(limits.value()->extensions().at("x@openssh.com"), "b");
    EXPECT_TRUE(limits.value()->isOpenSSH());
    EXPECT_EQ(limits.value()->frameCap(), std::size_t(1) << 20);

    EXPECT_EQ(SFTPClient::followingID(1), 2u);
    // After the largest 32-bit id the count goes on from 1 and not from 0, so 0 does not come up
    // as a request id.
    EXPECT_EQ(SFTPClient::followingID(0xFFFFFFFFu), 1u);

    auto old = startPeer("version2");
    ASSERT_FALSE(old);
    EXPECT_EQ(errorMessage(old.error()), "Il server non supporta SFTP v3.");

    auto refused = startPeer("stderr-exit");
    ASSERT_FALSE(refused);
    // What the child wrote to stderr before it exited becomes the detail of the error; without it
    // the user would learn only that the connection was lost.
    EXPECT_EQ(refused.error(), SFTPError::connectionLost("subsystem request failed on channel 0"));

    // An executable that does not exist has to come back as a failed start as well.
    auto missing = SFTPClient::start("/nonexistent/ssh", {}, std::nullopt);
    ASSERT_FALSE(missing);
}

// Waits up to 200 times 20 milliseconds, about four seconds, for the process to disappear. The pid
// file must already hold a number when this is called, because stol throws on an empty text.
bool processGone(const std::string &pidFile)
{
    const pid_t pid = pid_t(std::stol(test::fileContent(pidFile)));
    for (int i = 0; i < 200; ++i) {
        // Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended
        // but has not been waited for still exists in this sense, so the client also has to reap
        // its child for this to pass.
        if (::kill(pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A child that outlives the close (deaf to SIGTERM, slow to go): the client is no longer alive
// from the moment the close begins, not from the moment the child ends.
TEST(SFTPClientTest, IsNotAliveOnceCloseBegins)
{
    auto started = startPeer("linger");
    ASSERT_TRUE(started) << errorMessage(started.error());
    auto client = started.value();
    EXPECT_TRUE(client->isAlive());
    client->close();
    EXPECT_FALSE(client->isAlive());
    auto after = client->stat("x");
    ASSERT_FALSE(after);
}

TEST(SFTPClientTest, StalledServersAreLeftByCancelAndClose)
{
    TemporaryFolder folder;
    {
        // Closing while the start runs: the start fails and the late channel's child is ended.
        const std::string pidFile = (folder.path / "handshake.pid").string();
        SFTPCancellation cancel;
        std::thread closer([&] {
            // The stalled peer notes the start's first request once it has read it.
            EXPECT_TRUE(test::waitUntil([&] { return !test::fileContent(pidFile + ".requests").empty(); }))
                << "the start's request reached the peer";
            cancel.cancel();
        });
        // The start blocks this thread until the handshake ends, which is why the cancellation has
        // to come from another one. The peer stays silent, so the cancellation is what brings it
        // back.
        auto started = startPeer("stall-handshake", pidFile, &cancel);
        closer.join();
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().isCancelled());
        EXPECT_TRUE(processGone(pidFile));
    }

    const std::string pidFile = (folder.path / "stall.pid").string();
    auto started = startPeer("stall", pidFile);
    ASSERT_TRUE(started);
    auto client = started.value();

    // The stalled peer notes each request it reads.
    const auto requestsRead = [&] {
        // The log is opened again at each call, so lines the peer has added since are counted;
        // while the file does not exist yet the count is 0.
        std::ifstream noted(pidFile + ".requests");
        std::size_t lines = 0;
        for (std::string line; std::getline(noted, line);)
            ++lines;
        return lines;
    };
    SFTPCancellation cancel;
    std::thread canceller([&] {
        // Cancelling before the peer has read the request would test the early exit instead of the
        // wait for a reply, which is the case meant here.
        EXPECT_TRUE(test::waitUntil([&] { return requestsRead() >= 1; })) << "the stat reached the peer";
        cancel.cancel();
    });
    auto cancelled = client->stat("x", &cancel);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancelled());
    // Already cancelled: never sent, fails at once.
    EXPECT_TRUE(client->stat("x", &cancel).error().isCancelled());

    // Three waiting requests all fail when the client closes.
    std::vector<std::thread> waiters;
    std::atomic<int> lost{0};
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // Only a lost connection counts: a waiter that came back with some other error would
            // leave the total below three.
            auto reply = client->stat("x");
            if (!reply && reply.error().kind == SFTPError::Kind::connectionLost)
                ++lost;
        });
    // Four lines are expected: one from the cancelled stat and three from the waiters. The stat
    // made with the token already cancelled was not sent and adds none.
    EXPECT_TRUE(test::waitUntil([&] { return requestsRead() >= 4; })) << "the three requests reached the peer";
    client->close();
    for (auto &waiter : waiters)
        waiter.join();
    EXPECT_EQ(lost.load(), 3);
    EXPECT_FALSE(client->isAlive());
    EXPECT_TRUE(processGone(pidFile));
}

// Stop while the server holds back the replies of pipelined requests: each operation ends as
// cancelled, not when the channel goes. The peer notes every request it leaves unanswered.
TEST(SFTPClientTest, StopEndsStalledDownloadsUploadsAndListings)
{
    TemporaryFolder folder;
    writeFile(folder.path / "up", patterned(1 << 20, 4));
    using Operation = std::function<Result<void, SFTPError>(SFTPClient &, SFTPCancellation &)>;
    // Gives the different operations one signature, so that a single loop can start, cancel and
    // check them all.
    struct Case {
        const char *name;
        Operation operation;
    };
    const Case cases[] = {
        {"download",
         [&](SFTPClient &c, SFTPCancellation &cancel) {
             return c.download("file", (folder.path / "down").string(), {}, &cancel);
         }},
        {"upload",
         [&](SFTPClient &c, SFTPCancellation &cancel) {
             return c.upload((folder.path / "up").string(), "up", {}, &cancel);
         }},
        {"recursive listing",
         [](SFTPClient &c, SFTPCancellation &cancel) -> Result<void, SFTPError> {
             // The entries are dropped because the loop needs only success or failure.
             auto listed = c.listRecursively("stalled-dir", &cancel);
             if (!listed)
                 return unexpected(listed.error());
             return {};
         }},
        {"link targets",
         [](SFTPClient &c, SFTPCancellation &cancel) -> Result<void, SFTPError> {
             // This call returns one result for each path and no overall error. The cancellation
             // is therefore derived from the token together with a missing first target; in any
             // other case the operation reports success and the loop's check fails.
             const auto targets = c.statAll({"link", "link", "link"}, &cancel);
             if (cancel.isCancelled() && !targets[0])
                 return unexpected(SFTPError::cancelled());
             return {};
         }},
    };
    for (const Case &c : cases) {
        // Each case has its own log. With a shared one, the lines of the case before would end the
        // wait below before the new operation had sent anything.
        const std::string pidFile = (folder.path / (std::string(c.name) + ".pid")).string();
        auto started = startPeer("stall-data", pidFile);
        ASSERT_TRUE(started) << c.name;
        auto client = started.value();
        SFTPCancellation cancel;
        auto running = std::async(std::launch::async, [&] { return c.operation(*client, cancel); });
        ASSERT_TRUE(test::waitUntil([&] { return !test::fileContent(pidFile + ".requests").empty(); })) << c.name;
        cancel.cancel();
        // The wait is bounded so that an operation deaf to the cancellation shows up as a failed
        // check instead of blocking the run.
        const bool ended = running.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!ended)
            client->close(); // frees the operation so that the test can end
        EXPECT_TRUE(ended) << c.name << ": Stop did not end it";
        auto outcome = running.get();
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_TRUE(outcome.error().isCancelled()) << c.name << ": " << errorMessage(outcome.error());
        // Cancelling one operation must not cost the others their channel, even though its replies
        // are still outstanding.
        EXPECT_TRUE(client->isAlive()) << c.name << ": the channel stays for other work";
    }
    EXPECT_FALSE(fs::exists(folder.path / "down"));
    EXPECT_FALSE(fs::exists(folder.path / SFTPPath::temporaryName("down", "download")));

    // A server that takes the writes but never answers the CLOSE (nor the REMOVE that follows):
    // the Stop still ends the upload, and the channel stays.
    {
        const std::string closePid = (folder.path / "close.pid").string();
        auto stalled = startPeer("stall-close", closePid);
        ASSERT_TRUE(stalled);
        SFTPCancellation cancel;
        auto running = std::async(std::launch::async, [&] {
            return stalled.value()->upload((folder.path / "up").string(), "up", {}, &cancel);
        });
        ASSERT_TRUE(test::waitUntil([&] { return !test::fileContent(closePid + ".requests").empty(); }));
        cancel.cancel();
        const bool ended = running.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!ended)
            stalled.value()->close();
        EXPECT_TRUE(ended) << "Stop did not end an upload whose CLOSE is never answered";
        auto outcome = running.get();
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().isCancelled()) << errorMessage(outcome.error());
        EXPECT_TRUE(stalled.value()->isAlive());
    }

    // A STAT of a link that is never answered: with patience, the others are given up too, and
    // the wait ends without a Stop.
    const std::string pidFile = (folder.path / "patience.pid").string();
    auto started = startPeer("stall-data", pidFile);
    ASSERT_TRUE(started);
    // The wait is limited to 200 milliseconds and no token is passed. The result still has one
    // place for each path asked, both empty, so a caller can match them by index.
    const auto targets = started.value()->statAll({"link", "link"}, nullptr, std::chrono::milliseconds(200));
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_FALSE(targets[0]);
    EXPECT_FALSE(targets[1]);
    EXPECT_TRUE(started.value()->isAlive());
}

TEST(SFTPClientTest, ThroughTheControlMasterOfTheTestServer)
{
    test::SSHTestServer server;
    ASSERT_TRUE(server.load());
    const std::string folder = test::freshFolder("SFTPThroughMaster");
    const std::string knownHosts = server.knownHostsCopy(folder);
    auto master = SSHMaster::create(server.keyDestination(knownHosts));
    // A holder that closed while the master connected gets no channel at all.
    SFTPCancellation closedEarly;
    // Cancelled before the call, so the start has to fail as cancelled; the master object stays
    // usable, as the next call opens a channel through it.
    closedEarly.cancel();
    auto late = openSFTP(*master, &closedEarly);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().isCancelled());

    auto opened = openSFTP(*master);
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto client = opened.value();
    EXPECT_TRUE(client->hasExtension("posix-rename@openssh.com"));

    auto home = client->realPath(".");
    ASSERT_TRUE(home) << errorMessage(home.error());
    EXPECT_EQ(home.value().front(), '/');

    // A subsystem the server refuses ends the start with the lost channel (through the master,
    // at LogLevel=ERROR, ssh says nothing), never with a wait.
    auto refusedArguments = master->destination().commandLine(
        {"-S", master->controlPath(), "-o", "ControlMaster=no", "-T", "-s"}, {"nosuch"});
    ASSERT_TRUE(refusedArguments);
    auto refused = SFTPClient::start(SSHEnvironment::sshPath, refusedArguments.value(),
                                     SSHEnvironment::environment(master->destination(), true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SFTPError::Kind::connectionLost);
    // Searching backwards from position 0 can match only at the start of the text, so this checks
    // the beginning of the message and leaves any detail after it open.
    EXPECT_EQ(errorMessage(refused.error()).rfind("Connessione SFTP interrotta", 0), 0u);

    // A unique name inside the server user's home keeps this run apart from files an earlier or
    // parallel run may have there.
    const std::string remoteFolder = SFTPPath::join(home.value(), test::uniqueName("sftp"));
    ASSERT_TRUE(client->makeDirectories(remoteFolder + "/in/side"));
    TemporaryFolder local;
    const std::string data = patterned(3'000'000, 11);
    writeFile(local.path / "up", data, 0640);
    ASSERT_TRUE(client->upload((local.path / "up").string(), remoteFolder + "/in/side/file", {}));
    ASSERT_TRUE(client->download(remoteFolder + "/in/side/file", (local.path / "down").string(), {}));
    EXPECT_EQ(test::fileContent(local.path / "down"), data);
    EXPECT_EQ(client->stat(remoteFolder + "/in/side/file").value().permissions(), 0640u);

    // The other operations on the same server.
    const std::string side = remoteFolder + "/in/side";
    ASSERT_TRUE(client->createSymlink(side + "/link", "file"));
    EXPECT_EQ(client->readLink(side + "/link").value(), "file");
    ASSERT_TRUE(client->rename(side + "/file", side + "/moved", false));
    ASSERT_TRUE(client->upload((local.path / "up").string(), side + "/second", {}));
    // The file takes the name of an existing one, which needs the replacing form. Both were
    // uploaded from the same data, so the content read below is the same whichever was there
    // first; the listing shows that "second" is gone.
    ASSERT_TRUE(client->rename(side + "/second", side + "/moved", true));
    ASSERT_TRUE(client->setPermissions(side + "/moved", 0600));
    ASSERT_TRUE(client->setModificationDate(side + "/moved", sftpTimeFromSeconds(1'234'567'890)));
    auto moved = client->lstat(side + "/moved");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved.value().permissions(), 0600u);
    EXPECT_EQ(moved.value().modificationTime, sftpTimeFromSeconds(1'234'567'890));
    EXPECT_EQ(client->readFile(side + "/moved").value(), data);
    auto listed = client->list(side);
    ASSERT_TRUE(listed);
    std::set<std::string> names;
    for (const auto &entry : listed.value()) {
        names.insert(entry.name);
        EXPECT_EQ(entry.owner, server.user);
    }
    EXPECT_EQ(names, (std::set<std::string>{"link", "moved"}));
    ASSERT_TRUE(client->removeFile(side + "/link"));
    // The folder still contains side, so a removal that does not recurse has to be refused.
    EXPECT_EQ(client->removeDirectory(remoteFolder + "/in").error().statusCode(), failureStatus);

    // The test user may not look into root's home.
    auto denied = client->attributesIfExists("/root/x");
    // A denied look-up must stay an error. Reported as "does not exist", it could lead a caller to
    // treat a file it may not see as absent.
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().statusCode(), permissionDeniedStatus);
    EXPECT_EQ(errorMessage(denied.error()), "Permesso negato su «x».");

    // A folder that takes no new file, with a target the user may write: written in place, cut
    // to the new size at the end, no temporary file and no rename.
    const std::string closedFolder = remoteFolder + "-closed";
    // Created directly on disk, because the test server shares this filesystem. The folder belongs
    // to the user running the tests and has mode 0755, so the server's user can enter it but
    // cannot create a file there.
    fs::create_directory(closedFolder);
    ::chmod(closedFolder.c_str(), 0755);
    // Longer than the five bytes uploaded over it, so leaving out the final cut would keep the
    // tail of the old text after "short".
    writeFile(closedFolder + "/target", "a much longer previous content", 0644);
    const passwd *user = ::getpwnam(server.user.c_str());
    ASSERT_NE(user, nullptr);
    // The target goes to the server's user, which makes the file writable for the upload although
    // its folder is not.
    ASSERT_EQ(::chown((closedFolder + "/target").c_str(), user->pw_uid, user->pw_gid), 0);
    writeFile(local.path / "short", "short");
    auto inPlace = client->upload((local.path / "short").string(), closedFolder + "/target", {});
    ASSERT_TRUE(inPlace) << errorMessage(inPlace.error());
    EXPECT_EQ(test::fileContent(closedFolder + "/target"), "short");
    EXPECT_FALSE(fs::exists(closedFolder + "/" + SFTPPath::temporaryName("target", "upload")));
    // Removed from this side, since the server's user has no right to delete in that folder.
    fs::remove_all(closedFolder);

    ASSERT_TRUE(client->removeItem(remoteFolder));
    EXPECT_FALSE(client->attributesIfExists(remoteFolder).value().has_value());
    // The client goes first because its channel runs through the master's connection;
    // disconnecting the master first would cut it off instead of closing it.
    client->close();
    master->disconnect();
}

} // namespace
} // namespace pelmar
