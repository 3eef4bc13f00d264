// LibraryStore: loading with rescue, saving with daily backups, batches, and the edits.
#include "core/library/library_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/base/display_text.h"
#include "core/base/unicode.h"
#include "core/paths/app_paths.h"
#include "core/safety/outside_value.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t keptBackups = 14;

const char *const unreadableText = "La libreria non è leggibile: le modifiche non vengono salvate finché non "
                                   "scegli di metterla da parte e di iniziarne una nuova.";

enum class ReadOutcome { read, missing, unreadable };

ReadOutcome readFile(const fs::path &file, std::string &bytes)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? ReadOutcome::missing : ReadOutcome::unreadable;
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return ReadOutcome::unreadable;
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return ReadOutcome::read;
}

// "2026-03-05T14-07-09Z"
std::string rescueStamp()
{
    std::string stamp = Timestamp::now().iso8601();
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return stamp;
}

// A name beside `file` that no file has yet: "<base>.json", else "<base>-2.json", ...
// The notice of records that shared an id with an earlier one and were given their own.
std::string duplicateIDsText(const std::vector<std::string> &names)
{
    std::string listed;
    for (std::size_t i = 0; i < names.size() && i < 5; ++i)
        listed += (i ? ", «" : "«") + visibleText(names[i], 80) + "»";
    if (names.size() > 5)
        listed += " e altri " + std::to_string(names.size() - 5);
    return (names.size() == 1 ? "Un elemento della libreria aveva lo stesso identificativo di un altro e ne ha "
                                "ricevuto uno nuovo: "
                              : "Alcuni elementi della libreria avevano lo stesso identificativo di altri e ne hanno "
                                "ricevuto uno nuovo: ") +
           listed + ".";
}

fs::path freeName(const fs::path &folder, const std::string &base)
{
    fs::path candidate = folder / (base + ".json");
    std::error_code error;
    for (int n = 2; fs::exists(fs::symlink_status(candidate, error)); ++n)
        candidate = folder / (base + "-" + std::to_string(n) + ".json");
    return candidate;
}

bool copyFile(const fs::path &from, const fs::path &to)
{
    std::error_code error;
    return fs::copy_file(from, to, fs::copy_options::none, error) && !error;
}

// A temporary file of AppPaths::writeFileAtomically for `name`: "." + name + ".tmp-" + 8 characters.
bool isTemporaryOf(const std::string &entry, const std::string &name)
{
    const std::string prefix = "." + name + ".tmp-";
    return entry.size() == prefix.size() + 8 && entry.starts_with(prefix);
}

// Removes the temporary files that writes into `folder` left behind when the program was killed
// in the middle: ours (owned by this user), regular files, untouched for a minute (a write that
// is under way right now renames its file within milliseconds).
void removeStaleTemporaries(const fs::path &folder, const std::function<bool(const std::string &)> &isTemporary)
{
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!isTemporary(name))
            continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        std::error_code timeError;
        const auto modified = fs::last_write_time(it->path(), timeError);
        if (timeError || now - modified < std::chrono::minutes(1))
            continue;
        std::error_code removeError;
        fs::remove(it->path(), removeError);
    }
}

// Fields a newer version wrote that this one does not know: the unknown keys of an object, and
// those of the elements (by "id") of its lists of records.
struct UnknownFields {
    Json fields = Json::object();
    std::map<std::string, std::map<std::string, UnknownFields>> lists;

    bool empty() const { return fields.empty() && lists.empty(); }

    // The keys of `stored` that the record written back from it (`written`) does not have.
    static UnknownFields between(const Json &stored, const Json &written)
    {
        UnknownFields unknown;
        if (!stored.is_object() || !written.is_object())
            return unknown;
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const auto known = written.find(it.key());
            if (known == written.end()) {
                if (!it->is_null())
                    unknown.fields[it.key()] = *it;
                continue;
            }
            if (!it->is_array() || !known->is_array() || it->size() != known->size())
                continue;
            for (std::size_t i = 0; i < it->size(); ++i) {
                const Json &element = (*known)[i];
                const auto id = element.is_object() ? element.find("id") : element.end();
                if (id == element.end() || !id->is_string())
                    continue;
                UnknownFields inner = between((*it)[i], element);
                if (!inner.empty())
                    unknown.lists[it.key()][id->get<std::string>()] = std::move(inner);
            }
        }
        return unknown;
    }

    // Puts the fields back into `written`, never over a key it has.
    void addTo(Json &written) const
    {
        if (!written.is_object())
            return;
        for (auto it = fields.begin(); it != fields.end(); ++it)
            if (!written.contains(it.key()))
                written[it.key()] = *it;
        for (const auto &[key, byID] : lists) {
            const auto list = written.find(key);
            if (list == written.end() || !list->is_array())
                continue;
            for (Json &element : *list) {
                const auto id = element.is_object() ? element.find("id") : element.end();
                if (id == element.end() || !id->is_string())
                    continue;
                if (auto found = byID.find(id->get<std::string>()); found != byID.end())
                    found->second.addTo(element);
            }
        }
    }
};

} // namespace

// The unknown fields are found when the library is first written, not when it loads: finding
// them writes the whole snapshot out once, work the program's start does not wait for.
struct LibraryStore::Unknown : UnknownFields {
    std::optional<Json> loadedDocument;
    std::optional<LibrarySnapshot> loadedSnapshot;

