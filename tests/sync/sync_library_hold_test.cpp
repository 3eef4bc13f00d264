// Sync over a library file that did not decode whole, a deletion against an edit made apart, and
// edits of different fields of one record made apart on every road: homes over one folder store,
// started, stopped and killed as the program is.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/json.h"
#include "sync/store/folder_transport.h"
#include "sync/store/operation_file.h"
#include "tests/sync/sync_home.h"

namespace pelmar::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every write of a home and of the store is synced to disk: what these tests mean is the logic.
struct Place {
    TemporaryFolder root{memoryBackedFolder()};
    std::shared_ptr<FolderTransport> transport = std::make_shared<FolderTransport>(root.path);
    std::string identity = "folder:" + root.path.string();
    SyncTestLoop loop;

    std::unique_ptr<SyncHome> home()
    {
        return std::make_unique<SyncHome>(loop, transport, identity, memoryBackedFolder());
    }
};

std::set<std::string> connectionNames(SyncHome &home)
{
    std::set<std::string> names;
    for (const ConnectionProfile &profile : home.library().connections())
        names.insert(profile.name);
    return names;
}

// Syncs every home in turn until two rounds change nothing.
bool syncUntilQuiet(const std::vector<SyncHome *> &homes)
{
    std::vector<std::map<std::string, std::string>> last;
    for (int round = 0; round < 8; ++round) {
        std::vector<std::map<std::string, std::string>> now;
        for (SyncHome *home : homes) {
            if (!home->syncNow())
                return false;
        }
        for (SyncHome *home : homes)
            now.push_back(home->items());
        bool alike = true;
        for (const auto &items : now)
            alike &= items == now.front();
        if (alike && now == last)
            return true;
        last = std::move(now);
    }
    return false;
}

std::string damaged(const std::string &text, const std::string &how)
{
    Json document = *parseJSON(text);
    if (how == "cut short")
        return text.substr(0, text.size() / 2);
    if (how == "an engine this version does not know")
        document["connections"][0]["engine"] = "oracle";
    if (how == "a group without its sort index")
        document["groups"][0].erase("sortIndex");
    return prettyJSON(document);
}

// A library file that does not decode whole is never taken for the user's deletions: what decodes
// is kept, nothing goes out for the rest, the notice says why, and the user's choice decides.
TEST(SyncUnreadLibrary, WhatWasNotReadIsHeldUntilTheUserDecides)
{
    for (const std::string how :
         {"cut short", "an engine this version does not know", "a group without its sort index"})
        for (const bool restore : {true, false}) {
            SCOPED_TRACE(how + (restore ? ", taken back" : ", let go"));
            Place place;
            auto a = place.home(), b = place.home();
            a->library().batch([&] {
                for (const char *name : {"Uno", "Due", "Tre"})
                    a->library().saveConnection(remoteConnection(name));
                a->library().addGroup("Gruppo");
            });
            ASSERT_TRUE(a->start() && a->syncNow());
            ASSERT_TRUE(b->start() && b->syncNow());
            const std::set<std::string> all{"Uno", "Due", "Tre"};
            ASSERT_EQ(connectionNames(*b), all);

            const std::string text = fileContent(a->libraryFile());
            std::ofstream(a->libraryFile(), std::ios::trunc) << damaged(text, how);
            a->crashAndRestart();
            ASSERT_TRUE(a->library().readInPart() || !a->sync().unreadRecords().empty());
            ASSERT_TRUE(a->start() && a->syncNow());
            ASSERT_TRUE(b->syncNow());
            EXPECT_EQ(connectionNames(*b), all) << "nothing left the other home";
            EXPECT_EQ(b->library().groups().size(), 1u);
            ASSERT_FALSE(a->sync().unreadRecords().empty());
            const auto problems = a->sync().problems();
            ASSERT_FALSE(problems.empty());
            EXPECT_NE(problems.front().reason.find("non li elimina dagli altri computer"), std::string::npos)
                << problems.front().reason;

            // A restart keeps the hold: the file as it is now decodes, and still nothing goes.
            a->crashAndRestart();
            ASSERT_TRUE(a->start() && a->syncNow() && b->syncNow());
            EXPECT_EQ(connectionNames(*b), all);

            if (restore) {
                bool done = false;
                a->sync().restoreUnread([&] { done = true; });
                ASSERT_TRUE(place.loop.runUntil([&] { return done; }));
                EXPECT_EQ(connectionNames(*a), all);
                EXPECT_EQ(a->library().groups().size(), 1u);
            } else {
                a->sync().forgetUnread();
            }
            EXPECT_TRUE(a->sync().unreadRecords().empty());
            EXPECT_TRUE(a->sync().problems().empty());
            ASSERT_TRUE(syncUntilQuiet({a.get(), b.get()}));
            EXPECT_EQ(connectionNames(*b), connectionNames(*a));
            EXPECT_EQ(b->library().groups().size(), a->library().groups().size());
            if (restore) {
                EXPECT_EQ(connectionNames(*b), all);
            }
        }
}

