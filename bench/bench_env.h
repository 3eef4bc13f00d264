// What the benchmarks share: the test-server variables of scripts/test-services, sizes taken from
// the environment, and the peak memory of the process.
#pragma once

#include <sys/resource.h>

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

} // namespace pelmar::bench
