// The one save rule of every library record's editor, over every kind of record (connections, SSH
// servers, SFTP logins, groups): only the fields the editor changed land on the record as stored
// now; a field changed on both sides keeps the editor's value and is told. A seeded generator
// edits random fields on both sides and checks each field of the result against the rule.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

#include "core/library/connection_group.h"
#include "core/library/connection_profile.h"
#include "core/library/library_store.h"
#include "core/library/record_edits.h"
#include "core/library/ssh_host_profile.h"
#include "core/secrets/in_memory_secret_store.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

// One field of a record and a way to give it the n-th distinct value.
template <class Record> struct Field {
    std::string key;
    std::function<void(Record &, int)> set;
};

struct ConnectionKind {
    using Record = ConnectionProfile;
    static Record make()
    {
        Record r;
        r.id = Uuid::random();
        r.name = "vendite";
        r.host = "db.example";
        r.username = "app";
        r.createdAt = Timestamp::fromUnixSeconds(1700000000);
        return r;
    }
    static std::vector<Field<Record>> fields()
    {
        return {{"name", [](Record &r, int n) { r.name = "nome " + std::to_string(n); }},
                {"host", [](Record &r, int n) { r.host = "h" + std::to_string(n) + ".example"; }},
                {"port", [](Record &r, int n) { r.port = 5400 + n; }},
                {"notes", [](Record &r, int n) { r.notes = "nota " + std::to_string(n); }},
                {"isFavorite", [](Record &r, int n) { r.isFavorite = n % 2 == 1; }},
                {"isMonitored", [](Record &r, int n) { r.isMonitored = n % 2 == 1; }},
                {"color", [](Record &r, int n) {
                     if (n % 3 == 0)
                         r.color.reset();
                     else
                         r.color = "#0000" + std::to_string(10 + n % 90);
                 }}};
    }
};

struct ServerKind {
    using Record = SSHHostProfile;
    static Record make()
    {
        Record r;
        r.id = Uuid::random();
        r.name = "srv";
        r.hostname = "srv.example";
        r.username = "root";
        r.createdAt = Timestamp::fromUnixSeconds(1700000000);
        for (const char *name : {"deploy", "backup"}) {
            SSHFileAccess access;
            access.id = Uuid::random();
            access.name = name;
            access.username = name;
            r.fileAccesses.push_back(access);
        }
        return r;
    }
    static std::vector<Field<Record>> fields()
    {
        return {{"name", [](Record &r, int n) { r.name = "srv " + std::to_string(n); }},
                {"hostname", [](Record &r, int n) { r.hostname = "s" + std::to_string(n) + ".example"; }},
                {"notes", [](Record &r, int n) { r.notes = "nota " + std::to_string(n); }},
                {"isMonitored", [](Record &r, int n) { r.isMonitored = n % 2 == 1; }},
                {"jumpHost",
                 [](Record &r, int n) {
                     if (n % 3 == 0)
                         r.jumpHost.reset();
                     else
                         r.jumpHost = "bastion" + std::to_string(n);
                 }},
                // The logins' fields, each its own field of the rule.
                {"fileAccesses/0/name", [](Record &r, int n) { r.fileAccesses[0].name = "a" + std::to_string(n); }},
                {"fileAccesses/0/remoteFolder",
                 [](Record &r, int n) { r.fileAccesses[0].remoteFolder = "/srv/" + std::to_string(n); }},
                {"fileAccesses/1/username",
                 [](Record &r, int n) { r.fileAccesses[1].username = "u" + std::to_string(n); }}};
    }
};

struct LoginKind {
    using Record = SSHFileAccess;
    static Record make()
    {
        Record r;
        r.id = Uuid::random();
        r.name = "deploy";
        r.username = "deploy";
        return r;
    }
    static std::vector<Field<Record>> fields()
    {
        return {{"name", [](Record &r, int n) { r.name = "login " + std::to_string(n); }},
                {"username", [](Record &r, int n) { r.username = "u" + std::to_string(n); }},
                {"identityFile", [](Record &r, int n) { r.identityFile = "~/.ssh/k" + std::to_string(n); }},
                {"remoteFolder", [](Record &r, int n) {
                     if (n % 3 == 0)
                         r.remoteFolder.reset();
                     else
                         r.remoteFolder = "/var/www/" + std::to_string(n);
                 }}};
    }
};

