// The merge plan and its outcome, from small libraries on the two sides.
#include <gtest/gtest.h>

#include <functional>

#include "sync/merge/merge_rules.h"
#include "tests/sync/merge_fixture.h"

namespace pelmar {
namespace {

using test::mergeConnection;
using test::mergeFolder;
using test::mergeGroup;
using test::mergeHost;
using test::mergeQuery;
using Choice = SyncMerge::Choice;

// Keeps order and repeated names, so a comparison also checks how many copies there are: the
// changed port case expects "Shop" twice.
std::vector<std::string> names(const std::vector<ConnectionProfile> &items)
{
    std::vector<std::string> out;
    for (const auto &item : items)
        out.push_back(item.name);
    return out;
}

// Takes the row labels and leaves the two values out. The order of the rows is kept, so the
// expected lists in the table depend on it.
std::vector<std::string> fields(const SyncMerge::Pair &pair)
{
    std::vector<std::string> out;
    for (const auto &difference : pair.differences)
        out.push_back(difference.field);
    return out;
}

// The two inputs of one plan. The constructor takes the local side first, and swapping them would
// reverse which name, id and answer belong to this computer.
struct Sides {
    MergeSide local;
    MergeSide remote;
};

// One row of the table. The sides come from a function instead of a value so that a case can build
// items that refer to each other, such as a connection that needs the id of its server.
struct PlanCase {
    const char *what;
    std::function<Sides()> make;
    // Per pair: its name and the labels of its differing rows; "?" first when logins differ.
    std::vector<std::pair<std::string, std::vector<std::string>>> pairs;
    // Three lists of names, in this order: found only remotely, found only locally, and paired
    // with neither a differing row nor a question. A renamed pair is in none of them, since it
    // shows as a pair with a "Nome" row.
    SyncMerge::Additions additions;
    std::vector<std::string> mergedConnections; // with no answers
};

// Turns pairs into plain values that can be compared with the table. The "?" keeps a pair that
// asks about its login apart from an identical one: both have no rows, but the first gives
// {"Shop", {"?"}} and the second {"Shop", {}}.
std::vector<std::pair<std::string, std::vector<std::string>>> summary(const std::vector<SyncMerge::Pair> &pairs)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto &pair : pairs) {
        std::vector<std::string> rows = fields(pair);
        if (pair.loginDiffers())
            rows.insert(rows.begin(), "?");
        out.emplace_back(pair.name, rows);
    }
    return out;
}

