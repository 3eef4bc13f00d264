// The rules of the first merge that need no plan: the address keys that recognise one server or
// one connection on two computers, the three-pass matcher, the rows of differing settings with
// their Italian labels, and the sameness of saved queries, folders and SFTP accesses.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/merge/sync_merge.h"

namespace pelmar::MergeRules {

// Trimmed of white space and line breaks at both ends.
std::string trimmed(std::string_view text);
// Trimmed, then lower-cased by the locale-independent Unicode mapping.
std::string foldedName(std::string_view text);

std::string hostAddress(const SSHHostProfile &host);
std::string connectionAddress(const ConnectionProfile &connection, const std::optional<Uuid> &hostID);

struct MatchTriple {
    Uuid id;
    std::string key;
    std::string login;
};
// Same id first, then same key and login, then same key; each remote item is taken once, the
// local items in order, each by the first suitable remote item.
std::vector<std::pair<Uuid, Uuid>> matchItems(const std::vector<MatchTriple> &local,
                                              const std::vector<MatchTriple> &remote);

bool sameFolderName(const SavedQueryFolder &candidate, const std::optional<Uuid> &parentID,
                    const SavedQueryFolder &incoming);

// Renderers of a side's value.
std::string textOrDash(const std::optional<std::string> &text);
std::string trimmedOrDash(std::string_view text);
std::string yesNo(bool value);
std::string groupName(const std::optional<Uuid> &groupID, const std::vector<ConnectionGroup> &groups);
std::string fileAccessText(const SSHFileAccess &access);
std::string fileAccessesText(const std::vector<SSHFileAccess> &accesses);

std::vector<SyncMerge::Difference> hostDifferences(const SSHHostProfile &local, const SSHHostProfile &remote,
                                                   const std::vector<ConnectionGroup> &localGroups,
                                                   const std::vector<ConnectionGroup> &remoteGroups);
std::vector<SyncMerge::Difference> connectionDifferences(const ConnectionProfile &local, const ConnectionProfile &remote,
                                                         bool hostChanged, const SSHHostProfile *localHost,
                                                         const SSHHostProfile *remoteHost,
                                                         const std::vector<ConnectionGroup> &localGroups,
                                                         const std::vector<ConnectionGroup> &remoteGroups);

bool sameSavedQuery(const SavedQuery &left, const SavedQuery &right);
// The first query of an id wins.
std::map<Uuid, SavedQuery> savedQueriesByID(const std::vector<SavedQuery> &queries);
// The first list, then the accesses of the second whose ids the first lacks.
std::vector<SSHFileAccess> mergedFileAccesses(const std::vector<SSHFileAccess> &first,
                                              const std::vector<SSHFileAccess> &second);

// The first item of an id wins.
template <typename Item> std::map<Uuid, const Item *> indexByID(const std::vector<Item> &items)
{
    std::map<Uuid, const Item *> index;
    for (const Item &item : items)
        index.emplace(item.id, &item);
    return index;
}

} // namespace pelmar::MergeRules
