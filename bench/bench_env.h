// The test-server variables of scripts/test-services, for benchmarks that need a server.
#pragma once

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

} // namespace pelmar::bench
