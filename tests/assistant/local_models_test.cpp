// The local models' rules and files: the catalogue and its fit checks as tables, the size texts,
// downloads against a stand-in hub (a cut connection resumed with Range, a 404, a wrong size
// retried, a wrong SHA-256 refused, no Q4_K_M file, unsafe paths and ids), and the store's scans,
// earlier folders, deletion and moves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/assistant/assistant_settings.h"
#include "core/assistant/local_model_catalogue.h"
#include "core/assistant/local_model_download.h"
#include "core/assistant/local_model_runner.h"
#include "core/assistant/local_model_store.h"
#include "core/base/json.h"
#include "core/settings/settings_store.h"
#include "tests/assistant/hub_peer.h"
#include "tests/support/tiny_model.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;
using test::HubPeer;

// Checks the model catalogue, the download and the store against fixed expectations. The first
// tests are tables of arguments and results for LocalModel, LocalModelFit and LocalModelDownload.
// The later ones share the LocalModelFiles fixture, which makes an empty root folder, settings and
// a store on it, and a HubPeer that offers one 300000-byte file. A download there goes from the
// peer's listing through a partial folder to the models folder, and store->refresh() then reads
// the disk anew, so a test has to call it again after it changes files.
constexpr std::int64_t GiB = std::int64_t(1) << 30;
const std::int64_t smallBytes = LocalModel::catalogue()[0].bytes;
const std::int64_t largeBytes = LocalModel::catalogue()[1].bytes;
// The memory rule written out a second time, so that a case can stand exactly on its limit: file
// size, 15 per cent cut to a whole byte, and one GiB. A file of 5630652158 bytes gives 5630652158
// + 844597823 + 1073741824 = 7548991805, about 7 GiB.
std::int64_t need(std::int64_t bytes) { return bytes + bytes * 15 / 100 + GiB; }

TEST(LocalModelCatalogue, EntriesAndOrder)
{
    const auto catalogue = LocalModel::catalogue();
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_EQ(catalogue[0].id, "mistralai/Ministral-3-3B-Instruct-2512-GGUF");
    EXPECT_EQ(catalogue[0].name, "Ministral 3 3B");
    EXPECT_EQ(catalogue[1].id, "mistralai/Ministral-3-8B-Instruct-2512-GGUF");
    EXPECT_EQ(catalogue[1].name, "Ministral 3 8B");
    EXPECT_LT(catalogue[0].bytes, catalogue[1].bytes);
    for (const auto &model : catalogue)
        EXPECT_TRUE(LocalModelDownload::isValidModelID(model.id));
}

TEST(LocalModelCatalogue, MemoryRuleAndRecommendation)
{
    // A model may need at most half the memory. Half of 8 GiB is 4 GiB, enough for the small model
    // and too little for the large; half of 16 GiB takes either, and the larger is then
    // recommended. Two bytes less than twice the need leaves the half one byte short.
    const struct {
        const char *name;
        std::int64_t memory;
        bool smallFits;
        bool largeFits;
        std::optional<std::string> recommended;
    } cases[] = {
        {"16 GB", 16 * GiB, true, true, "Ministral 3 8B"},
        {"8 GB", 8 * GiB, true, false, "Ministral 3 3B"},
        {"exactly twice the small need", 2 * need(smallBytes), true, false, "Ministral 3 3B"},
        {"one byte less", 2 * need(smallBytes) - 2, false, false, std::nullopt},
        {"4 GB", 4 * GiB, false, false, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!LocalModelFit::memoryProblem(smallBytes, c.memory), c.smallFits);
        EXPECT_EQ(!LocalModelFit::memoryProblem(largeBytes, c.memory), c.largeFits);
        const auto recommended = LocalModelFit::recommendedModel(c.memory);
        EXPECT_EQ(recommended ? std::optional(recommended->name) : std::nullopt, c.recommended);
    }
    // An 8 GB computer and the 8B model: the text names 7 GB needed of 8 GB.
    EXPECT_EQ(*LocalModelFit::memoryProblem(largeBytes, 8 * GiB),
              "Mentre risponde gli servono circa 7 GB di memoria. Questo computer ne ha 8 GB e Pelmar ne usa al massimo "
              "la metà, per lasciare spazio al sistema e alle altre app: con questo modello il computer rallenterebbe.");
}

