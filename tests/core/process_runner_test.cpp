// ProcessRunner against real children started through /bin/sh scripts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process/process_runner.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

Result<ProcessOutput, ProcessError> sh(const std::string &script, ProcessRunOptions options = {})
{
    return ProcessRunner::run("/bin/sh", {"-c", script}, options);
}

TEST(ProcessRunner, ReturnsStatusAndBothOutputsWithoutFailing)
{
    auto output = sh("printf 'out'; printf 'err' >&2; exit 3");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status, 3);
    EXPECT_EQ(output->stdoutBytes, "out");
    EXPECT_EQ(output->stderrBytes, "err");
    EXPECT_FALSE(output->wasSignalled);

    auto thrown = ProcessRunner::runOrThrow("/bin/sh", {"-c", "printf 'out'; printf 'err' >&2; exit 3"});
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().executable, "/bin/sh");
    EXPECT_EQ(thrown.error().output, *output);
    EXPECT_EQ(thrown.error().description(), "err");
}

TEST(ProcessRunner, PassesArgumentsAsTheyAreWithoutAShell)
{
    const std::vector<std::string> arguments = {
        "-c",      "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "two words", "$(touch /tmp/never)", "", "-x",
        "'quoted'"};
    auto output = ProcessRunner::run("/bin/sh", arguments);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdoutBytes, "[two words][$(touch /tmp/never)][][-x]['quoted']");
}

TEST(ProcessRunner, TimeOutCountsWholeSecondsAndSendsSigterm)
{
    struct Case {
        double seconds;
        long long atLeastMs, atMostMs;
    };
    const Case cases[] = {{1.5, 900, 1800}, {0.4, 0, 600}};
    for (const Case &c : cases) {
        const auto begin = std::chrono::steady_clock::now();
        ProcessRunOptions options;
        options.timeout = std::chrono::duration<double>(c.seconds);
        auto output = ProcessRunner::run("/bin/sleep", {"30"}, options);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        ASSERT_TRUE(output) << c.seconds;
        EXPECT_EQ(output->status, 15) << c.seconds;
        EXPECT_TRUE(output->wasSignalled) << c.seconds;
        EXPECT_GE(elapsed.count(), c.atLeastMs) << c.seconds;
        EXPECT_LE(elapsed.count(), c.atMostMs) << c.seconds;
    }
}

TEST(ProcessRunner, ChildIgnoringSigtermIsKilledAfterTheGrace)
{
    ProcessRunOptions options;
    options.timeout = 1s;
    auto output = sh("trap '' TERM; while :; do sleep 0.1; done", options);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->wasSignalled);
    EXPECT_EQ(output->status, 9);
}

// True once the process is gone or a zombie (its parent killed, waiting for init to reap it).
bool endsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            return true;
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST(ProcessRunner, TimeOutAndCancelEndTheWholeProcessGroup)
{
    struct Case {
        const char *name;
        std::string script;
        bool cancel;
    };
    // The shell prints its descendant's pid; the descendant ignores SIGTERM (inherited) or not.
    const Case cases[] = {
        {"descendant ignoring SIGTERM, time-out", "trap '' TERM; sleep 30 & echo $!; wait", false},
        {"descendant ignoring SIGTERM, cancel", "trap '' TERM; sleep 30 & echo $!; wait", true},
        {"shell ends on SIGTERM, descendant ignores it",
         "(trap '' TERM; exec sleep 30) & echo $!; trap 'exit 0' TERM; wait", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRunOptions options;
        std::thread canceller;
        if (c.cancel) {
            options.cancel = std::make_shared<ProcessCancel>();
            canceller = std::thread([cancel = options.cancel] {
                std::this_thread::sleep_for(500ms);
                cancel->cancel();
            });
        } else {
            options.timeout = 1s;
        }
        const auto begin = std::chrono::steady_clock::now();
        auto output = sh(c.script, options);
        if (canceller.joinable())
            canceller.join();
        ASSERT_TRUE(output);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
        const pid_t descendant = static_cast<pid_t>(std::atoi(output->stdoutBytes.c_str()));
        ASSERT_GT(descendant, 1) << output->stdoutBytes;
        EXPECT_TRUE(endsWithin(descendant, 2s)) << "sleep " << descendant << " outlived the run";
        if (!endsWithin(descendant, 0ms))
            ::kill(descendant, SIGKILL);
    }
}

TEST(ProcessRunner, CancelFromAnotherThreadReturnsTheSignalledOutput)
{
    ProcessRunOptions options;
    options.cancel = std::make_shared<ProcessCancel>();
    std::thread canceller([cancel = options.cancel] {
        std::this_thread::sleep_for(200ms);
        cancel->cancel();
    });
    auto output = sh("echo begun; exec sleep 30", options);
    canceller.join();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status, 15);
    EXPECT_TRUE(output->wasSignalled);
    EXPECT_EQ(output->stdoutBytes, "begun\n");
}

