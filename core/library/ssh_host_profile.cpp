// SSHHostProfile and SSHFileAccess: JSON forms and titles; SSHKeyReference.
#include "core/library/ssh_host_profile.h"

#include "core/base/hash.h"
#include "core/library/connection_profile.h"
#include "core/library/record_edits.h"
#include "core/paths/path_text.h"

namespace pelmar {

// Turns SSH servers and their file logins into JSON and back, names them for display and merges an
// editor's changes onto the stored record. Merging works on the output of toJson and decodes it
// with fromJson, so a field has to be in both to survive an edit as well as a save. A server's
// logins are matched by id and each is merged by itself. A login is put to use through
// forFileAccess, which returns a copy of the server carrying it. The last part tells a key file's
// path from a public key line.
SSHFileAccess SSHFileAccess::withEditsOnto(const SSHFileAccess &opened, const SSHFileAccess &edited,
                                           const SSHFileAccess &current, bool *overlapped)
{
    return recordWithEditsOnto(opened, edited, current, overlapped);
}

SSHHostProfile SSHHostProfile::withEditsOnto(const SSHHostProfile &opened, const SSHHostProfile &edited,
                                             const SSHHostProfile &current, bool *overlapped)
{
    if (overlapped)
        *overlapped = false;
    // Nothing changed elsewhere, so the edited record stands whole and there is no overlap to
    // tell; the flag was already cleared above for this return.
    if (current == opened)
        return edited;
    EditsOutcome outcome;
    // The login list is one JSON value, and merged as such a change to one login would overwrite
    // what others did to the rest. It is therefore kept apart and merged by id below.
    auto decoded =
        fromJson(jsonWithEditsOnto(opened.toJson(), edited.toJson(), current.toJson(), outcome, {"fileAccesses"}));
    SSHHostProfile merged = decoded ? std::move(decoded).value() : current;
    const auto find = [](const std::vector<SSHFileAccess> &list, const Uuid &id) -> const SSHFileAccess * {
        for (const SSHFileAccess &access : list)
            if (access.id == id)
                return &access;
        return nullptr;
    };
    // The logins as stored now, in their order, each with this editor's changes; then the ones
    // added here.
    std::vector<SSHFileAccess> accesses;
    // Example: opened with A and B, edited to A and C, stored now as B and D. This loop drops B,
    // removed here, and keeps D, added elsewhere; the next one leaves an unchanged A deleted and
    // appends C, so the result is D, C.
    for (const SSHFileAccess &there : current.fileAccesses) {
        const SSHFileAccess *was = find(opened.fileAccesses, there.id);
        const SSHFileAccess *is = find(edited.fileAccesses, there.id);
        if (was && !is) {
            // Removed here; one changed elsewhere meanwhile goes too, and that is told.
            if (*was != there)
                outcome.overlapped = true;
            continue;
        }
        if (was && is) {
            bool both = false;
            accesses.push_back(SSHFileAccess::withEditsOnto(*was, *is, there, &both));
            // Each login's merge sets `both` afresh, so it is added to the outcome and an earlier
            // overlap is not lost.
            outcome.overlapped = outcome.overlapped || both;
        } else if (!was && is) {
            // Added both here and elsewhere under one id: this editor's copy.
            if (*is != there)
                outcome.overlapped = true;
            accesses.push_back(*is);
        } else {
            accesses.push_back(there);
        }
    }
    for (const SSHFileAccess &is : edited.fileAccesses) {
        if (find(current.fileAccesses, is.id))
            continue;
        const SSHFileAccess *was = find(opened.fileAccesses, is.id);
        // Removed elsewhere: it comes back only when this editor changed it (or added it).
        if (was && *was == is)
            continue;
        // Changed here but removed elsewhere: the edit wins, and the user is told because the
        // other side's removal is undone.
        if (was)
            outcome.overlapped = true;
        accesses.push_back(is);
    }
    merged.fileAccesses = std::move(accesses);
    if (overlapped)
        *overlapped = outcome.overlapped;
    return merged;
}

// The reader is asked once, after the last field, whether all went well; until then `access` may
// be incomplete. Id, name and username must be present, while the other two may be missing.
Result<SSHFileAccess, JsonError> SSHFileAccess::fromJson(const Json &object, JsonDateForm dates)
{
    JsonReader reader(object, dates);
    SSHFileAccess access;
    access.id = reader.required<Uuid>("id");
    access.name = reader.required<std::string>("name");
    access.username = reader.required<std::string>("username");
    access.identityFile = reader.optional<std::string>("identityFile");
    access.remoteFolder = reader.optional<std::string>("remoteFolder");
    if (!reader.ok())
        return unexpected(*reader.error());
    return access;
}

Json SSHFileAccess::toJson() const
{
    JsonWriter writer;
    writer.set("id", id);
    writer.set("name", name);
    writer.set("username", username);
    writer.setOptional("identityFile", identityFile);
    writer.setOptional("remoteFolder", remoteFolder);
    return writer.take();
}

// An identity file without a username is dropped, in keeping with forFileAccess, which uses the
// server's own login when the username is blank. A remote folder of spaces alone becomes absent.
SSHFileAccess SSHFileAccess::trimmed() const
{
    SSHFileAccess access = *this;
    access.name = trimmingSpacesAndTabs(access.name);
    access.username = trimmingSpacesAndTabs(access.username);
    if (access.username.empty())
        access.identityFile.reset();
    if (access.remoteFolder) {
        access.remoteFolder = trimmingSpacesAndTabs(*access.remoteFolder);
        if (access.remoteFolder->empty())
            access.remoteFolder.reset();
    }
    return access;
}

std::string SSHFileAccess::displayName() const
{
    if (!trimmingSpacesAndTabs(name).empty())
        return name;
    if (!username.empty())
        return username;
    if (remoteFolder) {
        // The last non-empty component; the folder itself when it has none ("/" stays "/").
        const std::string &folder = *remoteFolder;
        // "/var/www/" has 9 characters; dropping the final slash gives end 8, the slash before it
        // is at 4, and 3 characters from 5 give "www".
        std::size_t end = folder.size();
        while (end > 0 && folder[end - 1] == '/')
            --end;
        if (end == 0)
            return folder;
        const std::size_t slash = folder.rfind('/', end - 1);
        return slash == std::string::npos ? folder.substr(0, end) : folder.substr(slash + 1, end - slash - 1);
    }
    return "Account SSH";
}

// Only the id is required; the other fields fall back to a default or stay unset, so a sparse
// record still loads. An absent savesPassword reads as true.
Result<SSHHostProfile, JsonError> SSHHostProfile::fromJson(const Json &object, JsonDateForm dates)
{
    JsonReader reader(object, dates);
    SSHHostProfile host;
    host.id = reader.required<Uuid>("id");
    host.name = reader.value<std::string>("name", "");
    host.configAlias = reader.optional<std::string>("configAlias");
    host.hostname = reader.value<std::string>("hostname", "");
    host.port = reader.optional<std::int64_t>("port");
    host.username = reader.value<std::string>("username", "");
    host.identityFile = reader.optional<std::string>("identityFile");
    host.jumpHost = reader.optional<std::string>("jumpHost");
    host.environment = storedConnectionEnvironment(reader.optional<std::string>("environment"));
    host.groupID = reader.optional<Uuid>("groupID");
    host.isFavorite = reader.value<bool>("isFavorite", false);
    host.isMonitored = reader.value<bool>("isMonitored", false);
    host.savesPassword = reader.value<bool>("savesPassword", true);
    host.notes = reader.value<std::string>("notes", "");
    // A record without a date takes the time of this reading, so the value can differ from one
    // reading to the next.
    host.createdAt = reader.value<Timestamp>("createdAt", Timestamp::now().wholeSeconds());
    host.fileAccesses = reader.array<SSHFileAccess>("fileAccesses", SSHFileAccess::fromJson);
    if (!reader.ok())
        return unexpected(*reader.error());
    return host;
}

// fileLogin is not written, so a copy made by forFileAccess loses its login on the way through
// JSON.
Json SSHHostProfile::toJson(JsonDateForm dates) const
{
    JsonWriter writer(dates);
    writer.set("id", id);
    writer.set("name", name);
    writer.setOptional("configAlias", configAlias);
    writer.set("hostname", hostname);
    writer.setOptional("port", port);
    writer.set("username", username);
    writer.setOptional("identityFile", identityFile);
    writer.setOptional("jumpHost", jumpHost);
    writer.set("environment", std::string(rawValue(environment)));
    writer.setOptional("groupID", groupID);
    writer.set("isFavorite", isFavorite);
    writer.set("isMonitored", isMonitored);
    writer.set("savesPassword", savesPassword);
    writer.set("notes", notes);
    writer.set("createdAt", createdAt);
    Json accesses = Json::array();
    for (const SSHFileAccess &access : fileAccesses)
        accesses.push_back(access.toJson());
    writer.set("fileAccesses", std::move(accesses));
    return writer.take();
}

// A name of spaces and tabs alone counts as none; otherwise it is returned untrimmed.
std::string SSHHostProfile::displayName() const
{
    if (!trimmingSpacesAndTabs(name).empty())
        return name;
    if (configAlias && !configAlias->empty())
        return *configAlias;
    return hostname;
}

// An alias hides user, host and port. Without one, user "deploy" on "db1" with port 2222 gives
// "deploy@db1:2222", and port 22 or no port gives "deploy@db1".
std::string SSHHostProfile::subtitle() const
{
    if (configAlias && !configAlias->empty())
        return *configAlias + " (da ~/.ssh/config)";
    std::string text;
    if (!username.empty())
        text += username + "@";
    text += hostname;
    if (port && *port != 22)
        text += ":" + std::to_string(*port);
    return text;
}

std::optional<SSHFileAccess> SSHHostProfile::fileAccess(const std::optional<Uuid> &accessID) const
{
    if (!accessID)
        return std::nullopt;
    for (const SSHFileAccess &access : fileAccesses)
        if (access.id == *accessID)
            return access;
    return std::nullopt;
}

// The copy takes the login's id, so whatever is looked up by id is the login's and no longer the
// server's. Host name, port and jump host stay the server's, and so do its username and identity
// file: the login's own travel in fileLogin.
SSHHostProfile SSHHostProfile::forFileAccess(const std::optional<SSHFileAccess> &access) const
{
    if (!access || trimmingSpacesAndTabs(access->username).empty())
        return *this;
    SSHHostProfile copy = *this;
    copy.id = access->id;
    copy.fileLogin = access;
    copy.name = displayName() + " — " + access->displayName();
    return copy;
}

// Clears what concerns only the sender's own arrangement of the library; id, notes and logins stay
// in the copy.
SSHHostProfile SSHHostProfile::forSharing() const
{
    SSHHostProfile copy = *this;
    copy.groupID.reset();
    copy.isFavorite = false;
    copy.isMonitored = false;
    return copy;
}

namespace SSHKeyReference {

// Needs a space and a first word that starts like a key type. "ssh-ed25519 AAAA laptop" passes;
// "~/.ssh/id_ed25519" has no space, and "/keys/my key" has one but starts with a slash.
bool isPublicKeyLine(std::string_view text)
{
    if (text.find(' ') == std::string_view::npos)
        return false;
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return false;
    const std::string_view rest = text.substr(start);
    const std::string_view word = rest.substr(0, rest.find(' '));
    return word.starts_with("ssh-") || word.starts_with("ecdsa-") || word.starts_with("sk-");
}

std::string displayName(std::string_view text)
{
    if (!isPublicKeyLine(text))
        return abbreviatingWithTilde(text);
    // At most three pieces, empty pieces dropped; the third keeps its inner spaces.
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos < text.size() && pieces.size() < 2) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        if (pos >= text.size())
            break;
        const std::size_t end = std::min(text.find(' ', pos), text.size());
        pieces.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    if (pos < text.size())
        pieces.push_back(text.substr(pos));
    // The third piece is the key's comment: "ssh-ed25519 AAAA work laptop" shows "work laptop",
    // and without a comment the key type is shown. front() always exists, since isPublicKeyLine
    // found a word.
    const std::string_view shown = pieces.size() == 3 ? pieces[2] : pieces.front();
    return std::string(shown) + " · agente";
}

} // namespace SSHKeyReference

} // namespace pelmar

std::size_t std::hash<pelmar::SSHFileAccess>::operator()(const pelmar::SSHFileAccess &a) const noexcept
{
    return pelmar::hashOf(a.id, a.name, a.username, a.identityFile, a.remoteFolder);
}

// Equal records must hash alike, so a field added here has to take part in the equality comparison
// too.
std::size_t std::hash<pelmar::SSHHostProfile>::operator()(const pelmar::SSHHostProfile &h) const noexcept
{
    return pelmar::hashOf(h.id, h.name, h.configAlias, h.hostname, h.port, h.username, h.identityFile, h.jumpHost,
                          h.environment, h.groupID, h.isFavorite, h.isMonitored, h.savesPassword, h.notes, h.createdAt,
                          h.fileAccesses, h.fileLogin);
}
