// The local engine's CPU code, opened from the module of the best level this processor runs:
// found beside the program (never the working folder nor the sources), and a clear Italian error,
// not a crash, when no module opens.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/assistant/llama_runtime.h"
#include "core/assistant/local_model_runner.h"
#include "tests/support/tiny_model.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

fs::path program()
{
    return fs::read_symlink("/proc/self/exe");
}

TEST(LlamaCpuModule, TheRuntimeOpensTheBestLevelThisProcessorRuns)
{
    const auto &level = LlamaRuntime::cpuModule();
    ASSERT_TRUE(level) << errorMessage(level.error());
    EXPECT_TRUE(*level == "x64" || *level == "haswell" || *level == "skylakex") << *level;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") &&
        __builtin_cpu_supports("bmi2")) {
        EXPECT_NE(*level, "x64") << "a processor with AVX2 answers with its vector units";
    }
    if (!__builtin_cpu_supports("avx512f")) {
        EXPECT_NE(*level, "skylakex");
    }
}

TEST(LlamaCpuModule, ModulesAreLookedForBesideTheProgramOnly)
{
    for (const fs::path where : {"/opt/pelmar/bin/pelmar-desktop", "/work/build/tests/tests_assistant"}) {
        const auto folders = LlamaRuntime::cpuModuleFolders(where);
        ASSERT_FALSE(folders.empty());
        // The build tree's programs run one folder below it, the installed ones from its bin.
        EXPECT_EQ(folders.back(), where.parent_path().parent_path() / "lib/pelmar") << where;
        for (const auto &folder : folders) {
            EXPECT_TRUE(folder.is_absolute()) << folder;
            EXPECT_NE(folder, fs::current_path());
            EXPECT_EQ(folder.lexically_normal(), folder);
        }
    }
    // This program's own folders hold the module it answers with.
    const auto &level = LlamaRuntime::cpuModule();
    ASSERT_TRUE(level);
    bool found = false;
    for (const auto &folder : LlamaRuntime::cpuModuleFolders(program()))
        found = found || fs::is_regular_file(folder / ("libpelmar-llama-cpu-" + *level + ".so"));
    EXPECT_TRUE(found);
}

