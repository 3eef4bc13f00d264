// Where the test servers of scripts/test-services are: every address comes from a PELMAR_TEST_*
// variable. A test that needs a server and finds no variable fails; it never skips.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

namespace pelmar::test {

// The value of PELMAR_TEST_<name>; records a fatal-style failure (and returns "") when unset.
std::string env(const std::string &name);
int envPort(const std::string &name);

// True when the variable is set, for tests that want to say themselves what is missing.
bool hasEnv(const std::string &name);
// True when every one of the variables is set; otherwise records a failure that names the first
// one missing, for the set-up of a server that needs them all.
bool hasEveryEnv(std::initializer_list<const char *> names);

// The repository root, for fixture files.
std::string sourceDir();

// A name no other test run uses: the prefix, this process's id and a counter.
std::string uniqueName(const std::string &prefix);

// An environment variable set (none: unset) for as long as this lives, then put back.
class ScopedEnv {
public:
    ScopedEnv(const char *name, std::optional<std::string> value) : m_name(name)
    {
        if (const char *old = std::getenv(name))
            m_previous = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_previous)
            ::setenv(m_name, m_previous->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *m_name;
    std::optional<std::string> m_previous;
};

} // namespace pelmar::test

// Fails the current test and returns from it when the variable is missing.
#define PELMAR_REQUIRE_ENV(name)                                                                \
    do {                                                                                        \
        if (!::pelmar::test::hasEnv(name)) {                                                    \
            GTEST_FAIL() << "PELMAR_TEST_" name " is not set: run the tests through scripts/test " \
                            "(or scripts/test-services run -- ...)";                            \
        }                                                                                       \
    } while (0)
