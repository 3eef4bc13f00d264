// ConnectionIcons: the custom connection icons, PNG files of 256 px in the "Icons" folder named
// "<connection UUID>-<8 new characters>.png" (a new name at every save, so a cached image is
// never stale), and a bounded in-memory cache of the loaded ones. Safe from any thread.
#pragma once

#include <QCache>
#include <QImage>
#include <QString>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/base/uuid.h"

namespace pelmar::app {

class ConnectionIcons {
public:
    explicit ConnectionIcons(std::filesystem::path folder, int cacheLimit = 200);

    // Only a plain file name inside the folder is read; a failed load is retried next time.
    std::optional<QImage> icon(const std::optional<std::string> &name);
    // The new file name, or absent when the image can't be encoded or written.
    std::optional<std::string> save(const QImage &image, const Uuid &connection);
    // Nothing for no name; the file system's error otherwise.
    Status remove(const std::optional<std::string> &name);

    // The centred square of the image scaled to 256 × 256.
    static QImage resized(const QImage &image);
    int cachedCount() const;

private:
    std::filesystem::path m_folder;
    mutable std::mutex m_mutex;
    QCache<QString, QImage> m_cache;
};

} // namespace pelmar::app
