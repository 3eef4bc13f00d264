// The sealed share file: what it seals comes back whole with the passphrase, and nothing of it
// without; a changed byte anywhere, a wrong passphrase or a header asking for unbounded work is
// refused with its Italian text; the file on disk carries no password in the clear.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/paths/app_paths.h"
#include "sync/shares/sealed_share_file.h"
#include "sync/store/store_encoding.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::test {
namespace {

// Seals a share file that holds one connection and its password, then opens it under changed
// conditions. This function builds the same content at each call, with a fixed id, so results can
// be compared by value. The first test follows the file through disk and back, the second edits
// the sealed JSON one field at a time and compares the refusal text, and the last checks the rules
// for choosing a passphrase. The refusals fall into three texts: wrong passphrase or altered
// content, damaged header, and newer version.
ShareFile fileWithPassword()
{
    ConnectionProfile profile;
    profile.id = *Uuid::parse("0F5C3E0A-1B2C-4D5E-8F90-A1B2C3D4E5F6");
    profile.name = "Ordini";
    profile.host = "db.interno";
    profile.username = "anna";
    profile.savesPassword = true;
    return ShareFile::make({profile}, {}, {{profile.id, "segreto-di-anna"}});
}

// Shared by the tests below. It is well over the minimum of 8 characters, so in the rules test
// only a mismatch can make it fail.
const std::string passphrase = "cavallo batteria graffetta";

TEST(SealedShareFile, RoundTripKeepsEverythingAndShowsNothing)
{
    TemporaryFolder folder;
    const ShareFile original = fileWithPassword();
    const auto path = folder.path / "ordini.pelmar";
    ASSERT_TRUE(SealedShareFile::write(original, passphrase, path));

    const std::string bytes = *AppPaths::readOutsideFile(path);
    EXPECT_TRUE(SealedShareFile::isSealed(bytes));
    // The password and the host are both looked for in the raw bytes, so the connection's own
    // fields must be hidden as well as the secret.
    EXPECT_EQ(bytes.find("segreto-di-anna"), std::string::npos);
    EXPECT_EQ(bytes.find("db.interno"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions; 0600 is read and
    // write for the owner and nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Not a plain share file: an older reader refuses it instead of importing nothing.
    EXPECT_FALSE(ShareFile::decode(bytes));

    auto opened = SealedShareFile::open(bytes, passphrase);
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    EXPECT_EQ(*opened, original);
    // A fresh salt and nonce each time: the same file never seals to the same bytes.
    EXPECT_NE(*SealedShareFile::seal(original, passphrase), *SealedShareFile::seal(original, passphrase));
    // The reverse of the check above: the plain encoding of the same content must not be taken for
    // a sealed file.
    EXPECT_FALSE(SealedShareFile::isSealed(fileWithPassword().encoded()));
}

TEST(SealedShareFile, WrongPassphraseOrChangedBytesAreRefused)
{
    const std::string sealed = *SealedShareFile::seal(fileWithPassword(), passphrase);
    // A file that opens gives the word "opened", which matches none of the expected texts, so an
    // unwanted success shows up as a plain mismatch.
    const auto reason = [](const Result<ShareFile, Error> &opened) {
        return opened ? std::string("opened") : opened.error().message.failureReason;
    };
    const std::string wrong = "La frase segreta è sbagliata, o il file è stato modificato.";
    const std::string damaged = "Il file sigillato è danneggiato o non è di Pelmar.";
    // Differs from the real passphrase in the last letter alone.
    EXPECT_EQ(reason(SealedShareFile::open(sealed, "cavallo batteria graffetto")), wrong);
    // Opening gives an empty passphrase the same answer as any wrong one; the minimum length is a
    // rule for choosing, checked by passphraseProblem.
    EXPECT_EQ(reason(SealedShareFile::open(sealed, "")), wrong);

    Json document = *parseOutsideJSON(sealed);
    // Edits a copy, so the cases do not add up and each one differs from the valid document by its
    // own change.
    const auto changed = [&](auto edit) {
        Json copy = document;
        edit(copy);
        return SealedShareFile::open(prettyJSON(copy), passphrase);
    };
    // Flips the lowest bit of the first decoded byte and encodes again. The text stays valid
    // base64 of the same length, so the refusal must come from the content and not from the
    // decoding.
    const auto flipFirst = [](const std::string &base64) {
        std::string bytes = *StoreEncoding::fromBase64(base64);
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        return StoreEncoding::base64(bytes);
    };
    // A header that could be genuine but does not match the content gives the wrong-passphrase
    // text; one that cannot be accepted at all gives the damaged text. So a cost of 16384, which
    // is 2^14 and within the bound, is "wrong", while 2^24 is beyond the bound and 30000 lies
    // between 2^14 and 2^15, and both are "damaged". Cutting the ciphertext to 16 base64
    // characters still decodes, to 12 bytes, and is "wrong".
    const struct {
        const char *name;
        std::function<void(Json &)> edit;
        std::string reason;
    } cases[] = {
        {"ciphertext", [&](Json &d) { d["sealed"] = flipFirst(d["sealed"].get<std::string>()); }, wrong},
        {"salt", [&](Json &d) { d["kdf"]["salt"] = flipFirst(d["kdf"]["salt"].get<std::string>()); }, wrong},
        {"nonce", [&](Json &d) { d["cipher"]["nonce"] = flipFirst(d["cipher"]["nonce"].get<std::string>()); }, wrong},
        {"cost lowered", [](Json &d) { d["kdf"]["N"] = 16384; }, wrong},
        {"cost beyond the bound", [](Json &d) { d["kdf"]["N"] = std::uint64_t{1} << 24; }, damaged},
        {"cost not a power of two", [](Json &d) { d["kdf"]["N"] = 30000; }, damaged},
        {"other cipher", [](Json &d) { d["cipher"]["name"] = "none"; }, damaged},
        {"cut short", [](Json &d) { d["sealed"] = d["sealed"].get<std::string>().substr(0, 16); }, wrong},
        {"no ciphertext", [](Json &d) { d.erase("sealed"); }, damaged},
        {"name of the wrong type", [](Json &d) { d["kdf"]["name"] = 7; }, damaged},
    };
    for (const auto &[name, edit, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(reason(changed(edit)), expected);
    }
    // A newer version has its own text, so the user is not told that a good file is damaged.
    EXPECT_EQ(reason(changed([](Json &d) { d["version"] = 2; })), "Il file è di una versione di Pelmar più recente.");
}

TEST(SealedShareFile, PassphraseRules)
{
    // Both entries are the same five characters, so the length alone is at fault.
    EXPECT_EQ(SealedShareFile::passphraseProblem("corta", "corta"), "La frase segreta deve avere almeno 8 caratteri.");
    EXPECT_EQ(SealedShareFile::passphraseProblem(passphrase, "altro testo qui"), "Le due frasi segrete non coincidono.");
    EXPECT_EQ(SealedShareFile::passphraseProblem(passphrase, passphrase), std::nullopt);
}

} // namespace
} // namespace pelmar::test
