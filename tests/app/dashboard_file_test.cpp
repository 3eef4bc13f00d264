// The panels file: what it reads, what a save keeps of other connections (an entry this program
// cannot read included), the owner-only atomic write, and the text forms and colours of panels.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTimer>
#include <functional>
#include <map>
#include <set>

#include "app/dashboards/dashboard_file.h"
#include "app/dashboards/dashboard_model.h"
#include "app/dashboards/panel_editor_sheet.h"
#include "core/base/json.h"
#include "tests/support/temporary_folder.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

const Uuid mine = *Uuid::parse("ABCDEF01-1111-4111-8111-11111111AAAA");
const Uuid other = *Uuid::parse("22222222-2222-4222-8222-222222222222");

void writeText(const std::filesystem::path &file, const std::string &text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

Json readBack(const std::filesystem::path &file)
{
    return *parseJSON(fileContent(file));
}

DashboardPanel samplePanel(std::string title, PanelKind kind = PanelKind::bar)
{
    DashboardPanel panel;
    panel.title = std::move(title);
    panel.sql = "SELECT 1";
    panel.kind = kind;
    panel.refresh = 30;
    return panel;
}

class DashboardFileTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::filesystem::path location = folder.path / "support" / "dashboards.json";
    DashboardFile file{location};
};

TEST_F(DashboardFileTest, MissingFileReadsEmptyAndFirstSaveCreatesIt)
{
    EXPECT_TRUE(file.load(mine).empty());
    file.save({samplePanel("a")}, mine);
    const Json root = readBack(location);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[mine.text()][0]["title"], "a");
    EXPECT_FALSE(root[mine.text()][0].contains("color")); // no colour: no member
    struct stat info {};
    ASSERT_EQ(::stat(location.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(file.load(mine).size(), 1u);
    EXPECT_EQ(file.load(mine)[0], file.load(mine)[0]);
}

TEST_F(DashboardFileTest, SaveKeepsOtherConnectionsAndTheirUnreadableEntries)
{
    // Another connection holds a panel of a kind this program does not know ("Bar" is not "bar")
    // and a readable one; it must come through a save of ours untouched.
    const std::string unknown =
        R"({"id":"33333333-3333-4333-8333-333333333333","title":"x","sql":"SELECT 2","kind":"Bar","refresh":5})";
    const std::string known =
        R"({"id":"44444444-4444-4444-8444-444444444444","title":"y","sql":"SELECT 3","kind":"pie","refresh":0,"color":null,"extra":1})";
    writeText(location, "{\"" + other.text() + "\":[" + unknown + "," + known + "]}");
    EXPECT_TRUE(file.load(mine).empty());
    ASSERT_EQ(file.load(other).size(), 1u);
    EXPECT_EQ(file.load(other)[0].kind, PanelKind::pie);
    EXPECT_FALSE(file.load(other)[0].color);

    file.save({samplePanel("a")}, mine);
    file.save({samplePanel("a"), samplePanel("b")}, mine); // the next save keeps it too
    const Json root = readBack(location);
    ASSERT_EQ(root[other.text()].size(), 2u);
    EXPECT_EQ(root[other.text()][0], *parseJSON(unknown));
    EXPECT_EQ(root[other.text()][1]["title"], "y");
    EXPECT_EQ(root[mine.text()].size(), 2u);
}

TEST_F(DashboardFileTest, OwnUnreadablePanelsFollowTheReadableOnes)
{
    const std::string future =
        R"({"id":"55555555-5555-4555-8555-555555555555","title":"z","sql":"SELECT 4","kind":"gauge","refresh":5})";
    writeText(location, "{\"" + mine.text() + "\":[" + future + "]}");
    EXPECT_TRUE(file.load(mine).empty());
    file.save({samplePanel("a")}, mine);
    const Json root = readBack(location);
    ASSERT_EQ(root[mine.text()].size(), 2u);
    EXPECT_EQ(root[mine.text()][1], *parseJSON(future));
}

TEST_F(DashboardFileTest, FileThatIsNotJSONIsCopiedAsideBeforeItIsReplaced)
{
    writeText(location, "{not json");
    EXPECT_TRUE(file.load(mine).empty());
    file.save({samplePanel("a")}, mine);
    EXPECT_EQ(fileContent(DashboardFile::asideLocation(location)), "{not json");
    EXPECT_EQ(readBack(location).size(), 1u);
}

TEST_F(DashboardFileTest, LastPanelRemovedDropsTheMemberAndLowerCaseKeysAreNotFound)
{
    writeText(location, "{\"" + mine.lowercaseText() +
                            R"(":[{"id":"66666666-6666-4666-8666-666666666666","title":"","sql":"SELECT 1","kind":"value","refresh":0}]})");
    EXPECT_TRUE(file.load(mine).empty());
    file.save({samplePanel("a")}, mine);
    file.save({}, mine);
    const Json root = readBack(location);
    EXPECT_FALSE(root.contains(mine.text()));
    EXPECT_TRUE(root.contains(mine.lowercaseText()));
}

