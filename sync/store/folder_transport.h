// FolderTransport: the cloud store in a local folder that another program (Syncthing, a
// Nextcloud client, a network share) keeps in sync between computers. Folders are made 0700 and
// files 0600; a new file is written under a hidden temporary name, flushed and then moved to its
// name without replacing anything.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sync/store/transport.h"

namespace pelmar {

class FolderTransport : public CloudTransport {
public:
    // `root` must be an absolute path of an existing folder: a missing one (an unmounted share)
    // makes every call fail with notFound rather than fill the mount point.
    explicit FolderTransport(std::filesystem::path root);

    Result<std::vector<TransportEntry>, TransportError> list(std::string_view folder) override;
    Result<std::string, TransportError> read(std::string_view file, std::size_t limit) override;
    Result<void, TransportError> writeNew(std::string_view file, std::string_view bytes) override;
    Result<void, TransportError> remove(std::string_view path) override;
    Result<void, TransportError> makeFolder(std::string_view folder) override;
    Result<std::optional<std::uint64_t>, TransportError> freeSpace() override;
    bool isWatchable() const override { return true; }
    // inotify on the root and the store's folders below it (new ones are added as they appear).
    // A share mounted from elsewhere may not report other computers' writes: polling stays.
    void setChangeListener(std::function<void()> changed) override;
    std::string describe() const override;

    const std::filesystem::path &root() const { return m_root; }

    ~FolderTransport() override;

private:
    Result<std::filesystem::path, TransportError> resolve(std::string_view path) const;

    std::filesystem::path m_root;
    struct Watch;
    std::unique_ptr<Watch> m_watch;
};

// Readies the folder the user chose before a start, or says in Italian why it cannot serve: a
// folder that is not there is made (0700) only with `mayCreate` (its first use) and only inside a
// folder of this user; otherwise it may be a disk or share not connected now, and is left alone.
std::optional<std::string> prepareStoreFolder(std::filesystem::path folder, bool mayCreate);

} // namespace pelmar
