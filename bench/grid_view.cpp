// The result grid's speed, each in alternation with its anchor: a 10,000 x 20 result and a 100 x
// 5,000 one shown (model, table model, first offscreen paint) beside a plain QTableView over a bare
// table model of the same cells; a 1,000,000-row provider scrolled to the end and back frame by
// frame (the slowest frame of each pass) beside the plain QTableView over a bare model answering
// the same formula, and the same two turned by a wheel, three rows a frame, where most of a frame's
// cells were in the one before; a sort of 100,000 rows beside std::stable_sort of the cells' bytes
// (each order checked after it is timed); and a TSV copy of 100,000 rows beside the cells' bytes
// joined by tabs. PELMAR_BENCH_ROWS sets the scrolled rows; the others scale from it (a tenth, a
// hundredth).
#include <benchmark/benchmark.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QPixmap>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <numeric>
#include <random>

#include "app/grid/data_grid_view.h"
#include "app/grid/result_grid_model.h"
#include "app/grid/row_copies.h"
#include "app/kit/app_style.h"
#include "bench/bench_env.h"
#include "bench/bench_order.h"
#include "bench/bench_qt.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

QueryResult makeResult(int rows, int columns)
{
    std::mt19937 random(7);
    QueryResult result;
    for (int c = 0; c < columns; ++c)
        result.columns.push_back({"col" + std::to_string(c), c % 4 == 0 ? "int8" : "text", c % 4 == 0, {}, {}});
    std::vector<DBValue> cells(static_cast<std::size_t>(columns), DBValue());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            switch (c % 4) {
            case 0: cells[std::size_t(c)] = DBValue::number(std::to_string(random() % 1000000)); break;
            case 1: cells[std::size_t(c)] = DBValue::text("name " + std::to_string(random() % 100000)); break;
            case 2:
                cells[std::size_t(c)] = random() % 8 ? DBValue::temporal("2024-05-17 10:11:12") : DBValue::null();
                break;
            default: cells[std::size_t(c)] = DBValue::text(std::string(20 + random() % 200, 'x')); break;
            }
        }
        result.rows.push_back(cells);
    }
    return result;
}

const int scrolledRows = static_cast<int>(bench::benchRows(1'000'000));
const int shownRows = std::max(1, scrolledRows / 100);
const int sortedRows = std::max(1, scrolledRows / 10);

// The anchor's model: the cells' text as the display role, nothing else.
class BareCells : public QAbstractTableModel {
public:
    explicit BareCells(const QueryResult &result) : m_result(result) {}
    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_result.rows.size());
    }
    int columnCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : int(m_result.columns.size());
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole)
            return {};
        const DBValue &cell = m_result.rows[std::size_t(index.row())][std::size_t(index.column())];
        if (cell.isNull())
            return QStringLiteral("NULL");
        const std::string_view text = cell.payload();
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }

private:
    const QueryResult &m_result;
};

// Whether a grabbed frame holds more than one colour: something was drawn.
bool drewSomething(const QPixmap &frame)
{
    const QImage image = frame.toImage();
    if (image.isNull())
        return false;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            if (image.pixel(x, y) != first)
                return true;
    return false;
}

// The grid and the plain QTableView shown over `source`, in alternation.
void compareShown(benchmark::State &state, const QueryResult &source)
{
    const int rows = int(source.rows.size());
    bench::compareAlternately(
        state,
        bench::Side{"grid",
                    [&] {
                        QueryResult copy = source;
                        QElapsedTimer clock;
                        clock.start();
                        ResultGridModel model(std::move(copy));
                        DataGridView grid;
                        grid.setProvider(&model, &model);
                        grid.resize(1200, 800);
                        const QPixmap frame = grid.grab();
                        const double seconds = double(clock.nsecsElapsed()) / 1e9;
                        return model.rowCount() == rows && drewSomething(frame) ? seconds : -1.0;
                    }},
        bench::Side{"qtableview",
                    [&] {
                        QElapsedTimer clock;
                        clock.start();
                        BareCells model(source);
                        QTableView view;
                        view.setModel(&model);
                        view.resize(1200, 800);
                        const QPixmap frame = view.grab();
                        const double seconds = double(clock.nsecsElapsed()) / 1e9;
                        return model.rowCount() == rows && drewSomething(frame) ? seconds : -1.0;
                    }},
        std::nullopt, "the grid showed nothing");
}

void BM_GridShow(benchmark::State &state)
{
    bench::offscreenApplication();
    compareShown(state, makeResult(shownRows, 20));
}
BENCHMARK(BM_GridShow)->Unit(benchmark::kMillisecond);

