// Sync records: the schema member round trip, and the check that refuses records from the store
// whose names, sizes, identities, names, paths, addresses or icons this program would not write.
#include <gtest/gtest.h>

#include <fstream>

#include "core/library/connection_group.h"
#include "sync/catalog/saved_query_json.h"
#include "sync/records/field_merge.h"
#include "sync/records/record_check.h"
#include "sync/records/record_schema.h"
#include "tests/support/temporary_folder.h"
#include "tests/sync/sync_library_fixture.h"

namespace pelmar {

namespace {

// The stored form must be exact text, since the stripped payload is expected back byte for byte.
// One table drives both directions: payload to stored by appending, then stored to payload and
// schema number by stripping.
TEST(RecordSchemaMember, AppendsLastAndStripsBackToTheSameBytes)
{
    struct Case {
        std::string payload, stored;
        int schema;
    };
    // An empty object gets the member without a leading comma, while one with members gets a comma
    // first. Text that is not an object, here the empty text and an array, passes through both
    // ways unchanged and reads as schema 0.
    const std::vector<Case> cases = {
        {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x","pelmarSchema":1})", 1},
        {"{}", R"({"pelmarSchema":1})", 1},
        {"", "", 0},
        {"[1]", "[1]", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RecordSchema::appending(c.payload), c.stored) << c.payload;
        EXPECT_EQ(RecordSchema::stripping(c.stored), (RecordSchema::Stripped{c.payload, c.schema})) << c.stored;
    }
}

// When the text does not end in a well-formed schema member, stripping must hand back the whole
// text with schema 0 and cut nothing off.
TEST(RecordSchemaMember, ReadsOldAndOddPayloadsUnchanged)
{
    // In turn: no member at all, a value that is not a number, a missing value, a missing comma
    // before the key, and bytes that are not JSON but still end in a brace.
    for (const std::string stored : {R"({"a":1})", R"({"a":1,"pelmarSchema":x})", R"({"a":1,"pelmarSchema":})",
                                     R"({"a":1 "pelmarSchema":1})", "\xff}"})
        EXPECT_EQ(RecordSchema::stripping(stored), (RecordSchema::Stripped{stored, 0})) << stored;
    // The key inside a string value does not count; the last occurrence does.
    const std::string tricky = R"({"n":"\"pelmarSchema\":9","pelmarSchema":1})";
    // A search from the front would meet the 9 inside the string of n. The expected result has
    // schema 1 and leaves n with its escaped quotes intact.
    EXPECT_EQ(RecordSchema::stripping(tricky), (RecordSchema::Stripped{R"({"n":"\"pelmarSchema\":9"})", 1}));
}

// The edit works on the JSON and not on the profile, so a case can write values directly into the
// payload, such as an engine named oracle.
RemoteItem connectionItem(const std::function<void(Json &)> &edit, std::optional<std::string> name = std::nullopt)
{
    ConnectionProfile profile = test::remoteConnection("Produzione");
    Json object = profile.toJson();
    // The edit runs before the name is built. In the lower-case identity case, name and payload
    // therefore still agree, and only the letter case is left to object to. An edit must leave id
    // a string.
    edit(object);
    // Named after the (possibly edited) identity unless the case names it.
    return {name ? *name : "connection." + object["id"].get<std::string>(), compactJSON(object), std::nullopt, 1};
}

TEST(RecordCheckRefusals, ConnectionsAndNames)
{
    struct Case {
        const char *what;
        RemoteItem item;
        bool refused;
    };
    // The first case is the control: the others differ from a plain connection in one respect, so
    // a refusal there can be laid to that change. Port 70000 lies above 65535, the highest TCP
    // port, and a value starting with a dash could be read as an option on a command line.
    const std::vector<Case> cases = {
        {"a plain connection", connectionItem([](Json &) {}), false},
        {"an unknown kind", connectionItem([](Json &) {}, "database.X"), true},
        {"a name without identity match", connectionItem([](Json &) {}, "connection." + Uuid::random().text()),
         true},
        {"a lower-case identity", connectionItem([](Json &o) { o["id"] = Uuid::random().lowercaseText(); }), true},
        {"a host that is an ssh option", connectionItem([](Json &o) { o["host"] = "-oProxyCommand=x"; }), true},
        {"a user that is an option", connectionItem([](Json &o) { o["username"] = "-lroot"; }), true},
        {"an icon that climbs out", connectionItem([](Json &o) { o["icon"] = "../../.bashrc"; }), true},
        {"a file path that is an option", connectionItem([](Json &o) { o["filePath"] = "-x.db"; }), true},
        {"a name with a line break", connectionItem([](Json &o) { o["name"] = "a\nb"; }), true},
        {"a port out of range", connectionItem([](Json &o) { o["port"] = 70000; }), true},
        {"an engine this program lacks", connectionItem([](Json &o) { o["engine"] = "oracle"; }), true},
    };
    for (const Case &c : cases) {
        const auto reason = RecordCheck::refusalReason(c.item);
        // Only whether a reason exists is compared, not which one; its text is printed so that a
        // wrongly refused case explains itself.
        EXPECT_EQ(reason.has_value(), c.refused) << c.what << ": " << reason.value_or("");
    }
}

TEST(RecordCheckRefusals, SizesJsonPreferencesAndIcons)
{
    test::TemporaryFolder folder;
    const auto bigIcon = folder.path / "big.png";
    // One byte past the limit is the smallest size that must be refused. The unnamed stream closes
    // at the end of the statement, so the bytes are in the file before the check looks at it.
    std::ofstream(bigIcon) << std::string(RecordCheck::maxIconBytes + 1, 'x');
    const auto icon = folder.path / "icon.png";
    std::ofstream(icon) << "png";
    std::filesystem::create_symlink("/etc/passwd", folder.path / "link.png");
    const SavedQueryFolder queryFolder{Uuid::random(), std::nullopt, "Report"};
    const std::string folderName = "folder." + queryFolder.id.text();
    const std::string folderJSON = compactJSON(SavedQueryJson::toJson(queryFolder));
    // The icon cases share this one item, because record name and payload must carry the same
    // identity; only the icon path differs between them.
    const RemoteItem iconless = connectionItem([](Json &) {});

    struct Case {
        const char *what;
        RemoteItem item;
        bool refused;
    };
    // The oversized payload is the limit plus 10 bytes, the length of the object text around the
    // padding. Preferences pass with a string, a number and a boolean as values, but not with a
    // nested object.
    const std::vector<Case> cases = {
        {"a folder", {folderName, folderJSON, std::nullopt, 1}, false},
        {"a payload over the limit",
         {folderName, R"({"pad":")" + std::string(RecordCheck::maxPayloadBytes, 'a') + "\"}", std::nullopt, 1},
         true},
        {"not JSON", {folderName, "{", std::nullopt, 1}, true},
        {"a key given twice", {folderName, R"({"id":"x","id":"y"})", std::nullopt, 1}, true},
        {"an array", {folderName, "[]", std::nullopt, 1}, true},
        {"preferences", {"preferences.global", R"({"appearance":"dark","pageSize":300,"gridValueColors":true})",
                         std::nullopt, 1}, false},
        {"preferences under another name", {"preferences.local", "{}", std::nullopt, 1}, true},
        {"a preference that is an object", {"preferences.global", R"({"pageSize":{"a":1}})", std::nullopt, 1}, true},
        {"an icon", {iconless.recordName, iconless.payload, icon, 1}, false},
        {"an icon over the limit", {iconless.recordName, iconless.payload, bigIcon, 1}, true},
        {"an icon that is a link", {iconless.recordName, iconless.payload, folder.path / "link.png", 1}, true},
        {"a record name with a line break", {"folder.\n", folderJSON, std::nullopt, 1}, true},
    };
    for (const Case &c : cases) {
        const auto reason = RecordCheck::refusalReason(c.item);
        EXPECT_EQ(reason.has_value(), c.refused) << c.what << ": " << reason.value_or("");
    }
}