// Reads each case through three views of one plan, all without answers: the pairs, the additions
// and the merged library. A change to the pairing rules therefore tends to show in more than one
// expectation of a case.
TEST(MergePlan, PairsDifferencesAdditionsAndTheMergedConnections)
{
    const std::vector<PlanCase> cases = {
        {"same connection on both sides",
         [] {
             // Two calls of the fixture give two ids, so this pair is found by its address and not
             // by an id.
             return Sides{{.connections = {mergeConnection("Shop")}}, {.connections = {mergeConnection("Shop")}}};
         },
         {{"Shop", {}}},
         {{}, {}, {"Shop"}},
         {"Shop"}},
        {"renamed",
         [] {
             // The name takes no part in pairing. Both items have the same address and login, so
             // they pair, and the merged connection carries the local name.
             return Sides{{.connections = {mergeConnection("Negozio")}}, {.connections = {mergeConnection("Shop")}}};
         },
         {{"Negozio", {"Nome"}}},
         {{}, {}, {}},
         {"Negozio"}},
        {"changed port: another server, both kept",
         [] {
             ConnectionProfile local = mergeConnection("Shop");
             // The port is part of the address key: db.example:6543 does not match the
             // db.example:5432 that an absent port gives, so no pair is formed and both items
             // reach the library.
             local.port = 6543;
             return Sides{{.connections = {local}}, {.connections = {mergeConnection("Shop")}}};
         },
         {},
         {{"Shop"}, {"Shop"}, {}},
         {"Shop", "Shop"}},
        {"changed port with the same id: one item, a port row",
         [] {
             ConnectionProfile local = mergeConnection("Shop");
             // The copy keeps the id, which is looked at before any address. The same port change
             // as in the case above is therefore a difference inside one pair and no longer two
             // separate servers.
             ConnectionProfile remote = local;
             remote.port = 6543;
             return Sides{{.connections = {local}}, {.connections = {remote}}};
         },
         {{"Shop", {"Porta"}}},
         {{}, {}, {}},
         {"Shop"}},
        {"another user on the same address: a question, both kept unanswered",
         [] {
             // The address matches and the login does not, so the two still pair, but as a
             // question. Without an answer nothing may be given up, hence two connections in the
             // result.
             return Sides{{.connections = {mergeConnection("Shop", "db.example", "root")}},
                          {.connections = {mergeConnection("Shop", "db.example", "app")}}};
         },
         {{"Shop", {"?"}}},
         {{}, {}, {}},
         {"Shop", "Shop"}},
        {"only local",
         [] { return Sides{{.connections = {mergeConnection("Locale")}}, {}}; },
         {},
         {{}, {"Locale"}, {}},
         {"Locale"}},
        {"only remote",
         [] { return Sides{{}, {.connections = {mergeConnection("Remota")}}}; },
         {},
         {{"Remota"}, {}, {}},
         {"Remota"}},
        {"connections through one server on both sides",
         [] {
             // The two servers have different ids, and a connection's key contains the id of its
             // server. The connections can pair only because the servers pair first and the local
             // server id is then read as the remote one.
             SSHHostProfile localHost = mergeHost("Bastione");
             SSHHostProfile remoteHost = mergeHost("Bastione");
             ConnectionProfile local = mergeConnection("Shop");
             local.sshHostID = localHost.id;
             ConnectionProfile remote = mergeConnection("Shop");
             remote.sshHostID = remoteHost.id;
             return Sides{{.connections = {local}, .hosts = {localHost}}, {.connections = {remote}, .hosts = {remoteHost}}};
         },
         {{"Bastione", {}}, {"Shop", {}}},
         {{}, {}, {"Bastione", "Shop"}},
         {"Shop"}},
    };
    for (const PlanCase &testCase : cases) {
        const Sides sides = testCase.make();
        const SyncMerge merge(sides.local, sides.remote);
        // The views take the answers as an argument because an answer about a server can change
        // which connections pair. An empty map means that no question has been answered.
        EXPECT_EQ(summary(merge.allPairs({})), testCase.pairs) << testCase.what;
        EXPECT_EQ(merge.additions({}), testCase.additions) << testCase.what;
        EXPECT_EQ(names(merge.outcome({}).library.connections), testCase.mergedConnections) << testCase.what;
    }
}

