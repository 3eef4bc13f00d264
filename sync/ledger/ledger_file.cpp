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

// The ledger without its entries, which a journal line carries apart.
SyncLedger smallParts(const SyncLedger &ledger)
{
    SyncLedger parts;
    parts.engineState = ledger.engineState;
    parts.environment = ledger.environment;
    parts.refused = ledger.refused;
    parts.pendingSaves = ledger.pendingSaves;
    parts.pendingDeletions = ledger.pendingDeletions;
    parts.localEdits = ledger.localEdits;
    parts.editBases = ledger.editBases;
    parts.skipped = ledger.skipped;
    parts.heldBack = ledger.heldBack;
    return parts;
}

void takeSmallParts(SyncLedger &ledger, SyncLedger parts)
{
    auto entries = std::move(ledger.entries);
    ledger = std::move(parts);
    ledger.entries = std::move(entries);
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
    auto json = parseJSON(*bytes);
    if (!json || !json->is_object())
        return std::nullopt;
    auto ledger = SyncLedger::fromJson(*json);
    if (!ledger)
        return std::nullopt;
    m_wholeBytes = bytes->size();
    m_journalBytes = 0;
    m_mark.clear();
    if (const auto mark = json->find(markKey); mark != json->end() && mark->is_string())
        m_mark = mark->get<std::string>();
    // Lines of the mark the whole file carries, in order, up to the first that does not read.
    if (!m_mark.empty())
        if (auto journal = AppPaths::readOutsideFile(m_journal, ledgerLimit)) {
            std::string_view rest = *journal;
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                if (end == std::string_view::npos)
                    break; // a torn last line
                const std::string_view text = rest.substr(0, end);
                rest.remove_prefix(end + 1);
                auto line = parseJSON(text);
                if (!line || !line->is_object() || line->value(markKey, std::string()) != m_mark)
                    break;
                const auto changed = line->find("ledger");
                if (changed == line->end())
                    break;
                auto parts = SyncLedger::fromJson(*changed);
                if (!parts)
                    break;
                if (const auto gone = line->find("gone"); gone != line->end() && gone->is_array())
                    for (const auto &name : *gone)
                        if (name.is_string())
                            ledger->entries.erase(name.get<std::string>());
                for (auto &[name, entry] : parts->entries)
                    ledger->entries.insert_or_assign(name, std::move(entry));
                parts->entries.clear();
                takeSmallParts(*ledger, std::move(*parts));
                m_journalBytes += end + 1;
            }
            // What follows a line that does not read is never appended to: the next save is whole.
            if (!rest.empty() || m_journalBytes != journal->size())
                m_mark.clear();
        }
    m_written = ledger->entries;
    return std::move(*ledger);
}

void LedgerFile::save(const SyncLedger &ledger)
{
    if (!m_written || m_mark.empty()) {
        saveWhole(ledger);
        return;
    }
    // Both maps are sorted by name: one walk finds what was set and what went.
    SyncLedger line = smallParts(ledger);
    std::vector<std::string> gone;
    auto written = m_written->begin();
    for (const auto &[name, entry] : ledger.entries) {
        while (written != m_written->end() && written->first < name)
            gone.push_back((written++)->first);
        if (written != m_written->end() && written->first == name) {
            if (!(written->second == entry))
                line.entries.emplace_hint(line.entries.end(), name, entry);
            ++written;
        } else {
            line.entries.emplace_hint(line.entries.end(), name, entry);
        }
    }
    for (; written != m_written->end(); ++written)
        gone.push_back(written->first);
    std::string text = "{\"gone\":" + compactJSON(Json(gone)) + ",\"" + markKey + "\":" + compactJSON(Json(m_mark)) +
                       ",\"ledger\":" + line.fileText() + "}\n";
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
    for (const std::string &name : gone)
        m_written->erase(name);
    for (auto &[name, entry] : line.entries)
        m_written->insert_or_assign(name, std::move(entry));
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
    m_written = ledger.entries;
    std::error_code error;
    std::filesystem::remove(m_journal, error); // its lines name the old mark: never read again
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
