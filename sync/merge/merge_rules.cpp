// The merge's address keys, matcher, difference rows and sameness rules.
#include "sync/merge/merge_rules.h"

#include <set>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/process/process_output.h"

namespace pelmar::MergeRules {

namespace {

// Stands in for an absent or blank value in a rendered row. An absent text and a blank one
// therefore come out equal, and differingRows reports no difference between them.
const std::string dash = "—";

struct Row {
    std::string label;
    std::string local;
    std::string remote;
};

// Keeps, in the given order, the rows whose two rendered texts differ. Equality is judged on the
// text the user reads and not on the fields behind it, so values that render alike are no
// difference. The rows come in by value, which lets their strings be moved out instead of copied.
std::vector<SyncMerge::Difference> differingRows(std::vector<Row> rows)
{
    std::vector<SyncMerge::Difference> out;
    for (Row &row : rows)
        if (row.local != row.remote)
            out.push_back({std::move(row.label), std::move(row.local), std::move(row.remote)});
    return out;
}

// Compares keys by display name, not by the stored text, so two sides whose keys share a display
// name yield no row.
std::string keyText(const std::optional<std::string> &identityFile)
{
    if (!identityFile)
        return dash;
    return textOrDash(SSHKeyReference::displayName(*identityFile));
}

std::string portText(const std::optional<std::int64_t> &port)
{
    return port ? std::to_string(*port) : dash;
}

// The access id is resolved through the host that belongs to the same side. A missing host, an
// access that is not found and a blank name all end as the dash.
std::string siteFileText(const ConnectionProfile &connection, const SSHHostProfile *host)
{
    if (!host)
        return dash;
    const std::optional<SSHFileAccess> access = host->fileAccess(connection.fileAccessID);
    return access ? textOrDash(access->displayName()) : dash;
}

// Reads the text as a number and writes the number back, so two spellings of one number give one
// key. Text that does not read as a number counts as database 0.
std::string redisDatabase(std::string_view database)
{
    const std::optional<std::int64_t> number = readDecimalInteger(trimmed(database));
    return number ? std::to_string(*number) : "0";
}

} // namespace

std::string trimmed(std::string_view text)
{
    return trimUnicodeWhitespace(text);
}

// Both computers must fold a name in the same way, or equal names would not match. Plain ASCII
// takes a short path that gives the same result without building an ICU string.
std::string foldedName(std::string_view text)
{
    const std::string trimmedText = trimmed(text);
    if (isAscii(trimmedText))
        return asciiLowercased(trimmedText);
    std::string out;
    // The root locale keeps the result independent of the computer's language; under Turkish
    // rules, for example, "I" would become a dotless i.
    icu::UnicodeString::fromUTF8(trimmedText).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// An alias that is not blank outranks the hostname and port, which then play no part in the key.
// Otherwise a missing port counts as 22: "Server.Lan" without a port and "server.lan" with port 22
// both give "server.lan:22". The login stays out of the key because matchItems weighs it
// separately.
std::string hostAddress(const SSHHostProfile &host)
{
    if (host.configAlias) {
        const std::string alias = trimmed(*host.configAlias);
        if (!alias.empty())
            return "alias:" + foldedName(alias);
    }
    return foldedName(host.hostname) + ":" + std::to_string(host.port.value_or(22));
}

std::string connectionAddress(const ConnectionProfile &connection, const std::optional<Uuid> &hostID)
{
    // MariaDB and MySQL speak one protocol: a server saved as either is the same server.
    const std::string engine =
        connection.engine == DatabaseEngine::mariadb ? "mysql" : std::string(rawValue(connection.engine));
    std::string address;
    if (connection.engine == DatabaseEngine::sqlite) {
        // Paths are trimmed but keep their case, since case can tell two paths apart; host names
        // are folded.
        address = "file:" + trimmed(connection.filePath.value_or(""));
    } else if (connection.socketPath && !trimmed(*connection.socketPath).empty()) {
        address = "socket:" + trimmed(*connection.socketPath);
    } else {
        std::string host = foldedName(connection.host);
        if (host == "localhost" || host == "::1" || host.empty())
            host = "127.0.0.1";
        const std::optional<std::int64_t> port = connection.effectivePort();
        address = host + ":" + (port ? std::to_string(*port) : std::string());
    }
    const std::string database = connection.engine == DatabaseEngine::redis ? redisDatabase(connection.database)
                                                                             : trimmed(connection.database);
    // Without an SSH host the third part stays empty, which keeps a direct connection apart from
    // one that reaches the same address through a host.
    return engine + "|" + address + "|" + (hostID ? hostID->text() : std::string()) + "|" + database;
}

// Items that find no partner are simply missing from the result. Take local A (key k, login x) and
// B (key k, login y), remote C (key k, login y) and D (key k, login z), with no id in common: the
// login pass pairs B with C, then the key pass gives D to A.
std::vector<std::pair<Uuid, Uuid>> matchItems(const std::vector<MatchTriple> &local,
                                              const std::vector<MatchTriple> &remote)
{
    // Each pass looks its candidates up by key instead of scanning the remote side, so that two
    // libraries of thousands of items pair in n log n: a queue of remote positions per key (or key
    // and login), in remote order, whose front is the first one still free.
    std::vector<std::pair<Uuid, Uuid>> result;
    std::map<Uuid, std::size_t> firstOfID;
    for (std::size_t index = 0; index < remote.size(); ++index)
        firstOfID.emplace(remote[index].id, index);
    std::vector<bool> used(remote.size(), false);
    std::set<Uuid> usedIDs;
    std::vector<const MatchTriple *> pending;
    for (const MatchTriple &triple : local) {
        // The insert also handles a local list that repeats an id: the second item fails it and
        // goes on to be matched by key.
        if (firstOfID.contains(triple.id) && usedIDs.insert(triple.id).second) {
            result.emplace_back(triple.id, triple.id);
        } else {
            pending.push_back(&triple);
        }
    }
    // Marks by id and not by position, so when the remote list repeats a paired id, all its copies
    // leave the later passes.
    for (std::size_t index = 0; index < remote.size(); ++index)
        used[index] = usedIDs.contains(remote[index].id);

    // The pass with logins has to run first. By key alone, an early local item could take the
    // remote item whose login belongs to a later one.
    for (const bool withLogin : {true, false}) {
        // Key and login joined by a character that neither holds after trimming is not enough (a
        // login may hold anything): the pair of texts itself is the key.
        std::map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>> candidates;
        // Rebuilt for each pass, because the key changes and the earlier passes have used up
        // items. The views point into the strings of local and remote, which must stay unchanged
        // during the call.
        for (std::size_t index = 0; index < remote.size(); ++index)
            if (!used[index])
                candidates[{remote[index].key, withLogin ? std::string_view(remote[index].login) : std::string_view()}]
                    .push_back(index);
        std::map<std::pair<std::string_view, std::string_view>, std::size_t> next;
        std::vector<const MatchTriple *> unmatched;
        for (const MatchTriple *triple : pending) {
            const std::pair<std::string_view, std::string_view> key{
                triple->key, withLogin ? std::string_view(triple->login) : std::string_view()};
            const auto found = candidates.find(key);
            bool matched = false;
            if (found != candidates.end()) {
                // The position is kept per key and only moves forward, so a queue is walked at
                // most once per pass, however many local items share its key.
                std::size_t &at = next[key];
                while (at < found->second.size() && used[found->second[at]])
                    ++at;
                if (at < found->second.size()) {
                    const std::size_t index = found->second[at++];
                    used[index] = true;
                    matched = true;
                    result.emplace_back(triple->id, remote[index].id);
                }
            }
            if (!matched)
                unmatched.push_back(triple);
        }
        // Hands only the leftovers to the next pass, still in local order.
        pending = std::move(unmatched);
    }
    return result;
}

// The parent is passed separately, already translated to the merged ids; the incoming folder's own
// parentID may still be a local id and is not read.
bool sameFolderName(const SavedQueryFolder &candidate, const std::optional<Uuid> &parentID,
                    const SavedQueryFolder &incoming)
{
    return candidate.parentID == parentID && foldedName(candidate.name) == foldedName(incoming.name);
}

std::string textOrDash(const std::optional<std::string> &text)
{
    return text ? trimmedOrDash(*text) : dash;
}

std::string trimmedOrDash(std::string_view text)
{
    std::string out = trimmed(text);
    return out.empty() ? dash : out;
}

std::string yesNo(bool value)
{
    return value ? "Sì" : "No";
}

// Each side is looked up in its own groups, so groups with different ids but the same name read
// alike. An id that no group in the list carries gives the dash.
std::string groupName(const std::optional<Uuid> &groupID, const std::vector<ConnectionGroup> &groups)
{
    if (!groupID)
        return dash;
    for (const ConnectionGroup &group : groups)
        if (group.id == *groupID)
            return trimmedOrDash(group.name);
    return dash;
}

// An access named "Web" with user "deploy", folder "/srv" and no key gives "Web: deploy@/srv". An
// empty user name is shown as the SSH account.
std::string fileAccessText(const SSHFileAccess &access)
{
    std::string text = access.displayName() + ": " + (access.username.empty() ? "account SSH" : access.username);
    if (access.remoteFolder)
        text += "@" + *access.remoteFolder;
    if (access.identityFile)
        text += " (" + SSHKeyReference::displayName(*access.identityFile) + ")";
    return text;
}

std::string fileAccessesText(const std::vector<SSHFileAccess> &accesses)
{
    if (accesses.empty())
        return dash;
    std::string text;
    for (const SSHFileAccess &access : accesses)
        text += (text.empty() ? "" : " · ") + fileAccessText(access);
    return text;
}

// The login has no row here: SyncMerge stores both user names in the pair and treats a differing
// login as a question of its own. Ports are compared with the default filled in, so a missing port
// and 22 yield no row.
std::vector<SyncMerge::Difference> hostDifferences(const SSHHostProfile &local, const SSHHostProfile &remote,
                                                   const std::vector<ConnectionGroup> &localGroups,
                                                   const std::vector<ConnectionGroup> &remoteGroups)
{
    // A side without SFTP accesses takes the other's: accesses are united, never a question.
    const bool bothHaveAccesses = !local.fileAccesses.empty() && !remote.fileAccesses.empty();
    // Also fills the remote cell when either side has no accesses, which makes the row equal and
    // lets differingRows drop it.
    const std::string localAccesses = fileAccessesText(local.fileAccesses);
    return differingRows({
        {"Nome", trimmedOrDash(local.name), trimmedOrDash(remote.name)},
        {"Alias SSH", textOrDash(local.configAlias), textOrDash(remote.configAlias)},
        {"Indirizzo", trimmedOrDash(local.hostname), trimmedOrDash(remote.hostname)},
        {"Porta", std::to_string(local.port.value_or(22)), std::to_string(remote.port.value_or(22))},
        {"Chiave", keyText(local.identityFile), keyText(remote.identityFile)},
        {"ProxyJump", textOrDash(local.jumpHost), textOrDash(remote.jumpHost)},
        {"Accessi ai file", localAccesses, bothHaveAccesses ? fileAccessesText(remote.fileAccesses) : localAccesses},
        {"Ambiente", std::string(label(local.environment)), std::string(label(remote.environment))},
        {"Gruppo", groupName(local.groupID, localGroups), groupName(remote.groupID, remoteGroups)},
        {"Preferito", yesNo(local.isFavorite), yesNo(remote.isFavorite)},
        {"Salva la password", yesNo(local.savesPassword), yesNo(remote.savesPassword)},
        {"Note", trimmedOrDash(local.notes), trimmedOrDash(remote.notes)},
    });
}

std::vector<SyncMerge::Difference> connectionDifferences(const ConnectionProfile &local, const ConnectionProfile &remote,
                                                         bool hostChanged, const SSHHostProfile *localHost,
                                                         const SSHHostProfile *remoteHost,
                                                         const std::vector<ConnectionGroup> &localGroups,
                                                         const std::vector<ConnectionGroup> &remoteGroups)
{
    std::vector<Row> rows = {
        {"Nome", trimmedOrDash(local.name), trimmedOrDash(remote.name)},
        {"Motore", std::string(displayName(local.engine)), std::string(displayName(remote.engine))},
        {"Indirizzo", trimmedOrDash(local.host), trimmedOrDash(remote.host)},
        {"Porta", portText(local.effectivePort()), portText(remote.effectivePort())},
        {"Socket", textOrDash(local.socketPath), textOrDash(remote.socketPath)},
        {"File", textOrDash(local.filePath), textOrDash(remote.filePath)},
        {"Database", trimmedOrDash(local.database), trimmedOrDash(remote.database)},
        {"TLS", std::string(label(local.tls)), std::string(label(remote.tls))},
    };
    // The caller decides this after translating the ids, since hosts that merge may have different
    // ids on the two sides. The row still passes through differingRows and disappears if both
    // hosts show the same name.
    if (hostChanged)
        rows.push_back({"Server SSH", localHost ? textOrDash(localHost->displayName()) : dash,
                        remoteHost ? textOrDash(remoteHost->displayName()) : dash});
    const auto rest = std::vector<Row>{
        {"Ambiente", std::string(label(local.environment)), std::string(label(remote.environment))},
        {"Colore", textOrDash(local.color), textOrDash(remote.color)},
        // The icon's file name differs per computer; only whether there is one is a setting.
        {"Icona", yesNo(local.icon.has_value()), yesNo(remote.icon.has_value())},
        {"Gruppo", groupName(local.groupID, localGroups), groupName(remote.groupID, remoteGroups)},
        {"Preferita", yesNo(local.isFavorite), yesNo(remote.isFavorite)},
        {"Sola lettura", yesNo(local.isReadOnly), yesNo(remote.isReadOnly)},
        {"Salva la password", yesNo(local.savesPassword), yesNo(remote.savesPassword)},
        {"Database di autenticazione", trimmedOrDash(local.authDatabase), trimmedOrDash(remote.authDatabase)},
        {"Cronologia", yesNo(local.effectiveKeepsHistory()), yesNo(remote.effectiveKeepsHistory())},
        {"Note", trimmedOrDash(local.notes), trimmedOrDash(remote.notes)},
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    // With an access on one side only there is nothing to choose, because merging the pair takes
    // the one that exists.
    if (local.fileAccessID && remote.fileAccessID)
        rows.push_back({"File del sito", siteFileText(local, localHost), siteFileText(remote, remoteHost)});
    return differingRows(std::move(rows));
}

// The queries' own ids are not compared. Folder and connection ids must match exactly, so a local
// query's references have to be translated to the merged ids before this call. White space around
// the statement is ignored, but around the name it counts.
bool sameSavedQuery(const SavedQuery &left, const SavedQuery &right)
{
    return left.name == right.name && trimmed(left.statement) == trimmed(right.statement) &&
           left.folderID == right.folderID && left.connectionID == right.connectionID &&
           left.database == right.database;
}

std::map<Uuid, SavedQuery> savedQueriesByID(const std::vector<SavedQuery> &queries)
{
    std::map<Uuid, SavedQuery> index;
    for (const SavedQuery &query : queries)
        index.emplace(query.id, query);
    return index;
}

// The argument order decides whose version of a shared access survives, so callers pass the
// winning side first. If b and b2 share an id, [a, b] with [b2, c] gives [a, b, c].
std::vector<SSHFileAccess> mergedFileAccesses(const std::vector<SSHFileAccess> &first,
                                              const std::vector<SSHFileAccess> &second)
{
    std::vector<SSHFileAccess> out = first;
    std::set<Uuid> ids;
    for (const SSHFileAccess &access : first)
        ids.insert(access.id);
    for (const SSHFileAccess &access : second)
        if (!ids.contains(access.id))
            out.push_back(access);
    return out;
}

} // namespace pelmar::MergeRules