// A connection that took another id (sync's first merge) takes its dashboard along whole, the
// panels this program cannot read and a member that is no list included, so that nothing stays
// under an id no connection has; a dashboard already under the new id is never written over. All
// the moves are one read of the file and one write.
TEST_F(DashboardFileTest, MovesTakeEachDashboardWholeUnlessTheNewIdHasOne)
{
    const auto id = [](char c) { return *Uuid::parse(std::string(8, c) + "-1111-4111-8111-111111111111"); };
    const std::string readable = compactJSON(DashboardFile::encode(samplePanel("a")));
    const std::string future =
        R"({"id":"55555555-5555-4555-8555-555555555555","title":"z","sql":"SELECT 4","kind":"gauge","refresh":5})";
    const struct {
        const char *what;
        Uuid from, to;
        std::string member;          // under `from`
        std::optional<std::string> kept; // already under `to`
    } cases[] = {
        {"readable panels", id('A'), id('B'), "[" + readable + "]", std::nullopt},
        {"only panels of a newer kind", id('C'), id('D'), "[" + future + "]", std::nullopt},
        {"both", id('E'), id('F'), "[" + readable + "," + future + "]", std::nullopt},
        {"a member that is no list", id('1'), id('2'), R"({"rotto":true})", std::nullopt},
        {"a dashboard under the new id", id('3'), id('4'), "[" + readable + "]", "[" + future + "]"},
    };
    Json root = Json::object();
    root[other.text()] = *parseJSON("[" + readable + "]");
    std::map<Uuid, Uuid> moves;
    for (const auto &c : cases) {
        root[c.from.text()] = *parseJSON(c.member);
        if (c.kept)
            root[c.to.text()] = *parseJSON(*c.kept);
        moves[c.from] = c.to;
    }
    writeText(location, compactJSON(root));
    int writes = 0;
    ASSERT_TRUE(DashboardFile(location, [&] { ++writes; }).move(moves));
    EXPECT_EQ(writes, 1);
    const Json after = readBack(location);
    const auto under = [&](const Uuid &connection) { return after.value(connection.text(), Json()); };
    EXPECT_EQ(under(other), root[other.text()]);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kept) {
            EXPECT_EQ(under(c.from), *parseJSON(c.member));
            EXPECT_EQ(under(c.to), *parseJSON(*c.kept));
        } else {
            EXPECT_FALSE(after.contains(c.from.text())) << "nothing stays under the old id";
            EXPECT_EQ(under(c.to), *parseJSON(c.member));
        }
    }
    EXPECT_EQ(after.size(), root.size());
    struct stat info {};
    ASSERT_EQ(::stat(location.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Nothing to move, or a file that does not read: nothing is written.
    const auto unchanged = fileContent(location);
    EXPECT_FALSE(DashboardFile(location).move({{id('9'), id('8')}}));
    EXPECT_EQ(fileContent(location), unchanged);
    writeText(location, "{rotto");
    EXPECT_FALSE(DashboardFile(location).move(moves));
    EXPECT_EQ(fileContent(location), "{rotto");
}

// Another window or process writes the file between a move's or a save's read and its write: its
// version is not lost, the change is made on it, and no copy is left beside the file.
TEST_F(DashboardFileTest, AWriteFromElsewhereBetweenTheReadAndTheWriteIsKept)
{
    const Uuid moved = *Uuid::parse("77777777-7777-4777-8777-777777777777");
    const struct {
        const char *what;
        std::function<bool(const DashboardFile &)> write;
        const char *title; // of this window's dashboard afterwards, where it stays under its id
    } cases[] = {
        {"a move", [&](const DashboardFile &file) { return file.move({{mine, moved}}); }, nullptr},
        {"a save", [&](const DashboardFile &file) { return file.save({samplePanel("b")}, mine).written; }, "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(location.parent_path());
        ASSERT_TRUE(DashboardFile(location).save({samplePanel("a")}, mine).written);
        int turns = 0;
        const DashboardFile file(location, [&] {
            if (turns++ == 0) {
                ASSERT_TRUE(DashboardFile(location).save({samplePanel("altrove")}, other).written);
            }
        });
        ASSERT_TRUE(c.write(file));
        const Json root = readBack(location);
        const auto firstTitle = [&](const Uuid &connection) {
            const Json member = root.value(connection.text(), Json::array());
            return member.empty() ? Json() : member[0].value("title", Json());
        };
        EXPECT_EQ(firstTitle(other), "altrove") << "the other writer's save is kept";
        if (c.title) {
            EXPECT_EQ(firstTitle(mine), c.title);
        } else {
            EXPECT_FALSE(root.contains(mine.text()));
            EXPECT_EQ(firstTitle(moved), "a");
        }
        std::vector<std::string> beside;
        for (const auto &entry : std::filesystem::directory_iterator(location.parent_path()))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"dashboards.json"});
    }
}

