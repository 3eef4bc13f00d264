// The journal as outside input and its upkeep: bad operation files of another device are
// skipped with a reason and never stop the fold, tokens and pages, snapshots that remove a
// device's old files, expired tokens, zones made again, and signed share zones.
#include <sys/stat.h>

#include "core/paths/app_paths.h"
#include "sync/store/operation_file.h"
#include "sync/store/share_signature.h"
#include "sync/store/store_encoding.h"
#include "tests/sync/store_fixture.h"

namespace pelmar::test {
namespace {

using Code = CloudError::Code;

struct JournalTest : TwoDeviceStore {
    // The path of device B's journal file `number`, B having written one file already.
    std::string journalPathOfB(std::uint64_t number)
    {
        for (const auto &[path, bytes] : transport->files())
            if (path.find("/log/" + deviceB + "/") != std::string::npos)
                return path.substr(0, path.rfind('/') + 1) + operationFileName(number);
        ADD_FAILURE() << "device B has no journal";
        return {};
    }

    // A well-formed operation file of B saving `name` with `payload`.
    static std::string goodFile(std::uint64_t number, const std::string &name, const std::string &payload)
    {
        StoredOperation operation{{4'000'000'000'000, 0, deviceB, number, 0}, false, name, "Connection", {}};
        operation.fields["payload"] = CloudBytes{payload};
        return encodeOperationFile({deviceB, number, 1, {operation}});
    }
};

struct BadFile {
    const char *name;
    std::string bytes;
    const char *reason;
};

// A file of another device that does not read is held back like a missing one, with its reason,
// and read again until it does (a copy in progress leaves the first part of a file, a later
// version writes a format this one does not know): nothing of it or after it is lost. Only a
// size refused is final, and then the fold goes on.
TEST_F(JournalTest, AFileThatDoesNotReadIsHeldBackAndReadAgainOnlyTooLargeIsSkipped)
{
    const std::string good = goodFile(2, "connection.x", "x");
    const BadFile cases[] = {
        {"truncated", good.substr(0, good.size() / 2), "il file non è JSON completo"},
        {"empty", "", "il file non è JSON completo"},
        {"not an object", "[1,2]", "il file non è un oggetto JSON"},
        {"a later format", "{\"format\":2}", "formato 2 di una versione più recente di Pelmar"},
        {"an unknown earlier format", "{\"format\":0}", "formato 0 sconosciuto"},
        {"another device's content",
         goodFile(2, "connection.x", "x").replace(good.find(deviceB), deviceB.size(), deviceC),
         "il contenuto non corrisponde al nome del file"},
        {"another number", goodFile(7, "connection.x", "x"), "il contenuto non corrisponde al nome del file"},
        {"a key given twice", "{\"format\":1,\"format\":1}", "il file non è JSON completo"},
        {"bad base64", std::string(good).replace(good.find("\"bytes\":\"") + 9, 1, "!"), "dati Base64 non validi"},
        {"empty record name", goodFile(2, "connection.x", "x").replace(good.find("connection.x"), 12, ""),
         "nome di record non valido"},
        {"unknown kind of operation", std::string(good).replace(good.find("\"save\""), 6, "\"move\""),
         "operazione incompleta"},
        {"a clock past the year 9999", std::string(good).replace(good.find("4000000000000"), 13, "9999999999999999"),
         "orologio dell'operazione fuori misura"},
        {"one place twice",
         encodeOperationFile({deviceB,
                              2,
                              1,
                              {StoredOperation{{1, 0, deviceB, 2, 0}, true, "a", {}, {}},
                               StoredOperation{{1, 0, deviceB, 2, 0}, true, "b", {}, {}}}}),
         "posizioni delle operazioni non valide"},
        {"too large", std::string((std::size_t{32} << 20) + 1, ' '), "file di operazioni troppo grande"},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const bool final = std::string_view(testCase.name) == "too large";
        // Each case on a store of its own: a good save of B, the bad file after it, a good one after that.
        transport = std::make_shared<MemoryTransport>();
        a = storeOn(transport, deviceA, cache.path);
        b = storeOn(transport, deviceB, cache.path);
        ASSERT_TRUE(a->userRecordName());
        ASSERT_TRUE(a->saveZone(pelmarZone));
        saveOne(*b, payloadRecord("connection.before", "ok"));
        const std::string badPath = journalPathOfB(2);
        transport->putFile(badPath, testCase.bytes);
        saveOne(*b, payloadRecord("connection.after", "ok"));
        CloudStoreOptions options;
        options.waitingReportAfter = std::chrono::milliseconds(0);
        auto reader = storeOn(transport, deviceC, cache.path, options);
        auto seen = visibleRecords(*reader);
        EXPECT_EQ(seen.count("connection.before"), 1u);
        EXPECT_EQ(seen.count("connection.x"), 0u);
        if (final) {
            EXPECT_EQ(seen.count("connection.after"), 1u);
            EXPECT_EQ(reader->skippedFiles(), (std::vector<CloudSkippedFile>{{pelmarZone, badPath, testCase.reason}}));
            EXPECT_TRUE(reader->waitingOperations().empty());
            continue;
        }
        EXPECT_EQ(seen.count("connection.after"), 0u) << "a later file waits behind the one that does not read";
        EXPECT_TRUE(reader->skippedFiles().empty());
        const auto waiting = reader->waitingOperations();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting.front().missingPath, badPath);
        EXPECT_EQ(waiting.front().reason, testCase.reason);
        // A file of a later format waits for a newer version of the program, not for a copy.
        EXPECT_EQ(waiting.front().laterFormat, std::string_view(testCase.name) == "a later format");
        // The watcher's look finds no news while the file stays as it is, and news once it changes.
        const CloudChangeToken token = reader->fetchChanges(pelmarZone, std::nullopt)->token;
        EXPECT_FALSE(*reader->hasUnreadOperations(pelmarZone, token));

        // The copy completes: the watcher sees it, whatever its size, and the same reader takes
        // it and everything after it.
        transport->putFile(badPath, good);
        EXPECT_TRUE(*reader->hasUnreadOperations(pelmarZone, token)) << "same size: " << (testCase.bytes.size() == good.size());
        seen = visibleRecords(*reader);
        EXPECT_EQ(seen.count("connection.x"), 1u);
        EXPECT_EQ(seen.count("connection.after"), 1u);
        EXPECT_TRUE(reader->waitingOperations().empty());
        EXPECT_TRUE(reader->skippedFiles().empty());
    }
}

TEST_F(JournalTest, TokensReportOnlyWhatIsNewAndPagesCoverEverythingOnce)
{
    std::vector<CloudRecord> records;
    for (int i = 0; i < 1000; ++i)
        records.push_back(payloadRecord("savedQuery." + std::to_string(i), std::to_string(i)));
    for (std::size_t start = 0; start < records.size(); start += 200)
        ASSERT_TRUE(a->modify({records.begin() + static_cast<std::ptrdiff_t>(start),
                               records.begin() + static_cast<std::ptrdiff_t>(start + 200)},
                              {}));
    std::set<std::string> names;
    std::optional<CloudChangeToken> token;
    int pages = 0;
    for (bool more = true; more; ++pages) {
        auto changes = b->fetchChanges(pelmarZone, token, 300);
        ASSERT_TRUE(changes);
        for (const auto &record : changes->modified)
            EXPECT_TRUE(names.insert(record.id.name).second) << record.id.name << " came twice";
        token = changes->token;
        more = changes->moreComing;
        ASSERT_LT(pages, 10);
    }
    EXPECT_EQ(names.size(), 1000u);
    EXPECT_GE(pages, 3);
    auto nothing = b->fetchChanges(pelmarZone, token);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->modified.empty());
    EXPECT_EQ(nothing->token, *token);
    auto saved = b->fetchRecord({"savedQuery.7", pelmarZone});
    ASSERT_TRUE(saved && *saved);
    saveOne(*a, payloadRecord("savedQuery.7", "changed", (*saved)->changeTag));
    auto one = b->fetchChanges(pelmarZone, token);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->modified.size(), 1u);
    EXPECT_EQ(payloadOf(one->modified[0]), "changed");
}

