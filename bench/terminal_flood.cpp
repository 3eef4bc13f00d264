// A flood of output in a terminal tab: `cat` of a 50 MB text file (PELMAR_BENCH_TERMINAL_MB) in
// the terminal widget, offscreen, from start to the last byte on the screen, with the longest time
// the event loop went without turning (a 1 ms timer's longest gap); in alternation with its
// anchor, `script` running the same `cat` in a pty of its own and copying the same output out.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "app/terminal/terminal_view.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "core/process/process_runner.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// Lines of varied length and a few colours, as build logs and query output look.
bool writeFlood(const std::string &path, std::int64_t bytes)
{
    std::ofstream file(path, std::ios::binary);
    std::int64_t written = 0;
    for (std::int64_t line = 0; written < bytes; ++line) {
        std::string text = "riga " + std::to_string(line) + " ";
        if (line % 7 == 0)
            text += "\x1b[32mok\x1b[0m ";
        text += std::string(std::size_t(20 + line % 60), char('a' + line % 26));
        text += "\n";
        file << text;
        written += std::int64_t(text.size());
    }
    return bool(file);
}

void BM_TerminalCatFlood(benchmark::State &state)
{
    bench::offscreenApplication();
    QTemporaryDir folder;
    const std::string path = folder.filePath(QStringLiteral("flood.txt")).toStdString();
    const std::int64_t megabytes = bench::countFromEnvironment("PELMAR_BENCH_TERMINAL_MB", 50);
    if (!writeFlood(path, megabytes << 20)) {
        state.SkipWithError("the file could not be written");
        return;
    }
    double longestStall = 0;
    const auto tab = [&]() -> double {
        TerminalView view;
        view.resize(860, 520);
        view.show();
        QElapsedTimer clock;
        bool finished = false;
        QObject::connect(&view, &TerminalView::finished, [&] { finished = true; });
        QElapsedTimer sinceTick;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestStall = std::max(longestStall, double(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        clock.start();
        sinceTick.start();
        ticker.start();
        view.start({"/bin/cat", {path}, ProcessRunner::environment({})});
        while (!finished)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        ticker.stop();
        return view.session().process().exitStatus() == 0 ? seconds : -1;
    };
    const auto script = [&] {
        return bench::runProgram({"/usr/bin/script", "-q", "-e", "-c", "cat " + path, "/dev/null"});
    };
    bench::compareAlternately(state, bench::Side{"tab", tab}, bench::Side{"script", script}, std::nullopt,
                              "cat did not finish");
    state.counters["longest_stall_ms"] = longestStall;
    state.counters["MB"] = double(megabytes);
    char label[160];
    std::snprintf(label, sizeof label, "tab/script %.2f, longest GUI stall %.1f ms, goal 50 ms: %s",
                  double(state.counters["ratio"]), longestStall, longestStall <= 50 ? "met" : "NOT met");
    state.SetLabel(label);
}
BENCHMARK(BM_TerminalCatFlood)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
