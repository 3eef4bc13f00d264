// The required-update gate: the status document's reading and the decision as tables, the release
// notes' lines, and the gate against a real HTTPS server with the test CA: only a signed document
// from the feed's host gates, and once gated the state stays.
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <openssl/evp.h>

#include "app/shell/required_update_view.h"
#include "app/kit/update_gate.h"
#include "app/kit/updater.h"
#include "core/settings/settings_store.h"
#include "core/update/update_status.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmar;
using namespace pelmar::app;

std::string base64(const unsigned char *bytes, std::size_t size)
{
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra byte. For a 32-byte key that is 4 * 11 + 1 = 45; the call
    // returns 44 and the string is cut to that.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), bytes, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A fresh Ed25519 key: the public half in base64, and a signer of texts.
struct SigningKey {
    // Must start as null: EVP_PKEY_keygen allocates a new key only then. The struct owns it and
    // the destructor frees it.
    EVP_PKEY *key = nullptr;
    SigningKey()
    {
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(key); }
    std::string publicKey() const
    {
        unsigned char raw[32];
        // Passed in as the buffer's capacity and set by the call to the bytes written, which for
        // Ed25519 is the full 32.
        std::size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &size);
        return base64(raw, size);
    }
    std::string sign(const std::string &message) const
    {
        unsigned char signature[64];
        std::size_t size = sizeof signature;
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        // The digest is null because Ed25519 does its own hashing. OpenSSL offers it only through
        // the one-shot EVP_DigestSign, so the whole message is passed in a single call.
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char *>(message.data()),
                       message.size());
        EVP_MD_CTX_free(context);
        return base64(signature, size);
    }
};

// Builds a status document around `minimum`, which goes in unquoted, so "205" becomes a JSON
// number. `extra` lands right after it and has to begin with a comma. Two releases share build 200
// so that the order of equal builds can be tested.
const char *document(const char *minimum, const char *extra = "")
{
    // The returned pointer refers to this static string and holds only until the next call, so
    // callers parse it at once or copy it into a std::string.
    static std::string text;
    text = std::string("{\"latest\": {\"version\": \"2.1\", \"build\": 210, \"critical\": true, \"notes\": \"# "
                       "Correzioni\\n- dati\"},") +
           " \"minimumBuild\": " + minimum + extra + ", \"releases\": [" +
           "{\"version\": \"2.0\", \"build\": 200, \"critical\": false, \"notes\": \"x\"}," +
           "{\"version\": \"2.1\", \"build\": 210, \"critical\": true, \"notes\": \"y\"}," +
           "{\"version\": \"2.0.1\", \"build\": 200, \"critical\": false, \"notes\": \"z\"}]}";
    return text.c_str();
}

