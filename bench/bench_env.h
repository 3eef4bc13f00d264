// What the benchmarks share: the test-server variables of scripts/test-services, sizes taken from
// the environment, the peak memory of the process, programs run as children with their own time,
// CPU and peak memory, and two sides (Pelmar and its anchor) compared in alternation.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

extern char **environ;

namespace pelmar::bench {

// PELMAR_TEST_<name>; the program ends with status 2 when it is not set.
inline std::string testVariable(const char *name)
{
    const std::string full = std::string("PELMAR_TEST_") + name;
    const char *value = std::getenv(full.c_str());
    if (!value) {
        std::fprintf(stderr, "%s is not set: run under scripts/test-services\n", full.c_str());
        std::exit(2);
    }
    return value;
}

// The whole number in the variable `name`, or `fallback` when it is not set.
inline std::int64_t countFromEnvironment(const char *name, std::int64_t fallback)
{
    const char *value = std::getenv(name);
    return value ? std::atoll(value) : fallback;
}

// The size a benchmark works on (rows, files, tables: what its comment names), from
// PELMAR_BENCH_ROWS, or `fallback` when it is not set. Every benchmark reads its size here, so one
// variable makes a whole run of scripts/bench smaller or larger.
inline std::int64_t benchRows(std::int64_t fallback)
{
    return std::max<std::int64_t>(1, countFromEnvironment("PELMAR_BENCH_ROWS", fallback));
}

// The pelmar tool of the same build folder, or PELMAR_BENCH_PELMAR.
inline std::string pelmarExecutable()
{
    if (const char *path = std::getenv("PELMAR_BENCH_PELMAR"))
        return path;
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "cli" / "pelmar").string();
}

// The fewest pairs of runs a comparison takes, whatever the iterations its benchmark was given: a
// median of fewer says little on a shared machine.
inline constexpr int minimumPairs = 5;

// The largest resident size this process has had, in MiB.
inline double peakMemoryMegabytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// CPU time of this whole process (I/O threads and the kernel's work for it included), in
// nanoseconds.
inline std::int64_t processCPUNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// CPU time of the calling thread alone (the GUI thread's own work), in seconds.
inline double threadCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A field of /proc/<process>/status in kB ("VmRSS:", "VmHWM:"), 0 when absent.
inline long statusKilobytes(const char *field, const std::string &process = "self")
{
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// Measures how far this process's resident memory rises above what it holds now: the heap that
// earlier work freed is given back first, and the kernel's high-water mark is reset to the
// present size, so that a side is charged only for what it touches itself.
class PeakMemory {
public:
    PeakMemory()
    {
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        m_startKB = statusKilobytes("VmRSS:");
    }
    double risenMegabytes() const { return double(std::max(0L, statusKilobytes("VmHWM:") - m_startKB)) / 1024.0; }

private:
    long m_startKB = 0;
};

// What a program run as a child spent: its exit status, the bytes it wrote to its standard
// output, its own CPU time and its own peak resident memory.
struct ChildRun {
    int status = -1;
    std::size_t bytes = 0;
    double cpuSeconds = 0;
    double peakMegabytes = 0;
    // From the spawn to the moment the child marked on its output as its last line, "shown "
    // and its CLOCK_MONOTONIC in nanoseconds (a program that ends once its window is painted):
    // the time to that window, without the process's end.
    std::optional<double> markedSeconds;

    bool ok() const { return status == 0; }
};

// Runs `command` (an absolute path first) with `environment` (this process's when empty), its
// standard input the file `input` (/dev/null by default) and its standard output on a pipe read
// to the end, each piece handed to `output` when given (a check of what it printed); waits for it.
inline ChildRun runProgram(const std::vector<std::string> &command, const std::vector<std::string> &environment = {},
                           const std::string &input = "/dev/null",
                           const std::function<void(std::string_view)> &output = {})
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    std::vector<char *> argv;
    for (const auto &argument : command)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    const auto spawnedAt = std::chrono::steady_clock::now();
    const int spawned =
        ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        std::exit(2);
    }
    ChildRun run;
    // The child's own high-water mark, read while it runs: the rusage of a spawned child starts
    // from this process's peak (its exec replaces memory it shared with us), so its ru_maxrss
    // would charge it with our size.
    std::atomic<bool> ended{false};
    long peakKB = 0;
    std::thread sampler([&] {
        const std::string process = std::to_string(pid);
        for (;;) {
            siginfo_t info{};
            const bool gone = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
            if (gone || ended)
                break;
            peakKB = std::max(peakKB, statusKilobytes("VmHWM:", process));
            ::usleep(2000);
        }
    });
    static char buffer[1 << 16];
    std::string tail; // the output's last bytes, for the mark
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;)
        if (n > 0) {
            run.bytes += static_cast<std::size_t>(n);
            if (output)
                output(std::string_view(buffer, std::size_t(n)));
            tail.append(buffer, std::size_t(n));
            if (tail.size() > 256)
                tail.erase(0, tail.size() - 256);
        } else if (errno != EINTR) {
            break;
        }
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    // Reaped only once the sampler has seen it end, so that its last reading is the final one.
    siginfo_t exited{};
    ::waitid(P_PID, id_t(pid), &exited, WEXITED | WNOWAIT);
    ended = true;
    sampler.join();
    ::wait4(pid, &status, 0, &usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakMegabytes = double(peakKB) / 1024.0;
    if (const auto mark = tail.rfind("shown "); mark != std::string::npos && tail.ends_with('\n')) {
        char *end = nullptr;
        const long long at = std::strtoll(tail.c_str() + mark + 6, &end, 10);
        const long long from =
            std::chrono::duration_cast<std::chrono::nanoseconds>(spawnedAt.time_since_epoch()).count();
        if (end && *end == '\n' && at > from)
            run.markedSeconds = double(at - from) / 1e9;
    }
    return run;
}