// A sync tool that has not brought a file yet (or lost it): the device's later files wait, since
// an operation may build on the one before it, and are named while they wait; the watcher does
// not fetch again for them until the missing file comes.
TEST_F(JournalTest, LaterFilesWaitBehindAMissingOneAndAreNamedWhileTheyWait)
{
    for (const char *name : {"connection.x", "connection.y", "connection.z"})
        saveOne(*a, payloadRecord(name, name));
    std::string missing;
    for (const auto &[path, bytes] : transport->files())
        if (path.ends_with("/log/" + deviceA + "/" + operationFileName(2)))
            missing = path;
    ASSERT_FALSE(missing.empty());
    const std::string bytes = transport->files().at(missing);
    ASSERT_TRUE(transport->remove(missing));

    CloudStoreOptions options;
    options.waitingReportAfter = std::chrono::milliseconds(0);
    auto reader = storeOn(transport, deviceC, cache.path, options);
    auto first = reader->fetchChanges(pelmarZone, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->modified.size(), 1u);
    EXPECT_EQ(first->modified[0].id.name, "connection.x");
    const auto waiting = reader->waitingOperations();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].device, deviceA);
    EXPECT_EQ(waiting[0].missing, 2u);
    EXPECT_EQ(waiting[0].missingPath, missing);
    EXPECT_EQ(waiting[0].waiting, 1u);
    EXPECT_EQ(reader->hasUnreadOperations(pelmarZone, first->token).value(), false);
    ASSERT_TRUE(b->fetchChanges(pelmarZone, std::nullopt));
    EXPECT_TRUE(b->waitingOperations().empty()) << "named only after the time a late delivery takes";

    transport->putFile(missing, bytes);
    EXPECT_EQ(reader->hasUnreadOperations(pelmarZone, first->token).value(), true);
    auto rest = reader->fetchChanges(pelmarZone, first->token);
    ASSERT_TRUE(rest);
    std::set<std::string> names;
    for (const auto &record : rest->modified)
        names.insert(record.id.name);
    EXPECT_EQ(names, (std::set<std::string>{"connection.y", "connection.z"}));
    EXPECT_TRUE(reader->waitingOperations().empty());
}

