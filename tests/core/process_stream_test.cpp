// ProcessStream against real children: chunks in order, failures, consumer stop and input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/process/process_runner.h"
#include "core/process/process_stream.h"
#include "tests/support/wait_until.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ProcessStream> shStream(const std::string &script, ProcessInput input = ProcessInput::none())
{
    auto stream = ProcessStream::start("/bin/sh", {"-c", script}, std::nullopt, input);
    EXPECT_TRUE(stream);
    return stream ? std::move(stream).value() : nullptr;
}

// Everything the stream delivers, then how it ended.
std::pair<std::string, Result<std::optional<std::string>, ProcessError>> drain(ProcessStream &stream)
{
    std::string all;
    for (;;) {
        auto chunk = stream.next();
        if (!chunk || !*chunk)
            return {all, chunk};
        all += **chunk;
    }
}

TEST(ProcessStream, DeliversChunksInOrderAndEndsCleanly)
{
    auto stream = shStream("echo one; sleep 0.1; echo two; sleep 0.1; echo three");
    ASSERT_TRUE(stream);
    auto first = stream->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "one\n");
    auto [rest, end] = drain(*stream);
    EXPECT_EQ(rest, "two\nthree\n");
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    auto after = stream->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

// The last bytes a child writes just before it ends arrive: the stream reads its output once more
// after it sees the end (it once took an empty pipe, then the end, as the whole output and lost
// a backup's tail under load). Many children at once, each ending right after its last write.
TEST(ProcessStream, TheLastBytesBeforeTheEndAreDelivered)
{
    // Each line to standard error wakes the reader between the lines of standard output.
    const std::string script =
        "i=0; while [ $i -lt 200 ]; do printf e >&2; printf o; i=$((i+1)); done; printf e >&2; printf end";
    const std::string expected = std::string(200, 'o') + "end";
    std::vector<std::thread> threads;
    std::atomic<int> lost{0};
    std::atomic<int> failed{0};
    for (int consumer = 0; consumer < 8; ++consumer)
        threads.emplace_back([&] {
            for (int run = 0; run < 25; ++run) {
                auto stream = ProcessStream::start("/bin/sh", {"-c", script}, std::nullopt, ProcessInput::none());
                if (!stream) {
                    ++failed;
                    continue;
                }
                auto [all, end] = drain(**stream);
                if (!end || *end)
                    ++failed;
                else if (all != expected)
                    ++lost;
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(lost.load(), 0) << "runs whose output lost its end";
}

TEST(ProcessStream, FailureCarriesStatusAndStandardError)
{
    auto stream = shStream("echo partial; echo parola >&2; exit 2");
    ASSERT_TRUE(stream);
    auto [all, end] = drain(*stream);
    EXPECT_EQ(all, "partial\n");
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().executable, "/bin/sh");
    EXPECT_EQ(end.error().output.status, 2);
    EXPECT_TRUE(end.error().output.stdoutBytes.empty());
    EXPECT_FALSE(end.error().output.wasSignalled);
    EXPECT_EQ(end.error().output.stderrBytes, "parola\n");
}

TEST(ProcessStream, ConsumerStopEndsWithoutErrorAndTerminatesTheChild)
{
    auto stream = shStream("echo begun; exec sleep 30");
    ASSERT_TRUE(stream);
    auto child = stream->process();
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stream->cancel();
    });
    auto [all, end] = drain(*stream);
    stopper.join();
    EXPECT_EQ(all, "begun\n");
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    auto status = child->waitFor(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->wasSignalled);
}

TEST(ProcessStream, TerminateEndsWithTheSignalledFailure)
{
    auto stream = shStream("exec sleep 30");
    ASSERT_TRUE(stream);
    stream->terminate();
    auto [all, end] = drain(*stream);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().output.status, 15);
}

TEST(ProcessStream, ReleasingTheStreamStopsTheChild)
{
    auto stream = shStream("exec sleep 30");
    ASSERT_TRUE(stream);
    auto child = stream->process();
    stream.reset();
    auto status = child->waitFor(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 15);
}

TEST(ProcessStream, InputCases)
{
    const std::string path = ::testing::TempDir() + "process_stream_input.bin";
    const std::string content(2500000, 'z');
    std::ofstream(path, std::ios::binary) << content;
    struct Case {
        ProcessInput input;
        std::string expected;
    };
    const Case cases[] = {
        {ProcessInput::none(), "0"},
        {ProcessInput::fromData("abc"), "3"},
        {ProcessInput::fromFile("head:", path), std::to_string(5 + content.size())},
        {ProcessInput::fromFile("head:", path + ".missing"), "5"},
    };
    for (const Case &c : cases) {
        auto stream = shStream("wc -c | tr -d ' \\n'", c.input);
        ASSERT_TRUE(stream);
        auto [all, end] = drain(*stream);
        EXPECT_TRUE(end);
        EXPECT_EQ(all, c.expected);
    }
}

TEST(ProcessStream, ChildOutlivesTheThreadThatStartedIt)
{
    // Children end with the program, not with the thread that happened to start them.
    const std::string mark = ::testing::TempDir() + "process_stream_outlives." + std::to_string(::getpid());
    const std::string ready = mark + ".ready";
    std::filesystem::remove(mark);
    std::filesystem::remove(ready);
    std::unique_ptr<ProcessStream> stream;
    pid_t starterTask = 0;
    std::thread starter([&] {
        starterTask = ::gettid();
        stream = shStream(": > '" + ready + "'; while [ ! -e '" + mark +
                          "' ]; do sleep 0.01; done; echo alive; exec sleep 30");
        // The thread ends only once the child runs its own script.
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(ready); })) << ready;
    });
    starter.join();
    ASSERT_TRUE(stream);
    // Once the thread's task is gone, whatever its end sends to its children has been sent; the
    // child answers only after that.
    const std::string task = "/proc/self/task/" + std::to_string(starterTask);
    EXPECT_TRUE(test::waitUntil([&] { return !std::filesystem::exists(task); })) << task;
    std::ofstream(mark) << "";
    auto answer = stream->next();
    std::filesystem::remove(mark);
    std::filesystem::remove(ready);
    ASSERT_TRUE(answer && *answer) << "the child ended with the thread";
    EXPECT_EQ(**answer, "alive\n");
    EXPECT_TRUE(stream->isRunning());
}

TEST(ProcessStream, MissingProgramFailsToStart)
{
    auto stream = ProcessStream::start("/nonexistent/program", {}, std::nullopt, ProcessInput::none());
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().isLaunchFailure());
}

// A child ended by a signal: the stream and the runner both say which signal, before what the
// child wrote; an exit code stays a code.
TEST(ProcessStream, AChildEndedByASignalIsNamedWithIt)
{
    struct Case {
        std::string script;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"printf out; echo partial >&2; kill -KILL $$", "sh è stato fermato dal segnale 9 (SIGKILL).\npartial"},
        {"kill -TERM $$", "sh è stato fermato dal segnale 15 (SIGTERM)."},
        {"exit 9", "sh è terminato con codice 9."},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.script);
        auto stream = shStream(test.script);
        ASSERT_TRUE(stream);
        auto [all, end] = drain(*stream);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().description(), test.description);
        auto run = ProcessRunner::run("/bin/sh", {"-c", test.script});
        ASSERT_TRUE(run);
        EXPECT_EQ((ProcessError{"/bin/sh", *run, 0}.description()), test.description);
    }
}

} // namespace
} // namespace pelmar