struct GroupKind {
    using Record = ConnectionGroup;
    static Record make() { return {Uuid::random(), "Produzione", 3}; }
    static std::vector<Field<Record>> fields()
    {
        return {{"name", [](Record &r, int n) { r.name = "gruppo " + std::to_string(n); }},
                {"sortIndex", [](Record &r, int n) { r.sortIndex = 10 + n; }}};
    }
};

// A field of the record's JSON by its key path ("fileAccesses/0/name" looks into the list).
Json at(const Json &object, const std::string &path)
{
    Json node = object;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (node.is_array()) {
            const auto index = std::stoul(part);
            node = index < node.size() ? node[index] : Json();
        } else {
            node = node.is_object() && node.contains(part) ? node[part] : Json();
        }
    }
    return node;
}

template <class Kind> struct RecordEdits : ::testing::Test {
};
using Kinds = ::testing::Types<ConnectionKind, ServerKind, LoginKind, GroupKind>;
TYPED_TEST_SUITE(RecordEdits, Kinds);

// Two editors open the record; the first saves a change of one field, the second a change of
// another: both stay. Then both change the same field: the later save's value stays, and it is told.
TYPED_TEST(RecordEdits, TwoEditorsKeepEachOthersFields)
{
    using Kind = TypeParam;
    const auto fields = Kind::fields();
    ASSERT_GE(fields.size(), 2u);
    const auto opened = Kind::make();
    auto first = opened, second = opened;
    fields[0].set(first, 1);
    fields[1].set(second, 2);
    bool overlapped = true;
    const auto afterFirst = Kind::Record::withEditsOnto(opened, first, opened, &overlapped);
    EXPECT_FALSE(overlapped);
    const auto afterSecond = Kind::Record::withEditsOnto(opened, second, afterFirst, &overlapped);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(at(afterSecond.toJson(), fields[0].key), at(first.toJson(), fields[0].key));
    EXPECT_EQ(at(afterSecond.toJson(), fields[1].key), at(second.toJson(), fields[1].key));

    auto third = afterSecond, fourth = afterSecond;
    fields[0].set(third, 4);
    fields[0].set(fourth, 5);
    const auto afterThird = Kind::Record::withEditsOnto(afterSecond, third, afterSecond, &overlapped);
    EXPECT_FALSE(overlapped);
    const auto afterFourth = Kind::Record::withEditsOnto(afterSecond, fourth, afterThird, &overlapped);
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(afterFourth, fourth);
    // The same value given on both sides is no conflict.
    const auto again = Kind::Record::withEditsOnto(afterSecond, fourth, afterFourth, &overlapped);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(again, fourth);
}

// An editor that saves untouched writes nothing over a change made meanwhile.
TYPED_TEST(RecordEdits, AnUntouchedSaveUndoesNothing)
{
    using Kind = TypeParam;
    const auto opened = Kind::make();
    for (const auto &field : Kind::fields()) {
        auto elsewhere = opened;
        field.set(elsewhere, 7);
        bool overlapped = true;
        EXPECT_EQ(Kind::Record::withEditsOnto(opened, opened, elsewhere, &overlapped), elsewhere) << field.key;
        EXPECT_FALSE(overlapped) << field.key;
    }
}

// Seeded: random fields changed by the editor and elsewhere; each field of the result is the
// editor's when it changed it, else the stored one, and an overlap is told exactly when a field
// was changed on both sides to different values.
TYPED_TEST(RecordEdits, GeneratedEditsFollowTheRuleFieldByField)
{
    using Kind = TypeParam;
    const auto fields = Kind::fields();
    std::mt19937 random(20261228);
    for (int round = 0; round < 400; ++round) {
        const auto opened = Kind::make();
        auto edited = opened, current = opened;
        std::vector<bool> editedHere(fields.size()), changedThere(fields.size());
        std::ostringstream trace;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (random() % 2) {
                const int n = int(random() % 4);
                fields[f].set(edited, n);
                editedHere[f] = true;
                trace << " here " << fields[f].key << "=" << n;
            }
            if (random() % 2) {
                const int n = int(random() % 4);
                fields[f].set(current, n);
                changedThere[f] = true;
                trace << " there " << fields[f].key << "=" << n;
            }
        }
        bool overlapped = false;
        const auto merged = Kind::Record::withEditsOnto(opened, edited, current, &overlapped);
        bool expectOverlap = false;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const Json was = at(opened.toJson(), fields[f].key);
            const Json is = at(edited.toJson(), fields[f].key);
            const Json there = at(current.toJson(), fields[f].key);
            const Json expected = is != was ? is : there;
            if (is != was && there != was && there != is)
                expectOverlap = true;
            ASSERT_EQ(at(merged.toJson(), fields[f].key), expected)
                << "round " << round << ", field " << fields[f].key << ":" << trace.str();
        }
        ASSERT_EQ(overlapped, expectOverlap) << "round " << round << ":" << trace.str();
    }
}

