// The transfer queue against the real OpenSSH sftp-server over pipes: scheduling, cancel,
// failure and retry, conflict rules, moves, folder syncs carried out after the trees changed,
// and the progress ticker driven by a clock of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <utime.h>

#include "ssh/files/file_permissions.h"
#include "ssh/files/local_files.h"
#include "ssh/files/place_within_side.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_master.h"
#include "ssh/sftp/sftp_open.h"
#include "ssh/sftp/sftp_path.h"
#include "ssh/transfer/local_trash.h"
#include "ssh/transfer/transfer_queue.h"
#include "tests/ssh/ssh_test_server.h"
#include "tests/ssh/tree_oracle.h"
#include "tests/support/failing_local_system.h"
#include "tests/support/small_disk.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using test::fileContent;
using test::Files;
using test::filesOf;
using test::snapshot;
using test::TemporaryFolder;
using test::Tree;
using Queue = SFTPTransferQueue;
using StateKind = Queue::State::Kind;

constexpr const char *sftpServer = "/usr/lib/openssh/sftp-server";
// The longest a test waits for something that should happen soon. A passing run ends its waits
// earlier, so only a hang costs the full time.
constexpr auto patience = std::chrono::seconds(30);

// Runs the SFTP server as a child process of the test and talks to it over pipes, with no ssh
// between. The "server" paths are therefore ordinary local paths that a test can fill and inspect
// directly. The signature is that of Queue::Connect, so the function can be handed to
// Queue::create as it is.
Result<std::shared_ptr<SFTPClient>, SFTPError> connectPipe(SFTPCancellation *cancel)
{
    return SFTPClient::start(sftpServer, {}, std::nullopt, cancel);
}