// The rows of a CSV text whatever its quoting: each field's unquoted bytes go into a digest, with
// the ends of fields and rows, so that "0" and 0 read the same and a comma inside quotes stays
// inside its field. A spelling, when given, names the value a field's text stands for (another
// program's "t" for pelmar's "true"), so that two programs that write one value two ways agree.
class CSVRows {
public:
    using Spelling = std::string_view (*)(std::string_view field);

    explicit CSVRows(Spelling spelling = nullptr) : m_spelling(spelling) {}

    void feed(std::string_view piece)
    {
        for (const char c : piece) {
            if (m_inQuotes) {
                if (c == '"')
                    m_inQuotes = false, m_quoteClosed = true;
                else
                    m_field.push_back(c);
                continue;
            }
            m_lineOpen = c != '\n';
            if (c == '"') {
                if (m_quoteClosed) // a doubled quote inside quotes
                    m_field.push_back('"');
                m_inQuotes = true;
                m_quoteClosed = false;
            } else if (c == ',') {
                endField();
            } else if (c == '\n') {
                endField();
                mix(0x1e);
                ++m_rows;
            } else {
                m_field.push_back(c);
            }
            if (c == ',' || c == '\n')
                m_quoteClosed = false;
        }
    }
    // Whole rows only: a text that stops inside quotes or inside a line is broken.
    bool whole() const { return !m_inQuotes && !m_lineOpen; }
    std::int64_t rows() const { return m_rows; }
    std::uint64_t digest() const { return m_digest; }

private:
    void endField()
    {
        const std::string_view field = m_spelling ? m_spelling(m_field) : std::string_view(m_field);
        for (const char c : field)
            mix(static_cast<unsigned char>(c));
        mix(0x1f);
        m_field.clear();
    }
    void mix(unsigned value) { m_digest = (m_digest ^ value) * 0x100000001b3ull; }

    Spelling m_spelling = nullptr;
    std::string m_field;
    bool m_inQuotes = false;
    bool m_quoteClosed = false;
    bool m_lineOpen = false;
    std::int64_t m_rows = 0;
    std::uint64_t m_digest = 0xcbf29ce484222325ull;
};

// One run of a program whose standard output is read as CSV rows.
struct PrintedCSV {
    ChildRun run;
    CSVRows rows;
};

inline PrintedCSV printCSV(const std::vector<std::string> &command, CSVRows rows = CSVRows())
{
    PrintedCSV printed{{}, rows};
    printed.run = runProgram(command, {}, "/dev/null", [&](std::string_view piece) { printed.rows.feed(piece); });
    if (!printed.run.ok())
        std::fprintf(stderr, "%s ended with status %d\n", command.front().c_str(), printed.run.status);
    return printed;
}

