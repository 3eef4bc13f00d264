// Scrolling a file pane of 100,000 rows (offscreen): the slowest frame of a scroll through the
// whole outline (set up as a pane sets it up), page by page, each frame painted at once, next to
// the same tree view over a plain list model of the same names (the toolkit's own floor). Goal:
// no frame over 16 ms.
#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QScrollBar>
#include <QTreeView>
#include <filesystem>
#include <fstream>

#include "app/files/file_outline_delegate.h"
#include "app/files/file_pane_item_model.h"
#include "app/files/file_pane_model.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "ssh/files/local_files.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
namespace fs = std::filesystem;

const int rowCount = int(bench::countFromEnvironment("PELMAR_BENCH_FILES_ENTRIES", 100000));

class PlainNames : public QAbstractListModel {
public:
    explicit PlainNames(std::vector<QString> names) : m_names(std::move(names)) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_names.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        return role == Qt::DisplayRole ? QVariant(m_names[std::size_t(index.row())]) : QVariant();
    }

private:
    std::vector<QString> m_names;
};

// The slowest frame, in seconds, of a scroll through the view a page at a time; `worstCPU`
// keeps the largest CPU time this thread spent on one frame (a frame's own work, whatever the
// scheduler did to it on a loaded machine).
double slowestFrame(QTreeView &view, double &worstCPU)
{
    QScrollBar *bar = view.verticalScrollBar();
    bar->setValue(0);
    double worst = 0;
    for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
        const auto start = std::chrono::steady_clock::now();
        const double startCPU = bench::threadCPUSeconds();
        bar->setValue(value);
        view.viewport()->repaint();
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        worstCPU = std::max(worstCPU, bench::threadCPUSeconds() - startCPU);
    }
    return worst;
}

void scrollLargePane(benchmark::State &state)
{
    bench::offscreenApplication();
    const fs::path folder = fs::temp_directory_path() / ("pelmar-bench-scroll-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::vector<QString> names;
    for (int i = 0; i < rowCount; ++i) {
        const std::string name = "file-" + std::to_string(i) + ".txt";
        std::ofstream(folder / name) << "x";
        names.push_back(QString::fromStdString(name));
    }
    FilePaneModel pane(FileSide::local, std::make_shared<LocalFiles>(), false);
    bench::awaitDone([&](auto done) {
        QObject::connect(&pane, &FilePaneModel::changed, [&pane, folder, done] {
            if (!pane.isLoading() && pane.path() == folder.string())
                done();
        });
        pane.navigate(folder.string(), true);
    });
    FilePaneItemModel items(pane, "");
    QTreeView paneView;
    paneView.setModel(&items);
    configureFileOutline(paneView);
    paneView.resize(900, 700);
    paneView.show();
    PlainNames plain(names);
    QTreeView plainView;
    plainView.setUniformRowHeights(true);
    plainView.setModel(&plain);
    plainView.resize(900, 700);
    plainView.show();
    QCoreApplication::processEvents();
    double paneCPU = 0, plainCPU = 0;
    bench::alternateAndCompare(
        state, [&] { return slowestFrame(paneView, paneCPU); }, [&] { return slowestFrame(plainView, plainCPU); },
        "scroll failed", bench::Goal{16, "no frame over 16 ms", true});
    state.counters["pelmar_worst_cpu_ms"] = paneCPU * 1e3;
    state.counters["anchor_worst_cpu_ms"] = plainCPU * 1e3;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

BENCHMARK(scrollLargePane)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