// Each unreadable version a save replaces is copied beside the file under a name of its own: an
// earlier copy (of an earlier save, or of this save's first attempt when another writer's
// unreadable version comes in) is never written over. When no copy can be made the save gives
// up, says so, and the file keeps the unreadable version in place of the panels.
TEST_F(DashboardFileTest, UnreadableVersionsAreEachCopiedAsideAndNeverOverAnEarlierCopy)
{
    const auto aside = [&](int number) { return DashboardFile::asideLocation(location, number); };
    const struct {
        const char *what;
        std::optional<std::string> before; // the file before the save
        int earlierCopies;                 // copies already beside it, "copia N" each
        std::optional<std::string> elsewhere; // written between the save's first read and its write
        bool written;
        std::vector<std::string> newCopies; // what the save copied aside, in order
        std::optional<std::string> after;   // the file afterwards when the panels are not in it
    } cases[] = {
        {"an unreadable file beside an earlier copy", "{rotto", 1, std::nullopt, true, {"{rotto"}, std::nullopt},
         {"two unreadable versions in one save", "[1]", 0, "{altrove", true, {"[1]", "{altrove"}, std::nullopt},
         {"another writer's unreadable version with every name taken", std::nullopt,
         DashboardFile::asideCopyLimit, "{altrove", false, {}, "{altrove"},
         {"an unreadable file with every name taken", "{rotto", DashboardFile::asideCopyLimit, std::nullopt, false,
         {}, "{rotto"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(location.parent_path());
        std::filesystem::create_directories(location.parent_path());
        if (c.before)
            writeText(location, *c.before);
        for (int number = 1; number <= c.earlierCopies; ++number)
            writeText(aside(number), "copia " + std::to_string(number));
        int turns = 0;
        const DashboardFile file(location, [&] {
            if (turns++ == 0 && c.elsewhere)
                writeText(location, *c.elsewhere);
        });
        const DashboardSaveOutcome outcome = file.save({samplePanel("a")}, mine);
        EXPECT_EQ(outcome.written, c.written);
        EXPECT_EQ(outcome.asideFailed, !c.written);
        for (int number = 1; number <= c.earlierCopies; ++number)
            EXPECT_EQ(fileContent(aside(number)), "copia " + std::to_string(number)) << "an earlier copy stays";
        ASSERT_EQ(outcome.asideCopies.size(), c.newCopies.size());
        for (std::size_t i = 0; i < c.newCopies.size(); ++i) {
            EXPECT_EQ(outcome.asideCopies[i], aside(c.earlierCopies + int(i) + 1));
            EXPECT_EQ(fileContent(outcome.asideCopies[i]), c.newCopies[i]);
        }
        if (c.after) {
            EXPECT_EQ(fileContent(location), *c.after);
        } else {
            ASSERT_EQ(file.load(mine).size(), 1u);
        }
        std::size_t beside = 0;
        for (const auto &entry : std::filesystem::directory_iterator(location.parent_path()))
            beside += entry.path().filename().string().starts_with(".") ? 1 : 0;
        EXPECT_EQ(beside, 0u) << "no kept or temporary file is left";
    }
}

// A refresh in the file is any JSON number: it is read into the editor's range, so that no value
// makes the panel's timer fire at once, never, or overflow; a refresh that is no number leaves
// the panel unreadable (and kept in the file as it was).
// Two panels of one id (a file copied or written by hand) would show one result under two titles:
// the reader keeps the first one's id and gives each repeat a fresh one.
TEST_F(DashboardFileTest, ARepeatedPanelIdIsGivenAFreshOne)
{
    const std::string id = "33333333-3333-4333-8333-333333333333";
    std::string list;
    for (int i = 0; i < 4; ++i)
        list += std::string(i ? "," : "") + R"({"id":")" +
                (i == 2 ? std::string("44444444-4444-4444-8444-444444444444") : id) + R"(","title":"T)" +
                std::to_string(i) + R"(","sql":"SELECT 1","kind":"value","refresh":10})";
    writeText(location, "{\"" + mine.text() + "\":[" + list + "]}");
    const auto panels = file.load(mine);
    ASSERT_EQ(panels.size(), 4u);
    EXPECT_EQ(panels[0].id.text(), id);
    EXPECT_EQ(panels[0].title, "T0");
    std::set<Uuid> ids;
    for (const auto &panel : panels)
        ids.insert(panel.id);
    EXPECT_EQ(ids.size(), 4u);
    // A save writes the fresh ids: the next read finds no repeat.
    file.save(panels, mine);
    EXPECT_EQ(file.load(mine), panels);
}

