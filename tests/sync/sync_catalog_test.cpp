// The sync catalog over a real library, query store and settings: which records travel and
// in what form, and how received items and deletions are written back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "sync/catalog/saved_query_json.h"
#include "tests/sync/sync_library_fixture.h"

namespace pelmar {

namespace {

using test::remoteConnection;

// Runs the catalog of a test computer against its connection library, query store and settings.
// Outgoing data is read with items(), a map from record names such as "connection." plus an id to
// JSON text; incoming data goes through apply, which takes received items and names to delete. The
// first tests check what is left out or cleared, the next ones that changes show at the following
// read and are named by version, and the last ones what apply keeps of the local data. This helper
// gives the record name of a connection.
std::string connectionName(const ConnectionProfile &profile)
{
    return "connection." + profile.id.text();
}

// Saves six connections, three that must travel and three that must stay, and checks both the
// excluded names and the items.
TEST(SyncCatalogItems, LocalOnlyConnectionsStayAndMachineFieldsAreCleared)
{
    test::SyncComputer mac;
    ConnectionProfile remote = remoteConnection("Remoto");
    remote.lastConnectedAt = Timestamp::fromUnixSeconds(1710000000);
    remote.isMonitored = true;
    // With its sync choice unset, an SQLite connection stays on this computer; the copy below sets
    // the choice to true and travels.
    ConnectionProfile sqlite = remoteConnection("File", "");
    sqlite.engine = DatabaseEngine::sqlite;
    ConnectionProfile sqliteSynced = sqlite;
    // A new id makes the copy a record of its own; with the same id the later save would replace
    // the first.
    sqliteSynced.id = Uuid::random();
    sqliteSynced.syncsWithICloud = true;
    // The capitals check that a local host is recognised whatever its case.
    ConnectionProfile upperLocal = remoteConnection("Locale", "LOCALHOST");
    ConnectionProfile viaSSH = upperLocal;
    viaSSH.id = Uuid::random();
    // Behind an SSH host, "localhost" is the far machine and not this computer, so the same host
    // name now travels.
    viaSSH.sshHostID = Uuid::random();
    ConnectionProfile refused = remoteConnection("Escluso");
    refused.syncsWithICloud = false;
    for (const auto &p : {remote, sqlite, sqliteSynced, upperLocal, viaSSH, refused})
        mac.library.saveConnection(p);

    const auto items = mac.catalog.items();
    ASSERT_TRUE(items);
    EXPECT_EQ(mac.catalog.excludedRecordNames(),
              (std::set<std::string>{connectionName(sqlite), connectionName(upperLocal), connectionName(refused)}));
    for (const auto &p : {sqlite, upperLocal, refused})
        EXPECT_FALSE(items->contains(connectionName(p))) << p.name;
    for (const auto &p : {remote, sqliteSynced, viaSSH})
        EXPECT_TRUE(items->contains(connectionName(p))) << p.name;
    // The two machine fields are cleared in different ways: the last connection is left out of the
    // payload, while the monitoring switch stays in it as false.
    const Json payload = parseJSON(items->at(connectionName(remote))).value();
    EXPECT_FALSE(payload.contains("lastConnectedAt"));
    EXPECT_EQ(payload["isMonitored"], false);
    EXPECT_TRUE(mac.catalog.syncs(Uuid::random())) << "an unknown id syncs";
    EXPECT_EQ(items, mac.catalog.items()) << "unchanged data gives the same bytes";
}

TEST(SyncCatalogItems, PreferencesHoldOnlyStoredTextsNumbersAndSwitches)
{
    test::SyncComputer mac;
    mac.settings.registerDefaults({{"pageSize", 300}});
    // A registered default is not a stored value, so the payload is empty even though pageSize has
    // a default of 300.
    EXPECT_EQ(mac.catalog.items()->at("preferences.global"), "{}");
    // Equal to the default but set explicitly, so it counts as stored and appears in the payload.
    ASSERT_TRUE(mac.settings.set("pageSize", 300));
    ASSERT_TRUE(mac.settings.set("appearance", "dark"));
    ASSERT_TRUE(mac.settings.set("gridValueColors", true));
    ASSERT_TRUE(mac.settings.set("editorFontSize", Json::array({1})));
    // A switch like gridValueColors, yet it is missing from the expected payload: turning sync on
    // is not passed to other computers.
    ASSERT_TRUE(mac.settings.set("iCloudSync", true));
    // The text is compared exactly. The keys are in alphabetical order and not in the order they
    // were set, so equal settings give equal bytes.
    EXPECT_EQ(*mac.catalog.preferencesPayload(), R"({"appearance":"dark","gridValueColors":true,"pageSize":300})");
}

TEST(SyncCatalogItems, QueriesFoldersServersAndIcons)
{
    test::SyncComputer mac;
    const SavedQueryFolder folder{Uuid::random(), std::nullopt, "Report"};
    SavedQuery query{Uuid::random(), folder.id, "Clienti", "select 1", std::nullopt, std::nullopt, std::nullopt,
                     Timestamp::fromUnixSeconds(1700000000), Timestamp::fromUnixSeconds(1700000000)};
    ASSERT_TRUE(mac.queries->saveFolder(folder));
    ASSERT_TRUE(mac.queries->save(query));
    SSHHostProfile host;
    host.id = Uuid::random();
    host.hostname = "bastion";
    // Set so that the check below shows a host losing its monitoring switch in the same way as a
    // connection.
    host.isMonitored = true;
    mac.library.saveHost(host);
    ConnectionProfile withIcon = remoteConnection("Icona");
    withIcon.icon = "a.png";
    mac.library.saveConnection(withIcon);

    const auto items = *mac.catalog.items();
    EXPECT_EQ(parseJSON(items.at("savedQuery." + query.id.text()))->at("statement"), "select 1");
    EXPECT_TRUE(items.contains("folder." + folder.id.text()));
    EXPECT_EQ(parseJSON(items.at("host." + host.id.text()))->at("isMonitored"), false);
    // The profile names an icon, but a path is given only once the file exists in the Icons
    // folder.
    EXPECT_FALSE(mac.catalog.iconPath(connectionName(withIcon))) << "no file yet";
    std::filesystem::create_directories(mac.root.path / "Icons");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next line looks for it.
    std::ofstream(mac.root.path / "Icons" / "a.png") << "png";
    EXPECT_EQ(mac.catalog.iconPath(connectionName(withIcon)), mac.root.path / "Icons" / "a.png");
    EXPECT_FALSE(mac.catalog.iconPath("host." + host.id.text()));
    // A name whose id cannot be parsed gives no path and no failure.
    EXPECT_FALSE(mac.catalog.iconPath("connection.not-a-uuid"));
}

// The items are kept between reads while the stores are unchanged: every kind of change, here or
// by another program on the same query file, still shows at the next read.
TEST(SyncCatalogItems, EveryChangeShowsAtTheNextReadWhateverWroteIt)
{
    test::SyncComputer mac;
    // A second store on the same file stands for another program: its writes do not pass through
    // mac.queries.
    QueryLibrary otherProgram(mac.root.path / "queries.sqlite");
    SavedQuery query{Uuid::random(), std::nullopt, "Clienti", "select 1", std::nullopt, std::nullopt, std::nullopt,
                     Timestamp::fromUnixSeconds(1700000000), Timestamp::fromUnixSeconds(1700000000)};
    const std::string queryName = "savedQuery." + query.id.text();
    ConnectionProfile profile = remoteConnection("Uno");
    // Gives nullopt both when the read fails and when the query is absent; the text of the
    // statement shows which writer's version was read.
    const auto statementOf = [&]() -> std::optional<std::string> {
        const auto items = mac.catalog.items();
        if (!items || !items->contains(queryName))
            return std::nullopt;
        return parseJSON(items->at(queryName))->at("statement").get<std::string>();
    };
    // This read also fills the kept items, so the changes that follow must get past them to be
    // seen.
    ASSERT_EQ(mac.catalog.items()->size(), 1u) << "the preferences alone";

    // The writers take turns on one query: the other program creates it, this one edits it, then
    // the other edits and deletes it. Noticing only its own writes would leave the catalog showing
    // "select 1" or "select 2" for too long.
    ASSERT_TRUE(otherProgram.save(query));
    EXPECT_EQ(statementOf(), "select 1");
    query.statement = "select 2";
    ASSERT_TRUE(mac.queries->save(query));
    EXPECT_EQ(statementOf(), "select 2");
    query.statement = "select 3";
    ASSERT_TRUE(otherProgram.save(query));
    EXPECT_EQ(statementOf(), "select 3");
    ASSERT_TRUE(otherProgram.deleteSavedQuery(query.id));
    EXPECT_EQ(statementOf(), std::nullopt);

    mac.library.saveConnection(profile);
    EXPECT_TRUE(mac.catalog.items()->contains(connectionName(profile)));
    profile.name = "Due";
    mac.library.saveConnection(profile);
    EXPECT_EQ(parseJSON(mac.catalog.items()->at(connectionName(profile)))->at("name"), "Due");
    ASSERT_TRUE(mac.settings.set("pageSize", 250));
    EXPECT_EQ(parseJSON(mac.catalog.items()->at("preferences.global"))->at("pageSize"), 250);
    mac.library.deleteConnections({profile.id});
    EXPECT_FALSE(mac.catalog.items()->contains(connectionName(profile)));
}

// Each version of the items names exactly what it changed, whoever wrote it (this program, another
// program on the query file, a hand edit of the library file, a deletion that reaches other
// records): a scan compares those alone. A change only of this computer's own fields (the last
// connection) makes no version; a version the catalog no longer remembers gives nothing.
TEST(SyncCatalogItems, EachVersionNamesWhatItChanged)
{
    test::SyncComputer mac;
    QueryLibrary otherProgram(mac.root.path / "queries.sqlite");
    ConnectionProfile profile = remoteConnection("Uno");
    ConnectionProfile other = remoteConnection("Due");
    mac.library.saveConnection(profile);
    mac.library.saveConnection(other);
    // The two connections are read here so that the starting version already includes them and
    // they are not reported as changes later.
    ASSERT_TRUE(mac.catalog.items());
    const std::uint64_t start = mac.catalog.itemsVersion();
    SavedQuery query{Uuid::random(), std::nullopt, "Clienti", "select 1", std::nullopt, std::nullopt, std::nullopt,
                     Timestamp::fromUnixSeconds(1700000000), Timestamp::fromUnixSeconds(1700000000)};
    // Made before the steps because its id is needed to build their expected names. No read comes
    // in between, so the first step, whose change is empty, is the one that finds it.
    const ConnectionGroup group = mac.library.addGroup("Gruppo");
    const std::string groupName = "group." + group.id.text();
    struct Step {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> names;
    };
    // The order matters, since the steps share one library and capture the profile by reference.
    // The edit puts the first connection into the group, and that is why deleting the group later
    // must name two records, the group and the connection that was in it.
    const std::vector<Step> steps = {
        {"a group made here", [] {}, {groupName}},
        {"an edit here",
         [&] {
             profile.name = "Uno bis";
             profile.groupID = group.id;
             mac.library.saveConnection(profile);
         },
         {connectionName(profile)}},
        {"a query saved by another program", [&] { ASSERT_TRUE(otherProgram.save(query)); },
         {"savedQuery." + query.id.text()}},
        {"a preference", [&] { ASSERT_TRUE(mac.settings.set("pageSize", 250)); }, {"preferences.global"}},
        {"the library file edited by hand",
         [&] {
             std::string text = test::fileContent(mac.root.path / "library.json");
             // The five characters replaced are the name with its quotes, which the new name
             // matches in length. This touches the second connection alone.
             text.replace(text.find("\"Due\""), 5, "\"Tre\"");
             std::ofstream(mac.root.path / "library.json", std::ios::binary | std::ios::trunc) << text;
             // The edit went straight to the file, so the library must load it again before the
             // catalog can see it.
             ASSERT_TRUE(mac.library.reloadIfChangedOutside());
         },
         {connectionName(other)}},
        {"a group deleted with a connection in it", [&] { mac.library.deleteGroup(group.id); },
         {connectionName(profile), groupName}},
        {"a connection deleted", [&] { mac.library.deleteConnections({other.id}); }, {connectionName(other)}},
    };
    std::set<std::string> all;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // Taken before the change and compared after a read: it is the read that finds changes and
        // moves the version on.
        const std::uint64_t before = mac.catalog.itemsVersion();
        step.change();
        ASSERT_TRUE(mac.catalog.items());
        ASSERT_GT(mac.catalog.itemsVersion(), before);
        auto names = mac.catalog.namesChangedSince(before);
        ASSERT_TRUE(names);
        // Both lists are sorted because the order of the names is not part of what is checked. A
        // name too many or too few still fails.
        std::sort(names->begin(), names->end());
        std::vector<std::string> expected = step.names;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(*names, expected);
        all.insert(expected.begin(), expected.end());
    }
    // Asking from the start must give the union of the steps. Some records changed in more than
    // one step, so the result is compared as a set.
    const auto since = mac.catalog.namesChangedSince(start);
    ASSERT_TRUE(since);
    EXPECT_EQ(std::set<std::string>(since->begin(), since->end()), all);
    // Nothing has changed since the current version, and the answer is an empty list. That differs
    // from the missing value expected at the end, which means the changes are not known.
    EXPECT_EQ(mac.catalog.namesChangedSince(mac.catalog.itemsVersion()), std::vector<std::string>{});

