// OpenSSL opened at its first call: once for every thread asking at the same moment, and a missing
// library or function told in Italian instead of a crash.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/openssl_library.h"

namespace pelmar {
namespace {

bool isLoaded(const char *soname)
{
    return ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// Runs in a fresh process: nothing has called OpenSSL there yet. Exits 0 when every check holds.
[[noreturn]] void firstCallsFromManyThreads()
{
    if (isLoaded("libcrypto.so.3") || isLoaded("libssl.so.3")) {
        std::fputs("OpenSSL already loaded before its first call\n", stderr);
        std::exit(1);
    }
    constexpr int threadCount = 32;
    std::latch ready(threadCount);
    std::vector<std::string> drawn(threadCount);
    std::vector<const OpenSslLibrary *> seen(threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            drawn[i] = secureRandomBytes(32).valueOr(std::string());
            seen[i] = openSsl().valueOr(nullptr);
        });
    for (auto &thread : threads)
        thread.join();
    const std::set<std::string> distinct(drawn.begin(), drawn.end());
    const std::set<const OpenSslLibrary *> libraries(seen.begin(), seen.end());
    if (distinct.size() != threadCount || distinct.begin()->size() != 32) {
        std::fputs("the threads did not each get 32 fresh random bytes\n", stderr);
        std::exit(1);
    }
    if (libraries.size() != 1 || *libraries.begin() == nullptr) {
        std::fputs("the threads did not share one opened library\n", stderr);
        std::exit(1);
    }
    if (!isLoaded("libcrypto.so.3") || !isLoaded("libssl.so.3")) {
        std::fputs("OpenSSL not loaded after its first call\n", stderr);
        std::exit(1);
    }
    std::exit(0);
}

TEST(OpenSslLibrary, OpensAtTheFirstCallOnceForManyThreads)
{
    // A re-run of this test alone in a new process, so that no earlier test has opened OpenSSL.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(firstCallsFromManyThreads(), testing::ExitedWithCode(0), "");
}

// Runs in a fresh process: threads still hashing (a cancel's login on its own connection) while
// the program ends. Exits 0 when the end is clean.
[[noreturn]] void exitWhileThreadsHash()
{
    const OpenSslLibrary *openssl = openSsl().valueOr(nullptr);
    if (openssl == nullptr)
        std::exit(1);
    std::latch started(4);
    for (int i = 0; i < 4; ++i)
        std::thread([openssl, &started] {
            started.count_down();
            unsigned char digest[64];
            unsigned int size = 0;
            const char text[] = "scramble";
            for (;;)
                (void)openssl->EVP_Digest(text, sizeof text, digest, &size, openssl->EVP_sha1(), nullptr);
        }).detach();
    started.wait();
    std::exit(0);
}

TEST(OpenSslLibrary, TheProgramEndsCleanlyWhileOtherThreadsStillUseIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 10; ++round)
        EXPECT_EXIT(exitWhileThreadsHash(), testing::ExitedWithCode(0), "") << "round " << round;
}

TEST(OpenSslLibrary, MissingLibraryOrFunctionIsAnItalianError)
{
    struct Case {
        const char *crypto;
        const char *ssl;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"libcrypto-assente.so.3", "libssl.so.3",
         "OpenSSL non disponibile: manca la libreria di sistema libcrypto-assente.so.3: installa il pacchetto "
         "libssl3."},
        {"libcrypto.so.3", "libssl-assente.so.3",
         "OpenSSL non disponibile: manca la libreria di sistema libssl-assente.so.3: installa il pacchetto libssl3."},
        // A library that opens but is not OpenSSL: its first missing function is named.
        {"libc.so.6", "libssl.so.3",
         "OpenSSL non disponibile: la libreria di sistema libc.so.6 non ha la funzione ERR_get_error: aggiorna il "
         "pacchetto libssl3."},
    };
    for (const Case &c : cases) {
        const OpenSslLoader loader(c.crypto, c.ssl);
        const auto functions = loader.functions();
        ASSERT_FALSE(functions) << c.crypto << " " << c.ssl;
        EXPECT_EQ(functions.error(), c.error);
    }
    const OpenSslLoader present("libcrypto.so.3", "libssl.so.3");
    ASSERT_TRUE(present.functions());
    unsigned char byte = 0;
    EXPECT_EQ((*present.functions())->RAND_bytes(&byte, 1), 1);
}

} // namespace
} // namespace pelmar