    void settle()
    {
        if (!loadedDocument || !loadedSnapshot)
            return;
        static_cast<UnknownFields &>(*this) = between(*loadedDocument, loadedSnapshot->toJson(JsonDateForm::iso8601));
        loadedDocument.reset();
        loadedSnapshot.reset();
    }
};

// What one read of the library file found: the document and the snapshot it decodes to, when
// both could be had.
struct LibraryReading {
    ReadOutcome outcome = ReadOutcome::missing;
    std::optional<Json> document;
    std::optional<LibrarySnapshot> snapshot;
    // The document did not decode whole: the records of it that decode on their own, and how many
    // did not; none when the bytes are no JSON document at all (cut short).
    std::optional<LibrarySnapshot::ReadablePart> part;
    // A second copy of the snapshot, kept as loaded to compare saves against; made where the
    // file is read (on the read-ahead's thread when there is one).
    std::optional<LibrarySnapshot> loaded;
};

namespace {

std::unique_ptr<LibraryReading> readLibrary(const fs::path &file)
{
    auto reading = std::make_unique<LibraryReading>();
    std::string bytes;
    reading->outcome = readFile(file, bytes);
    if (reading->outcome != ReadOutcome::read)
        return reading;
    if (auto document = parseJSON(bytes)) {
        if (auto snapshot = LibrarySnapshot::fromJson(*document, JsonDateForm::iso8601)) {
            reading->loaded = *snapshot;
            reading->snapshot = std::move(snapshot).value();
            reading->document = std::move(*document);
        } else {
            reading->part = LibrarySnapshot::readablePart(*document, JsonDateForm::iso8601);
        }
    }
    return reading;
}

} // namespace

struct LibraryReadAhead::State {
    fs::path file;
    std::unique_ptr<LibraryReading> reading;
    std::thread thread;
};

LibraryReadAhead::LibraryReadAhead(fs::path libraryFile) : m_state(std::make_unique<State>())
{
    m_state->file = std::move(libraryFile);
    State *state = m_state.get();
    m_state->thread = std::thread([state] {
        state->reading = readLibrary(state->file);
        // The library is sorted by name as soon as it shows.
        preloadCollation();
    });
}

LibraryReadAhead::~LibraryReadAhead()
{
    if (m_state->thread.joinable())
        m_state->thread.join();
}

std::unique_ptr<LibraryReading> LibraryReadAhead::take(const fs::path &libraryFile)
{
    if (libraryFile != m_state->file || !m_state->thread.joinable())
        return nullptr;
    m_state->thread.join();
    return std::move(m_state->reading);
}

LibraryStore::LibraryStore(fs::path libraryFile, Keychain keychain, fs::path iconsFolder, LibraryReadAhead *ahead)
    : m_file(std::move(libraryFile)), m_keychain(std::move(keychain)), m_iconsFolder(std::move(iconsFolder)),
      m_unknown(std::make_shared<Unknown>())
{
    load(ahead);
    loadHeldGuards();
    const fs::path target = writtenFile();
    removeStaleTemporaries(target.parent_path(), [name = target.filename().string()](const std::string &entry) {
        return isTemporaryOf(entry, name);
    });
    // Backups are named "library-<yyyy-MM-dd>.json".
    removeStaleTemporaries(m_file.parent_path() / "Backups", [](const std::string &entry) {
        const std::size_t nameLength = std::string_view("library-2026-03-05.json").size();
        return entry.size() > nameLength + 1 && entry.starts_with(".library-") &&
               isTemporaryOf(entry, entry.substr(1, nameLength));
    });
}

fs::path LibraryStore::writtenFile() const
{
    // A library file that is a link is written through to what it names, so that the link stays.
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(m_file, error)))
        return m_file;
    const fs::path target = fs::weakly_canonical(m_file, error);
    return error || target.empty() ? m_file : target;
}

bool LibraryStore::isPlainFileName(std::string_view name)
{
    return OutsideValue::isPlainFileName(name);
}

void LibraryStore::setLoadIssue(std::optional<std::string> issue)
{
    if (issue == m_loadIssue)
        return;
    m_loadIssue = std::move(issue);
    notifyObserver();
}

void LibraryStore::notifyObserver()
{
    if (m_batchDepth != 0) {
        m_needsNotify = true;
        return;
    }
    if (m_observer)
        m_observer();
}

