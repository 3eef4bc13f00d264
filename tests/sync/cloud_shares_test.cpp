// Sharing between two users, each with a support folder of their own, through one share
// location (a folder, and the WebDAV server of the test services): share, invite, accept, see
// the sharer's changes arrive, leave, stop sharing; and what a receiver refuses: records not
// signed by the key the invitation pinned, a replaced share.json, values the validation layer
// refuses, a cache file that does not read whole.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/secrets/in_memory_secret_store.h"
#include "core/secrets/queued_secret_store.h"
#include "sync/shares/cloud_shares.h"
#include "sync/store/operation_file.h"
#include "sync/store/share_signature.h"
#include "sync/store/store_encoding.h"
#include "sync/store/webdav_transport.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace pelmar::test {
namespace {

namespace fs = std::filesystem;

const std::string aliceDevice = "a11ce000000000000000000000000000";
const std::string bobDevice = "b0b00000000000000000000000000000";

ConnectionProfile sharedConnection()
{
    ConnectionProfile profile;
    profile.id = *Uuid::parse("0F5C3E0A-1B2C-4D5E-8F90-A1B2C3D4E5F6");
    profile.name = "Ordini";
    profile.host = "db.interno";
    profile.port = 5432;
    profile.username = "anna";
    profile.database = "ordini";
    profile.sshHostID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    profile.isFavorite = true;
    profile.isMonitored = true;
    profile.groupID = Uuid::random();
    profile.icon = "ordini.png";
    profile.savesPassword = false;
    return profile;
}

SSHHostProfile sharedServer()
{
    SSHHostProfile host;
    host.id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    host.name = "Bastione";
    host.hostname = "bastion.example.org";
    host.username = "anna";
    host.port = 2222;
    host.isFavorite = true;
    return host;
}

// One user: a support folder and a keyring of their own.
struct User {
    TemporaryFolder home;
    InMemorySecretStore secrets;
    std::unique_ptr<CloudShares> shares;

    void start(const std::string &device)
    {
        shares = std::make_unique<CloudShares>(
            CloudSharesOptions{home.path / "support", device, home.path / "assets",
                               [this](const ShareLocation &location) { return openShareLocation(location, secrets); }},
            secrets);
    }
};

struct LocationKind {
    const char *name;
    bool webdav;
};

class CloudSharesTest : public ::testing::TestWithParam<LocationKind> {
protected:
    TemporaryFolder folder;
    ShareLocation location;
    User alice, bob;

    void SetUp() override
    {
        if (GetParam().webdav) {
            PELMAR_REQUIRE_ENV("DAV_URL");
            WebDavSettings root{env("DAV_URL"), env("DAV_USER"), env("PASSWORD"), {}};
            auto top = WebDavTransport::create(root);
            ASSERT_TRUE(top) << errorMessage(top.error());
            const std::string name = uniqueName("shares");
            ASSERT_TRUE(top.value()->makeFolder(name));
            location = {ShareLocation::Kind::webdav, root.url + name + "/", root.user};
            for (User *user : {&alice, &bob})
                ASSERT_TRUE(user->secrets.add(webDavSecretAccount(location.address, location.user), "WebDAV",
                                              env("PASSWORD")));
        } else {
            location = {ShareLocation::Kind::folder, folder.path.string(), ""};
        }
        alice.start(aliceDevice);
        bob.start(bobDevice);
    }