// A result of 5,000 columns and a hundred rows: every column is sized from its title and sampled
// values, which must stay linear in the columns (one frame's budget, as the plain view takes).
void BM_GridShow5000Columns(benchmark::State &state)
{
    bench::offscreenApplication();
    compareShown(state, makeResult(100, 5000));
}
BENCHMARK(BM_GridShow5000Columns)->Unit(benchmark::kMillisecond);

// A provider of many rows that answers from a formula, without holding them.
class MillionRows : public GridDataProvider {
public:
    MillionRows()
    {
        for (int c = 0; c < 12; ++c)
            m_columns.push_back({"c" + std::to_string(c), "text", c == 0, {}, {}});
    }
    const std::vector<ResultColumn> &columns() const override { return m_columns; }
    int rowCount() const override { return scrolledRows; }
    std::int64_t gridRevision() const override { return 0; }
    DBValue value(int row, int column) const override
    {
        return column == 0 ? DBValue::number(std::to_string(row))
                           : DBValue::text("riga " + std::to_string(row * 13 + column));
    }
    std::optional<GridSort> gridSort() const override { return std::nullopt; }
    void setGridSort(const GridSort &) override {}

private:
    std::vector<ResultColumn> m_columns;
};

// The anchor of the scroll: the same formula behind a bare table model.
class FormulaCells : public QAbstractTableModel {
public:
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : scrolledRows; }
    int columnCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : 12; }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole)
            return {};
        const int row = index.row(), column = index.column();
        return column == 0 ? QString::number(row) : QStringLiteral("riga ") + QString::number(row * 13 + column);
    }
};

// One pass to the end and back in 200 steps a way, each frame drawn; answers the slowest
// frame's seconds, or -1 when the view did not reach the end or drew nothing there.
double slowestFrameOfAPass(QTableView &view, QPixmap &frame)
{
    QScrollBar *bar = view.verticalScrollBar();
    const int steps = 200;
    double slowest = 0;
    bool reachedEnd = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i <= steps; ++i) {
            const int to = pass == 0 ? bar->maximum() / steps * i : bar->maximum() / steps * (steps - i);
            QElapsedTimer clock;
            clock.start();
            bar->setValue(i == steps && pass == 0 ? bar->maximum() : to);
            view.render(&frame);
            slowest = std::max(slowest, double(clock.nsecsElapsed()) / 1e9);
            if (pass == 0 && i == steps)
                reachedEnd = bar->value() == bar->maximum() && bar->maximum() > 0 && drewSomething(frame) &&
                             view.rowAt(view.viewport()->height() - 2) >= scrolledRows - 60;
        }
    }
    return reachedEnd ? slowest : -1.0;
}

// A wheel's scroll: three rows a frame for 300 frames down and back, each frame drawn; answers the
// slowest frame's seconds, or -1 when the view did not move as far or drew nothing. Most rows of a
// frame were on screen in the frame before it.
double slowestFrameOfAWheelPass(QTableView &view, QPixmap &frame)
{
    QScrollBar *bar = view.verticalScrollBar();
    const int step = 3 * view.verticalHeader()->defaultSectionSize();
    const int steps = 300;
    double slowest = 0;
    bool moved = false;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i <= steps; ++i) {
            QElapsedTimer clock;
            clock.start();
            bar->setValue(step * (pass == 0 ? i : steps - i));
            view.render(&frame);
            slowest = std::max(slowest, double(clock.nsecsElapsed()) / 1e9);
            if (pass == 0 && i == steps)
                moved = bar->value() == step * steps && drewSomething(frame);
        }
    }
    return moved ? slowest : -1.0;
}

// The grid over the million rows beside the plain view over the same formula, each drawn once,
// both in the program's style as the program shows them, compared by `pass` alternately: the
// medians are of each pass's slowest frame.
void compareScrolls(benchmark::State &state, double (*pass)(QTableView &, QPixmap &), std::optional<bench::Goal> goal,
                    const char *failure)
{
    bench::offscreenApplication();
    if (!dynamic_cast<AppStyle *>(QApplication::style()))
        QApplication::setStyle(new AppStyle);
    MillionRows provider;
    DataGridView grid;
    grid.setProvider(&provider);
    grid.resize(1200, 800);
    QPixmap frame(grid.size());
    grid.render(&frame);
    FormulaCells cells;
    QTableView plain;
    plain.setModel(&cells);
    plain.resize(grid.size());
    // Row heights as the grid's, so that both draw as many rows a frame.
    plain.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    plain.verticalHeader()->setDefaultSectionSize(grid.verticalHeader()->defaultSectionSize());
    QPixmap plainFrame(plain.size());
    plain.render(&plainFrame);
    bench::compareAlternately(state, bench::Side{"grid", [&] { return pass(grid, frame); }},
                              bench::Side{"qtableview", [&] { return pass(plain, plainFrame); }}, goal, failure);
}

