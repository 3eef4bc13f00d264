// LibraryStore: the one owner of the user's library, held as a LibrarySnapshot and kept in
// "library.json" (pretty-printed, sorted keys, ISO-8601 dates), with daily backups in "Backups",
// the rescue of an undecodable file, batched saves and a callback after each successful write.
// A plain object: its owner (the GUI thread in the program) serialises the calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/library/library_snapshot.h"
#include "core/paths/app_paths.h"
#include "core/secrets/keychain.h"

namespace pelmar {

struct LibraryReading;

// The library file read and decoded on a thread of its own, started before the program's other
// set-up so that the two overlap; the store of the same file takes it as its first read.
class LibraryReadAhead {
public:
    explicit LibraryReadAhead(std::filesystem::path libraryFile);
    // Waits for the thread when the reading was not taken.
    ~LibraryReadAhead();
    LibraryReadAhead(const LibraryReadAhead &) = delete;
    LibraryReadAhead &operator=(const LibraryReadAhead &) = delete;

private:
    friend class LibraryStore;
    // The reading, once the thread is done; nothing when it is of another file or already taken.
    std::unique_ptr<LibraryReading> take(const std::filesystem::path &libraryFile);

    struct State;
    std::unique_ptr<State> m_state;
};

// The write guard a synced record asked for where it was weaker than this computer's (read-only
// taken away, production taken away): kept aside, the stricter guard staying in force, until the
// user accepts it.
struct HeldGuard {
    bool isReadOnly = false;
    ConnectionEnvironment environment = ConnectionEnvironment::development;

    bool operator==(const HeldGuard &) const = default;
};

class LibraryStore {
public:
    // Loads `libraryFile` at once, or takes what `ahead` read of it. Custom connection icons live
    // in `iconsFolder`.
    LibraryStore(std::filesystem::path libraryFile, Keychain keychain, std::filesystem::path iconsFolder,
                 LibraryReadAhead *ahead = nullptr);

    const LibrarySnapshot &snapshot() const { return m_snapshot; }
    // Changes whenever the snapshot may have: equal revisions, equal snapshots.
    std::uint64_t revision() const { return m_revision; }
    // The last load or save problem as user text; never cleared by the store.
    const std::optional<std::string> &loadIssue() const { return m_loadIssue; }
    void setLoadIssue(std::optional<std::string> issue);
    const std::filesystem::path &fileURL() const { return m_file; }

    // The file at fileURL exists but cannot be read (no permission, a folder in its place): the
    // store writes nothing until the user, asked at the first edit, agrees to move it aside.
    bool waitsForRescueConsent() const { return m_waitsForRescueConsent; }
    // Moves the unreadable file aside as "library-unreadable-<stamp>" and saves the library as it
    // is now; fails with the load issue's text when it cannot be moved.
    Status moveUnreadableFileAside();

    // Set when the file at start did not decode whole (cut short by a torn write, a record of a
    // newer version or edited by hand): the library holds the records that decoded, the file is
    // kept aside, and this says so. The records that were not read are not the user's deletions:
    // whoever mirrors the library elsewhere (sync) holds them until the user decides.
    const std::optional<std::string> &readInPart() const { return m_readInPart; }
    // The mirror has taken the notice over (it keeps it until the user decides).
    void settleReadInPart() { m_readInPart.reset(); }

    // Called after every successful write of the file, and after a change made outside was read.
    void setOnChange(std::function<void()> callback) { m_onChange = std::move(callback); }
    // Called when the snapshot or the load issue takes a different value (screens redraw).
    void setObserver(std::function<void()> callback) { m_observer = std::move(callback); }

    // Reads the file again when something else changed it since this store last read or wrote it
    // (another program, a second copy, a restore by hand), and says so in loadIssue(); true when
    // it did. Every change calls it first, so that an edit lands on the file as it is now.
    bool reloadIfChangedOutside();

    // Runs `body`; saves asked for inside it are done once when the outermost batch ends, and the
    // observer hears of its changes once, then.
    void batch(const std::function<void()> &body);
    // Writes the library now, or at the end of the open batch.
    void save();

    // Reading.
    const std::vector<ConnectionProfile> &connections() const { return m_snapshot.connections; }
    const std::vector<SSHHostProfile> &hosts() const { return m_snapshot.hosts; }
    // By ascending sortIndex; equal indexes keep their stored order.
    std::vector<ConnectionGroup> groups() const;
    std::optional<ConnectionProfile> connection(const std::optional<Uuid> &id) const;
    std::optional<SSHHostProfile> host(const std::optional<Uuid> &id) const;
    std::optional<ConnectionGroup> group(const std::optional<Uuid> &id) const;
    std::vector<ConnectionProfile> connections(const Uuid &onHost) const;

