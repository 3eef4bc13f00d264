// The fast reader of the duckdb program's plain rows against the general JSON parser: odd
// strings (escapes, controls, bidi marks, NUL, lone surrogates, broken UTF-8, huge ones) are read
// by the fast reader itself, to the same bytes, and refused where the general parser refuses them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "drivers/duckdb/duckdb_executor.h"
#include "drivers/duckdb/flat_rows.h"

namespace pelmar {
namespace {

// Every event a reader is sent, its strings' bytes included.
struct Recorder : nlohmann::json::json_sax_t {
    std::vector<std::string> events;

    bool null() override { return add("null"); }
    bool boolean(bool v) override { return add(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return add("n" + std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add("n" + std::to_string(v)); }
    bool number_float(number_float_t, const string_t &lexeme) override { return add("n" + lexeme); }
    bool string(string_t &v) override { return add("s" + v); }
    bool binary(binary_t &) override { return add("binary"); }
    bool start_object(std::size_t) override { return add("{"); }
    bool key(string_t &k) override { return add("k" + k); }
    bool end_object() override { return add("}"); }
    bool start_array(std::size_t) override { return add("["); }
    bool end_array() override { return add("]"); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::json::exception &) override { return false; }

private:
    bool add(std::string event)
    {
        events.push_back(std::move(event));
        return true;
    }
};

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out.append(piece);
    return out;
}

TEST(DuckDBFlatRows, OddStringsReadAsTheGeneralParserReadsThemWithoutIt)
{
    // The text between a string's quotes, as the program could write it.
    std::vector<std::string> strings = {
        "abc",
        "caff\xC3\xA8",
        R"(\"\\\/\b\f\n\r\t)",
        R"(\u0000)",
        R"(a\u0000b\u0000)",
        R"(\u0001\u001f\u007f)",
        "\x7F",
        R"(\u00e9\u20AC\uFFFF)",
        R"(\u202e\u2066x\u2069)",
        "\xE2\x80\xAE"
        "abc"
        "\xE2\x81\xA6",
        R"(\ud83d\ude00)",
        R"(\uD83D\uDE00tail)",
        R"(\ud800)",
        R"(x\ud800)",
        R"(\ud800\u0041)",
        R"(\ud800\n)",
        R"(\ud800x)",
        R"(\udc00)",
        R"(\ud800\ud800)",
        R"(\ude00\ud83d)",
        R"(\x)",
        R"(\u12)",
        R"(\u12G4)",
        R"(\U0041)",
        "\x01",
        "tab\there",
        "\xFF",
        "\xC0\x80",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xE2\x80",
        "abcdefghijklmn\xFF",
        "\xFF"
        "abcdefghijklmn",
        repeated("\xC3\xA8", 20) + R"(\n)",
        repeated("x", 1 << 20) + R"(\u00e9)",
        repeated(R"(\u00e9\ud83d\ude00\")", 1 << 16),
    };
    // An escape at every place of the first two eight-byte words and past them.
    for (std::size_t at = 0; at < 18; ++at)
        strings.push_back(std::string(at, 'y') + R"(\")" + std::string(17 - at, 'z'));
    for (const std::string &inner : strings) {
        SCOPED_TRACE(inner.size() > 80 ? inner.substr(0, 80) + "..." : inner);
        const std::string answer = "[{\"" + inner + "\":\"" + inner + "\",\"n\":1}]";
        Recorder general, fast;
        const bool parsed = nlohmann::json::sax_parse(answer, &general);
        EXPECT_EQ(readFlatRows(answer, fast), parsed);
        if (parsed) {
            EXPECT_EQ(fast.events, general.events);
        }

        auto result = DuckDBExecutor::parseOutput(answer, "q", std::nullopt);
        ASSERT_EQ(result.hasValue(), parsed);
        if (!parsed)
            continue;
        // "[", "{", the key, its string, ...
        ASSERT_GE(general.events.size(), 4u);
        ASSERT_EQ(result->columns.size(), 2u);
        EXPECT_EQ("k" + result->columns[0].name, general.events[2]);
        EXPECT_EQ("s" + result->rows[0].at(0).stringValue().value_or("<null>"), general.events[3]);
    }
}

} // namespace
} // namespace pelmar