// Folders whose modules are missing, damaged or someone else's: each is a failure that says why,
// and the runtime already opened goes on answering.
TEST(LlamaCpuModule, NoModuleThatOpensIsAnItalianErrorNotACrash)
{
    const fs::path root = fs::temp_directory_path() / ("pelmar-cpu-modules-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto &opened = LlamaRuntime::cpuModule();
    ASSERT_TRUE(opened);
    fs::path real;
    for (const auto &folder : LlamaRuntime::cpuModuleFolders(program()))
        if (fs::is_regular_file(folder / ("libpelmar-llama-cpu-" + *opened + ".so")))
            real = folder / ("libpelmar-llama-cpu-" + *opened + ".so");
    ASSERT_FALSE(real.empty());
    std::string realBytes;
    {
        std::ifstream in(real, std::ios::binary);
        realBytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    Dl_info other{};
    ASSERT_NE(::dladdr(::dlsym(RTLD_DEFAULT, "cos"), &other), 0);
    std::string otherBytes;
    {
        std::ifstream in(other.dli_fname, std::ios::binary);
        otherBytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(otherBytes.empty());
    const struct {
        const char *name;
        std::optional<std::string> content; // absent: no module at all
        const char *reason;
    } cases[] = {
        {"no modules", std::nullopt, "Mancano i suoi moduli"},
        {"empty files", std::string(), "non si apre"},
        {"text", std::string("#!/bin/sh\necho not a library\n"), "non si apre"},
        {"cut short", realBytes.substr(0, 4096), "è incompleto"},
        {"cut in its last part", realBytes.substr(0, realBytes.size() - 100), "è incompleto"},
        {"cut in its code", realBytes.substr(0, realBytes.size() / 2), "è incompleto"},
        {"another library", otherBytes, "non è un modulo del motore locale"},
    };
    for (const auto &c : cases) {
        const fs::path folder = root / c.name;
        fs::create_directories(folder);
        if (c.content)
            for (const char *level : {"x64", "haswell", "skylakex"})
                std::ofstream(folder / ("libpelmar-llama-cpu-" + std::string(level) + ".so"), std::ios::binary) << *c.content;
        const auto result = LlamaRuntime::openCpuModule({folder, root / "missing"});
        ASSERT_FALSE(result) << c.name;
        const std::string text = errorMessage(result.error());
        EXPECT_NE(text.find("Il motore locale non parte"), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_FALSE(LlamaRuntime::openCpuModule({}));
    // A folder whose name reorders or rings: written out in the text, never as itself.
    const fs::path odd = root / "cartella\u202Eexe.so\a";
    fs::create_directories(odd);
    std::ofstream(odd / "libpelmar-llama-cpu-x64.so", std::ios::binary) << "x";
    for (const auto &folders : {std::vector<fs::path>{odd / "missing"}, std::vector<fs::path>{odd}}) {
        const auto result = LlamaRuntime::openCpuModule(folders);
        ASSERT_FALSE(result);
        const std::string text = errorMessage(result.error());
        EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
        EXPECT_EQ(text.find('\a'), std::string::npos) << text;
        EXPECT_NE(text.find("<U+202E>"), std::string::npos) << text;
    }
    fs::remove_all(root);
    EXPECT_TRUE(LlamaRuntime::cpuModule());
}

// The road of a program installed without its modules: this test program, copied alone into a
// folder, asked for an answer of the local engine. The model does not load, the assistant's chat
// fails with the runtime's Italian text, and the program goes on to its end.
TEST(LlamaCpuModule, AProgramWithoutItsModulesAnswersWithAnItalianErrorAndGoesOn)
{
    if (std::getenv("PELMAR_TEST_ALONE_WITHOUT_MODULES")) {
        const fs::path model = fs::temp_directory_path() / ("pelmar-alone-" + std::to_string(::getpid()) + ".gguf");
        ASSERT_TRUE(test::writeTinyModel(model));
        EXPECT_FALSE(LlamaRuntime::cpuModule());
        auto loaded = LlamaRuntime::load(model);
        ASSERT_FALSE(loaded);
        EXPECT_NE(errorMessage(loaded.error()).find("Il motore locale non parte"), std::string::npos);
        LocalModelRunner runner;
        LocalModelChat chat(runner, "tiny", model, "Sei un assistente.");
        std::atomic<bool> cancel{false};
        bool answered = false;
        auto result = chat.streamResponse("ciao", [&](const std::string &) { answered = true; }, cancel);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, AssistantError::Kind::failed);
        const std::string text = errorMessage(result.error().text());
        EXPECT_NE(text.find("Il motore locale non parte"), std::string::npos) << text;
        EXPECT_NE(text.find("Mancano i suoi moduli"), std::string::npos) << text;
        EXPECT_FALSE(answered);
        fs::remove(model);
        return;
    }
    const fs::path root = fs::temp_directory_path() / ("pelmar-alone-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    const fs::path copy = root / "bin" / program().filename();
    fs::copy_file(program(), copy);
    const fs::path output = root / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string filter = "--gtest_filter=LlamaCpuModule.AProgramWithoutItsModulesAnswersWithAnItalianErrorAndGoesOn";
    std::string name = copy.string();
    char *argv[] = {name.data(), filter.data(), nullptr};
    std::vector<std::string> environment{"PELMAR_TEST_ALONE_WITHOUT_MODULES=1"};
    for (char **at = environ; *at; ++at)
        environment.emplace_back(*at);
    std::vector<char *> envp;
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, name.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A generous bound, only so that a hung child cannot hang the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string said;
    {
        std::ifstream in(output);
        said.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
    fs::remove_all(root);
}

} // namespace
} // namespace pelmar
