// The sync ledger: the scan's update, the resolution of a fetched record, the record kinds and
// the ledger file's form.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "sync/ledger/ledger_file.h"
#include "sync/ledger/sync_kind.h"
#include "sync/ledger/sync_ledger.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {

namespace {

const Timestamp t1 = Timestamp::fromUnixSeconds(1700000000);
const Timestamp t2 = Timestamp::fromUnixSeconds(1700000100);

TEST(SyncKinds, NamesTypesAndParsing)
{
    EXPECT_EQ(SyncKinds::recordType(SyncKind::folder), "QueryFolder");
    EXPECT_EQ(SyncKinds::recordType(SyncKind::savedQuery), "SavedQuery");
    EXPECT_EQ(SyncKinds::recordName(SyncKind::host, "ABC"), "host.ABC");
    const auto parsed = SyncKinds::parse("savedQuery.X.Y");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, SyncKind::savedQuery);
    EXPECT_EQ(parsed->second, "X.Y");
    for (const char *bad : {"connection", "Connection.A", "queries.A", ".A", ""})
        EXPECT_FALSE(SyncKinds::parse(bad)) << bad;
}

TEST(SyncLedgerUpdate, SavesChangedAndNewDeletesGoneKeepsSame)
{
    SyncLedger ledger;
    auto first = ledger.update({{"host.B", "{\"b\":1}"}, {"host.A", "{\"a\":1}"}}, t1, true);
    EXPECT_EQ(first.saves, (std::vector<std::string>{"host.A", "host.B"}));
    EXPECT_EQ(ledger.entries().at("host.A").modifiedAt, Timestamp()) << "an initial scan dates items 1970";
    ledger.setSystemFields("tag-A", "host.A");

    auto second = ledger.update({{"host.A", "{\"a\":2}"}, {"host.C", "{}"}}, t2, false);
    EXPECT_EQ(second.saves, (std::vector<std::string>{"host.A", "host.C"}));
    EXPECT_EQ(second.deletes, (std::vector<std::string>{"host.B"}));
    EXPECT_EQ(ledger.entries().at("host.A").modifiedAt, t2);
    EXPECT_EQ(ledger.entries().at("host.A").systemFields, "tag-A") << "a change keeps the server's tag";
    EXPECT_EQ(ledger.entries().at("host.C").modifiedAt, t2);

    auto third = ledger.update({{"host.A", "{\"a\":2}"}, {"host.C", "{}"}}, t2, false);
    EXPECT_TRUE(third.saves.empty() && third.deletes.empty());
}

// Which version stays is the journal's order, never the items' dates: without an edit pending
// here the fetched version is taken whatever its date, with one the edit stays.
TEST(SyncLedgerResolve, ByPendingEditNeverByDate)
{
    using R = SyncLedger::Resolution;
    struct Case {
        const char *what;
        std::string name, payload;
        bool pending;
        R expected;
    };
    const std::vector<Case> cases = {
        {"no entry", "group.B", "{}", false, R::takeRemote},
        {"no entry, pending elsewhere", "group.B", "{}", true, R::takeRemote},
        {"same payload", "group.A", "{\"n\":1}", true, R::same},
        {"nothing pending here, the entry dated far later", "group.A", "{\"n\":2}", false, R::takeRemote},
        {"an edit pending here", "group.A", "{\"n\":2}", true, R::keepLocal},
    };
    for (const Case &c : cases) {
        SyncLedger ledger;
        ledger.store("group.A", std::string("{\"n\":1}"), Timestamp::fromUnixSeconds(1900000000), std::nullopt);
        if (c.pending)
            ledger.localEdits["group.A"] = t1;
        EXPECT_EQ(ledger.resolve(c.name, c.payload), c.expected) << c.what;
    }
}

