// The merge's address keys, matcher and difference rows, as tables.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "sync/merge/merge_rules.h"
#include "tests/sync/merge_fixture.h"

namespace pelmar {
namespace {

using namespace MergeRules;
using test::mergeConnection;
using test::mergeHost;

// One key to check. The edit is applied to a fresh connection, so a case states just what sets it
// apart from the base key postgresql|db.example:5432||shop.
struct KeyCase {
    const char *what;
    std::function<void(ConnectionProfile &)> edit;
    std::string key;
};

// The key has four parts: engine, address, server id and database. The server id is empty
// throughout this table. Whatever is folded here makes two connections count as one server, so a
// looser rule merges more items.
TEST(MergeKeys, ConnectionAddressKeyFoldsWhatNamesOneServer)
{
    const std::vector<KeyCase> cases = {
        {"localhost in capitals with blanks", [](auto &c) { c.host = "  LocalHost "; c.database = "app"; },
         "postgresql|127.0.0.1:5432||app"},
        {"::1", [](auto &c) { c.host = "::1"; }, "postgresql|127.0.0.1:5432||shop"},
        {"empty host", [](auto &c) { c.host = ""; }, "postgresql|127.0.0.1:5432||shop"},
        {"bracketed ::1 is not folded", [](auto &c) { c.host = "[::1]"; }, "postgresql|[::1]:5432||shop"},
        {"MariaDB keyed as MySQL", [](auto &c) { c.engine = DatabaseEngine::mariadb; c.port = 3307; },
         "mysql|db.example:3307||shop"},
        {"SQLite path keeps case", [](auto &c) { c.engine = DatabaseEngine::sqlite; c.filePath = " /Data/App.db "; },
         "sqlite|file:/Data/App.db||shop"},
        {"SQLite without path", [](auto &c) { c.engine = DatabaseEngine::sqlite; }, "sqlite|file:||shop"},
        {"socket keeps case", [](auto &c) { c.socketPath = "/Run/PG"; }, "postgresql|socket:/Run/PG||shop"},
        {"blank socket falls back to the host", [](auto &c) { c.socketPath = "  "; },
         "postgresql|db.example:5432||shop"},
        {"Redis database trimmed", [](auto &c) { c.engine = DatabaseEngine::redis; c.database = " 3 "; },
         "redis|db.example:6379||3"},
        {"Redis leading zero", [](auto &c) { c.engine = DatabaseEngine::redis; c.database = "03"; },
         "redis|db.example:6379||3"},
        {"Redis not a number", [](auto &c) { c.engine = DatabaseEngine::redis; c.database = "abc"; },
         "redis|db.example:6379||0"},
        {"Redis empty", [](auto &c) { c.engine = DatabaseEngine::redis; c.database = ""; }, "redis|db.example:6379||0"},
        {"Redis negative", [](auto &c) { c.engine = DatabaseEngine::redis; c.database = "-1"; },
         "redis|db.example:6379||-1"},
        {"database keeps case", [](auto &c) { c.database = " Shop "; }, "postgresql|db.example:5432||Shop"},
    };
    for (const KeyCase &testCase : cases) {
        // The name is the same in all cases and does not appear in any expected key.
        ConnectionProfile connection = mergeConnection("x");
        testCase.edit(connection);
        EXPECT_EQ(connectionAddress(connection, std::nullopt), testCase.key) << testCase.what;
    }
}

TEST(MergeKeys, TheServerAndTheEnginesWithoutAPortEnterTheKey)
{
    ConnectionProfile connection = mergeConnection("x");
    const Uuid host = Uuid::random();
    // The server id comes in as an argument and is not read from the connection, which has none
    // set here. This lets the merge pass the remote id for a local connection whose server has
    // been paired.
    EXPECT_EQ(connectionAddress(connection, host), "postgresql|db.example:5432|" + host.text() + "|shop");

    ConnectionProfile first = mergeConnection("a");
    first.engine = DatabaseEngine::duckdb;
    first.filePath = "/one.duckdb";
    ConnectionProfile second = first;
    // Unlike the SQLite path, a DuckDB path does not enter the key, so two files give equal keys.
    second.filePath = "/two.duckdb";
    EXPECT_EQ(connectionAddress(first, std::nullopt), connectionAddress(second, std::nullopt));
    // An engine without a default port leaves the place after the colon empty, giving ":|". The
    // check applies only while DuckDB has no such port.
    if (!defaultPort(DatabaseEngine::duckdb)) {
        EXPECT_NE(connectionAddress(first, std::nullopt).find(":|"), std::string::npos);
    }
}

// An alias replaces the name and port completely, while a blank one counts as absent. Names and
// aliases are trimmed and put in lower case.
TEST(MergeKeys, HostAddressKeyUsesTheAliasElseNameAndPort)
{
    // The fixture sets no port, and an absent port is written as 22.
    SSHHostProfile host = mergeHost("h", " Bastion.Example ");
    EXPECT_EQ(hostAddress(host), "bastion.example:22");
    host.port = 2222;
    EXPECT_EQ(hostAddress(host), "bastion.example:2222");
    host.configAlias = "  ";
    EXPECT_EQ(hostAddress(host), "bastion.example:2222");
    host.configAlias = "Prod";
    // Another host name under the same alias: the keys must still be equal, since the alias alone
    // decides.
    SSHHostProfile other = mergeHost("o", "elsewhere");
    other.configAlias = "prod";
    EXPECT_EQ(hostAddress(host), "alias:prod");
    EXPECT_EQ(hostAddress(host), hostAddress(other));
    // Here localhost stays as it is, while the key of a connection turns it into 127.0.0.1.
    EXPECT_EQ(hostAddress(mergeHost("l", "localhost")), "localhost:22");
}

// The matcher goes over the local items by id, then by key and login, then by key alone. The
// result lists the pairs in the order in which these passes find them.
TEST(MergeMatcher, SameIDThenKeyAndLoginThenKey)
{
    const Uuid a = Uuid::random(), b = Uuid::random(), c = Uuid::random();
    const Uuid r1 = Uuid::random(), r2 = Uuid::random(), r3 = Uuid::random();
    // a shares its id with a remote item of another key; b's key has two remote items, the second
    // with b's login; c only matches a key.
    const std::vector<MatchTriple> local = {{c, "k2", "x"}, {b, "k1", "bob"}, {a, "zzz", "a"}};
    const std::vector<MatchTriple> remote = {{r1, "k1", "alice"}, {r2, "k1", "bob"}, {a, "other", "a"}, {r3, "k2", "y"}};
    const std::vector<std::pair<Uuid, Uuid>> expected = {{a, a}, {b, r2}, {c, r3}};
    EXPECT_EQ(matchItems(local, remote), expected);

    // A remote item is taken once: the second local item of the key stays unmatched.
    const std::vector<std::pair<Uuid, Uuid>> once = {{a, r1}};
    EXPECT_EQ(matchItems({{a, "k", "u"}, {b, "k", "u"}}, {{r1, "k", "u"}}), once);
}

// The three passes as plainly as they read, one remote scan per local item: the sound answer the
// keyed matcher must give on every input.
std::vector<std::pair<Uuid, Uuid>> scanningMatcher(const std::vector<MatchTriple> &local,
                                                   const std::vector<MatchTriple> &remote)
{
    // Written for clarity and not for speed, because it serves as the reference. Pairs are
    // appended pass by pass, so the order of the result is compared too.
    std::vector<std::pair<Uuid, Uuid>> result;
    // Runs parallel to the remote list and marks the items that are no longer free.
    std::vector<bool> used(remote.size(), false);
    // Points into the local list, which does not change during the call, and keeps its order for
    // the later passes.
    std::vector<const MatchTriple *> pending;
    for (const MatchTriple &triple : local) {
        // An id can be paired with itself once. A second local item with the same id goes on to
        // the key passes like an item without a partner.
        bool taken = false;
        for (const auto &[from, to] : result)
            taken = taken || (from == triple.id && to == triple.id);
        bool there = false;
        for (const MatchTriple &candidate : remote)
            there = there || candidate.id == triple.id;
        if (there && !taken) {
            result.emplace_back(triple.id, triple.id);
            // Marks all remote items with this id, not just the first. Otherwise a repeated remote
            // id could be paired again by its key.
            for (std::size_t index = 0; index < remote.size(); ++index)
                used[index] = used[index] || remote[index].id == triple.id;
        } else {
            pending.push_back(&triple);
        }
    }
    // The pass with the login must finish for all items before the one without it starts.
    // Otherwise an early item could take, by key alone, the remote copy that carries the login of
    // a later one.
    for (const bool withLogin : {true, false}) {
        std::vector<const MatchTriple *> left;
        for (const MatchTriple *triple : pending) {
            bool found = false;
            // Stops at the first free match, so among equal remote items the one listed first is
            // taken.
            for (std::size_t index = 0; index < remote.size() && !found; ++index)
                if (!used[index] && remote[index].key == triple->key && (!withLogin || remote[index].login == triple->login)) {
                    used[index] = found = true;
                    result.emplace_back(triple->id, remote[index].id);
                }
            if (!found)
                left.push_back(triple);
        }
        // What is left keeps its local order, which decides who chooses first in the next pass.
        pending = std::move(left);
    }
    return result;
}

// Compares the matcher with the plain scan on 300 random inputs. The values come from small sets,
// because the mistakes to find concern repeated keys, logins and ids.
TEST(MergeMatcher, KeyedPairingGivesTheScanningAnswerOnDuplicatesAndSharedIDs)
{
    // Few keys, logins and ids, so that duplicates of each are the rule: keys and logins shared
    // by several items on a side, ids shared across the sides and repeated within one.
    std::mt19937 random(20261228);
    std::vector<Uuid> ids(12);
    for (Uuid &id : ids)
        id = Uuid::random();
    // These look alike but are different texts: case, a trailing blank, a shifted separator, and
    // one accented letter in two encodings. The matcher has to compare keys exactly, since any
    // folding was done when the key was built.
    const std::vector<std::string> keys = {"k", "K", "k ", "", "pg|db:5432||a", "pg|db:5432|a|", "é", "e\u0301"};
    const std::vector<std::string> logins = {"", "root", "Root", "r\u202Eoot"};
    for (int round = 0; round < 300; ++round) {
        // Builds one side. About one id in three comes from the shared set of 12, so ids recur
        // within a side and across both; the others are new.
        const auto side = [&](std::size_t count) {
            std::vector<MatchTriple> triples;
            for (std::size_t index = 0; index < count; ++index)
                triples.push_back({random() % 3 == 0 ? ids[random() % ids.size()] : Uuid::random(),
                                   keys[random() % keys.size()], logins[random() % logins.size()]});
            return triples;
        };
        // Gives 0 to 13 items, so empty sides and sides of unequal length are covered as well.
        const std::vector<MatchTriple> local = side(random() % 14);
        const std::vector<MatchTriple> remote = side(random() % 14);
        ASSERT_EQ(matchItems(local, remote), scanningMatcher(local, remote)) << "round " << round;
    }
}

// Pairs are written as positions, because the ids are random and cannot appear in a table.
struct PairingCase {
    const char *what;
    std::vector<ConnectionProfile> local;
    std::vector<ConnectionProfile> remote;
    // (local index, remote index) of each pair, in pairing order.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
};

// Works on its own copy, so it can be applied to a fixture directly inside the table.
ConnectionProfile withEngine(ConnectionProfile connection, DatabaseEngine engine)
{
    connection.engine = engine;
    return connection;
}

// Goes through the complete plan instead of the bare matcher, so the keys, the logins and the
// matching are checked together.
TEST(MergeMatcher, ConnectionsPairByAddressWhateverTheirNames)
{
    const ConnectionProfile shop = mergeConnection("Shop");
    ConnectionProfile sameID = mergeConnection("Altro", "elsewhere.example");
    // Gives one id to two items with different addresses. Both are built before the table so that
    // a case can place one on each side.
    sameID.id = shop.id;
    // In the case with two logins, "x" is first locally and second remotely, so the pairs are {0,
    // 1} and {1, 0}. In the case with the shared id, {1, 0} comes first because ids are matched
    // before addresses.
    const std::vector<PairingCase> cases = {
        {"the same name on another engine is another server",
         {withEngine(mergeConnection("Shop"), DatabaseEngine::postgresql)},
         {withEngine(mergeConnection("Shop"), DatabaseEngine::cockroachdb)},
         {}},
        {"MariaDB and MySQL on one address are one server",
         {withEngine(mergeConnection("A"), DatabaseEngine::mariadb)},
         {withEngine(mergeConnection("B"), DatabaseEngine::mysql)},
         {{0, 0}}},
        {"two local duplicates take the two remote duplicates in order, the one of their login first",
         {mergeConnection("Uno", "db.example", "x"), mergeConnection("Due", "db.example", "app")},
         {mergeConnection("Uno", "db.example", "app"), mergeConnection("Uno", "db.example", "x")},
         {{0, 1}, {1, 0}}},
        {"three local duplicates and two remote: the third stays alone",
         {mergeConnection("a"), mergeConnection("a"), mergeConnection("a")},
         {mergeConnection("a"), mergeConnection("a")},
         {{0, 0}, {1, 1}}},
        {"names of control, bidi and joining characters do not enter the key",
         {mergeConnection("\u202Eevil\u200D\x01", "DB.Example ")},
         {mergeConnection("", " db.example")},
         {{0, 0}}},
        {"an id shared with a remote item of another address pairs before any address",
         {mergeConnection("Shop", "db.example"), shop},
         {sameID, mergeConnection("Shop", "db.example")},
         {{1, 0}, {0, 1}}},
        {"a database name that differs only by case is another database",
         {[] { auto c = mergeConnection("x"); c.database = "Shop"; return c; }()},
         {mergeConnection("x")},
         {}},
    };
    for (const PairingCase &c : cases) {
        const SyncMerge plan({.connections = c.local}, {.connections = c.remote});
        std::vector<std::pair<std::size_t, std::size_t>> got;
        for (const SyncMerge::Pair &pair : plan.connectionPairs({})) {
            // Translates an id back to its position. An id that is not on the side gives the size
            // of the list, which no expected pair contains, so a wrong id fails the comparison.
            const auto at = [](const std::vector<ConnectionProfile> &side, const Uuid &id) {
                for (std::size_t index = 0; index < side.size(); ++index)
                    if (side[index].id == id)
                        return index;
                return side.size();
            };
            got.emplace_back(at(c.local, pair.localID), at(c.remote, pair.remoteID));
        }
        EXPECT_EQ(got, c.pairs) << c.what;
    }
}

// The same rules at a size where comparing each local item with each remote one would mean
// millions of steps.
TEST(MergeMatcher, FiveThousandASidePairEveryCopyOnce)
{
    // Every local item has one remote copy of its address, and every tenth a second copy with
    // another login; the copies come in the opposite order.
    std::vector<ConnectionProfile> local;
    std::vector<ConnectionProfile> remote;
    for (int index = 0; index < 5000; ++index)
        local.push_back(mergeConnection("db" + std::to_string(index), "h" + std::to_string(index) + ".example"));
    // The opposite order and the capital H mean that neither the position nor the exact spelling
    // of the host can produce the pairs.
    for (int index = 4999; index >= 0; --index) {
        remote.push_back(mergeConnection("copia", "H" + std::to_string(index) + ".example"));
        if (index % 10 == 0)
            remote.push_back(mergeConnection("altra", "h" + std::to_string(index) + ".example", "other"));
    }
    const SyncMerge plan({.connections = local}, {.connections = remote});
    const std::vector<SyncMerge::Pair> pairs = plan.connectionPairs({});
    // Stops here if the count is wrong, because the loop uses the same index for the pairs and the
    // local items.
    ASSERT_EQ(pairs.size(), 5000u);
    std::set<Uuid> remoteTaken;
    for (std::size_t index = 0; index < pairs.size(); ++index) {
        // Pairs follow the local order even though the remote list runs backwards.
        EXPECT_EQ(pairs[index].localID, local[index].id);
        EXPECT_EQ(pairs[index].remoteLogin, "app") << "the copy of the same login wins over the one listed first";
        remoteTaken.insert(pairs[index].remoteID);
    }
    // A set ignores repeats, so 5000 entries for 5000 pairs show that no remote copy was used
    // twice.
    EXPECT_EQ(remoteTaken.size(), 5000u);
    // The remote side has 5000 + 500 items. The 500 with the login "other" find no partner and
    // count as additions.
    EXPECT_EQ(plan.additions({}).fromICloud.size(), 500u);
}

// The edit receives both hosts, because some cases need a change on each side. The rows hold the
// label, the local text and the remote text.
struct DifferenceCase {
    const char *what;
    std::function<void(SSHHostProfile &local, SSHHostProfile &remote)> edit;
    std::vector<SyncMerge::Difference> rows;
};

// An access without folder or key. An empty user is allowed and is shown as "account SSH".
SSHFileAccess access(const std::string &name, const std::string &user = "")
{
    return {Uuid::random(), name, user, std::nullopt, std::nullopt};
}

// Rows are decided by the texts shown to the user and not by the stored values, so an absent port
// and 22 are equal, as are names that differ by outer blanks.
TEST(MergeDifferences, HostRowsCompareTheRenderedTexts)
{
    // The host name shows a row for a change of case although the address key ignores it, so such
    // hosts pair and still differ. Accesses give a row only when both sides have some, and the
    // user gives none because it is asked about separately.
    const std::vector<DifferenceCase> cases = {
        {"identical", [](auto &, auto &) {}, {}},
        {"port absent against 22", [](auto &l, auto &) { l.port = 22; }, {}},
        {"port 2222", [](auto &, auto &r) { r.port = 2222; }, {{"Porta", "22", "2222"}}},
        {"names differing by blanks only", [](auto &l, auto &) { l.name = "  Bastione "; }, {}},
        {"blank name shows a dash", [](auto &l, auto &) { l.name = "   "; }, {{"Nome", "—", "Bastione"}}},
        {"host name case", [](auto &l, auto &) { l.hostname = "BASTION.example"; },
         {{"Indirizzo", "BASTION.example", "bastion.example"}}},
        {"accesses only on one side", [](auto &l, auto &) { l.fileAccesses = {access("a"), access("b")}; }, {}},
        {"accesses on both sides",
         [](auto &l, auto &r) { l.fileAccesses = {access("www", "web")}; r.fileAccesses = {access("log")}; },
         {{"Accessi ai file", "www: web", "log: account SSH"}}},
        {"environment, favourite, notes",
         [](auto &l, auto &) { l.environment = ConnectionEnvironment::production; l.isFavorite = true; l.notes = "n"; },
         {{"Ambiente", "Produzione", "Sviluppo"}, {"Preferito", "Sì", "No"}, {"Note", "n", "—"}}},
        {"the user is no row", [](auto &l, auto &) { l.username = "root"; }, {}},
    };
    for (const DifferenceCase &testCase : cases) {
        // The two hosts are made by separate calls, and the first case expects no row for them as
        // they are.
        SSHHostProfile local = mergeHost("Bastione");
        SSHHostProfile remote = mergeHost("Bastione");
        testCase.edit(local, remote);
        EXPECT_EQ(hostDifferences(local, remote, {}, {}), testCase.rows) << testCase.what;
    }
}

TEST(MergeDifferences, ConnectionRowsFollowTheirRules)
{
    ConnectionProfile local = mergeConnection("Shop");
    ConnectionProfile remote = local;
    // The copy would share the id, so a new one is set to show that ids are not compared.
    remote.id = Uuid::random();
    EXPECT_TRUE(connectionDifferences(local, remote, false, nullptr, nullptr, {}, {}).empty());

    local.port = 5432; // the engine's default
    // Two different icons give no row: what counts is whether there is one, which is why the row
    // further down reads "Sì" and "No".
    local.icon = "a.png";
    remote.icon = "b.png";
    // Set against an unset local value, which counts as true.
    remote.keepsHistory = true;
    // The groups have equal names under separate ids. The group lists are passed in so that the
    // names can be compared in place of the ids.
    ConnectionGroup localGroup = test::mergeGroup("Produzione");
    ConnectionGroup remoteGroup = test::mergeGroup("Produzione");
    local.groupID = localGroup.id;
    remote.groupID = remoteGroup.id;
    EXPECT_TRUE(connectionDifferences(local, remote, false, nullptr, nullptr, {localGroup}, {remoteGroup}).empty())
        << "default port, two icons, history unset against true, same group name";

    // Now the history really differs, as false against true. With the remote icon removed and a
    // server on the local side alone, three rows are due, in the fixed order server, icon,
    // history.
    local.keepsHistory = false;
    remote.icon.reset();
    SSHHostProfile host = mergeHost("Salto");
    const std::vector<SyncMerge::Difference> expected = {
        {"Server SSH", "Salto", "—"}, {"Icona", "Sì", "No"}, {"Cronologia", "No", "Sì"}};
    EXPECT_EQ(connectionDifferences(local, remote, true, &host, nullptr, {localGroup}, {remoteGroup}), expected);
}

// The text is built as name, user, then the folder after "@" and the key in brackets, where the
// last two appear only if set.
TEST(MergeDifferences, AnAccessRendersItsUserFolderAndKey)
{
    SSHFileAccess files = access("Sito");
    files.remoteFolder = "/var/www";
    files.identityFile = "/home/anna/.ssh/id_site";
    // The name of the key is taken from the function that renders it, so this check covers the
    // layout around it and not how a key path is shortened.
    EXPECT_EQ(fileAccessText(files), "Sito: account SSH@/var/www (" + SSHKeyReference::displayName(*files.identityFile) + ")");
    EXPECT_EQ(fileAccessesText({access("a", "u"), access("b")}), "a: u · b: account SSH");
    // An empty list shows the same dash as a blank name.
    EXPECT_EQ(fileAccessesText({}), "—");
}

TEST(MergeDifferences, SavedQueriesAreTheSameByNameStatementAndPlace)
{
    SavedQuery query = test::mergeQuery("Ordini", "select * from orders");
    SavedQuery other = query;
    other.id = Uuid::random();
    // Outer blanks and the line break do not count in a statement, and neither the id nor the
    // engine makes a query another one.
    other.statement = "  select * from orders\n";
    other.engine = "postgresql";
    EXPECT_TRUE(sameSavedQuery(query, other));
    // The case of a query's name matters, so "ordini" is a different query from "Ordini".
    other.name = "ordini";
    EXPECT_FALSE(sameSavedQuery(query, other));
    // Starts again from the original, so that the database is the one thing that differs in the
    // last check.
    other = query;
    other.database = "";
    EXPECT_FALSE(sameSavedQuery(query, other)) << "an absent database is not an empty one";
}

} // namespace
} // namespace pelmar
