// The keyword set and the function-name lists.
#include "core/sqltext/sql_keywords.h"

#include <array>

#include "core/sqltext/word_set.h"

namespace pelmar::SQLKeywords {
namespace {

constexpr std::string_view keywordText =
    "ADD ALL ALTER ANALYZE AND ANY AS ASC AUTO_INCREMENT BEGIN BETWEEN BY CASCADE CASE CAST CHECK COLLATE "
    "COLUMN COMMIT CONFLICT CONSTRAINT CREATE CROSS CURRENT_DATE CURRENT_TIME CURRENT_TIMESTAMP DATABASE "
    "DEFAULT DELETE DESC DISTINCT DO DROP DUPLICATE ELSE END ENGINE EXCEPT EXISTS EXPLAIN FALSE FETCH FILTER "
    "FIRST FOR FOREIGN FROM FULL FUNCTION GRANT GROUP HAVING IF IGNORE ILIKE IN INDEX INNER INSERT INTERSECT "
    "INTERVAL INTO IS JOIN KEY LATERAL LEFT LIKE LIMIT MATERIALIZED NATURAL NEXT NOT NOTHING NULL NULLS "
    "OFFSET ON ONLY OR ORDER OUTER OVER PARTITION PRIMARY PROCEDURE RECURSIVE REFERENCES RENAME REPLACE "
    "RESTRICT RETURNING REVOKE RIGHT ROLLBACK ROW ROWS SCHEMA SELECT SEQUENCE SET SHOW TABLE TEMPORARY THEN "
    "TO TRANSACTION TRIGGER TRUE TRUNCATE UNION UNIQUE UPDATE USE USING VALUES VIEW WHEN WHERE WINDOW WITH "
    "STRAIGHT_JOIN";

constexpr std::array<std::string_view, 23> common{
    "COUNT", "SUM",          "AVG",        "MIN",  "MAX",        "COALESCE", "NULLIF", "CAST",
    "LOWER", "UPPER",        "LENGTH",     "TRIM", "SUBSTRING",  "REPLACE",  "ROUND",  "ABS",
    "NOW",   "CURRENT_DATE", "ROW_NUMBER", "RANK", "DENSE_RANK", "LAG",      "LEAD"};
constexpr std::array<std::string_view, 20> postgresql{"DATE_TRUNC",
                                                      "EXTRACT",
                                                      "TO_CHAR",
                                                      "TO_DATE",
                                                      "AGE",
                                                      "STRING_AGG",
                                                      "ARRAY_AGG",
                                                      "JSONB_BUILD_OBJECT",
                                                      "JSONB_AGG",
                                                      "JSON_AGG",
                                                      "GENERATE_SERIES",
                                                      "UNNEST",
                                                      "REGEXP_REPLACE",
                                                      "SPLIT_PART",
                                                      "GREATEST",
                                                      "LEAST",
                                                      "PG_SIZE_PRETTY",
                                                      "PG_TOTAL_RELATION_SIZE",
                                                      "GEN_RANDOM_UUID",
                                                      "CONCAT_WS"};
constexpr std::array<std::string_view, 21> mysql{
    "IFNULL",        "IF",           "CONCAT",      "CONCAT_WS",      "GROUP_CONCAT",  "DATE_FORMAT",    "DATE_ADD",
    "DATE_SUB",      "DATEDIFF",     "STR_TO_DATE", "UNIX_TIMESTAMP", "FROM_UNIXTIME", "JSON_EXTRACT",   "JSON_OBJECT",
    "JSON_ARRAYAGG", "JSON_UNQUOTE", "UUID",        "GREATEST",       "LEAST",         "LAST_INSERT_ID", "FOUND_ROWS"};
constexpr std::array<std::string_view, 15> sqlite{
    "IFNULL",   "IIF",       "GROUP_CONCAT", "STRFTIME",    "DATE",
    "DATETIME", "JULIANDAY", "JSON_EXTRACT", "JSON_OBJECT", "JSON_GROUP_ARRAY",
    "PRINTF",   "INSTR",     "HEX",          "RANDOM",      "TYPEOF"};
constexpr std::array<std::string_view, 22> sqlserver{
    "ISNULL",  "IIF",         "CONCAT",     "STRING_AGG", "FORMAT",         "DATEADD",   "DATEDIFF", "DATEPART",
    "GETDATE", "SYSDATETIME", "CONVERT",    "TRY_CAST",   "TRY_CONVERT",    "NEWID",     "LEN",      "CHARINDEX",
    "LEFT",    "RIGHT",       "JSON_VALUE", "OPENJSON",   "SCOPE_IDENTITY", "@@ROWCOUNT"};
constexpr std::array<std::string_view, 21> clickhouse{
    "toDate",    "toDateTime", "toStartOfDay", "toStartOfHour", "toYYYYMM",  "formatDateTime",    "uniq",
    "uniqExact", "groupArray", "arrayJoin",    "quantile",      "quantiles", "countIf",           "sumIf",
    "avgIf",     "if",         "multiIf",      "toString",      "toInt64",   "JSONExtractString", "now64"};
constexpr std::array<std::string_view, 17> cql{"COUNT",
                                               "MIN",
                                               "MAX",
                                               "SUM",
                                               "AVG",
                                               "NOW",
                                               "UUID",
                                               "TOKEN",
                                               "TTL",
                                               "WRITETIME",
                                               "TOTIMESTAMP",
                                               "TODATE",
                                               "CURRENTTIMESTAMP",
                                               "CURRENTDATE",
                                               "MINTIMEUUID",
                                               "MAXTIMEUUID",
                                               "CAST"};
constexpr std::array<std::string_view, 20> bigquery{"IFNULL",
                                                    "IF",
                                                    "CONCAT",
                                                    "STRING_AGG",
                                                    "ARRAY_AGG",
                                                    "FORMAT_DATE",
                                                    "FORMAT_TIMESTAMP",
                                                    "DATE_TRUNC",
                                                    "TIMESTAMP_TRUNC",
                                                    "DATE_DIFF",
                                                    "DATE_ADD",
                                                    "EXTRACT",
                                                    "SAFE_CAST",
                                                    "SAFE_DIVIDE",
                                                    "PARSE_DATE",
                                                    "JSON_VALUE",
                                                    "UNNEST",
                                                    "GENERATE_UUID",
                                                    "CURRENT_TIMESTAMP",
                                                    "REGEXP_CONTAINS"};

template <std::size_t N> std::vector<std::string_view> withCommon(const std::array<std::string_view, N> &own)
{
    std::vector<std::string_view> names(common.begin(), common.end());
    names.insert(names.end(), own.begin(), own.end());
    return names;
}

// The words of the keyword text, in its order.
std::vector<std::string_view> keywordWords()
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= keywordText.size()) {
        std::size_t space = keywordText.find(' ', start);
        if (space == std::string_view::npos)
            space = keywordText.size();
        if (space > start)
            words.push_back(keywordText.substr(start, space - start));
        start = space + 1;
    }
    return words;
}

} // namespace

