// LedgerFile: the sync ledger on disk. The whole ledger is written now and then; between, each
// save appends to a companion journal only what changed since the last save: the entries the
// ledger's methods set or removed, and a merge patch (RFC 7386) of every other part, so that a
// fetch that changes one record of tens of thousands writes a line of its size. A journal line
// counts only with the whole file it was written after (each whole write draws a mark of its
// own), and a torn last line, as a crash leaves it, is not read. The journal is folded into the
// whole file when sync stops, so that what a version without the journal reads is the last save.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "sync/ledger/sync_ledger.h"

namespace pelmar {

class LedgerFile {
public:
    explicit LedgerFile(std::filesystem::path file);

    // The ledger as last saved: the whole file and the journal lines written after it. Nothing
    // when the file is missing or does not read.
    std::optional<SyncLedger> read();
    // Saves `ledger`: a journal line while the changes are small, else the whole file; nothing
    // when nothing changed.
    void save(const SyncLedger &ledger);
    // Writes the whole file and ends the journal.
    void saveWhole(const SyncLedger &ledger);
    // Writes the whole file when a journal follows it.
    void fold(const SyncLedger &ledger);

    const std::filesystem::path &journalFile() const { return m_journal; }

private:
    bool append(const std::string &line);
    std::string lineage() const;
    void took(const SyncLedger &ledger, Json parts);

    std::filesystem::path m_file;
    std::filesystem::path m_journal;
    // The ledger's parts other than its entries as the file and its journal hold them now.
    Json m_parts;
    std::string m_mark;
    std::size_t m_wholeBytes = 0;
    std::size_t m_journalBytes = 0;
};

} // namespace pelmar
