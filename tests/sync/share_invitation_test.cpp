// The invitation link: what it carries survives the trip, and every malformed or hostile link is
// refused with its reason before anything acts on it.
#include <gtest/gtest.h>

#include "sync/shares/share_invitation.h"
#include "sync/store/store_encoding.h"

namespace pelmar::test {
namespace {

// Builds invitation links and parses them back, then feeds the parser links that each break a
// rule. The first test compares whole invitations, for a WebDAV location and for a folder. The
// second starts from a valid set of fields and expects a particular reason for each broken link,
// which also fixes the order of some checks. The owner key here is 32 bytes long, the size of an
// Ed25519 public key.
const std::string ownerKey(32, '\x07');
// The form the parser accepts is "share-" and a UUID in capitals; the same UUID in small letters
// is among the refused cases.
const std::string zone = "share-0F5C3E0A-1B2C-4D5E-8F90-A1B2C3D4E5F6";

// The values are chosen to need escaping: the title holds spaces, an ampersand and a letter
// outside ASCII, and the location already holds "%20", which must come back as it is and not as a
// space.
ShareInvitation sample()
{
    return {{ShareLocation::Kind::webdav, "https://cloud.example.org/dav/Pelmar%20Condivisi/", "anna"},
            zone, ownerKey, "Produzione & più"};
}

TEST(ShareInvitation, BuildsAndParsesEveryField)
{
    // The folder invitation has an empty user, since a folder link that names one is refused
    // below.
    for (const ShareInvitation &invitation :
         {sample(), ShareInvitation{{ShareLocation::Kind::folder, "/home/anna/Condivisi/Pelmar", ""}, zone, ownerKey, "db"}}) {
        const std::string link = invitation.link();
        EXPECT_TRUE(link.starts_with("pelmar://share/accept?"));
        // An unescaped space would cut the link short where it is pasted into text.
        EXPECT_EQ(link.find(' '), std::string::npos);
        auto parsed = ShareInvitation::parse(link);
        ASSERT_TRUE(parsed) << errorMessage(parsed.error());
        EXPECT_EQ(*parsed, invitation);
    }
}

TEST(ShareInvitation, RefusesMalformedAndHostileLinks)
{
    // This key's base64 has no "+" or "/", so it can stand in a query without escaping.
    const std::string key = StoreEncoding::base64(ownerKey);
    // The valid fields without the version, so that a case can put in its own, leave it out or
    // repeat it.
    const std::string good = "kind=folder&location=%2Fsrv%2Fshare&zone=" + zone + "&key=" + key + "&title=db";
    // Where a link breaks two rules, the expected reason shows which check comes first. The last
    // case repeats the title but is refused for its length, so the length comes before the fields.
    // The "%4" case names a user for a folder, yet the broken escape is reported. Paths, titles
    // and zones are judged after decoding: "%2Fsrv%2F..%2Fetc" is refused for its "..", "a%0Db"
    // for its control character and "%FF%FE" because it is not UTF-8.
    const struct {
        std::string link;
        std::string reason;
    } cases[] = {
        {"pelmar://share/open?v=1&" + good, "Non è un collegamento pelmar://share/accept."},
        {"https://evil.example/?v=1&" + good, "Non è un collegamento pelmar://share/accept."},
        {"pelmar://share/accept?v=2&" + good, "La versione dell'invito non è supportata."},
        {"pelmar://share/accept?" + good, "Manca il campo \"v\"."},
        {"pelmar://share/accept?v=1&v=1&" + good, "Il campo \"v\" è ripetuto."},
        {"pelmar://share/accept?v=1&" + good + "&run=rm", "Il collegamento contiene un campo sconosciuto."},
        {"pelmar://share/accept?v=1&" + good + "&novalue", "Un campo del collegamento non ha valore."},
        {"pelmar://share/accept?v=1&" + good + "&user=%4", "Il campo \"user\" non è codificato correttamente."},
        {"pelmar://share/accept?v=1&kind=ftp&location=x&zone=" + zone + "&key=" + key + "&title=db",
         "Il tipo di posizione non è \"folder\" né \"webdav\"."},
        {"pelmar://share/accept?v=1&kind=folder&location=relative%2Fpath&zone=" + zone + "&key=" + key + "&title=db",
         "La cartella della condivisione deve essere un percorso assoluto."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv%2F..%2Fetc&zone=" + zone + "&key=" + key + "&title=db",
         "La cartella della condivisione non può contenere \"..\"."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv%0A&zone=" + zone + "&key=" + key + "&title=db",
         "L'indirizzo della condivisione contiene caratteri non ammessi."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv&user=anna&zone=" + zone + "&key=" + key + "&title=db",
         "Una cartella condivisa non ha un utente."},
        {"pelmar://share/accept?v=1&kind=webdav&location=file%3A%2F%2F%2Fetc&zone=" + zone + "&key=" + key + "&title=db",
         "L'indirizzo WebDAV della condivisione deve iniziare con http:// o https://."},
        {"pelmar://share/accept?v=1&kind=webdav&location=https%3A%2F%2Fu%3Ap%40h%2F&zone=" + zone + "&key=" + key +
             "&title=db",
         "L'indirizzo WebDAV della condivisione non può contenere utente, domanda o frammento."},
        {"pelmar://share/accept?v=1&kind=webdav&location=https%3A%2F%2F%2F&zone=" + zone + "&key=" + key + "&title=db",
         "L'indirizzo WebDAV della condivisione non ha un server."},
        {"pelmar://share/accept?v=1&kind=webdav&location=https%3A%2F%2Fh%2F&user=-oProxy&zone=" + zone + "&key=" + key +
             "&title=db",
         "Il campo «utente WebDAV» inizia con «-»."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv&zone=share-..%2F..%2Fetc&key=" + key + "&title=db",
         "Il nome della zona di condivisione non è valido."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv&zone=share-0f5c3e0a-1b2c-4d5e-8f90-a1b2c3d4e5f6&key=" +
             key + "&title=db",
         "Il nome della zona di condivisione non è valido."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv&zone=" + zone + "&key=" +
             StoreEncoding::base64(std::string(16, 'k')) + "&title=db",
         "La chiave del proprietario non è una chiave Ed25519."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv&zone=" + zone + "&key=not-base64&title=db",
         "La chiave del proprietario non è una chiave Ed25519."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv&zone=" + zone + "&key=" + key + "&title=a%0Db",
         "Il titolo della condivisione non è valido."},
        {"pelmar://share/accept?v=1&kind=folder&location=%2Fsrv&zone=" + zone + "&key=" + key + "&title=%FF%FE",
         "Il titolo della condivisione non è valido."},
        {"pelmar://share/accept?v=1&" + good + "&title=" + std::string(9000, 'a'), "Il collegamento è troppo lungo."},
    };
    for (const auto &[link, reason] : cases) {
        auto parsed = ShareInvitation::parse(link);
        // Stops at the first link that is accepted, because the error read below exists only on a
        // refusal; the message shows which link it was.
        ASSERT_FALSE(parsed) << link;
        // The description is the same for all the refusals; the failure reason alone tells them
        // apart.
        EXPECT_EQ(parsed.error().text().description, "L'invito alla condivisione non è valido.");
        EXPECT_EQ(parsed.error().text().failureReason, reason) << link;
    }
}

} // namespace
} // namespace pelmar::test
