// Redis round trips through RedisSession next to hiredis on the same server (the Redis of
// scripts/test-services: PELMAR_TEST_REDIS_PORT and PELMAR_TEST_PASSWORD): one GET, one SET, an
// MGET of 10,000 keys and 10,000 GETs pipelined in one exchange.
#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/redis/redis_session.h"

namespace {

constexpr int keyCount = 10'000;

std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string keyName(int i)
{
    return "pelmar-bench:" + std::to_string(i);
}

std::shared_ptr<pelmar::RedisSession> openSession()
{
    pelmar::ConnectParameters parameters(
        pelmar::DatabaseEngine::redis,
        pelmar::WireEndpoint::tcp("127.0.0.1", std::atoi(environment("PELMAR_TEST_REDIS_PORT").c_str())), "",
        environment("PELMAR_TEST_PASSWORD"), "", pelmar::TLSMode::disabled, std::nullopt, "", false);
    auto session = pelmar::RedisSession::open(parameters);
    if (!session)
        return nullptr;
    // The keys every benchmark reads.
    std::vector<pelmar::RedisCommand> fill;
    for (int i = 0; i < keyCount; ++i)
        fill.push_back({"SET", keyName(i), std::string(32, 'v')});
    (void)(*session)->exchange(fill);
    return *session;
}

redisContext *openHiredis()
{
    redisContext *context = redisConnect("127.0.0.1", std::atoi(environment("PELMAR_TEST_REDIS_PORT").c_str()));
    if (!context || context->err)
        return nullptr;
    const std::string password = environment("PELMAR_TEST_PASSWORD");
    freeReplyObject(redisCommand(context, "AUTH %s", password.c_str()));
    return context;
}

std::vector<std::string> allKeys()
{
    std::vector<std::string> keys;
    for (int i = 0; i < keyCount; ++i)
        keys.push_back(keyName(i));
    return keys;
}

void BM_SessionGet(benchmark::State &state)
{
    auto session = openSession();
    if (!session)
        return state.SkipWithError("no Redis: run under scripts/test-services");
    for (auto _ : state)
        benchmark::DoNotOptimize(session->command({"GET", "pelmar-bench:1"}));
    session->close();
}

void BM_SessionSet(benchmark::State &state)
{
    auto session = openSession();
    if (!session)
        return state.SkipWithError("no Redis: run under scripts/test-services");
    for (auto _ : state)
        benchmark::DoNotOptimize(session->command({"SET", "pelmar-bench:set", "value"}));
    session->close();
}

void BM_SessionMGet10k(benchmark::State &state)
{
    auto session = openSession();
    if (!session)
        return state.SkipWithError("no Redis: run under scripts/test-services");
    pelmar::RedisCommand mget = {"MGET"};
    for (const std::string &key : allKeys())
        mget.push_back(key);
    for (auto _ : state) {
        auto reply = session->command(mget);
        if (!reply || reply->elements().size() != std::size_t(keyCount))
            return state.SkipWithError("MGET failed");
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
    session->close();
}

void BM_SessionPipelinedGet10k(benchmark::State &state)
{
    auto session = openSession();
    if (!session)
        return state.SkipWithError("no Redis: run under scripts/test-services");
    std::vector<pelmar::RedisCommand> batch;
    for (const std::string &key : allKeys())
        batch.push_back({"GET", key});
    for (auto _ : state) {
        auto replies = session->exchange(batch);
        if (!replies || replies->size() != std::size_t(keyCount))
            return state.SkipWithError("pipeline failed");
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
    session->close();
}

void BM_HiredisGet(benchmark::State &state)
{
    redisContext *context = openHiredis();
    if (!context)
        return state.SkipWithError("no Redis: run under scripts/test-services");
    for (auto _ : state)
        freeReplyObject(redisCommand(context, "GET %s", "pelmar-bench:1"));
    redisFree(context);
}

void BM_HiredisSet(benchmark::State &state)
{
    redisContext *context = openHiredis();
    if (!context)
        return state.SkipWithError("no Redis: run under scripts/test-services");
    for (auto _ : state)
        freeReplyObject(redisCommand(context, "SET %s %s", "pelmar-bench:set", "value"));
    redisFree(context);
}

void BM_HiredisMGet10k(benchmark::State &state)
{
    redisContext *context = openHiredis();
    if (!context)
        return state.SkipWithError("no Redis: run under scripts/test-services");
    std::vector<std::string> words = {"MGET"};
    for (const std::string &key : allKeys())
        words.push_back(key);
    std::vector<const char *> argv;
    std::vector<size_t> lengths;
    for (const std::string &word : words) {
        argv.push_back(word.data());
        lengths.push_back(word.size());
    }
    for (auto _ : state)
        freeReplyObject(redisCommandArgv(context, int(argv.size()), argv.data(), lengths.data()));
    state.SetItemsProcessed(state.iterations() * keyCount);
    redisFree(context);
}

void BM_HiredisPipelinedGet10k(benchmark::State &state)
{
    redisContext *context = openHiredis();
    if (!context)
        return state.SkipWithError("no Redis: run under scripts/test-services");
    const std::vector<std::string> keys = allKeys();
    for (auto _ : state) {
        for (const std::string &key : keys)
            redisAppendCommand(context, "GET %s", key.c_str());
        for (int i = 0; i < keyCount; ++i) {
            void *reply = nullptr;
            redisGetReply(context, &reply);
            freeReplyObject(reply);
        }
    }
    state.SetItemsProcessed(state.iterations() * keyCount);
    redisFree(context);
}

} // namespace

BENCHMARK(BM_SessionGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HiredisGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionSet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HiredisSet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionMGet10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiredisMGet10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionPipelinedGet10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HiredisPipelinedGet10k)->Unit(benchmark::kMillisecond);
