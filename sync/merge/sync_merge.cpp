// The merge plan: pairing, the answers' effects on pairing, the additions and the merged outcome.
#include "sync/merge/sync_merge.h"

#include "sync/merge/merge_rules.h"

namespace pelmar {

using namespace MergeRules;

namespace {

// Answers are looked up by this text, so it must come out the same each time the pairs are
// computed; it rests only on the kind and the two ids. If a host answer makes a connection pair
// differently, the new pair has a new text and an earlier answer does not carry over.
std::string pairID(SyncMerge::Kind kind, const Uuid &local, const Uuid &remote)
{
    return std::string(SyncMerge::rawValue(kind)) + "." + local.text() + "." + remote.text();
}

// Turns an absent id and an unknown one into null alike, so callers need a single check. The
// pointer leads into the vector the index was built from and is good only while that vector stays
// unchanged.
template <typename Item> const Item *found(const std::map<Uuid, const Item *> &index, const std::optional<Uuid> &id)
{
    if (!id)
        return nullptr;
    const auto it = index.find(*id);
    return it == index.end() ? nullptr : it->second;
}

// An id without an entry passes through unchanged, which is what unpaired hosts and connections
// rely on: they keep their own ids and are not in the maps. With {A: B}, A gives B, C gives C, and
// an absent id stays absent.
std::optional<Uuid> mapped(const std::optional<Uuid> &id, const std::map<Uuid, Uuid> &map)
{
    if (!id)
        return std::nullopt;
    const auto it = map.find(*id);
    return it == map.end() ? *id : it->second;
}

// Gives the id under which a local item can stand beside its remote partner: the fresh one if the
// constructor drew one because the remote side uses the same id, otherwise its own.
Uuid freshOrOwn(const Uuid &id, const std::map<Uuid, Uuid> &freshIDs)
{
    const auto it = freshIDs.find(id);
    return it == freshIDs.end() ? id : it->second;
}

// Leaves only the ids that really changed: {A: B, C: C} becomes {A: B}.
std::map<Uuid, Uuid> withoutIdentities(const std::map<Uuid, Uuid> &map)
{
    std::map<Uuid, Uuid> out;
    for (const auto &[from, to] : map)
        if (from != to)
            out.emplace(from, to);
    return out;
}

} // namespace

std::string_view SyncMerge::rawValue(Choice choice)
{
    switch (choice) {
    case Choice::local: return "local";
    case Choice::remote: return "remote";
    case Choice::both: return "both";
    }
    return {};
}

std::optional<SyncMerge::Choice> SyncMerge::choiceFromRawValue(std::string_view text)
{
    // Searching through rawValue keeps the two directions in step. A new choice has to be added to
    // this list as well as to the switch.
    for (const Choice choice : {Choice::local, Choice::remote, Choice::both})
        if (rawValue(choice) == text)
            return choice;
    return std::nullopt;
}

std::string_view SyncMerge::rawValue(Kind kind)
{
    return kind == Kind::host ? "host" : "connection";
}

std::optional<SyncMerge::Kind> SyncMerge::kindFromRawValue(std::string_view text)
{
    if (text == "host")
        return Kind::host;
    if (text == "connection")
        return Kind::connection;
    return std::nullopt;
}

// Differing logins get no suggestion, which effectiveChoice turns into keeping both. With equal
// logins, a single differing row is enough to suggest the local version; without rows the remote
// one is taken.
std::optional<SyncMerge::Choice> SyncMerge::Pair::suggestedChoice() const
{
    if (loginDiffers())
        return std::nullopt;
    return differences.empty() ? Choice::remote : Choice::local;
}

// Settles here what depends on no answer: the fresh ids, the group mapping and the host pairs.
// Connection pairs are left to connectionPairs because they change with the answers about hosts.
// The parameters have been moved from, so the body must read the members instead.
SyncMerge::SyncMerge(MergeSide local, MergeSide remote)
    : m_id(Uuid::random()), m_local(std::move(local)), m_remote(std::move(remote))
{
    // Hosts and connections share one set, so a local host whose id is used by a remote connection
    // gets a fresh id too. The fresh ids are drawn once and stored because hostIDMap and outcome
    // must name the same copy by the same id on repeated calls.
    std::set<Uuid> remoteIDs;
    for (const SSHHostProfile &host : m_remote.hosts)
        remoteIDs.insert(host.id);
    for (const ConnectionProfile &connection : m_remote.connections)
        remoteIDs.insert(connection.id);
    for (const SSHHostProfile &host : m_local.hosts)
        if (remoteIDs.contains(host.id))
            m_freshIDs.emplace(host.id, Uuid::random());
    for (const ConnectionProfile &connection : m_local.connections)
        if (remoteIDs.contains(connection.id))
            m_freshIDs.emplace(connection.id, Uuid::random());

    for (const ConnectionGroup &group : m_local.groups) {
        const ConnectionGroup *target = nullptr;
        // An equal id beats an equal name wherever the two candidates stand in the list, so this
        // loop runs to its end before names are tried. In both loops the first hit stays, because
        // target is then set. Several local groups may end on the same remote group.
        for (const ConnectionGroup &candidate : m_remote.groups)
            if (!target && candidate.id == group.id)
                target = &candidate;
        const std::string name = foldedName(group.name);
        for (const ConnectionGroup &candidate : m_remote.groups)
            if (!target && foldedName(candidate.name) == name)
                target = &candidate;
        // A group without a partner maps to itself. No remote group has that id, and this is how
        // outcome knows that the group must be added.
        m_groupMap.emplace(group.id, target ? target->id : group.id);
    }

    const auto triples = [](const std::vector<SSHHostProfile> &hosts) {
        std::vector<MatchTriple> out;
        for (const SSHHostProfile &host : hosts)
            out.push_back({host.id, hostAddress(host), trimmed(host.username)});
        return out;
    };
    const auto localHosts = indexByID(m_local.hosts);
    const auto remoteHosts = indexByID(m_remote.hosts);
    for (const auto &[localID, remoteID] : matchItems(triples(m_local.hosts), triples(m_remote.hosts))) {
        const SSHHostProfile *localHost = found(localHosts, localID);
        const SSHHostProfile *remoteHost = found(remoteHosts, remoteID);
        if (!localHost || !remoteHost)
            continue;
        m_hostPairs.push_back({pairID(Kind::host, localID, remoteID), Kind::host, localID, remoteID,
                               localHost->displayName(), localHost->subtitle(), remoteHost->subtitle(),
                               trimmed(localHost->username), trimmed(remoteHost->username),
                               hostDifferences(*localHost, *remoteHost, m_local.groups, m_remote.groups)});
    }
}

// Tells under which id each paired local host is to be reached. The answer "both" keeps the local
// host, with a fresh id if its own also occurs on the remote side; otherwise the pair leads to the
// remote id. Unpaired hosts get no entry.
std::map<Uuid, Uuid> SyncMerge::hostIDMap(const Choices &choices) const
{
    std::map<Uuid, Uuid> map;
    for (const Pair &pair : m_hostPairs) {
        const auto choice = choices.find(pair.id);
        map[pair.localID] = choice != choices.end() && choice->second == Choice::both
                                ? freshOrOwn(pair.localID, m_freshIDs)
                                : pair.remoteID;
    }
    return map;
}

// Has to be computed again whenever a host answer changes, since local connections are keyed by
// the id hostIDMap gives their host. If local host L pairs with remote host R, a connection
// through L is keyed with R and can meet its counterpart there. After the answer "both" it is
// keyed with the kept host's id, and only an equal connection id still pairs it with a connection
// through R.
std::vector<SyncMerge::Pair> SyncMerge::connectionPairs(const Choices &choices) const
{
    const std::map<Uuid, Uuid> hostMap = hostIDMap(choices);
    const auto localHosts = indexByID(m_local.hosts);
    const auto remoteHosts = indexByID(m_remote.hosts);
    std::vector<MatchTriple> localTriples;
    for (const ConnectionProfile &connection : m_local.connections)
        localTriples.push_back({connection.id, connectionAddress(connection, mapped(connection.sshHostID, hostMap)),
                                trimmed(connection.username)});
    std::vector<MatchTriple> remoteTriples;
    // Remote connections already refer to remote hosts, so their host ids go into the key
    // untranslated.
    for (const ConnectionProfile &connection : m_remote.connections)
        remoteTriples.push_back(
            {connection.id, connectionAddress(connection, connection.sshHostID), trimmed(connection.username)});

    const auto localConnections = indexByID(m_local.connections);
    const auto remoteConnections = indexByID(m_remote.connections);
    std::vector<Pair> pairs;
    for (const auto &[localID, remoteID] : matchItems(localTriples, remoteTriples)) {
        const ConnectionProfile *local = found(localConnections, localID);
        const ConnectionProfile *remote = found(remoteConnections, remoteID);
        if (!local || !remote)
            continue;
        // Compares after translation, so two hosts that merge count as unchanged even if their ids
        // were different.
        const bool hostChanged = mapped(local->sshHostID, hostMap) != remote->sshHostID;
        pairs.push_back({pairID(Kind::connection, localID, remoteID), Kind::connection, localID, remoteID,
                         local->displayName(), local->addressText(), remote->addressText(), trimmed(local->username),
                         trimmed(remote->username),
                         connectionDifferences(*local, *remote, hostChanged, found(localHosts, local->sshHostID),
                                               found(remoteHosts, remote->sshHostID), m_local.groups,
                                               m_remote.groups)});
    }
    return pairs;
}

std::vector<SyncMerge::Pair> SyncMerge::allPairs(const Choices &choices) const
{
    std::vector<Pair> pairs = m_hostPairs;
    std::vector<Pair> connections = connectionPairs(choices);
    // The connection pairs are a local result and can be moved; the host pairs are copied because
    // the member is needed again.
    pairs.insert(pairs.end(), std::make_move_iterator(connections.begin()), std::make_move_iterator(connections.end()));
    return pairs;
}

// Only differing logins need an answer, since other pairs have a suggestion to fall back on. The
// pairs are computed under the given choices, so answering for a host can add or remove questions
// about connections.
bool SyncMerge::loginsAnswered(const Choices &choices) const
{
    for (const Pair &pair : allPairs(choices))
        if (pair.loginDiffers() && !choices.contains(pair.id))
            return false;
    return true;
}

// An item that is in no pair under these choices exists on one side only and is listed by name,
// hosts before connections. A pair answered with "both" is still a pair, so neither of its items
// is listed as an addition.
SyncMerge::Additions SyncMerge::additions(const Choices &choices) const
{
    const std::vector<Pair> pairs = allPairs(choices);
    std::set<Uuid> localPaired;
    std::set<Uuid> remotePaired;
    Additions additions;
    for (const Pair &pair : pairs) {
        localPaired.insert(pair.localID);
        remotePaired.insert(pair.remoteID);
        if (pair.isIdentical())
            additions.identical.push_back(pair.name);
    }
    const auto unpaired = [](const MergeSide &side, const std::set<Uuid> &paired) {
        std::vector<std::string> names;
        for (const SSHHostProfile &host : side.hosts)
            if (!paired.contains(host.id))
                names.push_back(host.displayName());
        for (const ConnectionProfile &connection : side.connections)
            if (!paired.contains(connection.id))
                names.push_back(connection.displayName());
        return names;
    };
    additions.fromICloud = unpaired(m_remote, remotePaired);
    additions.fromThisMac = unpaired(m_local, localPaired);
    return additions;
}

SyncMerge::Choice SyncMerge::effectiveChoice(const Pair &pair, const Choices &choices)
{
    const auto choice = choices.find(pair.id);
    if (choice != choices.end())
        return choice->second;
    // Unanswered login questions keep both: no local item is given up without the user's word.
    return pair.suggestedChoice().value_or(Choice::both);
}

// The order of the steps matters: hosts fill hostMap, which the connections need, and connections
// and folders fill the maps that the saved queries need. The two stored sides are only read, so
// the outcome can be computed again for other answers.
SyncMerge::Outcome SyncMerge::outcome(const Choices &choices) const
{
    const auto mappedGroup = [this](const std::optional<Uuid> &id) { return mapped(id, m_groupMap); };
    Outcome out;
    LibrarySnapshot &library = out.library;
    library.version = 1;

    // Groups: the remote ones as they are, then the local ones that merge into none.
    library.groups = m_remote.groups;
    std::set<Uuid> remoteGroupIDs;
    // Puts the added groups after the remote ones, in local order: with remote indexes 0 and 4,
    // the first added group gets 5 and the next 6. Without remote groups the count starts at 0.
    std::int64_t nextSortIndex = 0;
    for (const ConnectionGroup &group : m_remote.groups) {
        remoteGroupIDs.insert(group.id);
        nextSortIndex = std::max(nextSortIndex, group.sortIndex + 1);
    }
    for (const ConnectionGroup &group : m_local.groups) {
        // The value is present because mapped was given an id. If it belongs to a remote group,
        // the local group has merged into that one and must not be added a second time.
        if (remoteGroupIDs.contains(mappedGroup(group.id).value()))
            continue;
        ConnectionGroup kept = group;
        kept.sortIndex = nextSortIndex++;
        library.groups.push_back(kept);
    }

    // Hosts.
    std::map<Uuid, Uuid> hostMap;
    {
        const auto localHosts = indexByID(m_local.hosts);
        const auto remoteHosts = indexByID(m_remote.hosts);
        std::set<Uuid> placedLocal;
        std::set<Uuid> placedRemote;
        for (const Pair &pair : m_hostPairs) {
            const SSHHostProfile *local = found(localHosts, pair.localID);
            const SSHHostProfile *remote = found(remoteHosts, pair.remoteID);
            if (!local || !remote)
                continue;
            placedLocal.insert(pair.localID);
            placedRemote.insert(pair.remoteID);
            switch (effectiveChoice(pair, choices)) {
            case Choice::remote: {
                SSHHostProfile host = *remote;
                // Monitoring keeps its local setting even when the remote settings win.
                host.isMonitored = local->isMonitored;
                // The remote list goes first so that its version of a shared access wins, in line
                // with the choice; the local case swaps the two.
                host.fileAccesses = mergedFileAccesses(remote->fileAccesses, local->fileAccesses);
                library.hosts.push_back(std::move(host));
                hostMap[pair.localID] = pair.remoteID;
                // Taking the remote side gives up the local login, so the local id is reported
                // here only if the logins differ.
                if (pair.loginDiffers())
                    out.secretsDropped.insert(pair.localID);
                break;
            }
            case Choice::local: {
                SSHHostProfile host = *local;
                // The local settings continue under the remote id, so remote connections that
                // refer to this host still find it. The group is a local reference and has to be
                // translated as well.
                host.id = remote->id;
                host.groupID = mappedGroup(local->groupID);
                host.fileAccesses = mergedFileAccesses(local->fileAccesses, remote->fileAccesses);
                library.hosts.push_back(std::move(host));
                hostMap[pair.localID] = pair.remoteID;
                break;
            }
            case Choice::both: {
                // Both hosts enter the library: the remote one unchanged apart from monitoring,
                // the local one under an id that does not clash with it.
                SSHHostProfile incoming = *remote;
                incoming.isMonitored = false;
                library.hosts.push_back(std::move(incoming));
                SSHHostProfile copy = *local;
                copy.id = freshOrOwn(local->id, m_freshIDs);
                copy.groupID = mappedGroup(local->groupID);
                // Points the local connections at the kept copy. The id is read before the copy is
                // moved into the library.
                hostMap[pair.localID] = copy.id;
                library.hosts.push_back(std::move(copy));
                break;
            }
            }
        }
        // A remote host without a partner keeps its id and group, since the remote groups were
        // taken over with their ids. It arrives unmonitored.
        for (const SSHHostProfile &remote : m_remote.hosts) {
            if (placedRemote.contains(remote.id))
                continue;
            SSHHostProfile host = remote;
            host.isMonitored = false;
            library.hosts.push_back(std::move(host));
        }
        for (const SSHHostProfile &local : m_local.hosts) {
            if (placedLocal.contains(local.id))
                continue;
            SSHHostProfile host = local;
            // The host keeps its own id and needs no entry in hostMap, but its group may have
            // merged into a remote one.
            host.groupID = mappedGroup(local.groupID);
            library.hosts.push_back(std::move(host));
        }
    }

    // Connections.
    std::map<Uuid, Uuid> connectionMap;
    {
        const auto localConnections = indexByID(m_local.connections);
        const auto remoteConnections = indexByID(m_remote.connections);
        std::set<Uuid> placedLocal;
        std::set<Uuid> placedRemote;
        // Prepares a connection that is new to the local side: the other side's last connection
        // time is not carried over and monitoring is off.
        const auto incoming = [](const ConnectionProfile &remote) {
            ConnectionProfile connection = remote;
            connection.lastConnectedAt.reset();
            connection.isMonitored = false;
            return connection;
        };
        for (const Pair &pair : connectionPairs(choices)) {
            const ConnectionProfile *local = found(localConnections, pair.localID);
            const ConnectionProfile *remote = found(remoteConnections, pair.remoteID);
            if (!local || !remote)
                continue;
            placedLocal.insert(pair.localID);
            placedRemote.insert(pair.remoteID);
            switch (effectiveChoice(pair, choices)) {
            case Choice::remote: {
                ConnectionProfile connection = *remote;
                // The connection time and monitoring stay local although the remote settings win.
                // The host and group are remote ids already and need no translation.
                connection.lastConnectedAt = local->lastConnectedAt;
                connection.isMonitored = local->isMonitored;
                // The winning side's access comes first and the other's only fills a gap. When the
                // hosts merged too, mergedFileAccesses has united their lists, so an access taken
                // from the other side is found there.
                connection.fileAccessID = remote->fileAccessID ? remote->fileAccessID : local->fileAccessID;
                library.connections.push_back(std::move(connection));
                connectionMap[pair.localID] = pair.remoteID;
                if (pair.loginDiffers())
                    out.secretsDropped.insert(pair.localID);
                break;
            }
            case Choice::local: {
                ConnectionProfile connection = *local;
                connection.id = remote->id;
                // Only the connection's own id comes from the remote side; its host and group are
                // still local references and must be translated to the ids used in the library.
                connection.sshHostID = mapped(local->sshHostID, hostMap);
                connection.groupID = mappedGroup(local->groupID);
                connection.fileAccessID = local->fileAccessID ? local->fileAccessID : remote->fileAccessID;
                library.connections.push_back(std::move(connection));
                connectionMap[pair.localID] = pair.remoteID;
                break;
            }
            case Choice::both: {
                // Adds the remote connection beside a local copy. The copy needs its own id, and
                // its references are translated because its host may have merged even though the
                // connection did not.
                library.connections.push_back(incoming(*remote));
                ConnectionProfile copy = *local;
                copy.id = freshOrOwn(local->id, m_freshIDs);
                copy.sshHostID = mapped(local->sshHostID, hostMap);
                copy.groupID = mappedGroup(local->groupID);
                connectionMap[pair.localID] = copy.id;
                library.connections.push_back(std::move(copy));
                break;
            }
            }
        }
        for (const ConnectionProfile &remote : m_remote.connections)
            if (!placedRemote.contains(remote.id))
                library.connections.push_back(incoming(remote));
        for (const ConnectionProfile &local : m_local.connections) {
            if (placedLocal.contains(local.id))
                continue;
            ConnectionProfile connection = local;
            // An unpaired connection can still hang on a host that merged, so its references are
            // translated although its own id stays.
            connection.sshHostID = mapped(local.sshHostID, hostMap);
            connection.groupID = mappedGroup(local.groupID);
            library.connections.push_back(std::move(connection));
        }
    }

    // Folders, parents first; a folder merges into the remote folder of its id or of its name
    // under the same (mapped) parent.
    out.folders = m_remote.folders;
    // Leads from a local folder's id to its id in the outcome. An entry also marks the folder as
    // placed, which releases its children in the next round.
    std::map<Uuid, Uuid> folderMap;
    std::vector<SavedQueryFolder> pending = m_local.folders;
    // Goes level by level, because a folder can be matched by name only once its parent's final id
    // is known. With A at the top, B in A and C in B, three rounds place A, B and C in turn,
    // whatever their order in the list.
    while (!pending.empty()) {
        std::set<Uuid> pendingIDs;
        for (const SavedQueryFolder &folder : pending)
            pendingIDs.insert(folder.id);
        std::vector<SavedQueryFolder> ready;
        std::vector<SavedQueryFolder> waiting;
        for (const SavedQueryFolder &folder : pending) {
            // A parent that is neither placed nor pending is not in the local list at all. Waiting
            // for it would be in vain, so the folder counts as ready and goes to the top level
            // below.
            const bool isReady = !folder.parentID || folderMap.contains(*folder.parentID) ||
                                 !pendingIDs.contains(*folder.parentID);
            (isReady ? ready : waiting).push_back(folder);
        }
        // If no folder is ready, another round would change nothing and the loop would never end.
        if (ready.empty())
            break;
        for (const SavedQueryFolder &folder : ready) {
            std::optional<Uuid> parent;
            if (folder.parentID && folderMap.contains(*folder.parentID))
                parent = folderMap.at(*folder.parentID);
            const SavedQueryFolder *match = nullptr;
            // An equal id decides before a name does, even if the remote folder sits under another
            // parent; the remote folder's name and place then stand. Only remote folders are
            // candidates, so two local folders of the same name do not merge with each other.
            for (const SavedQueryFolder &candidate : m_remote.folders)
                if (!match && candidate.id == folder.id)
                    match = &candidate;
            for (const SavedQueryFolder &candidate : m_remote.folders)
                if (!match && sameFolderName(candidate, parent, folder))
                    match = &candidate;
            if (match) {
                folderMap[folder.id] = match->id;
            } else {
                SavedQueryFolder kept = folder;
                kept.parentID = parent;
                out.folders.push_back(kept);
                folderMap[folder.id] = folder.id;
            }
        }
        pending = std::move(waiting);
    }
    // Parents that form a cycle: the folders go to the top level rather than being lost.
    for (const SavedQueryFolder &folder : pending) {
        // Folders nested below a cycle wait for a parent that is never placed, so they arrive here
        // too and also lose their parent.
        SavedQueryFolder kept = folder;
        kept.parentID.reset();
        out.folders.push_back(kept);
        folderMap[folder.id] = folder.id;
    }

    // Saved queries: a local query the remote side already holds is dropped, any other is kept.
    out.savedQueries = m_remote.savedQueries;
    const std::map<Uuid, SavedQuery> remoteQueries = savedQueriesByID(m_remote.savedQueries);
    for (const SavedQuery &local : m_local.savedQueries) {
        SavedQuery query = local;
        // Translation comes before any comparison: sameSavedQuery compares ids exactly, and an
        // untranslated folder or connection would make an equal query look different.
        query.folderID = mapped(local.folderID, folderMap);
        query.connectionID = mapped(local.connectionID, connectionMap);
        const auto sameID = remoteQueries.find(local.id);
        if (sameID != remoteQueries.end()) {
            if (sameSavedQuery(sameID->second, query))
                continue;
            // The same id with different content means two versions of one query. The local one
            // stays as a query of its own under a new id, so neither replaces the other.
            query.id = Uuid::random();
            out.savedQueries.push_back(std::move(query));
            continue;
        }
        bool held = false;
        // Compares with the remote queries and not with those added in this loop, so two equal
        // local queries that the remote side lacks are both kept.
        for (const SavedQuery &remote : m_remote.savedQueries)
            held = held || sameSavedQuery(remote, query);
        if (!held)
            out.savedQueries.push_back(std::move(query));
    }

    // Lists only items whose id changed: one merged under its own id is left out, one that took a
    // remote or fresh id is included.
    out.connectionIDs = withoutIdentities(connectionMap);
    out.hostIDs = withoutIdentities(hostMap);
    return out;
}

} // namespace pelmar
