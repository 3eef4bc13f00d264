// Cold start of the desktop program, as a whole process, under a real X server (an Xvfb of its
// own): to its first mapped library window with a library of 1,000 connections, in alternation
// with a minimal Qt window of 1,000 items (its anchor), and the first road, the sample database
// handed to the program and open in its window. The program ends itself once the first exposed
// window of the class PELMAR_EXIT_WHEN_SHOWN names (its library window, its database window) is
// painted, marking that moment on its output, as the anchor does: the times are to that mark, and
// the whole runs, the processes' ends included, are reported beside them; a run without the mark
// fails. Needs Xvfb and the pelmar-desktop of the same build; the sample database is
// build/sample.db of scripts/run, made here from data/sample.sql when it is missing.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_env.h"
#include "core/library/library_store.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

namespace fs = std::filesystem;
using pelmar::bench::ChildRun;
using pelmar::bench::compareAlternately;
using pelmar::bench::Goal;
using pelmar::bench::runProgram;
using pelmar::bench::Side;

constexpr int connections = 1000;

// An X server for the whole run, on a display it picks itself; stopped at exit.
class XServer {
public:
    static XServer &shared()
    {
        static XServer server;
        return server;
    }
    const std::string &display() const { return m_display; }
    ~XServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    XServer()
    {
        int channel[2];
        if (::pipe(channel) != 0)
            std::exit(2);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(channel[0]);
            ::dup2(channel[1], 3);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                    "-auth", "/dev/null", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(channel[1]);
        char number[16] = {};
        const ssize_t n = ::read(channel[0], number, sizeof number - 1);
        ::close(channel[0]);
        if (n <= 0) {
            std::fprintf(stderr, "cannot start Xvfb (apt-get install xvfb)\n");
            std::exit(2);
        }
        m_display = ":" + std::string(number, std::strcspn(number, "\n"));
    }

    pid_t m_pid = -1;
    std::string m_display;
};

// A home of its own per kind of run: a library of 1,000 connections, or none.
fs::path makeHome(const std::string &name, int savedConnections)
{
    const fs::path home = fs::temp_directory_path() / ("pelmar-bench-start-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(home);
    pelmar::LibraryStore library(home / "data/library.json",
                                 pelmar::Keychain(std::make_shared<pelmar::InMemorySecretStore>()),
                                 home / "data/Icons");
    library.batch([&] {
        for (int i = 0; i < savedConnections; ++i) {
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

// This process's environment for a program on the X server, with its own home and runtime folder,
// ending at the first exposed window of the widget class `awaited` ("1": any window).
std::vector<std::string> environmentFor(const fs::path &home, const std::string &awaited)
{
    std::vector<std::string> variables = {"PELMAR_HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "QT_QPA_PLATFORM=xcb", "DISPLAY=" + XServer::shared().display(),
                                          "PELMAR_EXIT_WHEN_SHOWN=" + awaited};
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!text.starts_with("PELMAR_") && !text.starts_with("XDG_RUNTIME_DIR=") &&
            !text.starts_with("QT_QPA_PLATFORM=") && !text.starts_with("DISPLAY="))
            variables.push_back(text);
    }
    return variables;
}

std::string besideThisProgram(const char *name)
{
    return (fs::canonical("/proc/self/exe").parent_path() / name).string();
}

// build/sample.db as scripts/run makes it, or a copy made here from data/sample.sql.
std::string sampleDatabase(const fs::path &home)
{
    const fs::path made = fs::path(PELMAR_DESKTOP_BINARY).parent_path().parent_path() / "sample.db";
    if (fs::exists(made))
        return made.string();
    const fs::path copy = home / "sample.db";
    std::ifstream script(PELMAR_SOURCE_DIR "/data/sample.sql");
    std::stringstream text;
    text << script.rdbuf();
    sqlite3 *db = nullptr;
    sqlite3_open(copy.c_str(), &db);
    const bool filled = sqlite3_exec(db, text.str().c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    if (!filled) {
        std::fprintf(stderr, "cannot make the sample database\n");
        std::exit(2);
    }
    return copy.string();
}

// A run counts only when the program marked the window it was waiting for: one that ended
// without the mark (another way out, a crash after the output) is a failure, not a fast start.
ChildRun runChecked(const std::vector<std::string> &command, const std::vector<std::string> &environment)
{
    ChildRun run = runProgram(command, environment);
    if (!run.ok())
        std::fprintf(stderr, "%s ended with status %d before showing its window\n", command[0].c_str(), run.status);
    else if (!run.markedSeconds) {
        std::fprintf(stderr, "%s ended without marking its window as shown\n", command[0].c_str());
        run.status = -1;
    }
    return run;
}

// To the library window of 1,000 connections, beside the minimal window of 1,000 items.
void DesktopColdStart(benchmark::State &state)
{
    const fs::path home = makeHome("library", connections);
    // The library window itself: under load another window (a notice, the tray's) may be exposed
    // first, and the run would end on it.
    const std::vector<std::string> environment = environmentFor(home, "pelmar::app::LibraryWindow");
    const std::vector<std::string> desktop = {PELMAR_DESKTOP_BINARY};
    const std::vector<std::string> minimal = {besideThisProgram("bench_minimal_qt_window"),
                                              std::to_string(connections)};
    compareAlternately(state, Side{"pelmar", [&] { return runChecked(desktop, environment); }},
                       Side{"qt_window", [&] { return runChecked(minimal, environment); }},
                       Goal{1.3, "within 1.3x of a minimal Qt window"}, "a program did not show its window");
    fs::remove_all(home);
}
// Forty alternated pairs: a single start varies by as much as the difference measured.
BENCHMARK(DesktopColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

// The first road: the sample database handed to the program, shown in its window.
void DesktopFirstRoad(benchmark::State &state)
{
    const fs::path home = makeHome("sample", 0);
    const std::vector<std::string> environment = environmentFor(home, "pelmar::app::WorkspaceWindow");
    const std::vector<std::string> desktop = {PELMAR_DESKTOP_BINARY, sampleDatabase(home)};
    const std::vector<std::string> minimal = {besideThisProgram("bench_minimal_qt_window"), "10"};
    compareAlternately(state, Side{"pelmar", [&] { return runChecked(desktop, environment); }},
                       Side{"qt_window", [&] { return runChecked(minimal, environment); }},
                       Goal{500, "under 500 ms", true}, "a program did not show its window");
    fs::remove_all(home);
}
BENCHMARK(DesktopFirstRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

} // namespace
