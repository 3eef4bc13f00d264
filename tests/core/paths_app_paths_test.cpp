// AppPaths on a temporary root: locations, owner-only folders, atomic writes, the runtime folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "core/paths/app_paths.h"
#include "core/query_library/query_library.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

unsigned modeOf(const fs::path &path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Puts the variables back as they were when the test ends.
struct SavedEnvironment {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    SavedEnvironment()
    {
        for (const char *name : {"PELMAR_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
            const char *value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SavedEnvironment()
    {
        for (const auto &[name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
};

} // namespace

// A relative PELMAR_HOME names the folder it names from where the program starts, for the
// program and for whatever it starts; it is never taken for none.
TEST(AppPaths, ARelativeHomeIsMadeAbsoluteInTheEnvironment)
{
    SavedEnvironment environment;
    test::TemporaryFolder root;
    const fs::path before = fs::current_path();
    fs::current_path(root.path);
    const struct {
        const char *value;
        fs::path expected;
    } cases[] = {
        {"home", root.path / "home"},
        {"./a/../b", root.path / "b"},
        {"../x", root.path.parent_path() / "x"},
        {"/abs/olute", "/abs/olute"},
    };
    for (const auto &c : cases) {
        ::setenv("PELMAR_HOME", c.value, 1);
        EXPECT_FALSE(AppPaths::settleHomeVariable()) << c.value;
        EXPECT_EQ(fs::path(std::getenv("PELMAR_HOME")), c.expected) << c.value;
        EXPECT_EQ(AppPaths::libraryFile(), c.expected / "data" / "library.json") << c.value;
    }
    ::unsetenv("PELMAR_HOME");
    EXPECT_FALSE(AppPaths::settleHomeVariable());
    EXPECT_EQ(std::getenv("PELMAR_HOME"), nullptr);
    fs::current_path(before);
}

TEST(AppPaths, LocationsFollowTheRootsAndTheOverride)
{
    SavedEnvironment environment;
    test::TemporaryFolder root;
    ::setenv("PELMAR_HOME", root.path.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root.path / "run").c_str(), 1);
    EXPECT_EQ(AppPaths::libraryFile(), root.path / "data" / "library.json");
    EXPECT_EQ(AppPaths::iconsFolder(), root.path / "data" / "Icons");
    EXPECT_EQ(AppPaths::settingsFile(), root.path / "config" / "settings.json");
    EXPECT_EQ(AppPaths::cacheFolder(), root.path / "cache");
    EXPECT_EQ(AppPaths::controlFolder(), root.path / "run" / "pelmar");

    AppPaths::setSupportFolderOverride(root.path / "F");
    EXPECT_EQ(AppPaths::libraryFile(), root.path / "F" / "library.json");
    EXPECT_EQ(AppPaths::queryDatabase(), root.path / "F" / "queries.sqlite");
    EXPECT_EQ(AppPaths::controlFolder(), root.path / "run" / "pelmar");
    AppPaths::setSupportFolderOverride(std::nullopt);

    ::unsetenv("PELMAR_HOME");
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    ::setenv("HOME", "/home/someone", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(AppPaths::monitorDatabase(), fs::path("/xdg/data/Pelmar/monitor.sqlite"));
    EXPECT_EQ(AppPaths::settingsFile(), fs::path("/home/someone/.config/Pelmar/settings.json"));
    EXPECT_EQ(AppPaths::controlFolder(), fs::path("/tmp/pelmar-" + std::to_string(::getuid())));
    EXPECT_EQ(AppPaths::bundleIdentifier, "com.corvatinelo.pelmar");
}

// The saved queries' database, its write-ahead log and shared memory, made under no umask at all
// and from an older version's open file: all owner-only.
TEST(AppPaths, AnSQLiteFileOfTheUsersDataAndItsCompanionsAreOwnerOnly)
{
    test::TemporaryFolder root;
    const fs::path file = root.path / "queries.sqlite";
    const mode_t mask = ::umask(0);
    {
        QueryLibrary queries(file);
        ASSERT_TRUE(queries.savedQueries());
        for (const fs::path &made : {file, fs::path(file.string() + "-wal"), fs::path(file.string() + "-shm")})
            if (fs::exists(made)) {
                EXPECT_EQ(modeOf(made), 0600u) << made;
            }
    }
    ::umask(mask);
    // A file left open to others by an earlier version is tightened at the next open.
    ::chmod(file.c_str(), 0644);
    {
        QueryLibrary queries(file);
        ASSERT_TRUE(queries.savedQueries());
    }
    EXPECT_EQ(modeOf(file), 0600u);
    // Not a path: nothing is made.
    AppPaths::keepOwnerOnly(":memory:");
    EXPECT_FALSE(fs::exists(":memory:"));
}

TEST(AppPaths, WriteJSONCreatesOwnerOnlyFoldersAndReplacesAtomically)
{
    test::TemporaryFolder root;
    const fs::path file = root.path / "a" / "b" / "c.json";
    // The user's data is owner-only whatever the umask, with none at all too.
    const mode_t mask = ::umask(0);
    ASSERT_TRUE(AppPaths::writeJSON(Json{{"b", 1}, {"a", 2}}, file, AppPaths::JsonStyle::compact));
    ::umask(mask);
    EXPECT_EQ(test::fileContent(file), R"({"a":2,"b":1})");
    EXPECT_EQ(modeOf(root.path / "a"), 0700u);
    EXPECT_EQ(modeOf(root.path / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // A file made for elsewhere (an export) takes the umask's permissions.
    ASSERT_TRUE(AppPaths::writeJSON(Json{{"y", 1}}, file, AppPaths::JsonStyle::compact, false));
    EXPECT_EQ(modeOf(file), 0666u & ~mask);

    ASSERT_TRUE(AppPaths::writeJSON(Json{{"x", true}}, file, AppPaths::JsonStyle::pretty, true));
    EXPECT_EQ(test::fileContent(file), "{\n  \"x\": true\n}");
    EXPECT_EQ(modeOf(file), 0600u);
    // Nothing but the file is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // An existing folder keeps its permissions.
    fs::create_directory(root.path / "open");
    fs::permissions(root.path / "open", fs::perms(0755));
    ASSERT_TRUE(AppPaths::createFolder(root.path / "open"));
    EXPECT_EQ(modeOf(root.path / "open"), 0755u);

    // A write that cannot land reports it and leaves no temporary file behind.
    fs::create_directories(root.path / "blocked" / "inner");
    auto failed = AppPaths::writeFileAtomically(root.path / "blocked", "x");
    ASSERT_FALSE(failed);
    EXPECT_NE(errorMessage(failed.error()).find("blocked"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path), fs::directory_iterator()), 3);
    std::ofstream(root.path / "plain") << "x";
    EXPECT_FALSE(AppPaths::createFolder(root.path / "plain" / "sub"));
}

TEST(AppPaths, RuntimeFolderIsUsedOnlyWhenPrivate)
{
    test::TemporaryFolder root;
    const fs::path fresh = root.path / "run" / "pelmar";
    ASSERT_TRUE(AppPaths::prepareRuntimeFolder(fresh));
    EXPECT_EQ(modeOf(fresh), 0700u);
    std::ofstream(fresh / "mine") << "kept";
    ASSERT_TRUE(AppPaths::prepareRuntimeFolder(fresh));
    EXPECT_TRUE(fs::exists(fresh / "mine"));

    // Ours but open to others: re-created empty.
    fs::permissions(fresh, fs::perms(0777));
    std::ofstream(fresh / "planted.sock") << "x";
    ASSERT_TRUE(AppPaths::prepareRuntimeFolder(fresh));
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_FALSE(fs::exists(fresh / "planted.sock"));

    // A link to a private folder, or a plain file, is refused and left alone.
    fs::create_directory(root.path / "elsewhere", fresh);
    fs::permissions(root.path / "elsewhere", fs::perms(0700));
    fs::create_directory_symlink(root.path / "elsewhere", root.path / "link");
    auto link = AppPaths::prepareRuntimeFolder(root.path / "link");
    ASSERT_FALSE(link);
    EXPECT_FALSE(errorMessage(link.error()).empty());
    EXPECT_TRUE(fs::is_symlink(root.path / "link"));
    std::ofstream(root.path / "file") << "x";
    EXPECT_FALSE(AppPaths::prepareRuntimeFolder(root.path / "file"));

    // Another user's folder is refused.
    fs::path foreign = "/";
    if (::geteuid() == 0) {
        foreign = root.path / "foreign";
        fs::create_directory(foreign);
        fs::permissions(foreign, fs::perms(0700));
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    EXPECT_FALSE(AppPaths::prepareRuntimeFolder(foreign));
    EXPECT_TRUE(fs::exists(foreign));
}

} // namespace pelmar
