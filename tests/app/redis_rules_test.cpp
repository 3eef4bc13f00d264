// The Redis window's rules that need no server: console lines split into arguments, the commands
// the console refuses on the shared connection, the TTL field's reading, the replies that mean
// nothing was written, the guard's quoted text, the list's texts and the type badge's look.
#include <gtest/gtest.h>

#include "app/redis/redis_console_line.h"
#include "app/redis/redis_key_list_model.h"
#include "app/redis/redis_type_badge.h"
#include "app/redis/redis_workspace_model.h"

namespace pelmar::app {
namespace {

TEST(RedisConsoleLine, SplitsLikeTheCommandLineClient)
{
    const struct {
        const char *name;
        QString line;
        QStringList arguments;
    } cases[] = {
        {"double quotes keep a space", QStringLiteral("SET k \"a b\""), {"SET", "k", "a b"}},
        {"empty quotes give an empty argument", QStringLiteral("SET k \"\""), {"SET", "k", ""}},
        {"backslash n inside quotes", QStringLiteral("ECHO 'x\\ny'"), {"ECHO", "x\ny"}},
        {"an unclosed quote still ends its argument", QStringLiteral("SET k \"open"), {"SET", "k", "open"}},
        {"the other quote inside is plain", QStringLiteral("SET k \"it's\""), {"SET", "k", "it's"}},
        {"escaped quote inside", QStringLiteral("SET k \"a\\\"b\""), {"SET", "k", "a\"b"}},
        {"backslash outside quotes is plain", QStringLiteral("GET a\\nb"), {"GET", "a\\nb"}},
        {"quoted and bare parts join", QStringLiteral("GET pre\"fi x\"post"), {"GET", "prefi xpost"}},
        {"a backslash ending the line stays", QStringLiteral("ECHO \"a\\"), {"ECHO", "a\\"}},
        {"runs of whitespace, tabs and other spaces", QStringLiteral("  GET\t\t k\u00a0\u2003 "), {"GET", "k"}},
        {"only whitespace", QStringLiteral(" \t "), {}},
        {"a combining mark stays with its quote's letter",
         QStringLiteral("SET k \"e\u0301\""),
         {"SET", "k", "e\u0301"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitConsoleLine(c.line), c.arguments);
    }
    EXPECT_EQ(consoleWords({QStringLiteral("SET"), QStringLiteral("città")}),
              (std::vector<std::string>{"SET", "citt\xc3\xa0"}));
}

TEST(RedisConsoleLine, RefusesWhatWouldChangeOrHoldTheSharedConnection)
{
    const struct {
        std::vector<std::string> words;
        bool refused;
    } cases[] = {
        {{"multi"}, true},
        {{"EXEC"}, true},
        {{"WATCH", "k"}, true},
        {{"SUBSCRIBE", "c"}, true},
        {{"PSUBSCRIBE", "c*"}, true},
        {{"HELLO", "3"}, true},
        {{"RESET"}, true},
        {{"AUTH", "x"}, true},
        {{"client", "reply", "off"}, true},
        {{"MONITOR"}, true},
        {{"BLPOP", "q", "0"}, true},
        {{"BZPOPMIN", "z", "0"}, true},
        {{"WAIT", "1", "0"}, true},
        {{"XREAD", "COUNT", "1", "block", "0", "STREAMS", "s", "$"}, true},
        {{"XREAD", "STREAMS", "block", "0"}, false},
        {{"SELECT", "2"}, false},
        {{"CLIENT", "LIST"}, false},
        {{"GET", "k"}, false},
        {{"FLUSHDB"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.front());
        EXPECT_EQ(consoleRefusal(c.words).has_value(), c.refused);
    }
    EXPECT_TRUE(consoleRefusal({"MULTI"})->startsWith(QStringLiteral("(rifiutato) MULTI ")));
}

TEST(RedisWrites, TTLFieldAcceptsOnlyWholeSecondsAboveZero)
{
    const QString rule = RedisWorkspaceModel::ttlRuleText();
    const struct {
        QString text;
        std::optional<std::int64_t> seconds;
        bool problem;
    } cases[] = {
        {QStringLiteral(""), std::nullopt, false},
        {QStringLiteral(" \t "), std::nullopt, false},
        {QStringLiteral(" 30 "), 30, false},
        {QStringLiteral("+30"), 30, false},
        {QStringLiteral("9223372036854775807"), INT64_MAX, false},
        {QStringLiteral("9223372036854775808"), std::nullopt, true},
        {QStringLiteral("0"), std::nullopt, true},
        {QStringLiteral("-5"), std::nullopt, true},
        {QStringLiteral("abc"), std::nullopt, true},
        {QStringLiteral("1.5"), std::nullopt, true},
        {QStringLiteral("1m"), std::nullopt, true},
        {QStringLiteral("+"), std::nullopt, true},
        {QStringLiteral("30\n"), std::nullopt, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const auto reading = RedisWorkspaceModel::readTTL(c.text);
        EXPECT_EQ(reading.seconds, c.seconds);
        EXPECT_EQ(reading.problem.has_value(), c.problem);
        EXPECT_EQ(reading.problem.value_or(rule), rule);
    }
}

TEST(RedisWrites, RepliesThatMeanNothingWasWritten)
{
    using Command = RedisWorkspaceModel::Command;
    const struct {
        const char *name;
        Command command;
        RedisReply reply;
        std::optional<QString> refusal;
    } cases[] = {
        {"an error reply, verbatim",
         {"SET", "k", "v", "KEEPTTL"},
         RedisReply::error("ERR syntax error"),
         QStringLiteral("ERR syntax error")},
        {"a queued command has not run",
         {"SET", "k", "v"},
         RedisReply::status("QUEUED"),
         QStringLiteral("Il server ha messo il comando in coda in una transazione senza eseguirlo: niente è stato "
                        "scritto.")},
        {"RENAMENX onto an existing name",
         {"RENAMENX", "a", "b"},
         RedisReply::integer(0),
         QStringLiteral("Esiste già una chiave con questo nome: niente è stato rinominato.")},
        {"SET NX onto an existing name",
         {"SET", "k", "v", "NX"},
         RedisReply::nullBulk(),
         QStringLiteral("Esiste già una chiave con questo nome: niente è stato scritto.")},
        {"RENAMENX done", {"RENAMENX", "a", "b"}, RedisReply::integer(1), std::nullopt},
        {"OK", {"SET", "k", "v", "KEEPTTL"}, RedisReply::status("OK"), std::nullopt},
        {"UNLINK of a gone key", {"UNLINK", "k"}, RedisReply::integer(0),
         QStringLiteral("La chiave non esiste più: niente è stato eliminato.")},
        {"UNLINK done", {"UNLINK", "k"}, RedisReply::integer(1), std::nullopt},
        {"EXPIRE of a gone key", {"EXPIRE", "k", "60"}, RedisReply::integer(0),
         QStringLiteral("La chiave non esiste più: la scadenza non è stata cambiata.")},
        {"EXPIRE done", {"EXPIRE", "k", "60"}, RedisReply::integer(1), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RedisWorkspaceModel::writeRefusal(c.command, c.reply), c.refusal);
    }
}

TEST(RedisWrites, TheGuardQuotesThreeElementsOfEightyCharacters)
{
    EXPECT_EQ(RedisWorkspaceModel::guardText({"SET", "k", std::string(100, 'x'), "KEEPTTL"}),
              QStringLiteral("SET k ") + QString(80, QLatin1Char('x')));
    EXPECT_EQ(RedisWorkspaceModel::guardText({"HSET", "\xff", "campo", "v"}), QStringLiteral("HSET \\xff campo"));
    EXPECT_EQ(RedisWorkspaceModel::guardText({"UNLINK", "k"}), QStringLiteral("UNLINK k"));
}

TEST(RedisTexts, PlainTextIsItsOwnDecoding)
{
    EXPECT_TRUE(RedisWorkspaceModel::isPlainText("riga\tuno\r\ndue"));
    EXPECT_TRUE(RedisWorkspaceModel::isPlainText("città"));
    EXPECT_TRUE(RedisWorkspaceModel::isPlainText(""));
    EXPECT_FALSE(RedisWorkspaceModel::isPlainText(std::string("a\0b", 3)));
    EXPECT_FALSE(RedisWorkspaceModel::isPlainText("\x1b[0m"));
    EXPECT_FALSE(RedisWorkspaceModel::isPlainText("\xff\xfe"));
    EXPECT_EQ(RedisWorkspaceModel::displayText("\xff\\"), QStringLiteral("\\xff\\x5c"));
}

TEST(RedisTexts, CountsExpiriesAndEmptyStates)
{
    EXPECT_EQ(RedisKeyListModel::countText(0), QStringLiteral("0 chiavi"));
    EXPECT_EQ(RedisKeyListModel::countText(1), QStringLiteral("1 chiave"));
    EXPECT_EQ(RedisKeyListModel::countText(2), QStringLiteral("2 chiavi"));
    EXPECT_EQ(RedisKeyListModel::countText(12345), QStringLiteral("12.345 chiavi"));
    const struct {
        std::int64_t ttl;
        const char *text;
    } expiries[] = {{0, "0 s"},          {59, "59 s"},         {60, "1 min"},           {3599, "59 min, 59 s"},
                    {3600, "1 h"},       {3661, "1 h, 1 min"}, {86399, "23 h, 59 min"}, {86400, "1 g"},
                    {90000, "1 g, 1 h"}, {8640000, "100 g"}};
    for (const auto &e : expiries) {
        SCOPED_TRACE(e.ttl);
        EXPECT_EQ(RedisKeyListModel::remainingText(e.ttl), QString::fromUtf8(e.text));
    }
    EXPECT_EQ(RedisKeyListModel::expiryTooltip(59), QStringLiteral("Scade tra 59 s"));
    EXPECT_EQ(RedisKeyListModel::emptyDescription(QStringLiteral("*")), QStringLiteral("Il database è vuoto."));
    EXPECT_EQ(RedisKeyListModel::emptyDescription(QString()), QStringLiteral("Nessuna chiave corrisponde a «»."));
    EXPECT_EQ(RedisKeyListModel::emptyDescription(QStringLiteral("user:*")),
              QStringLiteral("Nessuna chiave corrisponde a «user:*»."));
}

TEST(RedisTypeBadge, AbbreviationsAndTheHashColourFollowTheAppearance)
{
    const struct {
        RedisKeyType type;
        const char *abbreviation;
    } cases[] = {{RedisKeyType::string, "STR"}, {RedisKeyType::list, "LIST"}, {RedisKeyType::set, "SET"},
                 {RedisKeyType::zset, "ZSET"},  {RedisKeyType::hash, "HASH"}, {RedisKeyType::stream, "XS"},
                 {RedisKeyType::none, "?"},     {RedisKeyType::unknown, "?"}};
    for (const auto &c : cases)
        EXPECT_EQ(redisTypeBadgeLook(c.type, true).abbreviation, QString::fromLatin1(c.abbreviation));
    EXPECT_EQ(redisTypeBadgeLook(RedisKeyType::hash, true).fill, QColor(0xFF, 0x82, 0xB3));
    EXPECT_EQ(redisTypeBadgeLook(RedisKeyType::hash, false).fill, QColor(0xA3, 0x14, 0x4D));
    EXPECT_EQ(redisTypeBadgeLook(RedisKeyType::none, true).fill, redisTypeBadgeLook(RedisKeyType::unknown, false).fill);
    EXPECT_EQ(redisTypeLabel(RedisKeyType::zset), QStringLiteral("Sorted set"));
    EXPECT_EQ(redisTypeLabel(RedisKeyType::none), QStringLiteral("Assente"));
}

} // namespace
} // namespace pelmar::app