TEST(LocalModelCatalogue, FitCheckMemoryFirstThenDisk)
{
    const auto large = LocalModel::catalogue()[1];
    // The disk needs the file's size plus 2147483648 bytes, which is 2 GiB, and exactly that is
    // enough. One byte less is refused although the text shows 7,8 GB twice: the comparison is in
    // bytes and the text rounds. An unknown capacity is no problem. The last case has no disk
    // space at all, yet the memory text is what comes back.
    const struct {
        const char *name;
        std::int64_t memory;
        std::optional<std::int64_t> disk;
        std::optional<std::string> problem;
    } cases[] = {
        {"fits", 16 * GiB, 100 * GiB, std::nullopt},
        {"no capacity told", 16 * GiB, std::nullopt, std::nullopt},
        {"disk exactly enough", 16 * GiB, large.bytes + 2147483648, std::nullopt},
        {"one byte short", 16 * GiB, large.bytes + 2147483647, "Sul disco servono 7,8 GB liberi, ce ne sono 7,8 GB."},
        {"5 GB free", 16 * GiB, 5000000000, "Sul disco servono 7,8 GB liberi, ce ne sono 5,0 GB."},
        {"memory wins", 8 * GiB, 0, LocalModelFit::memoryProblem(large.bytes, 8 * GiB)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LocalModelFit::fitProblem(large, c.memory, c.disk), c.problem);
    }
}