TEST(RecordCheckRefusals, ServersAndTheirLogins)
{
    SSHHostProfile host;
    host.id = Uuid::random();
    host.name = "Bastion";
    host.hostname = "bastion.example";
    host.username = "ops";
    const std::string name = "host." + host.id.text();
    // Each call edits a fresh copy, so no case inherits another's change. The name is fixed from
    // the original identity, so an edit must leave the id alone.
    const auto item = [&](const std::function<void(SSHHostProfile &)> &edit) {
        SSHHostProfile copy = host;
        edit(copy);
        return RemoteItem{name, compactJSON(copy.toJson()), std::nullopt, 1};
    };
    EXPECT_FALSE(RecordCheck::refusalReason(item([](SSHHostProfile &) {})));
    // The first hop is harmless and the second starts with a dash, so looking only at the start of
    // the whole text would not catch it.
    EXPECT_TRUE(RecordCheck::refusalReason(item([](SSHHostProfile &h) { h.jumpHost = "a,-oProxyCommand=sh"; })));
    EXPECT_TRUE(RecordCheck::refusalReason(item([](SSHHostProfile &h) { h.identityFile = "-i/etc/shadow"; })));
    EXPECT_TRUE(RecordCheck::refusalReason(item([](SSHHostProfile &h) {
        // The bad value sits in a nested entry, so the check has to go into the list of file
        // accesses too. A semicolon ends a command in a shell.
        h.fileAccesses.push_back({Uuid::random(), "web", "www;rm", std::nullopt, std::nullopt});
    })));
}

