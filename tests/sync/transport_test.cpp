// The transport contract on every back end (a folder, memory, the real Apache WebDAV server of
// the test services), and what only WebDAV or only the folder must do: TLS checked, the password
// from the keyring, owner-only files.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "core/secrets/in_memory_secret_store.h"
#include "sync/store/folder_transport.h"
#include "sync/store/webdav_transport.h"
#include "tests/support/test_env.h"
#include "tests/sync/mini_library.h"

namespace pelmar::test {
namespace {

using Kind = TransportError::Kind;

// A fresh, empty WebDAV collection of the test server for one test.
std::unique_ptr<WebDavTransport> freshDavCollection(const std::string &baseVariable = "DAV_URL")
{
    WebDavSettings root{env(baseVariable), env("DAV_USER"), env("PASSWORD"), env("TLS_CA")};
    auto top = WebDavTransport::create(root);
    if (!top) {
        ADD_FAILURE() << errorMessage(top.error());
        return nullptr;
    }
    const std::string name = uniqueName("store");
    if (auto made = top.value()->makeFolder(name); !made) {
        ADD_FAILURE() << errorMessage(made.error());
        return nullptr;
    }
    root.url += name + "/";
    auto transport = WebDavTransport::create(root);
    return transport ? std::move(transport).value() : nullptr;
}

struct Backend {
    const char *name;
    std::function<std::shared_ptr<CloudTransport>(const std::filesystem::path &scratch)> make;
};

class TransportContract : public ::testing::TestWithParam<Backend> {
protected:
    TemporaryFolder scratch;
    std::shared_ptr<CloudTransport> transport;
    void SetUp() override
    {
        transport = GetParam().make(scratch.path);
        ASSERT_TRUE(transport);
    }
};

TEST_P(TransportContract, WritesNewFilesWithoutEverReplacingOne)
{
    ASSERT_TRUE(transport->makeFolder("zones"));
    ASSERT_TRUE(transport->makeFolder("zones"));
    ASSERT_TRUE(transport->writeNew("zones/a.json", "first"));
    auto again = transport->writeNew("zones/a.json", "second");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::alreadyExists);
    auto read = transport->read("zones/a.json", 1024);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), "first");
    // No temporary file is left in sight.
    auto listed = transport->list("zones");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "a.json");
    EXPECT_FALSE(listed->front().isFolder);
    EXPECT_EQ(listed->front().size, 5u);
}

// A file written again with bytes of the same size lists as another version (a reader holding
// back a file that did not read yet goes by it), and a file left alone lists as the same.
TEST_P(TransportContract, AFileWrittenAgainAtTheSameSizeListsAsAnotherVersion)
{
    ASSERT_TRUE(transport->makeFolder("zones"));
    ASSERT_TRUE(transport->writeNew("zones/a.json", "{\"half"));
    const auto listedFile = [&]() -> TransportEntry {
        auto listed = transport->list("zones");
        EXPECT_TRUE(listed && listed->size() == 1u);
        return listed && !listed->empty() ? listed->front() : TransportEntry{};
    };
    const TransportEntry first = listedFile();
    EXPECT_FALSE(first.version.empty());
    EXPECT_EQ(listedFile(), first);
    ASSERT_TRUE(transport->remove("zones/a.json"));
    ASSERT_TRUE(transport->writeNew("zones/a.json", "{\"a\":1"));
    const TransportEntry second = listedFile();
    EXPECT_EQ(second.size, first.size);
    EXPECT_NE(second.version, first.version);
}

TEST_P(TransportContract, ListsReadsAndRemovesWithTheRightErrors)
{
    ASSERT_TRUE(transport->makeFolder("zones"));
    ASSERT_TRUE(transport->makeFolder("zones/z1"));
    ASSERT_TRUE(transport->writeNew("zones/z1/zone.json", std::string(3000, 'x')));
    auto listed = transport->list("zones");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE(listed.value()[0].isFolder);
    EXPECT_EQ(listed.value()[0].name, "z1");

    auto tooLarge = transport->read("zones/z1/zone.json", 100);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().kind, Kind::tooLarge);
    auto missing = transport->read("zones/z1/other.json", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::notFound);
    auto noFolder = transport->list("zones/z2");
    ASSERT_FALSE(noFolder);
    EXPECT_EQ(noFolder.error().kind, Kind::notFound);
    auto orphan = transport->writeNew("zones/z2/zone.json", "x");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().kind, Kind::notFound);

    ASSERT_TRUE(transport->remove("zones/z1"));
    ASSERT_TRUE(transport->remove("zones/z1"));
    auto gone = transport->list("zones");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->empty());
}