// Whether `printed` ended well and holds the rows of `expected`, `rows` lines of them (a header
// included), each whole; when not, says how they differ on standard error.
inline bool sameRows(const char *name, const PrintedCSV &printed, const char *expectedName, const CSVRows &expected,
                     std::int64_t rows)
{
    if (!printed.run.ok())
        return false;
    const bool same = printed.rows.whole() && expected.whole() && printed.rows.rows() == rows &&
                      expected.rows() == rows && printed.rows.digest() == expected.digest();
    if (!same)
        std::fprintf(stderr, "%s printed %lld rows%s, %s %lld%s, %lld expected (%s)\n", name,
                     static_cast<long long>(printed.rows.rows()), printed.rows.whole() ? "" : " and a broken one",
                     expectedName, static_cast<long long>(expected.rows()), expected.whole() ? "" : " and a broken one",
                     static_cast<long long>(rows),
                     printed.rows.digest() == expected.digest() ? "the same values" : "not the same values");
    return same;
}

// A timed run of a program whose output was checked once before: a run that prints another
// number of bytes than the checked one printed fails.
inline ChildRun runPrinting(const std::vector<std::string> &command, std::size_t checkedBytes)
{
    ChildRun run = runProgram(command);
    if (run.ok() && run.bytes != checkedBytes) {
        std::fprintf(stderr, "%s printed %zu bytes, %zu when checked\n", command.front().c_str(), run.bytes,
                     checkedBytes);
        run.status = 1;
    }
    return run;
}

// The bound at or under which a goal holds, with its words: on the ratio of Pelmar's time to its
// anchor's, or, for a goal set in time, on Pelmar's own median in milliseconds; and, when given,
// the peak memory in MiB that Pelmar's side stays at or under as well.
struct Goal {
    double bound = 1.0;
    const char *text = "";
    bool onMilliseconds = false;
    std::optional<double> peakMiB = std::nullopt;
};

// One side of a comparison: its name in the counters and one run of its work. The run answers
// false on failure; or, for a program run as a child, its ChildRun (whose own CPU and peak are
// then the side's); or the seconds of the part of its work it timed itself (a setup left out),
// negative on failure.
template <typename Run> struct Side {
    const char *name;
    Run run;
};
template <typename Run> Side(const char *, Run) -> Side<Run>;