TEST(LocalModelCatalogue, SizeTexts)
{
    // gigabytes() divides by 2^30 and drops a zero decimal; sizeText() divides by 10^9 and keeps
    // it. So 5000000000 bytes, 4,66 times 2^30, show as 4,7 GB in the first and 5,0 GB in the
    // second.
    const struct {
        std::int64_t bytes;
        const char *gigabytes;
        const char *size;
    } cases[] = {
        {7 * GiB, "7 GB", "7,5 GB"},
        {8 * GiB, "8 GB", "8,6 GB"},
        {3 * (GiB / 2), "1,5 GB", "1,6 GB"},
        {5000000000, "4,7 GB", "5,0 GB"},
        {2779150244, "2,6 GB", "2,8 GB"},
        {5630652158, "5,2 GB", "5,6 GB"},
        {1024 * GiB, "1.024 GB", "1.099,5 GB"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(LocalModelFit::gigabytes(c.bytes), c.gigabytes);
        EXPECT_EQ(LocalModelFit::sizeText(c.bytes), c.size);
    }
    // Small models and the first bytes of a download in the unit they are counted in.
    const struct {
        // Below 10^9 bytes a whole number has no decimal, as in 40 MB or 999 MB; from there on it
        // keeps one, as in 1,0 GB.
        std::int64_t bytes;
        const char *size;
    } small[] = {{0, "0 byte"},          {512, "512 byte"},         {40000000, "40 MB"},
                 {97300000, "97,3 MB"}, {999000000, "999 MB"},     {1000000000, "1,0 GB"}};
    for (const auto &c : small)
        EXPECT_EQ(LocalModelFit::sizeText(c.bytes), c.size) << c.bytes;
}

TEST(LocalModelDownloadRules, IDsPathsAndHubAddresses)
{
    for (const char *id : {"mistralai/Ministral-3-3B-Instruct-2512-GGUF", "a/b", "org_1/x.y-z"})
        EXPECT_TRUE(LocalModelDownload::isValidModelID(id)) << id;
    // An id names two folders below the models folder, so it must be two plain parts: dot parts,
    // hidden names, a leading slash, a backslash or an empty part are refused.
    for (const char *id : {"", "a", "a/b/c", "../b", "a/..", "/a/b", "a/.hidden", "a\\b/c", "a b/c", "a/"})
        EXPECT_FALSE(LocalModelDownload::isValidModelID(id)) << id;
    for (const char *path : {"model-Q4_K_M.gguf", "sub/model-Q4_K_M.gguf"})
        EXPECT_TRUE(LocalModelDownload::isSafeRelativePath(path)) << path;
    // A listing's path is joined to a local folder. Subfolders are fine, but a path that is
    // absolute, climbs, or has an empty or dot part is refused.
    for (const char *path : {"", "/etc/x.gguf", "../x.gguf", "a/../../x.gguf", "a\\x.gguf", "a//x.gguf", "./x.gguf"})
        EXPECT_FALSE(LocalModelDownload::isSafeRelativePath(path)) << path;
    // The result is a problem, so false means accepted. Plain http passes for the loopback
    // address, which the fixture's peer needs, and not for the public hub.
    EXPECT_FALSE(LocalModelDownload::hubAddressProblem("https://huggingface.co"));
    EXPECT_FALSE(LocalModelDownload::hubAddressProblem("http://127.0.0.1:8080"));
    EXPECT_TRUE(LocalModelDownload::hubAddressProblem("http://huggingface.co"));
    EXPECT_TRUE(LocalModelDownload::hubAddressProblem("https://user@host/path"));
    // The slash that ends the hub's address is not doubled, a space becomes %20 and the slash
    // inside the file's path stays.
    EXPECT_EQ(LocalModelDownload::fileAddress("https://h.co/", "a/b", "sub/x y.gguf"),
              "https://h.co/a/b/resolve/main/sub/x%20y.gguf");
}

TEST(LocalModelDownloadRules, WantedFileIsTheOneQ4KMFile)
{
    const std::string sha(64, 'a');
    // The checksum travels in the lfs part, so an entry made with lfs false has a size but nothing
    // to check its bytes against.
    const auto entry = [&](const std::string &path, std::int64_t size = 10, bool lfs = true) {
        Json item{{"type", "file"}, {"path", path}, {"size", size}};
        if (lfs)
            item["lfs"] = {{"oid", sha}, {"size", size}};
        return item;
    };
    // Exactly one Q4_K_M file must be there. None, two or a folder of that name count as no
    // weights; a path that leaves the folder, a missing checksum or a listing that is no array
    // makes the answer invalid.
    const struct {
        const char *name;
        Json listing;
        std::optional<DownloadError::Kind> error;
    } cases[] = {
        {"one", Json::array({entry("README.md"), entry("m-Q4_K_M.gguf"), entry("m-Q8_0.gguf")}), std::nullopt},
        {"none", Json::array({entry("m-Q8_0.gguf"), entry("m.safetensors")}), DownloadError::Kind::noWeights},
        {"two", Json::array({entry("a-Q4_K_M.gguf"), entry("b-Q4_K_M.gguf")}), DownloadError::Kind::noWeights},
        {"folder of that name", Json::array({Json{{"type", "directory"}, {"path", "x-Q4_K_M.gguf"}, {"size", 0}}}),
         DownloadError::Kind::noWeights},
        {"dot dot", Json::array({entry("../../evil-Q4_K_M.gguf")}), DownloadError::Kind::invalid},
        {"absolute", Json::array({entry("/tmp/evil-Q4_K_M.gguf")}), DownloadError::Kind::invalid},
        {"backslash", Json::array({entry("..\\evil-Q4_K_M.gguf")}), DownloadError::Kind::invalid},
        {"no checksum", Json::array({entry("m-Q4_K_M.gguf", 10, false)}), DownloadError::Kind::invalid},
        {"not a list", Json::object(), DownloadError::Kind::invalid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto file = LocalModelDownload::wantedFile(c.listing.dump());
        if (!c.error) {
            ASSERT_TRUE(file);
            EXPECT_EQ(*file, (HubFile{"m-Q4_K_M.gguf", 10, sha}));
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().kind, *c.error);
        }
    }
    EXPECT_EQ(errorMessage(DownloadError::noWeights()), "Il modello non è più disponibile su Hugging Face.");
    EXPECT_EQ(errorMessage(DownloadError::status(404)), "Hugging Face ha risposto con il codice 404.");
}

// gtest makes a new object for each test, so peer starts with an empty log. Where a test calls
// SetUp() itself, the root, settings and store are made again, while the peer's log, status and
// cuts and the progress list stay as they were.
class LocalModelFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folder.
        root = fs::temp_directory_path() / ("pelmar-models-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        settings = std::make_unique<SettingsStore>(root / "settings.json");
        // Both base folders lie under root, so TearDown() clears away what is made below them.
        store = std::make_unique<LocalModelStore>(*settings, root / "support", root / "home");
        model = LocalModel::catalogue()[0];
        // The pattern repeats after 251 bytes, a length that does not divide 100000, so bytes
        // joined at the wrong place after a cut differ: offset 100000 holds 20, where a restart
        // from the beginning would bring 0.
        weights = std::string(300000, '\0');
        for (std::size_t i = 0; i < weights.size(); ++i)
            weights[i] = static_cast<char>((i * 7919) % 251);
        peer.setFile("/" + model.id + "/resolve/main/" + fileName, weights);
        peer.setListing(200, HubPeer::listingFor(fileName, weights));
    }
    void TearDown() override { fs::remove_all(root); }

    LocalModelDownload::Request request()
    {
        LocalModelDownload::Request r;
        r.hub = peer.address();
        r.model = model;
        r.models = store->modelsFolder();
        // Retries follow at once, so cases that use up their attempts do not slow the suite.
        r.retryPause = std::chrono::milliseconds(0);
        r.progress = [this](std::int64_t received, std::int64_t total) {
            progress.emplace_back(received, total);
        };
        return r;
    }
    std::string read(const fs::path &file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    const std::string fileName = "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf";
    fs::path root;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<LocalModelStore> store;
    LocalModel model;
    std::string weights;
    HubPeer peer;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

TEST_F(LocalModelFiles, DownloadResumesACutTransferWithRangeAndInstallsWithItsManifest)
{
    // The first reply promises 300000 bytes and stops at 100000. The second request asks for
    // bytes=100000- and gets a 206 with the other 200000, so the file is right only if the two
    // parts are joined at that offset.
    peer.cutNextFiles({100000});
    auto installed = LocalModelDownload::run(request());
    ASSERT_TRUE(installed) << errorMessage(installed.error());
    EXPECT_EQ(*installed, store->modelsFolder() / model.id);
    EXPECT_EQ(read(*installed / fileName), weights);
    EXPECT_FALSE(fs::exists(*installed / (fileName + ".arriving")));
    EXPECT_EQ(peer.fileRanges(), (std::vector<std::string>{"", "bytes=100000-"}));
    auto manifest = parseOutsideJSON(read(*installed / "pelmar-model.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(*manifest, (Json{{"id", model.id}, {"name", model.name}, {"bytes", weights.size()}}));
    EXPECT_FALSE(fs::exists(store->modelsFolder() / ".partial")) << "empty partial folders go";
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t(weights.size()), std::int64_t(weights.size())));

    // A folder with a manifest is listed under the manifest's id, here the catalogue's, and not
    // under its path.
    const auto list = store->refresh();
    ASSERT_TRUE(list.installed.contains(model.id));
    EXPECT_EQ(list.installed.at(model.id).source, InstalledModel::Source::pelmar);
    EXPECT_EQ(list.installed.at(model.id).file, *installed / fileName);
    EXPECT_TRUE(list.partials.empty());
}

TEST_F(LocalModelFiles, DownloadFailuresKeepNothingUnchecked)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        DownloadError::Kind kind;
        std::size_t fileRequests;
    };
    const std::string sha = HubPeer::sha256(weights);
    // A listing that cannot be used stops the run before a file request, hence 0; a failing file
    // is asked for four times in all, hence 4. The wrong size case lists 300005 bytes with the
    // checksum of the real 300000, so the length alone is at fault.
    const Case cases[] = {
        {"listing 404", [&] { peer.setListing(404, "{}"); }, DownloadError::Kind::status, 0},
        {"no Q4_K_M file", [&] { peer.setListing(200, HubPeer::listingFor("model-Q8_0.gguf", weights)); },
         DownloadError::Kind::noWeights, 0},
        {"path with ..", [&] { peer.setListing(200, HubPeer::listingFor("../../x-Q4_K_M.gguf", weights)); },
         DownloadError::Kind::invalid, 0},
        {"wrong sha256", [&] { peer.setListing(200, HubPeer::listingFor(fileName, weights, std::string(64, 'b'))); },
         DownloadError::Kind::checksum, 4},
        {"wrong size, retried", [&] { peer.setListing(200, HubPeer::listingFor(fileName, weights + "extra", sha)); },
         DownloadError::Kind::incomplete, 4},
        {"file 404", [&] { peer.setFileStatus(404); }, DownloadError::Kind::status, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Runs after SetUp(), which puts the correct listing back and would undo the case's
        // change.
        c.arrange();
        // The peer's log grows over the cases, so the requests of this one are a difference.
        const auto before = peer.fileRanges().size();
        auto installed = LocalModelDownload::run(request());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind, c.kind) << errorMessage(installed.error());
        EXPECT_EQ(peer.fileRanges().size() - before, c.fileRequests);
        peer.setFileStatus(0);
        EXPECT_FALSE(fs::exists(store->modelsFolder() / model.id)) << "nothing installed";
        EXPECT_FALSE(fs::exists(LocalModelDownload::partialFolder(store->modelsFolder(), model.id) / fileName))
            << "no file under its real name";
        EXPECT_FALSE(fs::exists(root / "x-Q4_K_M.gguf"));
        // The partial folder stays, so the model shows as interrupted.
        EXPECT_TRUE(store->refresh().partials.contains(model.id));
    }
    EXPECT_EQ(errorMessage(DownloadError::incomplete(fileName)),
              "Il file «" + fileName + "» è arrivato incompleto: Riprendi lo scarica di nuovo.");
}