// Checks when a pair is a question and when an id needs a replacement. Logins are compared after
// trimming but with their case, and a pair with equal logins needs no answer.
TEST(MergePlan, PairsAndLoginsFollowTheirRules)
{
    SSHHostProfile local = mergeHost("Bastione", "bastion.example", "root");
    // The trailing blank is deliberate: "root " and "root" count as the same login.
    SSHHostProfile remote = mergeHost("Bastione", "bastion.example", "root ");
    const SyncMerge trimmedLogins({.hosts = {local}}, {.hosts = {remote}});
    ASSERT_EQ(trimmedLogins.hostPairs().size(), 1u);
    const SyncMerge::Pair &pair = trimmedLogins.hostPairs()[0];
    EXPECT_FALSE(pair.loginDiffers());
    EXPECT_EQ(pair.suggestedChoice(), Choice::remote);
    // Answers are stored under this text, so its form is a contract: the kind, then the local id,
    // then the remote id. Swapping the two ids would leave given answers without a pair.
    EXPECT_EQ(pair.id, "host." + local.id.text() + "." + remote.id.text());
    EXPECT_TRUE(trimmedLogins.loginsAnswered({}));

    // Same ids and address as before, with a login that differs by case alone. That is enough for
    // a question, which has no suggested choice and stays open until an answer is stored under the
    // pair's id.
    remote.username = "Root";
    const SyncMerge caseDiffers({.hosts = {local}}, {.hosts = {remote}});
    ASSERT_EQ(caseDiffers.hostPairs().size(), 1u);
    EXPECT_TRUE(caseDiffers.hostPairs()[0].loginDiffers());
    EXPECT_EQ(caseDiffers.hostPairs()[0].suggestedChoice(), std::nullopt);
    EXPECT_FALSE(caseDiffers.loginsAnswered({}));
    EXPECT_TRUE(caseDiffers.loginsAnswered({{caseDiffers.hostPairs()[0].id, Choice::local}}));

    // Same id pairs whatever the address; the local copy has a fresh id ready.
    SSHHostProfile sameID = mergeHost("Altro", "elsewhere.example", "someone");
    sameID.id = local.id;
    const SyncMerge byID({.hosts = {local}}, {.hosts = {sameID}});
    ASSERT_EQ(byID.hostPairs().size(), 1u);
    EXPECT_TRUE(byID.hostPairs()[0].loginDiffers());
    // If the user keeps both, two servers would sit under one id in the merged library. The
    // replacement is therefore ready before any answer is known.
    EXPECT_TRUE(byID.freshIDs().contains(local.id));

    // An id shared across kinds also gets a fresh id.
    ConnectionProfile connection = mergeConnection("Shop");
    // The remote side has no connection at all here, just a server with this id. The fresh id can
    // thus only come from comparing ids across kinds.
    connection.id = remote.id;
    EXPECT_TRUE(SyncMerge({.connections = {connection}}, {.hosts = {remote}}).freshIDs().contains(connection.id));

    const SyncMerge empty({}, {});
    EXPECT_TRUE(empty.hostPairs().empty());
    EXPECT_TRUE(empty.freshIDs().empty());
    EXPECT_TRUE(empty.groupMap().empty());
}

// Each local group gets an entry in the map, in this order of preference: a remote group of the
// same id, a remote group of the same name, or itself.
TEST(MergePlan, GroupsMapByIdThenByName)
{
    // Group names are compared trimmed and without case, so " Produzione " matches both
    // "produzione" and "PRODUZIONE". The earlier of the two remote groups is taken.
    const ConnectionGroup localProd{Uuid::random(), " Produzione ", 0};
    const ConnectionGroup localSameID{Uuid::random(), "Test", 1};
    const ConnectionGroup localAlone{Uuid::random(), "Solo qui", 2};
    const ConnectionGroup remoteFirst{Uuid::random(), "produzione", 0};
    const ConnectionGroup remoteSecond{Uuid::random(), "PRODUZIONE", 1};
    const ConnectionGroup remoteTest{localSameID.id, "Altro nome", 5};
    // Listed first on the remote side and named like the local "Test", to tempt a matcher that
    // looks at names before it has tried the ids.
    const ConnectionGroup remoteNamedTest{Uuid::random(), "test", 0};
    const SyncMerge merge({.groups = {localProd, localSameID, localAlone}},
                          {.groups = {remoteNamedTest, remoteFirst, remoteSecond, remoteTest}});
    EXPECT_EQ(merge.groupMap().at(localProd.id), remoteFirst.id);
    EXPECT_EQ(merge.groupMap().at(localSameID.id), localSameID.id) << "the id wins over an earlier name";
    // A group without a partner maps to its own id, so a lookup needs no special case for it.
    EXPECT_EQ(merge.groupMap().at(localAlone.id), localAlone.id);

    const std::vector<ConnectionGroup> groups = merge.outcome({}).library.groups;
    // Four remote groups and the one local group that found no partner, which is placed after
    // them. Its own index 2 is replaced by the highest remote index plus one: 5 + 1 = 6.
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[4].name, "Solo qui");
    EXPECT_EQ(groups[4].sortIndex, 6) << "after the highest remote index";
}