void writeFile(const fs::path &path, const std::string &data)
{
    // An ofstream does not create folders, so the parents are made first. The stream is a
    // temporary that closes at the end of its statement, so the data is written out before the
    // caller goes on to set a date or start a run.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Sets the access and the modification time to the same whole second. The ASSERT returns from this
// helper alone: on failure the calling test is marked as failed but carries on.
void setDate(const fs::path &path, std::time_t seconds)
{
    struct utimbuf times {
        seconds, seconds
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Holds every connect until opened; counts the connects.
struct Gate {
    // Guards the fields below while a connect is going on. The tests read the count and the last
    // client without it only once the queue has gone idle.
    std::mutex mutex;
    std::condition_variable condition;
    bool open = false;
    int connects = 0;
    std::optional<SFTPError> failure; // the next connect fails with this
    // A second owner of the client, which lets a test ask whether the channel is alive after the
    // queue has let go of it.
    std::shared_ptr<SFTPClient> last;

    Queue::Connect connect()
    {
        // The closure holds a bare pointer to the gate, so the gate has to outlive the queue. The
        // tests declare it before the queue, and locals are destroyed in reverse order.
        return [this](SFTPCancellation *) -> Result<std::shared_ptr<SFTPClient>, SFTPError> {
            std::unique_lock lock(mutex);
            // Counted before the wait, so a test can see an attempt that is still being held.
            ++connects;
            // The wait gives up the mutex, which lets release() and the tests' own checks in. As
            // the open flag stays set, a connect that begins after the release passes straight
            // through.
            condition.wait(lock, [&] { return open; });
            if (failure) {
                // The error is used up by one attempt: it is copied, cleared and returned, so the
                // next connect reaches the real server.
                auto error = *failure;
                failure.reset();
                return unexpected(error);
            }
            // The cancellation is left out on purpose: the channel comes up after a close.
            auto client = connectPipe(nullptr);
            if (client)
                last = client.value();
            return client;
        };
    }
    void release()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        // Waking the waiters after the lock is dropped lets them take the mutex at once.
        condition.notify_all();
    }
};

// XDG_DATA_HOME pointed at a folder of the test's own while it lives.
struct ScopedDataHome {
    // Empty when the variable was not set at all, which the destructor tells apart from a variable
    // set to an empty text.
    std::optional<std::string> old;
    explicit ScopedDataHome(const fs::path &path)
    {
        // The value is copied into a string before setenv runs, since that call may invalidate the
        // pointer getenv gave. The environment belongs to the whole process, so two of these
        // objects must be nested and not overlap in any other way.
        if (const char *value = std::getenv("XDG_DATA_HOME"))
            old = value;
        ::setenv("XDG_DATA_HOME", path.c_str(), 1);
    }
    ~ScopedDataHome()
    {
        if (old)
            ::setenv("XDG_DATA_HOME", old->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
};

// Waits for the whole queue to go idle, not just for this item, so items enqueued or retried
// beside it have ended too when it returns. An unknown id records a failure and gives a default
// item, which lets the caller's further checks run without dereferencing nothing.
Queue::Item waitFor(const std::shared_ptr<Queue> &queue, std::uint64_t id)
{
    EXPECT_TRUE(queue->waitUntilIdle(patience));
    auto item = queue->item(id);
    EXPECT_TRUE(item);
    return item ? *item : Queue::Item{};
}

TEST(TransferQueueTest, RunsTwoAtOnceInOrderWithCancelFailureAndRetry)
{
    TemporaryFolder local, remote;
    // Each file has its own length and letter, from 1000 times 'a' for f0 to 1003 times 'd' for
    // f3, so a mix-up between two items would show in the content checks.
    for (int i = 0; i < 4; ++i)
        writeFile(local.path / ("f" + std::to_string(i)), std::string(1000 + i, 'a' + i));
    Gate gate;
    auto queue = Queue::create(gate.connect());
    std::vector<Queue::Item> finished;
    std::mutex finishedMutex;
    // Set before the first enqueue, so that no ending is missed. The reports can come from another
    // thread than the test's, hence the mutex around the list.
    queue->onFinished = [&](const Queue::Item &item) {
        std::lock_guard lock(finishedMutex);
        finished.push_back(item);
    };
    EXPECT_FALSE(queue->isBusy());

    const auto first = queue->enqueue(Queue::Direction::upload, (local.path / "f0").string(),
                                      (remote.path / "f0").string(), Queue::Conflict::replace);
    // The gate is still shut, so no run can get past its connect and the states hold still while
    // they are checked: f0 and the absent file take the two running places, f2 and f3 wait behind
    // them.
    EXPECT_EQ(queue->item(first)->state.kind, StateKind::running);
    const auto missing = queue->enqueue(Queue::Direction::upload, (local.path / "absent").string(),
                                        (remote.path / "absent").string(), Queue::Conflict::replace);
    const auto third = queue->enqueue(Queue::Direction::upload, (local.path / "f2").string(),
                                      (remote.path / "f2").string(), Queue::Conflict::replace);
    const auto fourth = queue->enqueue(Queue::Direction::upload, (local.path / "f3").string(),
                                       (remote.path / "f3").string(), Queue::Conflict::replace);
    EXPECT_EQ(queue->running(), 2);
    EXPECT_EQ(queue->item(missing)->state.kind, StateKind::running);
    EXPECT_EQ(queue->item(third)->state.kind, StateKind::waiting);

    // A waiting item stops at once and is reported once; a running one ends through its run.
    queue->cancel(fourth);
    EXPECT_EQ(queue->item(fourth)->state.kind, StateKind::cancelled);
    // The second cancel finds an item that has already ended. The list must still hold one entry
    // afterwards, which shows that an ending is not reported twice.
    queue->cancel(fourth);
    {
        std::lock_guard lock(finishedMutex);
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0].id, fourth);
    }
    // A running item's stop is told by its run: it may still show running here, or already be
    // cancelled where it was waiting on the other run's connect (that wait looks at the stop).
    queue->cancel(first);
    EXPECT_NE(queue->item(first)->state.kind, StateKind::done);

    gate.release();
    // Once the gate opens, the cancelled first item and the failing one give up their places, and
    // f2 gets its turn.
    ASSERT_TRUE(queue->waitUntilIdle(patience));
    EXPECT_EQ(queue->item(first)->state.kind, StateKind::cancelled);
    EXPECT_FALSE(fs::exists(remote.path / "f0"));
    const auto failed = queue->item(missing)->state;
    EXPECT_EQ(failed.kind, StateKind::failed);
    // The message has to name the file that was missing, not merely say that something was.
    EXPECT_NE(failed.message.find("absent"), std::string::npos) << failed.message;
    EXPECT_EQ(queue->item(third)->state.kind, StateKind::done);
    EXPECT_EQ(fileContent(remote.path / "f2"), std::string(1002, 'c'));
    EXPECT_EQ(gate.connects, 1); // the one client serves every run
    // One report for each item: the waiting one cancelled, the running one cancelled, the failed
    // one and the one that was done. The list is read without its mutex here because the queue is
    // idle.
    EXPECT_EQ(finished.size(), 4u);

    // Retry puts failed and cancelled items back; a done one stays done.
    writeFile(local.path / "absent", "now here");
    // The file exists by now, so the same item with the same paths can succeed. Its id stays valid
    // across the retry, which is what lets the test look it up again below.
    queue->retry(missing);
    queue->retry(fourth);
    queue->retry(third);
    EXPECT_EQ(queue->item(third)->state.kind, StateKind::done);
    auto retried = waitFor(queue, missing);
    EXPECT_EQ(retried.state.kind, StateKind::done);
    // "now here" is 8 bytes long. The count belongs to the new run, with nothing carried over from
    // the failed one.
    EXPECT_EQ(retried.doneBytes, 8);
    EXPECT_EQ(fileContent(remote.path / "absent"), "now here");
    // No separate wait is needed for this item, as waitFor above returned only after the whole
    // queue had ended.
    EXPECT_EQ(queue->item(fourth)->state.kind, StateKind::done);
    EXPECT_EQ(fileContent(remote.path / "f3"), std::string(1003, 'd'));

    queue->clearFinished();
    // Failed and cancelled items were retried to the end, so all four are finished and none
    // remains in the list.
    EXPECT_TRUE(queue->items().empty());
    EXPECT_FALSE(queue->isBusy());
}

TEST(TransferQueueTest, AFailedConnectionFailsItsRunsAndTheNextConnectsAnew)
{
    TemporaryFolder local, remote;
    writeFile(local.path / "a", "alpha");
    Gate gate;
    // The gate hands this error out once. The first attempt fails with it, and the one made for
    // the retry goes through.
    gate.failure = SFTPError::master("Connessione rifiutata.");
    auto queue = Queue::create(gate.connect());
    const auto a = queue->enqueue(Queue::Direction::upload, (local.path / "a").string(), (remote.path / "a").string(),
                                  Queue::Conflict::replace);
    const auto b = queue->enqueue(Queue::Direction::upload, (local.path / "a").string(), (remote.path / "b").string(),
                                  Queue::Conflict::replace);
    // Both runs are to be waiting on the one attempt before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Opening the gate ends the held attempt with the error set above, and both runs learn their
    // outcome from it.
    gate.release();
    ASSERT_TRUE(queue->waitUntilIdle(patience));
    EXPECT_EQ(queue->item(a)->state, Queue::State::failed("Connessione rifiutata."));
    EXPECT_EQ(queue->item(b)->state, Queue::State::failed("Connessione rifiutata."));
    // One attempt for two failures shows that the second run shared the first one's connect. An
    // attempt of its own would have found the error already used up, and b would have been done
    // instead of failed.
    EXPECT_EQ(gate.connects, 1);
    queue->retry(a);
    EXPECT_EQ(waitFor(queue, a).state.kind, StateKind::done);
    // The failed attempt is not remembered: the retried run asks for a connection again, and the
    // gate is still open for it.
    EXPECT_EQ(gate.connects, 2);
    EXPECT_EQ(fileContent(remote.path / "a"), "alpha");
}

TEST(TransferQueueTest, CloseCancelsRunsAndClosesAChannelThatOpensLater)
{
    TemporaryFolder local, remote;
    writeFile(local.path / "a", "alpha");
    Gate gate;
    auto queue = Queue::create(gate.connect());
    const auto a = queue->enqueue(Queue::Direction::upload, (local.path / "a").string(), (remote.path / "a").string(),
                                  Queue::Conflict::replace);
    const auto b = queue->enqueue(Queue::Direction::upload, (local.path / "a").string(), (remote.path / "b").string(),
                                  Queue::Conflict::replace);
    const auto c = queue->enqueue(Queue::Direction::upload, (local.path / "a").string(), (remote.path / "c").string(),
                                  Queue::Conflict::replace);
    // The connection is under way when the queue closes.
    while (true) {
        // The lock is taken anew in each pass so that the connect can get in and raise the count.
        // Seeing 1 while holding the mutex means that the connect has given it up, and with the
        // gate shut that happens only inside its wait.
        std::lock_guard lock(gate.mutex);
        if (gate.connects == 1)
            break;
    }
    queue->close();
    // The third item had not started, so closing the queue ends it on the spot. The two running
    // ones end through their runs and are checked only after the queue is idle.
    EXPECT_EQ(queue->item(c)->state.kind, StateKind::cancelled);
    gate.release();
    ASSERT_TRUE(queue->waitUntilIdle(patience));
    for (auto id : {a, b})
        EXPECT_EQ(queue->item(id)->state.kind, StateKind::cancelled);
    // A client was started although the queue had closed in the meantime, since the gate ignores
    // the cancellation it is given. This is the case the test is after: a channel nobody is
    // waiting for any more.
    ASSERT_TRUE(gate.last);
    // The late channel was closed: its child ends.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The child process ends in its own time after the close, so its state is polled up to a
    // deadline and not checked just once.
    while (gate.last->isAlive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(gate.last->isAlive());
    // No item got as far as creating its file, not even a temporary one.
    EXPECT_TRUE(fs::is_empty(remote.path));

    // The queue stays usable and connects anew.
    const auto d = queue->enqueue(Queue::Direction::upload, (local.path / "a").string(), (remote.path / "d").string(),
                                  Queue::Conflict::replace);
    EXPECT_EQ(waitFor(queue, d).state.kind, StateKind::done);
    // The late channel from before the close is not reused, so the new item makes a second
    // connect.
    EXPECT_EQ(gate.connects, 2);
}

TEST(TransferQueueTest, CancellingDuringTheThirdOfFiveFilesKeepsTheFirstTwo)
{
    TemporaryFolder server, mac;
    for (int i = 1; i <= 5; ++i) {
        // The server's files have 70000 bytes of their own digit and the copies here hold "old",
        // so a replaced file can be told from an untouched one by its content.
        writeFile(server.path / "d" / ("f" + std::to_string(i)), std::string(70000, char('0' + i)));
        writeFile(mac.path / "d" / ("f" + std::to_string(i)), "old");
    }
    auto queue = Queue::create(connectPipe);
    const std::string third = (server.path / "d" / "f3").string();
    // Stopped as the third file is about to be copied.
    queue->onChanged = [&](const Queue::Item &item) {
        // For a download the current path is the one on the server. The state check keeps later
        // reports of the same item, once it has ended, from cancelling again. The cancel is called
        // from inside the callback, so the queue must not hold a lock there that cancel needs.
        if (item.current == third && item.state.kind == StateKind::running)
            queue->cancel(item.id);
    };
    const auto id = queue->enqueue(Queue::Direction::download, (server.path / "d").string(), (mac.path / "d").string(),
                                   Queue::Conflict::replace);
    const auto item = waitFor(queue, id);
    EXPECT_EQ(item.state.kind, StateKind::cancelled);
    // All five files had been counted before the copying began, and the cancel leaves that total
    // alone.
    EXPECT_EQ(item.totalFiles, 5);
    EXPECT_EQ(item.doneFiles, 2);
    // An item that has ended shows no file as being copied.
    EXPECT_FALSE(item.current);
    // The listing's order is the server's: two files replaced, the third untouched.
    int replaced = 0;
    // The count does not say which files were replaced. Only f3 is checked by name, because the
    // cancel was tied to it.
    for (int i = 1; i <= 5; ++i)
        if (fileContent(mac.path / "d" / ("f" + std::to_string(i))) != "old")
            ++replaced;
    EXPECT_EQ(replaced, 2);
    EXPECT_EQ(fileContent(mac.path / "d" / "f3"), "old");
}

TEST(TransferQueueTest, TitlesAndFractions)
{
    Queue::Item sync;
    sync.direction = Queue::Direction::sync;
    sync.source = "/var/www";
    sync.destination = "/home/anna/Sito";
    // A sync is titled by the last part of both its paths with the two-way arrow between them,
    // while a transfer takes its title from the source alone.
    EXPECT_EQ(sync.title(), "www \u21C4 Sito");
    Queue::Item upload;
    // The slash at the end must not lead to an empty title: the last part that has a name counts.
    upload.source = "/home/anna/cartella/";
    EXPECT_EQ(upload.title(), "cartella");

    struct Case {
        StateKind state;
        std::int64_t total, done;
        double fraction;
    };
    // A total of 0 must not be divided by, so it gives 0 while running and 1 once done. 250 of 100
    // bytes, as when a file grows during the copy, is held at 1, and 50 of 200 gives 0.25. These
    // values are exact in binary, so comparing doubles for equality is sound.
    for (const auto &c : {Case{StateKind::running, 0, 10, 0.0}, Case{StateKind::done, 0, 0, 1.0},
                          Case{StateKind::running, 100, 250, 1.0}, Case{StateKind::running, 200, 50, 0.25}}) {
        Queue::Item item;
        item.state.kind = c.state;
        item.totalBytes = c.total;
        item.doneBytes = c.done;
        EXPECT_EQ(item.fraction(), c.fraction);
    }
}

TEST(TransferQueueTest, ConflictRulesOnDownloadsAndUploads)
{
    struct Case {
        Queue::Direction direction;
        Queue::Conflict conflict;
        int sourceNewerBy; // seconds
        // Whether the source's content arrived at all, under whichever name.
        bool copied;
        // Whether it arrived beside the old file, as "doc 2.txt", leaving "doc.txt" as it was.
        bool keptBoth;
    };
    // The replaceIfNewer rows fix where "newer" begins: a lead of 0 or 1 second leaves the
    // destination alone, a lead of 2 seconds replaces it. The replace rows use a source 100
    // seconds older, which shows that this rule pays no heed to dates, and the skip rows a newer
    // one for the same reason.
    const Case cases[] = {
        {Queue::Direction::download, Queue::Conflict::skip, 100, false, false},
        {Queue::Direction::download, Queue::Conflict::replace, -100, true, false},
        {Queue::Direction::download, Queue::Conflict::keepBoth, 0, true, true},
        {Queue::Direction::download, Queue::Conflict::replaceIfNewer, 1, false, false},
        {Queue::Direction::download, Queue::Conflict::replaceIfNewer, 2, true, false},
        {Queue::Direction::download, Queue::Conflict::replaceIfNewer, 0, false, false},
        {Queue::Direction::upload, Queue::Conflict::skip, 100, false, false},
        {Queue::Direction::upload, Queue::Conflict::replace, -100, true, false},
        {Queue::Direction::upload, Queue::Conflict::keepBoth, 0, true, true},
        {Queue::Direction::upload, Queue::Conflict::replaceIfNewer, 1, false, false},
        {Queue::Direction::upload, Queue::Conflict::replaceIfNewer, 2, true, false},
    };
    // One queue serves all the cases. Each is waited for before the next begins, so they do not
    // compete for the running places.
    auto queue = Queue::create(connectPipe);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.direction) << " " << int(c.conflict) << " " << c.sourceNewerBy);
        TemporaryFolder from, to;
        writeFile(from.path / "doc.txt", "new content");
        writeFile(to.path / "doc.txt", "old");
        // The dates are set after both files are written, since writing would change them again.
        setDate(to.path / "doc.txt", 1'700'000'000);
        setDate(from.path / "doc.txt", 1'700'000'000 + c.sourceNewerBy);
        const auto id =
            queue->enqueue(c.direction, (from.path / "doc.txt").string(), (to.path / "doc.txt").string(), c.conflict);
        const auto item = waitFor(queue, id);
        EXPECT_EQ(item.state.kind, StateKind::done) << item.state.message;
        EXPECT_EQ(item.totalFiles, 1);
        EXPECT_EQ(item.doneFiles, 1);
        EXPECT_EQ(item.skippedFiles, c.copied ? 0 : 1);
        // "new content" has 11 bytes. Counting them for a skipped file as well is what brings the
        // fraction to 1 in the check that follows.
        EXPECT_EQ(item.doneBytes, 11); // skipped files count with their size
        EXPECT_EQ(item.fraction(), 1.0);
        // Under keepBoth the old file keeps its name and the new content goes to "doc 2.txt". In
        // the other cases that second name must not appear, and the comparison with an empty text
        // stands for its absence.
        EXPECT_EQ(fileContent(to.path / "doc.txt"), c.copied && !c.keptBoth ? "new content" : "old");
        EXPECT_EQ(fileContent(to.path / "doc 2.txt"), c.keptBoth ? "new content" : "");
    }
}

TEST(TransferQueueTest, AFailedConflictCheckStopsTheTransferInsteadOfCopying)
{
    TemporaryFolder local, remote;
    writeFile(local.path / "a.txt", "new");
    // The server refuses every lstat: the answer is "permission denied", not "no such file".
    auto queue = Queue::create([](SFTPCancellation *cancel) {
        // The -P option of sftp-server takes a list of requests to refuse, so this is the real
        // server with one kind of request denied.
        return SFTPClient::start(sftpServer, {"-P", "lstat"}, std::nullopt, cancel);
    });
    // These rules depend on what is already at the destination. An unanswered question must not be
    // taken for "nothing there", or a file that does exist could be overwritten without the rule
    // having been applied.
    for (auto conflict : {Queue::Conflict::skip, Queue::Conflict::replaceIfNewer, Queue::Conflict::keepBoth}) {
        const auto id = queue->enqueue(Queue::Direction::upload, (local.path / "a.txt").string(),
                                       (remote.path / "a.txt").string(), conflict);
        const auto item = waitFor(queue, id);
        EXPECT_EQ(item.state.kind, StateKind::failed);
        EXPECT_EQ(item.doneFiles, 0);
        EXPECT_FALSE(fs::exists(remote.path / "a.txt"));
    }
}

TEST(TransferQueueTest, FoldersDownloadAndUploadWithTheirTrees)
{
    TemporaryFolder server, mac, back;
    // The tree holds each kind of entry a transfer has to decide about: plain files, a name that
    // uploads skip, a nested folder, an empty one, and links to a file, to a folder and to
    // nothing.
    writeFile(server.path / "site" / "index.html", "<p>");
    writeFile(server.path / "site" / ".DS_Store", "ds");
    writeFile(server.path / "site" / "css" / "a.css", "body{}");
    fs::create_directories(server.path / "site" / "empty");
    fs::create_symlink("index.html", server.path / "site" / "link.html");
    fs::create_symlink("css", server.path / "site" / "folderlink");
    fs::create_symlink("nowhere", server.path / "site" / "dangling");
    auto queue = Queue::create(connectPipe);
    const auto down = queue->enqueue(Queue::Direction::download, (server.path / "site").string(),
                                     (mac.path / "site").string(), Queue::Conflict::replace);
    auto item = waitFor(queue, down);
    ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
    // The four are index.html, .DS_Store, css/a.css and link.html, which is counted as the file it
    // leads to. The link to a folder and the dangling one are not counted.
    EXPECT_EQ(item.totalFiles, 4);
    EXPECT_EQ(fileContent(mac.path / "site" / "link.html"), "<p>");
    // The link has turned into an ordinary file with the content of its target.
    EXPECT_FALSE(fs::is_symlink(mac.path / "site" / "link.html"));
    EXPECT_EQ(fileContent(mac.path / "site" / ".DS_Store"), "ds");
    EXPECT_TRUE(fs::is_directory(mac.path / "site" / "empty"));
    // symlink_status looks at the entry itself. A plain exists() follows links, so it would report
    // a dangling link as absent even if the download had created one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mac.path / "site" / "folderlink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(mac.path / "site" / "dangling")));

    // The downloaded tree has no links left in it, so new ones are made here for the way up.
    fs::create_symlink("index.html", mac.path / "site" / "up-link.html");
    fs::create_symlink("css", mac.path / "site" / "up-folderlink");
    fs::create_symlink("nowhere", mac.path / "site" / "up-dangling");
    // Uploads leave out the skipped names; links go up as the files they lead to.
    const auto up = queue->enqueue(Queue::Direction::upload, (mac.path / "site").string(),
                                   (back.path / "copy").string(), Queue::Conflict::replace);
    item = waitFor(queue, up);
    ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
    // The four are index.html, link.html, css/a.css and up-link.html. The downloaded .DS_Store
    // lies in the folder too but is left out of the count and of the upload.
    EXPECT_EQ(item.totalFiles, 4);
    // "<p>" is 3 bytes and is sent three times, as index.html, link.html and up-link.html, and
    // "body{}" is 6 bytes, which makes 15.
    EXPECT_EQ(item.totalBytes, 3 + 3 + 6 + 3);
    EXPECT_FALSE(fs::exists(back.path / "copy" / ".DS_Store"));
    EXPECT_EQ(fileContent(back.path / "copy" / "up-link.html"), "<p>");
    EXPECT_FALSE(fs::exists(fs::symlink_status(back.path / "copy" / "up-folderlink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(back.path / "copy" / "up-dangling")));
    EXPECT_EQ(fileContent(back.path / "copy" / "css" / "a.css"), "body{}");
    EXPECT_TRUE(fs::is_directory(back.path / "copy" / "empty"));
}

// A pipe in a folder has no content to carry: it is left out with a note and the rest goes, both
// ways.
TEST(TransferQueueTest, SpecialFilesAreLeftOutWithANote)
{
    for (auto direction : {Queue::Direction::upload, Queue::Direction::download}) {
        SCOPED_TRACE(int(direction));
        TemporaryFolder from, to;
        writeFile(from.path / "dir" / "a.txt", "a");
        writeFile(from.path / "dir" / "sub" / "z.txt", "z");
        // Opening a pipe that has no writer blocks its reader, so a run that treated this entry as
        // a file would hang until the wait gives up.
        ASSERT_EQ(::mkfifo((from.path / "dir" / "pipe").c_str(), 0600), 0);
        auto queue = Queue::create(connectPipe);
        // The last argument makes the transfer a move, so the sources are to go once their copies
        // have arrived.
        const auto id = queue->enqueue(direction, (from.path / "dir").string(), (to.path / "dir").string(),
                                       Queue::Conflict::replace, true);
        const auto item = waitFor(queue, id);
        ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
        // The note gives the path relative to the transferred folder, not the full one.
        EXPECT_EQ(item.specialFiles, std::vector<std::string>{"pipe"});
        EXPECT_EQ(fileContent(to.path / "dir" / "a.txt"), "a");
        EXPECT_EQ(fileContent(to.path / "dir" / "sub" / "z.txt"), "z");
        EXPECT_FALSE(fs::exists(to.path / "dir" / "pipe"));
        // The move took the files; the pipe stays, and so does the folder that holds it.
        EXPECT_FALSE(fs::exists(from.path / "dir" / "a.txt"));
        // The source folder stays because of the pipe, and yet the run counts as done. Special
        // files are told through their own list and not as a failure.
        EXPECT_TRUE(fs::exists(from.path / "dir" / "pipe"));
    }
}

// A folder that cannot be made here (a file of that name is in the way): what it holds does not
// arrive, the run fails naming it, and the move keeps every source.
TEST(TransferQueueTest, APartialDownloadFailsNamingWhatDidNotArrive)
{
    TemporaryFolder server, mac;
    writeFile(server.path / "src" / "a" / "f1", "1");
    writeFile(server.path / "src" / "b" / "f2", "2");
    // "a" is a folder in the source and a file in the destination, so the run can neither create
    // the folder nor put f1 into it.
    writeFile(mac.path / "dest" / "a", "in the way");
    auto queue = Queue::create(connectPipe);
    const auto id = queue->enqueue(Queue::Direction::download, (server.path / "src").string(),
                                   (mac.path / "dest").string(), Queue::Conflict::replace, true);
    const auto item = waitFor(queue, id);
    ASSERT_EQ(item.state.kind, StateKind::failed);
    // The two items are the folder "a" and the file "a/f1" inside it. Calling rfind with position
    // 0 and comparing with 0 tests that the message begins with this text.
    EXPECT_EQ(item.state.message.rfind("2 elementi non sono stati trasferiti: «a (", 0), 0u) << item.state.message;
    EXPECT_NE(item.state.message.find("«a/f1»"), std::string::npos) << item.state.message;
    // The obstacle affects its own branch alone: "b" is still created and filled.
    EXPECT_EQ(fileContent(mac.path / "dest" / "b" / "f2"), "2");
    EXPECT_EQ(fileContent(mac.path / "dest" / "a"), "in the way");
    EXPECT_EQ(fileContent(server.path / "src" / "a" / "f1"), "1");
    // f2 did arrive, but its source stays as well, because a move that failed to bring everything
    // over removes nothing.
    EXPECT_EQ(fileContent(server.path / "src" / "b" / "f2"), "2");
}

TEST(TransferQueueTest, AMoveThatSkipsFilesRemovesOnlyTheCopiedSources)
{
    for (auto direction : {Queue::Direction::upload, Queue::Direction::download}) {
        SCOPED_TRACE(int(direction));
        TemporaryFolder from, to;
        writeFile(from.path / "dir" / "a.txt", "a");
        writeFile(from.path / "dir" / "sub" / "b.txt", "b");
        writeFile(from.path / "dir" / "c.txt", "c");
        // The destination already has sub/b.txt with another content, so the skip rule applies to
        // this one file of the three.
        writeFile(to.path / "dir" / "sub" / "b.txt", "kept");
        auto queue = Queue::create(connectPipe);
        const auto id = queue->enqueue(direction, (from.path / "dir").string(), (to.path / "dir").string(),
                                       Queue::Conflict::skip, true);
        const auto item = waitFor(queue, id);
        // A source that stays because of the skip rule does not make the move a failure.
        ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
        EXPECT_EQ(item.skippedFiles, 1);
        EXPECT_FALSE(fs::exists(from.path / "dir" / "a.txt"));
        EXPECT_FALSE(fs::exists(from.path / "dir" / "c.txt"));
        // This content exists nowhere else, since the destination kept its own, so removing the
        // source here would lose it.
        EXPECT_EQ(fileContent(from.path / "dir" / "sub" / "b.txt"), "b");
        EXPECT_EQ(fileContent(to.path / "dir" / "sub" / "b.txt"), "kept");
        EXPECT_EQ(fileContent(to.path / "dir" / "a.txt"), "a");
    }
}

// Moving a link to a folder copies what it leads to and removes the link alone: the folder it
// points at keeps its files.
TEST(TransferQueueTest, AMovedLinkToAFolderLeavesTheFolderItLeadsTo)
{
    for (auto direction : {Queue::Direction::upload, Queue::Direction::download}) {
        SCOPED_TRACE(int(direction));
        TemporaryFolder from, to;
        writeFile(from.path / "real" / "a.txt", "a");
        writeFile(from.path / "real" / "sub" / "b.txt", "b");
        // The target is given relative to the link's own folder, so it leads to the folder "real"
        // right beside it.
        fs::create_symlink("real", from.path / "link");
        auto queue = Queue::create(connectPipe);
        const auto id = queue->enqueue(direction, (from.path / "link").string(), (to.path / "copy").string(),
                                       Queue::Conflict::replace, true);
        const auto item = waitFor(queue, id);
        ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
        EXPECT_EQ(fileContent(to.path / "copy" / "a.txt"), "a");
        EXPECT_EQ(fileContent(to.path / "copy" / "sub" / "b.txt"), "b");
        // Checked on the link itself. The files below are the other half: a removal that followed
        // the link would have emptied "real".
        EXPECT_FALSE(fs::exists(fs::symlink_status(from.path / "link")));
        EXPECT_EQ(fileContent(from.path / "real" / "a.txt"), "a");
        EXPECT_EQ(fileContent(from.path / "real" / "sub" / "b.txt"), "b");
    }
}

// What a queue run of `item` shows, for the tree oracle.
test::FaultRun runOf(const Queue::Item &item, const std::string &source, const std::string &destination, bool move,
                     Queue::Conflict conflict, bool ontoItself, bool fired)
{
    test::FaultRun run;
    run.source = source;
    run.destination = destination;
    run.move = move;
    // Only the replace rule promises the content under the destination path. keepBoth may choose
    // another name and replaceIfNewer may copy nothing, so the oracle must not expect it there.
    run.arrivesAtItsPath = conflict == Queue::Conflict::replace;
    run.ontoItself = ontoItself;
    run.fired = fired;
    // A cancelled item is neither done nor failed, so both flags stay false for it and the oracle
    // can tell it from the two other endings.
    run.done = item.state.kind == StateKind::done;
    run.failed = item.state.kind == StateKind::failed;
    run.message = item.state.message;
    return run;
}

// A move onto its own source (the server reaches the same folder, directly or through a link):
// the run fails saying so, and every file stays whole under its name, with nothing hidden left.
TEST(TransferQueueTest, AMoveOntoItsOwnSourceKeepsEveryByte)
{
    struct Case {
        Queue::Direction direction;
        bool folder;
        bool throughLink;
        Queue::Conflict conflict;
    };
    std::vector<Case> cases;
    // Two values for each of the four fields give 16 cases.
    for (auto direction : {Queue::Direction::upload, Queue::Direction::download})
        for (bool folder : {false, true})
            for (bool throughLink : {false, true})
                for (auto conflict : {Queue::Conflict::replace, Queue::Conflict::replaceIfNewer})
                    cases.push_back({direction, folder, throughLink, conflict});
    for (const auto &c : cases) {
        const std::string label = std::string(c.direction == Queue::Direction::upload ? "upload" : "download") +
                                  (c.folder ? " folder" : " file") + (c.throughLink ? " through a link" : "") +
                                  (c.conflict == Queue::Conflict::replace ? " replace" : " if newer");
        SCOPED_TRACE(label);
        TemporaryFolder home;
        const fs::path g = home.path / "g";
        if (c.folder) {
            writeFile(g / "a" / "one.txt", "one");
            writeFile(g / "a" / "sub" / "two.txt", std::string(100000, 't'));
        } else {
            writeFile(g / "a", "only copy");
        }
        // The link makes gl/a and g/a the same item under two different texts, so comparing the
        // paths as strings could not reveal it. The item itself has to be recognised.
        fs::create_symlink("g", home.path / "gl");
        // Taken once the setup is complete, so any difference found later was made by the run.
        const Tree before = snapshot(home.path / "g");
        const fs::path destination = (c.throughLink ? home.path / "gl" : g) / "a";
        auto queue = Queue::create(connectPipe);
        // The server is a local child process and sees the same file system, so an upload and a
        // download can both end on their own source.
        const auto id = queue->enqueue(c.direction, (g / "a").string(), destination.string(), c.conflict, true);
        const auto item = waitFor(queue, id);
        EXPECT_EQ(item.state.kind, StateKind::failed) << item.state.message;
        // The message has to tell the reason, that source and destination are the same item. Any
        // other failure would leave the files whole as well and would otherwise pass for this one.
        EXPECT_NE(item.state.message.find("stesso elemento"), std::string::npos) << item.state.message;
        const Tree after = snapshot(home.path / "g");
        EXPECT_EQ(after.files, before.files);
        // GoogleTest evaluates the streamed text only when the check fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(after.temporaries.empty()) << after.temporaries.front();
    }
}

// A move that leaves part of its source behind (a name the upload leaves out, a dangling link
// the download cannot follow) moves the rest and fails, naming the folder that stayed.
TEST(TransferQueueTest, AMoveWhoseSourceRemainsFailsNamingWhatStayed)
{
    for (auto direction : {Queue::Direction::upload, Queue::Direction::download}) {
        SCOPED_TRACE(int(direction));
        TemporaryFolder from, to;
        writeFile(from.path / "dir" / "a.txt", "a");
        writeFile(from.path / "dir" / "sub" / "b.txt", "b");
        // Each direction gets the leftover that belongs to it: uploads leave out .DS_Store, and
        // downloads cannot fetch a link that leads nowhere.
        if (direction == Queue::Direction::upload)
            writeFile(from.path / "dir" / "sub" / ".DS_Store", "left");
        else
            fs::create_symlink("nowhere", from.path / "dir" / "sub" / "dangling");
        auto queue = Queue::create(connectPipe);
        const auto id = queue->enqueue(direction, (from.path / "dir").string(), (to.path / "dir").string(),
                                       Queue::Conflict::replace, true);
        const auto item = waitFor(queue, id);
        ASSERT_EQ(item.state.kind, StateKind::failed) << item.state.message;
        // The leftover lies in "sub", which therefore cannot be removed, and so "dir" cannot
        // either. The message names them both.
        EXPECT_NE(item.state.message.find("«sub/»"), std::string::npos) << item.state.message;
        EXPECT_NE(item.state.message.find("«dir/»"), std::string::npos) << item.state.message;
        EXPECT_EQ(fileContent(to.path / "dir" / "a.txt"), "a");
        EXPECT_EQ(fileContent(to.path / "dir" / "sub" / "b.txt"), "b");
        EXPECT_FALSE(fs::exists(from.path / "dir" / "a.txt"));
        EXPECT_FALSE(fs::exists(from.path / "dir" / "sub" / "b.txt"));
        // The entry itself is looked at, since a plain exists() would follow the dangling link and
        // report it as missing.
        EXPECT_TRUE(fs::exists(fs::symlink_status(from.path / "dir" / "sub" /
                                                  (direction == Queue::Direction::upload ? ".DS_Store" : "dangling"))));
    }
}

// The trees of fault runs: source and destination relative to the home, "from" being this
// computer's side and "to" the server's.
using FaultSetup = std::function<std::pair<std::string, std::string>(const fs::path &home)>;

// A server folder and an older one on this computer (or the other way round), each with a file of
// its own, for syncs.
FaultSetup syncFolders(bool up)
{
    // The closure runs long after this function has returned, so it takes the flag by value.
    return [=](const fs::path &home) {
        writeFile(home / "from/dir/a.txt", up ? "new local a" : "old local a");
        writeFile(home / "from/dir/only-local.txt", "only on this computer");
        writeFile(home / "to/dir/a.txt", up ? "old server a" : "new server a");
        writeFile(home / "to/dir/sub/only-server.bin", std::string(90000, 's'));
        // The side that is to lose gets a date in 2001 while the other keeps the time it was
        // written, so the priority "newest" gives a clear winner for a.txt. For a sync up that
        // older copy is the server's.
        setDate(home / (up ? "to/dir/a.txt" : "from/dir/a.txt"), 1'000'000'000);
        // The pair is always source first, so the side called "from" is the destination of a sync
        // down.
        return up ? std::pair<std::string, std::string>("from/dir", "to/dir")
                  : std::pair<std::string, std::string>("to/dir", "from/dir");
    };
}

// A file or a folder of `side` to be renamed in its folder.
FaultSetup renaming(const std::string &side, bool isFolder)
{
    return [=](const fs::path &home) {
        // With isFolder the name "dir" is a folder holding a.txt, without it "dir" is itself the
        // file. Both forms share the same source and destination paths.
        writeFile(home / side / (isFolder ? "dir/a.txt" : "dir"), "renamed contents");
        return std::pair<std::string, std::string>(side + "/dir", side + "/renamed");
    };
}

// A server file that the editor opens into its private copy.
std::pair<std::string, std::string> serverFileToEdit(const fs::path &home)
{
    writeFile(home / "to/f.bin", std::string(200000, 'e'));
    // The folder of the private copy exists beforehand, but the copy does not.
    fs::create_directories(home / "from/cache");
    return {"to/f.bin", "from/cache/f.bin"};
}

// A folder of files, changed in place.
std::pair<std::string, std::string> folderForPermissions(const fs::path &home)
{
    writeFile(home / "from/dir/a.txt", "a contents");
    writeFile(home / "from/dir/sub/b.txt", std::string(40000, 'b'));
    // Source and destination are the same because nothing travels: the files must be found where
    // they were.
    return {"from/dir", "from/dir"};
}

// After a recursive change to 0640 of `folder`: every folder stays open to its owner whatever the
// outcome, and one that ended done gave every item its new mode.
void expectModesOf0640(const fs::path &folder, bool done)
{
    // The recursive iterator does not give the folder it starts from, so that one is put in by
    // hand.
    std::vector<fs::path> items{folder};
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_symlink())
            items.push_back(entry.path());
    for (const auto &path : items) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        // The mask drops the bits for the file type and keeps the permissions together with
        // setuid, setgid and sticky, so a stray special bit would show as well.
        const auto mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            // 0100 is the owner's right to enter the folder. This holds after a failure too: a
            // folder left at 0640 halfway through would shut the owner out of everything inside
            // it.
            EXPECT_TRUE(mode & 0100) << path << " is shut to its owner";
            if (done) {
                // On a folder 0640 becomes 0750, as the right to enter is added wherever there is
                // the right to read: 6 becomes 7, 4 becomes 5 and 0 stays 0.
                EXPECT_EQ(mode, 0750u) << "done, but " << path;
            }
        } else if (done) {
            EXPECT_EQ(mode, 0640u) << "done, but " << path;
        }
    }
}

// Plans a sync of the two folders with the real calls and server (a sync down sends the local
// items the server lacks to the trash) and hands it to `queue`; none when the planning failed.
std::optional<std::uint64_t> enqueuePlannedSync(Queue &queue, const fs::path &home, const std::string &source,
                                                const std::string &destination, bool up)
{
    // The pair is ordered by source and destination, whereas the planner wants this computer and
    // the server. For a sync down the source "to/dir" is thus the server's folder.
    const std::string local = (home / (up ? source : destination)).string();
    const std::string server = (home / (up ? destination : source)).string();
    // Planning uses a connection of its own, straight to the real server, and the real local
    // calls. Its requests do not go through the relay or the failing system, so the numbered fault
    // falls on the carrying out and not on the planning.
    auto client = connectPipe(nullptr);
    EXPECT_TRUE(client);
    if (!client)
        return std::nullopt;
    auto remoteFiles = SFTPSync::remoteFiles(*client.value(), server, {});
    auto localFiles = SFTPSync::localFiles(local, {});
    // Closed before the results are checked, so the early return below leaves no open channel.
    client.value()->close();
    EXPECT_TRUE(remoteFiles && localFiles);
    if (!remoteFiles || !localFiles)
        return std::nullopt;
    // The flag !up asks for the removal of extras. A sync down therefore moves only-local.txt to
    // the trash, while a sync up leaves only-server.bin on the server.
    const auto actions =
        SFTPSync::plan(remoteFiles.value(), localFiles.value(), up ? SyncDirection::toServer : SyncDirection::toMac,
                       SyncPriority::newest, false, !up, SyncComparison::dateAndSize, {});
    // The two listings go along with the actions as a record of what was there at planning time.
    return queue.enqueueSync(actions, local, server, remoteFiles.value(), localFiles.value());
}

// What a direct operation (no queue) shows, for the tree oracle.
test::FaultRun shownRun(const Result<void, SFTPError> &outcome, bool fired, const std::string &source,
                        const std::string &destination, bool move)
{
    test::FaultRun run;
    run.source = source;
    run.destination = destination;
    run.move = move;
    run.fired = fired;
    // A direct call ends either done or failed, with no third outcome such as the cancelled state
    // of a queue item.
    run.done = bool(outcome);
    run.failed = !outcome;
    run.message = outcome ? std::string() : errorMessage(outcome.error());
    return run;
}

// Every request of each transfer made to fail in turn (a refusal, a full disk, an I/O error, a
// lost connection, a server that stops answering and is stopped), through a relay to the real
// sftp-server. After each run the trees are compared with what they held: every byte of the
// user's data is still under a visible name, nothing temporary is left, and the outcome shown is
// the true one (done only when everything arrived, and a move's source then is gone).
TEST(TransferQueueTest, EveryRequestFailingInTurnLosesNothingAndTellsTheTruth)
{
    struct Scenario {
        const char *name;
        Queue::Direction direction;
        bool move;
        Queue::Conflict conflict;
        // Fills the trees; gives the source and destination, relative to the home.
        FaultSetup setup;
        // The entries of the table are filled in by position, so an entry that needs a later field
        // has to spell out this one and those between them.
        bool ontoItself = false;
        // A folder sync (up or down) instead of a transfer.
        std::optional<bool> syncUp = std::nullopt;
        // An operation of the browser or the editor straight on a connection instead of the
        // queue; a stalled server is not among its faults (it has no Stop of its own).
        std::function<test::FaultRun(const Queue::Connect &connect, const fs::path &home, const std::string &source,
                                     const std::string &destination)>
            direct = nullptr;
    };
    // The inner closure keeps the two pointers, not copies of the texts. That works because the
    // callers pass string literals, which live as long as the program.
    const auto file = [](const char *from, const char *to, bool old) {
        return [=](const fs::path &home) {
            writeFile(home / "from" / from, std::string(70000, 'f'));
            if (old)
                writeFile(home / "to" / to, "old destination");
            return std::pair<std::string, std::string>("from/" + std::string(from), "to/" + std::string(to));
        };
    };
    // With an old destination only a.txt exists there, so the run has to replace one file and
    // create the folder "sub" in the same go.
    const auto folder = [](bool old) {
        return [=](const fs::path &home) {
            writeFile(home / "from/dir/a.txt", "a contents");
            writeFile(home / "from/dir/sub/b.txt", std::string(40000, 'b'));
            if (old)
                writeFile(home / "to/dir/a.txt", "old a");
            return std::pair<std::string, std::string>("from/dir", "to/dir");
        };
    };
    const auto itself = [](const fs::path &home) {
        writeFile(home / "from/same.txt", "the only copy");
        fs::create_directories(home / "to");
        // The link's target is relative to "to", so to/link/same.txt is from/same.txt reached by
        // another path.
        fs::create_directory_symlink("../from", home / "to/link");
        return std::pair<std::string, std::string>("from/same.txt", "to/link/same.txt");
    };
    using D = Queue::Direction;
    using C = Queue::Conflict;
    // After the setup come, by position, the flag for a run onto itself, the direction of a sync
    // and the direct operation. Entries that stop earlier take the defaults, so they go through
    // the queue as plain transfers.
    const std::vector<Scenario> scenarios = {
        {"upload a new file", D::upload, false, C::replace, file("f.bin", "f.bin", false)},
        {"upload replacing", D::upload, false, C::replace, file("f.bin", "f.bin", true)},
        {"download replacing", D::download, false, C::replace, file("f.bin", "f.bin", true)},
        {"upload keeping both", D::upload, false, C::keepBoth, file("f.bin", "f.bin", true)},
        {"move a folder up", D::upload, true, C::replace, folder(false)},
        {"move a folder down over an old one", D::download, true, C::replace, folder(true)},
        {"move up onto itself through a link", D::upload, true, C::replace, itself, true},
        {"move down onto itself through a link", D::download, true, C::replace, itself, true},
        {"sync a folder up", D::upload, false, C::replace, syncFolders(true), false, true},
        {"sync a folder down, extras to the trash", D::download, false, C::replace, syncFolders(false), false, false},
        {"rename a folder on the server", D::upload, true, C::replace, renaming("to", true), false, std::nullopt,
         [](const Queue::Connect &connect, const fs::path &home, const std::string &source,
            const std::string &destination) {
             // RemoteFiles is given the connect function and opens its own connection, so a fault
             // can also strike while it connects. The false passed to shownRun is a placeholder:
             // the loop sets the flag from the relay's notes.
             RemoteFiles files(connect);
             const auto outcome = files.move((home / source).string(), (home / destination).string());
             files.close();
             return shownRun(outcome, false, source, destination, true);
         }},
        {"change a folder's permissions on the server", D::upload, false, C::replace,
         [](const fs::path &home) {
             folderForPermissions(home);
             // The shared setup fills this computer's side. Renaming the folder turns the same
             // tree into the server's.
             fs::rename(home / "from", home / "to");
             return std::pair<std::string, std::string>("to/dir", "to/dir");
         },
         false, std::nullopt,
         [](const Queue::Connect &connect, const fs::path &home, const std::string &source,
            const std::string &destination) {
             auto client = connect(nullptr);
             // The faulty request may already belong to the opening of the connection. That is one
             // of the outcomes to be judged, so it becomes a failed run and not a failed
             // assertion.
             if (!client)
                 return shownRun(unexpected(client.error()), false, source, destination, false);
             PermissionChange change;
             change.mode = 0640;
             change.recursive = true;
             const auto outcome = FilePermissions::applyOverSFTP(*client.value(), (home / source).string(), change);
             client.value()->close();
             // The modes are checked after failures as well, since a half finished change is where
             // a folder could be left shut.
             expectModesOf0640(home / source, bool(outcome));
             return shownRun(outcome, false, source, destination, false);
         }},
        {"edit: open a server file", D::download, false, C::replace, serverFileToEdit, false, std::nullopt,
         [](const Queue::Connect &connect, const fs::path &home, const std::string &source,
            const std::string &destination) {
             auto client = connect(nullptr);
             if (!client)
                 return shownRun(unexpected(client.error()), false, source, destination, false);
             // The same client call the queue is spared here: the file goes straight into the
             // private copy, which must not be left half written under its name when a request
             // fails.
             const auto outcome = client.value()->download((home / source).string(), (home / destination).string(), {});
             client.value()->close();
             return shownRun(outcome, false, source, destination, false);
         }},
        {"edit: save over the server file", D::upload, false, C::replace, file("f.bin", "f.bin", true), false,
         std::nullopt,
         [](const Queue::Connect &connect, const fs::path &home, const std::string &source,
            const std::string &destination) {
             auto client = connect(nullptr);
             if (!client)
                 return shownRun(unexpected(client.error()), false, source, destination, false);
             // The server's file has an older content at this point, which must survive whole if
             // the new one does not arrive.
             const auto outcome = client.value()->upload((home / source).string(), (home / destination).string(), {});
             client.value()->close();
             return shownRun(outcome, false, source, destination, false);
         }},
    };
    const char *const faults[] = {"eacces", "enospc", "eio", "drop", "stall"};
    const std::string relay = test::sourceDir() + "/tests/peers/sftp_fault_relay.py";
    int runs = 0;
    for (const auto &scenario : scenarios) {
        // n is the number of the request that is made to fail. How many requests a scenario makes
        // is not known in advance, so n rises until a round ends without any fault having fired.
        for (int n = 1;; ++n) {
            // Every fault at the first two requests; further on, one fault per request in turn.
            const bool early = n <= 2;
            bool anyFired = false;
            // For n = 1 and 2 the index runs from 0 to 4, through all the faults. From 3 on it
            // takes one value and then jumps to 5, which ends the loop: n = 3 gives "drop" and n =
            // 5 gives "eacces". This keeps the number of runs far below five per request.
            for (std::size_t k = early ? 0 : std::size_t(n) % 5; k < 5; k = early ? k + 1 : 5) {
                const std::string fault = faults[k];
                if (scenario.direct && fault == "stall")
                    continue;
                const std::string label = std::string(scenario.name) + ", request " + std::to_string(n) + ": " + fault;
                SCOPED_TRACE(label);
                // Each run starts from trees of its own, so what an earlier failure left behind
                // cannot influence it.
                TemporaryFolder home;
                // The trash lies inside the home folder, so the comparison made over the whole
                // home also covers what a sync sends there. Without it the runs would fill the
                // trash of whoever starts the tests.
                const ScopedDataHome trash(home.path / "data");
                const auto [source, destination] = scenario.setup(home.path);
                // A setup may leave this side out. The call does nothing where the folder exists
                // already.
                fs::create_directories(home.path / "to");
                // Taken after the setup and before the first process is started, so it holds what
                // the user had.
                const Files before = filesOf(home.path);
                const std::string notes = (home.path / "notes").string();
                // The closure refers to the loop's own variables. They outlive the queue, which is
                // declared after them in the same scope.
                const Queue::Connect connect = [&](SFTPCancellation *cancel) {
                    return SFTPClient::start("/usr/bin/python3", {relay, std::to_string(n), fault, notes}, std::nullopt,
                                             cancel);
                };
                if (scenario.direct) {
                    auto run = scenario.direct(connect, home.path, source, destination);
                    ++runs;
                    // The relay leaves its notes once it has struck, so the existence of the file
                    // tells whether this run met its fault.
                    run.fired = fs::exists(notes);
                    anyFired = anyFired || run.fired;
                    for (const char *side : {"from", "to"}) {
                        const auto temporaries = snapshot(home.path / side).temporaries;
                        EXPECT_TRUE(temporaries.empty()) << side << "/" << temporaries.front();
                    }
                    test::expectTruth(before, filesOf(home.path), run);
                    continue;
                }
                auto queue = Queue::create(connect);
                std::uint64_t id = 0;
                // The presence of the value chooses a sync and the value itself its direction: an
                // optional holding false is a sync down, not the lack of a sync.
                if (scenario.syncUp) {
                    const auto planned = enqueuePlannedSync(*queue, home.path, source, destination, *scenario.syncUp);
                    ASSERT_TRUE(planned);
                    id = *planned;
                } else {
                    id = queue->enqueue(scenario.direction, (home.path / source).string(),
                                        (home.path / destination).string(), scenario.conflict, scenario.move);
                }
                if (fault == "stall") {
                    // The user presses Stop once the server stops answering (or the run ends first).
                    test::waitUntil([&] { return fs::exists(notes) || !queue->isBusy(); });
                    queue->cancel(id);
                    // The limit is shorter than the usual patience because a Stop has to end the
                    // run without any answer from the server.
                    EXPECT_TRUE(queue->waitUntilIdle(std::chrono::seconds(10))) << "Stop did not end the run";
                }
                // The queue may be idle already after a Stop. The call then returns at once and
                // serves to fetch the item, before the queue is closed.
                const auto item = waitFor(queue, id);
                queue->close();
                ++runs;
                const bool fired = fs::exists(notes);
                anyFired = anyFired || fired;
                const Files after = filesOf(home.path);
                // No temporary is left on either side; but a server that never answers again
                // cannot be asked to remove an upload's: that one (named for its target, so that
                // the next upload of the name replaces it) may stay on the server.
                for (const char *side : {"from", "to"}) {
                    auto temporaries = snapshot(home.path / side).temporaries;
                    // The exception is kept narrow: this one fault, uploads only, the server's
                    // side only. Anywhere else the same leftover fails the test.
                    if (fault == "stall" && scenario.direction == D::upload && std::string(side) == "to")
                        std::erase_if(temporaries, [](const std::string &path) {
                            // Only the last part of the path is looked at, and it has to begin
                            // with the prefix. A temporary of any other name still counts as left
                            // behind.
                            return fs::path(path).filename().string().rfind(".pelmar-upload-", 0) == 0;
                        });
                    EXPECT_TRUE(temporaries.empty()) << side << "/" << temporaries.front();
                }
                test::expectTruth(
                    before, after,
                    runOf(item, source, destination, scenario.move, scenario.conflict, scenario.ontoItself, fired));
            }
            // No fault struck in this round, so the scenario ends here and the next one begins at
            // its first request.
            if (!anyFired)
                break;
            // A scenario whose faults kept firing, for example through endless retries, would
            // otherwise loop for good.
            ASSERT_LT(n, 200) << scenario.name << " never ends";
        }
    }
    std::cout << runs << " runs\n";
}

// Every call on this computer's files made to fail in turn (a refusal, a full disk, an I/O error),
// through the file layer's own seam, for uploads, downloads and moves across to the server and
// for the browser's copies, moves and replaces on this computer, to another disk too. The trees
// are compared after each run as the server's fault runs compare them.
TEST(TransferQueueTest, EveryLocalCallFailingInTurnLosesNothingAndTellsTheTruth)
{
    using D = Queue::Direction;
    using C = Queue::Conflict;
    using Setup = std::function<std::pair<std::string, std::string>(const fs::path &home)>;
    // Carries out the operation through `system`; what it shows.
    using Operation =
        std::function<test::FaultRun(const std::shared_ptr<test::FailingLocalSystem> &system, const fs::path &home,
                                     const std::string &source, const std::string &destination)>;
    struct Scenario {
        const char *name;
        Setup setup;
        Operation operation;
        // The four flags come last and in this order in the table, so an entry for another disk
        // has to spell out the two before it.
        bool move = false;
        bool ontoItself = false;
        bool otherDisk = false; // "to" lies on another file system
        // The operation resolves the folders' links (the browser's own checks), which a small
        // disk reached through another process's root does not allow.
        bool resolves = false;
    };
    const auto file = [](bool old) -> Setup {
        return [=](const fs::path &home) {
            // The file is large enough that its copying takes more than a single small write.
            writeFile(home / "from/f.bin", std::string(300000, 'f'));
            if (old)
                writeFile(home / "to/f.bin", "old destination");
            return std::pair<std::string, std::string>("from/f.bin", "to/f.bin");
        };
    };
    const auto folder = [](bool old) -> Setup {
        return [=](const fs::path &home) {
            writeFile(home / "from/dir/a.txt", "a contents");
            writeFile(home / "from/dir/sub/b.txt", std::string(40000, 'b'));
            // The link inside the folder makes the copies and moves deal with a link as well,
            // beside files and folders.
            fs::create_symlink("a.txt", home / "from/dir/link");
            if (old)
                writeFile(home / "to/dir/a.txt", "old a");
            return std::pair<std::string, std::string>("from/dir", "to/dir");
        };
    };
    const Setup itself = [](const fs::path &home) {
        writeFile(home / "from/same.txt", "the only copy");
        fs::create_directories(home / "to");
        fs::create_directory_symlink("../from", home / "to/link");
        return std::pair<std::string, std::string>("from/same.txt", "to/link/same.txt");
    };
    const auto queued = [](D direction, C conflict, bool move, bool ontoItself = false) -> Operation {
        return
            [=](const auto &system, const fs::path &home, const std::string &source, const std::string &destination) {
                // The server is the real one without a relay. The faults come only from the system
                // handed over here, which the queue uses for its calls on this computer's files.
                auto queue = Queue::create(connectPipe, nullptr, system);
                const auto id =
                    queue->enqueue(direction, (home / source).string(), (home / destination).string(), conflict, move);
                const auto item = waitFor(queue, id);
                queue->close();
                // The flag is read after the run has ended, when the system has seen all of its
                // calls.
                return runOf(item, source, destination, move, conflict, ontoItself, system->fired());
            };
    };
    // Callers write the operation itself as the first argument. Arguments are evaluated before the
    // body runs, so fired() is asked after the operation, not before it.
    const auto shown = [](Result<void, SFTPError> outcome, const auto &system, const std::string &source,
                          const std::string &destination,
                          bool move) { return shownRun(outcome, system->fired(), source, destination, move); };
    // A folder sync planned before the run (with the real calls), then carried out by the queue.
    const auto synced = [](bool up) -> Operation {
        return
            [=](const auto &system, const fs::path &home, const std::string &source, const std::string &destination) {
                auto queue = Queue::create(connectPipe, nullptr, system);
                // The planning inside does not use the failing system, so the n-th call is counted
                // from the start of the carrying out.
                const auto id = enqueuePlannedSync(*queue, home, source, destination, up);
                if (!id)
                    return test::FaultRun{};
                const auto item = waitFor(queue, *id);
                queue->close();
                return runOf(item, source, destination, false, C::replace, false, system->fired());
            };
    };
    // The editor of server files: a download into its private copy, or the edited copy sent back
    // over the server's file, each straight through the client.
    const auto edited = [&](bool save) -> Operation {
        return
            [=](const auto &system, const fs::path &home, const std::string &source, const std::string &destination) {
                auto client = connectPipe(nullptr);
                EXPECT_TRUE(client);
                if (!client)
                    return test::FaultRun{};
                // Both directions get the failing system as their last argument, and the
                // connection was made without it. The fault thus hits the reading of the edited
                // copy or the writing of the private one.
                const auto outcome =
                    save ? client.value()->upload((home / source).string(), (home / destination).string(), {}, nullptr,
                                                  *system)
                         : client.value()->download((home / source).string(), (home / destination).string(), {},
                                                    nullptr, {}, *system);
                client.value()->close();
                return shown(outcome, system, source, destination, false);
            };
    };
    // A recursive permission change to 0640 of a folder.
    const Operation permissions = [&](const auto &system, const fs::path &home, const std::string &source,
                                      const std::string &destination) {
        PermissionChange change;
        change.mode = 0640;
        change.recursive = true;
        const fs::path folder = home / source;
        // The function works on listed items and not on a path, so the folder is looked up first
        // through its parent and its name. That lookup does not go through the failing system.
        const auto outcome = FilePermissions::applyOnComputer(
            change, {LocalFiles::item(folder.parent_path().string(), folder.filename().string())}, *system);
        // Asked after every outcome: a change that failed halfway must still leave each folder
        // open to its owner.
        expectModesOf0640(folder, bool(outcome));
        return shown(outcome, system, source, destination, false);
    };
    const Operation copied = [&](const auto &system, const fs::path &home, const std::string &source,
                                 const std::string &destination) {
        fs::create_directories((home / destination).parent_path());
        return shown(LocalFiles::copy((home / source).string(), (home / destination).string(), *system), system, source,
                     destination, false);
    };
    const Operation moved = [&](const auto &system, const fs::path &home, const std::string &source,
                                const std::string &destination) {
        return shown(LocalFiles(system).move((home / source).string(), (home / destination).string()), system, source,
                     destination, true);
    };
    // The browser's own copy or move within this computer, into the destination's folder.
    const auto within = [&](bool move, C conflict) -> Operation {
        return
            [=](const auto &system, const fs::path &home, const std::string &source, const std::string &destination) {
                const fs::path from = home / source, to = home / destination;
                WithinSidePlan plan;
                // The plan is built as the browser would hold it: the items to place, the folder
                // they go to and what that folder contains now.
                plan.items = {LocalFiles::item(from.parent_path().string(), from.filename().string())};
                plan.folder = to.parent_path().string();
                plan.move = move;
                // Listed with the real calls, so the faults are kept for the placing itself.
                const auto listed = LocalFiles().list(plan.folder);
                EXPECT_TRUE(listed);
                // Every name already present gets the same rule, including those the placed item
                // does not clash with. If the listing failed, an empty list stands in and the
                // failure is already recorded.
                for (const auto &present : listed ? listed.value() : std::vector<FileItem>{}) {
                    plan.existing.emplace(present.name, present);
                    plan.policies[present.name] = conflict;
                }
                LocalFiles files(system);
                const auto outcome = placeWithinSide(files, true, plan, *system);
                test::FaultRun run;
                run.source = source;
                run.destination = destination;
                run.move = move;
                run.arrivesAtItsPath = conflict == C::replace;
                run.fired = system->fired();
                // The outcome counts as done only when it reports neither a nested item nor a
                // problem, and everything else is a failure for the oracle.
                run.done = !outcome.nested && !outcome.problem;
                run.failed = !run.done;
                run.message = outcome.problem.value_or(outcome.nested ? "nested" : "");
                return run;
            };
    };
    // The booleans at the end are, in order, move, onto itself, other disk and resolves. "move a
    // folder to another disk" has true, false, true and leaves the last one at false.
    const std::vector<Scenario> scenarios = {
        {"upload a new file", file(false), queued(D::upload, C::replace, false)},
        {"upload replacing", file(true), queued(D::upload, C::replace, false)},
        {"download a new file", file(false), queued(D::download, C::replace, false)},
        {"download replacing", file(true), queued(D::download, C::replace, false)},
        {"download keeping both", file(true), queued(D::download, C::keepBoth, false)},
        {"move a folder up", folder(false), queued(D::upload, C::replace, true), true},
        {"move a folder down", folder(false), queued(D::download, C::replace, true), true},
        {"move a folder down over an old one", folder(true), queued(D::download, C::replace, true), true},
        {"move down onto itself through a link", itself, queued(D::download, C::replace, true, true), true, true},
        {"copy a folder here", folder(false), copied},
        {"copy a file here", file(false), copied},
        {"move a folder here", folder(false), moved, true},
        {"move a folder to another disk", folder(false), moved, true, false, true},
        {"move a file to another disk", file(false), moved, true, false, true},
        {"sync a folder up", syncFolders(true), synced(true)},
        {"sync a folder down, extras to the trash", syncFolders(false), synced(false)},
        {"rename a file", renaming("from", false), moved, true},
        {"rename a folder", renaming("from", true), moved, true},
        {"edit: open a server file", serverFileToEdit, edited(false)},
        {"edit: save over the server file", file(true), edited(true)},
        {"change a folder's permissions throughout", folderForPermissions, permissions},
        {"copy a file here replacing", file(true), within(false, C::replace)},
        {"copy a folder here replacing", folder(true), within(false, C::replace)},
        {"copy a file here keeping both", file(true), within(false, C::keepBoth)},
        {"move a folder here replacing", folder(true), within(true, C::replace), true},
        {"move a folder to another disk replacing", folder(true), within(true, C::replace), true, false, true, true},
        {"move a file to another disk replacing", file(true), within(true, C::replace), true, false, true, true},
    };
    const std::pair<int, const char *> errors[] = {{EACCES, "EACCES"}, {ENOSPC, "ENOSPC"}, {EIO, "EIO"}};
    // Another file system: /dev/shm where it is not the temporary folder's (its paths resolve as
    // they are, which the browser's own checks need), else a small disk of the test's own.
    fs::path otherDisk;
    // Whichever of the two is used is owned out here, so the second disk lives through all the
    // runs and goes away when the test ends.
    std::unique_ptr<TemporaryFolder> memory;
    std::unique_ptr<test::SmallDisk> disk;
    struct stat temporary {
    }, shared{};
    // Different device numbers mean different file systems. A rename between them fails with
    // EXDEV, so a move has to copy and then delete, which is the path these scenarios are for.
    if (::stat(fs::temp_directory_path().c_str(), &temporary) == 0 && ::stat("/dev/shm", &shared) == 0 &&
        temporary.st_dev != shared.st_dev) {
        memory = std::make_unique<TemporaryFolder>("/dev/shm");
        otherDisk = memory->path;
    } else {
        // 8 << 20 is 8 MiB, ample for the largest file of these setups at 300000 bytes.
        disk = std::make_unique<test::SmallDisk>(8 << 20);
        otherDisk = disk->path();
    }
    int runs = 0;
    for (const auto &scenario : scenarios) {
        // A scenario is left out when there is no second disk, or when it has to resolve paths and
        // only the small disk is to be had. The output names it, so the gap does not go unnoticed.
        if (scenario.otherDisk && (otherDisk.empty() || (scenario.resolves && disk))) {
            std::cout << "no second disk here: " << scenario.name << " left out\n";
            continue;
        }
        for (int n = 1;; ++n) {
            // Every error at the first two calls; further on, one error per call in turn.
            const bool early = n <= 2;
            bool anyFired = false;
            // With three errors, n = 1 and 2 try them all, n = 3 takes index 0, EACCES, n = 4
            // takes ENOSPC and n = 5 EIO, after which the turn starts again.
            for (std::size_t k = early ? 0 : std::size_t(n) % 3; k < 3; k = early ? k + 1 : 3) {
                const auto [error, errorName] = errors[k];
                SCOPED_TRACE(std::string(scenario.name) + ", call " + std::to_string(n) + ": " + errorName);
                TemporaryFolder home;
                // Replaced items go to a trash of the run's own.
                const ScopedDataHome trash(home.path / "data");
                if (scenario.otherDisk) {
                    // The run counter gives each run a folder of its own on the second disk.
                    const fs::path far = otherDisk / ("run" + std::to_string(runs));
                    fs::create_directories(far);
                    // "to" becomes a link to the other disk before the setup runs, so the setup
                    // writes through it without knowing about the second disk.
                    fs::create_directory_symlink(far, home.path / "to");
                }
                const auto [source, destination] = scenario.setup(home.path);
                fs::create_directories(home.path / "to");
                const Files before = filesOf(home.path);
                // A new object for each run, since the count up to the n-th call has to start from
                // nothing.
                auto system = std::make_shared<test::FailingLocalSystem>(n, error);
                const test::FaultRun run = scenario.operation(system, home.path, source, destination);
                ++runs;
                anyFired = anyFired || run.fired;
                for (const char *side : {"from", "to"}) {
                    const auto temporaries = snapshot(home.path / side).temporaries;
                    EXPECT_TRUE(temporaries.empty()) << side << "/" << temporaries.front();
                }
                // The home is read again only after the check for temporaries, when the operation
                // has ended and its queue or client is closed.
                test::expectTruth(before, filesOf(home.path), run);
                // The folder on the other disk is not inside the home and would outlast it, piling
                // up with every run. Its path is read from the link while the link still exists.
                if (scenario.otherDisk)
                    fs::remove_all(fs::read_symlink(home.path / "to"));
            }
            // With fewer than n calls made, no error could strike, so all the calls of this
            // scenario have had their turn.
            if (!anyFired)
                break;
            // The bound is higher than for server requests, as a transfer can make many more calls
            // on local files. It only stops a scenario that would go on for good.
            ASSERT_LT(n, 2000) << scenario.name << " never ends";
        }
    }
    std::cout << runs << " runs\n";
}

TEST(TransferQueueTest, ASyncCarriedOutAfterTheTreesChanged)
{
    TemporaryFolder mac, server;
    writeFile(mac.path / "keep.txt", "mac");
    writeFile(mac.path / "docs" / "new.txt", "new");
    writeFile(server.path / "old" / "x.txt", "x");
    writeFile(server.path / "old" / "deep" / "y.txt", "y");
    writeFile(server.path / "gone" / "z.txt", "z");
    writeFile(server.path / "remote.txt", "remote");
    // The second pair is for the sync down. Its server folder stays empty, so everything on this
    // computer's side counts as extra.
    TemporaryFolder mac2, server2;
    writeFile(mac2.path / "localextra" / "l.txt", "l");
    writeFile(mac2.path / "localextra" / "m.txt", "m");

    auto client = connectPipe(nullptr);
    ASSERT_TRUE(client);
    auto remoteFiles = SFTPSync::remoteFiles(*client.value(), server.path.string(), {});
    auto localFiles = SFTPSync::localFiles(mac.path.string(), {});
    ASSERT_TRUE(remoteFiles && localFiles);
    // The second flag asks for the removal of what the source side lacks: here "old", "gone" and
    // remote.txt on the server.
    const auto toServer = SFTPSync::plan(remoteFiles.value(), localFiles.value(), SyncDirection::toServer,
                                         SyncPriority::newest, false, true, SyncComparison::dateAndSize, {});
    auto remoteFiles2 = SFTPSync::remoteFiles(*client.value(), server2.path.string(), {});
    auto localFiles2 = SFTPSync::localFiles(mac2.path.string(), {});
    ASSERT_TRUE(remoteFiles2 && localFiles2);
    const auto toMac = SFTPSync::plan(remoteFiles2.value(), localFiles2.value(), SyncDirection::toMac,
                                      SyncPriority::newest, false, true, SyncComparison::dateAndSize, {});
    ASSERT_EQ(toMac.size(), 1u); // the folder alone stands for all it holds
    // After planning: a server folder planned for deletion gains a file, a local one too.
    writeFile(server.path / "old" / "deep" / "later.txt", "later");
    writeFile(mac2.path / "localextra" / "later.txt", "later");

    auto queue = Queue::create(connectPipe);
    auto item = waitFor(queue, queue->enqueueSync(toServer, mac.path.string(), server.path.string(),
                                                  remoteFiles.value(), localFiles.value()));
    ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
    // The total counts the planned actions and not the files they touch.
    EXPECT_EQ(item.totalFiles, int(toServer.size()));
    EXPECT_EQ(item.doneFiles, int(toServer.size()));
    EXPECT_EQ(fileContent(server.path / "docs" / "new.txt"), "new");
    EXPECT_EQ(fileContent(server.path / "keep.txt"), "mac");
    // Nothing was added to this folder after the planning, so it goes completely, unlike "old"
    // below.
    EXPECT_FALSE(fs::exists(server.path / "gone"));
    EXPECT_FALSE(fs::exists(server.path / "remote.txt"));
    EXPECT_FALSE(fs::exists(server.path / "old" / "x.txt"));
    EXPECT_FALSE(fs::exists(server.path / "old" / "deep" / "y.txt"));
    // The file was not in the listing the plan was made from, so it is kept, and with it the
    // folders that lead to it. The files that had been listed beside it are gone.
    EXPECT_EQ(fileContent(server.path / "old" / "deep" / "later.txt"), "later");

    TemporaryFolder data;
    // Declared after the folder it points to, so the variable is restored before that folder is
    // deleted.
    ScopedDataHome dataHome(data.path);
    item = waitFor(queue, queue->enqueueSync(toMac, mac2.path.string(), server2.path.string(), remoteFiles2.value(),
                                             localFiles2.value()));
    ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
    // The one action is done, even though it took away two files and left their folder standing.
    EXPECT_EQ(item.doneFiles, 1);
    EXPECT_FALSE(fs::exists(mac2.path / "localextra" / "l.txt"));
    EXPECT_FALSE(fs::exists(mac2.path / "localextra" / "m.txt"));
    EXPECT_EQ(fileContent(mac2.path / "localextra" / "later.txt"), "later");
    // What went is in the trash, with its old place.
    EXPECT_EQ(fileContent(data.path / "Trash" / "files" / "l.txt"), "l");
    // The folder could not go as a whole, so its known files were sent one by one and lie in the
    // trash under their own names.
    EXPECT_EQ(fileContent(data.path / "Trash" / "files" / "m.txt"), "m");
    // The record beside each item holds the full path it came from, which is what a restore goes
    // by.
    EXPECT_NE(fileContent(data.path / "Trash" / "info" / "l.txt.trashinfo")
                  .find("Path=" + (mac2.path / "localextra" / "l.txt").string()),
              std::string::npos);

    // Without later arrivals the folder goes to the trash whole.
    fs::remove(mac2.path / "localextra" / "later.txt");
    // The new content differs from the "l" already in the trash, so the check at the end cannot be
    // met by the earlier copy.
    writeFile(mac2.path / "localextra" / "l.txt", "l2");
    // The same plan and the same listings are used again. l.txt is known to them, and m.txt, which
    // went in the first run, being absent does not stop the folder from going.
    item = waitFor(queue, queue->enqueueSync(toMac, mac2.path.string(), server2.path.string(), remoteFiles2.value(),
                                             localFiles2.value()));
    ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
    EXPECT_FALSE(fs::exists(mac2.path / "localextra"));
    EXPECT_EQ(fileContent(data.path / "Trash" / "files" / "localextra" / "l.txt"), "l2");
}

TEST(TransferQueueTest, TheTrashKeepsItemsOfTheSameNameApart)
{
    TemporaryFolder data, work;
    ScopedDataHome dataHome(data.path);
    // Two items with the same name from different folders, and a space in it so that the record's
    // encoding is tested as well.
    writeFile(work.path / "one" / "a b.txt", "first");
    writeFile(work.path / "two" / "a b.txt", "second");
    ASSERT_TRUE(moveToTrash((work.path / "one" / "a b.txt").string()));
    ASSERT_TRUE(moveToTrash((work.path / "two" / "a b.txt").string()));
    // Nothing lies at this path, so the call has to report an error. The check further down makes
    // sure that no record for it was left in the trash either.
    const auto missing = moveToTrash((work.path / "none").string());
    EXPECT_FALSE(missing);
    EXPECT_EQ(fileContent(data.path / "Trash" / "files" / "a b.txt"), "first");
    // The number is put after the whole name, extension included, and the first item keeps its
    // name. The record follows suit as "a b.txt.2.trashinfo".
    EXPECT_EQ(fileContent(data.path / "Trash" / "files" / "a b.txt.2"), "second");
    const auto record = fileContent(data.path / "Trash" / "info" / "a b.txt.2.trashinfo");
    EXPECT_EQ(record.rfind("[Trash Info]\nPath=", 0), 0u);
    // The space is written as %20 while the slashes stay as they are, and the date follows on the
    // next line.
    EXPECT_NE(record.find("/two/a%20b.txt\nDeletionDate="), std::string::npos) << record;
    EXPECT_FALSE(fs::exists(data.path / "Trash" / "info" / "none.trashinfo"));
    EXPECT_FALSE(fs::exists(work.path / "one" / "a b.txt"));
}

// Ticks a fixed number of times, then waits for the run's end.
struct CountingClock : TransferClock {
    std::mutex mutex;
    int ticks;
    // Counts the ticks given out. The last call, which waits for the end, is not among them.
    int waits = 0;
    std::vector<std::chrono::nanoseconds> intervals;
    explicit CountingClock(int ticks) : ticks(ticks) {}
    // True means a tick, false the end of the ticker. With three ticks the first three calls
    // return true at once without any time passing, and the fourth blocks until the run stops it.
    bool wait(std::chrono::nanoseconds interval, TickerStop &stop) override
    {
        {
            std::lock_guard lock(mutex);
            // Recorded for the final call too, so the list can be one longer than the count of
            // ticks.
            intervals.push_back(interval);
            if (waits < ticks) {
                ++waits;
                return true;
            }
        }
        // The inner block has released the mutex by now, so the wait for the end does not hold it.
        stop.waitForStop();
        return false;
    }
};

TEST(TransferQueueTest, ProgressIsPublishedPerTickNeverPerPiece)
{
    TemporaryFolder server, mac;
    const std::size_t size = 4u << 20; // over a hundred pieces
    writeFile(server.path / "big.bin", std::string(size, 'x'));
    // The test keeps its own reference to the clock so that it can read the counts after the run.
    auto clock = std::make_shared<CountingClock>(3);
    auto queue = Queue::create(connectPipe, clock);
    std::mutex mutex;
    int changes = 0;
    queue->onChanged = [&](const Queue::Item &) {
        // The reports come from the run and from the ticker, so the counter needs a lock.
        std::lock_guard lock(mutex);
        ++changes;
    };
    const auto id = queue->enqueue(Queue::Direction::download, (server.path / "big.bin").string(),
                                   (mac.path / "big.bin").string(), Queue::Conflict::replace);
    const auto item = waitFor(queue, id);
    ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
    EXPECT_EQ(item.doneBytes, std::int64_t(size));
    EXPECT_EQ(clock->waits, 3);
    // The clock does not sleep, so the interval is checked as the value the queue asked for and
    // not by measuring time.
    for (auto interval : clock->intervals)
        EXPECT_EQ(interval, std::chrono::milliseconds(150));
    // Started, planned, current file, file done, three ticks, the end.
    EXPECT_EQ(changes, 8);
}

TEST(TransferQueueTest, ThroughTheControlMasterOfTheTestServer)
{
    test::SSHTestServer server;
    // The test cannot do anything without the server's settings, so it ends here when they are
    // missing.
    ASSERT_TRUE(server.load());
    const std::string folder = test::freshFolder("TransferQueueThroughMaster");
    auto master = SSHMaster::create(server.keyDestination(server.knownHostsCopy(folder)));
    // The closure holds the master by shared_ptr, so the master lives as long as the queue can
    // still ask for a channel.
    auto queue = Queue::create([master](SFTPCancellation *cancel) { return openSFTP(*master, cancel); });
    TemporaryFolder local;
    writeFile(local.path / "site" / "index.html", "<p>ciao</p>");
    writeFile(local.path / "site" / "css" / "a.css", std::string(300000, 'c'));
    // A relative name is resolved in the folder where the server's session starts. The process id
    // keeps test processes that run at the same time from sharing it.
    const std::string remote = "pelmar-transfer-" + std::to_string(::getpid());

    auto item = waitFor(queue, queue->enqueue(Queue::Direction::upload, (local.path / "site").string(), remote,
                                              Queue::Conflict::replace));
    ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
    // "<p>ciao</p>" is 11 bytes, which together with the 300000 of a.css gives 300011.
    EXPECT_EQ(item.totalBytes, 300011);
    // The last argument makes the way back a move, which also clears the folder from the server.
    item = waitFor(queue, queue->enqueue(Queue::Direction::download, remote, (local.path / "back").string(),
                                         Queue::Conflict::replace, true));
    ASSERT_EQ(item.state.kind, StateKind::done) << item.state.message;
    EXPECT_EQ(item.doneBytes, 300011);
    EXPECT_EQ(fileContent(local.path / "back" / "css" / "a.css"), std::string(300000, 'c'));
    EXPECT_EQ(fileContent(local.path / "back" / "index.html"), "<p>ciao</p>");

    // The move took the server folder away with its files.
    auto left = openSFTP(*master);
    ASSERT_TRUE(left) << errorMessage(left.error());
    auto gone = left.value()->attributesIfExists(remote);
    // Two answers are told apart: the result says that the server could be asked, and the empty
    // optional inside it that nothing is there. An error alone would not prove the folder gone.
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone.value());
    queue->close();
    left.value()->close();
}

} // namespace
} // namespace pelmar
