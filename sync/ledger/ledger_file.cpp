// The sync ledger's file and its journal.
#include "sync/ledger/ledger_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/paths/app_paths.h"
#include "sync/store/store_encoding.h"

namespace pelmar {

namespace {

constexpr const char *markKey = "ledgerWrite";
// The journal grows to a quarter of the whole file (and at least this) before the whole file is
// written again.
constexpr std::size_t journalFloor = std::size_t{256} << 10;
constexpr std::size_t ledgerLimit = std::size_t{1} << 30;

// The merge patch that turns `from` into `to`, both objects without nulls (the ledger writes
// none): removed keys as null, objects patched member by member, anything else replaced whole.
// Empty when the two are equal.
Json mergePatch(const Json &from, const Json &to)
{
    Json patch = Json::object();
    for (const auto &[key, value] : from.items())
        if (!to.contains(key))
            patch[key] = nullptr;
    for (const auto &[key, value] : to.items()) {
        const auto old = from.find(key);
        if (old == from.end()) {
            patch[key] = value;
        } else if (old->is_object() && value.is_object()) {
            if (Json inner = mergePatch(*old, value); !inner.empty())
                patch[key] = std::move(inner);
        } else if (*old != value) {
            patch[key] = value;
        }
    }
    return patch;
}

// A line of the earlier form: the entries set and gone, and every other part whole.
bool applyEarlierLine(Json &document, const Json &line)
{
    const auto changed = line.find("ledger");
    if (changed == line.end() || !changed->is_object())
        return false;
    const auto entries = changed->find("entries");
    if (entries == changed->end() || !entries->is_object())
        return false;
    Json &written = document["entries"];
    if (const auto gone = line.find("gone"); gone != line.end() && gone->is_array())
        for (const auto &name : *gone)
            if (name.is_string())
                written.erase(name.get<std::string>());
    for (const auto &[name, entry] : entries->items())
        written[name] = entry;
    for (auto key = document.begin(); key != document.end();)
        key = key.key() == "entries" ? std::next(key) : document.erase(key);
    for (const auto &[key, value] : changed->items())
        if (key != "entries")
            document[key] = value;
    return true;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

} // namespace

LedgerFile::LedgerFile(std::filesystem::path file) : m_file(std::move(file))
{
    m_journal = m_file;
    m_journal += ".journal";
}

std::optional<SyncLedger> LedgerFile::read()
{
    auto bytes = AppPaths::readOutsideFile(m_file, ledgerLimit);
    if (!bytes)
        return std::nullopt;
    auto document = parseJSON(*bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    m_wholeBytes = bytes->size();
    *bytes = std::string(); // the document holds it now
    m_journalBytes = 0;
    m_mark.clear();
    if (const auto mark = document->find(markKey); mark != document->end() && mark->is_string())
        m_mark = mark->get<std::string>();
    document->erase(markKey);
    std::optional<Json> whole;
    // Lines of the mark the whole file carries, in order, up to the first that does not read.
    if (!m_mark.empty())
        if (auto journal = AppPaths::readOutsideFile(m_journal, ledgerLimit); journal && !journal->empty()) {
            whole = *document; // for a journal whose lines together do not make a ledger
            std::string_view rest = *journal;
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                if (end == std::string_view::npos)
                    break; // a torn last line
                auto line = parseJSON(rest.substr(0, end));
                if (!line || !line->is_object() || line->value(markKey, std::string()) != m_mark)
                    break;
                if (const auto patch = line->find("patch"); patch != line->end()) {
                    const auto entries = line->find("entries");
                    if (!patch->is_object() || entries == line->end() || !entries->is_object())
                        break;
                    document->merge_patch(*patch);
                    Json &written = (*document)["entries"];
                    if (!written.is_object())
                        break;
                    for (const auto &[name, entry] : entries->items())
                        if (entry.is_null())
                            written.erase(name);
                        else
                            written[name] = entry;
                } else if (!applyEarlierLine(*document, *line)) {
                    break;
                }
                rest.remove_prefix(end + 1);
                m_journalBytes += end + 1;
            }
            // What follows a line that does not read is never appended to: the next save is whole.
            if (!rest.empty())
                m_mark.clear();
        }
    auto ledger = SyncLedger::fromJson(*document);
    if (!ledger && whole) {
        m_mark.clear();
        ledger = SyncLedger::fromJson(*whole);
    }
    if (!ledger)
        return std::nullopt;
    took(*ledger, ledger->partsJson());
    return std::move(*ledger);
}

std::string LedgerFile::lineage() const
{
    return m_mark.empty() ? std::string() : m_mark + ":" + std::to_string(m_journalBytes);
}

void LedgerFile::took(const SyncLedger &ledger, Json parts)
{
    m_parts = std::move(parts);
    ledger.entryChanges.lineage = lineage();
    ledger.entryChanges.names.clear();
}

void LedgerFile::save(const SyncLedger &ledger)
{
    if (m_mark.empty() || ledger.entryChanges.lineage != lineage()) {
        saveWhole(ledger);
        return;
    }
    Json parts = ledger.partsJson();
    const Json patch = mergePatch(m_parts, parts);
    // Each entry set whole, or null when it went.
    Json entries = Json::object();
    for (const std::string &name : ledger.entryChanges.names) {
        const auto entry = ledger.entries().find(name);
        entries[name] = entry == ledger.entries().end() ? Json(nullptr) : SyncLedger::entryJson(entry->second);
    }
    if (patch.empty() && entries.empty())
        return;
    const std::string text = "{\"entries\":" + compactJSON(entries) + ",\"" + markKey + "\":" + compactJSON(Json(m_mark)) +
                             ",\"patch\":" + compactJSON(patch) + "}\n";
    if (m_journalBytes + text.size() > std::max(journalFloor, m_wholeBytes / 4)) {
        saveWhole(ledger);
        return;
    }
    if (!append(text)) {
        m_mark.clear(); // a part of the line may be there: nothing more goes after it
        saveWhole(ledger);
        return;
    }
    m_journalBytes += text.size();
    took(ledger, std::move(parts));
}

void LedgerFile::saveWhole(const SyncLedger &ledger)
{
    const auto drawn = StoreEncoding::randomHex(16);
    const std::string mark = drawn ? *drawn : std::string();
    std::string text = ledger.fileText();
    if (!mark.empty()) // the mark goes first; readers take the keys in any order
        text.insert(1, "\"" + std::string(markKey) + "\":\"" + mark + "\"" + (text.size() > 2 ? "," : ""));
    if (!AppPaths::writeFileAtomically(m_file, text, true))
        return; // the old file and its journal still say what they said
    m_mark = mark;
    m_wholeBytes = text.size();
    m_journalBytes = 0;
    std::error_code error;
    std::filesystem::remove(m_journal, error); // its lines name the old mark: never read again
    took(ledger, ledger.partsJson());
}

void LedgerFile::fold(const SyncLedger &ledger)
{
    std::error_code error;
    if (m_journalBytes > 0 || std::filesystem::exists(m_journal, error))
        saveWhole(ledger);
}

bool LedgerFile::append(const std::string &line)
{
    const bool fresh = m_journalBytes == 0;
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_TRUNC : 0);
    const int fd = ::open(m_journal.c_str(), flags, 0600);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, line) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (ok && fresh) // the journal's name must outlive a crash as its lines do
        if (const int folder = ::open(m_journal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            folder >= 0) {
            ok = ::fsync(folder) == 0;
            ::close(folder);
        }
    return ok;
}

} // namespace pelmar