const std::unordered_set<std::string> &keywords()
{
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> words;
        for (std::string_view word : keywordWords())
            words.emplace(word);
        return words;
    }();
    return set;
}

bool isKeyword(std::string_view upperWord)
{
    static const sqltext::WordSet set(keywordWords());
    return set.contains(upperWord);
}

std::vector<std::string_view> functions(SQLFlavor flavor)
{
    switch (flavor) {
    case SQLFlavor::postgresql: return withCommon(postgresql);
    case SQLFlavor::mysql: return withCommon(mysql);
    case SQLFlavor::sqlite: return withCommon(sqlite);
    case SQLFlavor::sqlserver: return withCommon(sqlserver);
    case SQLFlavor::clickhouse: return withCommon(clickhouse);
    case SQLFlavor::cql: return {cql.begin(), cql.end()};
    case SQLFlavor::bigquery: return withCommon(bigquery);
    }
    return {};
}

bool offeredIn(std::string_view keyword, SQLFlavor flavor)
{
    static constexpr std::string_view mysqlOnly[] = {"AUTO_INCREMENT", "ENGINE", "STRAIGHT_JOIN", "DUPLICATE"};
    static constexpr std::string_view postgresOnly[] = {"ILIKE"};
    for (std::string_view word : mysqlOnly)
        if (word == keyword)
            return flavor == SQLFlavor::mysql;
    for (std::string_view word : postgresOnly)
        if (word == keyword)
            return flavor == SQLFlavor::postgresql;
    return true;
}

} // namespace pelmar::SQLKeywords