// Runs one plan with each possible answer for a server whose login differs. The connections go
// through that server, so the answer also decides whether they pair, and the id maps tell where
// each local id went.
TEST(MergeOutcome, AnswersDecideWhichItemStays)
{
    SSHHostProfile localHost = mergeHost("Bastione", "bastion.example", "root");
    // Set on the local side alone: the flag belongs to this computer and must survive even when
    // the remote settings win.
    localHost.isMonitored = true;
    // The two sides have one access each, under different names. A merged server keeps both, so
    // their order shows which side won.
    localHost.fileAccesses = {{Uuid::random(), "www", "web", std::nullopt, std::nullopt}};
    SSHHostProfile remoteHost = mergeHost("Bastione", "bastion.example", "deploy");
    remoteHost.fileAccesses = {{Uuid::random(), "log", "", std::nullopt, std::nullopt}};
    ConnectionProfile localConnection = mergeConnection("Shop");
    localConnection.sshHostID = localHost.id;
    ConnectionProfile remoteConnection = mergeConnection("Shop");
    remoteConnection.sshHostID = remoteHost.id;
    const MergeSide local{.connections = {localConnection}, .hosts = {localHost}};
    const MergeSide remote{.connections = {remoteConnection}, .hosts = {remoteHost}};
    const SyncMerge merge(local, remote);
    const std::string hostPair = merge.hostPairs().at(0).id;

    // iCloud's user: the local server's secrets do not follow, the connection pairs on it.
    const SyncMerge::Outcome remoteWins = merge.outcome({{hostPair, Choice::remote}});
    ASSERT_EQ(remoteWins.library.hosts.size(), 1u);
    EXPECT_EQ(remoteWins.library.hosts[0].username, "deploy");
    EXPECT_TRUE(remoteWins.library.hosts[0].isMonitored);
    EXPECT_EQ(remoteWins.library.hosts[0].fileAccesses.size(), 2u);
    EXPECT_EQ(remoteWins.library.hosts[0].fileAccesses[0].name, "log");
    EXPECT_EQ(remoteWins.secretsDropped, std::set<Uuid>{localHost.id});
    // The map leads from a local id to the id that stands for it in the merged library, so that
    // whatever refers to the old id can be moved.
    EXPECT_EQ(remoteWins.hostIDs, (std::map<Uuid, Uuid>{{localHost.id, remoteHost.id}}));
    EXPECT_EQ(remoteWins.connectionIDs, (std::map<Uuid, Uuid>{{localConnection.id, remoteConnection.id}}));
    EXPECT_EQ(remoteWins.library.connections.size(), 1u);

    // This computer's user: its settings under the remote id, its accesses first.
    const SyncMerge::Outcome localWins = merge.outcome({{hostPair, Choice::local}});
    EXPECT_EQ(localWins.library.hosts.at(0).username, "root");
    EXPECT_EQ(localWins.library.hosts.at(0).id, remoteHost.id);
    EXPECT_EQ(localWins.library.hosts.at(0).fileAccesses.at(0).name, "www");
    // The login that stays is the one the local secrets belong to, so there is no reason to drop
    // them.
    EXPECT_TRUE(localWins.secretsDropped.empty());

    // Both: two servers, and the local connection no longer pairs with the remote one, so both
    // connections stay too.
    {
        const SyncMerge::Outcome both = merge.outcome({{hostPair, Choice::both}});
        ASSERT_EQ(both.library.hosts.size(), 2u);
        EXPECT_FALSE(both.library.hosts[0].isMonitored) << "a server from iCloud is never monitored here";
        EXPECT_EQ(both.library.hosts[1].id, localHost.id) << "its id occurs nowhere remotely";
        ASSERT_EQ(both.library.connections.size(), 2u);
        // Remote items come first in the library and kept local items follow. The local connection
        // still refers to its own server, whose id has not changed, which is why both id maps are
        // empty below.
        EXPECT_EQ(both.library.connections[1].sshHostID, localHost.id);
        EXPECT_TRUE(both.hostIDs.empty());
        EXPECT_TRUE(both.connectionIDs.empty());
    }
    // An unanswered question keeps both servers; an answer under no pair id changes nothing.
    EXPECT_EQ(merge.outcome({}).library.hosts.size(), 2u);
    // Compares the whole outcome and not just the counts, so a stale answer must not leave a trace
    // in the library, the id maps or the dropped secrets.
    EXPECT_EQ(merge.outcome({{"host.nothing", Choice::remote}}), merge.outcome({}));
}

