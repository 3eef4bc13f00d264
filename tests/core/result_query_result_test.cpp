// QueryResult's status line, duration text and lookups; the texts of the two error types.
#include <gtest/gtest.h>

#include "core/query/connection_error.h"
#include "core/query/database_error.h"
#include "core/query/query_result.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;

// Checks the texts and lookups that a finished query's result and its errors offer, with results
// and errors built in memory. The status-line test starts from resultWithRows or from a bare
// QueryResult, sets the duration and counts, and compares the whole line. The cell-text test pairs
// values with a column, since the column decides whether a value is shortened. Comparisons are
// exact, so spaces, separators and Italian wording are part of what is pinned.
QueryResult resultWithRows(std::size_t count)
{
    QueryResult result;
    // This column separates a query that found nothing from a statement that returns no rows: with
    // it, zero rows read "0 righe"; a bare QueryResult reads "OK".
    result.columns = {ResultColumn{.name = "id", .typeName = "int4", .isNumeric = true}};
    for (std::size_t i = 0; i < count; ++i)
        result.rows.push_back({DBValue::number("1")});
    return result;
}

TEST(QueryResultDuration, Texts)
{
    // The unit is chosen before rounding: 999.5 ms rounds to "1000 ms", not "1.00 s". Below one
    // millisecond nothing rounds up, so 990 µs stays "<1 ms", as does a negative duration. Seconds
    // keep two decimals and do not turn into minutes.
    const std::pair<std::chrono::nanoseconds, const char *> cases[] = {
        {0ns, "<1 ms"},     {990us, "<1 ms"},   {1ms, "1 ms"},        {999400us, "999 ms"}, {999500us, "1000 ms"},
        {1500ms, "1.50 s"}, {1006ms, "1.01 s"}, {62345ms, "62.35 s"}, {-5ms, "<1 ms"},
    };
    for (const auto &[duration, text] : cases)
        EXPECT_EQ(QueryResult::formatDuration(duration), text) << duration.count();
}

TEST(QueryResultSummary, Lines)
{
    QueryResult empty = resultWithRows(0);
    empty.duration = 12ms;
    EXPECT_EQ(empty.summary("it_IT"), "0 righe · 12 ms");

    // 1000 is the smallest count that needs a group separator. The locale groups the count as
    // "1.000", while the duration keeps its decimal point.
    QueryResult truncated = resultWithRows(1000);
    truncated.isTruncated = true;
    truncated.duration = 1500ms;
    EXPECT_EQ(truncated.summary("it_IT"), "1.000 righe (troncate) · 1.50 s");

    QueryResult one = resultWithRows(1);
    one.duration = 12ms;
    EXPECT_EQ(one.summary("it_IT"), "1 riga · 12 ms");

    // Without columns, the line counts affected rows instead of returned ones.
    QueryResult update;
    update.affectedRows = 1;
    update.duration = 400us;
    EXPECT_EQ(update.summary("it_IT"), "1 riga interessata · <1 ms");
    update.affectedRows = 3;
    update.duration = 400us;
    EXPECT_EQ(update.summary("it_IT"), "3 righe interessate · <1 ms");
    update.affectedRows = 1234567;
    EXPECT_EQ(update.summary("it_IT"), "1.234.567 righe interessate · <1 ms");

    // With neither columns nor an affected count, the command tag leads the line.
    QueryResult ddl;
    ddl.commandTag = "CREATE TABLE";
    ddl.duration = 2ms;
    EXPECT_EQ(ddl.summary("it_IT"), "CREATE TABLE · 2 ms");
    // Without a tag, "OK" takes its place, so the line still has a first part.
    ddl.commandTag.reset();
    EXPECT_EQ(ddl.summary("it_IT"), "OK · 2 ms");
}

