// SyncMerge: the plan of the first merge of this computer's library with a store that already
// holds one. It pairs the servers and connections of the two sides, lists how each pair differs,
// and turns the user's answers into one merged library. Plain values, computed, never stored.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/uuid.h"
#include "core/library/library_snapshot.h"
#include "core/query_library/query_records.h"

namespace pelmar {

// The content of one side of a merge.
struct MergeSide {
    std::vector<ConnectionProfile> connections = {};
    std::vector<SSHHostProfile> hosts = {};
    std::vector<ConnectionGroup> groups = {};
    std::vector<SavedQueryFolder> folders = {};
    std::vector<SavedQuery> savedQueries = {};

    bool isEmpty() const
    {
        return connections.empty() && hosts.empty() && groups.empty() && folders.empty() && savedQueries.empty();
    }
    bool operator==(const MergeSide &) const = default;
};

class SyncMerge {
public:
    enum class Choice { local, remote, both };
    enum class Kind { host, connection };

    static std::string_view rawValue(Choice choice);
    static std::optional<Choice> choiceFromRawValue(std::string_view text);
    static std::string_view rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(std::string_view text);

    // One setting in which the two items of a pair differ, each side rendered as text.
    struct Difference {
        std::string field;
        std::string local;
        std::string remote;

        bool operator==(const Difference &) const = default;
    };

    // A local item matched with a remote item of the same kind.
    struct Pair {
        std::string id; // "host.<local>.<remote>" or "connection.<local>.<remote>": the answer's key
        Kind kind = Kind::host;
        Uuid localID;
        Uuid remoteID;
        std::string name;
        std::string localAddress;
        std::string remoteAddress;
        std::string localLogin; // trimmed, case kept
        std::string remoteLogin;
        std::vector<Difference> differences;

        bool loginDiffers() const { return localLogin != remoteLogin; }
        bool isIdentical() const { return !loginDiffers() && differences.empty(); }
        std::optional<Choice> suggestedChoice() const;

        bool operator==(const Pair &) const = default;
    };

    struct Additions {
        std::vector<std::string> fromICloud;
        std::vector<std::string> fromThisMac;
        std::vector<std::string> identical;

        bool operator==(const Additions &) const = default;
    };

    struct Outcome {
        LibrarySnapshot library;
        std::vector<SavedQueryFolder> folders;
        std::vector<SavedQuery> savedQueries;
        // An id that goes away -> the id that stays; never an entry whose two ids are equal.
        std::map<Uuid, Uuid> connectionIDs;
        std::map<Uuid, Uuid> hostIDs;
        // Local ids whose keyring secrets must not follow them: the remote item that replaced
        // them logs in as another user.
        std::set<Uuid> secretsDropped;

        bool operator==(const Outcome &) const = default;
    };

    // Pair id -> answer; only the answers the user gave.
    using Choices = std::map<std::string, Choice>;

    SyncMerge(MergeSide local, MergeSide remote);

    const Uuid &id() const { return m_id; }
    const MergeSide &local() const { return m_local; }
    const MergeSide &remote() const { return m_remote; }
    const std::vector<Pair> &hostPairs() const { return m_hostPairs; }
    // Local host or connection id that is also a remote one -> the id its copy takes under "both".
    const std::map<Uuid, Uuid> &freshIDs() const { return m_freshIDs; }
    // Local group id -> the remote group it merges into, or itself.
    const std::map<Uuid, Uuid> &groupMap() const { return m_groupMap; }

    // Recomputed from the answers: keeping both copies of a server changes which connections pair.
    std::map<Uuid, Uuid> hostIDMap(const Choices &choices) const;
    std::vector<Pair> connectionPairs(const Choices &choices) const;
    // Host pairs, then connection pairs.
    std::vector<Pair> allPairs(const Choices &choices) const;
    // Every login question has an answer: the merge can be committed.
    bool loginsAnswered(const Choices &choices) const;
    Additions additions(const Choices &choices) const;
    static Choice effectiveChoice(const Pair &pair, const Choices &choices);

    Outcome outcome(const Choices &choices) const;

private:
    Uuid m_id;
    MergeSide m_local;
    MergeSide m_remote;
    std::vector<Pair> m_hostPairs;
    std::map<Uuid, Uuid> m_freshIDs;
    std::map<Uuid, Uuid> m_groupMap;
};

} // namespace pelmar