// What a folder-sync tool does between two homes' store folders: every file one has and the
// other lacks is copied over, through a hidden name.
void mirror(const fs::path &a, const fs::path &b)
{
    for (const auto &[from, to] : {std::pair{a, b}, std::pair{b, a}})
        for (const auto &entry : fs::recursive_directory_iterator(from)) {
            if (!entry.is_regular_file() || entry.path().filename().string().starts_with("."))
                continue;
            const fs::path target = to / entry.path().lexically_relative(from);
            if (fs::exists(target))
                continue;
            fs::create_directories(target.parent_path());
            const fs::path hidden = target.parent_path() / ".copying";
            fs::copy_file(entry.path(), hidden, fs::copy_options::overwrite_existing);
            fs::rename(hidden, target);
        }
}

// Two homes whose store folders a sync tool keeps alike: both change different fields of one
// connection and both land their change before the tool copies either, so that the store holds
// two versions made beside each other. Every home ends with both changes, whatever the clocks.
TEST(SyncFieldsApart, TwoVersionsLandedBesideEachOtherAreMergedByField)
{
    const auto year = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365));
    for (const auto skew : {0ms, year, -year}) {
        SCOPED_TRACE(std::to_string(skew.count()) + " ms");
        TemporaryFolder root{memoryBackedFolder()};
        const fs::path left = root.path / "a", right = root.path / "b";
        fs::create_directories(left);
        fs::create_directories(right);
        SyncTestLoop loop;
        const std::string identity = "folder:shared";
        auto a = std::make_unique<SyncHome>(loop, std::make_shared<FolderTransport>(left), identity, root.path);
        auto b = std::make_unique<SyncHome>(loop, std::make_shared<FolderTransport>(right), identity, root.path);
        ConnectionProfile profile = remoteConnection("Condivisa");
        profile.port = 5432;
        a->library().saveConnection(profile);
        ASSERT_TRUE(a->start() && a->syncNow());
        mirror(left, right);
        ASSERT_TRUE(b->start() && b->syncNow());
        mirror(left, right);
        ASSERT_TRUE(a->syncNow());
        ASSERT_TRUE(b->library().connection(profile.id));
        b->setSkew(skew);

        ConnectionProfile onA = *a->library().connection(profile.id), onB = *b->library().connection(profile.id);
        onA.port = 6543;
        onB.notes = "nota di B";
        a->library().saveConnection(onA);
        b->library().saveConnection(onB);
        ASSERT_TRUE(a->syncNow() && b->syncNow()); // both land, neither seen by the other
        for (int round = 0; round < 6; ++round) {
            mirror(left, right);
            ASSERT_TRUE(a->syncNow() && b->syncNow());
        }
        for (SyncHome *home : {a.get(), b.get()}) {
            const auto now = home->library().connection(profile.id);
            ASSERT_TRUE(now);
            EXPECT_EQ(now->port, 6543);
            EXPECT_EQ(now->notes, "nota di B");
        }
        EXPECT_EQ(a->items(), b->items());
    }
}

