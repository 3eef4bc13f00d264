// TabSeparatedStream over replies fed whole, a byte at a time and in two pieces split anywhere:
// the same rows or the same error every way, bytes that are not UTF-8 kept, and the ways a reply
// goes wrong (cut inside a row or before its header, a row of the wrong width, the server's error after the rows, a
// header that is no header) each an error.
#include <gtest/gtest.h>

#include "drivers/clickhouse/tab_separated_stream.h"

namespace pelmar {
namespace {

SessionResult<QueryResult> read(std::string_view body, std::optional<std::size_t> cap, bool byteByByte)
{
    TabSeparatedStream stream("SELECT", cap);
    if (!byteByByte) {
        stream.feed(body);
        return stream.finish();
    }
    for (char c : body)
        if (!stream.feed(std::string_view(&c, 1)))
            break;
    return stream.finish();
}

// The body in two pieces, the second from `split` on.
SessionResult<QueryResult> readSplit(std::string_view body, std::optional<std::size_t> cap, std::size_t split)
{
    TabSeparatedStream stream("SELECT", cap);
    if (stream.feed(body.substr(0, split)))
        stream.feed(body.substr(split));
    return stream.finish();
}

std::string outcome(const SessionResult<QueryResult> &result)
{
    if (!result)
        return "error: " + errorMessage(result.error());
    std::string text = result->commandTag ? "tag " + *result->commandTag + ";" : std::string();
    for (const auto &column : result->columns)
        text += column.name + ":" + column.typeName + ";";
    for (const auto &row : result->rows) {
        text += "|";
        for (const auto &cell : row)
            text += std::to_string(int(cell.kind())) + "=" + cell.stringValue().value_or("NULL") + ";";
    }
    return text + (result->isTruncated ? " (cut at the cap)" : "");
}

TEST(ClickHouseTabSeparated, RepliesReadTheSameWholeAndAByteAtATime)
{
    const std::string head = "n\ts\nUInt64\tNullable(String)\n";
    const struct {
        const char *name;
        std::string body;
        std::optional<std::size_t> cap;
        std::string expected;
    } cases[] = {
        {"empty body", "", std::nullopt, "tag OK;"},
        {"no rows", head, std::nullopt, "n:UInt64;s:Nullable(String);"},
        {"escapes, NULL and the text \\N", head + "1\ta\\tb\\nc\\\\d\\0e\n2\t\\N\n3\t\\\\N\n", std::nullopt,
         std::string("n:UInt64;s:Nullable(String);|2=1;1=a\tb\nc\\d") + '\0' + "e;|2=2;0=NULL;|2=3;1=\\N;"},
        {"bytes that are not UTF-8", head + "1\t\\0\x01\xff\\0\n2\t\xc3\n", std::nullopt,
         "n:UInt64;s:Nullable(String);|2=1;4=0x0001ff00;|2=2;4=0xc3;"},
        {"dates, and an Enum whose label names one",
         "e\td\tt\nEnum8('Date' = 1)\tNullable(DateTime('UTC'))\tLowCardinality(Nullable(Date32))\n"
         "Date\t2024-01-01 00:00:00\t2024-01-02\n",
         std::nullopt,
         "e:Enum8('Date' = 1);d:Nullable(DateTime('UTC'));t:LowCardinality(Nullable(Date32));|1=Date;6=2024-01-01 "
         "00:00:00;6=2024-01-02;"},
        {"the cap", head + "1\ta\n2\tb\n3\tc\n", 2, "n:UInt64;s:Nullable(String);|2=1;1=a;|2=2;1=b; (cut at the cap)"},
        {"cut inside a row", head + "1\ta\n2\tb", std::nullopt,
         "error: Risposta inattesa dal server: la risposta di ClickHouse si è interrotta prima della fine del "
         "risultato."},
        {"cut inside the header", "n\ts\nUInt", std::nullopt,
         "error: Risposta inattesa dal server: la risposta di ClickHouse non è nel formato "
         "TabSeparatedWithNamesAndTypes atteso."},
        {"a row too wide", head + "1\ta\tb\n", std::nullopt,
         "error: Risposta inattesa dal server: ClickHouse ha inviato una riga di 3 valori per 2 colonne."},
        {"a row too narrow", head + "1\n", std::nullopt,
         "error: Risposta inattesa dal server: ClickHouse ha inviato una riga di 1 valori per 2 colonne."},
        {"types too many", "n\ts\nUInt64\tString\tString\n", std::nullopt,
         "error: Risposta inattesa dal server: ClickHouse ha inviato 3 tipi per 2 colonne."},
        {"a header of more columns than are read", std::string(TabSeparatedStream::mostColumns, '\t') + "\n",
         std::nullopt,
         "error: Risposta inattesa dal server: Il server ha inviato un risultato di 4097 colonne: se ne leggono al "
         "massimo 4096."},
        {"the server's error after rows",
         head + "1\ta\nCode: 241, e.displayText() = DB::Exception: Memory limit, "
                "e.what() = DB::Exception\n",
         std::nullopt, "error: Code: 241, e.displayText() = Memory limit, e.what() = DB::Exception"},
        {"a newer server's error without a line end", head + "1\ta\nCode: 60. DB::Exception: gone. (version 24.1)",
         std::nullopt, "error: Code: 60. gone."},
        {"a row whose first value starts like an error", "s\tn\nString\tUInt8\nCode: 7, e.displayText() = mine\t1\n",
         std::nullopt, "s:String;n:UInt8;|1=Code: 7, e.displayText() = mine;2=1;"},
        {"one column, a value like an error", "s\nString\nCode: 7, e.displayText() = mine\n", std::nullopt,
         "error: Code: 7, e.displayText() = mine"},
        {"a page that is no header", "<html>\n<body>proxy</body>\n", std::nullopt,
         "error: Risposta inattesa dal server: la risposta di ClickHouse non è nel formato "
         "TabSeparatedWithNamesAndTypes atteso."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = outcome(read(c.body, c.cap, false));
        EXPECT_EQ(whole, c.expected);
        EXPECT_EQ(outcome(read(c.body, c.cap, true)), whole);
        // A line begun in one piece and ended in the next, with whole lines after it.
        for (std::size_t split = 1; split < c.body.size() && c.body.size() < 1000; ++split)
            EXPECT_EQ(outcome(readSplit(c.body, c.cap, split)), whole) << "split at " << split;
    }
}

TEST(ClickHouseTabSeparated, LiteralsOfArraysAndTuplesBecomeJSON)
{
    const struct {
        const char *literal;
        std::optional<std::string> json;
    } cases[] = {
        {"[1,2]", "[1,2]"},
        {"[]", "[]"},
        {"['a\\'b','c\\\\d','e\\tf']", R"(["a'b","c\\d","e\tf"])"},
        {"(1,'x',NULL)", R"([1,"x",null])"},
        {"[[1,2],[3]]", "[[1,2],[3]]"},
        {"['2024-01-01']", R"(["2024-01-01"])"},
        {"[inf,nan]", R"(["inf","nan"])"},
        {"['\\xff']", "[\"\xef\xbf\xbd\"]"},
        {"[1,2", std::nullopt},
        {"['open]", std::nullopt},
        {"[1] x", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(clickHouseLiteralJSON(c.literal), c.json);
    }
    // Nesting is bounded.
    EXPECT_EQ(clickHouseLiteralJSON(std::string(100000, '[') + std::string(100000, ']')), std::nullopt);
}

} // namespace
} // namespace pelmar