bool LibraryStore::reloadIfChangedOutside()
{
    // Inside a batch the file was read when it opened: reading it again would drop the batch's
    // own edits; a change made meanwhile is kept beside the library when the batch writes.
    if (m_batchDepth != 0 || m_waitsForRescueConsent || m_fileNeedsRescue)
        return false;
    const std::optional<FileStamp> now = stampOf(writtenFile());
    if (now == m_stamp)
        return false;
    m_stamp = now;
    if (!now) {
        // Removed by hand: what is here is written again at the next change.
        setLoadIssue("«" + m_file.filename().string() +
                     "» è stato rimosso fuori da Pelmar: la libreria aperta verrà salvata di nuovo alla prossima "
                     "modifica.");
        return true;
    }
    std::unique_ptr<LibraryReading> reading = readLibrary(m_file);
    if (reading->outcome != ReadOutcome::read || !reading->snapshot) {
        // Unreadable as it is now: the next write moves it aside first, so that nothing is lost.
        m_fileNeedsRescue = true;
        setLoadIssue("«" + m_file.filename().string() +
                     "» è stato cambiato fuori da Pelmar e non è leggibile: verrà messo da parte alla prossima "
                     "modifica.");
        return true;
    }
    static_cast<UnknownFields &>(*m_unknown) = UnknownFields{};
    m_unknown->loadedSnapshot = std::move(reading->loaded);
    m_unknown->loadedDocument = std::move(*reading->document);
    assignSnapshot(std::move(*reading->snapshot));
    std::vector<std::string> separated = separateDuplicateIDs();
    std::string issue =
        "«" + m_file.filename().string() + "» è stato cambiato fuori da Pelmar: la libreria è stata letta di nuovo.";
    if (!separated.empty())
        issue += " " + duplicateIDsText(separated);
    setLoadIssue(issue);
    notifyObserver();
    if (!separated.empty())
        save();
    else if (m_onChange)
        m_onChange(); // whoever mirrors the library hears of the change at once, as of one made here
    return true;
}

std::vector<std::string> LibraryStore::separateDuplicateIDs()
{
    std::vector<std::string> names;
    const auto separate = [&names](auto &records, const auto &nameOf) {
        std::set<Uuid> seen;
        for (auto &record : records) {
            if (seen.insert(record.id).second)
                continue;
            record.id = Uuid::random();
            seen.insert(record.id);
            names.push_back(nameOf(record));
        }
    };
    separate(m_snapshot.connections, [](const ConnectionProfile &p) { return p.displayName(); });
    separate(m_snapshot.hosts, [](const SSHHostProfile &h) { return h.displayName(); });
    separate(m_snapshot.groups, [](const ConnectionGroup &g) { return g.name; });
    return names;
}

void LibraryStore::assignSnapshot(LibrarySnapshot snapshot)
{
    if (snapshot == m_snapshot)
        return;
    ++m_revision;
    m_snapshot = std::move(snapshot);
    notifyObserver();
}

void LibraryStore::load(LibraryReadAhead *ahead)
{
    std::unique_ptr<LibraryReading> reading = ahead ? ahead->take(m_file) : nullptr;
    if (!reading)
        reading = readLibrary(m_file);
    if (reading->outcome == ReadOutcome::missing)
        return;
    if (reading->outcome == ReadOutcome::unreadable) {
        // A file we cannot read cannot be copied either: nothing is written until the user agrees
        // to move it aside (moveUnreadableFileAside).
        m_fileNeedsRescue = true;
        m_waitsForRescueConsent = true;
        m_loadIssue = unreadableText;
        return;
    }
    if (reading->snapshot) {
        ++m_revision;
        m_snapshot = std::move(*reading->snapshot);
        static_cast<UnknownFields &>(*m_unknown) = UnknownFields{};
        m_unknown->loadedSnapshot = std::move(reading->loaded);
        m_unknown->loadedDocument = std::move(*reading->document);
        m_stamp = stampOf(writtenFile());
        if (std::vector<std::string> separated = separateDuplicateIDs(); !separated.empty()) {
            m_loadIssue = duplicateIDsText(separated);
            save();
        }
        return;
    }
    // The records that decode on their own are kept; the file goes aside whole.
    std::size_t unread = 0;
    if (reading->part) {
        unread = reading->part->unread;
        if (!(reading->part->snapshot == LibrarySnapshot{})) {
            ++m_revision;
            m_snapshot = std::move(reading->part->snapshot);
            separateDuplicateIDs();
        }
    }
    m_fileNeedsRescue = true;
    const bool kept = protectUnreadableFile();
    const std::string aside = kept ? m_loadIssue.value_or("") : "";
    const std::string name = "«" + m_file.filename().string() + "»";
    if (!reading->part)
        m_readInPart = name + " è troncato o danneggiato e non è stato letto.";
    else if (unread == 1)
        m_readInPart = name + " non era leggibile per intero: un elemento non è stato letto.";
    else
        m_readInPart =
            name + " non era leggibile per intero: " + std::to_string(unread) + " elementi non sono stati letti.";
    if (!aside.empty())
        *m_readInPart += " " + aside;
    if (kept && !(m_snapshot == LibrarySnapshot{}))
        save(); // what was read is the library now; the file it came from stays aside
}

// Moves the undecodable file aside (or, when that fails, copies it); true once a copy exists.
bool LibraryStore::protectUnreadableFile()
{
    std::string bytes;
    if (readFile(m_file, bytes) == ReadOutcome::missing) {
        m_fileNeedsRescue = false;
        return true;
    }
    const fs::path rescue = freeName(m_file.parent_path(), "library-unreadable-" + rescueStamp());
    std::error_code error;
    fs::rename(m_file, rescue, error);
    if (error && !copyFile(m_file, rescue)) {
        m_loadIssue = "La libreria non era leggibile e non è stato possibile metterla da parte: le modifiche non "
                      "verranno salvate per non sovrascriverla.";
        return false;
    }
    m_fileNeedsRescue = false;
    m_loadIssue = "La libreria non era leggibile ed è stata spostata in " + rescue.filename().string() + ".";
    return true;
}