TEST(UpdateStatus, DocumentsAndTheDecision)
{
    // `releases` is the one field these rows show to be required; the others may be absent or
    // null. Types are strict: a build written as "5" is refused, not converted, and a release
    // without notes fails the whole document.
    const struct {
        std::string body;
        bool parses;
    } documents[] = {
        {R"({"releases": []})", true},
        {R"({"latest": null, "minimumBuild": null, "download": null, "releases": []})", true},
        {R"({"minimumBuild": 5})", false},
        {R"({"minimumBuild": "5", "releases": []})", false},
        {R"({"releases": [{"version": "1", "build": 1, "critical": false}]})", false},
        {R"({"releases": [{"version": "1", "build": "1", "critical": false, "notes": ""}]})", false},
        {R"({"latest": {"version": 1, "build": 1, "critical": false, "notes": ""}, "releases": []})", false},
        {"not json", false},
    };
    for (const auto &d : documents)
        EXPECT_EQ(parseUpdateStatus(d.body).hasValue(), d.parses) << d.body;

    const auto status = *parseUpdateStatus(document("205"));
    // The minimum itself is still accepted: with 205, build 204 must update while 205 and 206 need
    // not.
    const struct {
        std::int64_t build;
        bool required;
    } builds[] = {{204, true}, {205, false}, {206, false}};
    for (const auto &b : builds)
        EXPECT_EQ(requiredUpdate(status, b.build, "pelmar.app").has_value(), b.required) << b.build;
    // Build 100 is older than all three releases, so all are listed, newest first: the document's
    // 200, 210, 200 becomes 210, 200, 200.
    const auto required = *requiredUpdate(status, 100, "pelmar.app");
    ASSERT_EQ(required.releases.size(), 3u);
    EXPECT_EQ(required.releases[0].build, 210);
    EXPECT_EQ(required.releases[1].version, "2.0"); // equal builds keep the document's order
    EXPECT_EQ(required.releases[2].version, "2.0.1");
    EXPECT_EQ(required.latestVersion, "2.1");

    // The download address only as https on the feed's host.
    const struct {
        const char *download;
        std::optional<std::string> kept;
    } downloads[] = {
        {R"(, "download": "https://pelmar.app/scarica")", "https://pelmar.app/scarica"},
        {R"(, "download": "http://pelmar.app/scarica")", std::nullopt},
        {R"(, "download": "https://altrove.example/pelmar")", std::nullopt},
        {R"(, "download": "https://pelmar.app@altrove.example/")", std::nullopt},
    };
    // Build 1 is below 205, so an update is required in each row and the optional can be
    // dereferenced: a refused address removes the download, not the requirement. In the last row
    // the text before '@' is user information, so the real host is altrove.example.
    for (const auto &d : downloads)
        EXPECT_EQ(requiredUpdate(*parseUpdateStatus(document("205", d.download)), 1, "pelmar.app")->download, d.kept)
            << d.download;
    // No latest release named: nothing is required.
    EXPECT_FALSE(requiredUpdate(*parseUpdateStatus(R"({"minimumBuild": 9, "releases": []})"), 1, "pelmar.app"));

    // The feed's last path segment is replaced by "status", the host stays. The scheme must be
    // https in lower case; otherwise there is no address at all.
    EXPECT_EQ(statusURL("https://pelmar.app/updates/feed.xml"), "https://pelmar.app/updates/status");
    EXPECT_FALSE(statusURL("http://pelmar.app/updates/feed.xml"));
    EXPECT_FALSE(statusURL("HTTPS://pelmar.app/updates/feed.xml"));
    EXPECT_EQ(statusRequestURL("https://pelmar.app/updates/status", 120, "it"),
              "https://pelmar.app/updates/status?build=120&lang=it");
}

// The notes' headings are rich text for their red mark: a version from the feed reads as written.
TEST(RequiredUpdateScreen, AReleasesVersionIsShownAsWritten)
{
    RequiredUpdate required;
    required.latestVersion = "2.1 <b>beta</b> & co";
    required.latestBuild = 210;
    required.minimumBuild = 210;
    // The same marked-up version stands in the release and in latestVersion, so both the heading
    // and the sentence that asks for the update are checked. The `true` is what adds CRITICA to
    // the heading.
    required.releases = {{"2.1 <b>beta</b> & co", 210, true, "- nuovo"}};
    RequiredUpdateView view(required, [] {});
    // Each label's text as drawn: a label that guesses reads markup as rich text.
    QStringList shown;
    for (QLabel *label : view.findChildren<QLabel *>()) {
        // Repeats QLabel's own choice of format. A rich label is reduced to the text it draws: an
        // escaped tag comes back as <b>, while an unescaped one would vanish and leave only
        // "beta", failing the comparisons below.
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
        QTextDocument document;
        document.setHtml(label->text());
        shown << (rich ? document.toPlainText() : label->text());
    }
    EXPECT_TRUE(shown.contains("Versione 2.1 <b>beta</b> & co (210) CRITICA")) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains("Questa versione contiene un problema importante, corretto in un aggiornamento. Per "
                               "continuare a usare l'app installa Pelmar 2.1 <b>beta</b> & co (210)."))
        << shown.join(" | ").toStdString();
}

TEST(UpdateStatus, ReleaseNotesLines)
{
    using K = ReleaseNoteLine::Kind;
    // Blank lines disappear and outer white space is trimmed, including the U+2028 before "testo
    // libero". A list marker takes just one following space with it, so "*  secondo" keeps one,
    // and a lone "#" is a heading with empty text.
    const auto lines =
        releaseNoteLines(QStringLiteral("## Novità \r\n- primo\n*  secondo\n\n   \u2028testo libero\t\n#"));
    const std::vector<ReleaseNoteLine> expected = {
        {K::heading, "Novità"}, {K::item, "primo"}, {K::item, " secondo"}, {K::text, "testo libero"}, {K::heading, ""}};
    EXPECT_EQ(lines, expected);
}

// The status files served over HTTPS by the test peer, with the test CA's server certificate.
struct GateFixture : ::testing::Test {
    QTemporaryDir folder;
    QProcess server;
    int port = 0;
    SigningKey key;
    void SetUp() override
    {
        PELMAR_REQUIRE_ENV("STATE");
        PELMAR_REQUIRE_ENV("TLS_CA");
        // Created up front because an ofstream does not create missing directories, and serve()
        // writes into this one.
        fs::create_directories(fs::path(folder.path().toStdString()) / "updates");
        const std::string tls = test::env("STATE") + "/tls/";
        server.start("python3",
                     {QString::fromStdString(test::sourceDir() + "/tests/peers/https_files.py"), folder.path(),
                      QString::fromStdString(tls + "server.crt"), QString::fromStdString(tls + "server.key")});
        ASSERT_TRUE(server.waitForReadyRead(10000)) << server.readAllStandardError().toStdString();
        // The peer prints its port as the first line of its output. toInt() gives 0 for text that
        // is not a number, which the next assertion catches.
        port = server.readLine().trimmed().toInt();
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp. Waiting after the kill
        // makes sure the process has ended before the QProcess and the served folder are
        // destroyed.
        server.kill();
        server.waitForFinished();
    }
    // Replaces the served document and its signature. The body is written byte for byte, since the
    // signature covers exactly those bytes. Without the removal of status.code, the row after the
    // 500 case would run with the earlier code still in place.
    void serve(const std::string &body, const std::string &signature, int code = 200)
    {
        const fs::path updates = fs::path(folder.path().toStdString()) / "updates";
        std::ofstream(updates / "status") << body;
        std::ofstream(updates / "status.sig") << signature << "\n";
        if (code != 200)
            std::ofstream(updates / "status.code") << code;
        else
            fs::remove(updates / "status.code");
    }
    // Builds a new gate for each call, so a requirement found by one check cannot carry over into
    // the next. The default build 100 lies below the 205 used by the tests.
    std::optional<RequiredUpdate> check(std::int64_t build = 100)
    {
        UpdateGate::Config config;
        config.feedURL = "https://127.0.0.1:" + std::to_string(port) + "/updates/feed";
        config.publicKey = key.publicKey();
        config.build = build;
        config.caFile = test::env("TLS_CA");
        UpdateGate gate(config);
        gate.start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !gate.isChecking(); }, 20000));
        return gate.required();
    }
};

