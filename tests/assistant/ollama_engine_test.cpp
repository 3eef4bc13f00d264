// The Ollama engine and client against the scripted peer: the request body, the NDJSON stream and
// its errors, a stalled reply stopped by the consumer, a think block, the status and its texts,
// the default model; and the reasoning-block rule and the settings' factory and readiness.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/assistant/answer_stream.h"
#include "core/assistant/assistant_settings.h"
#include "core/assistant/ollama_chat.h"
#include "core/assistant/ollama_client.h"
#include "core/base/json.h"
#include "core/settings/settings_store.h"
#include "tests/assistant/ollama_peer.h"

namespace pelmar {
namespace {

using test::OllamaPeer;

struct Streamed {
    std::vector<std::string> elements;
    Result<void, AssistantError> result;
};

Streamed ask(OllamaChat &chat, const std::string &message, const std::atomic<bool> &cancel)
{
    Streamed streamed;
    streamed.result = chat.streamResponse(message, [&](const std::string &a) { streamed.elements.push_back(a); }, cancel);
    return streamed;
}

Streamed ask(OllamaChat &chat, const std::string &message)
{
    std::atomic<bool> cancel{false};
    return ask(chat, message, cancel);
}

TEST(StripThinkBlock, Cases)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<think>hmm</think>\n\nSELECT 1", "SELECT 1"},
        {"Ok <think>still thinking", "Ok "},
        {"no tag </think> here", "no tag </think> here"},
        {"<think>a</think> mid <think>b</think> end", "mid <think>b</think> end"},
        {"plain", "plain"},
        {"<thi", "<thi"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stripThinkBlock(c.in), c.out) << c.in;
}

TEST(OllamaChat, SendsTheWholeConversationAndStreamsTheGrowingAnswer)
{
    OllamaPeer peer;
    peer.queueChat(OllamaPeer::answer({"SELECT ", "1"}));
    peer.queueChat(OllamaPeer::answer({"again"}));
    OllamaChat chat(peer.address(), "qwen2.5-coder", "the rules");

    auto first = ask(chat, "Request: one");
    ASSERT_TRUE(first.result.hasValue()) << errorMessage(first.result.error().text());
    EXPECT_EQ(first.elements, (std::vector<std::string>{"SELECT ", "SELECT 1"}));

    auto second = ask(chat, "Request: two");
    ASSERT_TRUE(second.result.hasValue());
    ASSERT_EQ(peer.chatBodies().size(), 2u);
    const auto body = parseJSON(peer.chatBodies()[1]).value();
    EXPECT_EQ(body["model"], "qwen2.5-coder");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["think"], false);
    EXPECT_EQ(body["keep_alive"], "30m");
    EXPECT_EQ(body["options"], Json({{"temperature", 0.3}}));
    EXPECT_EQ(body.size(), 6u);
    const Json expected = Json::array({{{"role", "system"}, {"content", "the rules"}},
                                       {{"role", "user"}, {"content", "Request: one"}},
                                       {{"role", "assistant"}, {"content", "SELECT 1"}},
                                       {{"role", "user"}, {"content", "Request: two"}}});
    EXPECT_EQ(body["messages"], expected);
}