// A floating-point value shows the digits its engine's own client shows, and only where those
// digits change it; every other value, and every column without the rule, shows as sent.
TEST(ShownCellText, FloatingPointValuesReadAsTheEnginesClientShowsThem)
{
    // Fifteen significant digits turn 61.599999999999994 into 61.6000000000000, and the trailing
    // zeros go, leaving "61.6".
    const ResultColumn fifteen{.name = "total", .shownDigits = 15};
    const ResultColumn exact{.name = "total"};
    struct Case {
        DBValue value;
        std::string shown;
    };
    const Case cases[] = {
        {DBValue::number("61.599999999999994"), "61.6"},
        {DBValue::number("0.30000000000000004"), "0.3"},
        {DBValue::number("-0.30000000000000004"), "-0.3"},
        {DBValue::number("1.2345678901234567"), "1.23456789012346"},
        {DBValue::number("99.99999999999999"), "100.0"},     // rounds up to an integral value: still a real
        {DBValue::number("1.0000000000000002e+20"), "1.0e+20"},
        {DBValue::number("1.2345678901234567e-7"), "1.23456789012346e-07"},
        {DBValue::number("310.0"), "310.0"},               // short values as sent
        {DBValue::number("0.000001234"), "0.000001234"},   // not turned into an exponent
        {DBValue::number("1e+300"), "1e+300"},
        {DBValue::number("12345678901234567890"), "12345678901234567890"}, // an integer is never rounded
        {DBValue::number("Inf"), "Inf"},
        {DBValue::number("NaN"), "NaN"},
        {DBValue::number("1.5x"), "1.5x"},                 // not a number: as sent
        {DBValue::number(" 61.599999999999994"), " 61.599999999999994"},
        {DBValue::text("61.599999999999994"), "61.599999999999994"}, // text is text
        {DBValue::null(), "NULL"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(shownCellText(c.value, fifteen), c.shown) << c.value.cellText();
        // The same value under a column without the rule must keep its sent text.
        EXPECT_EQ(shownCellText(c.value, exact), c.value.cellText()) << c.value.cellText();
    }
    EXPECT_EQ(shownCellText(DBValue::number("61.599999999999994"), ResultColumn{.shownDigits = 40}),
              "61.599999999999994")
        << "digits out of range leave the text";
}

TEST(QueryResultLookup, ColumnsAndValues)
{
    QueryResult result;
    // The repeated "id" checks that a lookup by name takes the first match: index 0, hence "1" and
    // not "x".
    result.columns = {{.name = "id"}, {.name = "name"}, {.name = "id"}};
    result.rows = {{DBValue::number("1"), DBValue::text("a"), DBValue::number("x")}, {DBValue::number("2")}};
    EXPECT_EQ(result.columnIndex("id"), 0u);
    EXPECT_EQ(result.columnIndex("Name"), std::nullopt);
    EXPECT_EQ(result.value(0, "name"), DBValue::text("a"));
    EXPECT_EQ(result.value(0, "id"), DBValue::number("1"));
    EXPECT_TRUE(result.value(0, "missing").isNull());
    EXPECT_TRUE(result.value(-1, "id").isNull());
    // The last row has index 1, so 2 is the first index past the end.
    EXPECT_TRUE(result.value(2, "id").isNull());
    EXPECT_TRUE(result.value(1, "name").isNull()); // short row
    EXPECT_TRUE(result.hasColumns());
    EXPECT_FALSE(QueryResult().hasColumns());
    // Two empty results still differ in id, so an id cannot stand for equal content.
    EXPECT_NE(QueryResult().id, QueryResult().id);
}

TEST(ErrorTexts, DatabaseAndConnectionErrors)
{
    // Message, detail and hint are joined by blank lines; code and position stay out of the text.
    DatabaseError full{
        .message = "relation \"x\" does not exist", .code = "42P01", .detail = "D", .hint = "H", .position = 15};
    EXPECT_EQ(errorMessage(full), "relation \"x\" does not exist\n\nD\n\nH");
    EXPECT_EQ(errorMessage(DatabaseError{.message = "M", .code = "1"}), "M");

    // The first three kinds put a fixed phrase before the given detail; tlsFiles and network pass
    // their text through unchanged.
    const std::pair<ConnectionError, const char *> cases[] = {
        {ConnectionError::protocolViolation("tipo R"), "Risposta inattesa dal server: tipo R"},
        {ConnectionError::authentication("password errata"), "Autenticazione non riuscita: password errata"},
        {ConnectionError::unsupported("seconda connessione"), "Non supportato: seconda connessione"},
        {ConnectionError::tlsFiles("Il file della chiave non si apre."), "Il file della chiave non si apre."},
        {ConnectionError::network("Rete irraggiungibile."), "Rete irraggiungibile."},
        {ConnectionError::connectionClosed(), "La connessione al server è stata chiusa."},
        {ConnectionError::timeout(), "Il server non ha risposto in tempo."},
        {ConnectionError::tlsRequiredButUnavailable(), "TLS è obbligatorio ma il server non lo offre."},
        {ConnectionError::missingPassword(), "Serve una password per questo database."},
    };
    for (const auto &[error, text] : cases) {
        // Only the first part is filled, so errorMessage must add no blank lines.
        EXPECT_EQ(error.text(), (ErrorText{text, "", ""}));
        EXPECT_EQ(errorMessage(error), text);
    }
}

} // namespace
} // namespace pelmar