TEST_F(GateFixture, OnlyASignedDocumentFromTheFeedsHostGates)
{
    const std::string body = document("205", R"(, "download": "https://127.0.0.1/scarica")");
    // The accepted case comes first: it proves that server, certificate and key work together, so
    // the refusals below cannot come from a broken setup.
    serve(body, key.sign(body));
    const auto required = check();
    ASSERT_TRUE(required);
    EXPECT_EQ(required->minimumBuild, 205);
    EXPECT_EQ(check(205), std::nullopt);

    // Each row spoils one thing. The trailing space in "tampered" leaves valid JSON, so only the
    // signature can refuse it; "wrong types" is correctly signed, so only the parser can.
    const struct {
        const char *what;
        std::string body;
        std::string signature;
        int code;
    } refused[] = {
        {"tampered", body + " ", key.sign(body), 200},
        {"signed by another key", body, SigningKey().sign(body), 200},
        {"no signature", body, "", 200},
        {"server error", body, key.sign(body), 500},
        {"wrong types", R"({"minimumBuild": "205", "releases": []})",
         key.sign(R"({"minimumBuild": "205", "releases": []})"), 200},
    };
    for (const auto &r : refused) {
        serve(r.body, r.signature, r.code);
        EXPECT_EQ(check(), std::nullopt) << r.what;
    }
}

TEST(UpdateGate, WithoutAKeyOrAnHTTPSFeedNothingIsAsked)
{
    int asked = 0;
    // Takes the place of the network and counts the calls; the count must still be zero at the
    // end.
    const auto fetch = [&asked](const HTTPSRequest &) -> Result<HTTPSResponse, Error> {
        ++asked;
        return HTTPSResponse{200, "{}"};
    };
    // Each row breaks a single condition: an empty key, a plain http feed, a build of 0. One of
    // them is enough to keep start() from beginning a check.
    for (const auto &[feed, key, build] :
         std::vector<std::tuple<std::string, std::string, std::int64_t>>{{"https://pelmar.app/feed", "", 10},
                                                                         {"http://pelmar.app/feed", "a2V5", 10},
                                                                         {"https://pelmar.app/feed", "a2V5", 0}}) {
        UpdateGate gate({feed, key, build, "it", std::nullopt}, fetch);
        gate.start();
        EXPECT_FALSE(gate.isChecking()) << "no check was started, so none can ask later";
        EXPECT_FALSE(gate.required());
    }
    EXPECT_EQ(asked, 0);
}

} // namespace

