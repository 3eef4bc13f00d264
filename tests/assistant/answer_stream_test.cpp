// The streamed answer: the reasoning block hidden as the pieces come, the same as the rule applied
// to the whole text however the text is cut into pieces; deliveries only of changes, paced on the
// clock, the last state always; the bound cutting on a whole character.
#include <gtest/gtest.h>

#include <random>

#include "core/assistant/answer_stream.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

struct Recorder {
    std::vector<std::string> states;
    AssistantChat::AnswerSink sink = [this](const std::string &answer) { states.push_back(answer); };
};

// Every piece delivered at once: a clock that never moves and no interval.
AnswerStream unpaced(Recorder &recorder, std::size_t limit = AnswerStream::defaultLimit)
{
    const auto fixed = std::chrono::steady_clock::time_point{};
    return AnswerStream(recorder.sink, limit, 0ms, [fixed] { return fixed; });
}

TEST(AnswerStream, HidesTheReasoningBlockAsTheRuleDoesOverTheWholeText)
{
    const std::string answers[] = {
        "<think>hmm</think>\n\nSELECT 1",
        "Ok <think>still thinking",
        "no tag </think> here",
        "<think>a</think> mid <think>b</think> end",
        "plain",
        "<thi",
        "  lead <think>x</think>  \u00A0trail \u2003\n",
        "<think></think>",
        "<think>a</think>\n \u0085 \n",
        "x<think>y</thin",
        "<think><think></think></think>z",
        "\xFF<think>\xC3</think>\xC3\xA8 ",
    };
    std::mt19937 random(11);
    for (const auto &answer : answers) {
        // Every byte a piece, then random cuts.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(answer + " round " + std::to_string(round));
            Recorder recorder;
            auto stream = unpaced(recorder);
            std::size_t at = 0;
            while (at < answer.size()) {
                const std::size_t size = round == 0 ? 1 : 1 + random() % 6;
                const auto piece = answer.substr(at, size);
                at += piece.size();
                ASSERT_TRUE(stream.append(piece));
                EXPECT_EQ(stream.visible(), stripThinkBlock(answer.substr(0, at)));
            }
            stream.finish();
            EXPECT_EQ(stream.raw(), answer);
            if (!recorder.states.empty()) {
                EXPECT_EQ(recorder.states.back(), stripThinkBlock(answer));
            }
            for (std::size_t i = 1; i < recorder.states.size(); ++i)
                EXPECT_NE(recorder.states[i], recorder.states[i - 1]) << "only changes are delivered";
        }
    }
}

TEST(AnswerStream, DeliversAtMostOncePerIntervalAndTheLastStateAlways)
{
    auto now = std::chrono::steady_clock::time_point{};
    Recorder recorder;
    AnswerStream stream(recorder.sink, AnswerStream::defaultLimit, 50ms, [&] { return now; });
    // 200,000 pieces over 10 s of the clock: one state per 50 ms at most, whatever the count.
    for (int i = 0; i < 200000; ++i) {
        ASSERT_TRUE(stream.append("x"));
        now += 50us;
    }
    stream.finish();
    EXPECT_LE(recorder.states.size(), 201u);
    EXPECT_GE(recorder.states.size(), 200u);
    EXPECT_EQ(recorder.states.back(), std::string(200000, 'x'));
    EXPECT_EQ(stream.deliveries(), recorder.states.size());

    // Pieces that change nothing shown (white space after a closed block, an open block) are
    // never delivered, however long the clock runs.
    Recorder quiet;
    AnswerStream hidden(quiet.sink, AnswerStream::defaultLimit, 50ms, [&] { return now; });
    ASSERT_TRUE(hidden.append("<think>a</think>"));
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(hidden.append(i % 2 ? " " : "\n"));
        now += 1ms;
    }
    hidden.finish();
    EXPECT_EQ(quiet.states, std::vector<std::string>{""});
}

TEST(AnswerStream, TheBoundCutsOnAWholeCharacterAndStopsTheStream)
{
    const struct {
        std::size_t limit;
        std::vector<std::string> pieces;
        std::string kept;
        bool cut;
    } cases[] = {
        {10, {"abcdef", "ghij\xC3\xA8"}, "abcdefghij", true},
        {4, {"abc\xC3\xA8"}, "abc", true},
        {5, {"abc\xC3\xA8"}, "abc\xC3\xA8", false},
        {3, {"ab", "c", "d"}, "abc", true},
        {6, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, "\xF0\x9F\x98\x80", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kept);
        Recorder recorder;
        auto stream = unpaced(recorder, c.limit);
        bool open = true;
        for (const auto &piece : c.pieces)
            open = stream.append(piece);
        stream.finish();
        EXPECT_EQ(open, !c.cut);
        EXPECT_EQ(stream.isCut(), c.cut);
        EXPECT_EQ(stream.raw(), c.kept);
        EXPECT_EQ(recorder.states.back(), c.kept);
        EXPECT_FALSE(stream.append("more"));
        EXPECT_EQ(stream.raw().size(), c.kept.size()) << "nothing is taken once cut";
    }
    Recorder recorder;
    AnswerStream stream(recorder.sink);
    EXPECT_EQ(stream.tooLong().text().description, "La risposta ha superato 256 kB ed è stata fermata lì: è incompleta.");
}

} // namespace
} // namespace pelmar
