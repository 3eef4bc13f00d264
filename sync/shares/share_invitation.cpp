/*
 * Turns a share's location, zone, key and title into an invitation link and reads such a link
 * back, stopping at the first check that does not pass. parse() collects the fields in a map, then
 * moves them into the result through ShareLocation::problem(), sharedIDOfZone() and the key and
 * title checks. Zone names are made and recognised by a pair of inverse functions, so both
 * directions share one spelling. No call changes shared state, and refusals come back as Italian
 * text.
 */
#include "sync/shares/share_invitation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "core/base/percent_encoding.h"
#include "core/base/unicode.h"
#include "core/safety/outside_value.h"
#include "sync/store/store_encoding.h"

namespace pelmar {

namespace {

// Sizes count bytes, and the address limit applies after decoding: 2048 bytes that all need a
// percent escape take 3 × 2048 = 6144 characters, which still fits a link of 8192.
constexpr std::size_t linkLimit = 8 * 1024;
constexpr std::size_t addressLimit = 2048;
constexpr std::size_t userLimit = 256;

bool isCleanText(std::string_view text)
{
    return isValidUTF8(text) && !OutsideValue::hasControlOrLineBreak(text);
}

std::optional<std::string> folderProblem(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return "La cartella della condivisione deve essere un percorso assoluto.";
    // Compares whole steps, so "/a/..b" passes and "/a/../b" does not: its steps are "a" (1 to 2),
    // then ".." (3 to 5). Without the min, the last step would end at npos, end + 1 would wrap to
    // 0 and the walk would start over.
    std::size_t start = 1;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..")
            return "La cartella della condivisione non può contenere \"..\".";
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> webDavProblem(std::string_view url)
{
    std::string_view rest;
    if (url.starts_with("https://"))
        rest = url.substr(8);
    else if (url.starts_with("http://"))
        rest = url.substr(7);
    else
        return "L'indirizzo WebDAV della condivisione deve iniziare con http:// o https://.";
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty())
        return "L'indirizzo WebDAV della condivisione non ha un server.";
    if (url.find_first_of("@?# \\") != std::string_view::npos)
        return "L'indirizzo WebDAV della condivisione non può contenere utente, domanda o frammento.";
    return std::nullopt;
}

} // namespace

// Checks size, then characters, then the rules of the kind. An empty address has no check of its
// own: a folder fails for want of the leading "/", a collection for want of the scheme.
std::optional<std::string> ShareLocation::problem() const
{
    if (address.size() > addressLimit || user.size() > userLimit)
        return std::string("L'indirizzo della condivisione è troppo lungo.");
    if (!isCleanText(address) || !isCleanText(user))
        return std::string("L'indirizzo della condivisione contiene caratteri non ammessi.");
    if (kind == Kind::folder) {
        if (!user.empty())
            return std::string("Una cartella condivisa non ha un utente.");
        return folderProblem(address);
    }
    if (auto problem = webDavProblem(address))
        return problem;
    if (!user.empty())
        return OutsideValue::argumentProblem(user, "utente WebDAV");
    return std::nullopt;
}

std::string shareZoneName(const Uuid &id)
{
    return "share-" + id.text();
}

std::optional<Uuid> sharedIDOfZone(std::string_view zoneName)
{
    if (!zoneName.starts_with("share-"))
        return std::nullopt;
    const std::string_view text = zoneName.substr(6);
    auto id = Uuid::parse(text);
    // Only the canonical spelling: one zone has one name.
    if (!id || id->text() != text)
        return std::nullopt;
    return id;
}

// Writes without checking, so the values must already satisfy what parse() demands, or the
// receiver refuses the link. Encoding keeps a "&" inside a title from starting another field.
std::string ShareInvitation::link() const
{
    std::string out(shareLinkPrefix);
    out += "v=1";
    out += "&kind=";
    out += location.kind == ShareLocation::Kind::folder ? "folder" : "webdav";
    out += "&location=" + percentEncoded(location.address);
    if (!location.user.empty())
        out += "&user=" + percentEncoded(location.user);
    out += "&zone=" + percentEncoded(zoneName);
    out += "&key=" + percentEncoded(StoreEncoding::base64(ownerPublicKey));
    out += "&title=" + percentEncoded(title);
    return out;
}

Result<ShareInvitation, Error> ShareInvitation::parse(std::string_view link)
{
    const auto refuse = [](std::string reason) {
        return unexpected(Error("L'invito alla condivisione non è valido.", std::move(reason)));
    };
    if (link.size() > linkLimit)
        return refuse("Il collegamento è troppo lungo.");
    if (!link.starts_with(shareLinkPrefix))
        return refuse("Non è un collegamento pelmar://share/accept.");

    std::map<std::string, std::string> fields;
    std::string_view query = link.substr(shareLinkPrefix.size());
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        // The step over "&" is capped for the last pair: with "v=1" left, pair.size() + 1 is 4 but
        // only 3 characters remain.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            return refuse("Un campo del collegamento non ha valore.");
        const std::string key(pair.substr(0, equals));
        auto value = percentDecoded(pair.substr(equals + 1));
        if (!value)
            return refuse("Il campo \"" + key + "\" non è codificato correttamente.");
        static const std::array<std::string_view, 7> known = {"v", "kind", "location", "user", "zone", "key", "title"};
        if (std::find(known.begin(), known.end(), key) == known.end())
            return refuse("Il collegamento contiene un campo sconosciuto.");
        if (!fields.emplace(key, std::move(*value)).second)
            return refuse("Il campo \"" + key + "\" è ripetuto.");
    }
    // Must run before the lookups with operator[] below, which would add an absent field as empty
    // text. "user" is not listed because absent and empty both mean no authentication.
    for (const char *required : {"v", "kind", "location", "zone", "key", "title"})
        if (!fields.count(required))
            return refuse(std::string("Manca il campo \"") + required + "\".");
    if (fields["v"] != "1")
        return refuse("La versione dell'invito non è supportata.");