// The version a fetched one was made from decides between taking it and merging beside this
// computer's landed one; a record not read here is taken whatever its print; the base of a merge
// comes from the ledger, on every road.
TEST(SyncLedgerResolve, ByTheVersionsEachWasMadeFrom)
{
    using R = SyncLedger::Resolution;
    const std::string o = "{\"n\":0}", a1 = "{\"n\":1}", b1 = "{\"n\":2}";
    const struct {
        const char *what;
        std::optional<std::string> base;
        bool unread, pending;
        std::string payload;
        R expected;
        std::optional<std::string> mergeBase;
    } cases[] = {
        {"made from the version that landed from here",
         SyncLedger::fingerprint(a1),
         false,
         false,
         b1,
         R::takeRemote,
         {}},
        {"made beside it, from the same version", SyncLedger::fingerprint(o), false, false, b1, R::mergeBeside, o},
        {"from a version unknown here", SyncLedger::fingerprint("{}"), false, false, b1, R::takeRemote, {}},
        {"without a base (an earlier version)", std::nullopt, false, false, b1, R::takeRemote, {}},
        {"beside, with an edit pending here", SyncLedger::fingerprint(o), false, true, b1, R::keepLocal, a1},
        {"the same print, but not read here", SyncLedger::fingerprint(o), true, false, a1, R::takeRemote, {}},
        {"the same print", SyncLedger::fingerprint(o), false, false, a1, R::same, {}},
    };
    for (const auto &c : cases) {
        SyncLedger ledger;
        ledger.store("connection.A", o, t1, std::nullopt);
        ledger.store("connection.A", a1, t1, std::nullopt, o); // edited here, not landed yet
        ledger.landed("connection.A", a1);
        if (c.unread)
            ledger.unread.insert("connection.A");
        if (c.pending)
            ledger.localEdits["connection.A"] = t1;
        const R resolution = ledger.resolve("connection.A", c.payload, c.base);
        EXPECT_EQ(resolution, c.expected) << c.what;
        EXPECT_EQ(ledger.mergeBase("connection.A", resolution), c.mergeBase) << c.what;
        // Read back from the file form, the ledger answers the same.
        const auto reread = SyncLedger::fromJson(*parseJSON(ledger.fileText()));
        ASSERT_TRUE(reread) << c.what;
        EXPECT_EQ(*reread, ledger) << c.what;
        EXPECT_EQ(reread->resolve("connection.A", c.payload, c.base), c.expected) << c.what;
    }
}

// Entries without an item but not read from the library file are never taken for deletions.
TEST(SyncLedgerUpdate, EntriesNotReadAreNeverDeleted)
{
    for (const bool byName : {false, true}) {
        SyncLedger ledger;
        ledger.update({{"connection.A", "{}"}, {"connection.B", "{}"}, {"group.G", "{}"}}, t1, true);
        ledger.unread = {"connection.B", "group.G"};
        const auto changes =
            byName ? ledger.update({}, {"connection.A", "connection.B", "group.G"}, t1) : ledger.update({}, t1, false);
        EXPECT_EQ(changes.deletes, std::vector<std::string>{"connection.A"}) << byName;
        EXPECT_TRUE(ledger.entries().contains("connection.B"));
        EXPECT_TRUE(ledger.entries().contains("group.G"));
    }
}