Status LibraryStore::moveUnreadableFileAside()
{
    if (!m_waitsForRescueConsent)
        return {};
    m_waitsForRescueConsent = false;
    if (!protectUnreadableFile()) {
        m_waitsForRescueConsent = true;
        notifyObserver();
        return unexpected(Error(*m_loadIssue));
    }
    notifyObserver();
    save();
    return {};
}

void LibraryStore::batch(const std::function<void()> &body)
{
    if (m_batchDepth == 0)
        reloadIfChangedOutside();
    ++m_batchDepth;
    struct Close {
        LibraryStore &store;
        ~Close()
        {
            if (--store.m_batchDepth != 0)
                return;
            if (store.m_needsNotify) {
                store.m_needsNotify = false;
                store.notifyObserver();
            }
            if (store.m_needsSave) {
                store.m_needsSave = false;
                store.save();
            }
        }
    } close{*this};
    body();
}

void LibraryStore::save()
{
    ++m_revision; // every edit saves
    if (m_batchDepth != 0) {
        m_needsSave = true;
        return;
    }
    const auto failed = [&](const Error &error) {
        const ErrorText text = error.text();
        setLoadIssue("Impossibile salvare la libreria: " +
                     (text.failureReason.empty() ? text.description : text.failureReason));
    };
    if (m_waitsForRescueConsent) {
        setLoadIssue(unreadableText);
        return;
    }
    if (m_fileNeedsRescue && !protectUnreadableFile()) {
        failed(Error("La libreria esistente non è leggibile e non viene sovrascritta."));
        return;
    }
    if (auto folder = AppPaths::createFolder(m_file.parent_path()); !folder) {
        failed(folder.error());
        return;
    }
    makeDailyBackup();
    // What is replaced must be what this store last read or wrote: a file changed or made by
    // something else meanwhile (while a batch ran, or in the instant before the write) is kept
    // beside the library.
    const auto written = AppPaths::replaceFileChecked(writtenFile(), fileText(), m_stamp, [&] {
        return freeName(m_file.parent_path(), "library-outside-" + rescueStamp());
    });
    if (!written) {
        failed(written.error());
        return;
    }
    if (written->kept)
        setLoadIssue("«" + m_file.filename().string() + "» era stato " + (m_stamp ? "cambiato" : "creato") +
                     " fuori da Pelmar durante la modifica: quella versione è stata "
                     "conservata in " +
                     written->kept->filename().string() + ".");
    m_stamp = written->written;
    if (m_onChange)
        m_onChange();
}

struct LibraryStore::TextCache {
    template <typename Record> struct Part {
        Record record;
        std::string text;
        std::uint64_t pass = 0;
    };
    std::unordered_map<Uuid, Part<ConnectionProfile>> connections;
    std::unordered_map<Uuid, Part<SSHHostProfile>> hosts;
    std::uint64_t pass = 0;
};

namespace {

// A record's pretty JSON as it stands in one of the document's lists: the lines after the first
// indented by the list's depth.
std::string listedText(const Json &record)
{
    const std::string text = prettyJSON(record);
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const char c : text) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
    return out;
}

// `"key": [ ... ]` as prettyJSON writes a list of records, each record's text from `part`.
template <typename Records, typename Part>
void appendList(std::string &out, std::string_view key, const Records &records, Part part)
{
    out += "  \"";
    out += key;
    out += "\": ";
    if (records.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    bool first = true;
    for (const auto &record : records) {
        if (!std::exchange(first, false))
            out += ",\n";
        out += "    ";
        out += part(record);
    }
    out += "\n  ]";
}

// The record's text, encoded again only when the record differs from the one last encoded.
template <typename Record, typename Cache>
const std::string &cachedText(Cache &cache, std::uint64_t pass, const Record &record)
{
    auto &slot = cache[record.id];
    if (slot.pass == 0 || !(slot.record == record)) {
        slot.record = record;
        slot.text = listedText(record.toJson(JsonDateForm::iso8601));
    }
    slot.pass = pass;
    return slot.text;
}

} // namespace

std::string LibraryStore::fileText()
{
    m_unknown->settle();
    if (!m_unknown->empty()) {
        Json document = m_snapshot.toJson(JsonDateForm::iso8601);
        m_unknown->addTo(document);
        return prettyJSON(document);
    }
    // The same text as prettyJSON of the snapshot's document, whose keys are sorted.
    if (!m_texts)
        m_texts = std::make_shared<TextCache>();
    const std::uint64_t pass = ++m_texts->pass;
    std::string out;
    out.reserve(m_lastTextSize + 4096);
    out += "{\n";
    appendList(out, "connections", m_snapshot.connections,
               [&](const ConnectionProfile &profile) -> const std::string & {
                   return cachedText(m_texts->connections, pass, profile);
               });
    out += ",\n";
    appendList(out, "groups", m_snapshot.groups,
               [](const ConnectionGroup &group) { return listedText(group.toJson()); });
    out += ",\n";
    appendList(out, "hosts", m_snapshot.hosts, [&](const SSHHostProfile &host) -> const std::string & {
        return cachedText(m_texts->hosts, pass, host);
    });
    out += ",\n  \"version\": ";
    out += compactJSON(Json(m_snapshot.version));
    out += "\n}";
    std::erase_if(m_texts->connections, [pass](const auto &entry) { return entry.second.pass != pass; });
    std::erase_if(m_texts->hosts, [pass](const auto &entry) { return entry.second.pass != pass; });
    m_lastTextSize = out.size();
    return out;
}

