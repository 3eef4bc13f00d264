// Cold start of the desktop program, as a whole process, to its first shown library window, with
// a library of 1,000 connections (offscreen platform; the program ends itself at the first
// exposed window when PELMAR_EXIT_WHEN_SHOWN is 1).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/library/library_store.h"
#include "core/secrets/in_memory_secret_store.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

fs::path makeHome()
{
    const fs::path home = fs::temp_directory_path() / ("pelmar-bench-start-" + std::to_string(::getpid()));
    fs::remove_all(home);
    pelmar::LibraryStore library(home / "data/library.json",
                                 pelmar::Keychain(std::make_shared<pelmar::InMemorySecretStore>()),
                                 home / "data/Icons");
    library.batch([&] {
        for (int i = 0; i < 1000; ++i) {
            pelmar::ConnectionProfile profile;
            profile.id = pelmar::Uuid::random();
            profile.name = "Database " + std::to_string(i);
            profile.engine = i % 3 == 0 ? pelmar::DatabaseEngine::postgresql
                                        : (i % 3 == 1 ? pelmar::DatabaseEngine::mysql : pelmar::DatabaseEngine::sqlite);
            profile.host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            library.saveConnection(profile);
        }
    });
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    return home;
}

void DesktopColdStart(benchmark::State &state)
{
    const fs::path home = makeHome();
    std::vector<std::string> variables = {"PELMAR_HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "QT_QPA_PLATFORM=offscreen", "PELMAR_EXIT_WHEN_SHOWN=1"};
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!text.starts_with("PELMAR_") && !text.starts_with("XDG_RUNTIME_DIR=") &&
            !text.starts_with("QT_QPA_PLATFORM="))
            variables.push_back(text);
    }
    std::vector<char *> envp;
    for (auto &v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = PELMAR_DESKTOP_BINARY;
    char *argv[] = {program.data(), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("cannot start pelmar-desktop");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("pelmar-desktop did not show its window");
            break;
        }
    }
    fs::remove_all(home);
}
BENCHMARK(DesktopColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace
