// The end of a program started to measure its start: the moment its first window was painted,
// written on its output as "shown " and CLOCK_MONOTONIC in nanoseconds, then the end at once.
// The start-up benchmark measures to that mark, leaving the process's end out.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pelmar::app {

[[noreturn]] inline void markShownAndExit()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("shown %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace pelmar::app