TEST_F(JournalTest, ASnapshotReplacesADevicesOldFilesAndReadersOldAndNewAgree)
{
    auto oldToken = b->fetchChanges(pelmarZone, std::nullopt);
    ASSERT_TRUE(oldToken);
    CloudRecord kept = saveOne(*a, payloadRecord("connection.1", "v1"));
    kept = saveOne(*a, payloadRecord("connection.1", "v2", kept.changeTag));
    saveOne(*a, payloadRecord("connection.2", "w"));
    auto midToken = b->fetchChanges(pelmarZone, oldToken->token);
    ASSERT_TRUE(midToken);
    saveOne(*a, payloadRecord("connection.3", "z"));
    ASSERT_TRUE(a->compact(pelmarZone, true));
    std::size_t journalFiles = 0;
    for (const auto &[path, bytes] : transport->files())
        journalFiles += path.find("/log/" + deviceA + "/") != std::string::npos;
    EXPECT_EQ(journalFiles, 1u) << "only the snapshot is left";

    auto fromMid = b->fetchChanges(pelmarZone, midToken->token);
    ASSERT_TRUE(fromMid);
    ASSERT_EQ(fromMid->modified.size(), 1u);
    EXPECT_EQ(fromMid->modified[0].id.name, "connection.3");
    auto fresh = storeOn(transport, deviceC, cache.path);
    EXPECT_EQ(visibleRecords(*fresh),
              (std::map<std::string, std::string>{{"connection.1", "v2"}, {"connection.2", "w"}, {"connection.3", "z"}}));
    // The tag survives the snapshot, so the next save on it lands.
    auto after = a->modify({payloadRecord("connection.1", "v3", kept.changeTag)}, {});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->saved.size(), 1u);
}

