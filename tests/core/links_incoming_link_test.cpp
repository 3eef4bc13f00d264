// Links and files handed to the program from outside: what passes, what is refused, and files
// resolved to existing regular files only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/links/incoming_link.h"

namespace {

using pelmar::checkIncomingLink;
using pelmar::IncomingLink;

TEST(IncomingLink, AcceptsTheLibraryLinksAndRefusesEverythingElse)
{
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"pelmar://library", true},
        {"pelmar://connect?url=postgres%3A%2F%2Fx", true},
        {"pelmar://open?id=1", true},
        {"pelmar://query?sql=select", true},
        {"pelmar://share/accept?v=1&kind=folder", true},
        {"pelmar://share/other", false},
        {"postgresql://utente@server/db", true},
        {"postgres://server", true},
        {"mysql://server", true},
        {"mariadb://server", true},
        {"rediss://server:6380", true},
        {"mongodb+srv://cluster", true},
        // The schemes of every engine the address parser reads, and no prefix of one.
        {"clickhouse://olap.example:8443/events", true},
        {"CH://olap.example", true},
        {"sqlserver://sa@mssql.example/shop", true},
        {"mssql://mssql.example", true},
        {"cassandra://ring.example/ks", true},
        {"scylla://ring.example", true},
        {"duckdb:///tmp/analisi.duckdb", true},
        {"cockroachdb://root@crdb.example", true},
        {"snowflake://account.example", true},
        {"postgresevil://server", false},
        {"mysqlx://server", false},
        {"postgres:server", false},
        {"http://example.com", false},
        {"pelmar://evil", false},
        {"javascript:alert(1)", false},
        {"", false},
        {"postgres://server\n--evil", false},
        {std::string("postgres://a\0b", 14), false},
        {"postgres://" + std::string(9000, 'a'), false},
        {"relative/path.db", false},
        {"-version", false},
    };
    for (const auto &c : cases) {
        const auto result = checkIncomingLink(c.text);
        EXPECT_EQ(result.hasValue(), c.accepted) << c.text.substr(0, 60);
        if (result && c.accepted) {
            EXPECT_EQ(result->kind, IncomingLink::Kind::link);
            EXPECT_EQ(result->url, c.text);
        }
    }
}

TEST(IncomingLink, FilesMustBeExistingRegularFiles)
{
    const auto folder = std::filesystem::temp_directory_path() / ("pelmar-link-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto file = folder / "condivisione con spazio.pelmar";
    std::ofstream(file) << "{}";
    const auto link = folder / "collegamento.pelmar";
    std::filesystem::create_symlink(file, link);

    const auto byPath = checkIncomingLink(file.string());
    ASSERT_TRUE(byPath.hasValue()) << pelmar::errorMessage(byPath.error());
    EXPECT_EQ(byPath->kind, IncomingLink::Kind::file);
    EXPECT_EQ(byPath->path, file.string());
    EXPECT_EQ(byPath->url, "file://" + folder.string() + "/condivisione%20con%20spazio.pelmar");

    // The URL form decodes back to the same file.
    const auto byURL = checkIncomingLink(byPath->url);
    ASSERT_TRUE(byURL.hasValue());
    EXPECT_EQ(byURL->path, file.string());
    EXPECT_TRUE(checkIncomingLink("file://localhost" + folder.string() + "/condivisione%20con%20spazio.pelmar").hasValue());
    // A link to a regular file is the file.
    EXPECT_TRUE(checkIncomingLink(link.string()).hasValue());

    for (const std::string &refused : {
             folder.string(),                                  // a folder
             (folder / "manca.pelmar").string(),               // missing
             "file://altro-host" + file.string(),              // another computer
             "file://" + folder.string() + "/x%00y",           // encoded NUL
             "file://" + folder.string() + "/%zz",             // broken escape
             std::string("/dev/null"),                         // not a regular file
         })
        EXPECT_FALSE(checkIncomingLink(refused).hasValue()) << refused;
    std::filesystem::remove_all(folder);
}

} // namespace
