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

// A connection that takes another id takes its layouts with it, one per database and schema; a
// layout already kept under the new id is never written over, and other connections' layouts and
// keys that only begin with the same characters stay where they are.
TEST(RelationsLayoutFile, LayoutsFollowTheirConnectionToItsNewId)
{
    TemporaryFolder folder;
    const RelationsLayoutFile file(folder.path / "relations-layouts.json");
    const Uuid from = Uuid::random(), to = Uuid::random(), other = Uuid::random(), kept = Uuid::random();
    const std::string fromKey = RelationsLayoutFile::connectionPrefix(from);
    const std::string toKey = RelationsLayoutFile::connectionPrefix(to);
    const RelationsLayoutFile::Layout shop{Json{{"ordini", {1, 2}}}, true};
    const RelationsLayoutFile::Layout stock{Json{{"merci", {3, 4}}}, false};
    const RelationsLayoutFile::Layout newer{Json{{"clienti", {5, 6}}}, true};
    const RelationsLayoutFile::Layout others{Json{{"x", {7, 8}}}, false};
    const std::string lookalike = "relations." + from.text() + "x.db.s";
    ASSERT_TRUE(file.write(fromKey + "negozio.public", shop).hasValue());
    ASSERT_TRUE(file.write(fromKey + "magazzino.public", stock).hasValue());
    ASSERT_TRUE(file.write(toKey + "magazzino.public", newer).hasValue());
    ASSERT_TRUE(file.write(RelationsLayoutFile::connectionPrefix(other) + "a.b", others).hasValue());
    ASSERT_TRUE(file.write(lookalike, others).hasValue());

    EXPECT_TRUE(file.move({{from, to}, {kept, kept}}));
    struct Case {
        std::string key;
        std::optional<RelationsLayoutFile::Layout> layout;
    };
    const Case cases[] = {
        {toKey + "negozio.public", shop},
        {fromKey + "negozio.public", std::nullopt},
        // The one kept under the new id stays, and the old one with it rather than lost.
        {toKey + "magazzino.public", newer},
        {fromKey + "magazzino.public", stock},
        {RelationsLayoutFile::connectionPrefix(other) + "a.b", others},
        {lookalike, others},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(file.read(c.key), c.layout);
    }
    // Nothing left to move, and a file that does not decode, are not written.
    EXPECT_FALSE(file.move({{from, to}}));
    writeRaw(file.file(), "{ broken");
    EXPECT_FALSE(file.move({{from, to}}));
    std::ifstream in(file.file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ broken");
}