// One record deleted on one home and edited on the other while apart: whichever syncs first and
// whatever the clocks, every home ends with the edit, and the deletion is withdrawn.
TEST(SyncDeletionAgainstEdit, TheEditOutlivesTheDeletionOnEveryHome)
{
    const auto year = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365));
    const struct {
        const char *what;
        bool deleterFirst;
        std::chrono::milliseconds deleterSkew;
    } cases[] = {
        {"the deleting home syncs second", false, 0ms},
        {"the deleting home syncs first", true, 0ms},
        {"the deleting home second, a year behind", false, -year},
        {"the deleting home first, a year ahead", true, year},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Place place;
        auto deleter = place.home(), editor = place.home();
        ConnectionProfile profile = remoteConnection("Condivisa");
        deleter->library().saveConnection(profile);
        deleter->library().saveConnection(remoteConnection("Altra"));
        ASSERT_TRUE(deleter->start() && deleter->syncNow());
        ASSERT_TRUE(editor->start() && editor->syncNow());
        deleter->setSkew(c.deleterSkew);

        deleter->library().deleteConnections({profile.id});
        deleter->sync().scan(false);
        profile.notes = "modificata";
        editor->library().saveConnection(profile);
        editor->sync().scan(false);
        SyncHome &first = c.deleterFirst ? *deleter : *editor;
        SyncHome &second = c.deleterFirst ? *editor : *deleter;
        ASSERT_TRUE(first.syncNow() && second.syncNow());
        ASSERT_TRUE(syncUntilQuiet({deleter.get(), editor.get()}));
        for (SyncHome *home : {deleter.get(), editor.get()}) {
            const auto kept = home->library().connection(profile.id);
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->notes, "modificata");
            EXPECT_TRUE(home->sync().ledger().pendingDeletions.empty());
        }
        EXPECT_EQ(deleter->items(), editor->items());
    }
}

// Two homes change different fields of one connection while apart: both changes stay on every
// home, whichever road the edit took to the ledger.
TEST(SyncFieldsApart, EditsOfDifferentFieldsAreBothKeptOnEveryRoad)
{
    enum class Road { running, whileStopped, fromOutsideWhileRunning, sameMomentOnline, clonedHome };
    const struct {
        const char *what;
        Road road;
    } cases[] = {
        {"edited while running apart", Road::running},
        {"edited while the program was stopped", Road::whileStopped},
        {"the library file changed from outside while running", Road::fromOutsideWhileRunning},
        {"both online, both landing before either reads", Road::sameMomentOnline},
        {"the port edited on a clone of the first home", Road::clonedHome},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Place place;
        auto a = place.home(), b = place.home();
        ConnectionProfile profile = remoteConnection("Condivisa");
        profile.port = 5432;
        a->library().saveConnection(profile);
        ASSERT_TRUE(a->start() && a->syncNow());
        ASSERT_TRUE(b->start() && b->syncNow());
        std::unique_ptr<SyncHome> clone;
        SyncHome *portHome = a.get();
        if (c.road == Road::clonedHome) {
            a->sync().closeLedger();
            clone = std::make_unique<SyncHome>(place.loop, *a);
            ASSERT_TRUE(clone->start() && clone->syncNow());
            portHome = clone.get();
        }

        const auto editPort = [&](SyncHome &home) {
            ConnectionProfile edited = *home.library().connection(profile.id);
            edited.port = 6543;
            if (c.road == Road::whileStopped || c.road == Road::fromOutsideWhileRunning) {
                Json document = *parseJSON(fileContent(home.libraryFile()));
                document["connections"][0]["port"] = 6543;
                std::ofstream(home.libraryFile(), std::ios::trunc) << prettyJSON(document);
                if (c.road == Road::fromOutsideWhileRunning) {
                    EXPECT_TRUE(home.library().reloadIfChangedOutside());
                }
                return;
            }
            home.library().saveConnection(edited);
        };
        if (c.road == Road::whileStopped) {
            portHome->sync().closeLedger();
            portHome->crashAndRestart();
            editPort(*portHome);
            portHome->crashAndRestart();
            ASSERT_TRUE(portHome->start());
        } else {
            editPort(*portHome);
        }
        ConnectionProfile onB = *b->library().connection(profile.id);
        onB.notes = "nota di B";
        b->library().saveConnection(onB);
        if (c.road == Road::sameMomentOnline) {
            // Both send before either fetches what the other sent.
            portHome->sync().scan(false);
            b->sync().scan(false);
            for (SyncHome *home : {portHome, b.get()}) {
                bool sent = false;
                home->sync().engine()->sendChanges(
                    {}, [&](std::optional<CloudError>) { place.loop.post()(0ms, [&] { sent = true; }); });
                ASSERT_TRUE(place.loop.runUntil([&] { return sent; }));
            }
        }
        std::vector<SyncHome *> homes{a.get(), b.get()};
        if (clone)
            homes.push_back(clone.get());
        ASSERT_TRUE(syncUntilQuiet(homes));
        for (SyncHome *home : homes) {
            const auto now = home->library().connection(profile.id);
            ASSERT_TRUE(now);
            EXPECT_EQ(now->port, 6543);
            EXPECT_EQ(now->notes, "nota di B");
        }
    }
}