void LibraryStore::makeDailyBackup()
{
    std::error_code error;
    if (!fs::exists(m_file, error))
        return;
    const fs::path folder = m_file.parent_path() / "Backups";
    const fs::path backup = folder / ("library-" + Timestamp::now().iso8601().substr(0, 10) + ".json");
    if (fs::exists(fs::symlink_status(backup, error)))
        return;
    if (!AppPaths::createFolder(folder))
        return;
    // Written whole under a temporary name and renamed: a full disk or a crash never leaves a torn
    // copy under the day's name, where it would count as that day's backup.
    std::string bytes;
    // A backup is a convenience: the save itself goes on, and the next day's first save tries again.
    if (readFile(m_file, bytes) == ReadOutcome::read)
        (void)AppPaths::writeFileAtomically(backup, bytes);

    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("library-") && name.ends_with(".json"))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (names.size() <= keptBackups)
        return;
    for (std::size_t i = 0; i + keptBackups < names.size(); ++i)
        fs::remove(folder / names[i], error);
}

void LibraryStore::changed()
{
    ++m_revision; // before the observers look
    notifyObserver();
    save();
}

std::vector<ConnectionGroup> LibraryStore::groups() const
{
    std::vector<ConnectionGroup> sorted = m_snapshot.groups;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ConnectionGroup &l, const ConnectionGroup &r) { return l.sortIndex < r.sortIndex; });
    return sorted;
}

std::optional<ConnectionProfile> LibraryStore::connection(const std::optional<Uuid> &id) const
{
    if (!id)
        return std::nullopt;
    for (const ConnectionProfile &profile : m_snapshot.connections)
        if (profile.id == *id)
            return profile;
    return std::nullopt;
}

std::optional<SSHHostProfile> LibraryStore::host(const std::optional<Uuid> &id) const
{
    if (!id)
        return std::nullopt;
    for (const SSHHostProfile &host : m_snapshot.hosts)
        if (host.id == *id)
            return host;
    return std::nullopt;
}

std::optional<ConnectionGroup> LibraryStore::group(const std::optional<Uuid> &id) const
{
    if (!id)
        return std::nullopt;
    for (const ConnectionGroup &group : m_snapshot.groups)
        if (group.id == *id)
            return group;
    return std::nullopt;
}

std::vector<ConnectionProfile> LibraryStore::connections(const Uuid &onHost) const
{
    std::vector<ConnectionProfile> found;
    for (const ConnectionProfile &profile : m_snapshot.connections)
        if (profile.sshHostID == onHost)
            found.push_back(profile);
    return found;
}

namespace {

template <typename Record> void upsert(std::vector<Record> &records, const Record &record)
{
    for (Record &stored : records) {
        if (stored.id == record.id) {
            stored = record;
            return;
        }
    }
    records.push_back(record);
}

} // namespace

// A record made without a creation time (the epoch) keeps the stored one, or gets now.
template <typename Record> Record stamped(const std::vector<Record> &records, Record record)
{
    if (record.createdAt != Timestamp())
        return record;
    record.createdAt = Timestamp::now().wholeSeconds();
    for (const Record &stored : records)
        if (stored.id == record.id && stored.createdAt != Timestamp())
            record.createdAt = stored.createdAt;
    return record;
}

void LibraryStore::saveConnection(const ConnectionProfile &profile)
{
    reloadIfChangedOutside();
    // The user setting the guard here decides on a held one.
    if (const auto stored = connection(profile.id);
        stored && (stored->isReadOnly != profile.isReadOnly || stored->environment != profile.environment))
        dropHeldGuard(profile.id);
    upsert(m_snapshot.connections, stamped(m_snapshot.connections, profile));
    changed();
}

void LibraryStore::saveHost(const SSHHostProfile &host)
{
    reloadIfChangedOutside();
    upsert(m_snapshot.hosts, stamped(m_snapshot.hosts, host));
    changed();
}

void LibraryStore::deleteConnections(const std::set<Uuid> &ids)
{
    reloadIfChangedOutside();
    std::set<std::string> removedIcons;
    for (const ConnectionProfile &profile : m_snapshot.connections)
        if (ids.count(profile.id) && profile.icon && isPlainFileName(*profile.icon))
            removedIcons.insert(*profile.icon);
    std::erase_if(m_snapshot.connections, [&](const ConnectionProfile &profile) { return ids.count(profile.id) > 0; });
    // An icon file that a remaining connection still names stays.
    for (const ConnectionProfile &profile : m_snapshot.connections)
        if (profile.icon)
            removedIcons.erase(*profile.icon);
    std::error_code error;
    for (const std::string &icon : removedIcons)
        fs::remove(m_iconsFolder / icon, error);
    // The secret store reports its own failures (the program's queue hands them to the user).
    for (const Uuid &id : ids) {
        (void)m_keychain.remove(KeychainItem::connectionPassword(id));
        dropHeldGuard(id);
    }
    changed();
}

