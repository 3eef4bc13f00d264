/*
 * Looks the PELMAR_TEST_ variables up at each call and counts one set to the empty string as
 * missing. hasEnv just answers, while env and hasEveryEnv also record a non-fatal failure, so the
 * calling test runs on and has to check what it got back.
 */
#include "tests/support/test_env.h"

#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

namespace pelmar::test {

bool hasEnv(const std::string &name)
{
    const char *value = std::getenv(("PELMAR_TEST_" + name).c_str());
    return value != nullptr && *value != '\0';
}

bool hasEveryEnv(std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (!hasEnv(name)) {
            ADD_FAILURE() << "PELMAR_TEST_" << name << " is not set: run the tests through scripts/test";
            return false;
        }
    return true;
}

std::string env(const std::string &name)
{
    const char *value = std::getenv(("PELMAR_TEST_" + name).c_str());
    if (value == nullptr || *value == '\0') {
        ADD_FAILURE() << "PELMAR_TEST_" << name
                      << " is not set: run the tests through scripts/test (or scripts/test-services run -- ...)";
        return {};
    }
    return value;
}

int envPort(const std::string &name)
{
    const std::string value = env(name);
    // Text that is not a number also gives 0, as a missing variable does.
    return value.empty() ? 0 : std::atoi(value.c_str());
}

std::string sourceDir()
{
    const char *value = std::getenv("PELMAR_SOURCE_DIR");
    return value != nullptr ? value : PELMAR_SOURCE_DIR_FALLBACK;
}

std::string uniqueName(const std::string &prefix)
{
    // Raised before use and not synchronized: the first call in process 4242 with "shares" gives
    // shares_4242_1.
    static int counter = 0;
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

} // namespace pelmar::test