namespace {

TEST_F(GateFixture, TheUpdaterOffersOnlyASignedNewerRelease)
{
    const fs::path updates = fs::path(folder.path().toStdString()) / "updates";
    // Writes feed and signature as a pair; both have to be in place before check() runs.
    const auto serveFeed = [&](const std::string &body, const std::string &signature) {
        std::ofstream(updates / "feed") << body;
        std::ofstream(updates / "feed.sig") << signature << "\n";
    };
    QTemporaryDir home;
    SettingsStore settings(home.path().toStdString() + "/settings.json");
    UpdateGate::Config config;
    config.feedURL = "https://127.0.0.1:" + std::to_string(port) + "/updates/feed";
    config.publicKey = key.publicKey();
    config.build = 100;
    config.caFile = test::env("TLS_CA");
    Updater updater(config, settings);
    ASSERT_TRUE(updater.isAvailable());
    // Unlike the fixture's check(), this one reuses a single updater, so the steps below also show
    // how one result replaces the one before.
    const auto check = [&] {
        updater.check(true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !updater.isChecking(); }, 20000));
    };

    const std::string newer =
        R"({"version": "0.3", "build": 120, "notes": "Novità", "download": "https://127.0.0.1/scarica"})";
    serveFeed(newer, key.sign(newer));
    check();
    ASSERT_TRUE(updater.available());
    EXPECT_EQ(updater.available()->version, "0.3");
    EXPECT_FALSE(updater.available()->download); // another port is another host: not offered
    EXPECT_TRUE(updater.problem().isEmpty());
    // Announced once per version.
    EXPECT_TRUE(updater.announcement(*updater.available()));
    EXPECT_FALSE(updater.announcement(*updater.available()));

    // The same build as the running one is not newer, and the offer left by the previous check has
    // to be withdrawn.
    const std::string same = R"({"version": "0.1", "build": 100})";
    serveFeed(same, key.sign(same));
    check();
    EXPECT_FALSE(updater.available());

    // The signature comes from the right key but belongs to the other text, so the feed is
    // refused. Here the refusal shows up as a problem, and lastCheck() still holds a value
    // afterwards.
    serveFeed(newer, key.sign(same));
    check();
    EXPECT_FALSE(updater.problem().isEmpty());
    ASSERT_TRUE(updater.lastCheck());

    // Only the key differs from the configuration that was available above, so the empty key alone
    // makes the updater unavailable.
    UpdateGate::Config unsigned_ = config;
    unsigned_.publicKey.clear();
    EXPECT_FALSE(Updater(unsigned_, settings).isAvailable());
}

} // namespace