void LibraryStore::deleteHosts(const std::set<Uuid> &ids)
{
    reloadIfChangedOutside();
    std::vector<Uuid> accessIDs;
    for (const SSHHostProfile &host : m_snapshot.hosts)
        if (ids.count(host.id))
            for (const SSHFileAccess &access : host.fileAccesses)
                accessIDs.push_back(access.id);
    std::erase_if(m_snapshot.hosts, [&](const SSHHostProfile &host) { return ids.count(host.id) > 0; });
    for (ConnectionProfile &profile : m_snapshot.connections)
        if (profile.sshHostID && ids.count(*profile.sshHostID))
            profile.sshHostID.reset();
    // A login acts as a server under its own id: its secrets go with the server.
    std::vector<Uuid> owners(ids.begin(), ids.end());
    owners.insert(owners.end(), accessIDs.begin(), accessIDs.end());
    // The secret store reports its own failures (the program's queue hands them to the user).
    for (const Uuid &id : owners) {
        (void)m_keychain.remove(KeychainItem::sshPassword(id));
        (void)m_keychain.remove(KeychainItem::sshPassphrase(id));
        (void)m_keychain.remove(KeychainItem::sudoPassword(id));
    }
    changed();
}

std::optional<ConnectionProfile> LibraryStore::duplicateConnection(const Uuid &id)
{
    reloadIfChangedOutside();
    const auto source = connection(id);
    if (!source)
        return std::nullopt;
    ConnectionProfile copy = *source;
    copy.id = Uuid::random();
    copy.name = source->displayName() + " copia";
    copy.createdAt = Timestamp::now().wholeSeconds();
    copy.lastConnectedAt.reset();
    copy.icon.reset();
    if (source->icon && isPlainFileName(*source->icon)) {
        const std::string iconName = copy.id.text() + "-" + Uuid::random().text().substr(0, 8) + ".png";
        if (copyFile(m_iconsFolder / *source->icon, m_iconsFolder / iconName))
            copy.icon = iconName;
    }
    bool passwordLost = false;
    if (auto password = m_keychain.read(KeychainItem::connectionPassword(source->id)))
        // The store may queue its writes: the copy counts once it reads back.
        passwordLost = !m_keychain.save(*password, KeychainItem::connectionPassword(copy.id)) ||
                       m_keychain.read(KeychainItem::connectionPassword(copy.id)) != password;
    saveConnection(copy);
    // Told after the save, so that the save's own problem (if any) does not hide it.
    if (passwordLost)
        setLoadIssue("«" + copy.displayName() +
                     "» è stata creata senza la password salvata: il portachiavi non ha accettato la copia. "
                     "Inseriscila nell'editor della connessione.");
    return copy;
}

void LibraryStore::markConnected(const Uuid &id)
{
    reloadIfChangedOutside();
    for (ConnectionProfile &profile : m_snapshot.connections) {
        if (profile.id == id) {
            profile.lastConnectedAt = Timestamp::now().wholeSeconds();
            changed();
            return;
        }
    }
}

void LibraryStore::setFavorite(bool favorite, const std::set<Uuid> &ids)
{
    reloadIfChangedOutside();
    for (ConnectionProfile &profile : m_snapshot.connections)
        if (ids.count(profile.id))
            profile.isFavorite = favorite;
    changed();
}

void LibraryStore::moveConnections(const std::set<Uuid> &ids, const std::optional<Uuid> &group)
{
    reloadIfChangedOutside();
    for (ConnectionProfile &profile : m_snapshot.connections)
        if (ids.count(profile.id))
            profile.groupID = group;
    changed();
}

ConnectionGroup LibraryStore::addGroup(const std::string &name)
{
    reloadIfChangedOutside();
    std::int64_t sortIndex = 0;
    if (!m_snapshot.groups.empty()) {
        std::int64_t highest = m_snapshot.groups.front().sortIndex;
        for (const ConnectionGroup &group : m_snapshot.groups)
            highest = std::max(highest, group.sortIndex);
        sortIndex = highest + 1;
    }
    ConnectionGroup group{Uuid::random(), name, sortIndex};
    m_snapshot.groups.push_back(group);
    changed();
    return group;
}

void LibraryStore::deleteGroup(const Uuid &id)
{
    reloadIfChangedOutside();
    std::erase_if(m_snapshot.groups, [&](const ConnectionGroup &group) { return group.id == id; });
    for (ConnectionProfile &profile : m_snapshot.connections)
        if (profile.groupID == id)
            profile.groupID.reset();
    for (SSHHostProfile &host : m_snapshot.hosts)
        if (host.groupID == id)
            host.groupID.reset();
    changed();
}