// The machine's one-minute load average, 0 where it cannot be read: printed beside each verdict,
// since a ratio measured on a loaded shared machine says less.
inline double loadAverage()
{
    double load = 0;
    if (std::FILE *file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    return load;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1)
        return *middle;
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

// Runs the two sides once each per iteration (and at least minimumPairs times), in alternating
// order so that neither always finds the memory or caches the other just left, and reports the
// median time of each (ms), the ratio of the medians first / second (below 1 is faster) beside
// the goal, the ratio of the median CPU each spent, and each side's own peak memory (MiB): a
// child's peak resident size, or how far this process rose above its size at the start of an
// in-process side's first run (which is left out of its medians when it has others). A failed
// run ends the benchmark with `failure`.
template <typename First, typename Second>
void compareAlternately(benchmark::State &state, Side<First> first, Side<Second> second,
                        std::optional<Goal> goal = std::nullopt, const char *failure = "a run failed")
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> seconds[2], cpu[2];
    // A marking child's whole run, its end included, reported beside the time to its mark.
    std::vector<double> lifetimes[2];
    // An in-process side's first run measures its memory: the heap is given back before it, so that
    // run also pays for paging its memory in again. It counts in the medians only when it is the
    // side's one run; later runs find the heap as the run before left it, as work done again does.
    std::optional<double> measuringSeconds[2], measuringCPU[2];
    double peak[2]{};
    bool firstLeads = true;
    auto runSide = [&](int side) {
        const bool measuresMemory = !measuringSeconds[side];
        auto inProcessRun = [&](auto &&timedWork) -> bool {
            std::optional<PeakMemory> memory;
            if (measuresMemory)
                memory.emplace();
            const std::int64_t startCPU = processCPUNanoseconds();
            const double timed = timedWork();
            const double spent = double(processCPUNanoseconds() - startCPU) / 1e9;
            if (memory) {
                peak[side] = std::max(peak[side], memory->risenMegabytes());
                measuringSeconds[side] = timed;
                measuringCPU[side] = spent;
            } else {
                seconds[side].push_back(timed);
                cpu[side].push_back(spent);
            }
            return timed >= 0;
        };
        auto measureRun = [&](auto &work) -> bool {
            using Result = std::invoke_result_t<decltype(work)>;
            if constexpr (std::is_same_v<Result, ChildRun>) {
                const auto start = Clock::now();
                const ChildRun run = work();
                const double lifetime = std::chrono::duration<double>(Clock::now() - start).count();
                seconds[side].push_back(run.markedSeconds.value_or(lifetime));
                if (run.markedSeconds)
                    lifetimes[side].push_back(lifetime);
                cpu[side].push_back(run.cpuSeconds);
                peak[side] = std::max(peak[side], run.peakMegabytes);
                return run.ok();
            } else if constexpr (std::is_same_v<Result, double>) {
                return inProcessRun([&] { return work(); });
            } else {
                return inProcessRun([&] {
                    const auto start = Clock::now();
                    const bool ok = work();
                    return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1.0;
                });
            }
        };
        return side == 0 ? measureRun(first.run) : measureRun(second.run);
    };
    const double loadBefore = loadAverage();
    int pairs = 0;
    auto runPair = [&] {
        for (int turn = 0; turn < 2; ++turn)
            if (!runSide(firstLeads == (turn == 0) ? 0 : 1))
                return false;
        firstLeads = !firstLeads;
        ++pairs;
        return true;
    };
    for (auto _ : state) {
        if (!runPair()) {
            state.SkipWithError(failure);
            return;
        }
    }
    while (pairs < minimumPairs) {
        if (!runPair()) {
            state.SkipWithError(failure);
            return;
        }
    }
    state.counters["pairs"] = pairs;
    for (int side = 0; side < 2; ++side)
        if (seconds[side].empty() && measuringSeconds[side]) {
            seconds[side].push_back(*measuringSeconds[side]);
            cpu[side].push_back(*measuringCPU[side]);
        }
    const double firstTime = median(seconds[0]), secondTime = median(seconds[1]);
    const double ratio = secondTime > 0 ? firstTime / secondTime : 0;
    const double firstCPU = median(cpu[0]), secondCPU = median(cpu[1]);
    state.counters[std::string(first.name) + "_ms"] = firstTime * 1e3;
    state.counters[std::string(second.name) + "_ms"] = secondTime * 1e3;
    state.counters["ratio"] = ratio;
    if (!lifetimes[0].empty() && !lifetimes[1].empty()) {
        state.counters[std::string(first.name) + "_to_exit_ms"] = median(lifetimes[0]) * 1e3;
        state.counters[std::string(second.name) + "_to_exit_ms"] = median(lifetimes[1]) * 1e3;
        state.counters["ratio_to_exit"] = median(lifetimes[0]) / median(lifetimes[1]);
    }
    state.counters["cpu_ratio"] = secondCPU > 0 ? firstCPU / secondCPU : 0;
    state.counters[std::string(first.name) + "_peak_MiB"] = peak[0];
    state.counters[std::string(second.name) + "_peak_MiB"] = peak[1];
    const double loadAfter = loadAverage();
    state.counters["load"] = std::max(loadBefore, loadAfter);
    char label[320];
    if (goal) {
        const double measured = goal->onMilliseconds ? firstTime * 1e3 : ratio;
        const bool timeMet = measured <= goal->bound;
        const bool memoryMet = !goal->peakMiB || peak[0] <= *goal->peakMiB;
        state.counters["goal"] = goal->bound;
        // scripts/bench reads the verdict from the words "NOT met" in the label.
        state.counters["goal_met"] = timeMet && memoryMet ? 1 : 0;
        const int length =
            std::snprintf(label, sizeof label, "%s/%s %.2f (%s %.2f ms), goal %s: %s", first.name, second.name, ratio,
                          first.name, firstTime * 1e3, goal->text, timeMet ? "met" : "NOT met");
        if (goal->peakMiB && length > 0 && std::size_t(length) < sizeof label)
            std::snprintf(label + length, sizeof label - std::size_t(length),
                          "; %s peak %.1f MiB, goal <= %.0f MiB: %s", first.name, peak[0], *goal->peakMiB,
                          memoryMet ? "met" : "NOT met");
    } else {
        std::snprintf(label, sizeof label, "%s/%s %.2f", first.name, second.name, ratio);
    }
    const std::size_t used = std::strlen(label);
    std::snprintf(label + used, sizeof label - used, "; median of %d alternated pairs, load %.2f-%.2f of %u cores",
                  pairs, loadBefore, loadAfter, std::thread::hardware_concurrency());
    state.SetLabel(label);
}

// The comparison of two in-process runs under the names "pelmar" and "anchor".
template <typename First, typename Second>
void alternateAndCompare(benchmark::State &state, First first, Second second, const char *failure,
                         std::optional<Goal> goal = std::nullopt)
{
    compareAlternately(state, Side{"pelmar", std::move(first)}, Side{"anchor", std::move(second)}, goal, failure);
}

} // namespace pelmar::bench