    ShareInvitation shareAndAccept(const ConnectionProfile &profile = sharedConnection(),
                                   const std::optional<SSHHostProfile> &host = sharedServer())
    {
        auto invitation = alice.shares->share(location, profile, host);
        EXPECT_TRUE(invitation) << (invitation ? "" : errorMessage(invitation.error()));
        if (!invitation)
            return {};
        // The link is all that travels to the other person.
        auto received = ShareInvitation::parse(invitation->link());
        EXPECT_TRUE(received);
        bob.shares->accept(*received);
        EXPECT_EQ(bob.shares->problem(), std::nullopt);
        return *received;
    }
};

TEST_P(CloudSharesTest, ShareAcceptChangeLeaveAndStop)
{
    const ShareInvitation invitation = shareAndAccept();
    EXPECT_EQ(invitation.title, "Ordini");
    EXPECT_EQ(alice.shares->sharedIDs(), std::set<Uuid>{sharedConnection().id});

    ASSERT_EQ(bob.shares->received().size(), 1u);
    const ReceivedShare &received = bob.shares->received().front();
    EXPECT_EQ(received.profile.name, "Ordini");
    EXPECT_EQ(received.profile.host, "db.interno");
    // The sharing form only, and a password to be asked for: none travels.
    EXPECT_FALSE(received.profile.isFavorite);
    EXPECT_FALSE(received.profile.isMonitored);
    EXPECT_EQ(received.profile.groupID, std::nullopt);
    EXPECT_EQ(received.profile.icon, std::nullopt);
    EXPECT_TRUE(received.profile.savesPassword);
    ASSERT_TRUE(received.host);
    EXPECT_EQ(received.host->hostname, "bastion.example.org");
    EXPECT_FALSE(received.host->isFavorite);
    EXPECT_EQ(received.owner, aliceDevice);
    EXPECT_EQ(received.zoneName, "share-0F5C3E0A-1B2C-4D5E-8F90-A1B2C3D4E5F6");
    EXPECT_EQ(received.reviewItems(), std::vector<std::string>{"Server SSH: anna@bastion.example.org:2222"});
    EXPECT_EQ(bob.shares->receivedHost(sharedConnection().id)->id, sharedServer().id);
    EXPECT_EQ(bob.shares->receivedHost(sharedServer().id), std::nullopt);
    EXPECT_TRUE(bob.shares->refusals().empty());

    // The sharer edits the connection; the receiver sees it at the next refresh.
    ConnectionProfile edited = sharedConnection();
    edited.port = 6543;
    edited.name = "Ordini (replica)";
    alice.shares->updateShared(edited, sharedServer());
    bob.shares->refresh();
    ASSERT_EQ(bob.shares->received().size(), 1u);
    EXPECT_EQ(bob.shares->received().front().profile.port, 6543);
    EXPECT_EQ(bob.shares->receivedProfile(edited.id)->name, "Ordini (replica)");

    // A new run knows the received database from its owner-only cache before any refresh.
    const fs::path cache = bob.home.path / "support" / "received-shares.json";
    struct stat status {};
    ASSERT_EQ(::stat(cache.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::vector<ReceivedShare> before = bob.shares->received();
    bob.start(bobDevice);
    EXPECT_EQ(bob.shares->received(), before);
    // A refresh that finds nothing new leaves the cache as it is (a write replaces the file).
    ASSERT_EQ(::stat(cache.c_str(), &status), 0);
    const ino_t written = status.st_ino;
    bob.shares->refresh();
    ASSERT_EQ(::stat(cache.c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, written);

    // Leaving forgets the invitation: a refresh does not bring it back.
    bob.shares->stopReceiving(before.front());
    EXPECT_TRUE(bob.shares->received().empty());
    bob.shares->refresh();
    EXPECT_TRUE(bob.shares->received().empty());

    // Stopping the share removes the zone for everyone.
    bob.shares->accept(invitation);
    ASSERT_EQ(bob.shares->received().size(), 1u);
    ASSERT_TRUE(alice.shares->stopSharing(edited.id));
    EXPECT_TRUE(alice.shares->sharedIDs().empty());
    bob.shares->refresh();
    EXPECT_TRUE(bob.shares->received().empty());
    bob.shares->accept(invitation);
    ASSERT_TRUE(bob.shares->problem());
    EXPECT_NE(bob.shares->problem()->find("non esiste più"), std::string::npos);
}

TEST_P(CloudSharesTest, SharingAgainKeepsTheKeyAndTheReceivers)
{
    const ShareInvitation first = shareAndAccept();
    ConnectionProfile renamed = sharedConnection();
    renamed.name = "Ordini 2";
    auto again = alice.shares->share(location, renamed, std::nullopt);
    ASSERT_TRUE(again) << errorMessage(again.error());
    EXPECT_EQ(again->ownerPublicKey, first.ownerPublicKey);
    EXPECT_EQ(again->title, "Ordini 2");
    bob.shares->refresh();
    ASSERT_EQ(bob.shares->received().size(), 1u);
    EXPECT_EQ(bob.shares->received().front().profile.name, "Ordini 2");
    EXPECT_EQ(bob.shares->received().front().host, std::nullopt);
    // The sharer's own record survives a restart: the zone is still known as shared.
    alice.start(aliceDevice);
    EXPECT_EQ(alice.shares->invitation(renamed.id), *again);
}

// The sharer's connection takes another id (the first merge of sync keeps the cloud's): the share
// goes on in its zone, and receivers still know the database by the id they received it under,
// with the sharer's later changes.
TEST_P(CloudSharesTest, AConnectionThatTakesAnotherIdKeepsItsShareForItsReceivers)
{
    const ShareInvitation invitation = shareAndAccept();
    const ConnectionProfile before = sharedConnection();
    ConnectionProfile moved = before;
    moved.id = Uuid::random();
    alice.shares->moveShared(before.id, moved, sharedServer());
    EXPECT_EQ(alice.shares->sharedIDs(), std::set<Uuid>{moved.id});
    EXPECT_EQ(alice.shares->invitation(moved.id), invitation) << "the same zone, key and place";
    bob.shares->refresh();
    EXPECT_TRUE(bob.shares->refusals().empty()) << bob.shares->refusals().front().reason;
    ASSERT_EQ(bob.shares->received().size(), 1u);
    EXPECT_EQ(bob.shares->received().front().profile.id, before.id);

    // Moved again, and changed: the receiver gets the change, still under the first id.
    ConnectionProfile again = moved;
    again.id = Uuid::random();
    again.port = 6543;
    alice.shares->moveShared(moved.id, again, sharedServer());
    alice.start(aliceDevice);
    again.name = "Ordini spostati";
    alice.shares->updateShared(again, sharedServer());
    bob.shares->refresh();
    EXPECT_TRUE(bob.shares->refusals().empty());
    ASSERT_EQ(bob.shares->received().size(), 1u);
    EXPECT_EQ(bob.shares->received().front().profile.id, before.id);
    EXPECT_EQ(bob.shares->received().front().profile.name, "Ordini spostati");
    EXPECT_EQ(bob.shares->received().front().profile.port, 6543);
    ASSERT_TRUE(bob.shares->received().front().host);
    EXPECT_EQ(bob.shares->received().front().host->hostname, "bastion.example.org");
    ASSERT_TRUE(alice.shares->stopSharing(again.id));
    bob.shares->refresh();
    EXPECT_TRUE(bob.shares->received().empty());
}

// The whole location is gone for a while: a folder whose mount point is not mounted, a WebDAV
// collection that answers 404. The received share stays, refresh after refresh, and is read
// again as before once the location is back.
TEST_P(CloudSharesTest, ALocationGoneForAWhileForgetsNoShare)
{
    shareAndAccept();
    const std::vector<ReceivedShare> before = bob.shares->received();
    ASSERT_EQ(before.size(), 1u);
    fs::path place = folder.path;
    if (GetParam().webdav) {
        const std::string url = location.address.substr(0, location.address.size() - 1);
        place = fs::path(env("DAV_ROOT")) / url.substr(url.rfind('/') + 1);
    }
    ASSERT_TRUE(fs::is_directory(place)) << place;
    const fs::path away = place.string() + "-away";
    fs::rename(place, away);
    bob.shares->refresh();
    bob.shares->refresh();
    EXPECT_EQ(bob.shares->received(), before);
    EXPECT_FALSE(fs::exists(place)) << "nothing is made in its place";
    bob.start(bobDevice);
    EXPECT_EQ(bob.shares->received(), before) << "and after a restart";
    fs::rename(away, place);
    bob.shares->refresh();
    EXPECT_EQ(bob.shares->received(), before);
    EXPECT_TRUE(bob.shares->refusals().empty());
}

INSTANTIATE_TEST_SUITE_P(Locations, CloudSharesTest,
                         ::testing::Values(LocationKind{"folder", false}, LocationKind{"webdav", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Receiver-side refusals on a folder location, where a test can reach the files directly.
class CloudSharesRefusalTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    ShareLocation location{ShareLocation::Kind::folder, "", ""};
    User alice, bob;

    void SetUp() override
    {
        location.address = folder.path.string();
        alice.start(aliceDevice);
        bob.start(bobDevice);
    }

    // The files under the zone's folder whose path contains `part`.
    std::vector<fs::path> zoneFiles(const std::string &part)
    {
        std::vector<fs::path> out;
        for (const auto &entry : fs::recursive_directory_iterator(folder.path))
            if (entry.is_regular_file() && entry.path().string().find(part) != std::string::npos)
                out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::string readAll(const fs::path &file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void writeAll(const fs::path &file, const std::string &bytes)
    {
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
};

TEST_F(CloudSharesRefusalTest, TamperedOrUnsignedRecordIsRefused)
{
    ASSERT_TRUE(alice.shares->share(location, sharedConnection(), sharedServer()));
    ConnectionProfile edited = sharedConnection();
    edited.port = 6000;
    alice.shares->updateShared(edited, sharedServer());
    const fs::path last = zoneFiles("/log/" + aliceDevice + "/").back();
    const std::string original = readAll(last);
    auto unwrapped = unwrapSigned(original);
    ASSERT_TRUE(unwrapped);

    // Someone with write access to the location points the connection elsewhere.
    ConnectionProfile hostile = edited;
    hostile.host = "attacker.example";
    const auto base64Of = [](const ConnectionProfile &profile) {
        return StoreEncoding::base64(
            std::get<CloudBytes>(sharedDatabaseRecord(profile, sharedServer(), {"z"}).fields["profile"]).data);
    };
    std::string body = unwrapped->first;
    const std::size_t at = body.find(base64Of(edited));
    ASSERT_NE(at, std::string::npos);
    body.replace(at, base64Of(edited).size(), base64Of(hostile));
    auto attacker = generateEd25519KeyPair();
    ASSERT_TRUE(attacker);

    const struct {
        const char *name;
        std::string bytes;
    } tampered[] = {
        {"kept signature", wrapSigned(body, unwrapped->second)},
        {"attacker's signature", wrapSigned(body, *signEd25519(attacker->privateKey, body))},
        {"unsigned", body},
    };
    for (const auto &[name, bytes] : tampered) {
        SCOPED_TRACE(name);
        writeAll(last, bytes);
        User receiver;
        receiver.start(bobDevice);
        receiver.shares->accept(*alice.shares->invitation(edited.id));
        // The forged operation is not taken: the last one the owner signed stands.
        ASSERT_EQ(receiver.shares->received().size(), 1u);
        EXPECT_EQ(receiver.shares->received().front().profile.host, "db.interno");
        EXPECT_EQ(receiver.shares->received().front().profile.port, 5432);
        ASSERT_EQ(receiver.shares->refusals().size(), 1u);
        EXPECT_EQ(receiver.shares->refusals().front().title, "Ordini");
        EXPECT_TRUE(receiver.shares->refusals().front().reason.starts_with(
            "Un'operazione della condivisione è stata rifiutata: "))
            << receiver.shares->refusals().front().reason;
    }
}

TEST_F(CloudSharesRefusalTest, ReplacedShareFileIsRefused)
{
    const ShareInvitation invitation = *alice.shares->share(location, sharedConnection(), sharedServer());
    bob.shares->accept(invitation);
    ASSERT_EQ(bob.shares->received().size(), 1u);
    const fs::path shareFile = zoneFiles("share.json").front();
    const std::string original = readAll(shareFile);
    auto attacker = generateEd25519KeyPair();
    ASSERT_TRUE(attacker);
    auto info = *parseJSON(original);

    Json otherOwner = info;
    otherOwner["ownerPublicKey"] = StoreEncoding::base64(attacker->publicKey);
    Json extraWriter = info;
    extraWriter["participants"] =
        Json::array({{{"name", "mallory"}, {"publicKey", StoreEncoding::base64(attacker->publicKey)}, {"canWrite", true}}});
    const struct {
        Json file;
        std::string reason;
    } cases[] = {
        {otherOwner, "La chiave del proprietario non è quella dell'invito: la condivisione è stata sostituita."},
        {extraWriter, "La condivisione elenca altri autori oltre al proprietario."},
    };
    for (const auto &[file, reason] : cases) {
        writeAll(shareFile, compactJSON(file));
        User receiver;
        receiver.start(bobDevice);
        receiver.shares->accept(invitation);
        EXPECT_TRUE(receiver.shares->received().empty());
        ASSERT_TRUE(receiver.shares->problem());
        EXPECT_NE(receiver.shares->problem()->find(reason), std::string::npos) << *receiver.shares->problem();
        // An accepted share whose zone is then replaced shows nothing, with the reason.
        bob.shares->refresh();
        EXPECT_TRUE(bob.shares->received().empty());
        ASSERT_EQ(bob.shares->refusals().size(), 1u);
        EXPECT_EQ(bob.shares->refusals().front().reason, reason);
    }
}

TEST_F(CloudSharesRefusalTest, ValuesTheValidationLayerRefusesAreNotOffered)
{
    SSHHostProfile hostile = sharedServer();
    hostile.hostname = "-oProxyCommand=touch /tmp/owned";
    bob.shares->accept(*alice.shares->share(location, sharedConnection(), hostile));
    EXPECT_TRUE(bob.shares->received().empty());
    ASSERT_EQ(bob.shares->refusals().size(), 1u);
    EXPECT_NE(bob.shares->refusals().front().reason.find("inizia con «-»"), std::string::npos)
        << bob.shares->refusals().front().reason;
}

TEST_F(CloudSharesRefusalTest, CacheReadsWholeOrNotAtAll)
{
    bob.shares->accept(*alice.shares->share(location, sharedConnection(), sharedServer()));
    ASSERT_EQ(bob.shares->received().size(), 1u);
    const fs::path cache = bob.home.path / "support" / "received-shares.json";
    Json entries = *parseJSON(readAll(cache));
    ASSERT_EQ(entries.size(), 1u);
    entries.push_back(entries[0]);
    entries[1].erase("zoneOwner");
    writeAll(cache, compactJSON(entries));
    bob.start(bobDevice);
    EXPECT_TRUE(bob.shares->received().empty());
}

TEST_F(CloudSharesRefusalTest, UnreachableLocationKeepsTheListAndLeavingStillWorks)
{
    bob.shares->accept(*alice.shares->share(location, sharedConnection(), sharedServer()));
    const std::vector<ReceivedShare> before = bob.shares->received();
    ASSERT_EQ(before.size(), 1u);
    const fs::path moved = folder.path.string() + "-away";
    fs::rename(folder.path, moved);
    bob.shares->refresh();
    EXPECT_EQ(bob.shares->received(), before);
    bob.shares->stopReceiving(before.front());
    EXPECT_TRUE(bob.shares->received().empty());
    fs::rename(moved, folder.path);
    bob.shares->refresh();
    EXPECT_TRUE(bob.shares->received().empty());
}

// The location's folder is there but empty (a mount point not mounted) or holds zones without
// the account file (a sync tool still bringing it): for one refresh or many, the received share
// stays; once the store is back, it is read as before. Only a zone stopped by its sharer goes.
TEST_F(CloudSharesRefusalTest, AnEmptyOrHalfDeliveredLocationForgetsNoShare)
{
    bob.shares->accept(*alice.shares->share(location, sharedConnection(), sharedServer()));
    const std::vector<ReceivedShare> before = bob.shares->received();
    ASSERT_EQ(before.size(), 1u);
    const fs::path moved = folder.path.string() + "-away";
    fs::rename(folder.path, moved);
    fs::create_directory(folder.path);
    bob.shares->refresh();
    bob.shares->refresh();
    EXPECT_EQ(bob.shares->received(), before) << "an empty folder";
    EXPECT_FALSE(fs::exists(folder.path / "account.json")) << "nothing is written into it";
    fs::remove(folder.path);
    fs::rename(moved, folder.path);
    fs::rename(folder.path / "account.json", folder.path.string() + "-account.json");
    bob.shares->refresh();
    EXPECT_EQ(bob.shares->received(), before) << "zones without the account file";
    fs::rename(folder.path.string() + "-account.json", folder.path / "account.json");
    bob.shares->refresh();
    EXPECT_EQ(bob.shares->received(), before);
    ASSERT_TRUE(alice.shares->stopSharing(before.front().profile.id));
    bob.shares->refresh();
    EXPECT_TRUE(bob.shares->received().empty()) << "a share its sharer stopped goes";
}

// One invitation accepted under two spellings of its folder is one share, one row.
TEST_F(CloudSharesRefusalTest, OneInvitationUnderTwoSpellingsOfItsPlaceIsOneShare)
{
    ShareInvitation invitation = *alice.shares->share(location, sharedConnection(), sharedServer());
    bob.shares->accept(invitation);
    for (const std::string &spelling : {location.address + "/", location.address + "/./", location.address + "//"}) {
        invitation.location.address = spelling;
        bob.shares->accept(invitation);
    }
    bob.shares->refresh();
    EXPECT_EQ(bob.shares->received().size(), 1u);
    EXPECT_TRUE((ShareLocation{ShareLocation::Kind::webdav, "https://dav.example/a", "u"}.isSamePlace(
        {ShareLocation::Kind::webdav, "https://dav.example/a/", "u"})));
    EXPECT_FALSE((ShareLocation{ShareLocation::Kind::webdav, "https://dav.example/a/", "u"}.isSamePlace(
        {ShareLocation::Kind::webdav, "https://dav.example/a/", "v"})));
    EXPECT_FALSE((ShareLocation{ShareLocation::Kind::folder, "/a/b", ""}.isSamePlace({ShareLocation::Kind::folder, "/a", ""})));
}

// The titles of the refused shares, each refused for an id another share uses.
std::set<std::string> refusedAsClashing(const CloudShares &shares)
{
    std::set<std::string> titles;
    for (const ShareRefusal &refusal : shares.refusals()) {
        titles.insert(refusal.title);
        EXPECT_NE(refusal.reason.find("stesso identificativo"), std::string::npos) << refusal.reason;
    }
    return titles;
}

// A second sharer, in a place of its own, shares a record under an id the first one's share uses
// (the connection's, or its server's for another machine): the program finds a received database,
// its server and their saved passwords by id, so neither share may be offered. One sharer's
// databases behind one server stay, and the first sharer's come back once the other stops.
TEST_F(CloudSharesRefusalTest, SharesThatUseOneIdForTwoThingsAreBothRefused)
{
    TemporaryFolder elsewhere;
    const ShareLocation carolsPlace{ShareLocation::Kind::folder, elsewhere.path.string(), ""};
    User carol;
    carol.start("ca201000000000000000000000000000");
    const ConnectionProfile orders = sharedConnection();
    ConnectionProfile invoices = sharedConnection();
    invoices.id = Uuid::random();
    invoices.name = "Fatture";
    bob.shares->accept(*alice.shares->share(location, orders, sharedServer()));
    bob.shares->accept(*alice.shares->share(location, invoices, sharedServer()));
    ASSERT_EQ(bob.shares->received().size(), 2u) << "one sharer's two databases through one server";
    EXPECT_TRUE(bob.shares->refusals().empty());

    struct Case {
        const char *what;
        ConnectionProfile profile;
        std::optional<SSHHostProfile> host;
        std::set<std::string> refused;
    };
    ConnectionProfile sameID = orders;
    sameID.name = "Ordini di Carol";
    sameID.host = "db.carol.example";
    sameID.sshHostID.reset();
    ConnectionProfile viaSameServer = orders;
    viaSameServer.id = Uuid::random();
    viaSameServer.name = "Magazzino";
    SSHHostProfile carolsServer = sharedServer();
    carolsServer.hostname = "bastion.carol.example";
    const Case cases[] = {
        {"the connection's id", sameID, std::nullopt, {"Ordini", "Ordini di Carol"}},
        {"the server's id", viaSameServer, carolsServer, {"Ordini", "Fatture", "Magazzino"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto invitation = carol.shares->share(carolsPlace, c.profile, c.host);
        ASSERT_TRUE(invitation) << errorMessage(invitation.error());
        bob.shares->accept(*invitation);
        EXPECT_EQ(refusedAsClashing(*bob.shares), c.refused);
        EXPECT_EQ(bob.shares->received().size(), 3 - c.refused.size());
        for (const ReceivedShare &share : bob.shares->received()) {
            EXPECT_EQ(share.profile.host, "db.interno");
            EXPECT_NE(share.profile.id, orders.id);
        }
        // Once the second sharer stops sharing, the first one's shares are offered again.
        ASSERT_TRUE(carol.shares->stopSharing(c.profile.id));
        bob.shares->refresh();
        EXPECT_EQ(bob.shares->received().size(), 2u);
        EXPECT_TRUE(bob.shares->refusals().empty());
    }
}

// A cache file written before shares were checked against each other holds two that use one id
// for two things: from the start, before any refresh, neither is offered nor opens in place of
// the other (by the connection's id or the server's), each refused with its reason; one sharer's
// two databases behind one server stay.
TEST_F(CloudSharesRefusalTest, SharesThatClashInAnOlderCacheAreRefusedAtStart)
{
    const ConnectionProfile orders = sharedConnection();
    ConnectionProfile invoices = sharedConnection();
    invoices.id = Uuid::random();
    invoices.name = "Fatture";
    bob.shares->accept(*alice.shares->share(location, orders, sharedServer()));
    bob.shares->accept(*alice.shares->share(location, invoices, sharedServer()));
    ASSERT_EQ(bob.shares->received().size(), 2u);
    const fs::path cache = bob.home.path / "support" / "received-shares.json";
    const Json written = *parseJSON(readAll(cache));
    ASSERT_EQ(written.size(), 2u);
    const std::size_t fatture = written[0]["profile"]["name"] == "Fatture" ? 0 : 1;

    const struct {
        const char *what;
        std::function<void(Json &)> edit;
        std::set<std::string> refused;
    } cases[] = {
        {"one server, the same machine", [](Json &) {}, {}},
        {"the connection's id",
         [&](Json &share) {
             share["profile"]["id"] = orders.id.text();
             share["profile"]["host"] = "db.carol.example";
         },
         {"Ordini", "Fatture"}},
        {"the server's id for another machine", [](Json &share) { share["host"]["hostname"] = "bastion.carol.example"; },
         {"Ordini", "Fatture"}},
        {"a connection's id for a server", [&](Json &share) { share["host"]["id"] = orders.id.text(); },
         {"Ordini", "Fatture"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json older = written;
        older[fatture]["zoneOwner"] = StoreEncoding::base64(std::string(32, 'k')); // another sharer's zone
        c.edit(older[fatture]);
        writeAll(cache, compactJSON(older));
        bob.start(bobDevice);
        EXPECT_EQ(refusedAsClashing(*bob.shares), c.refused);
        EXPECT_EQ(bob.shares->received().size(), 2 - c.refused.size());
        EXPECT_EQ(bob.shares->receivedProfile(orders.id).has_value(), c.refused.empty());
        EXPECT_EQ(bob.shares->receivedHost(orders.id).has_value(), c.refused.empty());
        for (const ReceivedShare &share : bob.shares->received())
            EXPECT_EQ(share.host->hostname, "bastion.example.org");
    }
}

// A keyring that is locked for writes: every save fails.
class LockedSecretStore : public InMemorySecretStore {
public:
    Result<bool, KeychainError> update(const std::string &, std::string_view) override { return false; }
    Result<void, KeychainError> add(const std::string &, const std::string &, std::string_view) override
    {
        return unexpected(KeychainError{-2, "bloccato"});
    }
};

// The app's keyring queues its saves and answers at once; a share whose key never reached the
// keyring could not be signed again, so no zone may be made for it.
TEST(CloudSharesStart, AKeyThatTheQueuedKeyringFailsToSaveMakesNoZone)
{
    TemporaryFolder home, place;
    QueuedSecretStore secrets(std::make_shared<LockedSecretStore>());
    CloudShares shares(CloudSharesOptions{home.path / "support", aliceDevice, home.path / "assets",
                                          [&](const ShareLocation &location) { return openShareLocation(location, secrets); }},
                       secrets);
    auto refused = shares.share({ShareLocation::Kind::folder, place.path.string(), ""}, sharedConnection(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().description, "La condivisione non si può creare.");
    EXPECT_TRUE(shares.sharedIDs().empty());
    for (const auto &entry : fs::recursive_directory_iterator(place.path))
        EXPECT_EQ(entry.path().filename().string().find("share-"), std::string::npos) << entry.path();
}

TEST(CloudSharesStart, FirstRunIsEmptyAndNothingIsShared)
{
    User user;
    user.start(aliceDevice);
    EXPECT_TRUE(user.shares->received().empty());
    EXPECT_TRUE(user.shares->sharedIDs().empty());
    EXPECT_EQ(user.shares->problem(), std::nullopt);
    // Not shared: stopping deletes nothing and succeeds; saving it makes no request.
    EXPECT_TRUE(user.shares->stopSharing(sharedConnection().id));
    user.shares->updateShared(sharedConnection(), std::nullopt);
    EXPECT_FALSE(fs::exists(user.home.path / "support"));
    auto refused = user.shares->share({ShareLocation::Kind::folder, "relative/folder", ""}, sharedConnection(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().description, "La posizione della condivisione non è valida.");
}

} // namespace
} // namespace pelmar::test