TEST_F(JournalTest, ATokenOfAZoneMadeAgainHasExpired)
{
    saveOne(*a, payloadRecord("connection.1", "v1"));
    auto token = b->fetchChanges(pelmarZone, std::nullopt);
    ASSERT_TRUE(token);
    ASSERT_TRUE(a->deleteZone(pelmarZone));
    auto missing = b->fetchChanges(pelmarZone, token->token);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, Code::zoneNotFound);
    ASSERT_TRUE(a->saveZone(pelmarZone));
    auto expired = b->fetchChanges(pelmarZone, token->token);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code, Code::changeTokenExpired);
    EXPECT_TRUE(visibleRecords(*b).empty());
}

// A read from the start of a zone of several pages, after deletions left the store: the next
// pages follow (no record the read brings was concerned by them); a deletion that leaves while the
// read is under way expires its token, as it may concern a record a page brought.
TEST_F(JournalTest, AReadFromTheStartGoesOnPastDeletionsGoneBeforeItNotPastOnesGoneDuringIt)
{
    CloudStoreOptions forgetful;
    forgetful.tombstoneLifetime = std::chrono::hours(0);
    auto writer = storeOn(transport, deviceC, cache.path, forgetful);
    const std::vector<CloudRecordID> made = saveInFiles(*writer, 3, 200);
    const CloudRecord gone = saveOne(*writer, payloadRecord("connection.gone", "g"));
    ASSERT_TRUE(writer->modify({}, {gone.id}));
    ASSERT_TRUE(writer->compact(pelmarZone, true));

    const auto readWhole = [](CloudStore &reader, const std::function<void()> &betweenPages) {
        Result<std::size_t, CloudError> count = std::size_t{0};
        std::optional<CloudChangeToken> token;
        for (bool more = true, first = true; more; first = false) {
            if (!first)
                betweenPages();
            auto page = reader.fetchChanges(pelmarZone, token, 400);
            if (!page)
                return Result<std::size_t, CloudError>(unexpected(page.error()));
            *count += page->modified.size();
            token = page->token;
            more = page->moreComing;
        }
        return count;
    };
    auto joining = storeOn(transport, "dddddddddddddddddddddddddddddddd", cache.path);
    auto whole = readWhole(*joining, [] {});
    ASSERT_TRUE(whole) << errorMessage(whole.error());
    EXPECT_EQ(*whole, made.size());

    auto later = storeOn(transport, "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", cache.path);
    auto cut = readWhole(*later, [&] {
        ASSERT_TRUE(writer->modify({}, {made.front()}));
        ASSERT_TRUE(writer->compact(pelmarZone, true));
    });
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().code, Code::changeTokenExpired);
}