// A synced record that takes a connection's guard away (read-only, production) is held as a new
// address is: the guard stays in force here and is shown, the other homes keep what they hold,
// until the user accepts the change or keeps the guard, which then goes to every home.
TEST(SyncHeldGuard, AGuardTakenAwayElsewhereStaysUntilTheUserDecides)
{
    using Env = ConnectionEnvironment;
    const struct {
        const char *what;
        bool readOnlyAfter;
        Env environmentAfter;
    } cases[] = {
        {"read-only taken away", false, Env::production},
        {"production taken away", true, Env::development},
        {"both taken away", false, Env::development},
    };
    for (const auto &c : cases)
        for (const bool accept : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (accept ? ", accepted" : ", kept"));
            Place place;
            auto a = place.home(), b = place.home();
            ConnectionProfile profile = remoteConnection("Produzione");
            profile.isReadOnly = true;
            profile.environment = Env::production;
            a->library().saveConnection(profile);
            ASSERT_TRUE(a->start() && a->syncNow());
            ASSERT_TRUE(b->start() && b->syncNow());

            ConnectionProfile loosened = *b->library().connection(profile.id);
            loosened.isReadOnly = c.readOnlyAfter;
            loosened.environment = c.environmentAfter;
            loosened.notes = "cambiata su B";
            b->library().saveConnection(loosened);
            ASSERT_TRUE(b->syncNow() && a->syncNow());
            const auto guarded = [&](SyncHome &home) {
                const auto now = home.library().connection(profile.id);
                EXPECT_EQ(now->notes, "cambiata su B") << "the rest of the record applies";
                return now->isReadOnly && now->environment == Env::production;
            };
            EXPECT_TRUE(guarded(*a));
            bool shown = false;
            for (const CloudSync::Problem &problem : a->sync().problems())
                shown |= problem.name == "Produzione" && problem.reason.find("finché non accetti") != std::string::npos;
            EXPECT_TRUE(shown);
            // Nothing goes back: the other home keeps what it holds, and a restart keeps the hold.
            ASSERT_TRUE(syncUntilQuiet({a.get(), b.get()}));
            EXPECT_EQ(b->library().connection(profile.id)->isReadOnly, c.readOnlyAfter);
            EXPECT_EQ(b->library().connection(profile.id)->environment, c.environmentAfter);
            ASSERT_EQ(a->library().heldGuards().size(), 1u);
            a->crashAndRestart();
            ASSERT_TRUE(a->start() && a->syncNow());
            EXPECT_TRUE(guarded(*a));
            ASSERT_EQ(a->library().heldGuards().size(), 1u);

            if (accept)
                a->library().acceptHeldGuard(profile.id);
            else
                a->library().refuseHeldGuard(profile.id);
            EXPECT_TRUE(a->library().heldGuards().empty());
            EXPECT_EQ(guarded(*a), !accept);
            ASSERT_TRUE(syncUntilQuiet({a.get(), b.get()}));
            EXPECT_EQ(guarded(*b), !accept) << "a kept guard goes to every home";
            EXPECT_EQ(a->items(), b->items());
        }
}

// An operation file of a later format waits for a newer version, and says so at once and after a
// restart, in the ledger and the status.
TEST(SyncLaterFormat, AFileOfANewerVersionIsNotedAndShown)
{
    Place place;
    auto a = place.home();
    a->library().saveConnection(remoteConnection("Uno"));
    ASSERT_TRUE(a->start() && a->syncNow());
    fs::path log;
    for (const auto &entry : fs::recursive_directory_iterator(place.root.path))
        if (entry.is_directory() && entry.path().filename() == "log")
            log = entry.path();
    ASSERT_FALSE(log.empty());
    const fs::path file = log / std::string(32, 'e') / operationFileName(1);
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"format":2,"device":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","number":1,"operations":[]})";
    ASSERT_TRUE(a->syncNow());
    ASSERT_EQ(a->sync().ledger().waitingForNewer.size(), 1u);
    const auto shown = [&] {
        for (const CloudSync::Problem &problem : a->sync().problems())
            if (problem.reason.find("versione più recente di Pelmar") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(shown());
    a->sync().closeLedger();
    a->crashAndRestart();
    EXPECT_TRUE(shown()) << "shown after a restart before any look at the store";
}

} // namespace
} // namespace pelmar::test
