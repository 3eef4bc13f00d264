// The Redis window over a database of 1,000,000 keys (made once with DEBUG POPULATE in database
// 14 of the Redis of scripts/test-services: PELMAR_TEST_REDIS_PORT and PELMAR_TEST_PASSWORD), each
// beside its anchor, the same work done bare with hiredis or the standard library:
// - the first keys drawn: the window model and its key list from load() to the first batch (at
//   least 200 keys) painted, beside SCAN pages of 500 until 200 keys and their TYPE and TTL pipelined;
// - "Carica altre chiavi" with 100,000 keys listed: the GUI thread's own CPU time of one press
//   (merge, list reset, repaint), goal under 50 ms, beside the bare SCAN and TYPE/TTL of a batch;
// - the memory of 100,000 listed keys, beside the same keys' bytes in a vector;
// - a 10 MB JSON string in the string editor: twenty keystrokes cost the GUI thread a copy each
//   and its JSON facts are worked out once after they pause, beside one bare parse and format.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>
#include <time.h>

#include <QListView>
#include <QTemporaryDir>

#include "app/redis/redis_string_editor_model.h"
#include "app/redis/redis_workspace_model.h"
#include "app/redis/redis_workspace_view.h"
#include "app/workspace/write_guard.h"
#include "bench/bench_env.h"
#include "bench/bench_qt.h"
#include "core/settings/settings_store.h"
#include "drivers/redis/redis_session.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using pelmar::bench::Goal;

constexpr int benchDatabase = 14;
constexpr std::int64_t databaseKeys = 1'000'000;
constexpr std::size_t listedKeys = 100'000;

double threadCPUSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::shared_ptr<RedisSession> openSession()
{
    ConnectParameters parameters(
        DatabaseEngine::redis,
        WireEndpoint::tcp("127.0.0.1", int(std::atoi(bench::testVariable("REDIS_PORT").c_str()))), "",
        bench::testVariable("PASSWORD"), std::to_string(benchDatabase), TLSMode::disabled, std::nullopt, "", false);
    auto session = RedisSession::open(parameters);
    if (!session) {
        std::fprintf(stderr, "no Redis: %s\n", errorMessage(session.error()).c_str());
        std::exit(2);
    }
    // The database is filled once; a later run finds it complete.
    auto size = (*session)->command({"DBSIZE"});
    if (!size || size->integerPayload() != databaseKeys) {
        std::fprintf(stderr, "filling database %d with %lld keys (once)…\n", benchDatabase, (long long)databaseKeys);
        (void)(*session)->command({"FLUSHDB"});
        auto filled = (*session)->command({"DEBUG", "POPULATE", std::to_string(databaseKeys), "key"});
        if (!filled || filled->kind() == RedisReply::Kind::error) {
            std::fprintf(stderr, "DEBUG POPULATE failed: enable-debug-command in the test Redis\n");
            std::exit(2);
        }
    }
    return *session;
}

redisContext *openHiredis()
{
    redisContext *context = redisConnect("127.0.0.1", std::atoi(bench::testVariable("REDIS_PORT").c_str()));
    if (!context || context->err)
        std::exit(2);
    freeReplyObject(redisCommand(context, "AUTH %s", bench::testVariable("PASSWORD").c_str()));
    freeReplyObject(redisCommand(context, "SELECT %d", benchDatabase));
    return context;
}

// SCAN pages of 500 from `cursor` until 200 keys, then TYPE and TTL of each pipelined: the bytes
// of the work a press asks of the server, without a window.
std::string bareBatch(redisContext *context, std::string cursor, std::vector<std::string> *keys = nullptr)
{
    std::vector<std::string> batch;
    do {
        auto *reply = static_cast<redisReply *>(redisCommand(context, "SCAN %s COUNT 500", cursor.c_str()));
        if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2)
            std::exit(2);
        cursor.assign(reply->element[0]->str, reply->element[0]->len);
        for (std::size_t i = 0; i < reply->element[1]->elements; ++i)
            batch.emplace_back(reply->element[1]->element[i]->str, reply->element[1]->element[i]->len);
        freeReplyObject(reply);
    } while (cursor != "0" && batch.size() < 200);
    for (const auto &key : batch) {
        redisAppendCommand(context, "TYPE %b", key.data(), key.size());
        redisAppendCommand(context, "TTL %b", key.data(), key.size());
    }
    for (std::size_t i = 0; i < batch.size() * 2; ++i) {
        void *reply = nullptr;
        if (redisGetReply(context, &reply) != REDIS_OK)
            std::exit(2);
        freeReplyObject(reply);
    }
    if (keys)
        keys->insert(keys->end(), batch.begin(), batch.end());
    return cursor;
}