TEST(SyncLedgerFile, RoundTripsWithReferenceDatesBase64AndRefusals)
{
    SyncLedger ledger;
    ledger.store("connection.A", std::string("{}"), Timestamp(), std::string("\x01\x02\xff", 3));
    ledger.store("preferences.global", std::string("{\"x\":1}"), syncTime(Timestamp::now()), std::nullopt);
    ledger.engineState = "{\"tokens\":{}}";
    ledger.environment = "folder:/tmp/store";
    ledger.refused["host.X"] = {"Il record è troppo grande.", t1};
    ledger.pendingSaves = {"connection.A"};
    ledger.pendingDeletions = {"group.G"};
    ledger.localEdits = {{"connection.A", t2}, {"group.\"é", t1}};
    ledger.editBases = {{"connection.A", "{\"name\":\"«prima»\\n\"}"}};
    ledger.heldBack = {"6F9619FF-8B86-D011-B42D-00C04FC964FF"};
    ledger.skipped = {{"zones/z50/log/aa/000000000001.json", "firma non valida"}, {"b\"\x01", "troppo «grande»"}};

    const Json json = ledger.toJson();
    EXPECT_DOUBLE_EQ(json["entries"]["connection.A"]["modifiedAt"].get<double>(), -978307200.0);
    EXPECT_EQ(json["entries"]["connection.A"]["systemFields"], "AQL/");
    EXPECT_FALSE(json["entries"]["preferences.global"].contains("systemFields"));
    EXPECT_EQ(SyncLedger::fingerprint("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

    const auto read = SyncLedger::fromJson(parseJSON(compactJSON(json)).value());
    ASSERT_TRUE(read) << errorMessage(read.error().text());
    EXPECT_EQ(*read, ledger);

    // The file's text is the document's compact form, also where names and reasons need escapes
    // or are not valid UTF-8.
    EXPECT_EQ(ledger.fileText(), compactJSON(json));
    ledger.store("connection.\"q\"\\b\n\x01é", std::string("{}"), Timestamp::fromReferenceSeconds(722000000.125),
                 std::string(300, '\xfe'));
    ledger.refused["host.\xff\xfe"] = {"Il record «a\tb» è \x80 troppo grande.", Timestamp::fromUnixSeconds(1)};
    ledger.pendingDeletions.insert("group.\"");
    EXPECT_EQ(ledger.fileText(), compactJSON(ledger.toJson()));
    // The base of an edit no longer pending is not read back.
    ledger.localEdits.erase("connection.A");
    const auto again = SyncLedger::fromJson(parseJSON(ledger.fileText()).value());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->editBases.empty());
    ledger.editBases.clear();
    ledger.heldBack.clear();
    EXPECT_EQ(ledger.fileText(), compactJSON(ledger.toJson()));
    EXPECT_EQ(SyncLedger().fileText(), compactJSON(SyncLedger().toJson()));

    EXPECT_FALSE(SyncLedger::fromJson(Json{{"environment", "x"}})) << "entries are required";
    EXPECT_FALSE(SyncLedger::fromJson(Json{{"entries", {{"a", {{"fingerprint", "f"}}}}}}));
    EXPECT_TRUE(SyncLedger::fromJson(Json{{"entries", Json::object()}, {"refused", 3}}))
        << "a damaged list of refusals never costs the ledger";
    EXPECT_TRUE(SyncLedger::fromJson(Json{{"entries", Json::object()}, {"pendingSaves", 3}}));
}

TEST(SyncLedgerReset, DropsStateAndTagsKeepsPrints)
{
    SyncLedger ledger;
    ledger.store("group.A", std::string("{}"), t1, std::string("tag"));
    ledger.engineState = "s";
    ledger.environment = "e";
    ledger.reset();
    EXPECT_FALSE(ledger.engineState);
    EXPECT_FALSE(ledger.entries().at("group.A").systemFields);
    EXPECT_EQ(ledger.entries().at("group.A").modifiedAt, t1);
    EXPECT_EQ(ledger.environment, "e");
    ledger.setSystemFields("tag", "group.Missing");
    EXPECT_FALSE(ledger.entries().contains("group.Missing"));
}

// The ledger on disk: saves between whole writes append what changed to the journal, and a new
// reader finds exactly the last saved ledger; a torn last line (a crash mid-append) and lines of
// an earlier whole file are not read; a journal past its bound, or one a reader could not read to
// its end, gives way to a whole write. Every file stays owner-only.
TEST(SyncLedgerFile, TheJournalBetweenWholeWritesReadsAsTheLastSave)
{
    test::TemporaryFolder root;
    const auto file = root.path / "cloud-sync.json";
    const auto readBack = [&] { return LedgerFile(file).read(); };
    SyncLedger ledger;
    ledger.environment = "folder:/x";
    for (int i = 0; i < 2000; ++i)
        ledger.store("savedQuery." + std::to_string(i), "{\"n\":" + std::to_string(i) + "}", Timestamp(),
                     std::string("tag"));
    LedgerFile writer(file);
    writer.save(ledger);
    EXPECT_FALSE(std::filesystem::exists(writer.journalFile()));
    EXPECT_EQ(readBack(), ledger);

    // Small changes: a line each, the whole file untouched.
    const auto wholeBefore = std::filesystem::last_write_time(file);
    const std::uintmax_t sizeBefore = std::filesystem::file_size(file);
    ledger.store("savedQuery.7", std::string("{\"n\":\"sette\"}"), syncTime(Timestamp::now()), std::nullopt);
    ledger.remove({"savedQuery.8"});
    ledger.localEdits["savedQuery.7"] = Timestamp::fromUnixSeconds(5);
    ledger.editBases["savedQuery.7"] = "{\"n\":7}\n«»";
    ledger.engineState = std::string("stato\0\xff", 7);
    writer.save(ledger);
    ledger.setSystemFields(std::string("nuovo"), "savedQuery.9");
    ledger.heldBack.insert("X");
    writer.save(ledger);
    EXPECT_EQ(std::filesystem::file_size(file), sizeBefore);
    EXPECT_EQ(std::filesystem::last_write_time(file), wholeBefore);
    ASSERT_TRUE(std::filesystem::exists(writer.journalFile()));
    struct stat info {};
    ASSERT_EQ(::stat(writer.journalFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readBack(), ledger);

    // A torn last line: the saves before it stand, and the next save is whole.
    const SyncLedger beforeTorn = ledger;
    ledger.store("savedQuery.10", std::string("{}"), Timestamp(), std::nullopt);
    writer.save(ledger);
    const auto journal = test::fileContent(writer.journalFile());
    std::filesystem::resize_file(writer.journalFile(), journal.size() - 5);
    LedgerFile reader(file);
    EXPECT_EQ(reader.read(), beforeTorn);
    ledger = beforeTorn;
    ledger.store("savedQuery.11", std::string("{}"), Timestamp(), std::nullopt);
    reader.save(ledger);
    EXPECT_FALSE(std::filesystem::exists(reader.journalFile()));
    EXPECT_EQ(readBack(), ledger);

    // Lines of an earlier whole file, left by a crash between the whole write and the journal's
    // removal, do not count.
    ledger.store("savedQuery.12", std::string("{}"), Timestamp(), std::nullopt);
    reader.save(ledger);
    const auto stale = test::fileContent(reader.journalFile());
    const SyncLedger whole = [&] {
        SyncLedger copy = ledger;
        copy.store("savedQuery.13", std::string("{}"), Timestamp(), std::nullopt);
        return copy;
    }();
    reader.saveWhole(whole);
    std::ofstream(reader.journalFile(), std::ios::binary) << stale;
    EXPECT_EQ(readBack(), whole);

    // A journal that grows past its bound gives way to a whole write.
    ledger = whole;
    LedgerFile growing(file);
    ASSERT_TRUE(growing.read());
    for (int i = 0; i < 400 && std::filesystem::exists(file); ++i) {
        ledger.store("savedQuery." + std::to_string(i), std::string(300, 'a' + i % 26), Timestamp(), std::nullopt);
        growing.save(ledger);
        ASSERT_LE(std::filesystem::exists(growing.journalFile()) ? std::filesystem::file_size(growing.journalFile()) : 0,
                  std::max<std::uintmax_t>(256 << 10, std::filesystem::file_size(file) / 4));
    }
    EXPECT_EQ(readBack(), ledger);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Every way the ledger's entries change reaches the file: after each, the program is killed with
// nothing folded (a child process that saves and dies), and the next start reads the ledger as it
// was saved; with the journal's last line cut, as a crash in mid-write leaves it, it reads as the
// save before. Each change but the reset of every tag goes into the journal, not a whole write.
TEST(SyncLedgerFile, EveryKindOfEntryChangeOutlivesAKilledProgram)
{
    test::TemporaryFolder root;
    const auto file = root.path / "cloud-sync.json";
    std::map<std::string, std::string> items;
    for (int i = 0; i < 300; ++i)
        items["savedQuery." + std::to_string(i)] = "{\"n\":" + std::to_string(i) + "}";
    {
        SyncLedger first;
        first.environment = "folder:/x";
        first.update(items, t1, true);
        for (int i = 0; i < 300; i += 3)
            first.setSystemFields(std::string("tag-") + std::to_string(i), "savedQuery." + std::to_string(i));
        LedgerFile(file).saveWhole(first);
    }
    const struct {
        const char *what;
        bool whole;
        std::function<void(SyncLedger &)> change;
    } cases[] = {
        {"a scan of every item", false,
         [&](SyncLedger &ledger) {
             auto scanned = items;
             scanned["savedQuery.1"] = "{\"n\":\"uno\"}";
             scanned.erase("savedQuery.2");
             scanned["savedQuery.300"] = "{}";
             ledger.update(scanned, t2, false);
         }},
        {"a scan of named items", false,
         [&](SyncLedger &ledger) {
             auto scanned = items;
             scanned["savedQuery.4"] = "{\"n\":\"quattro\"}";
             scanned.erase("savedQuery.5");
             ledger.update(scanned, {"savedQuery.4", "savedQuery.5"}, t2);
         }},
        {"a fetched record", false,
         [](SyncLedger &ledger) { ledger.store("group.\"é", std::string("{\"g\":1}"), t2, std::string("\x01\x02", 2)); }},
        {"a fetched deletion", false,
         [](SyncLedger &ledger) { ledger.store("savedQuery.6", std::nullopt, t2, std::nullopt); }},
        {"a server's tag", false, [](SyncLedger &ledger) { ledger.setSystemFields(std::string("nuovo"), "savedQuery.7"); }},
        {"a tag dropped", false, [](SyncLedger &ledger) { ledger.setSystemFields(std::nullopt, "savedQuery.9"); }},
        {"records excluded", false, [](SyncLedger &ledger) { ledger.remove({"savedQuery.8", "savedQuery.10"}); }},
        {"an entry set as it stands", false,
         [](SyncLedger &ledger) {
             ledger.setEntry("savedQuery.11", {SyncLedger::fingerprint("{\"m\":1}"), t2, std::string("unito")});
             ledger.setEntry("host.A", {SyncLedger::fingerprint("{}"), t1, std::nullopt});
         }},
        {"every tag reset", true, [](SyncLedger &ledger) { ledger.reset(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const LedgerFile writer(file);
        const std::optional<SyncLedger> before = LedgerFile(file).read();
        ASSERT_TRUE(before);
        SyncLedger expected = *before;
        c.change(expected);
        ASSERT_NE(expected, *before) << "the case changes the ledger";
        const std::string wholeBefore = test::fileContent(file);
        const std::uintmax_t journalBefore =
            std::filesystem::exists(writer.journalFile()) ? std::filesystem::file_size(writer.journalFile()) : 0;

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The program: it reads the ledger, changes it, saves, and dies.
            LedgerFile program(file);
            SyncLedger ledger = std::move(*program.read());
            c.change(ledger);
            program.save(ledger);
            ::kill(::getpid(), SIGKILL);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(LedgerFile(file).read(), expected) << "read after the kill";
        if (c.whole) {
            EXPECT_NE(test::fileContent(file), wholeBefore);
            continue;
        }
        EXPECT_EQ(test::fileContent(file), wholeBefore) << "the change went into the journal";
        ASSERT_TRUE(std::filesystem::exists(writer.journalFile()));
        const std::string journal = test::fileContent(writer.journalFile());
        ASSERT_GT(journal.size(), journalBefore);
        std::filesystem::resize_file(writer.journalFile(), journal.size() - 3);
        EXPECT_EQ(LedgerFile(file).read(), before) << "the journal cut in its last line";
        std::ofstream(writer.journalFile(), std::ios::binary | std::ios::trunc) << journal;
        EXPECT_EQ(LedgerFile(file).read(), expected);
    }
}

// A journal line holds what changed and nothing else (a base of one pending edit among many, not
// all of them), and the replay is total: every part of the ledger set, changed or removed reads
// back as saved, and a save that changes nothing writes nothing.
TEST(SyncLedgerFile, AJournalLineHoldsOnlyWhatChangedAndEveryPartReadsBack)
{
    test::TemporaryFolder root;
    const auto file = root.path / "cloud-sync.json";
    const auto readBack = [&] { return LedgerFile(file).read(); };
    const auto journalSize = [&](const LedgerFile &writer) {
        return std::filesystem::exists(writer.journalFile()) ? std::filesystem::file_size(writer.journalFile()) : 0;
    };
    SyncLedger ledger;
    ledger.environment = "folder:/x";
    for (int i = 0; i < 500; ++i)
        ledger.store("savedQuery." + std::to_string(i), "{\"n\":" + std::to_string(i) + "}", Timestamp(),
                     std::string("tag"));
    for (int i = 0; i < 40; ++i) {
        const std::string name = "savedQuery." + std::to_string(i);
        ledger.localEdits[name] = t1;
        ledger.editBases[name] = "{\"base\":\"" + std::to_string(i) + std::string(2000, 'b') + "\"}";
    }
    ledger.pendingSaves = {"savedQuery.1", "savedQuery.2"};
    LedgerFile writer(file);
    writer.save(ledger);

    ledger.editBases["savedQuery.3"] = "{\"base\":\"tre\"}";
    ledger.store("savedQuery.4", std::string("{\"n\":\"quattro\"}"), t2, std::nullopt);
    writer.save(ledger);
    const std::string line = test::fileContent(writer.journalFile());
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
    EXPECT_EQ(line.find(std::string(100, 'b')), std::string::npos) << "the other bases are not repeated";
    EXPECT_EQ(readBack(), ledger);

    // Every part changes, then every part goes.
    ledger.engineState = std::string("\0stato\xff", 7);
    ledger.environment = "webdav:https://example.org/dav";
    ledger.refused["host.X"] = {"Il record è troppo grande.", t1};
    ledger.pendingSaves = {"savedQuery.9"};
    ledger.pendingDeletions = {"group.\"é"};
    ledger.localEdits.erase("savedQuery.5");
    ledger.editBases.erase("savedQuery.5");
    ledger.skipped = {{"zones/z50/log/aa/000000000001.json", "firma non valida"}};
    ledger.heldBack = {"6F9619FF-8B86-D011-B42D-00C04FC964FF"};
    ledger.setSystemFields(std::string("\x01\x02", 2), "savedQuery.6");
    ledger.remove({"savedQuery.7"});
    writer.save(ledger);
    EXPECT_EQ(readBack(), ledger);
    EXPECT_EQ(readBack()->toJson(), ledger.toJson());
    const SyncLedger bare = [&] {
        SyncLedger copy;
        copy.store("savedQuery.0", std::string("{}"), t1, std::nullopt);
        return copy;
    }();
    ledger.engineState.reset();
    ledger.environment.reset();
    ledger.refused.clear();
    ledger.pendingSaves.clear();
    ledger.pendingDeletions.clear();
    ledger.localEdits.clear();
    ledger.editBases.clear();
    ledger.skipped.clear();
    ledger.heldBack.clear();
    std::set<std::string> others;
    for (const auto &[name, entry] : ledger.entries())
        if (name != "savedQuery.0")
            others.insert(name);
    ledger.remove(others);
    ledger.store("savedQuery.0", std::string("{}"), t1, std::nullopt);
    writer.save(ledger);
    EXPECT_TRUE(std::filesystem::exists(writer.journalFile()));
    EXPECT_EQ(readBack(), bare);

    const auto size = journalSize(writer);
    writer.save(ledger);
    EXPECT_EQ(journalSize(writer), size) << "nothing changed, nothing written";
}

// Journals already on disk keep reading: a line of the earlier form (the entries set and gone,
// every other part whole) replays as it did. A line that reads but does not make a ledger (a
// hostile or damaged one under the right mark) costs the journal, never the whole file, and the
// next save is whole.
TEST(SyncLedgerFile, EarlierJournalLinesReadAndOneThatMakesNoLedgerFallsBackToTheWholeFile)
{
    test::TemporaryFolder root;
    const auto file = root.path / "cloud-sync.json";
    const auto journal = root.path / "cloud-sync.json.journal";
    SyncLedger whole;
    whole.environment = "folder:/x";
    whole.store("group.A", std::string("{}"), t1, std::string("tag"));
    whole.store("group.B", std::string("{}"), t1, std::nullopt);
    whole.heldBack = {"X"};
    const auto writeWhole = [&] {
        std::string text = whole.fileText();
        text.insert(1, "\"ledgerWrite\":\"m1\",");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    writeWhole();
    SyncLedger later = whole;
    later.remove({"group.A"});
    later.store("group.C", std::string("{\"c\":1}"), t2, std::nullopt);
    later.heldBack.clear();
    later.engineState = "stato";
    Json parts = later.toJson();
    parts["entries"] = Json{{"group.C", SyncLedger::entryJson(later.entries().at("group.C"))}};
    std::ofstream(journal, std::ios::binary)
        << compactJSON(Json{{"gone", {"group.A"}}, {"ledgerWrite", "m1"}, {"ledger", parts}}) << "\n";
    EXPECT_EQ(LedgerFile(file).read(), later);

    const std::string hostile[] = {
        R"({"entries":{"group.A":5},"ledgerWrite":"m1","patch":{}})",
        R"({"entries":{},"ledgerWrite":"m1","patch":{"engineState":"!!"}})",
        R"({"entries":{},"ledgerWrite":"m1","patch":{"entries":null}})",
    };
    for (const std::string &line : hostile) {
        SCOPED_TRACE(line);
        writeWhole();
        std::ofstream(journal, std::ios::binary | std::ios::trunc) << line << "\n";
        LedgerFile reader(file);
        EXPECT_EQ(reader.read(), whole);
        SyncLedger next = whole;
        next.store("group.D", std::string("{}"), t2, std::nullopt);
        reader.save(next);
        EXPECT_FALSE(std::filesystem::exists(journal)) << "the next save is whole";
        EXPECT_EQ(LedgerFile(file).read(), next);
    }
}

} // namespace

} // namespace pelmar