TEST_F(DashboardFileTest, RefreshValuesAreBroughtIntoTheEditorsRange)
{
    const struct {
        const char *stored;
        std::optional<std::int64_t> read; // absent: the panel is not read
    } cases[] = {
        {"-9223372036854775808", 0},
        {"-1", 0},
        {"0", 0},
        {"1", 1},
        {"45", 45},
        {"3600", 3600},
        {"3601", 3600},
        {"2147484", 3600},
        {"2147483647", 3600},
        {"2147483648", 3600},
        {"4294968", 3600},
        {"4294967296", 3600},
        {"9223372036854775807", 3600},
        {"18446744073709551615", 3600},
        {"1e300", 3600},
        {"-1e300", 0},
        {"59.9", 59},
        {"\"60\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        writeText(location, "{\"" + mine.text() +
                                R"(":[{"id":"77777777-7777-4777-8777-777777777777","title":"t","sql":"SELECT 1","kind":"value","refresh":)" +
                                c.stored + "}]}");
        const auto panels = file.load(mine);
        if (!c.read) {
            EXPECT_TRUE(panels.empty());
            continue;
        }
        ASSERT_EQ(panels.size(), 1u);
        EXPECT_EQ(panels[0].refresh, *c.read);
    }
    // The longest interval is one the panel's timer holds as it is.
    auto timer = TimerRefreshClock().wait(std::chrono::seconds(longestPanelRefresh), [] {});
    auto *held = qobject_cast<QTimer *>(timer.get());
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->isActive());
    EXPECT_EQ(held->intervalAsDuration(), std::chrono::milliseconds(longestPanelRefresh * 1000));
}

TEST(DashboardPanelText, KindsAndColoursAreExactLowerCaseTexts)
{
    for (PanelKind kind : allPanelKinds)
        EXPECT_EQ(panelKindFromText(panelKindText(kind)), kind);
    for (PanelColor color : allPanelColors)
        EXPECT_EQ(panelColorFromText(panelColorText(color)), color);
    for (const char *text : {"Value", "BAR", "", " pie", "gauge"})
        EXPECT_FALSE(panelKindFromText(text)) << text;
    EXPECT_FALSE(panelColorFromText("Teal"));
    EXPECT_EQ(panelKindTitle(PanelKind::pie), "Torta");
    EXPECT_EQ(panelColorTitle(PanelColor::orange), "Arancio");
    EXPECT_EQ(panelColorValue(PanelColor::teal, false), QColor(0x00, 0x99, 0x7E));
    EXPECT_EQ(panelColorValue(PanelColor::red, true), QColor(0xFF, 0x55, 0x55));
    EXPECT_EQ(panelColorShaded(PanelColor::red, 1.0, true), QColor(Qt::white));
    EXPECT_EQ(panelColorShaded(PanelColor::red, -1.0, true), QColor(Qt::black));
}

TEST(DashboardPanelText, SeriesShadesAlternateLighterAndDarker)
{
    struct Case {
        int count;
        std::vector<double> shades;
    };
    const Case cases[] = {{0, {0}},
                          {1, {0}},
                          {2, {0, 0.22}},
                          {3, {0, 0.22, -0.187}},
                          {4, {0, 0.22, -0.187, 0.44}},
                          {5, {0, 0.1667, -0.1417, 0.3333, -0.2833}}};
    for (const Case &c : cases) {
        const auto shades = seriesShades(c.count);
        ASSERT_EQ(shades.size(), c.shades.size()) << c.count;
        for (std::size_t i = 0; i < shades.size(); ++i)
            EXPECT_NEAR(shades[i], c.shades[i], 0.0001) << c.count << " at " << i;
    }
}

} // namespace