namespace {

int tlsStrength(TLSMode mode)
{
    switch (mode) {
    case TLSMode::disabled: return 0;
    case TLSMode::preferred: return 1;
    case TLSMode::required: return 2;
    case TLSMode::verifyFull: return 3;
    }
    return 0;
}

// Whether the saved password of `stored` would go somewhere else, or less guarded, as `incoming`.
bool movesSecretElsewhere(const ConnectionProfile &stored, const ConnectionProfile &incoming)
{
    return stored.engine != incoming.engine || stored.host != incoming.host ||
           stored.effectivePort() != incoming.effectivePort() || stored.socketPath != incoming.socketPath ||
           stored.sshHostID != incoming.sshHostID || stored.username != incoming.username ||
           stored.authDatabase != incoming.authDatabase || stored.filePath != incoming.filePath ||
           tlsStrength(incoming.tls) < tlsStrength(stored.tls) || stored.tlsCAPath != incoming.tlsCAPath;
}

bool movesSecretElsewhere(const SSHHostProfile &stored, const SSHHostProfile &incoming)
{
    return stored.hostname != incoming.hostname || stored.port != incoming.port ||
           stored.username != incoming.username || stored.configAlias != incoming.configAlias ||
           stored.jumpHost != incoming.jumpHost;
}

std::vector<KeychainItem> secretsOf(const Uuid &id)
{
    return {KeychainItem::connectionPassword(id), KeychainItem::sshPassword(id), KeychainItem::sshPassphrase(id),
            KeychainItem::sudoPassword(id)};
}

} // namespace

bool LibraryStore::holdsSecretsBack(const Uuid &id) const
{
    for (const KeychainItem &item : secretsOf(id))
        if (m_heldInMemory.contains(item.heldBack().account()) || m_keychain.read(item.heldBack()))
            return true;
    return false;
}

void LibraryStore::releaseHeldSecrets(const Uuid &id)
{
    for (const KeychainItem &item : secretsOf(id)) {
        const auto held = m_heldInMemory.find(item.heldBack().account());
        if (held == m_heldInMemory.end())
            continue;
        // Kept in memory until the store takes it back in use.
        if (m_keychain.save(held->second, item))
            m_heldInMemory.erase(held);
        else
            setLoadIssue("La password salvata non è stata rimessa nel portachiavi: Pelmar la conserva finché resta "
                         "aperto.");
    }
    releaseHeldSecrets(m_keychain, id);
}

void LibraryStore::releaseHeldSecrets(const Keychain &keychain, const Uuid &id)
{
    for (const KeychainItem &item : secretsOf(id))
        if (auto secret = keychain.read(item.heldBack())) {
            // The held-back copy left behind only keeps asking before use; the store reports it.
            if (keychain.save(*secret, item))
                (void)keychain.remove(item.heldBack());
        }
}

fs::path LibraryStore::heldGuardsFile() const
{
    return m_file.parent_path() / (m_file.stem().string() + "-held-guards.json");
}

void LibraryStore::loadHeldGuards()
{
    // This program's own file: one that does not read holds nothing, and the guards in force
    // stay (they are the stricter ones).
    auto text = AppPaths::readOutsideFile(heldGuardsFile(), std::size_t{4} << 20);
    if (!text)
        return;
    auto document = parseJSON(*text);
    if (!document || !document->is_object())
        return;
    for (const auto &[key, value] : document->items()) {
        const auto id = Uuid::parse(key);
        if (!id || !value.is_object() || !value.contains("isReadOnly") || !value["isReadOnly"].is_boolean() ||
            !value.contains("production") || !value["production"].is_boolean())
            continue;
        m_heldGuards[*id] = HeldGuard{value["isReadOnly"].get<bool>(), value["production"].get<bool>()
                                                                           ? ConnectionEnvironment::production
                                                                           : ConnectionEnvironment::development};
    }
}

void LibraryStore::saveHeldGuards()
{
    const fs::path file = heldGuardsFile();
    if (m_heldGuards.empty()) {
        std::error_code error;
        fs::remove(file, error);
        return;
    }
    Json document = Json::object();
    for (const auto &[id, guard] : m_heldGuards)
        document[id.text()] = {{"isReadOnly", guard.isReadOnly},
                               {"production", guard.environment == ConnectionEnvironment::production}};
    if (auto written = AppPaths::writeJSON(document, file, AppPaths::JsonStyle::pretty); !written)
        setLoadIssue("Impossibile salvare le protezioni in attesa: " + written.error().text().description);
}

bool LibraryStore::dropHeldGuard(const Uuid &id)
{
    if (m_heldGuards.erase(id) == 0)
        return false;

    saveHeldGuards();
    return true;
}

void LibraryStore::acceptHeldGuard(const Uuid &id)
{
    const auto held = m_heldGuards.find(id);
    if (held == m_heldGuards.end())
        return;
    const HeldGuard guard = held->second;
    dropHeldGuard(id);
    reloadIfChangedOutside();
    for (ConnectionProfile &profile : m_snapshot.connections)
        if (profile.id == id) {
            profile.isReadOnly = guard.isReadOnly;
            profile.environment = guard.environment;
        }
    changed();
}

void LibraryStore::refuseHeldGuard(const Uuid &id)
{
    if (dropHeldGuard(id))
        changed(); // the guard in force is now what sync sees, and sends
}