std::string plainFile()
{
    const std::string path = ::testing::TempDir() + "process_runner_plain.txt";
    std::ofstream(path) << "not a program\n";
    ::chmod(path.c_str(), 0644);
    return path;
}

TEST(ProcessRunner, MissingOrNonExecutableProgramIsALaunchError)
{
    for (const std::string &path : {std::string("/nonexistent/program"), plainFile(), std::string("/tmp")}) {
        bool started = false;
        ProcessRunOptions options;
        options.started = [&](const auto &) { started = true; };
        auto output = ProcessRunner::run(path, {}, options);
        ASSERT_FALSE(output) << path;
        EXPECT_TRUE(output.error().isLaunchFailure()) << path;
        EXPECT_FALSE(started) << path;
        EXPECT_NE(output.error().description().find("Impossibile avviare"), std::string::npos);
    }
}

TEST(ProcessRunner, InputIsWrittenAndClosed)
{
    struct Case {
        std::optional<std::string> input;
        std::string expected;
    };
    const std::string large(3u << 20, 'x');
    const Case cases[] = {
        {std::nullopt, "0"},
        {std::string(), "0"},
        {std::string("a\nb\n"), "4"},
        {large, std::to_string(large.size())},
    };
    for (const Case &c : cases) {
        ProcessRunOptions options;
        options.input = c.input;
        auto output = sh("wc -c | tr -d ' \\n'", options);
        ASSERT_TRUE(output);
        EXPECT_EQ(output->stdoutBytes, c.expected);
    }
    // A child that never reads its input still ends normally, and the program survives the EPIPE.
    ProcessRunOptions options;
    options.input = large;
    auto output = sh("exit 0", options);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status, 0);
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock)
{
    auto output = sh("head -c 5000000 /dev/zero; head -c 3000000 /dev/zero >&2");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdoutBytes.size(), 5000000u);
    EXPECT_EQ(output->stderrBytes.size(), 3000000u);
}

TEST(ProcessRunner, OutputBeyondTheLimitStopsTheChild)
{
    ProcessRunOptions options;
    options.outputLimit = 1000;
    auto output = sh("yes", options);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->outputLimitReached);
    EXPECT_EQ(output->stdoutBytes.size(), 1000u);
    EXPECT_NE(output->status, 0);
}

// Standard output taken piece by piece as it comes: nothing of it is kept, far more than the
// limit passes through, standard error is still kept, and the taker's refusal ends a child that
// would write forever.
TEST(ProcessRunner, StandardOutputGoesToItsTakerAsItComes)
{
    ProcessRunOptions options;
    options.outputLimit = 1000;
    std::size_t taken = 0, pieces = 0;
    options.standardOutput = [&](std::string_view piece) {
        taken += piece.size();
        ++pieces;
        return true;
    };
    auto whole = sh("head -c 5000000 /dev/zero; echo oops >&2", options);
    ASSERT_TRUE(whole);
    EXPECT_EQ(taken, 5000000u);
    EXPECT_GT(pieces, 1u);
    EXPECT_TRUE(whole->stdoutBytes.empty());
    EXPECT_EQ(whole->stderrBytes, "oops\n");
    EXPECT_FALSE(whole->outputLimitReached);
    EXPECT_EQ(whole->status, 0);

    taken = 0;
    options.standardOutput = [&](std::string_view piece) {
        taken += piece.size();
        return taken < 10000000;
    };
    auto endless = sh("yes", options);
    ASSERT_TRUE(endless);
    EXPECT_GE(taken, 10000000u);
    EXPECT_NE(endless->status, 0);
}

TEST(ProcessRunner, ChildSeesNoDescriptorOfThisProgram)
{
    const int leaked = ::dup(1); // a descriptor without close-on-exec
    auto output = sh("ls /proc/self/fd");
    ::close(leaked);
    ASSERT_TRUE(output);
    // 0, 1, 2 and the one ls opens to read the folder.
    EXPECT_EQ(output->stdoutBytes, "0\n1\n2\n3\n");
}

