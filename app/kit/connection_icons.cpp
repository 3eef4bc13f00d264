// Loading, saving and removing custom connection icons.
#include "app/kit/connection_icons.h"

#include <QBuffer>
#include <QPainter>
#include <cerrno>

#include "core/library/library_store.h"
#include "core/paths/app_paths.h"

namespace pelmar::app {

ConnectionIcons::ConnectionIcons(std::filesystem::path folder, int cacheLimit) : m_folder(std::move(folder))
{
    // Each image is inserted at a cost of 1, so the limit counts icons, not bytes.
    m_cache.setMaxCost(cacheLimit);
}

std::optional<QImage> ConnectionIcons::icon(const std::optional<std::string> &name)
{
    if (!name || !LibraryStore::isPlainFileName(*name))
        return std::nullopt;
    const QString key = QString::fromStdString(*name);
    {
        // The lock covers the copy too: the cache owns the object, and an insert from another
        // thread could delete it once the lock is released.
        std::lock_guard lock(m_mutex);
        if (const QImage *cached = m_cache.object(key))
            return *cached;
    }
    // Loaded without the lock, so a slow file holds up no other thread. Two threads may load the
    // same icon; the later insert replaces the earlier.
    QImage image;
    if (!image.load(QString::fromStdString((m_folder / *name).string())) || image.isNull())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    m_cache.insert(key, new QImage(image), 1);
    return image;
}

QImage ConnectionIcons::resized(const QImage &image)
{
    QImage square(256, 256, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    if (image.isNull())
        return square;
    // The shorter side sets the square: an image of 400 × 300 gives 300 × 300 taken from x = 50, y
    // = 0.
    const int side = std::min(image.width(), image.height());
    const QRect source((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    QPainter painter(&square);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRect(0, 0, 256, 256), image, source);
    return square;
}

std::optional<std::string> ConnectionIcons::save(const QImage &image, const Uuid &connection)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoded in memory first, so a failure here leaves no folder or file behind.
    if (!resized(image).save(&buffer, "PNG"))
        return std::nullopt;
    const std::string name = connection.text() + "-" + Uuid::random().text().substr(0, 8) + ".png";
    if (!AppPaths::createFolder(m_folder))
        return std::nullopt;
    if (!AppPaths::writeFileAtomically(m_folder / name, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
        return std::nullopt;
    return name;
}

Status ConnectionIcons::remove(const std::optional<std::string> &name)
{
    if (!name)
        return {};
    if (!LibraryStore::isPlainFileName(*name))
        return unexpected(Error("Il nome dell'icona non è valido."));
    {
        // Dropped from the cache even if the deletion below fails; icon() then reads the file
        // again.
        std::lock_guard lock(m_mutex);
        m_cache.remove(QString::fromStdString(*name));
    }
    std::error_code error;
    // remove() returns false with no error code when the file does not exist; ENOENT fills in, so
    // a missing file is reported as a failure.
    if (!std::filesystem::remove(m_folder / *name, error))
        return unexpected(Error("Impossibile eliminare l'icona.", systemErrorText(error ? error.value() : ENOENT)));
    return {};
}

int ConnectionIcons::cachedCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_cache.count());
}

} // namespace pelmar::app