// A server's logins merge one by one: one added here or elsewhere stays, one removed here goes,
// one removed elsewhere stays gone unless this editor changed it.
TEST(ServerLoginEdits, AddedAndRemovedLoginsOfBothSides)
{
    const SSHHostProfile opened = ServerKind::make();
    const Uuid deploy = opened.fileAccesses[0].id, backup = opened.fileAccesses[1].id;
    SSHFileAccess added;
    added.id = Uuid::random();
    added.name = added.username = "nuovo";
    SSHFileAccess addedThere;
    addedThere.id = Uuid::random();
    addedThere.name = addedThere.username = "altrove";

    const auto ids = [](const SSHHostProfile &host) {
        std::vector<Uuid> out;
        for (const auto &a : host.fileAccesses)
            out.push_back(a.id);
        return out;
    };
    {
        // Here: backup removed and one added; there: one added and the server renamed.
        SSHHostProfile edited = opened, current = opened;
        edited.fileAccesses.erase(edited.fileAccesses.begin() + 1);
        edited.fileAccesses.push_back(added);
        current.fileAccesses.push_back(addedThere);
        current.name = "srv rinominato";
        bool overlapped = true;
        const auto merged = SSHHostProfile::withEditsOnto(opened, edited, current, &overlapped);
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(ids(merged), (std::vector<Uuid>{deploy, addedThere.id, added.id}));
        EXPECT_EQ(merged.name, "srv rinominato");
    }
    {
        // There: backup removed; the editor left it alone: it stays gone.
        SSHHostProfile current = opened;
        current.fileAccesses.erase(current.fileAccesses.begin() + 1);
        SSHHostProfile edited = opened;
        edited.notes = "nota";
        bool overlapped = true;
        const auto merged = SSHHostProfile::withEditsOnto(opened, edited, current, &overlapped);
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(ids(merged), (std::vector<Uuid>{deploy}));
        // The editor changed it: it comes back, and that is told.
        edited.fileAccesses[1].remoteFolder = "/backup";
        const auto kept = SSHHostProfile::withEditsOnto(opened, edited, current, &overlapped);
        EXPECT_TRUE(overlapped);
        EXPECT_EQ(ids(kept), (std::vector<Uuid>{deploy, backup}));
    }
    {
        // Removed here while changed there: it goes, and that is told.
        SSHHostProfile edited = opened, current = opened;
        edited.fileAccesses.erase(edited.fileAccesses.begin());
        current.fileAccesses[0].name = "rinominato altrove";
        bool overlapped = false;
        const auto merged = SSHHostProfile::withEditsOnto(opened, edited, current, &overlapped);
        EXPECT_TRUE(overlapped);
        EXPECT_EQ(ids(merged), (std::vector<Uuid>{backup}));
    }
}

// Through the store and its file: an editor's save after another program changed the file keeps
// that program's change (the file is read again first, as every editor's save does).
TEST(ServerLoginEdits, AnOutsideChangeOfTheFileSurvivesAnEditorsSave)
{
    test::TemporaryFolder root;
    const fs::path file = root.path / "library.json";
    const Keychain keychain(std::make_shared<InMemorySecretStore>());
    LibraryStore store(file, keychain, root.path / "Icons");
    const SSHHostProfile opened = ServerKind::make();
    store.saveHost(opened);
    ASSERT_FALSE(store.loadIssue());
    {
        // Another program: monitoring switched on and notes written.
        LibraryStore other(file, keychain, root.path / "Icons");
        auto changed = *other.host(opened.id);
        changed.isMonitored = true;
        changed.notes = "scritto altrove";
        other.saveHost(changed);
    }
    SSHHostProfile edited = opened;
    edited.fileAccesses[0].name = "deploy web";
    store.reloadIfChangedOutside();
    bool overlapped = true;
    store.saveHost(SSHHostProfile::withEditsOnto(opened, edited, *store.host(opened.id), &overlapped));
    EXPECT_FALSE(overlapped);
    LibraryStore reread(file, keychain, root.path / "Icons");
    const auto now = reread.host(opened.id);
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->isMonitored);
    EXPECT_EQ(now->notes, "scritto altrove");
    EXPECT_EQ(now->fileAccesses[0].name, "deploy web");
}

} // namespace
} // namespace pelmar
