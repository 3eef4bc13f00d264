// The MongoDB window's speed: a page of 100 documents of 200 fields fetched from the test peer,
// typed and drawn in the grid, in alternation with its anchor, libmongoc's own find of the same
// page turned into relaxed Extended JSON; and the column union of that page (goal under 5 ms),
// in alternation with the union gathered into a std::set.
#include <benchmark/benchmark.h>

#include <QPixmap>
#include <set>

#include "app/grid/data_grid_view.h"
#include "app/mongo/mongo_page.h"
#include "app/mongo/mongo_workspace_model.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "drivers/mongo/mongo_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

constexpr const char *database = "pm_bench_mongo";

std::shared_ptr<MongoSession> session()
{
    static std::shared_ptr<MongoSession> opened = [] {
        const int port = std::stoi(bench::testVariable("MONGO_PORT"));
        auto made = MongoSession::open(ConnectParameters(DatabaseEngine::mongodb, WireEndpoint::tcp("127.0.0.1", port),
                                                         "", std::nullopt, "", TLSMode::disabled, std::nullopt, {},
                                                         false));
        if (!made)
            std::exit(2);
        std::string insert = R"({ insert: "wide", documents: [)";
        for (int d = 0; d < 100; ++d) {
            insert += d ? ",{" : "{";
            insert += "_id: " + std::to_string(d);
            for (int f = 1; f < 200; ++f) {
                insert += ", f" + std::to_string(f) + ": ";
                insert += f % 3 == 0 ? "'testo " + std::to_string(d * f) + "'" : std::to_string(d * f) + ".5";
            }
            insert += "}";
        }
        (void)(*made)->runCommand(database, R"({ drop: "wide" })");
        if (!(*made)->runCommand(database, insert + "] }"))
            std::exit(2);
        return *made;
    }();
    return opened;
}

void BM_MongoPageToDrawnGrid(benchmark::State &state)
{
    bench::offscreenApplication();
    auto documents = session();
    const int port = std::stoi(bench::testVariable("MONGO_PORT"));
    const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port) + "/?directConnection=true";
    mongoc_client_t *client = mongoc_client_new(uri.c_str());
    bench::alternateAndCompare(
        state,
        [&] {
            // The window's model fetches, counts and types the page; its grid is drawn offscreen.
            ConnectionProfile profile;
            MongoWorkspaceModel model(documents, profile, nullptr);
            DataGridView grid;
            grid.resize(1200, 800);
            grid.setProvider(&model, &model);
            bool shown = false;
            bench::awaitDone([&](auto done) {
                QObject::connect(&model, &MongoWorkspaceModel::changed, &model, [&, done] {
                    if (!shown && model.documents().size() == 100 && !model.isLoading()) {
                        shown = true;
                        done();
                    }
                });
                model.setSelection(std::string(database) + "/wide");
                model.reload();
            });
            grid.refresh();
            QPixmap frame = grid.grab();
            benchmark::DoNotOptimize(frame);
            return model.columnNames().size() == 200;
        },
        [&] {
            mongoc_collection_t *collection = mongoc_client_get_collection(client, database, "wide");
            bson_t filter = BSON_INITIALIZER;
            bson_t *options = BCON_NEW("limit", BCON_INT64(100), "sort", "{", "_id", BCON_INT32(1), "}");
            mongoc_cursor_t *cursor = mongoc_collection_find_with_opts(collection, &filter, options, nullptr);
            const bson_t *doc = nullptr;
            int n = 0;
            while (mongoc_cursor_next(cursor, &doc)) {
                char *text = bson_as_relaxed_extended_json(doc, nullptr);
                benchmark::DoNotOptimize(text);
                bson_free(text);
                ++n;
            }
            mongoc_cursor_destroy(cursor);
            bson_destroy(options);
            mongoc_collection_destroy(collection);
            return n == 100;
        },
        "a page was not read");
    mongoc_client_destroy(client);
}
BENCHMARK(BM_MongoPageToDrawnGrid)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MongoColumnUnion100x200(benchmark::State &state)
{
    std::vector<DocumentRow> page(100);
    for (int d = 0; d < 100; ++d)
        for (int f = 0; f < 200; ++f) {
            // Later documents bring a few fields the first ones lack.
            const std::string name = "campo_" + std::to_string((f + d) % 230);
            page[std::size_t(d)].fieldOrder.push_back(name);
        }
    bench::alternateAndCompare(
        state,
        [&] {
            auto columns = columnUnion(page);
            benchmark::DoNotOptimize(columns);
            return !columns.empty();
        },
        [&] {
            std::set<std::string> names;
            for (const DocumentRow &document : page)
                names.insert(document.fieldOrder.begin(), document.fieldOrder.end());
            benchmark::DoNotOptimize(names);
            return !names.empty();
        },
        "no columns", bench::Goal{5.0, "under 5 ms", true});
}
BENCHMARK(BM_MongoColumnUnion100x200)->Unit(benchmark::kMillisecond);

} // namespace