// The goal is on the grid's slowest frame.
void BM_GridScrollMillionRows(benchmark::State &state)
{
    compareScrolls(state, slowestFrameOfAPass, bench::Goal{16.0, "slowest frame under 16 ms", true},
                   "the view did not scroll to the end");
}
BENCHMARK(BM_GridScrollMillionRows)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GridWheelThreeRows(benchmark::State &state)
{
    compareScrolls(state, slowestFrameOfAWheelPass, std::nullopt, "the view did not scroll as far");
}
BENCHMARK(BM_GridWheelThreeRows)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_GridSort100k(benchmark::State &state)
{
    bench::offscreenApplication();
    const QueryResult source = makeResult(sortedRows, 4);
    ResultGridModel model(makeResult(sortedRows, 4));
    bool ascending = true, anchorAscending = true;
    // Each side's sort timed, then its order checked: the grid's by DBValue::compare, and the grid
    // showing its first row where the order puts it.
    const auto gridSorted = [&](bool up) {
        const ResultRows &rows = model.result().rows;
        const bool sorted = bench::isStableOrder(model.order(), rows.size(), [&](std::size_t a, std::size_t b) {
            const int compared = DBValue::compare(rows[a][1], rows[b][1]);
            return up ? compared < 0 : compared > 0;
        });
        return sorted && model.rowCount() == int(rows.size()) && model.value(0, 1) == rows[model.order().front()][1];
    };
    bench::compareAlternately(state,
                              bench::Side{"grid",
                                          [&] {
                                              QElapsedTimer clock;
                                              clock.start();
                                              model.setGridSort({"col1", ascending});
                                              const double seconds = double(clock.nsecsElapsed()) / 1e9;
                                              const bool up = std::exchange(ascending, !ascending);
                                              return gridSorted(up) ? seconds : -1.0;
                                          }},
                              bench::Side{"std_sort", [&] {
                                              QElapsedTimer clock;
                                              clock.start();
                                              std::vector<std::size_t> order(source.rows.size());
                                              std::iota(order.begin(), order.end(), 0);
                                              const bool up = std::exchange(anchorAscending, !anchorAscending);
                                              const auto less = [&](std::size_t a, std::size_t b) {
                                                  const auto left = source.rows[a][1].payload();
                                                  const auto right = source.rows[b][1].payload();
                                                  return up ? left < right : right < left;
                                              };
                                              std::stable_sort(order.begin(), order.end(), less);
                                              benchmark::DoNotOptimize(order.data());
                                              const double seconds = double(clock.nsecsElapsed()) / 1e9;
                                              return bench::isStableOrder(order, source.rows.size(), less) ? seconds
                                                                                                           : -1.0;
                                          }},
                              std::nullopt, "an order was not sorted");
}
BENCHMARK(BM_GridSort100k)->Unit(benchmark::kMillisecond);

// The anchor of the copies: every cell's bytes joined by tabs and line breaks.
std::string joinedCells(const QueryResult &result)
{
    std::string text;
    for (std::size_t row = 0; row < result.rows.size(); ++row) {
        for (std::size_t column = 0; column < result.columns.size(); ++column) {
            if (column > 0)
                text += '\t';
            text += result.rows[row][column].payload();
        }
        text += '\n';
    }
    return text;
}

// `asQString`: the UTF-16 text the clipboard receives, on both sides.
void copyTSV(benchmark::State &state, bool asQString)
{
    bench::offscreenApplication();
    const QueryResult source = makeResult(sortedRows, 20);
    ResultGridModel model(makeResult(sortedRows, 20));
    std::set<int> rows;
    for (int r = 0; r < sortedRows; ++r)
        rows.insert(rows.end(), r);
    auto hand = [asQString](const std::string &text) {
        if (asQString)
            benchmark::DoNotOptimize(QString::fromUtf8(text.data(), qsizetype(text.size())));
        return !text.empty();
    };
    bench::compareAlternately(state, bench::Side{"grid_tsv", [&] { return hand(tabSeparatedText(model, rows, false)); }},
                              bench::Side{"joined_cells", [&] { return hand(joinedCells(source)); }});
}

void BM_GridCopyTSV100k(benchmark::State &state)
{
    copyTSV(state, false);
}
BENCHMARK(BM_GridCopyTSV100k)->Unit(benchmark::kMillisecond);

void BM_GridCopyTSV100kAsQString(benchmark::State &state)
{
    copyTSV(state, true);
}
BENCHMARK(BM_GridCopyTSV100kAsQString)->Unit(benchmark::kMillisecond);

} // namespace