std::set<Uuid> LibraryStore::merge(const std::vector<ConnectionProfile> &connections,
                                   const std::vector<SSHHostProfile> &hosts, const std::vector<ConnectionGroup> &groups)
{
    std::set<Uuid> heldBack;
    // Moves the secrets of `id` aside. A secret whose held-back copy the secret store refuses is
    // kept in memory for the run instead (not lost), and still taken out of use; one that cannot
    // be taken out of use is told, since whatever connects may then send it to the new address.
    std::vector<std::string> unkept, stillInUse;
    const auto holdBack = [&](const Uuid &id, const std::string &name) {
        for (const KeychainItem &item : secretsOf(id)) {
            auto secret = m_keychain.read(item);
            if (!secret)
                continue;
            // The store may queue its writes: the copy counts once it reads back.
            if (!m_keychain.save(*secret, item.heldBack()) || m_keychain.read(item.heldBack()) != secret) {
                m_heldInMemory[item.heldBack().account()] = *secret;
                unkept.push_back(name);
            }
            if (!m_keychain.remove(item))
                stillInUse.push_back(name);
            heldBack.insert(id);
        }
    };
    reloadIfChangedOutside();
    for (ConnectionProfile incoming : connections) {
        auto stored = std::find_if(m_snapshot.connections.begin(), m_snapshot.connections.end(),
                                   [&](const ConnectionProfile &p) { return p.id == incoming.id; });
        if (stored != m_snapshot.connections.end()) {
            if (movesSecretElsewhere(*stored, incoming))
                holdBack(incoming.id, incoming.displayName());
            // A guard taken away elsewhere is held as a new address is: shown, and in force here
            // only once the user accepts it. A stricter one applies at once.
            const bool unlocks = stored->isReadOnly && !incoming.isReadOnly;
            const bool unprotects = stored->environment == ConnectionEnvironment::production &&
                                    incoming.environment != ConnectionEnvironment::production;
            if (unlocks || unprotects) {
                const HeldGuard asked{incoming.isReadOnly, incoming.environment};
                if (const auto held = m_heldGuards.find(incoming.id);
                    held == m_heldGuards.end() || held->second != asked) {
                    m_heldGuards.insert_or_assign(incoming.id, asked);
                    saveHeldGuards();
                }
                incoming.isReadOnly = incoming.isReadOnly || stored->isReadOnly;
                if (unprotects)
                    incoming.environment = ConnectionEnvironment::production;
            } else {
                dropHeldGuard(incoming.id);
            }
            incoming.lastConnectedAt = stored->lastConnectedAt;
            incoming.isMonitored = stored->isMonitored;
            *stored = std::move(incoming);
        } else {
            incoming.lastConnectedAt.reset();
            incoming.isMonitored = false;
            m_snapshot.connections.push_back(std::move(incoming));
        }
    }
    for (SSHHostProfile incoming : hosts) {
        auto stored = std::find_if(m_snapshot.hosts.begin(), m_snapshot.hosts.end(),
                                   [&](const SSHHostProfile &h) { return h.id == incoming.id; });
        if (stored != m_snapshot.hosts.end()) {
            const bool moved = movesSecretElsewhere(*stored, incoming);
            if (moved) {
                holdBack(incoming.id, incoming.displayName());
                // A database password goes through the server's tunnel: to wherever it now leads.
                for (const ConnectionProfile &profile : m_snapshot.connections)
                    if (profile.sshHostID == incoming.id)
                        holdBack(profile.id, profile.displayName());
            }
            // A login acts as a server under its own id, at the server's address with its own user.
            for (const SSHFileAccess &access : stored->fileAccesses) {
                const auto same = std::find_if(incoming.fileAccesses.begin(), incoming.fileAccesses.end(),
                                               [&](const SSHFileAccess &other) { return other.id == access.id; });
                if (moved || (same != incoming.fileAccesses.end() && same->username != access.username))
                    holdBack(access.id, access.displayName());
            }
            incoming.isMonitored = stored->isMonitored;
            *stored = std::move(incoming);
        } else {
            incoming.isMonitored = false;
            m_snapshot.hosts.push_back(std::move(incoming));
        }
    }
    for (const ConnectionGroup &group : groups)
        upsert(m_snapshot.groups, group);
    changed();
    const auto names = [](std::vector<std::string> list) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        std::string text;
        for (const std::string &name : list)
            text += (text.empty() ? "«" : ", «") + name + "»";
        return text;
    };
    std::string issue;
    if (!unkept.empty())
        issue = "Il portachiavi non ha potuto mettere da parte le password salvate di " + names(unkept) +
                ", che ora puntano altrove: Pelmar le conserva finché resta aperto e le chiede conferma prima di "
                "usarle.";
    if (!stillInUse.empty())
        issue += std::string(issue.empty() ? "" : " ") + "Le password salvate di " + names(stillInUse) +
                 " non sono state tolte dal portachiavi, che le rifiuta: controllale prima di connetterti.";
    if (!issue.empty())
        setLoadIssue(issue);
    return heldBack;
}

void LibraryStore::applyRemoteDeletions(const std::set<Uuid> &connections, const std::set<Uuid> &hosts,
                                        const std::set<Uuid> &groups)
{
    batch([&] {
        if (!connections.empty()) {
            std::set<Uuid> present;
            for (const Uuid &id : connections)
                if (connection(id))
                    present.insert(id);
            deleteConnections(present);
        }
        if (!hosts.empty()) {
            std::set<Uuid> present;
            for (const Uuid &id : hosts)
                if (host(id))
                    present.insert(id);
            deleteHosts(present);
        }
        for (const Uuid &id : groups)
            if (group(id))
                deleteGroup(id);
    });
}

void LibraryStore::replaceSnapshot(const LibrarySnapshot &snapshot)
{
    assignSnapshot(snapshot);
    save();
}

} // namespace pelmar