struct Window {
    QTemporaryDir home;
    SettingsStore settings{(home.path() + "/settings.json").toStdString()};
    ConnectionProfile profile;
    WriteGuard guard{profile, settings};
    std::unique_ptr<RedisWorkspaceModel> model;
    std::unique_ptr<RedisWorkspaceView> view;

    explicit Window(std::shared_ptr<RedisSession> session)
    {
        profile.engine = DatabaseEngine::redis;
        model = std::make_unique<RedisWorkspaceModel>(std::move(session), profile, &guard);
        view = std::make_unique<RedisWorkspaceView>(*model, &settings);
        view->resize(1180, 640);
        view->show();
    }
    // Presses "Carica altre chiavi" until 100,000 keys are listed.
    void listHundredThousand()
    {
        scan(true);
        while (model->keys().size() < listedKeys && model->cursor() != "0")
            scan(false);
    }
    void scan(bool reset)
    {
        bench::awaitDone([this, reset](auto done) { model->scan(reset, done); });
        // The list repaints what the batch changed before the press counts as done.
        view->findChild<QListView *>(QStringLiteral("redis.keys"))->viewport()->repaint();
    }
};

void BM_FirstKeysDrawn(benchmark::State &state)
{
    bench::offscreenApplication();
    auto session = openSession();
    redisContext *context = openHiredis();
    bench::alternateAndCompare(
        state,
        [&] {
            Window window(session);
            window.scan(true);
            return window.model->keys().size() >= 200;
        },
        [&] {
            bareBatch(context, "0");
            return true;
        },
        "a first listing failed");
    redisFree(context);
}
BENCHMARK(BM_FirstKeysDrawn)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MoreKeysWithOneHundredThousandListed(benchmark::State &state)
{
    bench::offscreenApplication();
    auto session = openSession();
    redisContext *context = openHiredis();
    Window window(session);
    window.listHundredThousand();
    std::string bareCursor = window.model->cursor();
    double longest = 0;
    bench::alternateAndCompare(
        state,
        [&] {
            const double start = threadCPUSeconds();
            window.scan(false);
            const double spent = threadCPUSeconds() - start;
            longest = std::max(longest, spent);
            return spent;
        },
        [&] {
            bareCursor = bareBatch(context, bareCursor);
            return true;
        },
        "a press failed", Goal{50, "under 50 ms of GUI-thread time", true});
    state.counters["longest_gui_ms"] = longest * 1e3;
    state.counters["listed"] = double(window.model->keys().size());
    redisFree(context);
}
BENCHMARK(BM_MoreKeysWithOneHundredThousandListed)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_MemoryOfOneHundredThousandListedKeys(benchmark::State &state)
{
    bench::offscreenApplication();
    auto session = openSession();
    redisContext *context = openHiredis();
    bench::alternateAndCompare(
        state,
        [&] {
            Window window(session);
            window.listHundredThousand();
            return window.model->keys().size() >= listedKeys;
        },
        [&] {
            std::vector<std::string> keys;
            std::string cursor = "0";
            do
                cursor = bareBatch(context, cursor, &keys);
            while (keys.size() < listedKeys && cursor != "0");
            return keys.size() >= listedKeys;
        },
        "a listing of 100,000 keys failed");
    redisFree(context);
}
BENCHMARK(BM_MemoryOfOneHundredThousandListedKeys)->Unit(benchmark::kMillisecond)->Iterations(2);

QString tenMegabytesOfJSON()
{
    QString text = QStringLiteral("[");
    while (text.size() < 10'000'000)
        text += QStringLiteral("{\"z\":1,\"a\":\"riga di testo\",\"m\":[1,2,3]},");
    text += QStringLiteral("{}]");
    return text;
}

void BM_TenMegabyteJSONTyping(benchmark::State &state)
{
    bench::headlessApplication();
    const QString json = tenMegabytesOfJSON();
    const std::string bytes = json.toStdString();
    int analysesPerRun = 0;
    bench::alternateAndCompare(
        state,
        [&] {
            RedisStringEditorModel editor;
            editor.showStored("doc", bytes);
            QCoreApplication::processEvents();
            const int before = editor.analyses();
            const double start = threadCPUSeconds();
            QString typed = json;
            for (int key = 0; key < 20; ++key) {
                typed.insert(1, QLatin1Char(' '));
                editor.setText(typed);
            }
            const double spent = threadCPUSeconds() - start;
            bench::awaitDone([&editor](auto done) {
                QObject::connect(&editor, &RedisStringEditorModel::changed, &editor, [&editor, done] {
                    if (editor.facts())
                        done();
                });
            });
            analysesPerRun = editor.analyses() - before;
            return spent;
        },
        [&] { return RedisStringEditorModel::analyse(json).formatted.has_value(); }, "the JSON text failed");
    state.counters["analyses_per_20_keys"] = analysesPerRun;
}
BENCHMARK(BM_TenMegabyteJSONTyping)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
