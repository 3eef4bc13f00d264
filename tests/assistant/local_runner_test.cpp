// The local engine on a tiny random model the test writes itself: the GGUF check, loading, the
// chat template applied from the file, a fixed-seed answer streamed in pieces, a follow-up in
// the same conversation, cancelling mid-answer, the runner's one held model, its idle release on
// an injected clock and its unload when the model goes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <tuple>

#include <unistd.h>

#include "core/assistant/gguf_check.h"
#include "core/assistant/llama_runtime.h"
#include "core/assistant/local_model_runner.h"
#include "core/base/unicode.h"
#include "tests/support/tiny_model.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

class LocalRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / ("pelmar-runner-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        model = folder / "tiny.gguf";
        ASSERT_TRUE(test::writeTinyModel(model));
    }
    void TearDown() override { fs::remove_all(folder); }

    static LlamaSampling seeded(int maxTokens = 24)
    {
        LlamaSampling sampling;
        sampling.maxTokens = maxTokens;
        sampling.seed = 42;
        sampling.threads = 2;
        sampling.contextTokens = 512;
        // A random model rarely ends on its own: a flat distribution keeps the answers long.
        sampling.temperature = 1.0f;
        sampling.topK = 0;
        sampling.topP = 1.0f;
        return sampling;
    }

    fs::path folder;
    fs::path model;
};