TEST_F(LocalModelFiles, CompletePartialFileIsNotFetchedAgainAndCancelStops)
{
    // Already complete and checked in the partial folder: nothing is fetched.
    const auto partial = LocalModelDownload::partialFolder(store->modelsFolder(), model.id);
    fs::create_directories(partial);
    std::ofstream(partial / fileName, std::ios::binary) << weights;
    ASSERT_TRUE(LocalModelDownload::run(request()));
    // The listing request is not in this log, so empty means that no file was asked for.
    EXPECT_TRUE(peer.fileRanges().empty());

    // A cancel ends the download as cancelled.
    SetUp();
    std::atomic<bool> cancel{false};
    auto r = request();
    r.cancel = &cancel;
    r.progress = [&](std::int64_t received, std::int64_t) {
        if (received > 0)
            cancel = true;
    };
    // The cut keeps the file from being complete after one reply, so the cancel set at the first
    // bytes has to be noticed before the download could succeed.
    peer.cutNextFiles({50000});
    auto stopped = LocalModelDownload::run(r);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, DownloadError::Kind::cancelled);
}

TEST_F(LocalModelFiles, ExistingFolderIsReplacedOnlyWhenItIsTheSameDownload)
{
    const auto final = store->modelsFolder() / model.id;
    fs::create_directories(final);
    // No manifest lies beside this file, so the folder is not a download: run() must fail and
    // leave it as it was.
    std::ofstream(final / "mine.txt") << "the user's";
    auto refused = LocalModelDownload::run(request());
    ASSERT_FALSE(refused);
    EXPECT_NE(errorMessage(refused.error()).find("c'è già una cartella"), std::string::npos);
    EXPECT_TRUE(fs::exists(final / "mine.txt"));

    fs::remove_all(final);
    ASSERT_TRUE(LocalModelDownload::run(request()));
    SetUp();
    ASSERT_TRUE(LocalModelDownload::run(request())) << "an earlier download of the model is replaced";
}

