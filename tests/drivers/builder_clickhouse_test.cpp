// The statement builder's ClickHouse quoting run on the real ClickHouse server of the test
// services over its HTTP interface: hostile names and values must come back exactly; a name
// ending in a backslash must not swallow the text after it.
#include <gtest/gtest.h>

#include <atomic>
#include <curl/curl.h>
#include <unistd.h>

#include "core/base/hex.h"
#include "core/sql/sql_dialect.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

struct Reply {
    long status = 0;
    std::string body;
};

std::size_t collect(char *data, std::size_t size, std::size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

Reply post(const std::string &sql)
{
    Reply reply;
    CURL *curl = curl_easy_init();
    const std::string url = "http://" + test::env("CH_HOST") + ":" + test::env("CH_HTTP_PORT") + "/";
    const std::string user = test::env("CH_USER");
    const std::string password = test::env("PASSWORD");
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, ("X-ClickHouse-User: " + user).c_str());
    headers = curl_slist_append(headers, ("X-ClickHouse-Key: " + password).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sql.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sql.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

std::string tableName()
{
    static std::atomic<int> counter{0};
    return "t`\\ " + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

class BuilderClickHouse : public ::testing::Test {
protected:
    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("CH_HTTP_PORT");
        PELMAR_REQUIRE_ENV("PASSWORD");
    }
    void TearDown() override
    {
        for (const DBObjectRef &table : m_tables)
            post("DROP TABLE IF EXISTS " + m_dialect.qualifiedName(table));
    }

    DBObjectRef makeTable(const std::vector<std::string> &columns)
    {
        DBObjectRef table{std::nullopt, tableName(), DBObjectKind::table};
        std::string ddl = "CREATE TABLE " + m_dialect.qualifiedName(table) + " (";
        for (std::size_t i = 0; i < columns.size(); ++i)
            ddl += (i ? ", " : "") + m_dialect.quoteIdentifier(columns[i]) + " Nullable(String)";
        ddl += ") ENGINE = Memory";
        Reply created = post(ddl);
        EXPECT_EQ(created.status, 200) << ddl << "\n" << created.body;
        m_tables.push_back(table);
        return table;
    }

    const SQLDialect m_dialect{SQLFlavor::clickhouse};
    std::vector<DBObjectRef> m_tables;
};

TEST_F(BuilderClickHouse, HostileNamesAndValuesComeBackExactly)
{
    const std::vector<std::string> names = {"id", "ends\\", "back`tick", "\\`", "quote'\"", "line\nbreak", "ünï 🎉"};
    const std::vector<std::string> values = {"O'Brien",
                                             "\\",
                                             "a\\",
                                             "\\'",
                                             "'; DROP TABLE x; --",
                                             "line\nbreak\r\n",
                                             "tab\t",
                                             "ünï 🎉",
                                             "`",
                                             std::string("nul\0x", 5),
                                             "%_",
                                             ""};
    const DBObjectRef table = makeTable(names);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ColumnValues row{{"id", "k" + std::to_string(i)}};
        for (std::size_t n = 1; n < names.size(); ++n)
            row.emplace_back(names[n], values[i]);
        const std::string insert = m_dialect.insertStatement(table, row);
        Reply inserted = post(insert);
        ASSERT_EQ(inserted.status, 200) << insert << "\n" << inserted.body;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("value " + std::to_string(i));
        // Every column of the row, as hex, found by the hostile value itself.
        std::string columns;
        for (std::size_t n = 1; n < names.size(); ++n)
            columns += (n > 1 ? ", " : "") + std::string("hex(") + m_dialect.quoteIdentifier(names[n]) + ")";
        const std::string page = m_dialect.selectPage(table, {FilterRule(names[1], FilterOperator::equals, values[i])},
                                                      std::nullopt, {{"id", true}}, 10, 0);
        const std::string sql = "SELECT " + columns + " FROM (" + page + ") FORMAT TSV";
        Reply read = post(sql);
        ASSERT_EQ(read.status, 200) << sql << "\n" << read.body;
        std::string expected;
        std::string upper = hexString(values[i], true);
        for (std::size_t n = 1; n < names.size(); ++n)
            expected += (n > 1 ? "\t" : "") + upper;
        EXPECT_EQ(read.body, expected + "\n");
    }
    Reply count = post(m_dialect.countStatement(table, {}, std::nullopt) + " FORMAT TSV");
    EXPECT_EQ(count.body, std::to_string(values.size()) + "\n");
}

TEST_F(BuilderClickHouse, BinaryKeysAndListsMatchTheirRows)
{
    const DBObjectRef table = makeTable({"k", "v"});
    const std::vector<std::uint8_t> key = {0x00, 0x27, 0x5c, 0x60, 0xff};
    const std::string insert = "INSERT INTO " + m_dialect.qualifiedName(table) + " VALUES (" +
                               m_dialect.bytesLiteral(key) +
                               ", 'bin'), ('0x00275c60ff', 'text'), ('a', 'x'), ('b', 'y')";
    ASSERT_EQ(post(insert).status, 200) << insert;
    Reply byKey = post("SELECT " + m_dialect.quoteIdentifier("v") + " FROM " + m_dialect.qualifiedName(table) +
                       " WHERE " + m_dialect.keyCondition({{"k", DBValue::bytes(key)}}) + " FORMAT TSV");
    EXPECT_EQ(byKey.body, "bin\n");
    Reply listed =
        post(m_dialect.countStatement(table, {FilterRule("k", FilterOperator::inList, " a ,,b,zz")}, std::nullopt) +
             " FORMAT TSV");
    EXPECT_EQ(listed.body, "2\n");
}

} // namespace
} // namespace pelmar