// The three-way merge of one record's fields: a side that left a field as it was takes the other
// side's value (a removal too), a field changed on both keeps this computer's, and what is not
// three objects merges nothing.
TEST(RecordFieldMerge, EachFieldFromTheSideThatChangedIt)
{
    // In the second case both sides changed a, so the local 2 beats the remote 4, while b changed
    // only remotely and becomes 3. Nested objects count as one field: with n changed on both
    // sides, the local n is kept whole and the remote y of 2 is dropped.
    const struct {
        const char *base, *local, *remote;
        std::optional<std::string> merged;
    } cases[] = {
        {R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":1,"b":3})", R"({"a":2,"b":3})"},
        {R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":4,"b":3})", R"({"a":2,"b":3})"},
        {R"({"a":1,"b":1})", R"({"a":1})", R"({"a":5,"b":1})", R"({"a":5})"},
        {R"({"a":1,"b":1})", R"({"a":1,"b":1})", R"({"b":1})", R"({"b":1})"},
        {R"({"a":1})", R"({"a":1,"n":{"x":[1]}})", R"({"a":1,"m":"é"})", R"({"a":1,"m":"é","n":{"x":[1]}})"},
        {R"({"n":{"x":1,"y":1}})", R"({"n":{"x":2,"y":1}})", R"({"n":{"x":1,"y":2}})", R"({"n":{"x":2,"y":1}})"},
        {R"([1])", R"({"a":1})", R"({"a":2})", std::nullopt},
        {R"({"a":1})", R"({"a":1})", R"({"a":)", std::nullopt},
        {R"({"a":1})", R"("a")", R"({"a":2})", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.local + " " + c.remote);
        // The merged text is compared exactly, so key order and spacing count: the remote m stands
        // before the local n.
        EXPECT_EQ(mergeRecordFields(c.base, c.local, c.remote), c.merged);
    }
    // Only the named field is compared, so the extra x makes no difference. A field absent on both
    // sides counts as the same, and one absent on a single side as different.
    EXPECT_TRUE(sameRecordField(R"({"icon":"a.png","x":1})", R"({"icon":"a.png"})", "icon"));
    EXPECT_TRUE(sameRecordField(R"({"x":1})", R"({"y":1})", "icon"));
    EXPECT_FALSE(sameRecordField(R"({"icon":"a.png"})", R"({})", "icon"));
}

} // namespace

} // namespace pelmar
