// The settings store on a temporary folder: defaults, stored values, persistence, observers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/settings/settings_store.h"
#include "tests/support/kill_loop.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

} // namespace

TEST(SettingsStore, StoredValuesOverDefaultsSurviveAReload)
{
    test::TemporaryFolder root;
    const fs::path file = root.path / "config" / "settings.json";
    {
        SettingsStore settings(file);
        settings.registerDefaults({{"pageSize", 300}, {"lockProductionWrites", true}, {"assistant.engine", "ollama"}});
        EXPECT_EQ(settings.integer("pageSize"), 300);
        EXPECT_FALSE(settings.isStored("pageSize"));
        ASSERT_TRUE(settings.set("pageSize", 1000));
        ASSERT_TRUE(settings.set("pinnedTabs.ABC.db/x", Json::array({"a", "b"})));
        ASSERT_TRUE(settings.set("ratio", 0.5));
        EXPECT_TRUE(settings.isStored("pageSize"));
        EXPECT_EQ(settings.defaultValue("pageSize"), Json(300));
        EXPECT_FALSE(fs::exists(root.path / "config" / "settings.json.tmp"));
    }
    // A temporary file a crash left mid-write is removed at the next open.
    const fs::path leftOver = root.path / "config" / ".settings.json.tmp-0A1B2C3D";
    std::ofstream(leftOver) << "{\"page";
    fs::last_write_time(leftOver, fs::file_time_type::clock::now() - std::chrono::hours(1));
    SettingsStore settings(file);
    EXPECT_FALSE(fs::exists(leftOver));
    settings.registerDefaults({{"pageSize", 300}, {"lockProductionWrites", true}});
    EXPECT_EQ(settings.integer("pageSize"), 1000);
    EXPECT_EQ(settings.boolean("lockProductionWrites"), true);
    EXPECT_FALSE(settings.isStored("lockProductionWrites"));
    EXPECT_EQ(settings.value("pinnedTabs.ABC.db/x"), Json::array({"a", "b"}));
    EXPECT_EQ(settings.number("ratio"), 0.5);
    // Typed reads of another type are absent, never a conversion.
    EXPECT_FALSE(settings.text("pageSize"));
    EXPECT_FALSE(settings.boolean("pageSize"));
    EXPECT_FALSE(settings.integer("ratio"));
    EXPECT_FALSE(settings.value("missing"));

    ASSERT_TRUE(settings.remove("pageSize"));
    EXPECT_EQ(settings.integer("pageSize"), 300);
    EXPECT_FALSE(SettingsStore(file).isStored("pageSize"));
    EXPECT_FALSE(settings.lastProblem());
}

TEST(SettingsStore, ObserversHearEffectiveChangesOnly)
{
    test::TemporaryFolder root;
    SettingsStore settings(root.path / "settings.json");
    std::vector<std::string> all, one;
    const int everything = settings.observe("", [&](const std::string &key) { all.push_back(key); });
    settings.observe("pageSize", [&](const std::string &key) { one.push_back(key); });
    settings.registerDefaults({{"pageSize", 300}});
    ASSERT_TRUE(settings.set("pageSize", 300)); // stored now, same effective value
    ASSERT_TRUE(settings.set("pageSize", 500));
    ASSERT_TRUE(settings.set("pageSize", 500));
    ASSERT_TRUE(settings.set("other", "x"));
    settings.removeObserver(everything);
    ASSERT_TRUE(settings.remove("pageSize"));
    EXPECT_EQ(all, (std::vector<std::string>{"pageSize", "pageSize", "other"}));
    EXPECT_EQ(one, (std::vector<std::string>{"pageSize", "pageSize", "pageSize"}));
}

