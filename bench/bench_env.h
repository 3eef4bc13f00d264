// What the benchmarks share: the test-server variables of scripts/test-services, sizes taken from
// the environment, the peak memory of the process, and two runs compared in alternation.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Runs `first` and `second` once each per iteration, in alternating order so that neither always
// finds the memory the other just freed, and reports the time ratio first / second (below 1 is
// faster) and the ratio of this process's CPU each spent. A run that answers false ends the
// benchmark with `failure`.
template <typename First, typename Second>
void alternateAndCompare(benchmark::State &state, First first, Second second, const char *failure)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration times[2]{};
    std::int64_t cpu[2]{};
    bool firstLeads = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const int side = firstLeads == (turn == 0) ? 0 : 1;
            const auto start = Clock::now();
            const std::int64_t startCPU = processCPUNanoseconds();
            if (!(side == 0 ? first() : second())) {
                state.SkipWithError(failure);
                return;
            }
            times[side] += Clock::now() - start;
            cpu[side] += processCPUNanoseconds() - startCPU;
        }
        firstLeads = !firstLeads;
    }
    state.counters["ratio"] = double(times[0].count()) / double(times[1].count());
    state.counters["cpu_ratio"] = double(cpu[0]) / double(cpu[1]);
}

} // namespace pelmar::bench
