// LedgerFile: the sync ledger on disk. The whole ledger is written now and then; between, each
// save appends to a companion journal only what changed since the file was last written (the
// entries set or gone, and the ledger's small parts whole), so that a fetch that changes one record
// of tens of thousands writes a line instead of megabytes. A journal line counts only with the
// whole file it was written after (each whole write draws a mark of its own), and a torn last
// line, as a crash leaves it, is not read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "sync/ledger/sync_ledger.h"

namespace pelmar {

class LedgerFile {
public:
    explicit LedgerFile(std::filesystem::path file);

    // The ledger as last saved: the whole file and the journal lines written after it. Nothing
    // when the file is missing or does not read.
    std::optional<SyncLedger> read();
    // Saves `ledger`: a journal line while the changes are small, else the whole file.
    void save(const SyncLedger &ledger);
    // Writes the whole file and ends the journal.
    void saveWhole(const SyncLedger &ledger);

    const std::filesystem::path &journalFile() const { return m_journal; }

private:
    bool append(const std::string &line);

    std::filesystem::path m_file;
    std::filesystem::path m_journal;
    // The entries as the file and its journal hold them now; nothing until the first read or write.
    std::optional<std::map<std::string, SyncLedger::Entry>> m_written;
    std::string m_mark;
    std::size_t m_wholeBytes = 0;
    std::size_t m_journalBytes = 0;
};

} // namespace pelmar
