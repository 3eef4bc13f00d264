// MemoryTransport: a cloud store in memory for tests, with faults on demand and, optionally,
// files that become visible to listings only when the test releases them (an eventually
// consistent store).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "sync/store/transport.h"

namespace pelmar {

class MemoryTransport : public CloudTransport {
public:
    enum class Operation { list, read, writeNew, remove, makeFolder, freeSpace };

    Result<std::vector<TransportEntry>, TransportError> list(std::string_view folder) override;
    Result<std::string, TransportError> read(std::string_view file, std::size_t limit) override;
    Result<void, TransportError> writeNew(std::string_view file, std::string_view bytes) override;
    Result<void, TransportError> remove(std::string_view path) override;
    Result<void, TransportError> makeFolder(std::string_view folder) override;
    Result<std::optional<std::uint64_t>, TransportError> freeSpace() override;
    bool isWatchable() const override { return m_watchable; }
    std::string describe() const override { return "memoria"; }

    // The next `count` calls of `operation` (any path containing `pathPart`) fail with `error`.
    void failNext(Operation operation, TransportError error, int count = 1, std::string pathPart = {});
    // Every call fails with `error` until cleared (an unreachable server).
    void failAll(std::optional<TransportError> error);
    // With delayed visibility on, written files stay out of list() until release().
    void setDelayedVisibility(bool delayed);
    void release();
    void setWatchable(bool watchable) { m_watchable = watchable; }
    // Space left for writeNew; writes beyond it fail with `full`.
    void setQuota(std::optional<std::uint64_t> bytes);

    // Direct access for tests: the stored files by path.
    std::map<std::string, std::string> files() const;
    void putFile(const std::string &path, std::string bytes);
    std::size_t callCount(Operation operation) const;

private:
    std::optional<TransportError> takeFault(Operation operation, std::string_view path);

    struct Fault {
        Operation operation;
        TransportError error;
        int count;
        std::string pathPart;
    };

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_files;
    // Each file's write, counted over the store: a file written again has another.
    std::map<std::string, std::uint64_t> m_versions;
    std::uint64_t m_writes = 0;
    std::set<std::string> m_folders;
    std::set<std::string> m_hidden;
    std::vector<Fault> m_faults;
    std::optional<TransportError> m_failAll;
    std::optional<std::uint64_t> m_quota;
    std::map<Operation, std::size_t> m_calls;
    bool m_delayed = false;
    bool m_watchable = false;
};

} // namespace pelmar