TEST(ProcessRunner, ChildEnvironmentHasTheFixedPathAndLang)
{
    const char *path = std::getenv("PATH");
    const char *lang = std::getenv("LANG");
    const std::string savedPath = path ? path : "", savedLang = lang ? lang : "";
    ::setenv("PATH", "/home/someone/bin", 1);
    ::setenv("LANG", "it_IT.UTF-8", 1);
    auto env = ProcessRunner::environment({});
    EXPECT_EQ(env["PATH"], "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:"
                           "/Applications/Postgres.app/Contents/Versions/latest/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(env["LANG"], "it_IT.UTF-8");
    ::unsetenv("LANG");
    EXPECT_EQ(ProcessRunner::environment({})["LANG"], "en_US.UTF-8");
    auto extra = ProcessRunner::environment({{"PATH", "/x"}, {"LANG", "C"}, {"PELMAR_X", "1"}});
    EXPECT_EQ(extra["PATH"], "/x");
    EXPECT_EQ(extra["LANG"], "C");
    EXPECT_EQ(extra["PELMAR_X"], "1");

    auto output = sh("printf '%s|%s' \"$PATH\" \"$LANG\"");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdoutBytes, ProcessRunner::searchPath() + "|en_US.UTF-8");
    ::setenv("PATH", savedPath.c_str(), 1);
    if (lang)
        ::setenv("LANG", savedLang.c_str(), 1);
}

TEST(ProcessRunner, LocateFollowsTheSearchPathOrder)
{
    EXPECT_EQ(ProcessRunner::locate("sh"), "/usr/bin/sh");
    EXPECT_EQ(ProcessRunner::locate("/bin/sh"), "/bin/sh");
    EXPECT_EQ(ProcessRunner::locate(plainFile()), std::nullopt);
    EXPECT_EQ(ProcessRunner::locate("no-such-program-here"), std::nullopt);
    EXPECT_EQ(ProcessRunner::locate("bin"), std::nullopt); // /usr/bin exists but is a folder
}

TEST(ProcessOutput, TextsAndMessage)
{
    ProcessOutput output;
    output.stdoutBytes = "ok\n";
    output.stderrBytes = " \n\t\n";
    EXPECT_EQ(output.message(), "ok");
    output.stdoutBytes = std::string("a\xFF"
                                     "b\xE2\x82"
                                     "c\xC3\xA8",
                                     8);
    EXPECT_EQ(output.text(), "a\xEF\xBF\xBD"
                             "b\xEF\xBF\xBD"
                             "c\xC3\xA8");
    output.stderrBytes = "\xE2\x80\xA8 errore grave \xC2\xA0\n";
    EXPECT_EQ(output.message(), "errore grave");

    ProcessError error{"/usr/bin/ssh", {}, 0};
    error.output.status = 255;
    EXPECT_EQ(error.description(), "ssh è terminato con codice 255.");
    error.output.wasSignalled = true;
    EXPECT_EQ(error.description(), "ssh è terminato con codice 255.") << "no signal has that number";
    error.output.status = 9;
    EXPECT_EQ(error.description(), "ssh è stato fermato dal segnale 9 (SIGKILL).");
    error.output.status = 255;
    // A run its timeout ended says so, whatever the child wrote or its status.
    error.output.timedOut = true;
    error.output.stderrBytes = "Connection closed";
    EXPECT_EQ(error.description(), "ssh non ha risposto in tempo: l'operazione è stata interrotta.");

    // A flood is quoted by its head, cut before a character, never inside one.
    ProcessError flood{"/bin/sh", {}, 0};
    flood.output.status = 1;
    flood.output.stderrBytes = std::string(ProcessError::messageLimit - 1, 'x') + "Ã¨" + std::string(1 << 20, 'y');
    const std::string described = flood.description();
    EXPECT_EQ(described, std::string(ProcessError::messageLimit - 1, 'x') + "…");
    flood.output.stderrBytes = "breve";
    EXPECT_EQ(flood.description(), "breve");
}

TEST(ProcessRunner, ARunItsTimeoutEndsSaysSo)
{
    ProcessRunOptions options;
    options.timeout = std::chrono::seconds(1);
    const auto ended = ProcessRunner::run("/bin/sh", {"-c", "echo started >&2; exec sleep 30"}, options);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->timedOut);
    EXPECT_NE(ended->status, 0);
    const auto quick = ProcessRunner::run("/bin/sh", {"-c", "exit 3"}, options);
    ASSERT_TRUE(quick);
    EXPECT_FALSE(quick->timedOut);
    EXPECT_EQ((ProcessError{"/bin/sh", *quick, 0}.description()), "sh è terminato con codice 3.");
}

} // namespace
} // namespace pelmar