TEST(OllamaChat, RepliesThatEndTheStream)
{
    struct Case {
        const char *name;
        OllamaPeer::Reply reply;
        std::optional<std::string> error; // absent: ends normally
        std::vector<std::string> elements;
    };
    auto withError = OllamaPeer::answer({"SEL"});
    withError.chunks.insert(withError.chunks.end() - 1, R"({"error":"model crashed"})" "\n");
    auto skipped = OllamaPeer::answer({"a", "b"});
    skipped.chunks.insert(skipped.chunks.begin() + 1, {"\n", "[1,2]\n", "not json\n"});
    auto unterminated = OllamaPeer::answer({"x"});
    unterminated.chunks = {R"({"message":{"content":"tail"},"done":true})"};
    auto cut = OllamaPeer::answer({"SELECT ", "id"});
    cut.chunks.pop_back(); // the connection closes before the line that ends the answer
    auto lengthLimit = OllamaPeer::answer({"SELECT ", "id"});
    lengthLimit.chunks.back() = R"({"message":{"content":""},"done":true,"done_reason":"length"})" "\n";
    auto endless = OllamaPeer::answer({"x"});
    endless.chunks = {R"({"message":{"content":"a"}})" "\n", std::string(3000000, ' ')};
    const Case cases[] = {
        {"no content", OllamaPeer::Reply{200, {R"({"done":true})" "\n"}, false}, std::nullopt, {}},
        {"error after content", withError, "Ollama: model crashed", {"SEL"}},
        {"404 with an error body", OllamaPeer::Reply{404, {R"({"error":"model \"x\" not found"})" "\n"}, false},
         "Ollama: model \"x\" not found", {}},
        {"500 empty", OllamaPeer::Reply{500, {}, false}, "Ollama: Ollama ha risposto con il codice 500.", {}},
        {"lines that are not objects", skipped, std::nullopt, {"a", "ab"}},
        {"last line without line feed", unterminated, std::nullopt, {"tail"}},
        {"think block never closed", OllamaPeer::answer({"<think>", "why"}), std::nullopt, {""}},
        {"cut before the last line", cut, "Ollama: la risposta si è interrotta prima della fine ed è incompleta.",
         {"SELECT ", "SELECT id"}},
        {"ended by the length limit", lengthLimit,
         "La risposta ha raggiunto la lunghezza massima del modello ed è incompleta.", {"SELECT ", "SELECT id"}},
        {"a line that never ends", endless, "Ollama: una riga della risposta supera 2 MB.", {"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OllamaPeer peer;
        peer.queueChat(c.reply);
        OllamaChat chat(peer.address(), "m", "i");
        auto streamed = ask(chat, "q");
        EXPECT_EQ(streamed.elements, c.elements);
        if (c.error) {
            ASSERT_FALSE(streamed.result.hasValue());
            EXPECT_EQ(streamed.result.error().text().description, *c.error);
            EXPECT_EQ(chat.messages().back().role, "user"); // nothing stored after a failure
        } else {
            ASSERT_TRUE(streamed.result.hasValue()) << errorMessage(streamed.result.error().text());
            EXPECT_EQ(chat.messages().back().role, "assistant");
        }
    }
}

// A long answer streamed a character at a time: the sink sees a state per interval at most (not
// one per piece), the last one whole; past the bound the stream stops with the Italian text and
// what came is the last state.
TEST(OllamaChat, AnAnswerOfManyPiecesReachesTheSinkPacedAndBounded)
{
    const struct {
        std::size_t pieces;
        bool complete;
    } cases[] = {{200000, true}, {300000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pieces);
        OllamaPeer peer;
        peer.queueChat(OllamaPeer::answer(std::vector<std::string>(c.pieces, "x")));
        OllamaChat chat(peer.address(), "m", "i");
        const auto start = std::chrono::steady_clock::now();
        auto streamed = ask(chat, "q");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(streamed.elements.empty());
        EXPECT_LE(streamed.elements.size(), std::size_t(elapsed / std::chrono::milliseconds(50)) + 2);
        if (c.complete) {
            ASSERT_TRUE(streamed.result.hasValue()) << errorMessage(streamed.result.error().text());
            EXPECT_EQ(streamed.elements.back(), std::string(c.pieces, 'x'));
        } else {
            ASSERT_FALSE(streamed.result.hasValue());
            EXPECT_EQ(streamed.result.error().text().description,
                      "La risposta ha superato 256 kB ed è stata fermata lì: è incompleta.");
            EXPECT_EQ(streamed.elements.back(), std::string(AnswerStream::defaultLimit, 'x'));
            EXPECT_EQ(chat.messages().back().role, "user");
        }
    }
}

TEST(OllamaChat, TheStoredAnswerKeepsItsThinkBlock)
{
    OllamaPeer peer;
    peer.queueChat(OllamaPeer::answer({"<think>plan</think>", "\n\nSELECT 2"}));
    OllamaChat chat(peer.address(), "m", "i");
    auto streamed = ask(chat, "q");
    ASSERT_TRUE(streamed.result.hasValue());
    EXPECT_EQ(streamed.elements.back(), "SELECT 2");
    EXPECT_EQ(chat.messages().back().content, "<think>plan</think>\n\nSELECT 2");
}

TEST(OllamaChat, StoppingAStalledReplyEndsTheRequestAtTheServer)
{
    OllamaPeer peer;
    auto stalled = OllamaPeer::answer({"SELECT"});
    stalled.chunks.pop_back();
    stalled.stall = true;
    peer.queueChat(stalled);
    OllamaChat chat(peer.address(), "m", "i");
    std::atomic<bool> cancel{false};
    std::atomic<bool> sawFirst{false};
    Result<void, AssistantError> result;
    std::thread asker([&] {
        result = chat.streamResponse("q", [&](const std::string &) { sawFirst = true; }, cancel);
    });
    ASSERT_TRUE(peer.waitForChats(1));
    while (!sawFirst)
        std::this_thread::yield();
    cancel = true;
    EXPECT_TRUE(peer.waitForHangUp());
    asker.join();
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(result.error().kind, AssistantError::Kind::cancelled);
    EXPECT_EQ(chat.messages().back().role, "user");
}

TEST(OllamaChat, NoServerIsAFailureWithATextAndAnAddressThatIsNotOneIsRefused)
{
    OllamaChat unreachable("http://127.0.0.1:1", "m", "i");
    auto streamed = ask(unreachable, "q");
    ASSERT_FALSE(streamed.result.hasValue());
    EXPECT_FALSE(streamed.result.error().text().description.empty());

    for (const char *bad : {"ftp://127.0.0.1", "http://user:pw@host", "http://host/path?x", "127.0.0.1:11434", "http://"})
        EXPECT_TRUE(ollamaAddressProblem(bad)) << bad;
    for (const char *good : {"http://127.0.0.1:11434", "https://ollama.lan/", "http://[::1]:11434"})
        EXPECT_FALSE(ollamaAddressProblem(good)) << good;
}

TEST(OllamaClient, StatusFromTheTags)
{
    struct Case {
        const char *name;
        int status;
        std::string body;
        bool running;
        std::vector<std::string> names;
    } cases[] = {
        {"sorted by bytes, embedding models dropped", 200,
         R"({"models":[{"name":"qwen3:8b","size":5,"digest":"x"},{"name":"Llama3","size":4},{"name":"nomic-EMBED-text","size":1}]})",
         true, {"Llama3", "qwen3:8b"}},
        {"only embedding models", 200, R"({"models":[{"name":"mxbai-embed","size":1}]})", true, {}},
        {"not JSON", 200, "hello", false, {}},
        {"a size that is not an integer", 200, R"({"models":[{"name":"a","size":"1"}]})", false, {}},
        {"no models member", 200, R"({"tags":[]})", false, {}},
        {"another status", 500, R"({"models":[]})", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OllamaPeer peer;
        peer.setTags(c.status, c.body);
        const auto status = OllamaClient::status(peer.address(), {});
        EXPECT_EQ(status.running, c.running);
        std::vector<std::string> names;
        for (const auto &model : status.models)
            names.push_back(model.name);
        EXPECT_EQ(names, c.names);
    }
}

TEST(OllamaClient, ProblemTextsAndInstalledCheck)
{
    const auto folder = std::filesystem::temp_directory_path() / ("pelmar-ollama-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto program = folder / "ollama";
    { std::ofstream(program).put('x'); }
    const auto stopped = OllamaClient::status("http://127.0.0.1:1", {folder / "missing", program});
    EXPECT_EQ(stopped, OllamaClient::Status::stopped(true));
    EXPECT_NE(stopped.problem()->find("non è avviato"), std::string::npos);
    EXPECT_NE(OllamaClient::Status::stopped(false).problem()->find("non è installato"), std::string::npos);
    EXPECT_NE(OllamaClient::Status::runningWith({}).problem()->find("non ha modelli"), std::string::npos);
    EXPECT_FALSE(OllamaClient::Status::runningWith({{"a", 1}}).problem());
    std::filesystem::remove_all(folder);
}

TEST(OllamaClient, DefaultModel)
{
    EXPECT_FALSE(OllamaClient::defaultModel({}));
    EXPECT_EQ(OllamaClient::defaultModel({{"llama", 1}, {"qwen3", 2}, {"Qwen2.5-Coder", 3}})->name, "Qwen2.5-Coder");
    EXPECT_EQ(OllamaClient::defaultModel({{"llama", 1}, {"QWEN3", 9}})->name, "QWEN3");
    EXPECT_EQ(OllamaClient::defaultModel({{"b", 7}, {"a", 3}, {"c", 3}})->name, "a");
}

class AssistantSettingsTest : public ::testing::Test {
protected:
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("pelmar-assistant-settings-" + std::to_string(::getpid()) + ".json");
    SettingsStore store{file};
    AssistantSettings settings{store};
    void TearDown() override { std::filesystem::remove(file); }
};

TEST_F(AssistantSettingsTest, EngineNamesAndTheStoredChoice)
{
    EXPECT_EQ(settings.engine(), AssistantEngineKind::apple);
    (void)store.set(AssistantSettings::engineKey, "siri");
    EXPECT_EQ(settings.engine(), AssistantEngineKind::apple);
    EXPECT_EQ(store.text(AssistantSettings::engineKey), "siri"); // the derived value is not written back
    EXPECT_EQ(settings.engineName(), "Modello di sistema");
    settings.setEngine(AssistantEngineKind::ollama);
    EXPECT_EQ(settings.engineName(), "Ollama");
    settings.setOllamaModel("qwen3:8b");
    EXPECT_EQ(settings.engineName(), "Ollama \u00B7 qwen3:8b");
    settings.setOllamaModel(std::nullopt);
    EXPECT_FALSE(store.isStored(AssistantSettings::ollamaModelKey));
    settings.setEngine(AssistantEngineKind::local);
    EXPECT_EQ(settings.engineName(), "Modello scaricato");
    EXPECT_EQ(settings.ollamaAddress(), "http://127.0.0.1:11434");
}

TEST_F(AssistantSettingsTest, ReadinessOfEachEngine)
{
    OllamaPeer peer;
    peer.setTags(200, R"({"models":[{"name":"qwen3:8b","size":5}]})");
    (void)store.set(AssistantSettings::ollamaAddressKey, peer.address());
    EXPECT_EQ(settings.problem(), std::string(systemModelProblem));
    settings.setEngine(AssistantEngineKind::local);
    EXPECT_EQ(settings.problem(), std::string(localModelsProblem));
    settings.setEngine(AssistantEngineKind::ollama);
    EXPECT_EQ(settings.problem(), std::string(chooseOllamaModelText));
    settings.setOllamaModel("QWEN3:8b"); // the comparison is exact
    EXPECT_EQ(settings.problem(), std::string(chooseOllamaModelText));
    settings.setOllamaModel("qwen3:8b");
    EXPECT_FALSE(settings.problem());

    peer.queueChat(OllamaPeer::answer({"ok"}));
    auto chat = settings.makeChat("instructions");
    std::atomic<bool> cancel{false};
    std::string last;
    ASSERT_TRUE(chat->streamResponse("q", [&](const std::string &a) { last = a; }, cancel).hasValue());
    EXPECT_EQ(last, "ok");
    EXPECT_EQ(parseJSON(peer.chatBodies().at(0)).value()["model"], "qwen3:8b");

    settings.setEngine(AssistantEngineKind::apple);
    auto unavailable = settings.makeChat("i");
    auto failed = unavailable->streamResponse("q", [](const std::string &) {}, cancel);
    ASSERT_FALSE(failed.hasValue());
    EXPECT_EQ(failed.error().text().description, systemModelProblem);
}

} // namespace
} // namespace pelmar