    ShareInvitation invitation;
    if (fields["kind"] == "folder")
        invitation.location.kind = ShareLocation::Kind::folder;
    else if (fields["kind"] == "webdav")
        invitation.location.kind = ShareLocation::Kind::webdav;
    else
        return refuse("Il tipo di posizione non è \"folder\" né \"webdav\".");
    invitation.location.address = fields["location"];
    invitation.location.user = fields["user"];
    if (auto problem = invitation.location.problem())
        return refuse(*problem);

    invitation.zoneName = fields["zone"];
    if (!sharedIDOfZone(invitation.zoneName))
        return refuse("Il nome della zona di condivisione non è valido.");

    auto key = StoreEncoding::fromBase64(fields["key"]);
    if (!key || key->size() != 32)
        return refuse("La chiave del proprietario non è una chiave Ed25519.");
    invitation.ownerPublicKey = std::move(*key);

    invitation.title = fields["title"];
    // The limit counts bytes, so an "è" takes two of the 256. An empty title passes, since only
    // the field itself is required.
    if (invitation.title.size() > shareTitleLimit || !isCleanText(invitation.title))
        return refuse("Il titolo della condivisione non è valido.");
    return invitation;
}

// Kind and user must match exactly; only the address is brought to one form first. The comparison
// works on text alone, so a symbolic link counts as a different folder from its target.
bool ShareLocation::isSamePlace(const ShareLocation &other) const
{
    const auto canonical = [](const ShareLocation &location) {
        if (location.kind == Kind::webdav)
            return location.address.ends_with('/') ? location.address : location.address + "/";
        std::string path = std::filesystem::path(location.address).lexically_normal().string();
        // Normalisation turns "/a/./b/" into "/a/b/" and keeps the final "/", which this loop
        // takes off. The size test keeps the root "/" from becoming empty.
        while (path.size() > 1 && path.ends_with('/'))
            path.pop_back();
        return path;
    };
    return kind == other.kind && user == other.user && canonical(*this) == canonical(other);
}

} // namespace pelmar
