// The relations designer's layouts file: entries of other keys kept by every write, a file that
// does not decode moved aside instead of written over, and hostile files (huge, not an object,
// wrong types) read as no layout.
#include <gtest/gtest.h>

#include <fstream>

#include "app/relations/relations_layout_file.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

void writeRaw(const std::filesystem::path &file, const std::string &bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

} // namespace

TEST(RelationsLayoutFile, WritesKeepTheOtherEntriesAndSitBesideTheSettings)
{
    TemporaryFolder folder;
    EXPECT_EQ(RelationsLayoutFile::beside(folder.path / "settings.json"), folder.path / "relations-layouts.json");
    const RelationsLayoutFile one(RelationsLayoutFile::beside(folder.path / "settings.json"));
    const RelationsLayoutFile other(one.file());
    EXPECT_FALSE(one.read("a"));
    const RelationsLayoutFile::Layout first{Json{{"t", {1, 2}}}, true};
    const RelationsLayoutFile::Layout second{Json{{"u", {3, 4}}}, false};
    ASSERT_TRUE(one.write("a", first).hasValue());
    // Another window's writer, which read nothing before: the first entry stays.
    ASSERT_TRUE(other.write("b", second).hasValue());
    EXPECT_EQ(one.read("a"), first);
    EXPECT_EQ(one.read("b"), second);
    EXPECT_FALSE(std::filesystem::exists(folder.path / "settings.json"));
}

TEST(RelationsLayoutFile, HostileFilesReadAsNoLayoutAndAreKeptAside)
{
    TemporaryFolder folder;
    const RelationsLayoutFile file(folder.path / "relations-layouts.json");
    const std::string cases[] = {
        "not json",
        "[1, 2, 3]",
        "{\"a\": 5}",
        "{\"a\": {\"positions\": 1, \"grid\": \"yes\"}}",
        std::string(RelationsLayoutFile::sizeLimit + 1, ' '),
    };
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 40));
        writeRaw(file.file(), bytes);
        const auto read = file.read("a");
        if (read) {
            EXPECT_FALSE(read->grid);
            EXPECT_FALSE(read->positions.is_object() && !read->positions.empty());
        }
    }
    // A file that does not decode is moved aside before a write, never written over.
    writeRaw(file.file(), "{ broken");
    ASSERT_TRUE(file.write("a", {Json{{"t", {1, 2}}}, true}).hasValue());
    int aside = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder.path))
        if (entry.path().filename().string().starts_with("relations-layouts-unreadable-")) {
            ++aside;
            std::ifstream in(entry.path());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ broken");
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(file.read("a")->positions, (Json{{"t", {1, 2}}}));
}