TEST_F(LocalRunner, GGUFHeaderCheckRefusesDamagedFilesWithItalianTexts)
{
    auto header = GGUFCheck::readHeader(model);
    ASSERT_TRUE(header) << errorMessage(header.error());
    EXPECT_EQ(header->architecture, "llama");
    EXPECT_TRUE(LlamaRuntime::knowsArchitecture(*header->architecture));
    EXPECT_FALSE(LlamaRuntime::knowsArchitecture("nonexistent-arch"));

    std::string bytes;
    {
        std::ifstream in(model, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto patched = [&](std::size_t at, std::string with) {
        auto copy = bytes;
        copy.replace(at, with.size(), with);
        return copy;
    };
    const struct {
        const char *name;
        std::string content;
        const char *text;
    } cases[] = {
        {"empty", "", "manca l'intestazione GGUF"},
        {"not gguf", "PK\x03\x04 a zip file", "manca l'intestazione GGUF"},
        {"version 9", patched(4, std::string("\x09\0\0\0", 4)), "versione 9 non supportata"},
        {"tensor count huge", patched(8, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)), "numero di tensori non valido"},
        {"key count huge", patched(16, std::string("\xff\xff\xff\xff\0\0\0\0", 8)), "numero di chiavi non valido"},
        {"cut in the keys", bytes.substr(0, 200), "troncat"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / "damaged.gguf";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        auto read = GGUFCheck::readHeader(file);
        ASSERT_FALSE(read);
        EXPECT_NE(errorMessage(read.error()).find(c.text), std::string::npos) << errorMessage(read.error());
        // The runner refuses it before the runtime sees it.
        LocalModelRunner runner;
        auto loaded = runner.load("damaged", file);
        ASSERT_FALSE(loaded);
        EXPECT_NE(errorMessage(loaded.error()).find("non è un modello GGUF leggibile"), std::string::npos);
        EXPECT_EQ(runner.loadCount(), 0);
    }
}

TEST_F(LocalRunner, PromptIsTheModelsOwnChatTemplate)
{
    auto loaded = LlamaRuntime::load(model);
    ASSERT_TRUE(loaded) << errorMessage(loaded.error());
    LlamaConversation conversation(*loaded, "Sei un assistente SQL.", seeded());
    auto prompt = conversation.prompt("Tutti i clienti");
    ASSERT_TRUE(prompt) << errorMessage(prompt.error());
    EXPECT_EQ(*prompt, "<|im_start|>system\nSei un assistente SQL.<|im_end|>\n<|im_start|>user\nTutti i clienti<|im_end|>\n"
                       "<|im_start|>assistant\n");

    // A file without a template: the first message fails with its reason.
    test::TinyModelShape bare;
    bare.chatTemplate.clear();
    ASSERT_TRUE(test::writeTinyModel(folder / "bare.gguf", bare));
    auto plain = LlamaRuntime::load(folder / "bare.gguf");
    ASSERT_TRUE(plain);
    LlamaConversation without(*plain, "x", seeded());
    std::atomic<bool> cancel{false};
    auto answered = without.respond("ciao", [](std::string_view) { return true; }, cancel);
    ASSERT_FALSE(answered);
    EXPECT_NE(errorMessage(answered.error().text()).find("chat template"), std::string::npos);
}

TEST_F(LocalRunner, FixedSeedAnswerStreamsInPiecesAndFollowUpContinues)
{
    auto loaded = LlamaRuntime::load(model);
    ASSERT_TRUE(loaded);
    const auto answer = [&](LlamaConversation &conversation, const std::string &message) {
        std::vector<std::string> pieces;
        std::atomic<bool> cancel{false};
        auto result = conversation.respond(message, [&](std::string_view piece) {
            pieces.emplace_back(piece);
            return true;
        }, cancel);
        EXPECT_TRUE(result) << (result ? "" : errorMessage(result.error().text()));
        return pieces;
    };
    LlamaConversation first(*loaded, "Sei un assistente.", seeded());
    LlamaConversation second(*loaded, "Sei un assistente.", seeded());
    const auto a = answer(first, "ciao");
    const auto b = answer(second, "ciao");
    EXPECT_GT(a.size(), 1u);
    EXPECT_EQ(a, b) << "the same seed gives the same answer";
    EXPECT_GT(first.lastTokenCount(), 1);
    for (const auto &piece : a)
        EXPECT_EQ(completeUTF8Prefix(piece), piece.size()) << "pieces hold whole characters";

    const auto follow = answer(first, "ancora");
    ASSERT_EQ(first.turns().size(), 5u);
    EXPECT_EQ(first.turns()[3].content, "ancora");
    std::string joined;
    for (const auto &piece : follow)
        joined += piece;
    EXPECT_EQ(first.turns()[4].content, joined);
}

// A loaded model holds its weights in the program's own memory: the file cut short (as another
// tool rewriting its folder leaves it) ends nothing, and a file rewritten in place with other
// weights of the same size changes no answer of the model already loaded.
TEST_F(LocalRunner, AModelFileChangedOnDiskLeavesTheLoadedModelAsItWas)
{
    const auto answerOf = [](const std::shared_ptr<LlamaModel> &loaded) {
        LlamaConversation conversation(loaded, "Sei un assistente.", seeded());
        std::atomic<bool> cancel{false};
        std::string text;
        auto result = conversation.respond("ciao", [&](std::string_view piece) {
            text += piece;
            return true;
        }, cancel);
        EXPECT_TRUE(result) << (result ? "" : errorMessage(result.error().text()));
        return text;
    };
    auto loaded = LlamaRuntime::load(model);
    ASSERT_TRUE(loaded);
    const std::string before = answerOf(*loaded);
    ASSERT_FALSE(before.empty());

    test::TinyModelShape other;
    other.seed = 99;
    const fs::path otherFile = folder / "other.gguf";
    ASSERT_TRUE(test::writeTinyModel(otherFile, other));
    ASSERT_EQ(fs::file_size(otherFile), fs::file_size(model));
    {
        // Rewritten in place: the same inode, the same size, other weights.
        std::ifstream in(otherFile, std::ios::binary);
        std::fstream out(model, std::ios::in | std::ios::out | std::ios::binary);
        out << in.rdbuf();
    }
    EXPECT_EQ(answerOf(*loaded), before) << "the loaded weights stay the ones read";

    fs::resize_file(model, 64);
    EXPECT_EQ(answerOf(*loaded), before) << "a file cut short changes nothing loaded";
}

TEST_F(LocalRunner, CancelBetweenTokensEndsTheAnswerAsCancelled)
{
    LocalModelRunner runner;
    LocalModelChat chat(runner, "tiny", model, "Sei un assistente.", seeded(400));
    std::atomic<bool> cancel{false};
    std::vector<std::string> seen;
    auto result = chat.streamResponse("ciao", [&](const std::string &answer) {
        seen.push_back(answer);
        cancel = true;
    }, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AssistantError::Kind::cancelled);
    EXPECT_EQ(seen.size(), 1u) << "nothing reaches the sink after the stop";
    // The conversation goes on after a cancelled turn, which it did not keep.
    std::atomic<bool> go{false};
    EXPECT_TRUE(chat.streamResponse("ancora", [](const std::string &) {}, go));
    ASSERT_NE(chat.conversation(), nullptr);
    EXPECT_EQ(chat.conversation()->turns().size(), 3u);
}

// The threads are chosen again for each answer, as the machine is busy then: a conversation keeps
// its thread pool while the count stays and takes a new one when it changes, and answers on it.
TEST_F(LocalRunner, ThreadsAreChosenForEachAnswerAndThePoolKeptWhileTheirCountStays)
{
    auto loaded = LlamaRuntime::load(model);
    ASSERT_TRUE(loaded) << errorMessage(loaded.error());
    const std::vector<int> chosen{3, 3, 1, 1, 2, 3};
    std::size_t asked = 0;
    auto sampling = seeded(8);
    sampling.threads = 0;
    sampling.threadsPerAnswer = [&] { return chosen[std::min(asked++, chosen.size() - 1)]; };
    LlamaConversation conversation(*loaded, "Sei un assistente.", sampling);
    const std::vector<int> pools{1, 1, 2, 2, 3, 4};
    for (std::size_t turn = 0; turn < chosen.size(); ++turn) {
        std::atomic<bool> cancel{false};
        auto result = conversation.respond("ciao " + std::to_string(turn), [](std::string_view) { return true; }, cancel);
        ASSERT_TRUE(result) << errorMessage(result.error().text());
        EXPECT_GT(conversation.lastTokenCount(), 0) << turn;
        EXPECT_EQ(conversation.lastThreads(), chosen[turn]) << turn;
        EXPECT_EQ(conversation.threadPoolsMade(), pools[turn]) << turn;
    }
    EXPECT_EQ(asked, chosen.size()) << "one choice per answer";
    // An answer stopped on a new count, then the old count back: the pool the runtime was left
    // pointing at stays until a step has run on another, and the old one serves again.
    int next = 1;
    LlamaConversation stopped(*loaded, "Sei un assistente.", [&] {
        auto s = seeded(8);
        s.threads = 0;
        s.threadsPerAnswer = [&] { return next; };
        return s;
    }());
    for (const auto &[count, cancelled, pools] : std::vector<std::tuple<int, bool, int>>{
             {1, false, 1}, {2, true, 2}, {1, false, 2}, {2, true, 3}, {3, true, 4}, {2, false, 4}, {2, false, 4}}) {
        next = count;
        std::atomic<bool> cancel{cancelled};
        auto result = stopped.respond("ciao", [](std::string_view) { return true; }, cancel);
        EXPECT_EQ(!result, cancelled) << count;
        EXPECT_EQ(stopped.lastThreads(), count);
        EXPECT_EQ(stopped.threadPoolsMade(), pools) << count << (cancelled ? " cancelled" : "");
    }
    // A chooser's nonsense still answers, on one thread.
    LlamaConversation odd(*loaded, "Sei un assistente.", [&] {
        auto s = seeded(4);
        s.threads = 0;
        s.threadsPerAnswer = [] { return -5; };
        return s;
    }());
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(odd.respond("ciao", [](std::string_view) { return true; }, cancel));
    EXPECT_EQ(odd.lastThreads(), 1);
    // Unless told, the machine chooses: at least one thread, at most the bound.
    const int now = LlamaRuntime::threadsNow();
    EXPECT_GE(now, 1);
    EXPECT_LE(now, LlamaRuntime::maxThreads);
}

TEST_F(LocalRunner, RunnerHoldsOneModelReusesItAndReleasesItWhenIdleOrGone)
{
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    LocalModelRunner runner([&] { return now; });
    const auto other = folder / "other.gguf";
    test::TinyModelShape shape;
    shape.seed = 8;
    ASSERT_TRUE(test::writeTinyModel(other, shape));

    auto a = runner.load("A", model);
    ASSERT_TRUE(a);
    auto again = runner.load("A", model);
    ASSERT_TRUE(again);
    EXPECT_EQ(a->get(), again->get());
    EXPECT_EQ(runner.loadCount(), 1);

    // A held conversation keeps answering after the runner let go of its model.
    LocalModelChat chat(runner, "A", model, "x", seeded(4));
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(chat.streamResponse("ciao", [](const std::string &) {}, cancel));

    now += std::chrono::seconds(599);
    runner.releaseIfIdle();
    EXPECT_EQ(runner.loadedID(), "A");
    now += std::chrono::seconds(1);
    runner.releaseIfIdle();
    EXPECT_EQ(runner.loadedID(), std::nullopt);
    EXPECT_TRUE(chat.streamResponse("ancora", [](const std::string &) {}, cancel));
    EXPECT_EQ(runner.loadCount(), 1) << "the conversation did not load again";

    ASSERT_TRUE(runner.load("A", model));
    ASSERT_TRUE(runner.load("B", other));
    EXPECT_EQ(runner.loadedID(), "B");
    runner.unload("A");
    EXPECT_EQ(runner.loadedID(), "B") << "unloading another model does nothing";
    runner.unload("B");
    EXPECT_EQ(runner.loadedID(), std::nullopt);

    // A failed load leaves nothing loaded; the next load of A loads it again.
    ASSERT_TRUE(runner.load("A", model));
    EXPECT_FALSE(runner.load("C", folder / "missing.gguf"));
    EXPECT_EQ(runner.loadedID(), std::nullopt);
    const int before = runner.loadCount();
    ASSERT_TRUE(runner.load("A", model));
    EXPECT_EQ(runner.loadCount(), before + 1);
}

TEST(LocalRunnerText, CompleteUTF8PrefixStopsBeforeAnUnfinishedCharacter)
{
    const struct {
        std::string text;
        std::size_t prefix;
    } cases[] = {
        {"", 0}, {"abc", 3}, {"\xC3\xA8", 2}, {"a\xC3", 1}, {"a\xE2\x82", 1}, {"a\xE2\x82\xAC", 4}, {"\xF0\x9F\x98", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(completeUTF8Prefix(c.text), c.prefix) << c.text;
}

// Threads come from the machine, one per physical core (twins of one core count once), never from
// the model's size.
TEST(LocalRunnerText, ThreadsAreThePhysicalCoresUpToTheBound)
{
    const struct {
        std::vector<std::pair<long, long>> cores;
        int threads;
    } cases[] = {
        {{}, 1},
        {{{0, 0}}, 1},
        {{{0, 0}, {0, 0}, {0, 1}, {0, 1}}, 2},
        {{{0, 0}, {1, 0}}, 2},
        {{{0, 0}, {0, 1}, {0, 2}, {0, 3}}, 4},
        {std::vector<std::pair<long, long>>(16, {0, 0}), 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LlamaRuntime::threadsFor(c.cores), c.threads);
    std::vector<std::pair<long, long>> many;
    for (long core = 0; core < 64; ++core)
        many.emplace_back(0, core);
    EXPECT_EQ(LlamaRuntime::threadsFor(many), LlamaRuntime::maxThreads);
    EXPECT_GE(LlamaRuntime::defaultThreads(), 1);
    EXPECT_LE(LlamaRuntime::defaultThreads(), LlamaRuntime::maxThreads);
}

// On a machine busy with other programs a conversation takes only the CPUs left free (its
// workers wait for each other by spinning), never fewer than one nor more than usual.
TEST(LocalRunnerText, ThreadsGiveWayToOtherProgramsWantingACPU)
{
    const struct {
        int usual;
        long others;
        int cpus;
        int threads;
    } cases[] = {
        {8, 0, 16, 8},   {8, 7, 16, 8},   {8, 10, 16, 6}, {8, 15, 16, 1}, {8, 40, 16, 1},
        {4, 0, 4, 4},    {4, 1, 4, 3},    {1, 0, 1, 1},   {1, 5, 1, 1},   {8, -3, 16, 8},
        {8, 1L << 40, 16, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LlamaRuntime::threadsBeside(c.usual, c.others, c.cpus), c.threads)
            << c.usual << " " << c.others << " " << c.cpus;
    EXPECT_GE(LlamaRuntime::othersRunning(), 0);
}

// A random model's tokens are any bytes: what is no UTF-8 is dropped wherever it comes, and the
// start of a character whose rest may still come waits for it.
TEST(LocalRunnerText, TakeValidUTF8DropsBadBytesAnywhereAndKeepsAnOpenCharacter)
{
    const struct {
        std::string pending, taken, left;
    } cases[] = {
        {"abc", "abc", ""},
        {"a\xFF" "b", "ab", ""},
        {"SEL\xC3\x28" "ECT", "SEL(ECT", ""},
        {"\xED\xA0\x80x", "x", ""}, // a surrogate's encoding
        {"\xC0\xAFy", "y", ""},      // an overlong "/"
        {"ok\xE2\x82", "ok", "\xE2\x82"},
        {"\x80\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
        {"\xF0\x9F", "", "\xF0\x9F"},
    };
    for (const auto &c : cases) {
        std::string pending = c.pending;
        EXPECT_EQ(takeValidUTF8(pending), c.taken) << c.pending;
        EXPECT_EQ(pending, c.left) << c.pending;
    }
}

} // namespace
} // namespace pelmar
