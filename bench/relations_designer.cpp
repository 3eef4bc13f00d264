// The relations designer on a PostgreSQL schema of 80 tables (8 columns each) joined by 120
// foreign keys, on loopback: opening it (the structures of all tables read in one catalogue round,
// then the layout), against its anchor, the same structures read one table after another; the
// time from opening the tab to its first painted frame with every card (goal: under 500 ms);
// painting one frame of the view over the 80 cards and 120 links offscreen (goal: under 16 ms),
// as it is painted again, after a link is chosen and after a jump across the canvas (the layer
// of still links drawn anew), against a bare QPainter drawing every card's rounded rectangle and every curve; and one
// step of a card dragged by its header, which snaps, moves the links and repaints (goal: under
// 16 ms). The schema is built once per run and dropped at its end.
// Needs the servers of scripts/test-services (PELMAR_TEST_PG_* and PELMAR_TEST_PASSWORD).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

#include "app/relations/relations_geometry.h"
#include "app/relations/relations_model.h"
#include "app/relations/relations_view.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "bench/bench_env.h"
#include "bench/bench_postgres.h"
#include "bench/bench_qt.h"
#include "core/settings/settings_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using pelmar::bench::awaitDone;
using pelmar::bench::compareAlternately;
using pelmar::bench::Goal;
using pelmar::bench::Side;
using Clock = std::chrono::steady_clock;

constexpr int tableCount = 80;
const char *const schema = "pelmar_bench_relations";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The schema, made once: table i references table i − 1 and, for every even table and tables 3
// and 5, also the one at half its number, which gives 79 + 41 = 120 keys.
struct Fixture {
    QTemporaryDir home;
    std::unique_ptr<SettingsStore> settings;
    std::shared_ptr<PostgresSession> session;
    std::shared_ptr<PostgresSession> browser;
    std::unique_ptr<SQLWorkspaceModel> workspace;

    Fixture()
    {
        pelmar::bench::offscreenApplication();
        session = pelmar::bench::openPostgres("PG_SUPERUSER");
        browser = pelmar::bench::openPostgres("PG_SUPERUSER");
        std::vector<std::string> statements = {std::string("DROP SCHEMA IF EXISTS ") + schema + " CASCADE",
                                               std::string("CREATE SCHEMA ") + schema};
        for (int i = 0; i < tableCount; ++i) {
            std::string sql = "CREATE TABLE " + std::string(schema) + ".t" + std::to_string(i) +
                              " (id integer PRIMARY KEY, up integer, half integer, label text, amount numeric(12,2), "
                              "created timestamp, note text, flag boolean";
            if (i > 0)
                sql += ", FOREIGN KEY (up) REFERENCES " + std::string(schema) + ".t" + std::to_string(i - 1) + "(id)";
            if (i >= 2 && (i % 2 == 0 || i == 3 || i == 5))
                sql += ", FOREIGN KEY (half) REFERENCES " + std::string(schema) + ".t" + std::to_string(i / 2) +
                       "(id)";
            statements.push_back(sql + ")");
        }
        for (const std::string &sql : statements)
            if (auto done = session->execute(sql, std::nullopt); !done) {
                std::fprintf(stderr, "cannot build the schema: %s\n", errorMessage(done.error()).c_str());
                std::exit(2);
            }
        settings = std::make_unique<SettingsStore>(std::filesystem::path(home.path().toStdString()) / "settings.json");
        ConnectionProfile profile;
        profile.id = Uuid::random();
        profile.name = "Banco";
        profile.engine = DatabaseEngine::postgresql;
        workspace = std::make_unique<SQLWorkspaceModel>(session, browser, profile, *settings);
        awaitDone([this](auto done) { workspace->loadCatalog(done); });
        awaitDone([this](auto done) { workspace->selectSchema(schema, done); });
    }
    ~Fixture() { (void)session->execute(std::string("DROP SCHEMA IF EXISTS ") + schema + " CASCADE", std::nullopt); }

    std::vector<DBObjectRef> tables() const
    {
        std::vector<DBObjectRef> out;
        for (const auto &object : workspace->objects())
            if (object.ref.kind == DBObjectKind::table)
                out.push_back(object.ref);
        return out;
    }
};