// Leaves the question open, which keeps both copies although they share an id. The remote item
// holds on to the id and the local one moves to the fresh id that the plan already has.
TEST(MergeOutcome, BothForItemsSharingAnIDGivesTheLocalCopyAFreshID)
{
    ConnectionProfile local = mergeConnection("Shop", "db.example", "root");
    local.lastConnectedAt = Timestamp::fromUnixSeconds(1710000000);
    // Copies the id and also the time of the last connection. The merged remote item must come out
    // without that time, even though it arrives with one.
    ConnectionProfile remote = local;
    remote.username = "app";
    const SyncMerge merge({.connections = {local}}, {.connections = {remote}});
    const SyncMerge::Outcome outcome = merge.outcome({});
    ASSERT_EQ(outcome.library.connections.size(), 2u);
    EXPECT_EQ(outcome.library.connections[0].id, remote.id);
    EXPECT_FALSE(outcome.library.connections[0].lastConnectedAt);
    // The outcome has to use the id announced by the plan. Drawing another one while merging would
    // make the two disagree.
    const Uuid fresh = merge.freshIDs().at(local.id);
    EXPECT_EQ(outcome.library.connections[1].id, fresh);
    EXPECT_EQ(outcome.library.connections[1].username, "root");
    // The old id is still in the library, but there it now means the remote item. References from
    // the local side must follow this map, or they would end up on the other login.
    EXPECT_EQ(outcome.connectionIDs, (std::map<Uuid, Uuid>{{local.id, fresh}}));
}

TEST(MergeOutcome, NestedFoldersAndSavedQueriesMergeByNameAndContent)
{
    // Local: A (root) > B > C, D whose parent is missing, and E <-> F, a cycle.
    const SavedQueryFolder a = mergeFolder("A");
    const SavedQueryFolder b = mergeFolder("B", a.id);
    const SavedQueryFolder c = mergeFolder("C", b.id);
    // A random parent id that no folder has.
    const SavedQueryFolder d = mergeFolder("D", Uuid::random());
    SavedQueryFolder e = mergeFolder("E");
    const SavedQueryFolder f = mergeFolder("F", e.id);
    // The cycle can only be closed once F exists, because F needs the id of E first. That is why E
    // is not const.
    e.parentID = f.id;
    // Remote: a > b (names in lower case), and nothing else.
    const SavedQueryFolder ra = mergeFolder(" a ");
    const SavedQueryFolder rb = mergeFolder("b", ra.id);

    ConnectionProfile localConnection = mergeConnection("Shop");
    ConnectionProfile remoteConnection = mergeConnection("Shop");
    const SavedQuery remoteSame = mergeQuery("Ordini", "select 1", rb.id, remoteConnection.id);
    // Equal to the remote query only after translation: folder B has to be read as the remote b,
    // the local connection as the remote one, and the statement without its outer blanks.
    SavedQuery localSameContent = mergeQuery("Ordini", " select 1 ", b.id, localConnection.id);
    // Shares the id but not the statement, so it is a query of its own and must not replace the
    // remote one. The next copy differs in nothing and is absorbed.
    SavedQuery localSameIDOther = remoteSame;
    localSameIDOther.statement = "select 2";
    SavedQuery localSameIDSame = remoteSame;
    const SavedQuery localInC = mergeQuery("Solo qui", "select 3", c.id);
    const SavedQuery twinOne = mergeQuery("Doppia", "select 4");
    // Identical to the one before it, and both must stay: being equal to another local query is no
    // reason to drop one.
    const SavedQuery twinTwo = mergeQuery("Doppia", "select 4");

    const SyncMerge merge(
        {.connections = {localConnection}, .folders = {a, b, c, d, e, f},
         .savedQueries = {localSameContent, localSameIDOther, localSameIDSame, localInC, twinOne, twinTwo}},
        {.connections = {remoteConnection}, .folders = {ra, rb}, .savedQueries = {remoteSame}});
    const SyncMerge::Outcome outcome = merge.outcome({});

    std::vector<std::string> folderNames;
    for (const SavedQueryFolder &folder : outcome.folders)
        folderNames.push_back(folder.name);
    // Paired folders keep the remote spelling and come first. The others follow by depth: D counts
    // as a root, C lies below b, and E and F, which no root reaches, come last.
    EXPECT_EQ(folderNames, (std::vector<std::string>{" a ", "b", "D", "C", "E", "F"}));
    EXPECT_EQ(outcome.folders[2].parentID, std::nullopt) << "D's parent is not on this computer";
    EXPECT_EQ(outcome.folders[3].parentID, rb.id) << "C goes under the remote b";
    EXPECT_EQ(outcome.folders[4].parentID, std::nullopt);
    // Both folders of the cycle lose their parent, so F does not stay under E.
    EXPECT_EQ(outcome.folders[5].parentID, std::nullopt);

    std::vector<std::string> queryNames;
    for (const SavedQuery &query : outcome.savedQueries)
        queryNames.push_back(query.name + "|" + query.statement);
    // Six local queries and one remote give five: two of the local ones are the remote "Ordini",
    // and the other four are added after it.
    EXPECT_EQ(queryNames,
              (std::vector<std::string>{"Ordini|select 1", "Ordini|select 2", "Solo qui|select 3", "Doppia|select 4",
                                        "Doppia|select 4"}));
    EXPECT_NE(outcome.savedQueries[1].id, remoteSame.id) << "same id, other statement: a new id";
    EXPECT_EQ(outcome.savedQueries[2].folderID, c.id);
}