    const std::uint64_t now = mac.catalog.itemsVersion();
    mac.library.markConnected(profile.id);
    ASSERT_TRUE(mac.catalog.items());
    EXPECT_EQ(mac.catalog.itemsVersion(), now) << "the last connection does not travel";

    // The read inside the loop makes each rename a version of its own. After 300 of them, the
    // version noted above is out of the catalog's reach.
    for (int i = 0; i < 300; ++i) {
        profile.name = "Giro " + std::to_string(i);
        mac.library.saveConnection(profile);
        ASSERT_TRUE(mac.catalog.items());
    }
    EXPECT_FALSE(mac.catalog.namesChangedSince(now)) << "too far back to remember";
}

TEST(SyncCatalogApply, KeepsLocalOnlyMachineFieldsAndOlderFormatsAccesses)
{
    test::SyncComputer mac;
    ConnectionProfile local = remoteConnection("Qui");
    // These three fields belong to this computer. The incoming copy below clears them, so whatever
    // is found afterwards was kept by apply and not received.
    local.fileAccessID = Uuid::random();
    local.lastConnectedAt = Timestamp::fromUnixSeconds(1710000000);
    local.isMonitored = true;
    ConnectionProfile privateOne = remoteConnection("Privato");
    privateOne.syncsWithICloud = false;
    mac.library.saveConnection(local);
    mac.library.saveConnection(privateOne);

    ConnectionProfile incoming = local;
    incoming.name = "Rinominato";
    incoming.fileAccessID.reset();
    incoming.lastConnectedAt.reset();
    incoming.isMonitored = false;
    // The incoming copy says that the connection syncs, but it is the local choice that counts:
    // its name must not change.
    ConnectionProfile overPrivate = privateOne;
    overPrivate.syncsWithICloud = true;
    overPrivate.name = "Sovrascritto";
    // The last value of an item is the sender's format, 0 for the older one and 1 for the current
    // one.
    const std::vector<RemoteItem> old = {{connectionName(incoming), compactJSON(incoming.toJson()), std::nullopt, 0},
                                         {connectionName(overPrivate), compactJSON(overPrivate.toJson()), std::nullopt, 1}};
    // The private connection arrives both as an item and as a deletion, and neither reaches it.
    // The returned set names the local connection, whose stored form kept a file access that the
    // received record lacked.
    EXPECT_EQ(mac.catalog.apply(old, {connectionName(privateOne)}), (std::set<std::string>{connectionName(local)}));
    const auto after = *mac.library.connection(local.id);
    EXPECT_EQ(after.name, "Rinominato");
    EXPECT_EQ(after.fileAccessID, local.fileAccessID) << "an older sender's record keeps this computer's access";
    EXPECT_EQ(after.lastConnectedAt, local.lastConnectedAt);
    EXPECT_TRUE(after.isMonitored);
    EXPECT_EQ(mac.library.connection(privateOne.id)->name, "Privato") << "a local-only connection is never touched";

    // The same record in the current format. A missing file access now means that it was removed,
    // so nothing is kept against the sender and the returned set is empty.
    EXPECT_TRUE(mac.catalog.apply({{connectionName(incoming), compactJSON(incoming.toJson()), std::nullopt, 1}}, {})
                    .empty());
    EXPECT_FALSE(mac.library.connection(local.id)->fileAccessID) << "the current format clears it";
}

TEST(SyncCatalogApply, PreferencesIconsQueriesAndDeletions)
{
    test::SyncComputer mac;
    // Two stored values to tell apart: the incoming preferences repeat pageSize but lack
    // appearance, so the first must stay and the second must go.
    ASSERT_TRUE(mac.settings.set("pageSize", 300));
    ASSERT_TRUE(mac.settings.set("appearance", "dark"));
    const SavedQueryFolder folder{Uuid::random(), std::nullopt, "Report"};
    const SavedQuery query{Uuid::random(), folder.id, "Q", "select 2", std::nullopt, std::nullopt, std::nullopt,
                           Timestamp::fromUnixSeconds(1700000000), Timestamp::fromUnixSeconds(1700000000)};
    ConnectionProfile withIcon = remoteConnection("Icona");
    withIcon.icon = "b.png";
    // The received icon lies outside the Icons folder; apply has to copy it there under the name
    // given in the connection's icon field.
    const auto asset = mac.root.path / "asset";
    std::ofstream(asset) << "new icon";

    // The saved query comes before its folder; both are stored.
    mac.catalog.apply({{"savedQuery." + query.id.text(), compactJSON(SavedQueryJson::toJson(query)), std::nullopt, 1},
                       {"folder." + folder.id.text(), compactJSON(SavedQueryJson::toJson(folder)), std::nullopt, 1},
                       {"preferences.global", R"({"pageSize":300,"gridValueColors":false})", std::nullopt, 1},
                       {connectionName(withIcon), compactJSON(withIcon.toJson()), asset, 1}},
                      {});
    EXPECT_EQ(mac.queries->savedQueries()->size(), 1u);
    EXPECT_EQ(mac.queries->folders()->size(), 1u);
    EXPECT_FALSE(mac.settings.isStored("appearance")) << "a key the sender lacks falls back to its default";
    EXPECT_EQ(mac.settings.storedValue("gridValueColors"), Json(false));
    EXPECT_EQ(test::fileContent(mac.root.path / "Icons" / "b.png"), "new icon");

    // From the Icons folder this name would lead one level up, to the root of the test computer,
    // so that is where the next line looks for it.
    mac.catalog.copyIcon(asset, "../escape.png");
    EXPECT_FALSE(std::filesystem::exists(mac.root.path / "escape.png"));

    // Deletions alone, with no items. The list also holds a name with an unreadable id, which must
    // not stop the others from being applied.
    mac.catalog.apply({}, {"savedQuery." + query.id.text(), "folder." + folder.id.text(), connectionName(withIcon),
                           "connection.not-a-uuid", "preferences.global"});
    EXPECT_TRUE(mac.queries->savedQueries()->empty());
    EXPECT_TRUE(mac.queries->folders()->empty());
    EXPECT_FALSE(mac.library.connection(withIcon.id));
    // The preferences record was among the deletions, but the stored settings stay as they were.
    EXPECT_EQ(mac.settings.storedValue("pageSize"), Json(300));
}

} // namespace

} // namespace pelmar