Fixture &fixture()
{
    static Fixture made;
    return made;
}

// The designer's model, loaded.
std::unique_ptr<RelationsModel> loadedModel()
{
    auto model = std::make_unique<RelationsModel>(*fixture().workspace);
    awaitDone([&](auto done) { model->load(done); });
    return model;
}

// The anchor of a frame: every rounded rectangle with a header bar and one line of text, and every
// cubic curve, drawn with a bare QPainter into the image, unclipped and kept nowhere.
double paintBare(QImage &frame, const std::vector<RelationsTable> &tables, const CardPositions &positions,
                 const std::vector<RelationsLink> &links)
{
    const auto start = Clock::now();
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(frame.rect(), Qt::white);
    for (const auto &link : links)
        if (const auto curve = RelationsGeometry::linkCurve(tables, positions, link)) {
            QPainterPath path(curve->start);
            path.cubicTo(curve->control1, curve->control2, curve->end);
            painter.drawPath(path);
        }
    for (const auto &table : tables) {
        const QRectF card = *RelationsGeometry::cardRect(tables, positions, table.name());
        painter.drawRoundedRect(card, 12, 12);
        painter.fillRect(QRectF(card.topLeft(), QSizeF(card.width(), 36)), Qt::lightGray);
        painter.drawText(card.adjusted(10, 0, 0, 0), QString::fromStdString(table.name()));
    }
    return secondsSince(start);
}

void BM_OpenDesignerOn80Tables(benchmark::State &state)
{
    Fixture &made = fixture();
    const auto refs = made.tables();
    if (refs.size() != tableCount) {
        state.SkipWithError("the schema has not 80 tables");
        return;
    }
    auto designer = [&]() -> double {
        const auto start = Clock::now();
        auto model = loadedModel();
        const double seconds = secondsSince(start);
        return model->tables().size() == tableCount && model->links().size() == 120 ? seconds : -1;
    };
    // The anchor: each structure read on its own, one round trip after another.
    auto oneByOne = [&]() -> double {
        const auto start = Clock::now();
        std::size_t read = 0;
        for (const auto &ref : refs)
            read += made.browser->structure(ref).hasValue();
        return read == tableCount ? secondsSince(start) : -1;
    };
    compareAlternately(state, Side{"designer", designer}, Side{"one by one", oneByOne},
                       Goal{500, "under 500 ms", true}, "the designer did not load the 80 tables");
}
BENCHMARK(BM_OpenDesignerOn80Tables)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the tab's view being made and shown to the end of its first paint with every card.
void BM_TimeToFirstPaint(benchmark::State &state)
{
    Fixture &made = fixture();
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto model = std::make_shared<RelationsModel>(*made.workspace);
        RelationsView view(*model, nullptr, model);
        view.resize(1400, 900);
        view.show();
        while (model->tables().size() != tableCount || model->isLoading())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        view.canvas()->repaint();
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
    }
    state.counters["median_ms"] = pelmar::bench::median(times);
    state.counters["goal_500ms_met"] = pelmar::bench::median(times) < 500;
}
BENCHMARK(BM_TimeToFirstPaint)->Unit(benchmark::kMillisecond)->UseManualTime();

// The designer shown at 1400 × 900 over a loaded model, and an image of the part of the canvas
// under its scroll area, which is what a frame paints.
struct ShownDesigner {
    std::unique_ptr<RelationsModel> model = loadedModel();
    RelationsView view{*model};
    RelationsCanvas *canvas = view.canvas();
    QRect shown;
    QImage frame;