TEST(SettingsStore, UnreadableFileIsKeptAsideAndFailedWritesAreReported)
{
    test::TemporaryFolder root;
    const fs::path file = root.path / "settings.json";
    std::ofstream(file) << "{ broken";
    SettingsStore settings(file);
    ASSERT_TRUE(settings.lastProblem());
    EXPECT_NE(settings.lastProblem()->find("settings-unreadable-"), std::string::npos);
    int rescued = 0;
    for (const auto &entry : fs::directory_iterator(root.path)) {
        if (entry.path().filename().string().starts_with("settings-unreadable-")) {
            ++rescued;
            EXPECT_EQ(test::fileContent(entry.path()), "{ broken");
        }
    }
    EXPECT_EQ(rescued, 1);

    // The file's place is taken by a folder: the write fails, the value stays for this run.
    fs::create_directories(file / "x");
    auto written = settings.set("pageSize", 10);
    EXPECT_FALSE(written);
    EXPECT_EQ(settings.integer("pageSize"), 10);
    ASSERT_TRUE(settings.lastProblem());
    EXPECT_NE(settings.lastProblem()->find("settings.json"), std::string::npos);
}

TEST(SettingsStore, FileThatCannotBeReadIsMovedAsideBeforeTheFirstWrite)
{
    // A folder in the file's place cannot be read (as a file without permission cannot): it is
    // kept whole, never replaced by a file of one key.
    test::TemporaryFolder root;
    const fs::path file = root.path / "settings.json";
    fs::create_directories(file / "inside");
    std::ofstream(file / "inside" / "data") << "precious";
    SettingsStore settings(file);
    ASSERT_TRUE(settings.lastProblem());
    EXPECT_NE(settings.lastProblem()->find("settings-unreadable-"), std::string::npos) << *settings.lastProblem();
    ASSERT_TRUE(settings.set("pageSize", 10));
    int rescued = 0;
    for (const auto &entry : fs::directory_iterator(root.path))
        if (entry.path().filename().string().starts_with("settings-unreadable-"))
            rescued += test::fileContent(entry.path() / "inside" / "data") == "precious";
    EXPECT_EQ(rescued, 1);
    EXPECT_EQ(SettingsStore(file).integer("pageSize"), 10);
}

TEST(SettingsStore, FileWithoutReadPermissionIsKeptAside)
{
    // The store runs as another user in a child, where mode 000 really keeps it from reading.
    test::TemporaryFolder root;
    const uid_t nobody = 65534;
    const fs::path file = root.path / "settings.json";
    std::ofstream(file) << R"({"pageSize": 77, "theme": "scuro"})";
    ASSERT_EQ(::chown(root.path.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(10);
        SettingsStore settings(file);
        if (!settings.lastProblem() || settings.lastProblem()->find("settings-unreadable-") == std::string::npos)
            ::_exit(11);
        ::_exit(settings.set("pageSize", 10) ? 0 : 12);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    int rescued = 0;
    for (const auto &entry : fs::directory_iterator(root.path))
        if (entry.path().filename().string().starts_with("settings-unreadable-"))
            rescued += test::fileContent(entry.path()) == R"({"pageSize": 77, "theme": "scuro"})";
    EXPECT_EQ(rescued, 1);
    SettingsStore reread(file);
    EXPECT_EQ(reread.integer("pageSize"), 10);
    EXPECT_FALSE(reread.text("theme"));
}

TEST(SettingsStore, WritesKilledAtAnyMomentKeepEveryStoredValue)
{
    test::TemporaryFolder root;
    const fs::path file = root.path / "config" / "settings.json";
    test::killRepeatedly(
        25,
        [&](int reportFd) {
            SettingsStore settings(file);
            for (int i = 0;; ++i) {
                const std::string key = "key." + std::to_string(::getpid()) + "." + std::to_string(i);
                if (!settings.set(key, std::string(500, 'v')))
                    ::_exit(2);
                test::report(reportFd, key);
            }
        },
        [&](const std::set<std::string> &reported, int round) {
            SettingsStore settings(file);
            ASSERT_FALSE(settings.lastProblem()) << *settings.lastProblem();
            for (const std::string &key : reported)
                ASSERT_TRUE(settings.isStored(key)) << key << " lost in round " << round;
        });
}

// A hand-edited or synced file holds what no page offers: every reader of a ranged setting gets a
// value within the page's range, and the default for what is no finite number.
TEST(SettingsStore, RangedSettingsReadWithinTheirRange)
{
    test::TemporaryFolder root;
    const fs::path file = root.path / "settings.json";
    std::ofstream(file) << R"({"editorFontSize": 1e300, "gridDensity": -1e308, "pageSize": -5,
        "editorRowLimit": "tanti", "monitorInterval": 9223372036854775807, "mailPort": 65536.5,
        "free": 1e300})";
    SettingsStore settings(file);
    settings.registerDefaults({{"editorFontSize", 13.0}, {"gridDensity", 0.33}, {"pageSize", 300},
                               {"editorRowLimit", 10000}, {"monitorInterval", 60}, {"mailPort", 465}});
    settings.registerRanges({{"editorFontSize", {10, 20}}, {"gridDensity", {0, 1}}, {"pageSize", {100, 5000}},
                             {"editorRowLimit", {100, 200000}}, {"monitorInterval", {15, 3600}},
                             {"mailPort", {1, 65535}}});
    struct Case {
        const char *key;
        double number;
    };
    for (const Case &c : {Case{"editorFontSize", 20}, Case{"gridDensity", 0}, Case{"pageSize", 100},
                          Case{"editorRowLimit", 10000}, Case{"monitorInterval", 3600}, Case{"mailPort", 65535}}) {
        EXPECT_EQ(settings.number(c.key), c.number) << c.key;
        EXPECT_EQ(settings.integer(c.key), static_cast<std::int64_t>(c.number)) << c.key;
    }
    // A setting without a range reads as stored.
    EXPECT_EQ(settings.number("free"), 1e300);
    // What is written within the range reads as written.
    ASSERT_TRUE(settings.set("editorFontSize", 15));
    EXPECT_EQ(settings.number("editorFontSize"), 15.0);
    ASSERT_TRUE(settings.set("editorFontSize", Json("grande")));
    EXPECT_EQ(settings.number("editorFontSize"), 13.0);
}

} // namespace pelmar