// The assistant's instructions for a panel: the kind line only for a panel with a statement
// (blanks count), the reply language in the title line, no line feed after the chart line.
TEST(DashboardPanelText, AssistantInstructionsFollowThePanel)
{
    struct Case {
        std::string sql;
        PanelKind kind;
        std::string language;
        std::optional<std::string> kindLine;
    };
    const std::vector<Case> cases = {
        {"", PanelKind::value, "Italian", std::nullopt},
        {"SELECT 1", PanelKind::bar, "Italian", "The panel is now \"bar\": keep it unless another fits better."},
        {"   ", PanelKind::pie, "English", "The panel is now \"pie\": keep it unless another fits better."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql + "|" + c.language);
        DashboardPanel panel;
        panel.sql = c.sql;
        panel.kind = c.kind;
        const std::string text = panelInstructions(panel, c.language);
        std::vector<std::string> lines;
        for (std::size_t start = 0;;) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        ASSERT_EQ(lines.size(), c.kindLine ? 12u : 11u);
        EXPECT_EQ(lines.front(), "It is for a dashboard panel refreshed automatically: write a single read-only "
                                 "SELECT (no writes, no locks).");
        if (c.kindLine) {
            EXPECT_EQ(lines[8], *c.kindLine);
        }
        EXPECT_NE(lines[lines.size() - 2].find("in " + c.language + ", 2 to 5 words"), std::string::npos);
        EXPECT_EQ(lines.back(), "-- chart: <value, bar, line, pie or table>");
    }
}