    ShownDesigner()
    {
        view.resize(1400, 900);
        view.show();
        shown = canvas->visibleRegion().boundingRect();
        frame = QImage(shown.size(), QImage::Format_ARGB32_Premultiplied);
    }
    void paint() { canvas->render(&frame, QPoint(), QRegion(shown)); }
    // Scrolls the view to the canvas's top-left corner or its bottom-right one.
    void scrollToEnd(bool end)
    {
        auto *scroll = view.findChild<QScrollArea *>();
        for (QScrollBar *bar : {scroll->horizontalScrollBar(), scroll->verticalScrollBar()})
            bar->setValue(end ? bar->maximum() : bar->minimum());
        shown = canvas->visibleRegion().boundingRect();
    }
    double timedPaint()
    {
        const auto start = Clock::now();
        paint();
        return secondsSince(start);
    }
    // The anchor of a frame, over the places the cards have now.
    auto bare()
    {
        return [this, tables = model->tables(), positions = model->positions(), links = model->links()] {
            return paintBare(frame, tables, positions, links);
        };
    }
};

// One frame of the canvas with 80 cards and 120 links, painted offscreen into an image.
void BM_PaintFrame(benchmark::State &state)
{
    ShownDesigner designer;
    compareAlternately(state, Side{"canvas", [&] { return designer.timedPaint(); }},
                       Side{"bare painter", designer.bare()}, Goal{16, "under 16 ms", true});
}
BENCHMARK(BM_PaintFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frame after choosing a link (whose sheet then shows), which is drawn over the layer of
// still links: each frame here selects or clears a link, against the same bare painter.
void BM_PaintFrameAfterSelecting(benchmark::State &state)
{
    ShownDesigner designer;
    const auto links = designer.model->links();
    bool selected = false;
    auto select = [&]() -> double {
        selected = !selected;
        // The sheet is not wanted here, only the selection it draws.
        QSignalBlocker quiet(designer.model.get());
        designer.model->setShownLink(selected ? std::optional<RelationsLink>(links.front()) : std::nullopt);
        return designer.timedPaint();
    };
    compareAlternately(state, Side{"canvas", select}, Side{"bare painter", designer.bare()},
                       Goal{16, "under 16 ms", true});
}
BENCHMARK(BM_PaintFrameAfterSelecting)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame after a jump to the other end of the canvas, where the layer of the grid and the
// still links is drawn anew, as at the first frame or when the cards have moved: each frame here
// jumps between the top-left corner and the bottom-right one.
void BM_PaintFrameAfterScrolling(benchmark::State &state)
{
    ShownDesigner designer;
    bool end = false;
    auto jump = [&]() -> double {
        end = !end;
        designer.scrollToEnd(end);
        return designer.timedPaint();
    };
    compareAlternately(state, Side{"canvas", jump}, Side{"bare painter", designer.bare()},
                       Goal{16, "under 16 ms", true});
}
BENCHMARK(BM_PaintFrameAfterScrolling)->Unit(benchmark::kMillisecond)->UseRealTime();

// One step of a card dragged by its header: the move event, the snap, the links made again and the
// frame the view shows painted.
void BM_DragCardFrame(benchmark::State &state)
{
    ShownDesigner designer;
    RelationsCanvas *canvas = designer.canvas;
    const auto &tables = designer.model->tables();
    // A card in sight, second in the second row, whose links are drawn afresh at every step.
    const auto dragged = RelationsGeometry::tableAt(tables, designer.model->positions(), QPointF(400, 350));
    if (!dragged) {
        state.SkipWithError("no card at the second place of the second row");
        return;
    }
    const QRectF card = *RelationsGeometry::cardRect(tables, designer.model->positions(), *dragged);
    const QPointF grab = card.topLeft() + QPointF(100, 18);
    QMouseEvent press(QEvent::MouseButtonPress, grab, canvas->mapToGlobal(grab), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &press);
    int step = 0;
    std::vector<double> times;
    for (auto _ : state) {
        ++step;
        const QPointF at = grab + QPointF(20 + (step % 200) * 3, (step % 50) * 2);
        const auto start = Clock::now();
        QMouseEvent move(QEvent::MouseMove, at, canvas->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &move);
        designer.paint();
        const double seconds = secondsSince(start);
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000);
    }
    QMouseEvent release(QEvent::MouseButtonRelease, grab, canvas->mapToGlobal(grab), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(canvas, &release);
    state.counters["median_ms"] = pelmar::bench::median(times);
    state.counters["goal_16ms_met"] = pelmar::bench::median(times) < 16;
}
BENCHMARK(BM_DragCardFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

} // namespace