namespace pelmar {

// Another program changes settings.json while the store runs: the next change of a setting reads
// it first, keeps that program's values and adds its own; observers hear of the values that
// changed outside. A change made in the instant before a write is kept beside the file.
TEST(SettingsStore, AFileChangedByAnotherProgramIsNeverOverwritten)
{
    test::TemporaryFolder root;
    const fs::path file = root.path / "settings.json";
    SettingsStore settings(file);
    settings.registerDefaults({{"theme", "auto"}});
    ASSERT_TRUE(settings.set("pageSize", 100));
    std::vector<std::string> heard;
    settings.observe({}, [&](const std::string &key) { heard.push_back(key); });

    // The other program writes its own whole file (as a second copy of Pelmar would).
    {
        SettingsStore other(file);
        ASSERT_TRUE(other.set("theme", "dark"));
        ASSERT_TRUE(other.set("fontSize", 15));
    }
    ASSERT_TRUE(settings.set("pageSize", 200));
    EXPECT_EQ(settings.text("theme"), "dark");
    EXPECT_EQ(settings.integer("fontSize"), 15);
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"fontSize", "pageSize", "theme"}));
    {
        SettingsStore reread(file);
        EXPECT_EQ(reread.text("theme"), "dark");
        EXPECT_EQ(reread.integer("fontSize"), 15);
        EXPECT_EQ(reread.integer("pageSize"), 200);
    }

    // A removal lands on the file as it is now too.
    {
        SettingsStore other(file);
        ASSERT_TRUE(other.set("editor", "vim"));
    }
    ASSERT_TRUE(settings.remove("fontSize"));
    {
        SettingsStore reread(file);
        EXPECT_EQ(reread.text("editor"), "vim");
        EXPECT_FALSE(reread.isStored("fontSize"));
    }

    // Written by hand into something that no longer reads: kept beside the file, never replaced.
    std::ofstream(file, std::ios::trunc) << "{ written by hand, broken";
    ASSERT_TRUE(settings.set("pageSize", 300));
    int kept = 0;
    for (const auto &entry : fs::directory_iterator(root.path))
        if (entry.path().filename().string().starts_with("settings-outside-")) {
            ++kept;
            EXPECT_EQ(test::fileContent(entry.path()), "{ written by hand, broken");
        }
    EXPECT_EQ(kept, 1);
    ASSERT_TRUE(settings.lastProblem());
    EXPECT_NE(settings.lastProblem()->find("settings-outside-"), std::string::npos);
    SettingsStore reread(file);
    EXPECT_EQ(reread.integer("pageSize"), 300);
}

} // namespace pelmar
