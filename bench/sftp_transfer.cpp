// SFTP transfer speed through the loopback test sshd: one big file and many files of 4 KiB,
// downloaded and uploaded by the system's client through a control master, each alternated with
// OpenSSH's own `sftp -b` on the same files in the same run. PELMAR_BENCH_ROWS is the number of
// small files (10,000 unless set); the big file has 1 GiB per 10,000 of them. Every run checks
// what it moved (sizes, counts) and a client that fails ends the comparison.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "bench/bench_env.h"
#include "core/base/uuid.h"
#include "core/process/process_runner.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_master.h"
#include "ssh/sftp/sftp_open.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;

// Sets the size of the whole run, as bigSize below is derived from it. With 10'000 files the big
// file is 1024 MiB; with 100 it is 100 * 1024 / 10'000 = 10 MiB, the fraction dropped; with 5 the
// division gives 0 and the lower bound makes it 1 MiB.
const int smallCount = static_cast<int>(bench::benchRows(10'000));
// Whole MiB, at least one.
const std::uint64_t bigSize = std::max<std::uint64_t>(1, std::uint64_t(smallCount) * 1024 / 10'000) << 20;
// The size checks compare against this same constant, so a small file cut short in transit is not
// counted as moved.
constexpr std::size_t smallSize = 4096;

// State shared by the benchmarks: where the server is, the local folder with the source files, and
// the one client opened over the master. The remote home is kept as an absolute path for the
// client's calls.
struct Setup {
    std::string host, port, user, key, knownHosts;
    fs::path local;
    std::string remoteHome;
    std::shared_ptr<SSHMaster> master;
    std::shared_ptr<SFTPClient> client;

    // Holds only what ssh and sftp spell alike. Port and user are added by each caller, because
    // ssh takes them as -p and -l, while sftp gives those letters other meanings and wants -P and
    // user@host.
    std::vector<std::string> sshOptions() const
    {
        // The machine's own ssh configuration, global known hosts and agent are kept out, so both
        // sides log in with the same key whatever the user has set up.
        return {"-F", "/dev/null",
                "-o", "UserKnownHostsFile=" + knownHosts,
                "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "IdentityAgent=none",
                "-o", "PasswordAuthentication=no",
                "-i", key};
    }
};

// The first call builds the files and the connection, later calls return the same object. It is
// never deleted, so the exit handler can still use it.
Setup &setup()
{
    static Setup *shared = [] {
        auto *s = new Setup;
        s->host = bench::testVariable("SSH_HOST");
        s->port = bench::testVariable("SSH_PORT");
        s->user = bench::testVariable("SSH_USER");
        s->key = bench::testVariable("SSH_KEY");
        s->knownHosts = bench::testVariable("SSH_KNOWN_HOSTS");
        // The process id keeps the local folders of two simultaneous runs apart.
        s->local = fs::temp_directory_path() / ("pelmar-bench-sftp-" + std::to_string(::getpid()));
        fs::create_directories(s->local / "small");
        SSHEnvironment::setControlFolder((s->local / "control").string());
        (void)SSHEnvironment::prepareControlFolder();

        // A fixed seed gives the same bytes in each run, and random data leaves compression
        // nothing to gain.
        std::mt19937_64 random(7);
        {
            std::ofstream big(s->local / "big", std::ios::binary);
            // 2^17 words of 8 bytes make a block of 1 MiB. As bigSize is a whole number of MiB,
            // the loop stops exactly at it, with no partial block to write.
            std::vector<std::uint64_t> block(1 << 17);
            for (std::uint64_t written = 0; written < bigSize; written += block.size() * 8) {
                for (auto &word : block)
                    word = random();
                big.write(reinterpret_cast<const char *>(block.data()), std::streamsize(block.size() * 8));
            }
        }
        std::string small(smallSize, 'x');
        for (int i = 0; i < smallCount; ++i)
            std::ofstream(s->local / "small" / ("f" + std::to_string(i)), std::ios::binary) << small;

        auto options = s->sshOptions();
        options.insert(options.end(), {"-p", s->port, "-l", s->user});
        s->master = SSHMaster::create(SSHDestination{Uuid::random(), s->host, options});
        auto client = openSFTP(*s->master);
        if (!client) {
            std::fprintf(stderr, "%s\n", errorMessage(client.error()).c_str());
            std::exit(2);
        }
        s->client = client.value();
        // Resolves the folder the login starts in. The sftp batches use relative paths such as
        // bench/big-sftp, which begin at that same folder, so both sides work under one bench
        // folder.
        s->remoteHome = s->client->realPath(".").value();
        (void)s->client->removeItem(s->remoteHome + "/bench");
        (void)s->client->makeDirectories(s->remoteHome + "/bench/small");
        (void)s->client->makeDirectories(s->remoteHome + "/bench/small-sftp");
        // Gigabytes of test files are not left behind on either side.
        std::atexit([] {
            // The static is already built when this handler runs, so this call only fetches it.
            Setup &done = setup();
            (void)done.client->removeItem(done.remoteHome + "/bench");
            // The order matters: the remote folder is removed while the client is still open, and
            // the client is closed before the master that carries it.
            done.client->close();
            done.master->disconnect();
            std::error_code ignored;
            fs::remove_all(done.local, ignored);
        });
        return s;
    }();
    return *shared;
}

// The remote copy a download benchmark reads, put there when an earlier benchmark of the run
// did not (outside the timing).
void ensureRemoteBig(const std::string &name)
{
    Setup &s = setup();
    const std::string path = s.remoteHome + "/bench/" + name;
    auto existing = s.client->attributesIfExists(path);
    // Uploads when the lookup failed, the file is absent or its size differs. Only the size is
    // compared, not the content.
    if (!existing || !existing.value() || existing.value()->size != bigSize)
        (void)s.client->upload((s.local / "big").string(), path, {});
}

void ensureRemoteSmall(const std::string &folder)
{
    Setup &s = setup();
    const std::string path = s.remoteHome + "/bench/" + folder;
    (void)s.client->makeDirectories(path);
    auto listed = s.client->list(path);
    // A count is enough here, as the sizes are checked on the local copies after each download.
    if (listed && listed.value().size() >= std::size_t(smallCount))
        return;
    for (int i = 0; i < smallCount; ++i) {
        const std::string name = "f" + std::to_string(i);
        (void)s.client->upload((s.local / "small" / name).string(), path + "/" + name, {});
    }
}

// OpenSSH's sftp with a batch of commands, on the same server and key, as a child run; a run
// whose check of what it moved fails counts as failed.
template <typename Check> bench::ChildRun runSFTPBatch(const std::string &commands, Check check)
{
    Setup &s = setup();
    const std::string batch = (s.local / "batch").string();
    // The temporary stream is closed at the end of this statement, so the batch is complete on
    // disk before sftp starts.
    std::ofstream(batch) << commands;
    std::vector<std::string> sftp{"/usr/bin/sftp"};
    for (const auto &option : s.sshOptions())
        sftp.push_back(option);
    sftp.insert(sftp.end(), {"-P", s.port, "-b", batch, s.user + "@" + s.host});
    bench::ChildRun run = bench::runProgram(sftp);
    // The check is asked only after sftp itself ended well.
    if (run.ok() && !check())
        run.status = 1;
    if (!run.ok())
        std::fprintf(stderr, "sftp -b failed on: %s", commands.c_str());
    return run;
}

bool remoteHasBig(const std::string &name)
{
    Setup &s = setup();
    auto found = s.client->attributesIfExists(s.remoteHome + "/bench/" + name);
    return found && found.value() && found.value()->size == bigSize;
}

bool localHasBig(const std::string &name)
{
    std::error_code error;
    // On a missing file file_size sets the error and returns the largest value, so the answer is
    // false without an exception.
    return fs::file_size(setup().local / name, error) == bigSize && !error;
}

// Every small file in the remote folder, each of its size.
bool remoteHasSmall(const std::string &folder)
{
    Setup &s = setup();
    auto listed = s.client->list(s.remoteHome + "/bench/" + folder);
    if (!listed)
        return false;
    int whole = 0;
    // One file cut short out of 10'000 leaves the count at 9'999, and the check fails.
    for (const auto &entry : listed.value())
        whole += entry.attributes.size == smallSize ? 1 : 0;
    return whole >= smallCount;
}

bool localHasSmall(const std::string &folder)
{
    int whole = 0;
    std::error_code error;
    // If the folder cannot be opened the iterator starts at its end, and the error makes the
    // answer false.
    for (const auto &entry : fs::directory_iterator(setup().local / folder, error))
        whole += entry.is_regular_file() && entry.file_size() == smallSize ? 1 : 0;
    return !error && whole >= smallCount;
}

// Empties a local folder the run before filled, outside the timing.
void emptyLocal(const std::string &folder)
{
    std::error_code ignored;
    // Files of the previous run would otherwise satisfy the count without anything being moved.
    // The folder is then made again for the downloads to land in.
    fs::remove_all(setup().local / folder, ignored);
    fs::create_directories(setup().local / folder);
}

// Several files at once, as the transfer queue runs them, over the one client; answers whether
// every one of them went.
template <typename Transfer> bool eachSmallFile(Transfer transfer)
{
    // Shared by the workers as their queue: each takes the next index atomically, so no file is
    // sent twice.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            // A worker stops when it draws an index past the last file; with 10'000 files and 8
            // workers the counter ends at 10'008. A failed transfer is noted and the others go on.
            // The transfer is called from several threads at once and must bear that.
            for (int i = next++; i < smallCount; i = next++)
                if (!transfer("f" + std::to_string(i)))
                    failed = true;
        });
    // The workers hold references to this function's locals, so they must end before it returns.
    for (auto &worker : workers)
        worker.join();
    return !failed;
}

// Each benchmark: medians of both sides, each side's own peak memory (sftp's process; how far this
// process rose for Pelmar's client), and the ratio next to its goal.
void uploadBig(benchmark::State &state)
{
    Setup &s = setup();
    // Each side writes a remote name of its own, so its check cannot be met by the other side's
    // file.
    const std::string put = "put " + (s.local / "big").string() + " bench/big-sftp\n";
    bench::compareAlternately(
        state,
        bench::Side{"pelmar",
                    [&] {
                        return bool(s.client->upload((s.local / "big").string(), s.remoteHome + "/bench/big", {})) &&
                               remoteHasBig("big");
                    }},
        bench::Side{"sftp", [&] { return runSFTPBatch(put, [] { return remoteHasBig("big-sftp"); }); }},
        bench::Goal{1.0, "at or under sftp -b"}, "upload failed");
    // The factor 2 counts the copies of both sides: 5 iterations of 1 GiB give 10 GiB.
    state.SetBytesProcessed(std::int64_t(state.iterations() * bigSize * 2));
}

void downloadBig(benchmark::State &state)
{
    Setup &s = setup();
    ensureRemoteBig("big");
    ensureRemoteBig("big-sftp");
    const std::string get = "get bench/big-sftp " + (s.local / "big-down-sftp").string() + "\n";
    bench::compareAlternately(
        state,
        bench::Side{"pelmar",
                    [&] {
                        std::error_code ignored;
                        // A copy left by the previous turn would have the right size and hide a
                        // download that wrote nothing.
                        fs::remove(s.local / "big-down", ignored);
                        return bool(s.client->download(s.remoteHome + "/bench/big", (s.local / "big-down").string(),
                                                       {})) &&
                               localHasBig("big-down");
                    }},
        bench::Side{"sftp",
                    [&] {
                        std::error_code ignored;
                        fs::remove(s.local / "big-down-sftp", ignored);
                        return runSFTPBatch(get, [] { return localHasBig("big-down-sftp"); });
                    }},
        bench::Goal{1.0, "at or under sftp -b"}, "download failed");
    state.SetBytesProcessed(std::int64_t(state.iterations() * bigSize * 2));
}

void uploadSmall(benchmark::State &state)
{
    Setup &s = setup();
    // The trailing /. names the folder's contents, so the files land directly in small-sftp, where
    // the check lists them.
    const std::string put = "put -r " + (s.local / "small").string() + "/. bench/small-sftp\n";
    bench::compareAlternately(
        state,
        bench::Side{"pelmar",
                    [&] {
                        return eachSmallFile([&](const std::string &name) {
                                   return bool(s.client->upload((s.local / "small" / name).string(),
                                                                s.remoteHome + "/bench/small/" + name, {}));
                               }) &&
                               remoteHasSmall("small");
                    }},
        bench::Side{"sftp", [&] { return runSFTPBatch(put, [] { return remoteHasSmall("small-sftp"); }); }},
        bench::Goal{1.0, "at or under sftp -b"}, "upload of the small files failed");
    state.SetItemsProcessed(state.iterations() * smallCount * 2);
}

void downloadSmall(benchmark::State &state)
{
    Setup &s = setup();
    ensureRemoteSmall("small");
    // The sftp side reads its own folder, so both copies must exist before the comparison starts.
    ensureRemoteSmall("small-sftp");
    const std::string get = "get -r bench/small-sftp/. " + (s.local / "small-down-sftp").string() + "\n";
    bench::compareAlternately(
        state,
        bench::Side{"pelmar",
                    [&] {
                        emptyLocal("small-down");
                        return eachSmallFile([&](const std::string &name) {
                                   return bool(s.client->download(s.remoteHome + "/bench/small/" + name,
                                                                  (s.local / "small-down" / name).string(), {}));
                               }) &&
                               localHasSmall("small-down");
                    }},
        bench::Side{"sftp",
                    [&] {
                        emptyLocal("small-down-sftp");
                        return runSFTPBatch(get, [] { return localHasSmall("small-down-sftp"); });
                    }},
        bench::Goal{1.0, "at or under sftp -b"}, "download of the small files failed");
    state.SetItemsProcessed(state.iterations() * smallCount * 2);
}

// Uploads are registered before downloads, which then usually find their remote files in place.
// Real time is used because the work is done in other threads and in a child process, which this
// thread's CPU time would miss.
BENCHMARK(uploadBig)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(downloadBig)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(uploadSmall)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(downloadSmall)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