    // Changing; each saves. A record whose createdAt is the epoch (made without one) keeps the
    // stored record's, or is stamped with the current time.
    void saveConnection(const ConnectionProfile &profile);
    void saveHost(const SSHHostProfile &host);
    // Removes the connections, their custom icons and their passwords.
    void deleteConnections(const std::set<Uuid> &ids);
    // Removes the servers and their secrets (and those of their SFTP logins); their connections
    // stay, without server.
    void deleteHosts(const std::set<Uuid> &ids);
    // A copy named "<title> copia" with a new id, its own icon file and the same password.
    std::optional<ConnectionProfile> duplicateConnection(const Uuid &id);
    void markConnected(const Uuid &id);
    void setFavorite(bool favorite, const std::set<Uuid> &ids);
    void moveConnections(const std::set<Uuid> &ids, const std::optional<Uuid> &group);
    ConnectionGroup addGroup(const std::string &name);
    void deleteGroup(const Uuid &id);

    // Sync: records from the cloud replace the local ones, keeping this computer's last-connection
    // date and monitoring switches; new ones arrive unmonitored and never connected. A record
    // that now points elsewhere (another host, port, socket, server or user) or asks for less TLS
    // has its saved secrets held back: nothing that connects finds them, so that the password is
    // asked for before anything goes to the new address. Returns the ids held back.
    std::set<Uuid> merge(const std::vector<ConnectionProfile> &connections, const std::vector<SSHHostProfile> &hosts,
                         const std::vector<ConnectionGroup> &groups);
    // Whether secrets of the connection or server are held back, and putting them back in use
    // once the user agreed to the new address. A secret whose held-back copy the secret store
    // refused is held in memory for the run (and the user told), never removed unkept.
    bool holdsSecretsBack(const Uuid &id) const;
    // The weaker guards synced records asked for, by connection, kept in a file beside the library
    // so that they outlive a restart. Sync sees a connection with its held guard (what the other
    // computers hold), the rest of the program with the guard in force here.
    const std::map<Uuid, HeldGuard> &heldGuards() const { return m_heldGuards; }
    // The user agrees: the held guard takes effect. Or refuses: the guard in force stays, and goes to
    // the other computers as an edit made here.
    void acceptHeldGuard(const Uuid &id);
    void refuseHeldGuard(const Uuid &id);
    void releaseHeldSecrets(const Uuid &id);
    // The same on any thread, for a caller that holds only the keychain (the answers to ssh's
    // questions run off the GUI thread, where the secret store may block).
    static void releaseHeldSecrets(const Keychain &keychain, const Uuid &id);
    void applyRemoteDeletions(const std::set<Uuid> &connections, const std::set<Uuid> &hosts,
                              const std::set<Uuid> &groups);
    void replaceSnapshot(const LibrarySnapshot &snapshot);

    // A record's icon names a file in the icons folder only when it is a plain file name
    // (OutsideValue::isPlainFileName).
    static bool isPlainFileName(std::string_view name);

private:
    struct Unknown;
    using FileStamp = AppPaths::FileIdentity;
    static std::optional<FileStamp> stampOf(const std::filesystem::path &file) { return AppPaths::fileIdentity(file); }

    void load(LibraryReadAhead *ahead);
    // Gives a record whose id an earlier record of its kind already has a new id; the names of
    // the records changed.
    std::vector<std::string> separateDuplicateIDs();
    // Where saves write: the file, or what it names when it is a symbolic link.
    std::filesystem::path writtenFile() const;
    void makeDailyBackup();
    bool protectUnreadableFile();
    void assignSnapshot(LibrarySnapshot snapshot);
    void changed();
    void notifyObserver();

    std::filesystem::path m_file;
    Keychain m_keychain;
    std::filesystem::path m_iconsFolder;
    LibrarySnapshot m_snapshot;
    std::optional<std::string> m_loadIssue;
    std::function<void()> m_onChange;
    std::function<void()> m_observer;
    int m_batchDepth = 0;
    std::uint64_t m_revision = 0;
    bool m_needsSave = false;
    bool m_needsNotify = false;
    // The file as last read or written here; nothing when it was missing.
    std::optional<FileStamp> m_stamp;
    // The file on disk did not load and no copy of it exists yet: saving must not replace it.
    bool m_fileNeedsRescue = false;
    bool m_waitsForRescueConsent = false;
    std::optional<std::string> m_readInPart;
    std::map<Uuid, HeldGuard> m_heldGuards;
    std::filesystem::path heldGuardsFile() const;
    void loadHeldGuards();
    void saveHeldGuards();
    bool dropHeldGuard(const Uuid &id);
    // Fields of the loaded file unknown to this version, written back with every save.
    std::shared_ptr<Unknown> m_unknown;
    // The file's text, each record's part encoded again only when the record changed: a library of
    // thousands of connections that changes in one is written without encoding the others.
    struct TextCache;
    std::shared_ptr<TextCache> m_texts;
    // Secrets held back whose copy the secret store refused (by the held-back account): kept
    // here for the run rather than lost, out of the store's reach for anything that connects.
    std::map<std::string, std::string> m_heldInMemory;
    std::size_t m_lastTextSize = 0;
    std::string fileText();
};

} // namespace pelmar