TEST_F(LocalModelFiles, StoreScansDownloadsOwnModelsDepthAndHiddenFolders)
{
    const auto models = store->modelsFolder();
    // Returns nothing because ASSERT_TRUE leaves by a bare return; a failure there ends this call,
    // not the test.
    const auto tiny = [](const fs::path &file) {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(test::writeTinyModel(file));
    };
    tiny(models / "a/b/c/three.gguf");          // three levels down: found
    tiny(models / "a/b/c/d/four/four.gguf");    // four levels down: not
    tiny(models / ".hidden/x.gguf");            // hidden: never entered
    tiny(models / "own/mmproj-only/mmproj-f16.gguf");
    tiny(store->lmStudioFolder() / "pub/studio/studio.gguf");
    // A download: the manifest wins over the file's own name.
    tiny(models / "org/name/weights.gguf");
    std::ofstream(models / "org/name/pelmar-model.json") << R"({"id":"org/name","name":"Vecchio","bytes":123})";
    // A damaged own model is found and judged unsupported.
    fs::create_directories(models / "broken");
    std::ofstream(models / "broken/b.gguf") << "not gguf";

    const auto list = store->refresh();
    std::set<std::string> ids;
    for (const auto &[id, found] : list.installed)
        ids.insert(id);
    // Four of the seven model folders made above are listed. Own models go by their folder's path,
    // the download by its manifest's id; the one with just an mmproj file yields no model.
    EXPECT_EQ(ids, (std::set<std::string>{(models / "a/b/c").string(), "org/name", (models / "broken").string(),
                                          (store->lmStudioFolder() / "pub/studio").string()}));
    EXPECT_EQ(list.installed.at("org/name").bytes, 123);
    EXPECT_EQ(list.installed.at((store->lmStudioFolder() / "pub/studio").string()).source,
              InstalledModel::Source::lmStudio);
    EXPECT_TRUE(list.unsupported.contains((models / "broken").string()));
    EXPECT_EQ(list.unsupported.size(), 1u);
    // The download's id is not in the catalogue, and it is the one entry of outdated(); the other
    // three, the broken one included, are others().
    ASSERT_EQ(list.outdated().size(), 1u);
    EXPECT_EQ(list.outdated()[0].name, "Vecchio");
    EXPECT_EQ(list.others().size(), 3u);
    for (const auto &usable : list.usable(16 * GiB))
        EXPECT_FALSE(list.unsupported.contains(usable.id));

    // Deleting: only downloads go.
    store->deleteDownloaded((models / "a/b/c").string(), list);
    EXPECT_TRUE(fs::exists(models / "a/b/c/three.gguf"));
    store->deleteDownloaded("org/name", list);
    EXPECT_FALSE(fs::exists(models / "org"));
}