TEST_P(TransportContract, RefusesPathsTheStoreNeverMakes)
{
    for (const char *path : {"../x", "a/../b", "/etc/passwd", "a//b", ".hidden", "-rf", "a b"}) {
        SCOPED_TRACE(path);
        auto read = transport->read(path, 10);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, Kind::invalid);
        EXPECT_FALSE(transport->writeNew(path, "x"));
    }
}

TEST_P(TransportContract, TwoDevicesSyncThroughIt)
{
    auto a = storeOn(transport, deviceA, scratch.path / "cache");
    auto b = storeOn(transport, deviceB, scratch.path / "cache");
    ASSERT_TRUE(a->userRecordName());
    ASSERT_EQ(a->userRecordName().value(), b->userRecordName().value());
    ASSERT_TRUE(a->saveZone(pelmarZone));
    auto saved = saveOne(*a, payloadRecord("connection.1", "{\"name\":\"db\"}"));
    auto conflict = b->modify({payloadRecord("connection.1", "other")}, {});
    ASSERT_TRUE(conflict);
    ASSERT_EQ(conflict->failedSaves.size(), 1u);
    EXPECT_EQ(conflict->failedSaves[0].second.code, CloudError::Code::serverRecordChanged);
    saveOne(*b, payloadRecord("connection.1", "from b", saved.changeTag));
    EXPECT_EQ(visibleRecords(*a), (std::map<std::string, std::string>{{"connection.1", "from b"}}));
    ASSERT_TRUE(a->compact(pelmarZone, true));
    auto c = storeOn(transport, deviceC, scratch.path / "cache");
    EXPECT_EQ(visibleRecords(*c), (std::map<std::string, std::string>{{"connection.1", "from b"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, TransportContract,
    ::testing::Values(
        Backend{"folder",
                [](const std::filesystem::path &scratch) -> std::shared_ptr<CloudTransport> {
                    std::filesystem::create_directories(scratch / "root");
                    return std::make_shared<FolderTransport>(scratch / "root");
                }},
        Backend{"memory", [](const std::filesystem::path &) -> std::shared_ptr<CloudTransport> {
                    return std::make_shared<MemoryTransport>();
                }},
        Backend{"webdav", [](const std::filesystem::path &) -> std::shared_ptr<CloudTransport> {
                    return freshDavCollection();
                }},
        Backend{"webdavOverTLS", [](const std::filesystem::path &) -> std::shared_ptr<CloudTransport> {
                    return freshDavCollection("DAVS_URL");
                }}),
    [](const ::testing::TestParamInfo<Backend> &info) { return std::string(info.param.name); });

TEST(WebDavTransport, AWrongPasswordIsDeniedAndAnUntrustedCertificateUnreachable)
{
    PELMAR_REQUIRE_ENV("DAVS_URL");
    auto wrong = WebDavTransport::create({env("DAV_URL"), env("DAV_USER"), "not the password", {}});
    ASSERT_TRUE(wrong);
    auto denied = wrong.value()->list("");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, Kind::denied);

    // Without the test CA the server's certificate is not trusted: nothing is sent.
    auto untrusted = WebDavTransport::create({env("DAVS_URL"), env("DAV_USER"), env("PASSWORD"), {}});
    ASSERT_TRUE(untrusted);
    auto refused = untrusted.value()->list("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::unreachable);

    auto store = storeOn(std::shared_ptr<CloudTransport>(std::move(wrong).value()), deviceA, "/tmp");
    EXPECT_EQ(store->accountStatus(), CloudAccountStatus::temporarilyUnavailable);
}

TEST(WebDavTransport, TwoEnginesSyncThroughTheServer)
{
    PELMAR_REQUIRE_ENV("DAVS_URL");
    TemporaryFolder scratch;
    std::shared_ptr<CloudTransport> transport = freshDavCollection("DAVS_URL");
    ASSERT_TRUE(transport);
    std::shared_ptr<CloudStore> storeA = storeOn(transport, deviceA, scratch.path);
    std::shared_ptr<CloudStore> storeB = storeOn(transport, deviceB, scratch.path);
    auto libraryA = std::make_shared<MiniLibrary>(), libraryB = std::make_shared<MiniLibrary>();
    SyncEngine a({storeA, {}, libraryA, false, quickTiming()});
    SyncEngine b({storeB, {}, libraryB, false, quickTiming()});
    a.state().add(std::vector{PendingDatabaseChange{PendingDatabaseChange::Kind::saveZone, pelmarZone}});
    for (int i = 0; i < 250; ++i)
        libraryA->edit(a, "savedQuery." + std::to_string(i), "q" + std::to_string(i));
    EXPECT_EQ(a.sendChangesAndWait(), std::nullopt);
    EXPECT_EQ(b.fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(libraryB->payloads(), libraryA->payloads());
    libraryB->edit(b, "savedQuery.3", "changed on b");
    EXPECT_EQ(b.sendChangesAndWait(), std::nullopt);
    EXPECT_EQ(a.fetchChangesAndWait(), std::nullopt);
    EXPECT_EQ(libraryA->payloads()["savedQuery.3"], "changed on b");
}

TEST(WebDavTransport, ThePasswordComesFromTheKeyring)
{
    PELMAR_REQUIRE_ENV("DAV_URL");
    InMemorySecretStore secrets;
    WebDavSettings settings{env("DAV_URL"), env("DAV_USER"), {}, {}};
    auto missing = WebDavTransport::create(settings, secrets);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text().description, "La password del server WebDAV non è nel portachiavi di sistema.");
    ASSERT_TRUE(secrets.add(webDavSecretAccount(settings.url, settings.user), "WebDAV", env("PASSWORD")));
    auto transport = WebDavTransport::create(settings, secrets);
    ASSERT_TRUE(transport);
    EXPECT_TRUE(transport.value()->list(""));
}

TEST(WebDavTransport, RefusesAddressesThatWouldLeakThePassword)
{
    struct Case {
        const char *url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://cloud.example.org/remote.php/dav/files/anna/Pelmar", true},
        {"http://127.0.0.1:8080/dav/", true},
        {"http://cloud.example.org/dav/", false},
        {"ftp://cloud.example.org/dav/", false},
        {"https://anna:secret@cloud.example.org/dav/", false},
        {"https://cloud.example.org/dav/?x=1", false},
        {"https:///dav/", false},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.url);
        EXPECT_EQ(WebDavTransport::create({testCase.url, "anna", "pw", {}}).hasValue(), testCase.accepted);
    }
}

TEST(FolderTransport, KeepsTheStoreOwnerOnlyAndIgnoresLinks)
{
    TemporaryFolder scratch;
    FolderTransport transport(scratch.path);
    ASSERT_TRUE(transport.makeFolder("zones"));
    ASSERT_TRUE(transport.writeNew("zones/a.json", "x"));
    struct stat folder {}, file {};
    ASSERT_EQ(::stat((scratch.path / "zones").c_str(), &folder), 0);
    ASSERT_EQ(::stat((scratch.path / "zones/a.json").c_str(), &file), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);

    std::filesystem::create_symlink("/etc/passwd", scratch.path / "zones/link.json");
    auto listed = transport.list("zones");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_FALSE(transport.read("zones/link.json", 1 << 20));

    // A temporary file of a writer that died an hour ago goes; one being written stays.
    for (const char *name : {".pelmar-tmp-old", ".pelmar-tmp-new"}) {
        std::ofstream out(scratch.path / "zones" / name);
        out << "half";
    }
    const timespec hourAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (scratch.path / "zones/.pelmar-tmp-old").c_str(), hourAgo, 0), 0);
    ASSERT_TRUE(transport.list("zones"));
    EXPECT_FALSE(std::filesystem::exists(scratch.path / "zones/.pelmar-tmp-old"));
    EXPECT_TRUE(std::filesystem::exists(scratch.path / "zones/.pelmar-tmp-new"));

    std::filesystem::create_directory_symlink(scratch.path, scratch.path.string() + "-link");
    FolderTransport linked(scratch.path.string() + "-link");
    EXPECT_TRUE(linked.list(""));
    std::filesystem::remove(scratch.path.string() + "-link");

    auto store = storeOn(std::make_shared<FolderTransport>(scratch.path / "missing"), deviceA, scratch.path);
    EXPECT_EQ(store->accountStatus(), CloudAccountStatus::temporarilyUnavailable);
    EXPECT_FALSE(std::filesystem::exists(scratch.path / "missing"));
}

} // namespace
} // namespace pelmar::test