TEST_F(JournalTest, AShareZoneTakesOnlyOperationsSignedByItsPeople)
{
    auto owner = generateEd25519KeyPair();
    auto guest = generateEd25519KeyPair();
    auto stranger = generateEd25519KeyPair();
    ASSERT_TRUE(owner && guest && stranger);
    const CloudZoneID shared{"Condivisa", "_0123456789abcdef0123456789abcdef"};
    CloudShareInfo info{"Server di produzione", owner->publicKey, {{"Bea", guest->publicKey, true}}};
    ASSERT_TRUE(a->saveShareZone(shared, info, owner->privateKey));
    saveOne(*a, payloadRecord("connection.1", "from the owner", {}, shared));

    // Without a key no operation goes into a share zone.
    auto unsigned_ = b->modify({payloadRecord("connection.2", "x", {}, shared)}, {});
    ASSERT_FALSE(unsigned_);
    EXPECT_EQ(unsigned_.error().code, Code::permissionFailure);
    b->setSigningKey(shared, guest->privateKey);
    saveOne(*b, payloadRecord("connection.2", "from the guest", {}, shared));
    auto intruder = storeOn(transport, deviceC, cache.path);
    intruder->setSigningKey(shared, stranger->privateKey);
    saveOne(*intruder, payloadRecord("connection.3", "from a stranger", {}, shared));

    auto reader = storeOn(transport, "dddddddddddddddddddddddddddddddd", cache.path);
    auto zones = reader->zones();
    ASSERT_TRUE(zones);
    ASSERT_EQ(zones->size(), 2u);
    EXPECT_EQ(visibleRecords(*reader, shared), (std::map<std::string, std::string>{
                                                   {"connection.1", "from the owner"}, {"connection.2", "from the guest"}}));
    bool refused = false;
    for (const auto &file : reader->skippedFiles())
        refused = refused || file.path.find(deviceC) != std::string::npos;
    EXPECT_TRUE(refused);
}

// A failure of the store while a zone is read: the error each gives, and that nothing is skipped
// or lost, so the next read gets everything.
TEST_F(JournalTest, EveryReadFaultFailsTheFetchAndTheNextOneGetsEverything)
{
    using Op = MemoryTransport::Operation;
    using TKind = TransportError::Kind;
    struct Fault {
        const char *name;
        Op operation;
        TransportError error;
        const char *pathPart;
        Code expected;
    };
    const Fault faults[] = {
        {"zone description unreachable", Op::read, {TKind::unreachable, "down"}, "zone.json", Code::networkFailure},
        {"journal folder denied", Op::list, {TKind::denied, "401"}, "/log", Code::notAuthenticated},
        {"operation file busy", Op::read, {TKind::busy, "423"}, "/log/", Code::zoneBusy},
        {"operation file unreachable", Op::read, {TKind::unreachable, "reset"}, "/log/", Code::networkFailure},
        {"server error", Op::list, {TKind::failed, "500"}, "/log/", Code::serviceUnavailable},
    };
    int round = 0;
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        saveOne(*a, payloadRecord("connection." + std::to_string(round++), "v"));
        auto reader = storeOn(transport, deviceC, cache.path);
        transport->failNext(fault.operation, fault.error, 1, fault.pathPart);
        auto failed = reader->fetchChanges(pelmarZone, std::nullopt);
        if (fault.expected == Code::zoneBusy) {
            // A file still being written is passed over for now, without an error.
            ASSERT_TRUE(failed);
        } else {
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().code, fault.expected);
        }
        EXPECT_EQ(visibleRecords(*reader).size(), static_cast<std::size_t>(round));
        EXPECT_TRUE(reader->skippedFiles().empty());
    }
}

// A token in a saved engine state is outside input: what each form reads as.
TEST(ChangeTokens, ATokenReadsBackAsWrittenAndAnythingElseIsNoToken)
{
    const CloudChangeToken token{"1:nonce", {{deviceA, 7}, {deviceB, 2}}, {{deviceB, 5}}};
    EXPECT_EQ(CloudChangeToken::decode(token.encode()), token);
    const std::string seen = "\"seen\":{\"" + deviceA + "\":7}";
    const auto earlier = CloudChangeToken::decode("{\"zone\":\"1:nonce\"," + seen + "}");
    ASSERT_TRUE(earlier) << "a token of a version that kept no expired numbers";
    EXPECT_TRUE(earlier->expired.empty());
    for (const std::string &expired : {std::string("[]"), std::string("{\"B\":1}"), "{\"" + deviceB + "\":-1}",
                                       "{\"" + deviceB + "\":1.5}", "{\"" + deviceB + "\":\"5\"}", std::string("5")})
        EXPECT_FALSE(CloudChangeToken::decode("{\"zone\":\"1:nonce\"," + seen + ",\"expired\":" + expired + "}"))
            << expired;
}

TEST(StoreEncoding, Base64IsStrict)
{
    for (const std::string &bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                    std::string("foob"), std::string("\0\xff\x10", 3)})
        EXPECT_EQ(StoreEncoding::fromBase64(StoreEncoding::base64(bytes)), bytes);
    for (const char *bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="})
        EXPECT_EQ(StoreEncoding::fromBase64(bad), std::nullopt) << bad;
}

// A home whose data folder was copied (to another computer, or beside the first) writes as a
// device of its own: two writers under one name would each pass over the other's operations as
// their own. The original keeps its identity; an identity without its mark (written by an
// earlier version) is kept and marked.
TEST(CloudDeviceIdentity, ACopiedDataFolderDrawsAnIdentityOfItsOwn)
{
    TemporaryFolder root;
    const std::filesystem::path home = root.path / "home";
    ASSERT_TRUE(std::filesystem::create_directory(home));
    const auto first = cloudDeviceID(home / "cloud-device-id");
    ASSERT_TRUE(first);
    EXPECT_TRUE(StoreEncoding::isLowerHex(*first, 32));
    EXPECT_EQ(cloudDeviceID(home / "cloud-device-id").value(), *first);

    const std::filesystem::path clone = root.path / "clone";
    std::filesystem::copy(home, clone, std::filesystem::copy_options::recursive);
    const auto cloned = cloudDeviceID(clone / "cloud-device-id");
    ASSERT_TRUE(cloned);
    EXPECT_NE(*cloned, *first);
    EXPECT_EQ(cloudDeviceID(clone / "cloud-device-id").value(), *cloned);
    EXPECT_EQ(cloudDeviceID(home / "cloud-device-id").value(), *first);
    struct stat info {};
    ASSERT_EQ(::stat((clone / "cloud-device-id.home").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::filesystem::path earlier = root.path / "earlier";
    ASSERT_TRUE(std::filesystem::create_directory(earlier));
    const std::string kept(32, 'a');
    ASSERT_TRUE(AppPaths::writeFileAtomically(earlier / "cloud-device-id", kept + "\n", true));
    EXPECT_EQ(cloudDeviceID(earlier / "cloud-device-id").value(), kept);
    EXPECT_TRUE(std::filesystem::exists(earlier / "cloud-device-id.home"));
    EXPECT_EQ(cloudDeviceID(earlier / "cloud-device-id").value(), kept);

    // The folder's device number may differ after a restart (btrfs, NFS, FUSE): a mark of the
    // same computer and inode keeps the identity, in today's form and in the earlier
    // "machine device:inode" one whatever its device.
    const auto markText = AppPaths::readOutsideFile(home / "cloud-device-id.home", 256);
    ASSERT_TRUE(markText);
    std::string mark = markText.value();
    while (!mark.empty() && mark.back() == '\n')
        mark.pop_back();
    const auto space = mark.find(' ');
    ASSERT_NE(space, std::string::npos) << mark;
    for (const std::string &device : {std::string("4242:"), std::string("0:"), std::string()}) {
        SCOPED_TRACE(device);
        const std::string written = mark.substr(0, space + 1) + device + mark.substr(space + 1) + "\n";
        ASSERT_TRUE(AppPaths::writeFileAtomically(home / "cloud-device-id.home", written, true));
        EXPECT_EQ(cloudDeviceID(home / "cloud-device-id").value(), *first);
    }
    // Another inode is another folder, whatever the form.
    ASSERT_TRUE(AppPaths::writeFileAtomically(home / "cloud-device-id.home",
                                              mark.substr(0, space + 1) + "4242:1\n", true));
    EXPECT_NE(cloudDeviceID(home / "cloud-device-id").value(), *first);
}

} // namespace
} // namespace pelmar::test