// Links that lead back up (a loop) or to a folder already read list each model once, at its own
// path, whatever root leads to it.
TEST_F(LocalModelFiles, FolderLinksAndLoopsListEachModelOnce)
{
    const auto models = store->modelsFolder();
    fs::create_directories(models / "own");
    ASSERT_TRUE(test::writeTinyModel(models / "own/m.gguf"));
    fs::create_directories(models / "deep/er");
    fs::create_symlink(models, models / "deep/er/loop");
    fs::create_symlink(models / "own", models / "alias");
    fs::create_directories(store->lmStudioFolder().parent_path());
    // The LM Studio folder is itself a link to own, so a second root leads to files the first has
    // too.
    fs::create_symlink(models / "own", store->lmStudioFolder());

    const auto list = store->refresh();
    std::vector<std::string> ids;
    for (const auto &[id, found] : list.installed)
        ids.push_back(id);
    EXPECT_EQ(ids, std::vector<std::string>{(models / "own").string()});
    EXPECT_EQ(list.others().size(), 1u);
    EXPECT_TRUE(list.elsewhere.empty());
    std::vector<InstalledModel> scanned;
    // Called directly on one root, scan() must itself cope with the loop and the alias.
    LocalModelStore::scan(models, 0, InstalledModel::Source::own, scanned);
    EXPECT_EQ(scanned.size(), 1u);
}