// A guard over the whole merge instead of one rule: it follows each local connection into the
// result under all three answers for its server.
TEST(MergeOutcome, NoLocalItemIsLostUnlessAnAnswerGivesItUp)
{
    // Whatever the answers, every local item either stays under an id of the merged library or
    // was replaced by a remote pair partner the user chose (or an identical one).
    SSHHostProfile host = mergeHost("Bastione");
    ConnectionProfile viaHost = mergeConnection("Shop");
    viaHost.sshHostID = host.id;
    const ConnectionProfile lonely = mergeConnection("Locale", "local.example");
    // Its remote counterpart has the login "app" and the loop never answers this pair, so both
    // copies remain in all three rounds.
    const ConnectionProfile asked = mergeConnection("Domanda", "asked.example", "root");
    const MergeSide local{.connections = {viaHost, lonely, asked}, .hosts = {host}};
    SSHHostProfile remoteHost = mergeHost("Bastione", "bastion.example", "other");
    ConnectionProfile remoteVia = mergeConnection("Shop 2");
    remoteVia.sshHostID = remoteHost.id;
    const MergeSide remote{.connections = {remoteVia, mergeConnection("Domanda", "asked.example", "app")},
                           .hosts = {remoteHost}};
    const SyncMerge merge(local, remote);
    for (const Choice hostChoice : {Choice::local, Choice::remote, Choice::both}) {
        const SyncMerge::Choices choices{{merge.hostPairs().at(0).id, hostChoice}};
        const SyncMerge::Outcome outcome = merge.outcome(choices);
        std::set<Uuid> ids;
        for (const ConnectionProfile &connection : outcome.library.connections)
            ids.insert(connection.id);
        for (const ConnectionProfile &connection : local.connections) {
            // An id missing from the map has not changed, so the connection is then looked up
            // under its own.
            const auto moved = outcome.connectionIDs.find(connection.id);
            EXPECT_TRUE(ids.contains(moved == outcome.connectionIDs.end() ? connection.id : moved->second))
                << connection.name;
        }
        // "Locale" counts one and the unanswered "Domanda" two. The connections through the server
        // add one when the servers are merged, which makes 4, and two when both servers stay,
        // which makes 5.
        EXPECT_EQ(outcome.library.connections.size(), std::size_t(hostChoice == Choice::both ? 5 : 4));
    }
}

} // namespace
} // namespace pelmar
