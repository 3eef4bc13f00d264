// A followed service log at 10 MB/s: the longest the GUI thread goes without turning its event
// loop while the log pane takes the stream (bounded text, appended in place, repainted), against
// Qt's own bounded log: tail read by a QProcess into a QPlainTextEdit with a block limit.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/server/host_model.h"
#include "app/server/service_log_model.h"
#include "app/server/service_log_view.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

constexpr double seconds = 2;
constexpr std::size_t bytesPerSecond = 10'000'000;

// Appends numbered lines to `path` at 10 MB/s for two seconds, in 10 ms slices.
void writeAtRate(const std::string &path, std::atomic<bool> &done)
{
    std::ofstream file(path, std::ios::app);
    const std::string line = "2026-12-18T09:10:00+0100 db-01 postgres[812]: LOG:  duration: 0.042 ms  statement: "
                             "SELECT 1\n";
    const auto start = std::chrono::steady_clock::now();
    std::size_t written = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        // What is due follows from the time elapsed, not from the number of slices, so a sleep
        // that runs over is made up: 10 ms in, 100,000 bytes are due, which takes 1,087 lines of
        // 92 bytes.
        const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        while (double(written) < due * bytesPerSecond) {
            file << line;
            written += line.size();
        }
        // Without this the end of each slice would wait in the stream's buffer, out of the
        // reader's sight.
        file.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
}

// The longest gap between two turns of the event loop while the writer runs, in seconds.
template <typename Ready> double longestStall(const std::string &path, Ready ready)
{
    QElapsedTimer clock;
    double longest = 0;
    qint64 last = 0;
    QTimer heartbeat;
    // A timer of interval zero fires at each turn of the event loop, so the gap between two
    // firings is how long the loop was held: firings at 5 ms and 26 ms give a stall of 21 ms. It
    // also keeps waking the waiting loop below, which could otherwise sleep on after `done` is
    // set, since the writer posts no event.
    heartbeat.setInterval(0);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, double(now - last) / 1e9);
        last = now;
    });
    // The reader has to be up before the clock starts, or its start-up would count as a stall.
    while (!ready())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::atomic<bool> done{false};
    clock.start();
    heartbeat.start();
    std::thread writer(writeAtRate, path, std::ref(done));
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The writer holds a reference to `done`, so it must have ended before this returns;
    // destroying a thread not yet joined would also end the program.
    writer.join();
    heartbeat.stop();
    return longest;
}

void FollowedLogAtTenMegabytesPerSecond(benchmark::State &state)
{
    bench::offscreenApplication();
    QTemporaryDir home;
    const std::filesystem::path root = home.path().toStdString();
    AppModel app(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    HostModel host(app, thisMacID());
    int round = 0;
    bench::alternateAndCompare(
        state,
        [&] {
            const std::string path = (root / ("pelmar-" + std::to_string(++round) + ".log")).string();
            // The file is made empty beforehand, so the reader has something to open before the
            // writer starts.
            std::ofstream(path).flush();
            ServiceLogView view(host, DatabaseService{"postgresql", DatabaseService::Manager::homebrew,
                                                      DatabaseService::Status::running, "", std::nullopt, {path}});
            view.resize(900, 500);
            view.show();
            const double stall = longestStall(path, [&] { return view.model().isReading(); });
            // A short stall counts only if the text kept is still bounded, so text above the
            // high-water mark gives -1 instead of a time.
            return view.model().text().size() <= ServiceLogModel::highWater ? stall : -1;
        },
        [&] {
            const std::string path = (root / ("anchor-" + std::to_string(++round) + ".log")).string();
            std::ofstream(path).flush();
            QPlainTextEdit text;
            text.setReadOnly(true);
            // Drops the oldest lines beyond 4,000, which is about 368,000 bytes at 92 bytes a
            // line.
            text.setMaximumBlockCount(4000);
            text.resize(900, 500);
            text.show();
            QProcess tail;
            QObject::connect(&tail, &QProcess::readyReadStandardOutput,
                             [&] { text.appendPlainText(QString::fromUtf8(tail.readAllStandardOutput())); });
            tail.start("tail", {"-n", "300", "-F", QString::fromStdString(path)});
            const double stall = longestStall(path, [&] { return tail.state() == QProcess::Running; });
            // tail -F does not end by itself, so it is killed and waited for, and no reader is
            // left running into the next round.
            tail.kill();
            tail.waitForFinished();
            return stall;
        },
        "the log grew past its limit", bench::Goal{16, "no GUI stall over 16 ms", true});
}

} // namespace

BENCHMARK(FollowedLogAtTenMegabytesPerSecond)->Unit(benchmark::kMillisecond)->Iterations(3);