TEST_F(LocalModelFiles, EarlierFoldersAndMoves)
{
    const auto first = store->modelsFolder();
    fs::create_directories(first / "own");
    ASSERT_TRUE(test::writeTinyModel(first / "own/own.gguf"));
    const auto chosen = root / "chosen";
    store->setModelsFolder(chosen);
    EXPECT_EQ(store->modelsFolder(), chosen);
    EXPECT_EQ(store->previousFolders(), std::vector<fs::path>{first}) << "the default folder is scanned, not stored";

    // The model left in the default folder is found through the earlier folders and reported as
    // elsewhere, the state move() starts from.
    auto list = store->refresh();
    ASSERT_EQ(list.elsewhere.size(), 1u);
    const auto moved = store->move(list.elsewhere[0]);
    ASSERT_TRUE(moved) << errorMessage(moved.error());
    EXPECT_EQ(*moved, chosen / "own");
    EXPECT_TRUE(fs::exists(chosen / "own/own.gguf"));
    list = store->refresh();
    EXPECT_TRUE(list.elsewhere.empty());
    EXPECT_TRUE(list.installed.contains((chosen / "own").string()));

    // A name already in the models folder is refused and nothing moves.
    fs::create_directories(first / "own");
    ASSERT_TRUE(test::writeTinyModel(first / "own/own.gguf"));
    list = store->refresh();
    ASSERT_EQ(list.elsewhere.size(), 1u);
    auto refused = store->move(list.elsewhere[0]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(errorMessage(refused.error()), "Nella cartella dei modelli c'è già una cartella «own».");
    EXPECT_TRUE(fs::exists(first / "own/own.gguf"));

    // An earlier folder without models is forgotten; the default folder again clears the key.
    const auto other = root / "other";
    store->setModelsFolder(other);
    // Just chosen is stored: the default folder is an earlier one as well, but it is not kept in
    // the settings.
    EXPECT_EQ(settings->value(LocalModelStore::previousFoldersKey), Json::array({chosen.string()}));
    fs::remove_all(chosen);
    (void)store->refresh();
    // refresh() is what prunes the list, so the key is read after it and holds an empty array.
    EXPECT_EQ(settings->value(LocalModelStore::previousFoldersKey), Json::array());
    store->setModelsFolder(first);
    EXPECT_FALSE(settings->isStored(LocalModelStore::modelsFolderKey));
}

TEST_F(LocalModelFiles, LocalEngineReadinessAndChatFromTheChosenModel)
{
    // Declared first so that it outlives the engine, the assistant and the chat, which are
    // destroyed before it.
    LocalModelRunner runner;
    // The same two base folders as the fixture's store, so a model put in store->modelsFolder() is
    // found by the assistant.
    LocalEngine engine{runner, root / "support", root / "home"};
    AssistantSettings assistant(*settings, &engine);
    assistant.setEngine(AssistantEngineKind::local);
    // No choice at all and a chosen model that is not on disk give two different texts.
    EXPECT_EQ(assistant.problem(), std::string(chooseLocalModelText));
    assistant.setLocalModel("org/missing");
    EXPECT_EQ(assistant.problem(), std::string(localModelGoneText));

    const auto folder = store->modelsFolder() / "tiny";
    fs::create_directories(folder);
    ASSERT_TRUE(test::writeTinyModel(folder / "tiny.gguf"));
    assistant.setLocalModel(folder.string());
    EXPECT_EQ(assistant.problem(), std::nullopt);
    EXPECT_EQ(assistant.engineName(), "tiny");
    auto chat = assistant.makeChat("Sei un assistente.");
    std::atomic<bool> cancel{false};
    std::string last;
    ASSERT_TRUE(chat->streamResponse("ciao", [&](const std::string &answer) { last = answer; }, cancel));
    EXPECT_EQ(runner.loadedID(), folder.string());

    // Adopting a finished download and following a removed one.
    assistant.setLocalModel(std::nullopt);
    // The choice is empty here, so the new model takes it; no such model has to be on disk for
    // that.
    assistant.modelInstalled("org/new");
    EXPECT_EQ(assistant.localModel(), "org/new");
    // The removed model was the chosen one, so the choice passes to the one offered in the list.
    assistant.modelRemoved("org/new", {"org/other"});
    EXPECT_EQ(assistant.localModel(), "org/other");
}

} // namespace
} // namespace pelmar
